#include "app/app.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/browser.h"
#include "app/settings.h"
#include "environment/environment.h"
#include "export/pipeline.h"
#include "maps/maps.h"

namespace app {

namespace {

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

App::App(QWidget* root_) : root(root_), q(std::make_shared<EventQueue>()), ctx(std::make_unique<QObject>())
{
    root->setWindowTitle("Tesselbox");
    root->resize(620, 460);
    root->setMinimumSize(580, 420);

    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(8, 8, 8, 8);
    auto* frame = new QWidget(root);
    outer->addWidget(frame);
    // Each widget keeps 12 px left and right and 6 px above and below: the grid's own margins
    // plus spacing that adds the margins of two neighbours.
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(12, 6, 12, 6);
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(12);

    auto label = [&](const char* text, int row) {
        auto* l = new QLabel(QString::fromUtf8(text), frame);
        l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        grid->addWidget(l, row, 0);
        return l;
    };

    label("Type", 0);
    mode = make_combo(frame);
    for (const char* m : MODES) mode->addItem(QString::fromUtf8(m));
    mode->setCurrentIndex(0);
    grid->addWidget(mode, 0, 1, 1, 2);

    sources = pipeline::list_sources();

    lbl_source = label("Source", 1);
    source = make_combo(frame);
    for (const auto& [key, text] : sources) source->addItem(qs(text));
    if (!sources.empty()) source->setCurrentIndex(0);
    grid->addWidget(source, 1, 1, 1, 2);

    lbl_faction = label("Faction", 2);
    faction = make_combo(frame);
    grid->addWidget(faction, 2, 1, 1, 2);

    lbl_save = label("ForceOrg mod (.json)", 3);
    ent_save = new QLineEdit(frame);
    std::error_code ec;
    if (fs::is_regular_file(build_maps::MOD_DEFAULT, ec)) ent_save->setText(qs(build_maps::MOD_DEFAULT.string()));
    grid->addWidget(ent_save, 3, 1);
    btn_save = new QPushButton(QString::fromUtf8("Parcourir…"), frame);
    grid->addWidget(btn_save, 3, 2);

    lbl_outdir = label("Dossier de sortie", 4);
    ent_outdir = new QLineEdit(frame);
    json remembered = settings::get("outdir");
    std::string start_dir = common::home_dir().string();
    if (remembered.is_string() && !remembered.get<std::string>().empty() &&
        fs::is_directory(remembered.get<std::string>(), ec))
        start_dir = remembered.get<std::string>();
    ent_outdir->setText(qs(start_dir));
    grid->addWidget(ent_outdir, 4, 1);
    btn_outdir = new QPushButton(QString::fromUtf8("Parcourir…"), frame);
    grid->addWidget(btn_outdir, 4, 2);

    btn = new QPushButton(QString::fromUtf8("Créer le ZIP"), frame);
    grid->addWidget(btn, 5, 0, 1, 3);

    bar = new QProgressBar(frame);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    grid->addWidget(bar, 6, 0, 1, 3);

    status = new StatusLabel(QString::fromUtf8("Prêt."), frame);
    status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    grid->addWidget(status, 7, 0, 1, 3);

    log = new QPlainTextEdit(frame);
    log->setReadOnly(true);
    log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    grid->addWidget(log, 8, 0, 1, 3);

    grid->setColumnStretch(1, 1);
    grid->setRowStretch(8, 1);

    QObject::connect(mode, &QComboBox::activated, ctx.get(), [this] { on_mode_change(); });
    QObject::connect(source, &QComboBox::activated, ctx.get(), [this] { on_source_change(); });
    QObject::connect(btn_save, &QPushButton::clicked, ctx.get(), [this] { pick_save(); });
    QObject::connect(btn_outdir, &QPushButton::clicked, ctx.get(), [this] { pick_dir(); });
    QObject::connect(btn, &QPushButton::clicked, ctx.get(), [this] { start(); });

    timer = new QTimer(ctx.get());
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, ctx.get(), [this] { drain(); });
    timer->start(100);

    if (!sources.empty()) on_source_change();
    on_mode_change();
    accept_package_drops(root, [](const QString& path) { open_package(path); });
}

App::~App() = default;

// ---- handlers -------------------------------------------------------------------------------

std::string App::_mode_key() const
{
    static constexpr std::array<const char*, 3> keys = {"models", "environment", "forceorg"};
    int i = mode->currentIndex();
    return i >= 0 && i < static_cast<int>(keys.size()) ? keys[static_cast<std::size_t>(i)] : keys[0];
}

void App::set_status(const std::string& text)
{
    status->setText(qs(text));
    status->update();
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
    set_status("Chargement des factions…");
    std::thread(_load_factions, q, *key).detach();
}

void App::log_line(const std::string& message)
{
    log->appendPlainText(qs(message));
    log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
}

std::string App::_safe(std::string text)
{
    std::replace(text.begin(), text.end(), ' ', '_');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

void App::start()
{
    std::string key = _mode_key();
    btn->setEnabled(false);
    bar->setValue(0);

    std::string out_text = outdir();
    std::error_code ec;
    if (!out_text.empty() && fs::is_directory(out_text, ec)) settings::set("outdir", out_text);
    fs::path folder = out_text;

    if (key == "models") {
        auto source_key = _current_source_key();
        std::string name = str(faction->currentText());
        if (!source_key || source_key->empty() || name.empty()) {
            btn->setEnabled(true);
            return;
        }
        std::string out_zip = (folder / (*source_key + "_" + _safe(name) + ".zip")).string();
        fs::path work;
        try {
            work = common::make_temp_dir("tts_");
        } catch (const std::exception& e) {
            handle(ErrorEvent{e.what()});
            return;
        }
        set_status("Démarrage…");
        std::thread(worker_models, q, *source_key, name, work.string(), out_zip).detach();
    } else if (key == "environment") {
        std::string out_zip = (folder / "Environment.zip").string();
        bar->setRange(0, 0);  // indeterminate: the toolkit animates it
        set_status("Scan des saves + téléchargement…");
        std::thread(worker_environment, q, out_zip).detach();
    } else {
        std::string mod_path = common::trim(savefile());
        if (mod_path.empty()) mod_path = build_maps::MOD_DEFAULT.string();
        if (!fs::is_regular_file(mod_path, ec)) {
            set_status("Mod ForceOrg introuvable — choisis le .json.");
            btn->setEnabled(true);
            return;
        }
        std::string out_zip = (folder / "ForceOrg_Maps.map.zip").string();
        set_status("Extraction des maps ForceOrg…");
        std::thread(worker_maps, q, mod_path, out_zip).detach();
    }
}

// ---- background threads ---------------------------------------------------------------------

namespace {

// Runs `body`; any failure becomes the event `on_failure` makes from its message.
template <class Body, class OnFailure>
void guarded(const Queue& q, Body body, OnFailure on_failure)
{
    try {
        body();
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
                        std::string out_zip)
{
    guarded(
        q,
        [&] {
            pipeline::JobResult r = pipeline::run(source_key, faction, workdir, out_zip, poster(q));
            q->put(DoneEvent{r.out_zip, r.models, r.mapped, r.skipped});
        },
        [](std::string m) -> Event { return ErrorEvent{std::move(m)}; });
}

void App::worker_environment(Queue q, std::string out_zip)
{
    guarded(
        q,
        [&] {
            namespace be = build_environment;
            std::vector<fs::path> saves = be::collect_saves(be::SAVES_40K());
            be::EnvironmentResult r = be::build_assets(saves, out_zip);
            std::string out = r.out.string();
            q->put(DoneMsgEvent{"✓ " + std::to_string(r.skyboxes) + " skybox + " + std::to_string(r.mats) +
                                    " tapis → " + out,
                                out});
        },
        [](std::string m) -> Event { return ErrorEvent{std::move(m)}; });
}

void App::worker_maps(Queue q, std::string mod_path, std::string out_zip)
{
    guarded(
        q,
        [&] {
            build_maps::MapBundleResult r = build_maps::build(mod_path, out_zip, poster(q));
            std::string out = r.out.string();
            q->put(DoneMsgEvent{"✓ " + std::to_string(r.maps) + " maps + " + std::to_string(r.models) +
                                    " terrains → " + out,
                                out});
        },
        [](std::string m) -> Event { return ErrorEvent{std::move(m)}; });
}

// ---- drain ----------------------------------------------------------------------------------

void App::_bar_idle()
{
    if (bar->maximum() <= bar->minimum()) bar->setRange(0, 100);
    bar->setValue(0);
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
                if (_mode_key() == "models") set_status(std::to_string(e.names.size()) + " faction(s).");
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
                bar->setValue(bar->maximum());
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
                btn->setEnabled(true);
                open_package(qs(e.zip));
            },
            [&](const DoneMsgEvent& e) {
                _bar_idle();
                set_status(e.text);
                log_line("ZIP créé : " + e.path);
                btn->setEnabled(true);
                open_package(qs(e.path));
            },
            [&](const ErrorEvent& e) {
                _bar_idle();
                set_status("Erreur : " + e.message);
                log_line("ERREUR : " + e.message);
                btn->setEnabled(true);
            },
        },
        event);
}

// ---- entry ----------------------------------------------------------------------------------

int main(int argc, char** argv)
{
    QApplication qapp(argc, argv);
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
