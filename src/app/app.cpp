/*
 * Builds the main window and drives one job at a time. The widgets say what to export and where;
 * start checks those choices and hands them to the JobRunner, whose signals, wired in
 * connect_runner, come back to update the queue, the bar, the status and the log. job_started and
 * job_ended bracket a job, and between them job_clock is valid, which the title and the time label
 * rely on. start empties the totals of finished factions, the runner's signals fill them, and
 * finish_queue sums them up. Choices are kept between sessions through settings.
 */
#include "app/app.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QInputDialog>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTextCursor>
#include <QTime>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/activity_model.h"
#include "app/browser.h"
#include "app/faction_model.h"
#include "app/notify.h"
#include "app/queue_model.h"
#include "app/settings.h"
#include "app/status_label.h"
#include "app/texts.h"
#include "common/version.h"
#include "environment/environment.h"
#include "export/pipeline.h"
#include "maps/maps.h"
#include "sources/sources.h"

// The icons are compiled into the window's static library: registered by hand.
static void init_icons() { Q_INIT_RESOURCE(tesselbox); }

namespace app {

namespace {

// Null while no window exists: the constructor sets it, the destructor clears it, and
// App::instance() hands it out, so callers must be ready for null.
App* the_window = nullptr;

// Keys written to the settings, in the order of the entries of the mode combo. _mode_key looks
// them up by the combo's index, so this list and MODES must change together; a renamed key would
// make a remembered mode unknown.
constexpr std::array<const char*, 3> MODE_KEYS = {"models", "environment", "forceorg"};
constexpr int ERROR_CHARS = 60;  // a failure's text in a log line or a queue row

// Tesselbox's own icon: the installed theme's when there is one, else the copies built in.
QIcon window_icon()
{
    // Has to run before the first ":/icons" path is used, or the built-in images are not found.
    // The function sits outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
    init_icons();
    QIcon builtin;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        builtin.addFile(QString(":/icons/tesselbox-%1.png").arg(size), QSize(size, size));
    return QIcon::fromTheme("org.tesselbox.Tesselbox", builtin);
}

QString qs(const std::string& text) { return QString::fromStdString(text); }
std::string str(const QString& text) { return text.toStdString(); }

// The remembered text under `key`, or "".
std::string remembered_text(const json& saved, const char* key)
{
    // A value of another type counts as missing: get<std::string>() would throw on a number or an
    // array, and the window would then fail to open over one bad setting.
    auto it = saved.find(key);
    return it != saved.end() && it->is_string() ? it->get<std::string>() : "";
}

// Keeps the strings of the array under `key`, in their order. A missing key or a value that is no
// array gives an empty list, and an entry that is no string is passed over without losing the
// others.
std::vector<std::string> remembered_texts(const json& saved, const char* key)
{
    std::vector<std::string> out;
    auto it = saved.find(key);
    if (it == saved.end() || !it->is_array()) return out;
    for (const json& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

void set_grey(QLabel* label, bool grey)
{
    // Starts from the application's palette, not from the label's own: the label may still hold
    // the gray of an earlier call, and un-greying has to bring back the theme's colour.
    QPalette p = QApplication::palette(label);
    if (grey) p.setColor(QPalette::WindowText, QColor("gray"));
    label->setPalette(p);
}

QComboBox* make_combo(QWidget* parent)
{
    auto* combo = new QComboBox(parent);
    combo->setEditable(false);
    // The width asked for follows these 40 characters and not the longest entry, so a long name
    // does not force the window wider; the expanding policy below then lets the grid stretch the
    // box.
    combo->setMinimumContentsLength(40);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return combo;
}

QTableView* make_table(QAbstractItemModel* model, QWidget* parent)
{
    auto* view = new QTableView(parent);
    view->setModel(model);
    // These tables only show state. Without selection and focus, the Tab key passes over them and
    // no row looks as if it could be acted on.
    view->setSelectionMode(QAbstractItemView::NoSelection);
    view->setFocusPolicy(Qt::NoFocus);
    view->verticalHeader()->hide();
    view->horizontalHeader()->setStretchLastSection(true);
    view->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    view->setWordWrap(false);
    return view;
}

// The local ZIP of a drag, if it brings one.
QString dropped_zip(const QMimeData* data)
{
    // Called when a drag enters and again when it is dropped, so both see the same file: the first
    // local URL whose name ends in .zip, in either case. Further files of the same drag are
    // ignored. Only the name is tested; the content is read when the package is opened.
    if (!data || !data->hasUrls()) return {};
    for (const QUrl& url : data->urls())
        if (url.isLocalFile() && url.toLocalFile().endsWith(".zip", Qt::CaseInsensitive)) return url.toLocalFile();
    return {};
}

// "1 ignoré", "2 ignorés" (the skipped models of a faction).
std::string skipped_text(std::size_t k) { return count_text(static_cast<long long>(k), "ignoré", "ignorés"); }


}  // namespace

App* App::instance() { return the_window; }

// Works in a fixed order: remembered settings, widgets with those settings applied, connections,
// then the first loads. The combos are connected by activated, which Qt emits for a choice of the
// user and not for setCurrentIndex, so restoring a choice writes nothing back; it also means that
// the loads have to be started by hand at the end.
App::App(QWidget* parent) : QMainWindow(parent)
{
    the_window = this;
    common::use_memory_budget(config);  // the budget of every job of this process
    runner = new JobRunner(config, registry, this);
    q = runner->q;
    const json saved = settings::load();
    setWindowTitle("Tesselbox");
    setWindowIcon(window_icon());
    resize(720, 640);
    setMinimumSize(600, 540);
    // Taken only when it is an array of exactly two integers, then held between the window's
    // minimum and 10000: a stored [5, 99999] opens at 600 by 10000. Anything else leaves the
    // default size set above.
    if (auto it = saved.find("size"); it != saved.end() && it->is_array() && it->size() == 2 &&
                                      (*it)[0].is_number_integer() && (*it)[1].is_number_integer())
        resize(std::clamp((*it)[0].get<int>(), 600, 10000), std::clamp((*it)[1].get<int>(), 540, 10000));
    setAcceptDrops(true);
    // The cache's size limit chosen in an earlier session; without one, the default.
    if (auto it = saved.find("cacheSizeMo");
        it != saved.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) {
        // Megabytes to bytes: a shift by 20 multiplies by 1,048,576, so 100 becomes 104,857,600.
        // The value is cut to MAX_CACHE_MO before the shift, as a huge stored number would
        // otherwise lose its upper bits. The runner is given the changed config too, as in
        // set_cache_size_mo.
        config.cache_limit = std::uint64_t(std::min<std::int64_t>(it->get<std::int64_t>(), MAX_CACHE_MO)) << 20;
        runner->set_config(config);
    }

    menu_file = menuBar()->addMenu(QString::fromUtf8("&Fichier"));
    act_open = menu_file->addAction(QIcon::fromTheme("document-open"), QString::fromUtf8("&Ouvrir un paquet…"));
    act_open->setShortcut(QKeySequence::Open);
    menu_recent = menu_file->addMenu(QIcon::fromTheme("document-open-recent"), QString::fromUtf8("&Récents"));
    act_open_folder = menu_file->addAction(QIcon::fromTheme("folder-open"), QString::fromUtf8("Ouvrir le &dossier"));
    act_open_folder->setToolTip(QString::fromUtf8("Montre le dossier du dernier paquet écrit"));
    act_open_folder->setEnabled(false);
    menu_file->addSeparator();
    act_catalogue = menu_file->addAction(QString::fromUtf8("Construire le &catalogue…"));
    act_catalogue->setToolTip(QString::fromUtf8("Lit un mod TTS et en fait le catalogue local des factions ForceOrg"));
    act_cache = menu_file->addAction(QString::fromUtf8("&Taille du cache…"));
    act_cache->setToolTip(QString::fromUtf8(
        "Place gardée pour les téléchargements et les modèles convertis, qui rendent un nouvel export presque gratuit"));
    menu_file->addSeparator();
    act_quit = menu_file->addAction(QIcon::fromTheme("application-exit"), QString::fromUtf8("&Quitter"));
    act_quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    act_quit->setShortcutContext(Qt::ApplicationShortcut);  // in every window of the program
    addAction(act_quit);  // the shortcut works without the menu bar shown too
    menu_help = menuBar()->addMenu(QString::fromUtf8("&Aide"));
    act_about = menu_help->addAction(QIcon::fromTheme("help-about"), QString::fromUtf8("À &propos de Tesselbox"));

    auto* frame = new QWidget(this);
    setCentralWidget(frame);
    // Each widget keeps 12 px left and right and 6 px above and below: the grid's own margins
    // plus spacing that adds the margins of two neighbours; 8 px around it all.
    auto* grid = new QGridLayout(frame);
    // 20 is 8 around plus a widget's 12, and 14 is 8 plus 6. Between neighbours the two margins
    // add up, giving 24 across (12 + 12) and 12 down (6 + 6).
    grid->setContentsMargins(20, 14, 20, 14);
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(12);

    // A label whose "&" letter (Alt + letter) moves the focus to its field.
    auto label = [&](const char* text, int row, QWidget* buddy, Qt::Alignment align = Qt::AlignVCenter) {
        auto* l = new QLabel(QString::fromUtf8(text), frame);
        l->setAlignment(Qt::AlignLeft | align);
        l->setBuddy(buddy);
        grid->addWidget(l, row, 0, align);
        return l;
    };

    mode = make_combo(frame);
    for (const char* m : MODES) mode->addItem(QString::fromUtf8(m));
    // The first mode stands when the remembered key is missing or matches none of MODE_KEYS; the
    // loop below only replaces it on a match.
    mode->setCurrentIndex(0);
    for (std::size_t i = 0; i < MODE_KEYS.size(); ++i)
        if (remembered_text(saved, "mode") == MODE_KEYS[i]) mode->setCurrentIndex(static_cast<int>(i));
    mode->setToolTip(QString::fromUtf8("Ce que le ZIP contiendra : les modèles de factions, les skybox et tapis "
                                       "de tes saves, ou les maps ForceOrg"));
    label("&Type", 0, mode);
    grid->addWidget(mode, 0, 1, 1, 2);

    // Read once and kept as it is: the combo is filled in this order, and _current_source_key uses
    // the combo's index to look into this list. Sorting or changing one without the other would
    // export from the wrong source.
    sources = pipeline::list_sources(*registry);

    source = make_combo(frame);
    for (const auto& [key, text] : sources) source->addItem(qs(text));
    if (!sources.empty()) source->setCurrentIndex(0);
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (remembered_text(saved, "source") == sources[i].first) source->setCurrentIndex(static_cast<int>(i));
    source->setToolTip(QString::fromUtf8("D'où viennent les modèles (mode Models)"));
    lbl_source = label("&Source", 1, source);
    grid->addWidget(source, 1, 1, 1, 2);

    // The factions: a search field, "all", and the list whose ticked factions are exported
    // one after the other (none ticked: the selected one).
    faction_model = new FactionModel(this);
    // The view shows this filtered copy, so its row numbers are not those of faction_model;
    // select_faction maps between the two. The ticks are asked of faction_model itself, so a
    // search narrows what is seen and not what has been ticked for export.
    faction_filter = new QSortFilterProxyModel(this);
    faction_filter->setSourceModel(faction_model);
    faction_filter->setFilterRole(FactionModel::NameRole);
    faction_filter->setFilterCaseSensitivity(Qt::CaseInsensitive);
    faction = new QListView(frame);
    faction->setModel(faction_filter);
    faction->setSelectionMode(QAbstractItemView::SingleSelection);
    faction->setEditTriggers(QAbstractItemView::NoEditTriggers);
    faction->setUniformItemSizes(true);
    faction->setMinimumHeight(faction->fontMetrics().height() * 6);
    faction->setToolTip(QString::fromUtf8("Coche les factions à exporter (aucune cochée : celle qui est choisie) ; "
                                          "elles passent l'une après l'autre"));
    faction_search = new QLineEdit(frame);
    faction_search->setPlaceholderText(QString::fromUtf8("Rechercher une faction… (Ctrl+F)"));
    faction_search->setClearButtonEnabled(true);
    faction_search->setToolTip(QString::fromUtf8("Ne montre que les factions dont le nom contient ce texte"));
    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, faction_search, [this] { faction_search->setFocus(Qt::ShortcutFocusReason); });
    all_factions = new QCheckBox(QString::fromUtf8("Tout coc&her"), frame);
    all_factions->setToolTip(QString::fromUtf8("Coche ou décoche toutes les factions de la source"));
    // Both wait here until the list of factions arrives, since there is no row to select or tick
    // yet. The factionsLoaded handler applies and clears them; choosing another source clears them
    // earlier, as the names belong to the old one.
    remembered_faction = remembered_text(saved, "faction");
    remembered_ticked = remembered_texts(saved, "factions");
    btn_catalogue = new QPushButton(QString::fromUtf8("Co&nstruire le catalogue…"), frame);
    btn_catalogue->setToolTip(act_catalogue->toolTip());
    btn_retry = new QPushButton(QIcon::fromTheme("view-refresh"), QString::fromUtf8("Réessa&yer"), frame);
    btn_retry->setToolTip(QString::fromUtf8("Demande encore la liste des factions de cette source"));
    btn_retry->hide();
    auto* faction_tools = new QHBoxLayout;
    faction_tools->setContentsMargins(0, 0, 0, 0);
    faction_tools->addWidget(faction_search, 1);
    faction_tools->addWidget(all_factions);
    faction_tools->addWidget(btn_catalogue);
    faction_tools->addWidget(btn_retry);
    auto* faction_box = new QVBoxLayout;
    faction_box->setContentsMargins(0, 0, 0, 0);
    faction_box->addLayout(faction_tools);
    faction_box->addWidget(faction, 1);
    lbl_faction = label("Facti&ons", 2, faction, Qt::AlignTop);
    grid->addLayout(faction_box, 2, 1, 1, 2);

    ent_save = new QLineEdit(frame);
    ent_save->setToolTip(QString::fromUtf8("Le fichier JSON du mod ForceOrg (vide : celui du cache Workshop de TTS)"));
    std::error_code ec;
    // The field is filled only when the mod is really there. Left empty, it still stands for that
    // same default path in count_maps, on_mode_change and start.
    if (fs::is_regular_file(build_maps::MOD_DEFAULT(config), ec)) ent_save->setText(qs(build_maps::MOD_DEFAULT(config).string()));
    lbl_save = label("ForceOrg &mod (.json)", 3, ent_save);
    grid->addWidget(ent_save, 3, 1);
    btn_save = new QPushButton(QString::fromUtf8("Pa&rcourir…"), frame);
    btn_save->setToolTip(QString::fromUtf8("Choisir le fichier du mod ForceOrg"));
    grid->addWidget(btn_save, 3, 2);

    ent_outdir = new QLineEdit(frame);
    ent_outdir->setToolTip(QString::fromUtf8("Le dossier où le ZIP est écrit (créé s'il n'existe pas, après accord)"));
    std::string start_dir = config.home.string();
    const std::string remembered = remembered_text(saved, "outdir");
    // A remembered folder that has since been removed or unmounted is passed over, and the field
    // starts with the home folder instead.
    if (!remembered.empty() && fs::is_directory(remembered, ec)) start_dir = remembered;
    ent_outdir->setText(qs(start_dir));
    lbl_outdir = label("&Dossier de sortie", 4, ent_outdir);
    grid->addWidget(ent_outdir, 4, 1);
    btn_outdir = new QPushButton(QString::fromUtf8("Parco&urir…"), frame);
    btn_outdir->setToolTip(QString::fromUtf8("Choisir le dossier de sortie"));
    grid->addWidget(btn_outdir, 4, 2);

    btn = new QPushButton(QString::fromUtf8("&Créer le ZIP"), frame);
    btn->setToolTip(QString::fromUtf8("Lance l'export (Entrée)"));
    btn->setDefault(true);
    // "Annuler" takes the place of the button while a job runs.
    btn_cancel = new QPushButton(QString::fromUtf8("Annu&ler"), frame);
    btn_cancel->setToolTip(QString::fromUtf8("Arrête l'export en cours (et les factions qui attendent), sans rien "
                                             "laisser derrière lui ; les paquets finis restent"));
    btn_cancel->hide();
    btn_open_folder = new QPushButton(QIcon::fromTheme("folder-open"), QString::fromUtf8("Ouvrir le doss&ier"), frame);
    btn_open_folder->setToolTip(act_open_folder->toolTip());
    btn_open_folder->hide();
    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(0, 0, 0, 0);
    actions->addWidget(btn, 1);
    actions->addWidget(btn_cancel, 1);
    actions->addWidget(btn_open_folder);
    grid->addLayout(actions, 5, 0, 1, 3);

    bar = new QProgressBar(frame);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setToolTip(QString::fromUtf8("Avancement de l'export en cours"));
    time_label = new QLabel(frame);
    time_label->setToolTip(QString::fromUtf8("Temps écoulé et temps restant estimé"));
    auto* bar_row = new QHBoxLayout;
    bar_row->setContentsMargins(0, 0, 0, 0);
    bar_row->addWidget(bar, 1);
    bar_row->addWidget(time_label);
    grid->addLayout(bar_row, 6, 0, 1, 3);

    status = new StatusLabel(QString::fromUtf8("Prêt."), frame);
    // Ignored across: the status can hold a whole path or error message, and its length must not
    // set the window's width.
    status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    grid->addWidget(status, 7, 0, 1, 3);

    // Below: the running job (its queue of factions, its models at work) and the log.
    tabs = new QTabWidget(frame);
    queue_model = new QueueModel(this);
    activity_model = new ActivityModel(this);
    queue_view = make_table(queue_model, frame);
    activity_view = make_table(activity_model, frame);
    activity_view->horizontalHeader()->setSectionResizeMode(ActivityModel::StageColumn, QHeaderView::ResizeToContents);
    auto* job_page = new QSplitter(Qt::Horizontal, frame);
    job_page->addWidget(queue_view);
    job_page->addWidget(activity_view);
    job_page->setStretchFactor(0, 2);
    job_page->setStretchFactor(1, 3);
    log = new QPlainTextEdit(frame);
    log->setReadOnly(true);
    log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log->setToolTip(QString::fromUtf8("Journal des exports : chaque échec y figure"));
    tabs->addTab(log, QString::fromUtf8("&Journal"));
    tabs->addTab(job_page, QString::fromUtf8("E&xport en cours"));
    grid->addWidget(tabs, 8, 0, 1, 3);

    // Spare width goes to the middle column, that of the fields. Spare height is shared by the
    // faction list and the tabs, 2 parts to 3; the other rows keep their own height.
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(2, 2);
    grid->setRowStretch(8, 3);

    clock_timer = new QTimer(this);
    // Once a second, and only during a job: job_started starts the timer and job_ended stops it.
    clock_timer->setInterval(1000);
    connect(clock_timer, &QTimer::timeout, this, [this] { update_clock(); });

    connect(mode, &QComboBox::activated, this, [this] {
        on_mode_change();
        settings::set("mode", _mode_key());
    });
    // The remembered names are dropped before the new list is asked for; otherwise its arrival
    // could select or tick a faction that merely has the same name in the new source. Choosing the
    // same entry again also comes here, and loads its list anew.
    connect(source, &QComboBox::activated, this, [this] {
        remembered_faction.clear();
        remembered_ticked.clear();
        on_source_change();
        if (auto key = _current_source_key()) settings::set("source", *key);
    });
    // Once the user has moved to another row, the remembered faction is dropped, so that a list
    // arriving later does not jump back to it.
    connect(faction->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& at) {
        if (!at.isValid() || !faction->hasFocus()) return;  // a new list, not the user
        remembered_faction.clear();
        settings::set("faction", current_faction());
    });
    connect(faction_model, &FactionModel::tickedChanged, this, [this] {
        // The box mirrors the list: none, all or some ticked. The empty test comes first because
        // an empty list has 0 ticks for 0 rows, which the second test would show as all ticked.
        // Signals are held back while the box is set, so the mirror sets nothing off.
        const auto ticked = faction_model->ticked();
        const QSignalBlocker quiet(all_factions);
        all_factions->setCheckState(ticked.empty()                                    ? Qt::Unchecked
                                    : static_cast<int>(ticked.size()) == faction_model->rowCount() ? Qt::Checked
                                                                                      : Qt::PartiallyChecked);
        // The label tells how many packages a click will write: 3 ticks give a button for 3 ZIP,
        // while one tick or none keeps the singular, as a single faction is then exported.
        btn->setText(ticked.size() > 1 ? qs("&Créer les " + std::to_string(ticked.size()) + " ZIP")
                                       : QString::fromUtf8("&Créer le ZIP"));
    });
    // clicked comes from the user and not from the setCheckState call above, so this cannot feed
    // back into itself. The ticks are saved here because the focus is then on the box, and the
    // dataChanged handler below saves only while the list has it.
    connect(all_factions, &QCheckBox::clicked, this, [this](bool on) {
        faction_model->tick_all(on);
        remember_ticked();
    });
    // Ticks also change by program, when a list has loaded or through tick_all. The focus on the
    // list tells a tick made there by the user, the only kind to be saved here.
    connect(faction_model, &QAbstractItemModel::dataChanged, this, [this](auto, auto, const QList<int>& roles) {
        if (roles.contains(Qt::CheckStateRole) && faction->hasFocus()) remember_ticked();
    });
    // When the search leaves no current row, the first one shown becomes current, so that an
    // export without ticks still has a faction to take. If nothing matches, there is none, and
    // start says so.
    connect(faction_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        faction_filter->setFilterFixedString(text);
        if (!faction->currentIndex().isValid() && faction_filter->rowCount() > 0)
            faction->setCurrentIndex(faction_filter->index(0, 0));
    });
    connect(btn_save, &QPushButton::clicked, this, [this] { pick_save(); });
    // Waits for the end of the editing (Enter, or the focus leaving) and not for each letter: a
    // path typed halfway would be looked up and reported as missing.
    connect(ent_save, &QLineEdit::editingFinished, this, [this] { count_maps(); });
    connect(btn_outdir, &QPushButton::clicked, this, [this] { pick_dir(); });
    connect(btn, &QPushButton::clicked, this, [this] { start(); });
    connect(btn_catalogue, &QPushButton::clicked, this, [this] { build_catalogue(); });
    connect(btn_retry, &QPushButton::clicked, this, [this] { on_source_change(); });
    connect(act_catalogue, &QAction::triggered, this, [this] { build_catalogue(); });
    connect(act_open, &QAction::triggered, this, [this] {
        const QString path = QFileDialog::getOpenFileName(
            this, QString::fromUtf8("Ouvrir un paquet"), qs(outdir()),
            QString::fromUtf8("Paquets Tesselbox (*.zip);;Tous les fichiers (*)"));
        if (!path.isEmpty()) open_package_file(path);
    });
    connect(act_open_folder, &QAction::triggered, this, [this] { open_folder(); });
    connect(btn_open_folder, &QPushButton::clicked, this, [this] { open_folder(); });
    connect(menu_recent, &QMenu::aboutToShow, this, [this] { fill_recent(); });
    connect(act_quit, &QAction::triggered, this, [this] { quit_program(); });
    connect(act_about, &QAction::triggered, this, [this] { about(); });
    connect(act_cache, &QAction::triggered, this, [this] { pick_cache_size(); });
    connect(btn_cancel, &QPushButton::clicked, this, [this] { cancel(); });
    // Return or Enter anywhere in the window starts the export, as the button would.
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Qt tells the main Return key from the keypad's Enter, hence one shortcut for each. A
        // shortcut does not go through the button, so the state of the button is tested by hand:
        // during a job it is hidden and disabled, and the key does nothing.
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (btn->isVisible() && btn->isEnabled()) start();
        });
    }
    // Before the first requests below, whose answers come only through these signals.
    connect_runner();
    fill_recent();

    if (!sources.empty()) on_source_change();
    count_maps();
    // Last, so that the enabled fields and the status fit the remembered mode, whatever text the
    // two calls above have put there.
    on_mode_change();
}

App::~App()
{
    // Cleared only while it still points here; a window made later would have taken the place and
    // must keep it.
    if (the_window == this) the_window = nullptr;
}

void App::set_cache_size_mo(int mo)
{
    // Out-of-range values are moved to the nearest bound and not refused. The limit takes effect
    // for the runner at once, and the clamped number is what the constructor reads back at the
    // next start.
    mo = std::clamp(mo, MIN_CACHE_MO, MAX_CACHE_MO);
    config.cache_limit = std::uint64_t(mo) << 20;
    runner->set_config(config);
    settings::set("cacheSizeMo", mo);
}

void App::pick_cache_size()
{
    const fs::path dir = common::cache_dir(config);
    const QString where = dir.empty() ? QString::fromUtf8("Le cache est désactivé (TESSELBOX_NO_CACHE).")
                                      : QString::fromUtf8("Dossier : %1").arg(qs(dir.string()));
    bool ok = false;
    // The limit is held in bytes and shown in megabytes: 524,288,000 >> 20 gives 500. When the
    // dialog is dismissed, `ok` is false and the number returned is not used.
    const int mo = QInputDialog::getInt(
        this, QString::fromUtf8("Taille du cache"),
        QString::fromUtf8("Place maximale des téléchargements et des modèles convertis gardés entre deux exports, en "
                          "Mo (les plus anciens partent au-delà) :\n%1")
            .arg(where),
        int(config.cache_limit >> 20), MIN_CACHE_MO, MAX_CACHE_MO, 100, &ok);
    if (ok) set_cache_size_mo(mo);
}

// Stored as width then height, the order in which the constructor reads the pair. closeEvent calls
// it only once the window really closes.
void App::remember_window() { settings::set("size", json::array({width(), height()})); }

void App::remember_ticked()
{
    // The whole list is written anew each time, so a faction unticked by the user disappears from
    // it, and no ticks at all gives an empty array. Names are kept and not rows, as a row may hold
    // another faction in the next list.
    json names = json::array();
    for (const std::string& n : faction_model->ticked()) names.push_back(n);
    settings::set("factions", names);
}

// ---- handlers -------------------------------------------------------------------------------

std::string App::_mode_key() const
{
    // A combo without a selection gives -1. That, or an index past the keys, counts as "models",
    // so callers need no case for an unknown mode.
    int i = mode->currentIndex();
    return i >= 0 && i < static_cast<int>(MODE_KEYS.size()) ? MODE_KEYS[static_cast<std::size_t>(i)] : MODE_KEYS[0];
}

void App::set_status(const std::string& text)
{
    status->setText(qs(text));
    status->update();
}

bool App::busy() const { return runner->busy(); }

// Turns off what would start a second job: the export button and both ways to build the catalogue.
// The other fields stay usable, as start has by then handed its values to the runner.
void App::set_busy(bool running)
{
    btn->setEnabled(!running);
    btn_catalogue->setEnabled(!running);
    act_catalogue->setEnabled(!running);
}

// Also serves to refresh the status within a mode: count_maps and the mapsCounted handler call it
// again as the number of maps becomes known. It only shows and enables; the choice itself is saved
// by the combo's handler, so calling it more than once does no harm.
void App::on_mode_change()
{
    std::string key = _mode_key();
    bool models = key == "models";
    bool maps = key == "forceorg";
    source->setEnabled(models);
    faction->setEnabled(models);
    faction_search->setEnabled(models);
    all_factions->setEnabled(models);
    set_grey(lbl_source, !models);
    set_grey(lbl_faction, !models);
    // Without a selected source the optional is empty and equals no key, so the button stays
    // hidden.
    btn_catalogue->setVisible(models && _current_source_key() == "forceorg");
    ent_save->setEnabled(maps);
    btn_save->setEnabled(maps);
    set_grey(lbl_save, !maps);
    if (models) {
        set_status("Models : coche une ou plusieurs factions.");
    } else if (maps) {
        // maps_counted_for names the mod that maps_in_mod belongs to. If it is not the mod in the
        // field, the count is still awaited; if it is and the count is negative, the mod could not
        // be read. The tests must stay in this order, or a count could be shown for another mod.
        std::string mod = common::trim(savefile());
        if (mod.empty()) mod = build_maps::MOD_DEFAULT(config).string();
        std::error_code ec;
        if (!fs::is_regular_file(mod, ec))
            set_status("ForceOrg Maps : aucun mod ForceOrg trouvé — choisis le .json.");
        else if (maps_counted_for != mod)
            set_status("ForceOrg Maps : exporte les maps du mod (comptage…).");
        else if (maps_in_mod < 0)
            set_status("ForceOrg Maps : ce mod est illisible — choisis un autre .json.");
        else
            set_status("ForceOrg Maps : exporte " + (maps_in_mod == 1 ? std::string("la map") : "les " + count_text(maps_in_mod, "map", "maps")) +
                       " du mod" + (mod == build_maps::MOD_DEFAULT(config).string() ? " (auto-détecté)." : "."));
    } else {
        set_status("Environment : exporte skybox + tapis de tous tes saves.");
    }
}

void App::count_maps()
{
    std::string mod = common::trim(savefile());
    if (mod.empty()) mod = build_maps::MOD_DEFAULT(config).string();
    std::error_code ec;
    // Nothing to count when this mod was counted already or is no file; the status is still
    // refreshed, because the field may have gone back to an earlier path.
    if (mod == maps_counted_for || !fs::is_regular_file(mod, ec)) {
        if (_mode_key() == "forceorg") on_mode_change();
        return;
    }
    // Emptied before the request, so that no mod matches it and the status says that counting is
    // under way until mapsCounted sets it again.
    maps_counted_for.clear();
    runner->count_maps(mod);
    if (_mode_key() == "forceorg") on_mode_change();
}

std::string App::savefile() const { return str(ent_save->text()); }
std::string App::outdir() const { return str(ent_outdir->text()); }

void App::pick_dir()
{
    QString picked = QFileDialog::getExistingDirectory(this, "Dossier de sortie", ent_outdir->text());
    // An empty answer means the dialog was dismissed; field and setting stay. A picked folder is
    // saved here, while one typed into the field is saved only by usable_outdir, after its checks.
    if (picked.isEmpty()) return;
    ent_outdir->setText(picked);
    settings::set("outdir", str(picked));
}

void App::pick_save()
{
    std::error_code ec;
    fs::path folder = build_maps::MOD_DEFAULT(config).parent_path();
    // Without the game's mod folder the dialog opens in the home folder.
    if (!fs::is_directory(folder, ec)) folder = config.home;
    QString picked = QFileDialog::getOpenFileName(this, "ForceOrg mod", qs(folder.string()),
                                                  "ForceOrg mod (*.json);;All (*)");
    if (picked.isEmpty()) return;
    ent_save->setText(picked);
    // Called by hand: setText does not emit editingFinished, the signal that otherwise starts the
    // count.
    count_maps();
}

std::optional<std::string> App::_current_source_key() const
{
    int i = source->currentIndex();
    // Index -1 means that nothing is selected, as when there are no sources at all.
    if (i < 0 || i >= static_cast<int>(sources.size())) return std::nullopt;
    return sources[static_cast<std::size_t>(i)].first;
}

// Only asks for the list: the names arrive later by factionsLoaded, or an error by factionsFailed,
// and both handlers drop an answer whose key is no longer the selected one. The old factions are
// cleared at once, so that none of them can be exported under the new source's key. The retry
// button and a newly built catalogue come through here as well.
void App::on_source_change()
{
    auto key = _current_source_key();
    if (!key) return;
    faction_model->clear();
    btn_retry->hide();
    btn_catalogue->setVisible(_mode_key() == "models" && *key == "forceorg");
    set_status("Chargement des factions…");
    runner->load_factions(*key);
}

std::string App::current_faction() const
{
    // The index belongs to the filtered view, but the name can be read through it directly,
    // without mapping to a row of faction_model.
    const QModelIndex at = faction->currentIndex();
    return at.isValid() ? str(at.data(FactionModel::NameRole).toString()) : std::string();
}

void App::select_faction(int row)
{
    // `row` counts in faction_model, not in the filtered view. A row hidden by the search maps to
    // an invalid index, and there is then nothing to scroll to.
    const QModelIndex at = faction_filter->mapFromSource(faction_model->index(row));
    faction->setCurrentIndex(at);
    if (at.isValid()) faction->scrollTo(at);
}

// Ticks win over the selection: with A and B ticked and C selected, A and B are given. Without
// ticks it is the selected faction alone, and with neither an empty list, which start turns into a
// message.
std::vector<std::string> App::chosen_factions() const
{
    std::vector<std::string> ticked = faction_model->ticked();
    if (!ticked.empty()) return ticked;
    const std::string one = current_faction();
    if (one.empty()) return {};
    return {one};
}

void App::log_line(const std::string& message)
{
    log->appendPlainText(qs(message));
    // The cursor to the end, and the view to the cursor: also when the new line wraps.
    log->moveCursor(QTextCursor::End);
    log->ensureCursorVisible();
}

// Keeps a faction's name usable as one file name: "A/B C" becomes "A_B_C". A slash left in place
// would point into a subfolder. start puts the source's key before it and ".zip" after.
std::string App::_safe(std::string text)
{
    std::replace(text.begin(), text.end(), ' ', '_');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

bool App::confirm(const QString& text, const QString& yes)
{
    QMessageBox box(QMessageBox::Question, "Tesselbox", text, QMessageBox::NoButton, this);
    QPushButton* accept = box.addButton(yes, QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QString::fromUtf8("Annuler"), QMessageBox::RejectRole);
    // The cancelling button is the default, so that Enter pressed without reading does not agree.
    // Closing the box with Escape does not count as `accept` either, and gives false.
    box.setDefaultButton(cancel);
    box.exec();
    return box.clickedButton() == accept;
}

void App::about()
{
    QMessageBox::about(this, QString::fromUtf8("À propos de Tesselbox"),
                       QString::fromUtf8("<b>Tesselbox %1</b><p>Convertit le contenu de Tabletop Simulator "
                                         "(modèles de factions, skybox et tapis des saves, maps ForceOrg) en "
                                         "paquets ZIP de modèles GLB, d'images et de manifestes JSON.</p>")
                           .arg(QString::fromUtf8(TESSELBOX_VERSION)));
}

// The output folder, checked before anything is started: a usable folder is given (and
// remembered); otherwise the status says why and nothing is given.
std::optional<fs::path> App::usable_outdir()
{
    const std::string text = common::trim(outdir());
    if (text.empty()) {
        set_status("Choisis un dossier de sortie.");
        return std::nullopt;
    }
    fs::path folder = text;
    // Expands "~" by hand, as no shell does it here: "~/zips" gives "zips" under the home folder.
    // For "~" alone the minimum picks 1 and the rest is empty, so the home folder itself results;
    // substr(2) on that single character would throw.
    if (text == "~" || text.rfind("~/", 0) == 0) folder = config.home / text.substr(std::min<std::size_t>(2, text.size()));
    // A relative path would depend on the directory the program was started from, so it is
    // refused; this also catches forms such as "~name", which the line above does not expand.
    if (!folder.is_absolute()) {
        set_status("Le dossier de sortie doit être un chemin complet : " + text);
        return std::nullopt;
    }
    std::error_code ec;
    // One look at the disk answers both questions, whether something is there and whether it is a
    // folder, so the two answers cannot disagree.
    const fs::file_status st = fs::status(folder, ec);
    if (fs::exists(st) && !fs::is_directory(st)) {
        set_status("Le dossier de sortie n'est pas un dossier : " + folder.string());
        return std::nullopt;
    }
    if (!fs::exists(st)) {
        if (!confirm(qs("Le dossier de sortie n'existe pas :\n" + folder.string() + "\n\nLe créer ?"),
                     QString::fromUtf8("Créer le dossier"))) {
            set_status("Export annulé : le dossier de sortie n'existe pas.");
            return std::nullopt;
        }
        // Creates missing parent folders too. A failure comes back as an error code and becomes a
        // status text.
        fs::create_directories(folder, ec);
        if (ec) {
            set_status("Impossible de créer le dossier " + folder.string() + " : " + common::errno_text(ec));
            return std::nullopt;
        }
    }
    // A file created and removed there tells what permissions alone would not (a read-only
    // disk, a full one).
    std::string probe = (folder / ".tesselbox-XXXXXX").string();
    // mkstemp replaces the six X in the string itself by a name not yet in use, so the probe
    // cannot overwrite a file. That is why it gets the string's own buffer, and why `probe`
    // afterwards holds the name to remove.
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        set_status("Dossier de sortie non accessible en écriture : " + folder.string() + " (" +
                   common::errno_text(errno) + ")");
        return std::nullopt;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    // Saved only after the checks have passed, and in its expanded form, so that the next session
    // starts from a full path.
    settings::set("outdir", folder.string());
    return folder;
}

// Goes through three questions: what to export, into which folder, and whether existing packages
// may be replaced. Each can end the call with a status text before anything runs. The results of
// the previous job are cleared only after the last one, so a refused start leaves them alone.
void App::start()
{
    if (busy()) return;
    std::string key = _mode_key();
    std::error_code ec;

    // What there is to export, before anything else.
    std::string source_key, mod_path;
    std::vector<std::string> names;
    if (key == "models") {
        source_key = _current_source_key().value_or("");
        names = chosen_factions();
        if (source_key.empty() || names.empty()) {
            // Three causes, three texts: the local catalogue gives no factions, the list is empty
            // or still loading, or there are factions but none is ticked or selected.
            if (faction_model->rowCount() == 0 && source_key == "forceorg")
                set_status("Aucune faction à exporter : construis d'abord le catalogue local (« Construire le "
                           "catalogue… »).");
            else if (faction_model->rowCount() == 0)
                set_status("Aucune faction à exporter : la liste des factions est vide ou encore en chargement.");
            else
                set_status("Aucune faction à exporter : coche ou choisis une faction.");
            return;
        }
    } else if (key == "environment") {
        // Looked up before the start, so that an empty folder gives a clear message instead of a
        // job with nothing to do.
        if (build_environment::collect_saves(build_environment::SAVES_40K(config)).empty()) {
            set_status("Aucun save trouvé dans " + build_environment::SAVES_40K(config).string() + " : rien à exporter.");
            return;
        }
    } else {
        mod_path = common::trim(savefile());
        if (mod_path.empty()) mod_path = build_maps::MOD_DEFAULT(config).string();
        if (!fs::is_regular_file(mod_path, ec)) {
            set_status("Mod ForceOrg introuvable — choisis le .json.");
            return;
        }
    }

    // Then where it goes; packages already there are replaced only once the user agrees.
    std::optional<fs::path> folder = usable_outdir();
    if (!folder) return;
    // In models mode files[i] is the package of names[i], and the queue below pairs them by that
    // index: neither list may be sorted or filtered alone. The other two modes put their single
    // package in files[0].
    std::vector<std::string> files;
    if (key == "models")
        for (const std::string& n : names) files.push_back(source_key + "_" + _safe(n) + ".zip");
    else files.push_back(key == "environment" ? "Environment.zip" : "ForceOrg_Maps.map.zip");
    // symlink_status looks at the link and not at its target, so a link that leads nowhere also
    // counts as present, and the user is asked about it like any other file.
    std::vector<std::string> present;
    for (const std::string& f : files)
        if (fs::exists(fs::symlink_status(*folder / f, ec))) present.push_back(f);
    if (!present.empty()) {
        std::string question;
        if (present.size() == 1) {
            question = present[0] + " existe déjà dans " + folder->string() + ".\n\nLe remplacer ?";
        } else {
            question = std::to_string(present.size()) + " paquets existent déjà dans " + folder->string() + " :\n";
            // Lists at most 8 names: with 10 packages present, 8 are named and an ellipsis
            // follows, while the first line still says 10. Without the cut, a long queue could
            // make the box taller than the screen.
            for (std::size_t i = 0; i < present.size() && i < 8; ++i) question += "\n" + present[i];
            if (present.size() > 8) question += "\n…";
            question += "\n\nLes remplacer ?";
        }
        if (!confirm(qs(question), QString::fromUtf8("Remplacer"))) {
            set_status(present.size() == 1 ? "Export annulé : " + present[0] + " n'a pas été remplacé."
                                           : "Export annulé : les paquets existants n'ont pas été remplacés.");
            return;
        }
    }

    // These belong to one job. factionDone adds to them and finish_queue reads them, so anything
    // left from the last export would be counted in the next summary.
    written.clear();
    queue_totals.clear();
    queue_incomplete = 0;
    if (key == "models") {
        std::vector<QueuedFaction> queue;
        for (std::size_t i = 0; i < names.size(); ++i) queue.push_back({names[i], (*folder / files[i]).string()});
        runner->start_models(source_key, std::move(queue));
        queue_model->set_queue(names);
        // queue_size and queue_at decide how the progress handler shares out the bar; queue_at
        // then follows each factionStarted.
        queue_size = static_cast<int>(names.size());
        queue_at = 0;
        job_started(std::string(MODES[0]) + " : " +
                        (names.size() == 1 ? names[0] : count_text(static_cast<long long>(names.size()), "faction", "factions")),
                    key);
        // Tab 1 is the page added second, with the queue and the models at work. The other modes
        // leave the tab as the user has it.
        tabs->setCurrentIndex(1);
        set_status("Démarrage…");
    } else if (key == "environment") {
        runner->start_environment((*folder / files[0]).string());
        job_started(MODES[1], key);
        // Must follow job_started, which sets the range back to 0 to 100. A later progress event
        // replaces it with a real range again.
        bar->setRange(0, 0);  // indeterminate: the toolkit animates it
        set_status("Scan des saves + téléchargement…");
    } else {
        runner->start_maps(mod_path, (*folder / files[0]).string());
        job_started(MODES[2], key);
        set_status("Extraction des maps ForceOrg…");
    }
}

// A separator with the time in the log, then the running state.
void App::job_started(const std::string& title, const std::string& kind)
{
    // Set first, as update_title at the end of this method already reads it to decide whether a
    // percentage can be shown; the progress handler reads it too.
    job_kind = kind;
    log_line("──── " + str(QTime::currentTime().toString("HH:mm:ss")) + " · " + title + " ────");
    set_busy(true);
    bar->setRange(0, 100);
    bar->setValue(0);
    btn->hide();
    btn_open_folder->hide();
    btn_cancel->setEnabled(true);
    btn_cancel->show();
    // Back to 0 before update_title, which would otherwise show the last job's percentage. The
    // clock is started before both updates, since they take an invalid clock to mean that no job
    // runs.
    job_fraction = 0;
    job_clock.start();
    clock_timer->start();
    update_clock();
    update_title();
}

void App::job_ended()
{
    // The focus leaves the hidden "Annuler" for the main button, not for the list of choices,
    // so that keys pressed meanwhile change nothing.
    const bool had_focus = btn_cancel->hasFocus();
    btn_cancel->hide();
    btn->show();
    if (had_focus) btn->setFocus(Qt::OtherFocusReason);
    set_busy(false);
    clock_timer->stop();
    time_label->setText(job_clock.isValid() ? qs("Durée : " + duration_text(job_clock.elapsed() / 1000)) : QString());
    // Only after the elapsed time has been read. From here on update_title sees no job and
    // restores the plain title.
    job_clock.invalidate();
    activity_model->set_activity({});
    update_title();
    // closeEvent put off the closing and left this flag. It is dropped before close() runs
    // closeEvent again, so that the second pass is an ordinary close.
    if (close_after_job) {
        close_after_job = false;
        close();
    }
}

void App::show_progress(double fraction)
{
    // The fraction is kept as well as shown: the clock's next tick uses it to estimate the time
    // left. The clamp keeps that estimate from turning negative and the title from passing 100 %.
    job_fraction = std::clamp(fraction, 0.0, 1.0);
    update_title();
}

// The time left is elapsed × (1 − fraction) / fraction, rounded to the nearest second: 30 s at a
// quarter done gives 30 × 0.75 / 0.25 = 90 s. Under 2 % or 2 s no estimate appears, as so small a
// fraction would make it jump about, and a fraction of 0 would divide by zero.
void App::update_clock()
{
    if (!job_clock.isValid()) return;
    const long long elapsed = job_clock.elapsed() / 1000;
    std::string text = "Écoulé : " + duration_text(elapsed);
    // Once a little is done, the rest at the pace so far.
    if (job_fraction >= 0.02 && job_fraction < 1 && elapsed >= 2)
        text += " · restant : environ " +
                duration_text(static_cast<long long>(elapsed * (1 - job_fraction) / job_fraction + 0.5));
    time_label->setText(qs(text));
}

void App::update_title()
{
    // An environment job gets a title without a percentage, as its bar starts out without a known
    // end.
    if (!job_clock.isValid() || job_kind == "environment") {
        setWindowTitle(job_clock.isValid() ? QString::fromUtf8("Export… — Tesselbox") : QString("Tesselbox"));
        return;
    }
    // The cast cuts and does not round, so 0.999 shows 99 % and 100 % appears only when the job is
    // full.
    setWindowTitle(QString::fromUtf8("%1 % — Tesselbox").arg(static_cast<int>(job_fraction * 100)));
}

// Only asks for the stop. The window stays in its running state until the runner reports the end,
// by cancelled or by another ending that came first, and job_ended is reached. The button is
// disabled meanwhile against a second request; job_started enables it again.
void App::cancel()
{
    if (!busy()) return;
    runner->cancel();
    btn_cancel->setEnabled(false);
    set_status("Annulation…");
}

// Takes the same way as the window's close button, so that the menu and Ctrl+Q also ask about a
// running job and save the window's size.
void App::quit_program() { close(); }

// Closing during a job takes two passes. The first refuses the event, asks, and on agreement
// cancels the job; job_ended then calls close() again, and that second pass goes through to the
// end.
void App::closeEvent(QCloseEvent* event)
{
    if (busy()) {
        event->ignore();
        if (close_after_job) return;  // closes when the job has stopped
        QMessageBox box(QMessageBox::Question, QString::fromUtf8("Export en cours"),
                        QString::fromUtf8("Un export est en cours. L'annuler et quitter Tesselbox\u00a0?"),
                        QMessageBox::NoButton, this);
        QPushButton* stop = box.addButton(QString::fromUtf8("Annuler l'export et fermer"), QMessageBox::AcceptRole);
        QPushButton* go_on = box.addButton(QString::fromUtf8("Continuer l'export"), QMessageBox::RejectRole);
        box.setDefaultButton(go_on);
        box.exec();
        // The box runs its own event loop, so the runner's signals are handled while the question
        // is open. If the job is over by now, the answer no longer matters and the window closes
        // as first asked.
        if (!busy()) {  // the job ended meanwhile
            close();
            return;
        }
        if (box.clickedButton() != stop) return;
        // Set before cancel(), so that job_ended finds it however soon the job stops.
        close_after_job = true;
        cancel();
        return;
    }
    remember_window();
    // The program ends with its main window: the package browser goes with it.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != this && w->isVisible() && dynamic_cast<Browser*>(w)) w->close();
    event->accept();
    QCoreApplication::quit();
}

void App::dragEnterEvent(QDragEnterEvent* event)
{
    // Qt sends a drop only to a widget that accepted the drag, so this test decides which drags
    // ever reach dropEvent.
    if (!dropped_zip(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void App::dropEvent(QDropEvent* event)
{
    const QString path = dropped_zip(event->mimeData());
    if (path.isEmpty()) return;
    event->acceptProposedAction();
    open_package_file(path);
}

// ---- packages and folders -------------------------------------------------------------------

void App::open_package_file(const QString& path)
{
    Browser* browser = open_package(path);
    // Only a package that opened without an error enters the recent list. Its path is stored in
    // absolute form, since a relative one would mean another file once the program is started
    // elsewhere.
    if (browser && browser->error.isEmpty()) add_recent(str(QFileInfo(path).absoluteFilePath()));
}

std::vector<std::string> App::recent_packages() const { return remembered_texts(settings::load(), "recent"); }

void App::add_recent(const std::string& path)
{
    std::vector<std::string> recent = recent_packages();
    // A path already listed moves to the front and is not listed twice: adding b to a, b, c gives
    // b, a, c. Past RECENT_MAX the oldest entries at the end are dropped.
    recent.erase(std::remove(recent.begin(), recent.end(), path), recent.end());
    recent.insert(recent.begin(), path);
    if (recent.size() > static_cast<std::size_t>(RECENT_MAX)) recent.resize(RECENT_MAX);
    json list = json::array();
    for (const std::string& p : recent) list.push_back(p);
    settings::set("recent", list);
    fill_recent();
}

// Rebuilt each time the menu is about to show, so it reflects the files present at that moment. A
// missing file is left out of the menu but not out of the settings: it comes back if its disk is
// mounted again.
void App::fill_recent()
{
    menu_recent->clear();
    std::error_code ec;
    int n = 0;
    for (const std::string& path : recent_packages()) {
        if (!fs::is_regular_file(path, ec)) continue;  // moved or removed since
        ++n;
        // A single "&" in a menu text marks the next letter as its key and is not shown; doubled,
        // it appears as written.
        QString text = qs(fs::path(path).filename().string()).replace('&', "&&");
        // The first nine entries can be chosen by their digit; from the tenth on, a digit would no
        // longer be a single key.
        if (n < 10) text = QString("&%1 %2").arg(n).arg(text);
        QAction* a = menu_recent->addAction(text);
        a->setToolTip(qs(path));
        a->setStatusTip(qs(path));
        connect(a, &QAction::triggered, this, [this, path] { open_package_file(qs(path)); });
    }
    if (n == 0) {
        menu_recent->addAction(QString::fromUtf8("Aucun paquet récent"))->setEnabled(false);
        return;
    }
    menu_recent->addSeparator();
    connect(menu_recent->addAction(QString::fromUtf8("&Effacer la liste")), &QAction::triggered, this,
            [this] {
                settings::set("recent", json::array());
                fill_recent();
            });
}

void App::open_folder()
{
    // Empty until a job has written a package in this session.
    if (last_output.empty()) return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(qs(fs::path(last_output).parent_path().string())));
}

// The end of a job that wrote packages (or nothing, on failure): the folder can be opened,
// the last package is shown in the browser when the window is in front, else the desktop is
// told.
void App::after_job(const std::string& summary, const std::vector<std::string>& packages)
{
    const bool in_front = isActiveWindow();
    for (const std::string& p : packages) add_recent(p);
    if (!packages.empty()) {
        last_output = packages.back();
        btn_open_folder->show();
        act_open_folder->setEnabled(true);
    }
    // A failure with the window in front does neither: the user already has the error in the
    // status line.
    if (!in_front) {
        notify_desktop(QString::fromUtf8(packages.empty() ? "Export échoué" : "Export terminé"), qs(summary));
    } else if (!packages.empty() && !close_after_job) {
        open_package_file(qs(packages.back()));
    }
}

// ---- the runner's signals -------------------------------------------------------------------

void App::_bar_idle()
{
    // True for the 0 to 0 range that animates the bar; a value has no meaning there, so a real
    // range comes first.
    if (bar->maximum() <= bar->minimum()) bar->setRange(0, 100);
    bar->setValue(0);
}

// The end of a job that succeeded, the same in every mode: a full, still bar.
void App::_bar_done()
{
    if (bar->maximum() <= bar->minimum()) bar->setRange(0, 100);
    bar->setValue(bar->maximum());
}

// Runs when the whole queue is over. A single faction has already left its result in the status,
// which is taken as the summary. For several, the pairs of models and skipped models are added up:
// (3, 1) and (4, 0) give 7 models and 1 skipped.
void App::finish_queue()
{
    const int done = static_cast<int>(written.size());
    const int failed = queue_model->count(QueueModel::State::failed);
    std::string summary;
    if (queue_size <= 1) {
        summary = str(status->text());  // the faction's own end said it all
    } else {
        int models = 0;
        std::size_t skipped = 0;
        for (const auto& [m, k] : queue_totals) {
            models += m;
            skipped += k;
        }
        summary = "✓ " + count_text(done, "faction exportée", "factions exportées") + " sur " +
                  std::to_string(queue_size) + " : " + count_text(models, "modèle", "modèles") + " → " +
                  fs::path(written.empty() ? outdir() : written.back()).parent_path().string();
        if (skipped) summary += " — " + skipped_text(skipped);
        if (queue_incomplete) summary += " — ⚠ " + count_text(queue_incomplete, "incomplet", "incomplets");
        if (failed) summary += " — ⚠ " + count_text(failed, "faction en échec", "factions en échec");
        // Replaces the whole text built above, including the folder, which without any package was
        // only derived from the output field.
        if (done == 0) summary = "Erreur : aucune faction exportée (" + count_text(failed, "échec", "échecs") + ")";
        set_status(summary);
        log_line(summary);
    }
    // One finished package is enough for a full bar; the factions that failed are told by the
    // summary.
    if (!written.empty()) _bar_done();
    else _bar_idle();
    job_ended();
    after_job(summary, written);
}

// Maps the runner's signals onto the window. finished, failed, cancelled, queueEnded and
// catalogueBuilt each end a job and lead to job_ended, which frees the buttons and stops the
// clock; a new kind of ending must do so too, or the window stays in its running state.
// factionDone and factionFailed close one faction only.
void App::connect_runner()
{
    connect(runner, &JobRunner::factionsLoaded, this, [this](const FactionsEvent& e) {
        if (_current_source_key() != e.source_key) return;  // a source no longer selected
        btn_retry->hide();
        faction_model->set_factions(e.names, e.counts);
        // The first row is the fallback, and the remembered faction replaces it if this list has
        // it. The remembered names are used once and then cleared, so that a later reload does not
        // undo what the user has chosen since.
        if (!e.names.empty()) select_faction(0);
        if (!remembered_faction.empty()) {
            if (const int at = faction_model->find(remembered_faction); at >= 0) select_faction(at);
            remembered_faction.clear();
        }
        for (const std::string& name : remembered_ticked) faction_model->set_ticked(faction_model->find(name), true);
        remembered_ticked.clear();
        // In another mode the status line belongs to that mode, so the list is filled in silence.
        if (_mode_key() != "models") return;
        const std::string n = count_text(static_cast<long long>(e.names.size()), "faction", "factions");
        if (!e.names.empty()) set_status(n + ".");
        else if (e.source_key == "forceorg")
            set_status(n + " : catalogue local absent — clique « Construire le catalogue… ».");
        else set_status(n + " : cette source ne propose aucune faction pour l'instant.");
    });
    connect(runner, &JobRunner::factionsFailed, this, [this](const FactionsErrorEvent& e) {
        if (_current_source_key() != e.source_key) return;
        set_status("Erreur factions : " + e.message);
        log_line("ERREUR (factions) : " + e.message);
        faction_model->clear();
        // Leads back to on_source_change, which hides it again while the new request runs.
        btn_retry->show();
    });
    connect(runner, &JobRunner::progressed, this, [this](const ProgressEvent& e) {
        // A total of 0 counts as 1, since it divides below, and done is held between 0 and that
        // maximum so that the share stays within 0 to 1.
        const int maximum = std::max(e.total, 1);
        const int done = std::clamp(e.done, 0, maximum);
        const double part = static_cast<double>(done) / maximum;
        if (job_kind == "models" && queue_size > 1) {
            // The bar covers the whole queue, each faction an equal share.
            bar->setRange(0, queue_size * 1000);
            // In a queue of 4, the third faction (queue_at 2) at half gives 2 × 1000 + 500 = 2500
            // of 4000, and the fraction (2 + 0.5) / 4 = 0.625.
            bar->setValue(queue_at * 1000 + static_cast<int>(part * 1000));
            show_progress((queue_at + part) / queue_size);
        } else {
            bar->setRange(0, maximum);
            bar->setValue(done);
            show_progress(part);
        }
        if (job_kind == "models" && queue_at < queue_model->rowCount())
            queue_model->set_state(queue_at, QueueModel::State::running,
                                   "en cours : " + std::to_string(done) + "/" + std::to_string(e.total));
        set_status(e.message);
        log_line(e.message);
    });
    connect(runner, &JobRunner::factionStarted, this, [this](const FactionStartedEvent& e) {
        // Kept for the progress events that follow: they are credited to this place in the queue.
        queue_at = e.faction;
        queue_model->set_state(e.faction, QueueModel::State::running, "en cours");
        if (queue_size > 1) log_line("── " + queue_model->faction(e.faction) + " ──");
    });
    // Records one faction and leaves the job running: the totals kept here are what finish_queue
    // adds up when queueEnded arrives. Failed factions add nothing, so the size of `written` is
    // the number of factions exported.
    connect(runner, &JobRunner::factionDone, this, [this](const DoneEvent& e) {
        const std::size_t skipped = e.skipped.size();
        std::string text = "✓ " + count_text(e.models, "modèle", "modèles") + " → " + e.zip;
        if (e.mapped) text += " (mapping inclus)";
        if (skipped) text += " — " + skipped_text(skipped);
        const std::string incomplete =
            e.incomplete ? count_text(e.incomplete, "incomplet", "incomplets") + " (pièces manquantes)" : "";
        if (e.incomplete) text += " — ⚠ " + incomplete;
        set_status(text);
        log_line("ZIP créé : " + e.zip);
        if (skipped)
            for (const common::SkipRecord& s : e.skipped)
                log_line("  ignoré [" + std::string(common::stage_word(s.stage)) + "] " + s.nickname + " : " +
                         shorten(s.error, ERROR_CHARS));
        // The short form for the queue's row. Ten models with 2 skipped and 1 incomplete read "✓
        // 10 modèles — ⚠ 2 ignorés, 1 incomplet"; the comma appears only when both parts do.
        std::string state = "✓ " + count_text(e.models, "modèle", "modèles");
        if (skipped || e.incomplete)
            state += " — ⚠ " + (skipped ? skipped_text(skipped) + (e.incomplete ? ", " : "") : "") +
                     (e.incomplete ? count_text(e.incomplete, "incomplet", "incomplets") : "");
        queue_model->set_state(e.faction, QueueModel::State::done, state, e.zip);
        written.push_back(e.zip);
        queue_totals.emplace_back(e.models, skipped);
        queue_incomplete += e.incomplete;
    });
    // Does not end the job, which is left to queueEnded. The row gets a shortened message, while
    // the log and the row's last argument keep the full one.
    connect(runner, &JobRunner::factionFailed, this, [this](const ErrorEvent& e) {
        set_status("Erreur : " + e.message);
        log_line("ERREUR : " + e.message);
        queue_model->set_state(e.faction, QueueModel::State::failed, "⚠ " + shorten(e.message, ERROR_CHARS), e.message);
    });
    connect(runner, &JobRunner::queueEnded, this, [this] { finish_queue(); });
    connect(runner, &JobRunner::finished, this, [this](const DoneMsgEvent& e) {
        _bar_done();
        set_status(e.text);
        log_line("ZIP créé : " + e.path);
        written = {e.path};
        job_ended();
        after_job(e.text, written);
    });
    connect(runner, &JobRunner::failed, this, [this](const ErrorEvent& e) {
        _bar_idle();
        set_status("Erreur : " + e.message);
        log_line("ERREUR : " + e.message);
        job_ended();
        // The empty list tells after_job that this was a failure, and its desktop notification is
        // worded accordingly.
        after_job("Erreur : " + e.message, {});
    });
    connect(runner, &JobRunner::cancelled, this, [this] {
        _bar_idle();
        queue_model->cancel_rest();
        std::string text = "Annulé";
        if (!written.empty())
            text += " (" + count_text(static_cast<long long>(written.size()), "paquet fini gardé", "paquets finis gardés") + ")";
        set_status(text);
        log_line(text);
        job_ended();
        // Packages finished before the stop are kept and can be opened from the recent list and
        // the folder button. This is done here and not by after_job, which would also open the
        // browser or send a notification.
        if (!written.empty()) {
            last_output = written.back();
            for (const std::string& p : written) add_recent(p);
            btn_open_folder->show();
            act_open_folder->setEnabled(true);
        }
    });
    connect(runner, &JobRunner::logged, this, [this](const LogEvent& e) { log_line(e.line); });
    connect(runner, &JobRunner::activityChanged, this,
            [this](const std::vector<common::Activity>& at_work) { activity_model->set_activity(at_work); });
    connect(runner, &JobRunner::mapsCounted, this, [this](const MapsCountEvent& e) {
        // Path and count are set together. If the field names another mod by now, the path does
        // not match it and the status goes on saying that the count is awaited.
        maps_counted_for = e.mod_path;
        maps_in_mod = e.maps;
        if (_mode_key() == "forceorg") on_mode_change();
    });
    connect(runner, &JobRunner::catalogueBuilt, this, [this](const CatalogueEvent& e) {
        _bar_done();
        for (const auto& [name, count] : e.counts) log_line(name + " : " + count_text(count, "modèle", "modèles"));
        log_line("Catalogue écrit : " + e.path);
        set_status("✓ Catalogue : " + count_text(e.factions, "faction", "factions") + ", " +
                   count_text(e.models, "modèle", "modèles") + " → " + e.path);
        job_ended();
        // The catalogue source reads its new file; its factions come again.
        registry->get("forceorg").forget();
        if (_current_source_key() == "forceorg") {
            // on_source_change overwrites the status with its loading text; the catalogue's result
            // is put back and stays until the new list of factions arrives.
            const std::string shown = str(status->text());
            on_source_change();
            set_status(shown);
        }
    });
}

void App::build_catalogue()
{
    if (busy()) return;
    std::error_code ec;
    std::vector<std::string> mods;
    // Stays true unless the user accepts the Workshop mod, so the file dialog below serves both
    // the user who wants another file and the one who has no such mod.
    bool pick = true;
    if (fs::is_regular_file(build_maps::MOD_DEFAULT(config), ec)) {
        QMessageBox box(QMessageBox::Question, "Tesselbox",
                        qs("Construire le catalogue local des factions depuis le mod ForceOrg du Workshop ?\n\n" +
                           build_maps::MOD_DEFAULT(config).string()),
                        QMessageBox::NoButton, this);
        QPushButton* use = box.addButton(QString::fromUtf8("Utiliser ce mod"), QMessageBox::AcceptRole);
        QPushButton* other = box.addButton(QString::fromUtf8("Choisir un fichier…"), QMessageBox::ActionRole);
        box.addButton(QString::fromUtf8("Annuler"), QMessageBox::RejectRole);
        box.setDefaultButton(use);
        box.exec();
        // Only the two offers go on; any other way of leaving the box counts as cancelling, and
        // nothing has been started by then.
        if (box.clickedButton() == use) {
            mods.push_back(build_maps::MOD_DEFAULT(config).string());
            pick = false;
        } else if (box.clickedButton() != other) {
            return;
        }
    } else {
        // Where the mod is when the game has it: said before the picker opens.
        QMessageBox box(QMessageBox::Information, "Tesselbox",
                        qs("Le mod ForceOrg n'est pas dans le dossier Workshop de Tabletop Simulator :\n" +
                           build_maps::MOD_DEFAULT(config).string() +
                           "\n\nAbonne-toi au mod ForceOrg sur le Steam Workshop et ouvre-le une fois dans le jeu, "
                           "ou choisis un mod ou un save TTS qui contient ses factions."),
                        QMessageBox::NoButton, this);
        QPushButton* choose = box.addButton(QString::fromUtf8("Choisir un fichier…"), QMessageBox::AcceptRole);
        box.addButton(QString::fromUtf8("Annuler"), QMessageBox::RejectRole);
        box.setDefaultButton(choose);
        box.exec();
        if (box.clickedButton() != choose) return;
    }
    if (pick) {
        fs::path folder = build_maps::MOD_DEFAULT(config).parent_path();
        if (!fs::is_directory(folder, ec)) folder = config.home;
        QString picked = QFileDialog::getOpenFileName(
            this, QString::fromUtf8("Mod ou save TTS pour le catalogue"), qs(folder.string()),
            QString::fromUtf8("Mod ou save TTS (*.json);;Tous les fichiers (*)"));
        if (picked.isEmpty()) return;
        mods.push_back(str(picked));
    }
    // Written where the local catalogue is read from.
    const fs::path out = common::data_file_to_write("forceorg_catalogue.json", config);
    runner->start_catalogue(mods, out.string());
    // `mods` holds exactly one path here, from the Workshop mod or from the dialog, so front() is
    // valid. The kind "catalogue" keeps the progress handler away from the rows of an earlier
    // faction queue.
    job_started("Catalogue : " + fs::path(mods.front()).filename().string(), "catalogue");
    set_status("Construction du catalogue…");
}

}  // namespace app
