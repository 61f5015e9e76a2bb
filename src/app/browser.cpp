/*
 * Shows the contents of one package in a window: filterable lists in tabs on the left, a stack of
 * views on the right. open() clears the window, reads the package into pkg, fills the lists for
 * its kind, queues thumbnails and shows a first item. From then on a row or tab change leads to a
 * show_ method, and those for models and images load on a worker and finish in model_loaded() or
 * image_loaded(). Rows are indexes into pkg, so lists and pkg must change together. The
 * generation_ counter makes thumbnail work for an earlier package worthless as soon as it is
 * raised.
 */
#include "app/browser.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "app/image_label.h"
#include "app/mapview.h"
#include "app/preview.h"
#include "app/row_filter.h"
#include "app/settings.h"
#include "app/table_model.h"
#include "app/texts.h"

namespace app {

namespace {

using package::Status;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Formats with French conventions whatever the system locale is, so 1.5 with two decimals reads
// "1,50".
QString decimal(double v, int decimals) { return QLocale(QLocale::French).toString(v, 'f', decimals); }

// Enough decimals to read a length of this size.
QString length(double v)
{
    // The absolute value picks the precision, so a negative length gets as many decimals as its
    // positive twin: 123.4 gives "123", 12.34 gives "12,3", 1.234 gives "1,23" and 0.1234 gives
    // "0,123".
    const double a = std::abs(v);
    return decimal(v, a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : 3);
}

constexpr int DETAIL_CHARS = 90;   // a detail longer than this is shortened, whole in its tooltip
constexpr int THUMBNAIL_SIDE = 40;
constexpr int MAX_RECENT = 8;
constexpr std::uint64_t MAX_THUMBNAIL_GLB = std::uint64_t(64) << 20;  // bigger models get no thumbnail
const QColor RED(190, 40, 40), AMBER(170, 110, 0);

Cell text_cell(const QString& text) { return {text, {}, {}, {}, false}; }

Cell long_cell(const QString& text) { return {shortened(text, DETAIL_CHARS), text, text, {}, false}; }

// The raw count travels beside its formatted text as a 64-bit value, so the number is not lost to
// the separators of the display.
Cell number_cell(std::uint64_t n) { return {number(n), QVariant::fromValue(qulonglong(n)), {}, {}, true}; }

QTableView* make_table(QWidget* parent, RowFilter* filter)
{
    auto* t = new QTableView(parent);
    t->setModel(filter);
    t->setSortingEnabled(true);
    // Must come after setSortingEnabled(true), which sorts at once by the header's current column;
    // column -1 undoes that and brings back the source order.
    t->sortByColumn(-1, Qt::AscendingOrder);  // the package's order until a header is clicked
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->verticalHeader()->setVisible(false);
    t->horizontalHeader()->setStretchLastSection(true);
    t->horizontalHeader()->setSectionsMovable(false);
    t->setWordWrap(false);
    t->setTextElideMode(Qt::ElideRight);
    return t;
}

// Where the browser remembers its geometry and the recent packages.
const char* SIZE_KEY = "browserSize";
const char* SPLIT_KEY = "browserSplit";
const char* RECENT_KEY = "recentPackages";

// Tolerates a damaged setting: a value that is not an array gives an empty list, and entries that
// are not strings are passed over without counting towards MAX_RECENT.
QStringList recent_packages()
{
    QStringList out;
    const common::json list = settings::get(RECENT_KEY, common::json::array());
    if (list.is_array())
        for (const auto& p : list)
            if (p.is_string() && out.size() < MAX_RECENT) out << qs(p.get<std::string>());
    return out;
}

// Moves the path to the front without duplicating it: with A, B, C stored, opening B stores B, A,
// C. Paths are made absolute first, so the same file given relatively and absolutely is one entry.
// With eight stored, a new ninth pushes out the oldest.
void remember_package(const QString& path)
{
    QStringList list = recent_packages();
    const QString full = QFileInfo(path).absoluteFilePath();
    list.removeAll(full);
    list.prepend(full);
    common::json out = common::json::array();
    for (int i = 0; i < list.size() && i < MAX_RECENT; ++i) out.push_back(list[i].toStdString());
    settings::set(RECENT_KEY, out);
}

}  // namespace

// Raising the counter makes a job that starts from now on return at once, clear() drops those
// still queued, and waitForDone() lets the running ones end before the pool is destroyed.
Browser::~Browser()
{
    generation_->fetch_add(1);  // thumbnails not yet started are not made
    thumbnail_pool_.clear();
    thumbnail_pool_.waitForDone();
}

// The counter is held by a shared pointer because thumbnail jobs and their queued callbacks keep a
// reference to it; a callback still waiting in the event loop can outlive the window. It is atomic
// because workers read it while the window's thread raises it.
Browser::Browser(QWidget* parent) : QMainWindow(parent), generation_(std::make_shared<std::atomic<int>>(0))
{
    setWindowTitle(QString::fromUtf8("Tesselbox — paquet"));
    thumbnail_pool_.setMaxThreadCount(2);
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* outer = new QVBoxLayout(central);
    title = new QLabel(central);
    QFont big = title->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.2);
    title->setFont(big);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    summary = new QLabel(central);
    summary->setWordWrap(true);
    summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    outer->addWidget(title);
    outer->addWidget(summary);

    auto* find_row = new QHBoxLayout();
    filter = new QLineEdit(central);
    filter->setPlaceholderText(QString::fromUtf8("Filtrer : nom, statut, détail, fichier…"));
    filter->setClearButtonEnabled(true);
    problems_only = new QCheckBox(QString::fromUtf8("seulement les problèmes"), central);
    find_row->addWidget(filter, 1);
    find_row->addWidget(problems_only);
    outer->addLayout(find_row);

    split = new QSplitter(Qt::Horizontal, central);
    outer->addWidget(split, 1);
    tabs = new QTabWidget(split);
    model_rows = new TableModel({"Modèle", "Statut", "Détail", "Triangles", "Taille", "Fichier"}, this);
    mapping_rows = new TableModel({"Unité", "Modèle", "Confiance", "Variantes"}, this);
    map_rows = new TableModel({"Map", "Style", "Pièces", "Terrains", "Tapis"}, this);
    // Gives each table model its own filter. The views below are built on these filters, not on
    // the models, so the row a view reports is a filter row and has to go through source_row()
    // before it can index pkg.
    for (auto [rows, proxy] : {std::pair{model_rows, &model_filter}, std::pair{mapping_rows, &mapping_filter},
                               std::pair{map_rows, &map_filter}}) {
        *proxy = new RowFilter(this);
        (*proxy)->setSourceModel(rows);
    }
    models = make_table(tabs, model_filter);
    models->setIconSize(QSize(THUMBNAIL_SIDE, THUMBNAIL_SIDE));
    models->verticalHeader()->setDefaultSectionSize(THUMBNAIL_SIDE + 4);
    mapping = make_table(tabs, mapping_filter);
    maps = make_table(tabs, map_filter);
    images = new QListWidget(tabs);
    images->setViewMode(QListView::IconMode);
    images->setIconSize(QSize(160, 100));
    images->setGridSize(QSize(180, 150));
    images->setResizeMode(QListView::Adjust);
    images->setMovement(QListView::Static);
    images->setWordWrap(true);

    auto* right = new QWidget(split);
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(0, 0, 0, 0);
    views = new QStackedWidget(right);
    // Without OpenGL (a platform that has none) the 3D view stays out of the window: the model
    // is still read, its dimensions given.
    if (Preview::available()) {
        preview = new Preview(views);
    } else {
        // The preview exists in both cases, so the rest of the class calls it without a null
        // check. preview_owner_ is set only when there is no OpenGL, and doubles as the test for
        // that: the preview is then not in the stack and must not be made its current widget.
        preview_owner_ = std::make_unique<Preview>();
        preview = preview_owner_.get();
    }
    map_view = new MapView(views);
    image_view = new ImageLabel(views);
    image_view->setAlignment(Qt::AlignCenter);
    image_view->setMinimumSize(320, 240);
    blank = new QWidget(views);
    waiting = new QLabel(QString::fromUtf8("Chargement…"), views);
    waiting->setAlignment(Qt::AlignCenter);
    views->addWidget(blank);
    views->addWidget(waiting);
    if (!preview_owner_) views->addWidget(preview);
    views->addWidget(map_view);
    views->addWidget(image_view);
    note = new QLabel(right);
    note->setWordWrap(true);
    note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    right_layout->addWidget(views, 1);
    right_layout->addWidget(note);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);

    // Size and splitter as last left; else wide enough for the model list's six columns, within
    // the screen it opens on (room left for the frame).
    resize(1280, 760);
    // Keeps the default within 90% of the usable screen: on 1366 × 728 usable pixels, 1280 × 760
    // becomes 1229 × 655.
    if (const QScreen* shown_on = screen()) resize(QWidget::size().boundedTo(shown_on->availableGeometry().size() * 0.9));
    split->setSizes({740, 520});
    // Stored geometry is used only if it is an array of exactly two integers; anything else leaves
    // the defaults above. The values are clamped too, so a stored [100, 9000] opens at 400 × 8000,
    // and a negative splitter size counts as 0.
    const common::json size = settings::get(SIZE_KEY);
    if (size.is_array() && size.size() == 2 && size[0].is_number_integer() && size[1].is_number_integer())
        resize(std::clamp(size[0].get<int>(), 400, 8000), std::clamp(size[1].get<int>(), 300, 8000));
    const common::json sizes = settings::get(SPLIT_KEY);
    if (sizes.is_array() && sizes.size() == 2 && sizes[0].is_number_integer() && sizes[1].is_number_integer())
        split->setSizes({std::max(sizes[0].get<int>(), 0), std::max(sizes[1].get<int>(), 0)});

    build_menus();

    // Connects a table's current row to the show method for its kind. The selection model is
    // created when make_table() sets the view's model, so giving a view another model later would
    // silently lose this connection. While selecting_ is set the change came from
    // select_source_row(), whose caller shows the item itself.
    auto on_row = [this](QTableView* view, auto show) {
        connect(view->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
                [this, view, show](const QModelIndex&) {
                    if (!selecting_) (this->*show)(source_row(view));
                });
    };
    on_row(models, &Browser::show_model);
    on_row(maps, &Browser::show_map);
    on_row(mapping, &Browser::show_mapping);
    connect(images, &QListWidget::currentRowChanged, this, [this](int row) { show_image(row); });
    // Returning to a tab shows its current row again, since the views on the right are shared by
    // the tabs. Without a current row the show methods receive -1 and leave the view as it is.
    connect(tabs, &QTabWidget::currentChanged, this, [this](int) {
        QWidget* w = tabs->currentWidget();
        if (w == models) show_model(source_row(models));
        else if (w == maps) show_map(source_row(maps));
        else if (w == mapping) show_mapping(source_row(mapping));
        else if (w == images) show_image(images->currentRow());
    });
    connect(filter, &QLineEdit::textChanged, this, [this] { apply_filter(); });
    connect(problems_only, &QCheckBox::toggled, this, [this] { apply_filter(); });
    // The watcher signals in the window's thread, so the result can be handed to widgets directly.
    // The pending flag drops before model_loaded() runs, which may return early and discard the
    // result.
    connect(&model_watcher_, &QFutureWatcher<LoadedModel>::finished, this, [this] {
        model_pending_ = false;
        model_loaded();
    });
    connect(&image_watcher_, &QFutureWatcher<LoadedImage>::finished, this, [this] {
        image_pending_ = false;
        image_loaded();
    });
    // The pages are children of the tab widget but not yet tabs, so without hiding them they would
    // appear on top of it when the window is shown.
    for (QWidget* page : std::initializer_list<QWidget*>{models, mapping, maps, images}) page->hide();
    accept_package_drops(this, [this](const QString& path) { open(path); });
}

void Browser::build_menus()
{
    QMenu* file = menuBar()->addMenu(QString::fromUtf8("&Fichier"));
    QAction* open_action = file->addAction(QString::fromUtf8("&Ouvrir un paquet…"));
    open_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(open_action, &QAction::triggered, this, [this] {
        // The dialog starts in the folder of the open package. pkg.path is empty before the first
        // package and after a failed open(), in which case Qt chooses the folder.
        const QString path = QFileDialog::getOpenFileName(
            this, QString::fromUtf8("Ouvrir un paquet"), pkg.path.empty() ? QString() : qs(pkg.path.parent_path().string()),
            QString::fromUtf8("Paquets Tesselbox (*.zip);;Tous les fichiers (*)"));
        if (!path.isEmpty()) open(path);
    });
    recent = file->addMenu(QString::fromUtf8("&Récents"));
    connect(recent, &QMenu::aboutToShow, this, [this] { fill_recent(); });
    fill_recent();
    QAction* folder = file->addAction(QString::fromUtf8("Ouvrir le &dossier"));
    connect(folder, &QAction::triggered, this, [this] {
        if (!pkg.path.empty()) QDesktopServices::openUrl(QUrl::fromLocalFile(qs(pkg.path.parent_path().string())));
    });
    file->addSeparator();
    QAction* close_action = file->addAction(QString::fromUtf8("&Fermer"));
    close_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(close_action, &QAction::triggered, this, &QWidget::close);
    // Ctrl+Q is the main window's, active in every window of the program: a second action on
    // the same keys would make both ambiguous. The menu shows it all the same.
    QAction* quit = file->addAction(QString::fromUtf8("&Quitter\tCtrl+Q"));
    connect(quit, &QAction::triggered, this, [this] { quit_program(); });

    QMenu* view = menuBar()->addMenu(QString::fromUtf8("&Affichage"));
    act_wireframe = view->addAction(QString::fromUtf8("&Fil de fer"));
    act_wireframe->setCheckable(true);
    act_wireframe->setShortcut(QKeySequence(Qt::Key_F));
    connect(act_wireframe, &QAction::toggled, this, [this](bool on) { preview->set_wireframe(on); });
    QAction* frame = view->addAction(QString::fromUtf8("&Recadrer"));
    frame->setShortcut(QKeySequence(Qt::Key_0));
    connect(frame, &QAction::triggered, this, [this] { preview->frame(); });
    view->addSeparator();
    QAction* copy = view->addAction(QString::fromUtf8("&Copier l'image de la vue"));
    copy->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    connect(copy, &QAction::triggered, this, [this] { copy_view(); });
    QAction* save = view->addAction(QString::fromUtf8("&Enregistrer l'image de la vue…"));
    save->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    connect(save, &QAction::triggered, this, [this] { save_view(); });
}

void Browser::fill_recent()
{
    // Rebuilt from the settings each time the menu is about to show, so packages opened since the
    // last time appear. clear() also deletes the old actions, which belong to the menu.
    recent->clear();
    const QStringList list = recent_packages();
    for (const QString& path : list) {
        QAction* a = recent->addAction(QFileInfo(path).fileName());
        a->setToolTip(path);
        // The path is captured by value, since the list it comes from is gone when the action is
        // triggered.
        connect(a, &QAction::triggered, this, [this, path] { open(path); });
    }
    recent->setEnabled(!list.isEmpty());
}

// Quitting from the browser is quitting the program: the other windows are asked first (the
// main window asks before it stops a running job) and nothing closes if one of them refuses.
void Browser::quit_program()
{
    // The tests run before close() is called, so hidden windows and browsers are left alone here.
    // A window that refuses makes close() return false, which ends the whole attempt with the
    // browsers still open.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != this && w->isVisible() && !dynamic_cast<Browser*>(w) && !w->close()) return;
    QApplication::closeAllWindows();
}

// Saves the window size and splitter for the next browser, then gives up the thumbnails not yet
// made. A job already running is not waited for here, so closing does not stall; its result is
// dropped because the counter has moved on.
void Browser::closeEvent(QCloseEvent* e)
{
    settings::set(SIZE_KEY, common::json::array({width(), height()}));
    const QList<int> sizes = split->sizes();
    if (sizes.size() == 2) settings::set(SPLIT_KEY, common::json::array({sizes[0], sizes[1]}));
    generation_->fetch_add(1);
    thumbnail_pool_.clear();
    QMainWindow::closeEvent(e);
}

void Browser::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QMainWindow::keyPressEvent(e);
}

// Turns the view's current row into an index into pkg, undoing sorting and filtering: the top row
// on screen may be row 5 of the package. Gives -1 when nothing is current. The cast relies on
// make_table() having set a RowFilter as the model.
int Browser::source_row(QTableView* view) const
{
    auto* proxy = static_cast<RowFilter*>(view->model());
    const QModelIndex current = view->currentIndex();
    return current.isValid() ? proxy->mapToSource(current).row() : -1;
}

// Moves the selection without showing anything, so callers show the item themselves. A row hidden
// by the filter has no place in the view, and the selection then stays where it was. A row that is
// already current also returns early, which is the usual case when show_model() was itself started
// by a click.
void Browser::select_source_row(QTableView* view, int row)
{
    auto* proxy = static_cast<RowFilter*>(view->model());
    const QModelIndex index = proxy->mapFromSource(proxy->sourceModel()->index(row, 0));
    if (!index.isValid() || view->currentIndex().row() == index.row()) return;
    // The selection model's signals reach the view, which repaints by them: they are not
    // blocked, the change is only not taken as a new choice.
    selecting_ = true;
    view->setCurrentIndex(index);
    selecting_ = false;
    view->scrollTo(index);
}

void Browser::show_note(const QString& text) { note->setText(text); }

void Browser::show_waiting()
{
    views->setCurrentWidget(waiting);
    show_note(QString::fromUtf8("Chargement…"));
}

// An entry stays visible only if it contains all the words typed, in whatever order. The tables
// apply this in their filters; the image list has no filter model, so its items are hidden one by
// one, which keeps their row numbers equal to the indexes in pkg.images.
void Browser::apply_filter()
{
    for (RowFilter* f : {model_filter, mapping_filter, map_filter}) {
        f->set_words(filter->text());
        f->set_problems_only(problems_only->isChecked());
    }
    // The image list by the same rules.
    const QStringList words = folded(filter->text()).split(' ', Qt::SkipEmptyParts);
    for (int i = 0; i < images->count(); ++i) {
        QListWidgetItem* item = images->item(i);
        // The tooltip holds the entry path and source, so those can be searched as well. The line
        // break between name and tooltip keeps a word from matching across the two.
        const QString text = folded(item->text() + '\n' + item->toolTip());
        bool shown = !problems_only->isChecked() || item->data(TableModel::ProblemRole).toBool();
        for (const QString& w : words) shown = shown && text.contains(w);
        item->setHidden(!shown);
    }
}

// Replaces whatever is shown with the package at this path. Returns false if it can't be read,
// leaving the reason in error and in the summary, with pkg empty and the lists cleared. On success
// the order matters: rows first, then the path added to the summary, then thumbnails, then the
// first item.
bool Browser::open(const QString& path)
{
    // Held until the method returns: clearing and adding tabs changes the current one, and each
    // such change would otherwise show an item while the lists are half filled.
    const QSignalBlocker block_tabs(tabs);
    tabs->clear();
    generation_->fetch_add(1);
    thumbnail_pool_.clear();
    // Can go straight to zero: results of the earlier generation are dropped before they reach the
    // code that counts them down.
    thumbnails_pending_ = 0;
    // Pages out of the tabs stay hidden: each package kind shows its own.
    for (QWidget* page : std::initializer_list<QWidget*>{models, mapping, maps, images}) page->hide();
    for (TableModel* t : {model_rows, mapping_rows, map_rows}) t->set_rows({}, {});
    images->clear();
    preview->clear();
    map_view->clear();
    image_view->set_image({});
    // A load for the previous package may still be running. With -1 its result is ignored on
    // arrival; otherwise the old row number would be applied to the new package's rows.
    shown_model_ = shown_image_ = -1;
    views->setCurrentWidget(blank);
    show_note("");
    error.clear();
    try {
        pkg = package::read_package(path.toStdString());
    } catch (const std::exception& e) {
        // Row lookups check against the sizes in pkg, so an empty one makes later show calls
        // return without touching anything from the previous package.
        pkg = {};
        error = QString::fromStdString(e.what());
        setWindowTitle(QString::fromUtf8("Tesselbox — ") + QFileInfo(path).fileName());
        title->setText(QString::fromUtf8("Impossible d'ouvrir ce paquet"));
        summary->setText(error + "\n" + path);
        return false;
    }
    // Reached only after a successful read, so a file that can't be opened does not enter the
    // recent list.
    remember_package(path);

    if (pkg.kind == package::Kind::faction) {
        setWindowTitle(QString::fromUtf8("Tesselbox — ") + qs(pkg.title));
        title->setText(QString::fromUtf8("Faction : ") + qs(pkg.title));
        list_models();
        tabs->addTab(models, QString::fromUtf8("Modèles (%1)").arg(number(pkg.models.size())));
        if (pkg.has_mapping) {
            list_mapping();
            tabs->addTab(mapping, QString::fromUtf8("Mapping (%1)").arg(number(pkg.mapping.size())));
        }
    } else if (pkg.kind == package::Kind::map_bundle) {
        setWindowTitle(QString::fromUtf8("Tesselbox — maps ") + qs(pkg.title));
        title->setText(QString::fromUtf8("Maps : ") + qs(pkg.title));
        // list_maps() must come before list_models(): the first sets the summary, and for this
        // kind the second appends the terrains to it.
        list_maps();
        list_models();
        tabs->addTab(maps, QString::fromUtf8("Maps (%1)").arg(number(pkg.maps.size())));
        tabs->addTab(models, QString::fromUtf8("Terrains (%1)").arg(number(pkg.models.size())));
    } else {
        setWindowTitle(QString::fromUtf8("Tesselbox — environnement"));
        title->setText(QString::fromUtf8("Environnement"));
        list_images();
        tabs->addTab(images, QString::fromUtf8("Images (%1)").arg(number(pkg.images.size())));
    }
    summary->setText(summary->text() + "\n" + path);
    // Needs the rows in place, because results are delivered by row number. They come back through
    // the event loop, so none is applied before this method has returned.
    start_thumbnails();

    // The first thing worth seeing is shown at once.
    if (pkg.kind == package::Kind::map_bundle && !pkg.maps.empty()) {
        // select_source_row() only moves the highlight, hence the explicit show_map() after it.
        select_source_row(maps, 0);
        show_map(0);
    } else if (pkg.kind == package::Kind::environment && !pkg.images.empty()) {
        // The image list's connection does not look at selecting_, so its signal is blocked
        // instead; otherwise the first image would be loaded twice.
        const QSignalBlocker block(images);
        images->setCurrentRow(0);
        show_image(0);
    } else {
        // Takes the first model that has a readable GLB, passing over skipped and damaged ones. If
        // there is none, the view stays blank. A map bundle without maps also ends up here and
        // shows its first terrain.
        for (std::size_t i = 0; i < pkg.models.size(); ++i)
            if (!pkg.models[i].entry.empty() && pkg.models[i].facts.ok) {
                select_source_row(models, int(i));
                show_model(int(i));
                break;
            }
    }
    return true;
}

// Builds one row per model, in the order of pkg.models, and the summary line from the same pass.
// The categories can overlap: a model that is both untextured and short of parts counts in each.
// With three good models, one such model and one skipped, the counts are 3 converted, 1
// untextured, 1 incomplete and 1 skipped, which is 6 for 5 models.
void Browser::list_models()
{
    std::vector<std::vector<Cell>> rows;
    std::vector<bool> problems;
    std::size_t converted = 0, untextured = 0, skipped = 0, damaged = 0, incomplete = 0;
    for (const package::ModelRow& m : pkg.models) {
        // A skipped model has no GLB by nature, so its absence is damage only for the other
        // statuses.
        const bool broken = m.status != Status::skipped && (m.entry.empty() || !m.facts.ok);
        Cell status = text_cell(status_text(m.status));
        Cell detail = text_cell("");
        if (m.status == Status::skipped) {
            ++skipped;
            status.colour = RED;
            detail = long_cell(QString::fromUtf8("échec au %1 : %2").arg(QString::fromUtf8(common::stage_word(m.stage)), stored_message(m.error)));
        } else if (broken) {
            ++damaged;
            status = text_cell(QString::fromUtf8("⚠ GLB endommagé"));
            status.colour = RED;
            detail = long_cell(m.entry.empty() ? QString::fromUtf8("le GLB manque dans le paquet") : qs(m.facts.problem));
        } else if (m.status == Status::untextured) {
            ++untextured;
            status.colour = AMBER;
            detail = long_cell(reason_sentence(m.reason));
        } else if (m.missing_parts.empty()) {
            ++converted;
        }
        // Comes after the chain above because it overwrites the status and detail set there:
        // missing parts outrank a missing texture, and the detail then gives both reasons.
        const bool lost_parts = !broken && m.status != Status::skipped && !m.missing_parts.empty();
        if (lost_parts) {
            ++incomplete;
            status = text_cell(QString::fromUtf8(m.status == Status::untextured ? "⚠ incomplet, sans texture" : "⚠ incomplet"));
            status.colour = AMBER;
            const QString missing = missing_parts_sentence(m.missing_parts);
            detail = long_cell(m.status == Status::untextured ? missing + " ; " + reason_sentence(m.reason) : missing);
        }
        // Without usable facts the cell looks empty but still carries a zero, so the column holds
        // numbers throughout.
        Cell triangles = m.facts.ok ? number_cell(m.facts.triangles) : Cell{"", QVariant::fromValue(qulonglong(0)), {}, {}, true};
        Cell size = m.entry.empty() ? Cell{"", QVariant::fromValue(qulonglong(0)), {}, {}, true}
                                    : Cell{qs(common::size_text(m.size)), QVariant::fromValue(qulonglong(m.size)), {}, {}, true};
        rows.push_back({text_cell(qs(m.label)), status, detail, triangles, size, text_cell(qs(m.glb))});
        problems.push_back(m.status != Status::converted || broken || lost_parts);
    }
    model_rows->set_rows(std::move(rows), std::move(problems));
    models->resizeColumnsToContents();
    // With 48 pixels added for the icon, a 100 pixel column becomes 148, a 60 pixel one is raised
    // to 120 and a 300 pixel one is held at 280.
    models->setColumnWidth(0, std::clamp(models->columnWidth(0) + THUMBNAIL_SIDE + 8, 120, 280));  // room for the thumbnail
    models->setColumnWidth(2, std::min(models->columnWidth(2), 220));

    QStringList parts;
    if (converted) parts << count(converted, "converti", "convertis");
    if (untextured) parts << QString::fromUtf8("%1 sans texture").arg(number(untextured));
    if (incomplete) parts << count(incomplete, "incomplet", "incomplets");
    if (damaged) parts << count(damaged, "GLB endommagé", "GLB endommagés");
    if (skipped) parts << count(skipped, "ignoré", "ignorés");
    const bool trouble = untextured || damaged || skipped || incomplete;
    QString text = (trouble ? QString::fromUtf8("⚠ ") : QString::fromUtf8("✓ ")) +
                   count(pkg.models.size(), pkg.kind == package::Kind::faction ? "modèle" : "terrain",
                         pkg.kind == package::Kind::faction ? "modèles" : "terrains") +
                   (parts.isEmpty() ? QString() : QString::fromUtf8(" : ") + parts.join(", "));
    if (pkg.kind == package::Kind::faction) {
        if (pkg.has_mapping) text += QString::fromUtf8(" · mapping de ") + count(pkg.mapping.size(), "unité", "unités");
        summary->setText(text);
    } else {
        // For a map bundle the line from list_maps() is already there and is kept.
        summary->setText(summary->text() + QString::fromUtf8(" · ") + text);
    }
}

// A unit without a model is listed all the same, in amber and flagged as a problem, so the
// "problems only" box finds it.
void Browser::list_mapping()
{
    std::vector<std::vector<Cell>> rows;
    std::vector<bool> problems;
    for (const package::MappingRow& u : pkg.mapping) {
        Cell model = text_cell(u.model.empty() ? QString::fromUtf8("— (aucun modèle)") : qs(u.model));
        if (u.model.empty()) model.colour = AMBER;
        rows.push_back({text_cell(qs(u.unit)), model, text_cell(confidence_word(u.confidence)), number_cell(u.variants)});
        problems.push_back(u.model.empty());
    }
    mapping_rows->set_rows(std::move(rows), std::move(problems));
    mapping->resizeColumnsToContents();
}

// Adds up the pieces of all maps for the summary while building the rows. Maps have no notion of a
// problem, so no flags are passed. Sets the summary afresh, which is why it has to run before
// list_models().
void Browser::list_maps()
{
    std::vector<std::vector<Cell>> rows;
    std::size_t pieces = 0;
    for (const package::MapRow& m : pkg.maps) {
        pieces += m.pieces.size();
        QStringList kinds;
        for (const auto& [type, n] : m.terrains) kinds << qs(type) + " " + QString::number(n);
        rows.push_back({text_cell(qs(m.name)), text_cell(qs(m.style)), number_cell(m.pieces.size()),
                        text_cell(kinds.join(", ")), text_cell(qs(m.mat))});
    }
    map_rows->set_rows(std::move(rows), {});
    maps->resizeColumnsToContents();
    summary->setText(count(pkg.maps.size(), "map", "maps") + QString::fromUtf8(", ") + count(pieces, "pièce", "pièces"));
}

void Browser::list_images()
{
    std::size_t sky = 0;
    for (const package::ImageRow& img : pkg.images) {
        // The comparison adds 1 for a skybox and 0 otherwise; the rest are counted as mats, so 6
        // images with 2 skyboxes give 2 and 4.
        sky += img.kind == package::ImageKind::skybox;
        auto* item = new QListWidgetItem((img.kind == package::ImageKind::skybox ? QString::fromUtf8("skybox : ")
                                                                                 : QString::fromUtf8("tapis : ")) +
                                         qs(img.name));
        item->setToolTip(qs(img.entry) + "\n" + qs(img.source) + "\n" + qs(common::size_text(img.size)));
        images->addItem(item);
    }
    summary->setText(count(sky, "skybox", "skybox") + ", " + count(pkg.images.size() - sky, "tapis", "tapis"));
}

// Thumbnails for the model list and the images, made on the browser's own two workers; each
// result reaches the window through the application object, and only while the package it
// was made for is still the one shown.
void Browser::start_thumbnails()
{
    // The number, the path and the counter are copied here so that workers never read the window
    // or pkg, which may change while they run.
    const int generation = generation_->load();
    const auto live = generation_;
    const std::filesystem::path zip = pkg.path;
    QPointer<Browser> self(this);
    // Wraps a result for delivery in the application's thread, where widgets may be touched. The
    // window pointer is tested there, in the thread that deletes the window, so it can't vanish
    // between the test and the call.
    auto post = [self, live, generation](auto apply) {
        QMetaObject::invokeMethod(qApp, [self, live, generation, apply] {
            if (self && live->load() == generation) apply(self.data());
        }, Qt::QueuedConnection);
    };
    // Checks the generation just before the expensive work starts. A job already past this point
    // runs to its end, and post() then discards what it made.
    auto job = [live, generation](auto work) {
        return [live, generation, work] {
            if (live->load() == generation) work();
        };
    };
    if (pkg.kind == package::Kind::environment) {
        for (std::size_t i = 0; i < pkg.images.size(); ++i) {
            const std::string entry = pkg.images[i].entry;
            // Counted up here and down in the posted callback, both in the window's thread, so no
            // lock is needed.
            ++thumbnails_pending_;
            thumbnail_pool_.start(job([=] {
                const LoadedImage img = load_image(zip, entry, 160);
                post([i, img](Browser* b) {
                    --b->thumbnails_pending_;
                    if (QListWidgetItem* item = b->images->item(int(i))) {
                        if (!img.image.isNull()) {
                            QImage icon = img.image;
                            // A 16 × 8 image is enlarged to 80 × 40, keeping its proportions; the
                            // fast mode leaves its pixels sharp instead of blurring them.
                            if (icon.width() < 80 && icon.height() < 80)  // tiny: still seen
                                icon = icon.scaled(80, 80, Qt::KeepAspectRatio, Qt::FastTransformation);
                            // Workers hand over a QImage and the pixmap is made here, as QPixmap
                            // belongs to the GUI thread.
                            item->setIcon(QPixmap::fromImage(icon));
                        }
                        if (img.size.isValid())
                            item->setToolTip(item->toolTip() + QString::fromUtf8("\n%1 × %2 px").arg(img.size.width()).arg(img.size.height()));
                        if (!img.error.isEmpty()) {
                            item->setToolTip(item->toolTip() + "\n" + img.error);
                            item->setText(item->text() + QString::fromUtf8("\n⚠ non affichable"));
                            item->setForeground(RED);
                            item->setData(TableModel::ProblemRole, true);
                            // The failure is known only now, after the list was filled, so the
                            // filter runs again to let the item appear under "problems only".
                            b->apply_filter();
                        }
                    }
                });
            }));
        }
        return;
    }
    for (std::size_t i = 0; i < pkg.models.size(); ++i) {
        // These rows keep no icon and are not counted as pending. A model of exactly 64 MiB
        // (67,108,864 bytes) still gets a thumbnail.
        if (pkg.models[i].entry.empty() || !pkg.models[i].facts.ok || pkg.models[i].size > MAX_THUMBNAIL_GLB) continue;
        const std::string entry = pkg.models[i].entry;
        ++thumbnails_pending_;
        thumbnail_pool_.start(job([=] {
            const LoadedModel m = load_model(zip, entry);
            const QImage thumb = m.error.isEmpty() ? model_thumbnail(m.drawing, m.textures, THUMBNAIL_SIDE) : QImage();
            post([i, thumb](Browser* b) {
                --b->thumbnails_pending_;
                // The index is the model's source row, so sorting or filtering the table in the
                // meantime does not put the icon on the wrong line.
                if (!thumb.isNull()) b->model_rows->set_icon(int(i), QIcon(QPixmap::fromImage(thumb)));
            });
        }));
    }
}

// Covers the item being shown, including its rendering, but not the thumbnails, which are counted
// separately in thumbnails_pending_.
bool Browser::loading() const
{
    return model_pending_ || image_pending_ || preview->rendering();
}

// Shows at once what needs no loading (a skipped or damaged model gets a note and a blank view);
// otherwise shows the waiting page and starts a worker, with model_loaded() doing the rest. Out of
// range rows, including the -1 for no selection, change nothing.
void Browser::show_model(int row)
{
    if (row < 0 || std::size_t(row) >= pkg.models.size()) return;
    select_source_row(models, row);
    const package::ModelRow& m = pkg.models[std::size_t(row)];
    preview->clear();
    shown_model_ = -1;  // a result still coming for another row is not shown
    if (m.status == Status::skipped) {
        views->setCurrentWidget(blank);
        show_note(QString::fromUtf8("Modèle ignoré, pas de GLB : échec au %1 : %2").arg(QString::fromUtf8(common::stage_word(m.stage)), stored_message(m.error)));
        return;
    }
    if (m.entry.empty() || !m.facts.ok) {
        views->setCurrentWidget(blank);
        show_note(qs(m.label) + " : " +
                  (m.entry.empty() ? QString::fromUtf8("ce GLB manque dans le paquet.") : qs(m.facts.problem)));
        return;
    }
    show_waiting();
    shown_model_ = row;
    const std::filesystem::path zip = pkg.path;
    const std::string entry = m.entry;
    model_pending_ = true;
    // Giving the watcher a new future makes it forget the previous one, so with quick clicks only
    // the last model is delivered. The earlier load can't be cancelled and runs to its end unseen.
    // The lambda holds copies, so it does not depend on pkg.
    model_watcher_.setFuture(QtConcurrent::run([zip, entry] { return load_model(zip, entry); }));
}

// Takes the result for the row in shown_model_, which show_model() set just before starting the
// load. A value of -1 means the choice has changed since, and the result is left unused.
void Browser::model_loaded()
{
    if (shown_model_ < 0 || std::size_t(shown_model_) >= pkg.models.size()) return;
    LoadedModel loaded = model_watcher_.future().takeResult();  // moved, not copied: it may be hundreds of megabytes
    const package::ModelRow& m = pkg.models[std::size_t(shown_model_)];
    if (!loaded.error.isEmpty()) {
        views->setCurrentWidget(blank);
        show_note(qs(m.label) + " : " + loaded.error);
        return;
    }
    // Read before the next line moves loaded away; after that its content can't be relied on.
    const std::uint64_t drawn = loaded.drawn;
    preview->set_model(std::move(loaded));
    QString lead;
    if (preview_owner_) {
        views->setCurrentWidget(blank);
        lead = QString::fromUtf8("Aperçu 3D indisponible : pas d'OpenGL sur cet affichage. ");
    } else {
        views->setCurrentWidget(preview);
    }
    // The bounds come from the preview, so they are valid only after set_model(); this works
    // without OpenGL too, where the note is all that is shown.
    const QVector3D size = preview->max() - preview->min();
    // The arguments fill only the fixed text, not the label, so a model name containing "%1" stays
    // intact. The drawn count is added only when it is lower: 120,000 triangles of which 40,000
    // are drawn mentions the simplified preview, equal counts do not.
    show_note(lead + qs(m.label) +
              QString::fromUtf8(" — dimensions %1 × %2 × %3 (largeur X × hauteur Y × profondeur Z) · %4 · grille : %5")
                  .arg(length(size.x()), length(size.y()), length(size.z()))
                  .arg(count(preview->drawing().triangles, "triangle", "triangles") +
                       (drawn < preview->drawing().triangles
                            ? QString::fromUtf8(" (aperçu simplifié : %1)").arg(number(drawn))
                            : QString()))
                  .arg(QLocale(QLocale::French).toString(preview->grid_step(), 'g', 6)));
}

// Finds the unit's model by comparing GLB names and passes on to show_model(), which also moves
// the highlight in the model list. The first match wins. An empty name is never compared, so it
// can't match a model row that has no GLB name either.
void Browser::show_mapping(int row)
{
    if (row < 0 || std::size_t(row) >= pkg.mapping.size()) return;
    const std::string& glb = pkg.mapping[std::size_t(row)].model;
    for (std::size_t i = 0; i < pkg.models.size(); ++i)
        if (!glb.empty() && pkg.models[i].glb == glb) {
            show_model(int(i));
            return;
        }
    // A unit without a model: nothing of the previous unit stays in the view.
    shown_model_ = -1;
    preview->clear();
    views->setCurrentWidget(blank);
    show_note(qs(pkg.mapping[std::size_t(row)].unit) + QString::fromUtf8(" : aucun modèle pour cette unité."));
}

// Needs no worker or waiting page: the pieces and footprints it draws are already in pkg.
void Browser::show_map(int row)
{
    if (row < 0 || std::size_t(row) >= pkg.maps.size()) return;
    select_source_row(maps, row);
    const package::MapRow& m = pkg.maps[std::size_t(row)];
    map_view->set_map(m, pkg.footprints);
    views->setCurrentWidget(map_view);
    show_note(qs(m.name) + QString::fromUtf8(" — table %1 × %2 · %3, vue de dessus")
                               .arg(length(m.table_x), length(m.table_z), count(m.pieces.size(), "pièce", "pièces")) +
              (m.mat.empty() ? QString() : QString::fromUtf8(" · tapis ") + qs(m.mat)));
}

// Same course as show_model(): remember the row, show the waiting page, load on a worker, finish
// in image_loaded(). A newer choice replaces the future, so the result of the older one is not
// delivered. The load is limited by DISPLAY_SIDE, not by the 160 used for the list icons.
void Browser::show_image(int row)
{
    if (row < 0 || std::size_t(row) >= pkg.images.size()) return;
    shown_image_ = row;
    show_waiting();
    const std::filesystem::path zip = pkg.path;
    const std::string entry = pkg.images[std::size_t(row)].entry;
    image_pending_ = true;
    image_watcher_.setFuture(QtConcurrent::run([zip, entry] { return load_image(zip, entry, DISPLAY_SIDE); }));
}

void Browser::image_loaded()
{
    if (shown_image_ < 0 || std::size_t(shown_image_) >= pkg.images.size()) return;
    const LoadedImage loaded = image_watcher_.future().takeResult();
    const package::ImageRow& img = pkg.images[std::size_t(shown_image_)];
    if (!loaded.error.isEmpty()) {
        // Empties the image view as well, so shown_image() does not go on returning the previous
        // picture after a failure.
        image_view->set_image({});
        views->setCurrentWidget(blank);
        show_note(qs(img.entry) + " : " + loaded.error);
        return;
    }
    image_view->set_image(loaded.image);
    views->setCurrentWidget(image_view);
    const QLocale french(QLocale::French);
    // The dimensions are taken from loaded.size and not from the image itself, which was requested
    // with a limit on its side.
    show_note(qs(img.entry) + QString::fromUtf8(" — %1 × %2 px · %3")
                                  .arg(french.toString(loaded.size.width()), french.toString(loaded.size.height()),
                                       qs(common::size_text(img.size))));
}

QImage Browser::shown_image() const { return image_view->full(); }

// Prefers the frame the preview has already rendered. For the other views, or while there is no
// frame yet, it takes a picture of the widget as it stands on screen, so a blank or waiting page
// is captured as such.
QImage Browser::view_image()
{
    QWidget* w = views->currentWidget();
    if (w == preview && !preview_owner_ && !preview->frame_image().isNull()) return preview->frame_image();
    return w->grab().toImage();
}

void Browser::copy_view() { QApplication::clipboard()->setImage(view_image()); }

void Browser::save_view()
{
    // Taken before the dialog opens: events go on being handled while it is up, and a load that
    // finishes then could change the view.
    const QImage img = view_image();
    const QString start = pkg.path.empty() ? QString() : qs((pkg.path.parent_path() / "apercu.png").string());
    const QString path = QFileDialog::getSaveFileName(this, QString::fromUtf8("Enregistrer l'image de la vue"), start,
                                                      QString::fromUtf8("Images PNG (*.png)"));
    if (path.isEmpty()) return;
    if (!img.save(path, "PNG")) show_note(QString::fromUtf8("Impossible d'enregistrer l'image : ") + path);
}

void choose_package(QWidget* parent, const QString& folder)
{
    const QString path = QFileDialog::getOpenFileName(parent, QString::fromUtf8("Ouvrir un paquet"), folder,
                                                      QString::fromUtf8("Paquets Tesselbox (*.zip);;Tous les fichiers (*)"));
    if (!path.isEmpty()) open_package(path);
}

// Keeps a single browser and reuses it for each package. The window deletes itself when closed,
// which resets the QPointer, and the next call makes a new one. The caller must therefore not
// delete the returned pointer, nor count on it after the window is closed.
Browser* open_package(const QString& path)
{
    static QPointer<Browser> window;
    if (!window) {
        window = new Browser();
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    // The result is not tested, because on failure the window itself shows the error and so has to
    // appear in both cases.
    window->open(path);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

}  // namespace app
