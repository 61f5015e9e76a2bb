#include "app/browser.h"

#include <QApplication>
#include <QBuffer>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QOpenGLContext>
#include <QPointer>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/preview.h"

namespace app {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

QString number(double v, int decimals)
{
    return QLocale(QLocale::French).toString(v, 'f', decimals);
}

// Enough decimals to read a length of this size.
QString length(double v)
{
    const double a = std::abs(v);
    return number(v, a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : 3);
}

QString status_text(const std::string& status)
{
    if (status == "converted") return QString::fromUtf8("✓ converti");
    if (status == "untextured") return QString::fromUtf8("⚠ sans texture");
    return QString::fromUtf8("✗ ignoré");
}

QString reason_text(const std::string& reason)
{
    if (reason == "no-diffuse-url") return QString::fromUtf8("no-diffuse-url : le modèle n'a pas d'image de texture");
    if (reason == "diffuse-unavailable")
        return QString::fromUtf8("diffuse-unavailable : l'image de texture n'a pas pu être obtenue");
    if (reason == "no-texture-in-bundle")
        return QString::fromUtf8("no-texture-in-bundle : le bundle ne contient aucune texture");
    return qs(reason);
}

QTableWidget* make_table(QWidget* parent, const QStringList& headers)
{
    auto* t = new QTableWidget(0, int(headers.size()), parent);
    t->setHorizontalHeaderLabels(headers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->verticalHeader()->setVisible(false);
    t->horizontalHeader()->setStretchLastSection(true);
    t->setWordWrap(false);
    return t;
}

QTableWidgetItem* cell(const QString& text, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter)
{
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(align);
    item->setToolTip(text);
    return item;
}

const Qt::Alignment RIGHT = Qt::AlignRight | Qt::AlignVCenter;

void fill_row(QTableWidget* t, int row, const QList<QTableWidgetItem*>& items)
{
    for (int c = 0; c < items.size(); ++c) t->setItem(row, c, items[c]);
}

// A thumbnail decoded at about the size it is shown, without decoding a big image whole.
QImage thumbnail(const std::string& bytes, int side, bool enlarge)
{
    QByteArray data = QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > side || size.height() > side))
        reader.setScaledSize(size.scaled(side, side, Qt::KeepAspectRatio));
    QImage img = reader.read();
    if (enlarge && !img.isNull() && img.width() < side / 2 && img.height() < side / 2)
        img = img.scaled(side / 2, side / 2, Qt::KeepAspectRatio, Qt::FastTransformation);  // tiny: still seen
    return img;
}

// An image shown as large as its room allows, kept in proportion.
class ImageLabel : public QLabel {
public:
    using QLabel::QLabel;
    void set_image(QImage image)
    {
        full_ = std::move(image);
        rescale();
    }
    QImage full() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* e) override
    {
        QLabel::resizeEvent(e);
        rescale();
    }

private:
    void rescale()
    {
        if (full_.isNull()) clear();
        else setPixmap(QPixmap::fromImage(full_.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
    QImage full_;
};

bool opengl_available()
{
    static const bool ok = [] {
        QOpenGLContext context;
        return context.create();
    }();
    return ok;
}

}  // namespace

Browser::~Browser() = default;

Browser::Browser(QWidget* parent) : QWidget(parent)
{
    setWindowTitle("Tesselbox — paquet");
    resize(1100, 680);
    auto* outer = new QVBoxLayout(this);
    title = new QLabel(this);
    QFont big = title->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.2);
    title->setFont(big);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    summary = new QLabel(this);
    summary->setWordWrap(true);
    summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    outer->addWidget(title);
    outer->addWidget(summary);

    auto* split = new QSplitter(Qt::Horizontal, this);
    outer->addWidget(split, 1);
    tabs = new QTabWidget(split);
    models = make_table(tabs, {"Modèle", "Statut", "Détail", "Triangles", "Taille", "Fichier"});
    mapping = make_table(tabs, {"Unité", "Modèle", "Confiance", "Variantes"});
    maps = make_table(tabs, {"Map", "Style", "Pièces", "Terrains", "Tapis"});
    images = new QListWidget(tabs);
    images->setViewMode(QListView::IconMode);
    images->setIconSize(QSize(160, 100));
    images->setGridSize(QSize(180, 140));
    images->setResizeMode(QListView::Adjust);
    images->setMovement(QListView::Static);
    images->setWordWrap(true);

    auto* right = new QWidget(split);
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(0, 0, 0, 0);
    views = new QStackedWidget(right);
    // Without OpenGL (a platform that has none) the 3D view stays out of the window: the model
    // is still read, its dimensions given.
    if (opengl_available()) {
        preview = new Preview(views);
    } else {
        preview_owner_ = std::make_unique<Preview>();
        preview = preview_owner_.get();
    }
    map_view = new MapView(views);
    image_view = new ImageLabel(views);
    image_view->setAlignment(Qt::AlignCenter);
    image_view->setMinimumSize(320, 240);
    auto* blank = new QWidget(views);
    views->addWidget(blank);
    if (!preview_owner_) views->addWidget(preview);
    views->addWidget(map_view);
    views->addWidget(image_view);
    note = new QLabel(right);
    note->setWordWrap(true);
    note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    right_layout->addWidget(views, 1);
    right_layout->addWidget(note);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 1);
    split->setSizes({520, 560});

    connect(models, &QTableWidget::currentCellChanged, this, [this](int row) { show_model(row); });
    connect(maps, &QTableWidget::currentCellChanged, this, [this](int row) { show_map(row); });
    connect(images, &QListWidget::currentRowChanged, this, [this](int row) { show_image(row); });
    connect(mapping, &QTableWidget::currentCellChanged, this, [this](int row) {
        if (row < 0 || std::size_t(row) >= pkg.mapping.size()) return;
        const std::string& glb = pkg.mapping[std::size_t(row)].model;
        for (std::size_t i = 0; i < pkg.models.size(); ++i)
            if (!glb.empty() && pkg.models[i].glb == glb) show_model(int(i));
    });
    connect(tabs, &QTabWidget::currentChanged, this, [this](int) {
        QWidget* w = tabs->currentWidget();
        if (w == models) show_model(models->currentRow());
        else if (w == maps) show_map(maps->currentRow());
        else if (w == images) show_image(images->currentRow());
    });
    for (QWidget* page : std::initializer_list<QWidget*>{models, mapping, maps, images}) page->hide();
    accept_package_drops(this, [this](const QString& path) { open(path); });
}

void Browser::show_note(const QString& text)
{
    note->setText(text);
}

bool Browser::open(const QString& path)
{
    const QSignalBlocker block_tabs(tabs);
    tabs->clear();
    // Pages out of the tabs stay hidden: each package kind shows its own.
    for (QWidget* page : std::initializer_list<QWidget*>{models, mapping, maps, images}) page->hide();
    models->setRowCount(0);
    mapping->setRowCount(0);
    maps->setRowCount(0);
    images->clear();
    preview->clear();
    map_view->clear();
    static_cast<ImageLabel*>(image_view)->set_image({});
    views->setCurrentIndex(0);
    show_note("");
    error.clear();
    setWindowTitle("Tesselbox — " + QFileInfo(path).fileName());
    try {
        pkg = package::read_package(path.toStdString());
    } catch (const std::exception& e) {
        pkg = {};
        error = QString::fromStdString(e.what());
        title->setText(QString::fromUtf8("Impossible d'ouvrir ce paquet"));
        summary->setText(error + "\n" + path);
        return false;
    }

    std::size_t converted = 0, untextured = 0, skipped = 0;
    const QSignalBlocker block_models(models), block_maps(maps), block_images(images), block_mapping(mapping);
    models->setRowCount(int(pkg.models.size()));
    for (std::size_t i = 0; i < pkg.models.size(); ++i) {
        const package::ModelRow& m = pkg.models[i];
        (m.status == "converted" ? converted : m.status == "untextured" ? untextured : skipped)++;
        const QString detail = m.status == "skipped" ? QString::fromUtf8("échec ") + qs(m.detail) : reason_text(m.detail);
        fill_row(models, int(i),
                 {cell(qs(m.label)), cell(status_text(m.status)), cell(detail),
                  cell(m.facts.ok ? QLocale(QLocale::French).toString(qulonglong(m.facts.triangles)) : "", RIGHT),
                  cell(m.entry.empty() ? "" : qs(common::size_text(m.size)), RIGHT), cell(qs(m.glb))});
        if (m.status != "converted") models->item(int(i), 1)->setForeground(m.status == "skipped" ? QColor(190, 40, 40) : QColor(170, 110, 0));
    }
    models->resizeColumnsToContents();
    models->setColumnWidth(2, std::min(models->columnWidth(2), 260));

    const QString counts = QString::fromUtf8("%1 converti(s), %2 sans texture, %3 ignoré(s)").arg(converted).arg(untextured).arg(skipped);
    if (pkg.kind == "faction") {
        title->setText(QString::fromUtf8("Faction : ") + qs(pkg.title));
        QString text = QString::fromUtf8("%1 modèle(s) : ").arg(pkg.models.size()) + counts;
        if (pkg.has_mapping) text += QString::fromUtf8(" · mapping de %1 unité(s)").arg(pkg.mapping.size());
        summary->setText(text + "\n" + path);
        tabs->addTab(models, QString::fromUtf8("Modèles (%1)").arg(pkg.models.size()));
        if (pkg.has_mapping) {
            mapping->setRowCount(int(pkg.mapping.size()));
            for (std::size_t i = 0; i < pkg.mapping.size(); ++i) {
                const package::MappingRow& u = pkg.mapping[i];
                fill_row(mapping, int(i),
                         {cell(qs(u.unit)), cell(u.model.empty() ? QString::fromUtf8("— (aucun modèle)") : qs(u.model)),
                          cell(qs(u.confidence)), cell(QString::number(u.variants), RIGHT)});
            }
            mapping->resizeColumnsToContents();
            tabs->addTab(mapping, QString::fromUtf8("Mapping (%1)").arg(pkg.mapping.size()));
        }
    } else if (pkg.kind == "map-bundle") {
        title->setText(QString::fromUtf8("Maps : ") + qs(pkg.title));
        std::size_t pieces = 0;
        for (const auto& m : pkg.maps) pieces += m.pieces.size();
        summary->setText(QString::fromUtf8("%1 map(s), %2 pièce(s) · terrains : ").arg(pkg.maps.size()).arg(pieces) + counts +
                         "\n" + path);
        maps->setRowCount(int(pkg.maps.size()));
        for (std::size_t i = 0; i < pkg.maps.size(); ++i) {
            const package::MapRow& m = pkg.maps[i];
            QStringList kinds;
            for (const auto& [type, count] : m.terrains) kinds << qs(type) + " " + QString::number(count);
            fill_row(maps, int(i),
                     {cell(qs(m.name)), cell(qs(m.style)), cell(QString::number(m.pieces.size()), RIGHT),
                      cell(kinds.join(", ")), cell(qs(m.mat))});
        }
        maps->resizeColumnsToContents();
        tabs->addTab(maps, QString::fromUtf8("Maps (%1)").arg(pkg.maps.size()));
        tabs->addTab(models, QString::fromUtf8("Terrains (%1)").arg(pkg.models.size()));
    } else {
        title->setText(QString::fromUtf8("Environnement"));
        std::size_t sky = 0;
        for (const auto& img : pkg.images) sky += img.kind == "skybox";
        summary->setText(QString::fromUtf8("%1 skybox, %2 tapis").arg(sky).arg(pkg.images.size() - sky) + "\n" + path);
        for (const package::ImageRow& img : pkg.images) {
            QImage thumb;
            try {
                thumb = thumbnail(package::read_entry(pkg.path, img.entry), 160, true);
            } catch (const std::exception&) {
            }
            auto* item = new QListWidgetItem(QString::fromUtf8(img.kind == "skybox" ? "skybox" : "tapis") + " : " +
                                             qs(img.name));
            if (!thumb.isNull()) item->setIcon(QPixmap::fromImage(thumb));
            item->setToolTip(qs(img.entry) + "\n" + qs(img.source) + "\n" + qs(common::size_text(img.size)));
            images->addItem(item);
        }
        tabs->addTab(images, QString::fromUtf8("Images (%1)").arg(pkg.images.size()));
    }

    // The first thing worth seeing is shown at once.
    if (pkg.kind == "map-bundle" && !pkg.maps.empty()) {
        maps->setCurrentCell(0, 0);
        show_map(0);
    } else if (pkg.kind == "environment" && !pkg.images.empty()) {
        images->setCurrentRow(0);
        show_image(0);
    } else {
        for (std::size_t i = 0; i < pkg.models.size(); ++i)
            if (!pkg.models[i].entry.empty()) {
                models->setCurrentCell(int(i), 0);
                show_model(int(i));
                break;
            }
    }
    return true;
}

void Browser::show_model(int row)
{
    if (row < 0 || std::size_t(row) >= pkg.models.size()) return;
    if (models->currentRow() != row) {
        const QSignalBlocker block(models);
        models->setCurrentCell(row, 0);
    }
    const package::ModelRow& m = pkg.models[std::size_t(row)];
    preview->clear();
    if (m.entry.empty()) {
        views->setCurrentIndex(0);
        show_note(m.status == "skipped" ? QString::fromUtf8("Modèle ignoré, pas de GLB : échec ") + qs(m.detail)
                                        : QString::fromUtf8("Ce GLB manque dans le paquet."));
        return;
    }
    try {
        preview->set_scene(load_scene(package::read_entry(pkg.path, m.entry)));
    } catch (const std::exception& e) {
        views->setCurrentIndex(0);
        show_note(qs(m.label) + " : " + QString::fromStdString(e.what()));
        return;
    }
    QString lead;
    if (preview_owner_) {
        views->setCurrentIndex(0);
        lead = QString::fromUtf8("Aperçu 3D indisponible : pas d'OpenGL sur cet affichage. ");
    } else {
        views->setCurrentWidget(preview);
    }
    const QVector3D size = preview->scene().max - preview->scene().min;
    show_note(lead + qs(m.label) + QString::fromUtf8(" — dimensions %1 × %2 × %3 (largeur X × hauteur Y × profondeur Z) · "
                                              "%4 triangles · grille : %5")
                                .arg(length(size.x()), length(size.y()), length(size.z()))
                                .arg(QLocale(QLocale::French).toString(qulonglong(preview->scene().triangles)))
                                .arg(QLocale(QLocale::French).toString(preview->grid_step(), 'g', 6)));
}

void Browser::show_map(int row)
{
    if (row < 0 || std::size_t(row) >= pkg.maps.size()) return;
    const package::MapRow& m = pkg.maps[std::size_t(row)];
    map_view->set_map(m, pkg.footprints);
    views->setCurrentWidget(map_view);
    show_note(qs(m.name) + QString::fromUtf8(" — table %1 × %2 · %3 pièce(s), vue de dessus").arg(length(m.table_x), length(m.table_z)).arg(m.pieces.size()) +
              (m.mat.empty() ? QString() : QString::fromUtf8(" · tapis ") + qs(m.mat)));
}

void Browser::show_image(int row)
{
    if (row < 0 || std::size_t(row) >= pkg.images.size()) return;
    const package::ImageRow& img = pkg.images[std::size_t(row)];
    QImage full;
    try {
        full = thumbnail(package::read_entry(pkg.path, img.entry), 2048, false);
    } catch (const std::exception& e) {
        views->setCurrentIndex(0);
        show_note(QString::fromStdString(e.what()));
        return;
    }
    static_cast<ImageLabel*>(image_view)->set_image(full);
    views->setCurrentWidget(image_view);
    show_note(qs(img.entry) + QString::fromUtf8(" — %1 × %2 px · %3").arg(full.width()).arg(full.height()).arg(qs(common::size_text(img.size))) +
              (full.isNull() ? QString::fromUtf8(" · image illisible") : QString()));
}

QImage Browser::shown_image() const { return static_cast<const ImageLabel*>(image_view)->full(); }

void choose_package(QWidget* parent, const QString& folder)
{
    const QString path = QFileDialog::getOpenFileName(parent, QString::fromUtf8("Ouvrir un paquet"), folder,
                                                      QString::fromUtf8("Paquets Tesselbox (*.zip);;Tous les fichiers (*)"));
    if (!path.isEmpty()) open_package(path);
}

Browser* open_package(const QString& path)
{
    static QPointer<Browser> window;
    if (!window) {
        window = new Browser();
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    window->open(path);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

namespace {

class DropFilter : public QObject {
public:
    DropFilter(QObject* parent, std::function<void(const QString&)> open) : QObject(parent), open_(std::move(open)) {}

    static QString zip_of(const QMimeData* data)
    {
        if (!data || !data->hasUrls()) return {};
        for (const QUrl& url : data->urls())
            if (url.isLocalFile() && url.toLocalFile().endsWith(".zip", Qt::CaseInsensitive)) return url.toLocalFile();
        return {};
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
            auto* e = static_cast<QDropEvent*>(event);
            if (!zip_of(e->mimeData()).isEmpty()) {
                e->acceptProposedAction();
                return true;
            }
        } else if (event->type() == QEvent::Drop) {
            auto* e = static_cast<QDropEvent*>(event);
            const QString path = zip_of(e->mimeData());
            if (!path.isEmpty()) {
                e->acceptProposedAction();
                open_(path);
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void(const QString&)> open_;
};

}  // namespace

void accept_package_drops(QWidget* target, std::function<void(const QString&)> open)
{
    target->setAcceptDrops(true);
    target->installEventFilter(new DropFilter(target, std::move(open)));
}

}  // namespace app
