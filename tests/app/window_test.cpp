// The window under the offscreen platform: real widgets, real background jobs against a
// loopback server, a real data folder, saves folder and settings file.
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <cstdlib>
#include <memory>

#include "app/app.h"
#include "app/settings.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using common::json;
using namespace testing_support;

std::string png_bytes(QColor colour)
{
    QImage image(16, 8, QImage::Format_RGB888);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// One made-up user for the whole process: home, configuration, data folder, saves and a
// loopback server for every download. It is set before the first window is built, because
// the source registry and the saves folder are fixed at first use.
struct World {
    TempDir dir;
    TestServer srv;
    fs::path home = dir / "home", config = dir / "config", data = dir / "data";
    fs::path saves = home / ".local" / "share" / "Tabletop Simulator" / "Saves";
    fs::path mods = home / ".local" / "share" / "Tabletop Simulator" / "Mods" / "Workshop";

    World()
    {
        for (const fs::path& p : {home, config, data, saves / "Sub", dir / "tmp"}) fs::create_directories(p);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("TESSELBOX_DATA_DIR", data.c_str(), 1);
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        ::setenv("TESSELBOX_REPO_API_BASE", srv.url("/api").c_str(), 1);
        ::setenv("TESSELBOX_RAW_BASE", srv.url("/raw").c_str(), 1);

        srv.serve("/hill.obj", slurp(fixtures_dir() / "obj" / "terrain_hill_gentle_large.obj"), "text/plain");
        srv.serve("/hill.png", png_bytes(Qt::darkGreen), "image/png");
        srv.serve("/sky.png", png_bytes(Qt::cyan), "image/png");
        srv.serve("/mat.png", png_bytes(Qt::darkYellow), "image/png");
        srv.status("/gone.obj", 404);

        json models = json::array({
            {{"nickname", "Hill"}, {"mesh", srv.url("/hill.obj")}, {"diffuse", srv.url("/hill.png")}},
            {{"nickname", "Rhino"}, {"mesh", srv.url("/gone.obj")}},
        });
        json catalogue = {{"system", "wh40k-10e"},
                          {"factions", {{"Black Templars", {{"models", models}}},
                                        {"Orks Goff/Blood Axes", {{"models", json::array()}}}}}};
        spit(data / "forceorg_catalogue.json", catalogue.dump());

        // Two saves share the skybox; the one in a sub-folder brings the table mat.
        spit(saves / "Table.json", json{{"SaveName", "Table"}, {"SkyURL", srv.url("/sky.png")}}.dump());
        spit(saves / "Sub" / "Other.json",
             json{{"SaveName", "Other"}, {"SkyURL", srv.url("/sky.png")}, {"TableURL", srv.url("/mat.png")}}.dump());
    }
};
World* world = nullptr;

struct Window {
    QWidget root;
    app::App app{&root};
};

// A window whose first faction list has arrived.
std::unique_ptr<Window> open_window()
{
    auto w = std::make_unique<Window>();
    if (!QTest::qWaitFor([&] { return w->app.faction->count() > 0; }, 10000)) qWarning("factions never arrived");
    return w;
}

QStringList log_lines(const app::App& a) { return a.log->toPlainText().split('\n', Qt::SkipEmptyParts); }

bool is_grey(const QLabel* label) { return label->palette().color(QPalette::WindowText) == QColor("gray"); }

std::string text(const QLabel* label) { return label->text().toStdString(); }

// Presses "Créer le ZIP" and waits for the job to hand the button back.
bool run_job(app::App& a, int timeout_ms = 120000)
{
    QTest::mouseClick(a.btn, Qt::LeftButton);
    return QTest::qWaitFor([&] { return a.btn->isEnabled(); }, timeout_ms);
}

// Answers the modal file dialogs opened while it lives: picks `path`, or cancels when it is
// empty. The dialog's file list loads in the background, so a first answer may meet a
// "not found" box: that box is closed and the answer given again.
std::unique_ptr<QTimer> answer_dialogs(const QString& path)
{
    auto poll = std::make_unique<QTimer>();
    QObject::connect(poll.get(), &QTimer::timeout, [path] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            box->reject();
            return;
        }
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog) return;
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        // Typed in the name field, as a user would: the dialog reads it before any selection.
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        if (!name) return;
        name->setText(path);
        QMetaObject::invokeMethod(dialog, "accept");
    });
    poll->start(50);
    return poll;
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        std::error_code ec;
        fs::remove(settings::_path(), ec);
        fs::remove_all(world->mods, ec);
    }

    void startUpWidgetsAndTexts()
    {
        auto w = open_window();
        app::App& a = w->app;
        QCOMPARE(w->root.windowTitle(), QString("Tesselbox"));
        QCOMPARE(w->root.size(), QSize(620, 460));
        QCOMPARE(w->root.minimumSize(), QSize(580, 420));
        QCOMPARE(a.mode->count(), 3);
        for (int i = 0; i < 3; ++i) QCOMPARE(a.mode->itemText(i), QString::fromUtf8(app::MODES[i]));
        QCOMPARE(a.mode->currentIndex(), 0);
        QVERIFY(!a.mode->isEditable() && !a.source->isEditable() && !a.faction->isEditable());
        QCOMPARE(a.source->count(), static_cast<int>(a.sources.size()));
        QCOMPARE(a.sources.at(0).first, std::string("forceorg"));
        QCOMPARE(a.source->currentIndex(), 0);
        QCOMPARE(a.btn->text(), QString::fromUtf8("Créer le ZIP"));
        QCOMPARE(a.btn_save->text(), QString::fromUtf8("Parcourir…"));
        QCOMPARE(a.btn_outdir->text(), QString::fromUtf8("Parcourir…"));
        QCOMPARE(a.lbl_save->text(), QString("ForceOrg mod (.json)"));
        QCOMPARE(a.lbl_outdir->text(), QString("Dossier de sortie"));
        QVERIFY(a.btn->isEnabled());
        QCOMPARE(a.bar->value(), 0);
        QVERIFY(a.bar->maximum() > 0);
        QVERIFY(a.log->isReadOnly());
        QCOMPARE(a.log->toPlainText(), QString());
        QCOMPARE(a.savefile(), std::string());           // no mod file in this home
        QCOMPARE(a.outdir(), world->home.string());      // nothing remembered yet
        // The faction list replaced the Models hint once it arrived, sorted by the source.
        QCOMPARE(a.faction->itemText(0), QString("Black Templars"));
        QCOMPARE(a.faction->currentIndex(), 0);
        QCOMPARE(text(a.status), std::string("2 faction(s)."));
        QVERIFY(!fs::exists(settings::_path()));  // reading the settings writes nothing

        // Before the event loop runs, the status shows the Models hint, not "Prêt.".
        Window fresh;
        QCOMPARE(text(fresh.app.status), std::string("Models : choisis source + faction."));
    }

    void startUpRemembersOutputFolderAndFindsTheMod()
    {
        const fs::path exports = world->dir / "exports é";
        fs::create_directories(exports);
        fs::create_directories(world->mods);
        spit(app::_mod_default(), "{}");
        const std::pair<std::string, std::string> cases[] = {
            {exports.string(), exports.string()},           // remembered and existing
            {(world->dir / "gone").string(), world->home.string()},  // remembered, since removed
            {"", world->home.string()},
        };
        for (const auto& [remembered, shown] : cases) {
            settings::set("outdir", remembered);
            Window w;
            QCOMPARE(w.app.outdir(), shown);
            QCOMPARE(w.app.savefile(), app::_mod_default().string());
            QCOMPARE(settings::get("outdir"), json(remembered));  // not overwritten at start-up
        }
    }

    void modesSetWidgetsAndHints()
    {
        auto w = open_window();
        app::App& a = w->app;
        struct Case {
            int index;
            const char* key;
            bool selectors, mod_row;
            const char* hint;
        };
        const Case cases[] = {
            {1, "environment", false, false, "Environment : exporte skybox + tapis de tous tes saves."},
            {2, "forceorg", false, true, "ForceOrg Maps : exporte les 130 maps du plugin (mod auto-détecté)."},
            {0, "models", true, false, "Models : choisis source + faction."},
        };
        for (const Case& c : cases) {
            a.mode->setCurrentIndex(c.index);
            emit a.mode->activated(c.index);
            QCOMPARE(a._mode_key(), std::string(c.key));
            QCOMPARE(a.source->isEnabled(), c.selectors);
            QCOMPARE(a.faction->isEnabled(), c.selectors);
            QCOMPARE(is_grey(a.lbl_source), !c.selectors);
            QCOMPARE(is_grey(a.lbl_faction), !c.selectors);
            QCOMPARE(a.ent_save->isEnabled(), c.mod_row);
            QCOMPARE(a.btn_save->isEnabled(), c.mod_row);
            QCOMPARE(is_grey(a.lbl_save), !c.mod_row);
            QCOMPARE(text(a.status), std::string(c.hint));
            // Untouched by the mode: the mode selector, the output row, the button, bar and log.
            QVERIFY(a.mode->isEnabled() && a.ent_outdir->isEnabled() && a.btn_outdir->isEnabled());
            QVERIFY(a.btn->isEnabled() && a.bar->isEnabled() && a.log->isEnabled());
        }
        // While a job runs, switching modes changes the hint and leaves the button disabled.
        a.btn->setEnabled(false);
        a.mode->setCurrentIndex(1);
        emit a.mode->activated(1);
        QCOMPARE(text(a.status), std::string(cases[0].hint));
        QVERIFY(!a.btn->isEnabled());
    }

    void drainHandlesEveryEventInOrder()
    {
        auto w = open_window();
        app::App& a = w->app;
        const std::string long_error = "Échec réseau : " + std::string(80, 'x');
        a.mode->setCurrentIndex(1);  // factions then fill the list without touching the status
        a.on_mode_change();
        a.btn->setEnabled(false);

        struct Step {
            std::vector<app::Event> events;
            std::string status;
            QStringList new_log;
            int bar_max, bar_value;
            bool button;
            bool busy_before = false;  // the bar is indeterminate, as during an Environment job
        };
        const Step steps[] = {
            // A burst: every event handled in one run, in order; the status shows the last.
            {{app::FactionsEvent{"forceorg", {"B", "A"}}, app::ProgressEvent{1, 4, "un"},
              app::ProgressEvent{0, 0, "deux"}},
             "deux", {"un", "deux"}, 1, 0, false},
            // A reply for a source that is no longer selected is dropped.
            {{app::FactionsEvent{"stormvault", {"X"}}, app::FactionsErrorEvent{"stormvault", "ignored"}},
             "deux", {}, 1, 0, false},
            {{app::ProgressEvent{3, 7, "trois"}}, "trois", {"trois"}, 7, 3, false},
            {{app::DoneEvent{"/o/forceorg_X.zip", 5, true,
                             json::array({{{"stage", "download"}, {"nickname", "Rhino"}, {"error", long_error}},
                                          {{"stage", "convert"}, {"nickname", "Hill"}, {"error", "court"}}})}},
             "✓ 5 modèles → /o/forceorg_X.zip (mapping inclus) — 2 ignoré(s)",
             {"ZIP créé : /o/forceorg_X.zip",
              QString::fromStdString("  ignoré [download] Rhino : " + common::cut_chars(long_error, 60)),
              "  ignoré [convert] Hill : court"},
             7, 7, true},
            {{app::DoneEvent{"/o/y.zip", 0, false, json::array()}}, "✓ 0 modèles → /o/y.zip", {"ZIP créé : /o/y.zip"},
             7, 7, true},
            {{app::ErrorEvent{"Faction inconnue: Z"}}, "Erreur : Faction inconnue: Z",
             {"ERREUR : Faction inconnue: Z"}, 100, 0, true, true},
            {{app::DoneMsgEvent{"✓ 2 skybox + 1 tapis → /o/Environment.zip", "/o/Environment.zip"}},
             "✓ 2 skybox + 1 tapis → /o/Environment.zip", {"ZIP créé : /o/Environment.zip"}, 100, 0, true, true},
            {{app::FactionsErrorEvent{"forceorg", "catalogue illisible"}}, "Erreur factions : catalogue illisible",
             {"ERREUR (factions) : catalogue illisible"}, 100, 0, false},
        };
        int lines = 0;
        for (const Step& s : steps) {
            if (s.busy_before) a.bar->setRange(0, 0);
            a.btn->setEnabled(false);
            for (const auto& e : s.events) a.q->put(e);
            a.drain();
            QCOMPARE(text(a.status), s.status);
            QStringList all = log_lines(a);
            QCOMPARE(all.mid(lines), s.new_log);
            lines = static_cast<int>(all.size());
            QCOMPARE(a.bar->maximum(), s.bar_max);
            QCOMPARE(a.bar->value(), s.bar_value);
            QCOMPARE(a.btn->isEnabled(), s.button);
        }
        QCOMPARE(a.faction->count(), 0);  // emptied by the faction error
        // Cut to 60 characters, not bytes.
        QCOMPARE(log_lines(a).at(4).size(), QString("  ignoré [download] Rhino : ").size() + 60);

        // Faction replies: an empty list in Models mode says 0; the first entry is selected.
        a.mode->setCurrentIndex(0);
        a.on_mode_change();
        a.q->put(app::FactionsEvent{"forceorg", {}});
        a.drain();
        QCOMPARE(text(a.status), std::string("0 faction(s)."));
        QCOMPARE(a.faction->count(), 0);
        a.q->put(app::FactionsEvent{"forceorg", {"B", "A"}});
        a.drain();
        QCOMPARE(text(a.status), std::string("2 faction(s)."));
        QCOMPARE(a.faction->currentText(), QString("B"));
    }

    void modelsExportToTheRememberedFolder()
    {
        const fs::path out = world->dir / "sortie ü";
        fs::create_directories(out);
        std::string zip;
        {
            auto w = open_window();
            app::App& a = w->app;
            a.ent_outdir->setText(QString::fromStdString(out.string()));
            a.faction->setCurrentText("Black Templars");
            QVERIFY(run_job(a));
            zip = (out / "forceorg_Black_Templars.zip").string();
            QCOMPARE(text(a.status), "✓ 1 modèles → " + zip + " — 1 ignoré(s)");
            QCOMPARE(a.bar->value(), a.bar->maximum());
            QStringList lines = log_lines(a);
            QVERIFY(lines.size() > 3);
            QCOMPARE(lines.at(lines.size() - 2), QString::fromStdString("ZIP créé : " + zip));
            QVERIFY(lines.last().startsWith("  ignoré [download] Rhino : "));
            QCOMPARE(settings::get("outdir"), json(out.string()));

            auto entries = read_zip(zip);
            QCOMPARE(entries.size(), std::size_t(2));
            QCOMPARE(entries[0].name, std::string("manifest.json"));
            QCOMPARE(entries[1].name, std::string("models/000_Hill.glb"));
            json manifest = json::parse(entries[0].data);
            QCOMPARE(manifest["models"].size(), std::size_t(1));
            QCOMPARE(manifest["skipped"][0]["nickname"], json("Rhino"));
        }
        // After a restart the remembered folder is offered again; a faction with spaces and a
        // slash gives underscores in the file name.
        auto w = open_window();
        app::App& a = w->app;
        QCOMPARE(a.outdir(), out.string());
        a.faction->setCurrentText("Orks Goff/Blood Axes");
        QVERIFY(run_job(a));
        QVERIFY(fs::is_regular_file(out / "forceorg_Orks_Goff_Blood_Axes.zip"));
        QVERIFY(text(a.status).rfind("✓ 0 modèles → " + (out / "forceorg_Orks_Goff_Blood_Axes.zip").string(), 0) == 0);
    }

    void environmentExportOfTheSaves()
    {
        auto w = open_window();
        app::App& a = w->app;
        const fs::path out = world->dir / "env";
        fs::create_directories(out);
        a.ent_outdir->setText(QString::fromStdString(out.string()));
        a.mode->setCurrentIndex(1);
        a.on_mode_change();
        QTest::mouseClick(a.btn, Qt::LeftButton);
        QVERIFY(!a.btn->isEnabled());
        QCOMPARE(a.bar->maximum(), 0);  // indeterminate while it runs
        QCOMPARE(text(a.status), std::string("Scan des saves + téléchargement…"));
        QVERIFY(QTest::qWaitFor([&] { return a.btn->isEnabled(); }, 60000));
        const std::string zip = (out / "Environment.zip").string();
        QCOMPARE(text(a.status), "✓ 1 skybox + 1 tapis → " + zip);
        QCOMPARE(log_lines(a).last(), QString::fromStdString("ZIP créé : " + zip));
        QVERIFY(a.bar->maximum() > 0);
        QCOMPARE(a.bar->value(), 0);
        int images = 0;
        for (const auto& e : read_zip(zip)) {
            if (e.name == "manifest.json") continue;
            QVERIFY(!QImage::fromData(QByteArray::fromStdString(e.data)).isNull());
            ++images;
        }
        QCOMPARE(images, 2);
    }

    void refusalsLeaveTheWindowIdle()
    {
        auto w = open_window();
        app::App& a = w->app;
        const fs::path out = world->dir / "refused";
        fs::create_directories(out);
        fs::create_directories(world->mods);
        const fs::path other_mod = world->dir / "no such mod.json";
        struct Case {
            int mode;
            std::string outdir, mod;
            bool clear_factions;
            std::string status;  // empty: unchanged
            bool stored;
        };
        const Case cases[] = {
            {0, out.string(), "", true, "", true},  // factions still loading: the press is ignored
            {2, out.string(), "   ", false, "Mod ForceOrg introuvable — choisis le .json.", true},
            {2, (world->dir / "missing").string(), "  " + other_mod.string() + " ", false,
             "Mod ForceOrg introuvable — choisis le .json.", false},
        };
        for (const Case& c : cases) {
            std::error_code ec;
            fs::remove(settings::_path(), ec);
            a.mode->setCurrentIndex(c.mode);
            a.on_mode_change();
            if (c.clear_factions) a.faction->clear();
            a.ent_outdir->setText(QString::fromStdString(c.outdir));
            a.ent_save->setText(QString::fromStdString(c.mod));
            a.bar->setValue(40);
            const std::string before = text(a.status);
            QTest::mouseClick(a.btn, Qt::LeftButton);
            QVERIFY(a.btn->isEnabled());
            QCOMPARE(a.bar->value(), 0);
            QCOMPARE(text(a.status), c.status.empty() ? before : c.status);
            QCOMPARE(settings::get("outdir"), c.stored ? json(c.outdir) : json());
        }
        QVERIFY(fs::is_empty(out));
    }

    void pickersSetValuesAndCancelChangesNothing()
    {
        auto w = open_window();
        app::App& a = w->app;
        const fs::path picked = world->dir / "picked";
        fs::create_directories(picked);
        const fs::path mod = world->dir / "mod.json";
        spit(mod, "{}");
        const QString before_out = a.ent_outdir->text();

        {
            auto cancel = answer_dialogs("");
            a.pick_dir();
            a.pick_save();
        }
        QCOMPARE(a.ent_outdir->text(), before_out);
        QCOMPARE(a.savefile(), std::string());
        QVERIFY(!fs::exists(settings::_path()));

        {
            auto pick = answer_dialogs(QString::fromStdString(picked.string()));
            a.pick_dir();
        }
        QCOMPARE(a.outdir(), picked.string());
        QCOMPARE(settings::get("outdir"), json(picked.string()));
        {
            auto pick = answer_dialogs(QString::fromStdString(mod.string()));
            a.pick_save();
        }
        QCOMPARE(a.savefile(), mod.string());
        QCOMPARE(settings::get("outdir"), json(picked.string()));  // the mod path is not remembered
    }
};

int main(int argc, char** argv)
{
    World w;
    world = &w;
    QApplication qapp(argc, argv);
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
