#include "app/app.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <thread>

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QCloseEvent>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QShortcut>
#include <QTextCursor>
#include <QTime>
#include <QTranslator>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/browser.h"
#include "app/settings.h"
#include "common/version.h"
#include "environment/environment.h"
#include "export/pipeline.h"
#include "maps/maps.h"
#include "sources/sources.h"

// The icons are compiled into the window's static library: registered by hand.
static void init_icons() { Q_INIT_RESOURCE(tesselbox); }

namespace app {

namespace {

// Tesselbox's own icon: the installed theme's when there is one, else the copies built in.
QIcon window_icon()
{
    init_icons();
    QIcon builtin;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        builtin.addFile(QString(":/icons/tesselbox-%1.png").arg(size), QSize(size, size));
    return QIcon::fromTheme("org.tesselbox.Tesselbox", builtin);
}

QString qs(const std::string& text) { return QString::fromStdString(text); }
std::string str(const QString& text) { return text.toStdString(); }

// A member of a SkipRecord as text; anything but a text reads as "".
std::string text_of(const json& record, const char* key)
{
    if (!record.is_object()) return "";
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// A one-line label that never widens the window: a text longer than the room it has is
// shown with its middle elided (the start and the file name at the end stay readable).
class StatusLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        QRect r = contentsRect();
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(r, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideMiddle, r.width()));
    }
};

void set_grey(QLabel* label, bool grey)
{
    QPalette p = QApplication::palette(label);
    if (grey) p.setColor(QPalette::WindowText, QColor("gray"));
    label->setPalette(p);
}

QComboBox* make_combo(QWidget* parent)
{
    auto* combo = new QComboBox(parent);
    combo->setEditable(false);
    combo->setMinimumContentsLength(40);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return combo;
}

// Holds a close of the window while a job runs (App::may_close decides).
class CloseGuard : public QObject {
public:
    CloseGuard(App* app, QObject* parent) : QObject(parent), app_(app) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Close || app_->may_close()) return QObject::eventFilter(watched, event);
        event->ignore();
        return true;
    }

private:
    App* app_;
};

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};

}  // namespace

// ---- queue ----------------------------------------------------------------------------------

void EventQueue::put(Event event)
{
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

std::optional<Event> EventQueue::get_nowait()
{
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

// ---- construction ---------------------------------------------------------------------------

namespace {

// Calls `on_close` when the watched window is closed.
class CloseWatcher : public QObject {
public:
    CloseWatcher(QObject* parent, std::function<void()> on_close) : QObject(parent), on_close_(std::move(on_close)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Close) on_close_();
        return false;
    }

private:
    std::function<void()> on_close_;
};

constexpr std::array<const char*, 3> MODE_KEYS = {"models", "environment", "forceorg"};

// The remembered text under `key`, or "".
std::string remembered_text(const json& saved, const char* key)
{
    auto it = saved.find(key);
    return it != saved.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

App::App(QWidget* root_) : root(root_), q(std::make_shared<EventQueue>()), ctx(std::make_unique<QObject>())
{
    const json saved = settings::load();
    root->setWindowTitle("Tesselbox");
    root->setWindowIcon(window_icon());
    root->resize(620, 460);
    root->setMinimumSize(580, 420);
    if (auto it = saved.find("size"); it != saved.end() && it->is_array() && it->size() == 2 &&
                                      (*it)[0].is_number_integer() && (*it)[1].is_number_integer())
        root->resize(std::clamp((*it)[0].get<int>(), 580, 10000), std::clamp((*it)[1].get<int>(), 420, 10000));

    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(8, 8, 8, 8);

    menubar = new QMenuBar(root);
    outer->setMenuBar(menubar);
    menu_file = menubar->addMenu(QString::fromUtf8("&Fichier"));
    QAction* act_open = menu_file->addAction(QString::fromUtf8("&Ouvrir un paquet…"));
    act_open->setShortcut(QKeySequence::Open);
    QObject::connect(act_open, &QAction::triggered, root, [this] { choose_package(root, qs(outdir())); });
    menu_file->addSeparator();
    act_catalogue = menu_file->addAction(QString::fromUtf8("Construire le &catalogue…"));
    act_catalogue->setToolTip(QString::fromUtf8("Lit un mod TTS et en fait le catalogue local des factions ForceOrg"));
    menu_file->addSeparator();
    act_quit = menu_file->addAction(QString::fromUtf8("&Quitter"));
    act_quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    root->addAction(act_quit);  // the shortcut works without the menu bar shown too
    menu_help = menubar->addMenu(QString::fromUtf8("&Aide"));
    act_about = menu_help->addAction(QString::fromUtf8("À &propos de Tesselbox"));

    auto* frame = new QWidget(root);
    outer->addWidget(frame);
    // Each widget keeps 12 px left and right and 6 px above and below: the grid's own margins
    // plus spacing that adds the margins of two neighbours.
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(12, 6, 12, 6);
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(12);

    // A label whose "&" letter (Alt + letter) moves the focus to its field.
    auto label = [&](const char* text, int row, QWidget* buddy) {
        auto* l = new QLabel(QString::fromUtf8(text), frame);
        l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        l->setBuddy(buddy);
        grid->addWidget(l, row, 0);
        return l;
    };

    mode = make_combo(frame);
    for (const char* m : MODES) mode->addItem(QString::fromUtf8(m));
    mode->setCurrentIndex(0);
    for (std::size_t i = 0; i < MODE_KEYS.size(); ++i)
        if (remembered_text(saved, "mode") == MODE_KEYS[i]) mode->setCurrentIndex(static_cast<int>(i));
    mode->setToolTip(QString::fromUtf8("Ce que le ZIP contiendra : les modèles d'une faction, les skybox et tapis "
                                       "de tes saves, ou les maps ForceOrg"));
    label("&Type", 0, mode);
    grid->addWidget(mode, 0, 1, 1, 2);

    sources = pipeline::list_sources();

    source = make_combo(frame);
    for (const auto& [key, text] : sources) source->addItem(qs(text));
    if (!sources.empty()) source->setCurrentIndex(0);
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (remembered_text(saved, "source") == sources[i].first) source->setCurrentIndex(static_cast<int>(i));
    source->setToolTip(QString::fromUtf8("D'où viennent les modèles (mode Models)"));
    lbl_source = label("&Source", 1, source);
    grid->addWidget(source, 1, 1, 1, 2);

    faction = make_combo(frame);
    faction->setToolTip(QString::fromUtf8("La faction dont les modèles sont exportés (mode Models)"));
    remembered_faction = remembered_text(saved, "faction");
    btn_catalogue = new QPushButton(QString::fromUtf8("Co&nstruire le catalogue…"), frame);
    btn_catalogue->setToolTip(act_catalogue->toolTip());
    auto* faction_row = new QHBoxLayout;
    faction_row->setContentsMargins(0, 0, 0, 0);
    faction_row->addWidget(faction, 1);
    faction_row->addWidget(btn_catalogue);
    lbl_faction = label("Facti&on", 2, faction);
    grid->addLayout(faction_row, 2, 1, 1, 2);

    ent_save = new QLineEdit(frame);
    ent_save->setToolTip(QString::fromUtf8("Le fichier JSON du mod ForceOrg (vide : celui du cache Workshop de TTS)"));
    std::error_code ec;
    if (fs::is_regular_file(build_maps::MOD_DEFAULT, ec)) ent_save->setText(qs(build_maps::MOD_DEFAULT.string()));
    lbl_save = label("ForceOrg &mod (.json)", 3, ent_save);
    grid->addWidget(ent_save, 3, 1);
    btn_save = new QPushButton(QString::fromUtf8("Pa&rcourir…"), frame);
    btn_save->setToolTip(QString::fromUtf8("Choisir le fichier du mod ForceOrg"));
    grid->addWidget(btn_save, 3, 2);

    ent_outdir = new QLineEdit(frame);
    ent_outdir->setToolTip(QString::fromUtf8("Le dossier où le ZIP est écrit (créé s'il n'existe pas, après accord)"));
    std::string start_dir = common::home_dir().string();
    const std::string remembered = remembered_text(saved, "outdir");
    if (!remembered.empty() && fs::is_directory(remembered, ec)) start_dir = remembered;
    ent_outdir->setText(qs(start_dir));
    lbl_outdir = label("&Dossier de sortie", 4, ent_outdir);
    grid->addWidget(ent_outdir, 4, 1);
    btn_outdir = new QPushButton(QString::fromUtf8("Parco&urir…"), frame);
    btn_outdir->setToolTip(QString::fromUtf8("Choisir le dossier de sortie"));
    grid->addWidget(btn_outdir, 4, 2);

    btn = new QPushButton(QString::fromUtf8("&Créer le ZIP"), frame);
    btn->setToolTip(QString::fromUtf8("Lance l'export (Entrée)"));
    // "Annuler" takes the place of the button while a job runs.
    btn_cancel = new QPushButton(QString::fromUtf8("Annu&ler"), frame);
    btn_cancel->setToolTip(QString::fromUtf8("Arrête l'export en cours, sans rien laisser derrière lui"));
    btn_cancel->hide();
    actions = new QHBoxLayout;
    actions->setContentsMargins(0, 0, 0, 0);
    actions->addWidget(btn, 1);
    actions->addWidget(btn_cancel, 1);
    grid->addLayout(actions, 5, 0, 1, 3);

    bar = new QProgressBar(frame);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setToolTip(QString::fromUtf8("Avancement de l'export en cours"));
    grid->addWidget(bar, 6, 0, 1, 3);

    status = new StatusLabel(QString::fromUtf8("Prêt."), frame);
    status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    grid->addWidget(status, 7, 0, 1, 3);

    log = new QPlainTextEdit(frame);
    log->setReadOnly(true);
    log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log->setToolTip(QString::fromUtf8("Journal des exports : chaque échec y figure"));
    grid->addWidget(log, 8, 0, 1, 3);

    grid->setColumnStretch(1, 1);
    grid->setRowStretch(8, 1);

    QObject::connect(mode, &QComboBox::activated, ctx.get(), [this] {
        on_mode_change();
        settings::set("mode", _mode_key());
    });
    QObject::connect(source, &QComboBox::activated, ctx.get(), [this] {
        remembered_faction.clear();
        on_source_change();
        if (auto key = _current_source_key()) settings::set("source", *key);
    });
    QObject::connect(faction, &QComboBox::activated, ctx.get(), [this] {
        remembered_faction.clear();
        settings::set("faction", str(faction->currentText()));
    });
    QObject::connect(btn_save, &QPushButton::clicked, ctx.get(), [this] { pick_save(); });
    QObject::connect(btn_outdir, &QPushButton::clicked, ctx.get(), [this] { pick_dir(); });
    QObject::connect(btn, &QPushButton::clicked, ctx.get(), [this] { start(); });
    QObject::connect(btn_catalogue, &QPushButton::clicked, ctx.get(), [this] { build_catalogue(); });
    QObject::connect(act_catalogue, &QAction::triggered, ctx.get(), [this] { build_catalogue(); });
    QObject::connect(act_quit, &QAction::triggered, ctx.get(), [this] {
        if (root->close()) QApplication::closeAllWindows();  // the package browser too: the program ends
    });
    QObject::connect(act_about, &QAction::triggered, ctx.get(), [this] { about(); });
    // Return or Enter anywhere in the window starts the export, as the button would.
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), root);
        QObject::connect(shortcut, &QShortcut::activated, ctx.get(), [this] {
            if (btn->isEnabled()) start();
        });
    }
    root->installEventFilter(new CloseWatcher(ctx.get(), [this] { remember_window(); }));
    QObject::connect(btn_cancel, &QPushButton::clicked, ctx.get(), [this] { cancel(); });
    root->installEventFilter(new CloseGuard(this, ctx.get()));

    timer = new QTimer(ctx.get());
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, ctx.get(), [this] { drain(); });
    timer->start(100);

    if (!sources.empty()) on_source_change();
    on_mode_change();
    accept_package_drops(root, [](const QString& path) { open_package(path); });
}

App::~App() = default;

void App::remember_window()
{
    settings::set("size", json::array({root->width(), root->height()}));
}

// ---- handlers -------------------------------------------------------------------------------

std::string App::_mode_key() const
{
    int i = mode->currentIndex();
    return i >= 0 && i < static_cast<int>(MODE_KEYS.size()) ? MODE_KEYS[static_cast<std::size_t>(i)] : MODE_KEYS[0];
}

void App::set_status(const std::string& text)
{
    status->setText(qs(text));
    status->update();
}

bool App::busy() const { return !btn->isEnabled(); }

void App::set_busy(bool running)
{
    btn->setEnabled(!running);
    btn_catalogue->setEnabled(!running);
    act_catalogue->setEnabled(!running);
}

void App::on_mode_change()
{
    std::string key = _mode_key();
    bool models = key == "models";
    bool maps = key == "forceorg";
    source->setEnabled(models);
    faction->setEnabled(models);
    set_grey(lbl_source, !models);
    set_grey(lbl_faction, !models);
    btn_catalogue->setVisible(models && _current_source_key() == "forceorg");
    ent_save->setEnabled(maps);
    btn_save->setEnabled(maps);
    set_grey(lbl_save, !maps);
    if (models) set_status("Models : choisis source + faction.");
    else if (maps) set_status("ForceOrg Maps : exporte les 130 maps du plugin (mod auto-détecté).");
    else set_status("Environment : exporte skybox + tapis de tous tes saves.");
}

std::string App::savefile() const { return str(ent_save->text()); }
std::string App::outdir() const { return str(ent_outdir->text()); }

void App::pick_dir()
{
    QString picked = QFileDialog::getExistingDirectory(root, "Dossier de sortie", ent_outdir->text());
    if (picked.isEmpty()) return;
    ent_outdir->setText(picked);
    settings::set("outdir", str(picked));
}

void App::pick_save()
{
    std::error_code ec;
    fs::path folder = build_maps::MOD_DEFAULT.parent_path();
    if (!fs::is_directory(folder, ec)) folder = common::home_dir();
    QString picked = QFileDialog::getOpenFileName(root, "ForceOrg mod", qs(folder.string()),
                                                  "ForceOrg mod (*.json);;All (*)");
    if (!picked.isEmpty()) ent_save->setText(picked);
}

std::optional<std::string> App::_current_source_key() const
{
    int i = source->currentIndex();
    if (i < 0 || i >= static_cast<int>(sources.size())) return std::nullopt;
    return sources[static_cast<std::size_t>(i)].first;
}

void App::on_source_change()
{
    auto key = _current_source_key();
    if (!key) return;
    faction->clear();
    faction->setCurrentIndex(-1);
    btn_catalogue->setVisible(_mode_key() == "models" && *key == "forceorg");
    set_status("Chargement des factions…");
    std::thread(_load_factions, q, *key).detach();
}

void App::log_line(const std::string& message)
{
    log->appendPlainText(qs(message));
    // The cursor to the end, and the view to the cursor: also when the new line wraps.
    log->moveCursor(QTextCursor::End);
    log->ensureCursorVisible();
}

std::string App::_safe(std::string text)
{
    std::replace(text.begin(), text.end(), ' ', '_');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

bool App::confirm(const QString& text, const QString& yes)
{
    QMessageBox box(QMessageBox::Question, "Tesselbox", text, QMessageBox::NoButton, root);
    QPushButton* accept = box.addButton(yes, QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QString::fromUtf8("Annuler"), QMessageBox::RejectRole);
    box.setDefaultButton(cancel);
    box.exec();
    return box.clickedButton() == accept;
}

void App::about()
{
    QMessageBox::about(root, QString::fromUtf8("À propos de Tesselbox"),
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
    if (text == "~" || text.rfind("~/", 0) == 0) folder = common::home_dir() / text.substr(std::min<std::size_t>(2, text.size()));
    if (!folder.is_absolute()) {
        set_status("Le dossier de sortie doit être un chemin complet : " + text);
        return std::nullopt;
    }
    std::error_code ec;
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
        fs::create_directories(folder, ec);
        if (ec) {
            set_status("Impossible de créer le dossier " + folder.string() + " : " + common::errno_text(ec));
            return std::nullopt;
        }
    }
    // A file created and removed there tells what permissions alone would not (a read-only
    // disk, a full one).
    std::string probe = (folder / ".tesselbox-XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        set_status("Dossier de sortie non accessible en écriture : " + folder.string() + " (" +
                   common::errno_text(errno) + ")");
        return std::nullopt;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    settings::set("outdir", folder.string());
    return folder;
}

// A separator with the time in the log, then the running state.
void App::start_job(const std::string& title)
{
    log_line("──── " + str(QTime::currentTime().toString("HH:mm:ss")) + " · " + title + " ────");
    set_busy(true);
    bar->setRange(0, 100);
    bar->setValue(0);
}

void App::start()
{
    if (busy()) return;
    const common::StopFlag stop = common::make_stop_flag();
    std::string key = _mode_key();
    std::error_code ec;

    // What there is to export, before anything else.
    std::string source_key, name, mod_path;
    if (key == "models") {
        source_key = _current_source_key().value_or("");
        name = str(faction->currentText());
        if (source_key.empty() || name.empty()) {
            if (faction->count() == 0 && source_key == "forceorg")
                set_status("Aucune faction à exporter : construis d'abord le catalogue local (« Construire le "
                           "catalogue… »).");
            else if (faction->count() == 0)
                set_status("Aucune faction à exporter : la liste des factions est vide ou encore en chargement.");
            else
                set_status("Aucune faction à exporter : choisis une faction.");
            return;
        }
    } else if (key == "environment") {
        if (build_environment::collect_saves(build_environment::SAVES_40K()).empty()) {
            set_status("Aucun save trouvé dans " + build_environment::SAVES_40K().string() + " : rien à exporter.");
            return;
        }
    } else {
        mod_path = common::trim(savefile());
        if (mod_path.empty()) mod_path = build_maps::MOD_DEFAULT.string();
        if (!fs::is_regular_file(mod_path, ec)) {
            set_status("Mod ForceOrg introuvable — choisis le .json.");
            return;
        }
    }

    // Then where it goes.
    std::optional<fs::path> folder = usable_outdir();
    if (!folder) return;
    const std::string file = key == "models"        ? source_key + "_" + _safe(name) + ".zip"
                             : key == "environment" ? std::string("Environment.zip")
                                                    : std::string("ForceOrg_Maps.map.zip");
    const std::string out_zip = (*folder / file).string();
    if (fs::exists(fs::symlink_status(out_zip, ec)) &&
        !confirm(qs(file + " existe déjà dans " + folder->string() + ".\n\nLe remplacer ?"),
                 QString::fromUtf8("Remplacer"))) {
        set_status("Export annulé : " + file + " n'a pas été remplacé.");
        return;
    }

    if (key == "models") {
        fs::path work;
        try {
            work = common::make_temp_dir("tts_");
        } catch (const std::exception& e) {
            set_status(std::string("Erreur : ") + e.what());
            return;
        }
        start_job(std::string(MODES[0]) + " : " + name);
        set_status("Démarrage…");
        std::thread(worker_models, q, source_key, name, work.string(), out_zip, stop).detach();
    } else if (key == "environment") {
        start_job(MODES[1]);
        bar->setRange(0, 0);  // indeterminate: the toolkit animates it
        set_status("Scan des saves + téléchargement…");
        std::thread(worker_environment, q, out_zip, stop).detach();
    } else {
        start_job(MODES[2]);
        set_status("Extraction des maps ForceOrg…");
        std::thread(worker_maps, q, mod_path, out_zip, stop).detach();
    }
    job_started(stop);
}

void App::job_started(common::StopFlag stop)
{
    job_stop = std::move(stop);
    btn->hide();
    btn_cancel->setEnabled(true);
    btn_cancel->show();
}

void App::job_ended()
{
    job_stop.reset();
    btn_cancel->hide();
    btn->show();
    set_busy(false);
    if (close_after_job) {
        close_after_job = false;
        root->close();
    }
}

void App::cancel()
{
    if (!job_stop) return;
    job_stop->store(true);
    btn_cancel->setEnabled(false);
    set_status("Annulation…");
}

bool App::may_close()
{
    if (!job_stop) return true;
    if (!close_after_job) {
        QMessageBox box(QMessageBox::Question, QString::fromUtf8("Export en cours"),
                        QString::fromUtf8("Un export est en cours. L'annuler et fermer la fenêtre\u00a0?"),
                        QMessageBox::NoButton, root);
        QPushButton* stop = box.addButton(QString::fromUtf8("Annuler l'export et fermer"), QMessageBox::AcceptRole);
        QPushButton* go_on = box.addButton(QString::fromUtf8("Continuer l'export"), QMessageBox::RejectRole);
        box.setDefaultButton(go_on);
        box.exec();
        if (!job_stop) return true;  // the job ended meanwhile
        if (box.clickedButton() != stop) return false;
        close_after_job = true;
        cancel();
    }
    return false;  // closed by job_ended()
}

void App::build_catalogue()
{
    if (busy()) return;
    std::error_code ec;
    std::vector<std::string> mods;
    bool pick = true;
    if (fs::is_regular_file(build_maps::MOD_DEFAULT, ec)) {
        QMessageBox box(QMessageBox::Question, "Tesselbox",
                        qs("Construire le catalogue local des factions depuis le mod ForceOrg du Workshop ?\n\n" +
                           build_maps::MOD_DEFAULT.string()),
                        QMessageBox::NoButton, root);
        QPushButton* use = box.addButton(QString::fromUtf8("Utiliser ce mod"), QMessageBox::AcceptRole);
        QPushButton* other = box.addButton(QString::fromUtf8("Choisir un fichier…"), QMessageBox::ActionRole);
        box.addButton(QString::fromUtf8("Annuler"), QMessageBox::RejectRole);
        box.setDefaultButton(use);
        box.exec();
        if (box.clickedButton() == use) {
            mods.push_back(build_maps::MOD_DEFAULT.string());
            pick = false;
        } else if (box.clickedButton() != other) {
            return;
        }
    }
    if (pick) {
        fs::path folder = build_maps::MOD_DEFAULT.parent_path();
        if (!fs::is_directory(folder, ec)) folder = common::home_dir();
        QString picked = QFileDialog::getOpenFileName(
            root, QString::fromUtf8("Mod ou save TTS pour le catalogue"), qs(folder.string()),
            QString::fromUtf8("Mod ou save TTS (*.json);;Tous les fichiers (*)"));
        if (picked.isEmpty()) return;
        mods.push_back(str(picked));
    }
    // Written where the local catalogue is read from.
    const std::string data = common::env_or("TESSELBOX_DATA_DIR", "");
    const fs::path out = (data.empty() ? common::user_data_dir() : fs::path(data)) / "forceorg_catalogue.json";
    start_job("Catalogue : " + fs::path(mods.front()).filename().string());
    set_status("Construction du catalogue…");
    std::thread(worker_catalogue, q, mods, out.string()).detach();
}

// ---- background threads ---------------------------------------------------------------------

namespace {

// Runs `body`; any failure becomes the event `on_failure` makes from its message.
template <class Body, class OnFailure>
void guarded(const Queue& q, Body body, OnFailure on_failure)
{
    try {
        body();
    } catch (const common::Cancelled&) {
        q->put(CancelledEvent{});
    } catch (const std::exception& e) {
        q->put(on_failure(std::string(e.what())));
    } catch (...) {
        q->put(on_failure(std::string("erreur inconnue")));
    }
}

common::ProgressCallback poster(const Queue& q)
{
    return [q](int done, int total, const std::string& message) { q->put(ProgressEvent{done, total, message}); };
}

}  // namespace

void App::_load_factions(Queue q, std::string source_key)
{
    guarded(
        q, [&] { q->put(FactionsEvent{source_key, pipeline::list_factions(source_key)}); },
        [&](std::string m) -> Event { return FactionsErrorEvent{source_key, std::move(m)}; });
}

void App::worker_models(Queue q, std::string source_key, std::string faction, std::string workdir,
                        std::string out_zip, common::StopFlag stop)
{
    guarded(
        q,
        [&] {
            pipeline::JobResult r = pipeline::run(source_key, faction, workdir, out_zip, poster(q), 0, stop);
            q->put(DoneEvent{r.out_zip, r.models, r.mapped, r.skipped});
        },
        [](std::string m) -> Event { return ErrorEvent{std::move(m)}; });
}

// " — ⚠ {n} échec(s)" when n is not 0.
static std::string failures_suffix(int n) { return n ? " — ⚠ " + std::to_string(n) + " échec(s)" : ""; }

void App::worker_environment(Queue q, std::string out_zip, common::StopFlag stop)
{
    guarded(
        q,
        [&] {
            namespace be = build_environment;
            std::vector<fs::path> saves = be::all_saves();
            be::EnvironmentResult r = be::build_assets(
                saves, out_zip, 0, [&q](const std::string& line) { q->put(LogEvent{line}); }, stop);
            std::string out = r.out.string();
            q->put(DoneMsgEvent{"✓ " + std::to_string(r.skyboxes) + " skybox + " + std::to_string(r.mats) +
                                    " tapis → " + out + failures_suffix(r.failed),
                                out});
        },
        [](std::string m) -> Event { return ErrorEvent{std::move(m)}; });
}

void App::worker_maps(Queue q, std::string mod_path, std::string out_zip, common::StopFlag stop)
{
    guarded(
        q,
        [&] {
            build_maps::MapBundleResult r = build_maps::build(mod_path, out_zip, poster(q), 0, {}, {}, 0, stop);
            std::string out = r.out.string();
            // Terrain failures were progress lines; the mats' are handed over now.
            const int failed = r.skipped + static_cast<int>(r.mat_failures.size());
            q->put(DoneMsgEvent{"✓ " + std::to_string(r.maps) + " maps + " + std::to_string(r.models) +
                                    " terrains → " + out + failures_suffix(failed),
                                out, r.mat_failures});
        },
        [](std::string m) -> Event { return ErrorEvent{std::move(m)}; });
}

void App::worker_catalogue(Queue q, std::vector<std::string> mods, std::string out)
{
    guarded(
        q,
        [&] {
            build_maps::CatalogueResult r = build_maps::write_catalogue(mods, out, "wh40k-10e", poster(q));
            q->put(CatalogueEvent{r.out.string(), r.factions, r.models, r.counts});
        },
        [](std::string m) -> Event { return ErrorEvent{std::move(m)}; });
}

// ---- drain ----------------------------------------------------------------------------------

void App::_bar_idle()
{
    if (bar->maximum() <= bar->minimum()) bar->setRange(0, 100);
    bar->setValue(0);
}

// The end of a job that succeeded, the same in every mode: a full, still bar.
void App::_bar_done()
{
    if (bar->maximum() <= bar->minimum()) bar->setRange(0, 100);
    bar->setValue(bar->maximum());
}

void App::drain()
{
    while (auto event = q->get_nowait()) handle(*event);
    timer->start(100);
}

void App::handle(const Event& event)
{
    std::visit(
        overloaded{
            [&](const FactionsEvent& e) {
                if (_current_source_key() != e.source_key) return;  // a source no longer selected
                faction->clear();
                for (const auto& name : e.names) faction->addItem(qs(name));
                if (!e.names.empty()) faction->setCurrentIndex(0);
                if (!remembered_faction.empty()) {
                    const int at = faction->findText(qs(remembered_faction));
                    if (at >= 0) faction->setCurrentIndex(at);
                    remembered_faction.clear();
                }
                if (_mode_key() != "models") return;
                if (!e.names.empty()) set_status(std::to_string(e.names.size()) + " faction(s).");
                else if (e.source_key == "forceorg")
                    set_status("0 faction(s) : catalogue local absent — clique « Construire le catalogue… ».");
                else set_status("0 faction(s) : cette source ne propose aucune faction pour l'instant.");
            },
            [&](const FactionsErrorEvent& e) {
                if (_current_source_key() != e.source_key) return;
                set_status("Erreur factions : " + e.message);
                log_line("ERREUR (factions) : " + e.message);
                faction->clear();
            },
            [&](const ProgressEvent& e) {
                int maximum = std::max(e.total, 1);
                bar->setRange(0, maximum);
                bar->setValue(std::clamp(e.done, 0, maximum));
                set_status(e.message);
                log_line(e.message);
            },
            [&](const DoneEvent& e) {
                _bar_done();
                std::string text = "✓ " + std::to_string(e.models) + " modèles → " + e.zip;
                if (e.mapped) text += " (mapping inclus)";
                std::size_t skipped = e.skipped.is_array() ? e.skipped.size() : 0;
                if (skipped) text += " — " + std::to_string(skipped) + " ignoré(s)";
                set_status(text);
                log_line("ZIP créé : " + e.zip);
                if (skipped)
                    for (const json& s : e.skipped)
                        log_line("  ignoré [" + text_of(s, "stage") + "] " + text_of(s, "nickname") + " : " +
                                 common::cut_chars(text_of(s, "error"), 60));
                job_ended();
                open_package(qs(e.zip));
            },
            [&](const DoneMsgEvent& e) {
                _bar_done();
                set_status(e.text);
                for (const std::string& line : e.failures) log_line(line);
                log_line("ZIP créé : " + e.path);
                job_ended();
                open_package(qs(e.path));
            },
            [&](const ErrorEvent& e) {
                _bar_idle();
                set_status("Erreur : " + e.message);
                log_line("ERREUR : " + e.message);
                job_ended();
            },
            [&](const CancelledEvent&) {
                _bar_idle();
                set_status("Annulé");
                log_line("Annulé");
                job_ended();
            },
            [&](const LogEvent& e) { log_line(e.line); },
            [&](const CatalogueEvent& e) {
                _bar_done();
                for (const auto& [name, count] : e.counts) log_line(name + " : " + std::to_string(count) + " modèles");
                log_line("Catalogue écrit : " + e.path);
                set_status("✓ Catalogue : " + std::to_string(e.factions) + " factions, " + std::to_string(e.models) +
                           " modèles → " + e.path);
                set_busy(false);
                // The catalogue source reads its new file; its factions come again.
                sources::get_source("forceorg").forget();
                if (_current_source_key() == "forceorg") {
                    const std::string shown = str(status->text());
                    on_source_change();
                    set_status(shown);
                }
            },
        },
        event);
}

// ---- entry ----------------------------------------------------------------------------------

void load_french(QApplication& qapp)
{
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* name : {"qtbase", "qt"}) {
        auto* translator = new QTranslator(&qapp);
        if (translator->load(QLocale(QLocale::French), name, "_", folder)) {
            qapp.installTranslator(translator);
            return;
        }
        delete translator;
    }
}

int main(int argc, char** argv)
{
    QApplication qapp(argc, argv);
    qapp.setDesktopFileName("org.tesselbox.Tesselbox");
    load_french(qapp);
    QWidget root;
    App window(&root);
    root.show();
    // "tesselbox FILE.zip": the package opens in the browser beside the window.
    const QStringList args = QApplication::arguments();
    if (args.size() > 1) open_package(args[1]);
    int rc = qapp.exec();
    // Running jobs and faction threads end with the process: leave without running static
    // destructors under their feet.
    std::fflush(nullptr);
    std::_Exit(rc);
}

}  // namespace app
