// The window under the offscreen platform: real widgets, real background jobs against a
// loopback server, a real data folder, saves folder and settings file.
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QFileDialog>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QCheckBox>
#include <QTableView>
#include <QTabWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QProcess>
#include <QSortFilterProxyModel>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <cstdlib>
#include <memory>

#include "app/app.h"
#include "app/browser.h"
#include "app/activity_model.h"
#include "app/faction_model.h"
#include "app/job_runner.h"
#include "app/queue_model.h"
#include "app/status_label.h"
#include "app/texts.h"
#include "app/settings.h"
#include "common/version.h"
#include "environment/environment.h"
#include "maps/maps.h"
#include "sources/sources.h"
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

// One made-up user for the whole process: home, configuration, data folder, saves, a small
// ForceOrg mod and a loopback server for every download. Made first thing in main, before
// the window reads its configuration or the source registry is first used.
struct World {
    fs::path root;
    struct Root {
        fs::path path;
        ~Root() { std::error_code ec; fs::remove_all(path, ec); }
    } owner{root};
    TestServer srv;
    struct Dir {
        fs::path path;
        fs::path operator/(const std::string& name) const { return path / name; }
    } dir{root};
    fs::path home = dir / "home", config = dir / "config", data = dir / "data";
    fs::path saves = home / ".local" / "share" / "Tabletop Simulator" / "Saves";
    fs::path mods = home / ".local" / "share" / "Tabletop Simulator" / "Mods" / "Workshop";

    explicit World(fs::path root_) : root(std::move(root_))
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
            // One of its child parts cannot be had: converted without it, and said so.
            {{"nickname", "Hill"}, {"mesh", srv.url("/hill.obj")}, {"diffuse", srv.url("/hill.png")},
             {"children", json::array({{{"mesh", srv.url("/gone.obj")}}})}},
            {{"nickname", "Rhino"}, {"mesh", srv.url("/gone.obj")}},
        });
        // The last faction's one model is a download that never ends (a job to watch and stop).
        srv.trickle("/slow.obj");
        json slow = json::array({{{"nickname", "Sans fin"}, {"mesh", srv.url("/slow.obj")}}});
        json catalogue = {{"system", "wh40k-10e"},
                          {"factions", {{"Black Templars", {{"models", models}}},
                                        {"Orks Goff/Blood Axes", {{"models", json::array()}}},
                                        {"Zealots", {{"models", slow}}}}}};
        spit(data / "forceorg_catalogue.json", catalogue.dump());

        // Two saves share the skybox; the one in a sub-folder brings the table mat.
        spit(saves / "Table.json", json{{"SaveName", "Table"}, {"SkyURL", srv.url("/sky.png")}}.dump());
        spit(saves / "Sub" / "Other.json",
             json{{"SaveName", "Other"}, {"SkyURL", srv.url("/sky.png")}, {"TableURL", srv.url("/mat.png")}}.dump());

        // The ForceOrg mod: one bag, one map card whose script embeds two placed hills.
        auto hill = [&](double x) {
            return json{{"Nickname", "Hill"},
                        {"Transform", {{"posX", x}, {"rotY", 30.0}}},
                        {"CustomMesh", {{"MeshURL", srv.url("/hill.obj")}}}}
                .dump();
        };
        std::string lua = "local objectJSONs = {\n[[" + hill(4) + "]],\n[[" + hill(-4) + "]],\n}\n";
        json card = {{"Name", "Card"}, {"Nickname", "Colline"}, {"LuaScript", lua}};
        json bag = {{"Name", "Bag"}, {"Nickname", "General Balanced Maps"}, {"ContainedObjects", {card}}};
        spit(dir / "mod.json", json{{"SaveName", "ForceOrg"}, {"ObjectStates", {bag}}}.dump());
    }
};
World* world = nullptr;

struct Window {
    app::App app;
};

int faction_count(const app::App& a) { return a.faction_model->rowCount(); }
QString current_faction(const app::App& a) { return QString::fromStdString(a.current_faction()); }
// Selects the faction of that name, as a click would.
void pick(app::App& a, const std::string& name) { a.select_faction(a.faction_model->find(name)); }

// A window whose first faction list has arrived.
std::unique_ptr<Window> open_window()
{
    auto w = std::make_unique<Window>();
    if (!QTest::qWaitFor([&] { return faction_count(w->app) > 0; }, 10000)) qWarning("factions never arrived");
    return w;
}

QStringList log_lines(const app::App& a) { return a.log->toPlainText().split('\n', Qt::SkipEmptyParts); }

// A label's or button's text as shown: the "&" of its mnemonic left out.
QString shown(const QString& text) { return QString(text).remove('&'); }

// Clicks the button named `button` of the message boxes opened while it lives, keeping the
// texts they showed.
struct BoxAnswers {
    QStringList texts;
    std::unique_ptr<QTimer> poll = std::make_unique<QTimer>();
    explicit BoxAnswers(const QString& button)
    {
        QObject::connect(poll.get(), &QTimer::timeout, [this, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            texts << box->text();
            for (QAbstractButton* b : box->buttons())
                if (shown(b->text()) == button) {
                    b->click();
                    return;
                }
            box->reject();
        });
        poll->start(30);
    }
};

bool is_grey(const QLabel* label) { return label->palette().color(QPalette::WindowText) == QColor("gray"); }

std::string text(const QLabel* label) { return label->text().toStdString(); }

// Chooses a mode and a new output folder of that name; gives the folder.
fs::path choose(app::App& a, int mode, const std::string& folder)
{
    const fs::path out = world->dir / folder;
    fs::create_directories(out);
    a.ent_outdir->setText(QString::fromStdString(out.string()));
    a.mode->setCurrentIndex(mode);
    a.on_mode_change();
    return out;
}

// Presses "Créer le ZIP" and waits for the job to hand the button back.
bool run_job(app::App& a, int timeout_ms = 120000)
{
    QTest::mouseClick(a.btn, Qt::LeftButton);
    return QTest::qWaitFor([&] { return a.btn->isEnabled(); }, timeout_ms);
}

// Answers the modal file dialogs opened while it lives: picks `path`, or cancels when it is
// empty. The dialog's file list loads in the background, so a first answer may meet a
// "not found" box: that box is closed and the answer given again.
// A question that offers to choose a file is answered that way (its text kept in `asked`).
std::unique_ptr<QTimer> answer_dialogs(const QString& path, QStringList* asked = nullptr)
{
    auto poll = std::make_unique<QTimer>();
    QObject::connect(poll.get(), &QTimer::timeout, [path, asked] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            if (asked) *asked << box->text();
            for (QAbstractButton* b : box->buttons())
                if (!path.isEmpty() && shown(b->text()) == QString::fromUtf8("Choisir un fichier…")) {
                    b->click();
                    return;
                }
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

// The desktop's notification service, on the test's private session bus: keeps what it is
// asked to show.
class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QStringList shown;  // "summary\nbody"

public slots:
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int)
    {
        shown << summary + "\n" + body;
        return static_cast<uint>(shown.size());
    }
    QStringList GetCapabilities() { return {"body"}; }
};
NotificationServer* notifications = nullptr;

// Stands for the file manager: keeps the addresses it is asked to open.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls << url; }
};

// The browser window, when one is shown.
app::Browser* shown_browser()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = dynamic_cast<app::Browser*>(w); b && b->isVisible()) return b;
    return nullptr;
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
        QCOMPARE(w->app.windowTitle(), QString("Tesselbox"));
        QCOMPARE(w->app.size(), QSize(720, 640));
        QCOMPARE(w->app.minimumSize(), QSize(600, 540));
        QCOMPARE(a.mode->count(), 3);
        for (int i = 0; i < 3; ++i) QCOMPARE(a.mode->itemText(i), QString::fromUtf8(app::MODES[i]));
        QCOMPARE(a.mode->currentIndex(), 0);
        QVERIFY(!a.mode->isEditable() && !a.source->isEditable());
        QCOMPARE(a.source->count(), static_cast<int>(a.sources.size()));
        QCOMPARE(a.sources.at(0).first, std::string("forceorg"));
        QCOMPARE(a.source->currentIndex(), 0);
        QCOMPARE(shown(a.btn->text()), QString::fromUtf8("Créer le ZIP"));
        QCOMPARE(shown(a.btn_save->text()), QString::fromUtf8("Parcourir…"));
        QCOMPARE(shown(a.btn_outdir->text()), QString::fromUtf8("Parcourir…"));
        QCOMPARE(shown(a.lbl_save->text()), QString("ForceOrg mod (.json)"));
        QCOMPARE(shown(a.lbl_outdir->text()), QString("Dossier de sortie"));
        QVERIFY(a.btn->isEnabled());
        QCOMPARE(a.bar->value(), 0);
        QVERIFY(a.bar->maximum() > 0);
        QVERIFY(a.log->isReadOnly());
        QCOMPARE(a.log->toPlainText(), QString());
        QCOMPARE(a.savefile(), std::string());           // no mod file in this home
        QCOMPARE(a.outdir(), world->home.string());      // nothing remembered yet
        // The faction list replaced the Models hint once it arrived, sorted by the source.
        QCOMPARE(a.faction_model->name(0), std::string("Black Templars"));
        QCOMPARE(current_faction(a), QString("Black Templars"));
        QVERIFY(a.faction_model->ticked().empty());
        QCOMPARE(text(a.status), std::string("3 factions."));
        QVERIFY(!fs::exists(settings::_path()));  // reading the settings writes nothing

        // Before the event loop runs, the status shows the Models hint, not "Prêt.".
        Window fresh;
        QCOMPARE(text(fresh.app.status), std::string("Models : coche une ou plusieurs factions."));
    }

    void startUpRemembersOutputFolderAndFindsTheMod()
    {
        const fs::path exports = world->dir / "exports é";
        fs::create_directories(exports);
        fs::create_directories(world->mods);
        spit(build_maps::MOD_DEFAULT(common::read_config()), "{}");
        const std::pair<std::string, std::string> cases[] = {
            {exports.string(), exports.string()},           // remembered and existing
            {(world->dir / "gone").string(), world->home.string()},  // remembered, since removed
            {"", world->home.string()},
        };
        for (const auto& [remembered, shown] : cases) {
            settings::set("outdir", remembered);
            Window w;
            QCOMPARE(w.app.outdir(), shown);
            QCOMPARE(w.app.savefile(), build_maps::MOD_DEFAULT(common::read_config()).string());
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
            {2, "forceorg", false, true, "ForceOrg Maps : aucun mod ForceOrg trouvé — choisis le .json."},
            {0, "models", true, false, "Models : coche une ou plusieurs factions."},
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
            // A faction's end, then the queue's: the stages said in words, a long error cut
            // at a word's end.
            {{app::DoneEvent{"/o/forceorg_X.zip", 5, true,
                             {{"Rhino", common::Stage::download, long_error, std::nullopt},
                              {"Hill", common::Stage::convert, "court", std::nullopt}}},
              app::QueueEndEvent{}},
             "✓ 5 modèles → /o/forceorg_X.zip (mapping inclus) — 2 ignorés",
             {"ZIP créé : /o/forceorg_X.zip", QString::fromUtf8("  ignoré [téléchargement] Rhino : Échec réseau…"),
              QString::fromUtf8("  ignoré [conversion] Hill : court")},
             7, 7, true},
            {{app::DoneEvent{"/o/y.zip", 1, false, {}}, app::QueueEndEvent{}}, "✓ 1 modèle → /o/y.zip",
             {"ZIP créé : /o/y.zip"}, 7, 7, true},
            {{app::ErrorEvent{"Faction inconnue: Z"}}, "Erreur : Faction inconnue: Z",
             {"ERREUR : Faction inconnue: Z"}, 100, 0, true, true},
            // Every job that succeeds leaves the bar full; per-item failures and log lines
            // reach the log.
            {{app::LogEvent{"  ⚠ échec http://x/sky.png : Erreur HTTP 500"},
              app::LogEvent{"  ⚠ échec http://x/mat.png : Erreur HTTP 404"},
              app::DoneMsgEvent{"✓ 2 skybox + 1 tapis → /o/Environment.zip — ⚠ 2 échec(s)", "/o/Environment.zip"}},
             "✓ 2 skybox + 1 tapis → /o/Environment.zip — ⚠ 2 échec(s)",
             {"  ⚠ échec http://x/sky.png : Erreur HTTP 500", "  ⚠ échec http://x/mat.png : Erreur HTTP 404",
              "ZIP créé : /o/Environment.zip"},
             100, 100, true, true},
            {{app::FactionsErrorEvent{"forceorg", "catalogue illisible"}}, "Erreur factions : catalogue illisible",
             {"ERREUR (factions) : catalogue illisible"}, 100, 100, false},
        };
        int lines = 0;
        for (const Step& s : steps) {
            if (s.busy_before) a.bar->setRange(0, 0);
            a.btn->setEnabled(false);
            for (const auto& e : s.events) a.q->put(e);
            a.runner->drain();
            QCOMPARE(text(a.status), s.status);
            QStringList all = log_lines(a);
            QCOMPARE(all.mid(lines), s.new_log);
            lines = static_cast<int>(all.size());
            QCOMPARE(a.bar->maximum(), s.bar_max);
            QCOMPARE(a.bar->value(), s.bar_value);
            QCOMPARE(a.btn->isEnabled(), s.button);
        }
        QCOMPARE(faction_count(a), 0);  // emptied by the faction error

        // Faction replies: an empty list in Models mode says 0; the first entry is selected.
        a.mode->setCurrentIndex(0);
        a.on_mode_change();
        a.q->put(app::FactionsEvent{"forceorg", {}});
        a.runner->drain();
        QCOMPARE(text(a.status), std::string("0 faction : catalogue local absent — clique « Construire le catalogue… »."));
        QCOMPARE(faction_count(a), 0);
        a.q->put(app::FactionsEvent{"forceorg", {"B", "A"}});
        a.runner->drain();
        QCOMPARE(text(a.status), std::string("2 factions."));
        QCOMPARE(current_faction(a), QString("B"));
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
            pick(a, "Black Templars");
            QVERIFY(run_job(a));
            zip = (out / "forceorg_Black_Templars.zip").string();
            QCOMPARE(text(a.status), "✓ 1 modèle → " + zip + " — 1 ignoré — ⚠ 1 incomplet (pièces manquantes)");
            QCOMPARE(a.bar->value(), a.bar->maximum());
            QStringList lines = log_lines(a);
            QVERIFY(lines.size() > 3);
            QVERIFY(QRegularExpression("^──── \\d\\d:\\d\\d:\\d\\d · Models : Black Templars ────$")
                        .match(lines.first())
                        .hasMatch());
            QCOMPARE(lines.at(lines.size() - 2), QString::fromStdString("ZIP créé : " + zip));
            QVERIFY(lines.last().startsWith(QString::fromUtf8("  ignoré [téléchargement] Rhino : ")));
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
        pick(a, "Orks Goff/Blood Axes");
        QVERIFY(run_job(a));
        QVERIFY(fs::is_regular_file(out / "forceorg_Orks_Goff_Blood_Axes.zip"));
        QVERIFY(text(a.status).rfind("✓ 0 modèle → " + (out / "forceorg_Orks_Goff_Blood_Axes.zip").string(), 0) == 0);
    }

    void environmentExportOfTheSaves()
    {
        auto w = open_window();
        app::App& a = w->app;
        const fs::path out = choose(a, 1, "env");
        // Saves the scan passes over, each with its warning in the log (removed at the end).
        const fs::path big = world->saves / "huge.json", damaged = world->saves / "damaged.json";
        spit(big, "{\"SkyURL\": \"http://h/big.jpg\"}");
        fs::resize_file(big, build_environment::MAX_SAVE_BYTES + 1);  // sparse: nothing on disk
        spit(damaged, "{\"SkyURL\": ");
        QTest::mouseClick(a.btn, Qt::LeftButton);
        QVERIFY(!a.btn->isEnabled());
        QCOMPARE(a.bar->maximum(), 0);  // indeterminate while it runs
        QCOMPARE(text(a.status), std::string("Scan des saves + téléchargement…"));
        QVERIFY(QTest::qWaitFor([&] { return a.btn->isEnabled(); }, 60000));
        const std::string zip = (out / "Environment.zip").string();
        QCOMPARE(text(a.status), "✓ 1 skybox + 1 tapis → " + zip);
        QStringList lines = log_lines(a);
        QCOMPARE(lines.last(), QString::fromStdString("ZIP créé : " + zip));
        QVERIFY(lines.contains(QString::fromUtf8("1 skybox, 1 tapis distincts à télécharger.")));  // the job's own lines
        QVERIFY(lines.contains(QString::fromStdString("  ⚠ save ignoré : " + big.string() + " pèse plus de 256 Mo")));
        QVERIFY(!lines.filter(QRegularExpression(
                           "^  ⚠ save illisible : " + QRegularExpression::escape(QString::fromStdString(damaged.string())) +
                           " : JSON illisible : ligne 1, colonne \\d+$")).isEmpty());
        fs::remove(big);
        fs::remove(damaged);
        QVERIFY(a.bar->maximum() > 0);
        QCOMPARE(a.bar->value(), a.bar->maximum());
        int images = 0;
        for (const auto& e : read_zip(zip)) {
            if (e.name == "manifest.json") continue;
            QVERIFY(!QImage::fromData(QByteArray::fromStdString(e.data)).isNull());
            ++images;
        }
        QCOMPARE(images, 2);
    }

    // Nothing to export, or nowhere usable to put it: the status says so, nothing starts, and
    // only a usable folder is remembered.
    void refusalsLeaveTheWindowIdle()
    {
        auto w = open_window();
        app::App& a = w->app;
        const fs::path out = world->dir / "refused";
        fs::create_directories(out);
        fs::create_directories(world->mods);
        spit(world->dir / "a file", "x");
        const fs::path other_mod = world->dir / "no such mod.json";
        const fs::path mod = world->dir / "mod.json";
        struct Case {
            int mode;
            std::string outdir, mod;
            bool clear_factions;
            std::string status;
            std::string answer = "";  // the button clicked in a question, if one is asked
        };
        const Case cases[] = {
            {0, out.string(), "", true,
             "Aucune faction à exporter : construis d'abord le catalogue local (« Construire le catalogue… »)."},
            {2, out.string(), "   ", false, "Mod ForceOrg introuvable — choisis le .json."},
            {2, (world->dir / "missing").string(), "  " + other_mod.string() + " ", false,
             "Mod ForceOrg introuvable — choisis le .json."},
            {2, "  ", mod.string(), false, "Choisis un dossier de sortie."},
            {1, "", "", false, "Choisis un dossier de sortie."},
            {2, "sortie", mod.string(), false, "Le dossier de sortie doit être un chemin complet : sortie"},
            {2, (world->dir / "a file").string(), mod.string(), false,
             "Le dossier de sortie n'est pas un dossier : " + (world->dir / "a file").string()},
            {2, "/sys/kernel", mod.string(), false,
             "Dossier de sortie non accessible en écriture : /sys/kernel (permission refusée)"},
            {2, (world->dir / "new" / "deep").string(), mod.string(), false,
             "Export annulé : le dossier de sortie n'existe pas.", "Annuler"},
        };
        for (const Case& c : cases) {
            std::error_code ec;
            fs::remove(settings::_path(), ec);
            a.mode->setCurrentIndex(c.mode);
            a.on_mode_change();
            if (c.clear_factions) a.faction_model->clear();
            a.ent_outdir->setText(QString::fromStdString(c.outdir));
            a.ent_save->setText(QString::fromStdString(c.mod));
            a.bar->setValue(40);
            BoxAnswers answers(QString::fromStdString(c.answer));
            QTest::mouseClick(a.btn, Qt::LeftButton);
            QCOMPARE(answers.texts.size(), c.answer.empty() ? 0 : 1);
            QVERIFY(a.btn->isEnabled());
            QCOMPARE(a.bar->value(), 40);  // nothing started
            QCOMPARE(text(a.status), c.status);
            QCOMPARE(a.log->toPlainText(), QString());
            QVERIFY(!fs::exists(settings::_path()));
        }
        QVERIFY(fs::is_empty(out));
        QVERIFY(!fs::exists(world->dir / "new"));
    }

    // Every failure of an Environment export is in the log and counted in the status; every
    // image failing is an error without a ZIP; no saves at all is said before anything starts.
    // A missing folder is created once the user agrees, and an existing ZIP replaced only then.
    void environmentTellsEveryFailure()
    {
        world->srv.status("/gone.png", 404);
        world->srv.status("/broken.png", 500);
        const fs::path failing = world->saves / "Failing.json";
        spit(failing, json{{"SaveName", "Failing"}, {"SkyURL", world->srv.url("/gone.png")},
                           {"TableURL", world->srv.url("/broken.png")}}.dump());
        auto w = open_window();
        app::App& a = w->app;
        a.mode->setCurrentIndex(1);
        a.on_mode_change();
        const fs::path out = world->dir / "env new" / "sub";
        a.ent_outdir->setText(QString::fromStdString(out.string()));
        {
            BoxAnswers create("Créer le dossier");
            QVERIFY(run_job(a));
            QCOMPARE(create.texts.size(), 1);
            QVERIFY(create.texts[0].contains(QString::fromStdString(out.string())));
        }
        const std::string zip = (out / "Environment.zip").string();
        QCOMPARE(text(a.status), "✓ 1 skybox + 1 tapis → " + zip + " — ⚠ 2 échecs");
        QStringList lines = log_lines(a);
        QCOMPARE(lines.filter(QString::fromUtf8("  ⚠ échec ")).size(), 2);
        QVERIFY(lines.filter(QString::fromUtf8("  ⚠ échec ")).at(0).contains("Erreur HTTP"));
        QCOMPARE(settings::get("outdir"), json(out.string()));
        QCOMPARE(a.bar->value(), a.bar->maximum());

        // The ZIP is there now: replaced only when the user says so.
        const auto before = fs::last_write_time(zip);
        {
            BoxAnswers keep("Annuler");
            QTest::mouseClick(a.btn, Qt::LeftButton);
            QCOMPARE(keep.texts.size(), 1);
            QVERIFY(keep.texts[0].startsWith(QString::fromUtf8("Environment.zip existe déjà dans ")));
        }
        QCOMPARE(text(a.status), std::string("Export annulé : Environment.zip n'a pas été remplacé."));
        QVERIFY(a.btn->isEnabled());
        QCOMPARE(fs::last_write_time(zip), before);

        // Only failing saves: an error, and the older ZIP stays as it was.
        const fs::path aside = world->dir / "aside";
        fs::create_directories(aside);
        fs::rename(world->saves / "Table.json", aside / "Table.json");
        fs::rename(world->saves / "Sub", aside / "Sub");
        {
            BoxAnswers replace("Remplacer");
            QVERIFY(run_job(a));
            QCOMPARE(replace.texts.size(), 1);
        }
        QCOMPARE(text(a.status), std::string("Erreur : Aucune image téléchargée : 2 échec(s), ZIP non écrit."));
        QCOMPARE(a.bar->value(), 0);
        QCOMPARE(fs::last_write_time(zip), before);

        // No saves: said at once, nothing started.
        fs::remove(failing);
        const int lines_before = static_cast<int>(log_lines(a).size());
        QTest::mouseClick(a.btn, Qt::LeftButton);
        QCOMPARE(text(a.status), "Aucun save trouvé dans " + world->saves.string() + " : rien à exporter.");
        QCOMPARE(static_cast<int>(log_lines(a).size()), lines_before);
        QVERIFY(a.btn->isEnabled());

        fs::rename(aside / "Table.json", world->saves / "Table.json");
        fs::rename(aside / "Sub", world->saves / "Sub");
    }

    // With no catalogue the window says what to do and offers to build one, from the
    // Workshop's mod or a file the user picks; the factions then come without a restart.
    void firstRunBuildsTheCatalogue()
    {
        const fs::path catalogue = world->data / "forceorg_catalogue.json";
        struct Restore {  // the other tests' catalogue, whatever happens here
            fs::path path;
            std::string text = slurp(path);
            ~Restore() { spit(path, text); }  // each window reads it afresh: its registry is its own
        } restore{catalogue};
        fs::remove(catalogue);
        {
            Window w;
            app::App& a = w.app;
            QVERIFY(QTest::qWaitFor([&] { return text(a.status).rfind("0 faction", 0) == 0; }, 10000));
            QCOMPARE(text(a.status), std::string("0 faction : catalogue local absent — clique « Construire le catalogue… »."));
            QVERIFY(!a.btn_catalogue->isHidden());

            // No Workshop mod: the picker opens; an unreadable file is the job's error, in French.
            const fs::path bad = world->dir / "bad mod.json";
            spit(bad, "{\"ObjectStates\": [\n  {\"Name\": }\n]}");
            {
                // Where the game keeps the mod is said first.
                QStringList asked;
                auto pick = answer_dialogs(QString::fromStdString(bad.string()), &asked);
                a.btn_catalogue->click();
                QCOMPARE(asked.size(), 1);
                QVERIFY(asked[0].contains(QString::fromStdString(build_maps::MOD_DEFAULT(common::read_config()).string())));
                QVERIFY(asked[0].contains("Workshop"));
            }
            QVERIFY(QTest::qWaitFor([&] { return a.btn->isEnabled(); }, 20000));
            QCOMPARE(a.status->text(),
                     QString::fromStdString("Erreur : Fichier JSON illisible : ligne 2, colonne 12 (" + bad.string() + ")"));
            QVERIFY(!fs::exists(catalogue));

            // The Workshop's mod: one bag of two models.
            fs::create_directories(world->mods);
            json bag = {{"Name", "Bag"},
                        {"Nickname", "Necrons"},
                        {"ContainedObjects",
                         {{{"Nickname", "Warrior"}, {"CustomMesh", {{"MeshURL", world->srv.url("/hill.obj")}}}},
                          {{"Nickname", "Scarab"}, {"CustomMesh", {{"MeshURL", world->srv.url("/gone.obj")}}}}}}};
            spit(build_maps::MOD_DEFAULT(common::read_config()), json{{"SaveName", "ForceOrg"}, {"ObjectStates", {bag}}}.dump());
            // The status as the catalogue's end leaves it (the factions that follow may come
            // in the same drain and say their count).
            std::string built;
            QObject::connect(a.runner, &app::JobRunner::catalogueBuilt, &a, [&] { built = text(a.status); });
            {
                BoxAnswers use("Utiliser ce mod");
                a.act_catalogue->trigger();
                QVERIFY(!a.btn->isEnabled() && !a.btn_catalogue->isEnabled() && !a.act_catalogue->isEnabled());
            }
            QVERIFY(QTest::qWaitFor([&] { return a.btn->isEnabled(); }, 20000));
            QCOMPARE(built, "✓ Catalogue : 1 faction, 2 modèles → " + catalogue.string());
            QStringList lines = log_lines(a);
            QVERIFY(lines.contains(QString::fromUtf8("Lecture de 3137407072.json…")));
            QVERIFY(lines.contains(QString::fromUtf8("Necrons : 2 modèles")));
            QCOMPARE(a.bar->value(), a.bar->maximum());
            QVERIFY(QTest::qWaitFor([&] { return faction_count(a) == 1; }, 10000));
            QCOMPARE(current_faction(a), QString("Necrons"));
        }
    }

    // Return starts the export; Ctrl+Q closes; every field has a tooltip and a mnemonic;
    // "À propos" gives the version; mode, source, faction and size come back at the next start
    // with the other keys of the settings kept.
    void conventionsAndRememberedChoices()
    {
        settings::set("other", "kept");
        const fs::path out = world->dir / "conventions";
        fs::create_directories(out);
        {
            auto w = open_window();
            app::App& a = w->app;
            w->app.show();
            QVERIFY(QTest::qWaitForWindowActive(&w->app));
            QVERIFY(!w->app.windowIcon().availableSizes().isEmpty());  // our own, built in
            for (QWidget* field : std::initializer_list<QWidget*>{a.mode, a.source, a.faction, a.ent_save, a.ent_outdir,
                                                                  a.btn_save, a.btn_outdir, a.btn, a.btn_catalogue})
                QVERIFY2(!field->toolTip().isEmpty(), qPrintable(field->objectName()));
            QString letters;
            const auto labels = w->app.findChildren<QLabel*>();
            for (QLabel* l : labels) {
                if (!l->buddy()) continue;
                const int at = l->text().indexOf('&');
                QVERIFY(at >= 0);
                letters += l->text().at(at + 1).toLower();
            }
            for (QPushButton* b : {a.btn, a.btn_save, a.btn_outdir, a.btn_catalogue}) {
                const int at = b->text().indexOf('&');
                QVERIFY(at >= 0);
                letters += b->text().at(at + 1).toLower();
            }
            QCOMPARE(letters.size(), 9);
            for (QChar c : letters) QCOMPARE(letters.count(c), 1);  // each letter once

            // Remembered choices: what the user picked, not what the start-up showed.
            a.faction->setFocus();
            a.select_faction(1);
            a.mode->setCurrentIndex(1);
            emit a.mode->activated(1);
            a.ent_outdir->setText(QString::fromStdString(out.string()));

            // Return in a field starts the export, which writes a separator with the time.
            a.ent_outdir->setFocus();
            QTest::keyClick(a.ent_outdir, Qt::Key_Return);
            QVERIFY(!a.btn->isEnabled());
            QVERIFY(log_lines(a).first().startsWith(QString::fromUtf8("──── ")));
            QVERIFY(log_lines(a).first().endsWith(QString::fromUtf8(" · Environment (skybox + game mats) ────")));
            QVERIFY(QTest::qWaitFor([&] { return a.btn->isEnabled(); }, 60000));

            {
                BoxAnswers ok("OK");
                a.act_about->trigger();
                QCOMPARE(ok.texts.size(), 1);
                QVERIFY(ok.texts[0].contains("Tesselbox " TESSELBOX_VERSION));
            }
            w->app.resize(760, 600);
            w->app.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&w->app));
            QTest::keyClick(&w->app, Qt::Key_Q, Qt::ControlModifier);
            QVERIFY(!w->app.isVisible());
        }
        json saved = settings::load();
        QCOMPARE(saved["other"], json("kept"));
        QCOMPARE(saved["mode"], json("environment"));
        QCOMPARE(saved["source"], json());  // never chosen
        QCOMPARE(saved["faction"], json("Orks Goff/Blood Axes"));
        QCOMPARE(saved["size"], json::array({760, 600}));
        QCOMPARE(saved["outdir"], json(out.string()));

        auto w = open_window();
        QCOMPARE(w->app._mode_key(), std::string("environment"));
        QCOMPARE(current_faction(w->app), QString("Orks Goff/Blood Axes"));
        QCOMPARE(w->app.size(), QSize(760, 600));
    }

    // Qt's own texts are French.
    void qtSpeaksFrench()
    {
        QDialogButtonBox buttons(QDialogButtonBox::Cancel | QDialogButtonBox::Open);
        QCOMPARE(shown(buttons.button(QDialogButtonBox::Cancel)->text()), QString("Annuler"));
        QCOMPARE(shown(buttons.button(QDialogButtonBox::Open)->text()), QString("Ouvrir"));
    }

    void mapBundleOfTheModFile()
    {
        auto w = open_window();
        app::App& a = w->app;
        const fs::path out = choose(a, 2, "maps");
        a.ent_save->setText(QString::fromStdString(" " + (world->dir / "mod.json").string() + "  "));
        QTest::mouseClick(a.btn, Qt::LeftButton);
        QCOMPARE(text(a.status), std::string("Extraction des maps ForceOrg…"));
        QVERIFY(QTest::qWaitFor([&] { return a.btn->isEnabled(); }, 120000));
        const std::string zip = (out / "ForceOrg_Maps.map.zip").string();
        QCOMPARE(text(a.status), "✓ 1 maps + 1 terrains → " + zip);
        QStringList lines = log_lines(a);
        QVERIFY(lines.size() > 2);  // the job's progress messages, then the end
        QCOMPARE(lines.last(), QString::fromStdString("ZIP créé : " + zip));
        QCOMPARE(a.bar->value(), a.bar->maximum());
        auto entries = read_zip(zip);
        QVERIFY(entries.size() >= 2);
        int glbs = 0;
        for (const auto& e : entries) glbs += e.name.rfind("models/", 0) == 0;
        QCOMPARE(glbs, 1);
    }

    // "Annuler" stops a job in the middle of a download that never ends: within 2 s the status
    // says "Annulé", the button is back, the older ZIP is untouched and the job left nothing.
    // Closing the window during a job asks first: on "Continuer l'export" the job goes on; on
    // "Annuler l'export et fermer" it stops the same way and the window closes.
    void cancelStopsTheJobAndClosingAsksFirst()
    {
        world->srv.trickle("/endless.obj");
        const fs::path mod = world->dir / "endless mod.json";
        const std::string piece = json{{"Nickname", "Hill"}, {"CustomMesh", {{"MeshURL", world->srv.url("/endless.obj")}}}}.dump();
        json card = {{"Name", "Card"}, {"Nickname", "Sans fin"}, {"LuaScript", "local objectJSONs = {\n[[" + piece + "]],\n}\n"}};
        json bag = {{"Name", "Bag"}, {"Nickname", "General Balanced Maps"}, {"ContainedObjects", {card}}};
        spit(mod, json{{"SaveName", "ForceOrg"}, {"ObjectStates", {bag}}}.dump());

        auto w = open_window();
        app::App& a = w->app;
        qApp->setQuitOnLastWindowClosed(false);
        w->app.show();
        const fs::path out = choose(a, 2, "cancelled");
        a.ent_save->setText(QString::fromStdString(mod.string()));
        const fs::path zip = out / "ForceOrg_Maps.map.zip";
        spit(zip, "older package");
        // A job under way (the older package replaced once asked): its download has begun.
        auto start_job = [&] {
            BoxAnswers replace("Remplacer");
            const std::size_t before = world->srv.trickled();
            QTest::mouseClick(a.btn, Qt::LeftButton);
            return QTest::qWaitFor([&] { return world->srv.trickled() > before + 64 * 1024; }, 60000);
        };
        // What the job made and should have removed: partial downloads, spool folders, part files.
        auto leftovers = [&] {
            QStringList found;
            for (const auto& e : fs::recursive_directory_iterator(world->dir / "tmp")) {
                const std::string name = e.path().filename().string();
                if (name.ends_with(".part") || name.starts_with("tts_zip_") || name.starts_with("tts_bundle_"))
                    found << QString::fromStdString(e.path().string());
            }
            for (const auto& e : fs::directory_iterator(out))
                if (e.path() != zip) found << QString::fromStdString(e.path().string());
            return found;
        };

        QVERIFY(start_job());
        QVERIFY(!a.btn->isVisible() && a.btn_cancel->isVisible() && a.btn_cancel->isEnabled());
        QCOMPARE(shown(a.btn_cancel->text()), QString::fromUtf8("Annuler"));
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(a.btn_cancel, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return a.btn->isVisible() && a.btn->isEnabled(); }, 20000));
        QVERIFY2(clock.elapsed() < 2000, QByteArray::number(clock.elapsed()));
        QCOMPARE(text(a.status), std::string("Annulé"));
        QCOMPARE(log_lines(a).last(), QString::fromUtf8("Annulé"));
        QVERIFY(!a.btn_cancel->isVisible());
        QCOMPARE(shown(a.btn->text()), QString::fromUtf8("Créer le ZIP"));
        QCOMPARE(slurp(zip), std::string("older package"));
        QCOMPARE(leftovers(), QStringList());

        // Closing during a job: the question, answered by its button's text.
        QString answer, asked;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            asked = box->text();
            for (QAbstractButton* b : box->buttons())
                if (b->text() == answer) b->click();
        });
        poll.start(20);
        QVERIFY(start_job());
        answer = QString::fromUtf8("Continuer l'export");
        w->app.close();
        QCOMPARE(asked, QString::fromUtf8("Un export est en cours. L'annuler et quitter Tesselbox\u00a0?"));
        QVERIFY(w->app.isVisible());
        QTest::qWait(300);
        QVERIFY(a.btn_cancel->isVisible());  // the job goes on
        answer = QString::fromUtf8("Annuler l'export et fermer");
        clock.restart();
        w->app.close();
        QVERIFY(QTest::qWaitFor([&] { return !w->app.isVisible(); }, 20000));
        QVERIFY2(clock.elapsed() < 2000, QByteArray::number(clock.elapsed()));
        QCOMPARE(text(a.status), std::string("Annulé"));
        QCOMPARE(slurp(zip), std::string("older package"));
        QCOMPARE(leftovers(), QStringList());
    }

    // The runner alone: a queue of factions gives one start and one end per faction, in order,
    // a failed faction does not stop the queue, one job runs at a time; the models at work come
    // with their bytes; a stop ends the queue; the runner's end waits for its threads.
    void runnerSignalsAndQueue()
    {
        const fs::path out = world->dir / "runner";
        fs::create_directories(out);
        QStringList seen;
        std::vector<std::vector<common::Activity>> activity;
        const common::Config config = common::read_config();
        auto runner = std::make_unique<app::JobRunner>(config, std::make_shared<const sources::Registry>(config));
        app::JobRunner* r = runner.get();
        QObject::connect(r, &app::JobRunner::factionStarted, [&](const app::FactionStartedEvent& e) {
            seen << QString("start %1").arg(e.faction);
        });
        QObject::connect(r, &app::JobRunner::factionDone, [&](const app::DoneEvent& e) {
            seen << QString("done %1 %2 %3").arg(e.faction).arg(QString::fromStdString(fs::path(e.zip).filename().string())).arg(e.models);
        });
        QObject::connect(r, &app::JobRunner::factionFailed, [&](const app::ErrorEvent& e) {
            seen << QString("failed %1 %2").arg(e.faction).arg(QString::fromStdString(e.message));
        });
        QObject::connect(r, &app::JobRunner::queueEnded, [&] { seen << "end"; });
        QObject::connect(r, &app::JobRunner::cancelled, [&] { seen << "cancelled"; });
        QObject::connect(r, &app::JobRunner::activityChanged,
                         [&](const std::vector<common::Activity>& a) { activity.push_back(a); });

        QVERIFY(r->start_models("forceorg", {{"Black Templars", (out / "a.zip").string()},
                                             {"Inconnue", (out / "b.zip").string()},
                                             {"Orks Goff/Blood Axes", (out / "c.zip").string()}}));
        QVERIFY(r->busy());
        QVERIFY(!r->start_environment((out / "Environment.zip").string()));  // one job at a time
        QVERIFY(QTest::qWaitFor([&] { return seen.contains("end"); }, 60000));
        QCOMPARE(seen, QStringList({"start 0", "done 0 a.zip 1", "start 1", "failed 1 Faction inconnue: Inconnue",
                                    "start 2", "done 2 c.zip 0", "end"}));
        QVERIFY(!r->busy());
        QVERIFY(fs::is_regular_file(out / "a.zip") && fs::is_regular_file(out / "c.zip"));
        QVERIFY(!fs::exists(out / "b.zip"));

        // A model whose download never ends: seen at work with its bytes, then stopped.
        seen.clear();
        activity.clear();
        QVERIFY(r->start_models("forceorg", {{"Zealots", (out / "z.zip").string()}, {"Orks Goff/Blood Axes", (out / "o.zip").string()}}));
        auto receiving = [&] {
            if (activity.empty() || activity.back().size() != 1) return false;
            const common::Activity& a = activity.back()[0];
            return a.label == "Sans fin" && a.stage == common::Stage::download && a.bytes > 64 * 1024;
        };
        QVERIFY(QTest::qWaitFor(receiving, 30000));
        QElapsedTimer clock;
        clock.start();
        r->cancel();
        QVERIFY(QTest::qWaitFor([&] { return seen.contains("cancelled"); }, 10000));
        QVERIFY2(clock.elapsed() < 2000, QByteArray::number(clock.elapsed()));
        QCOMPARE(seen, QStringList({"start 0", "cancelled"}));  // the next faction never began
        QVERIFY(activity.back().empty());
        QVERIFY(!fs::exists(out / "z.zip") && !fs::exists(out / "o.zip"));

        // Destroyed during a job: its thread is stopped and waited for.
        QVERIFY(r->start_models("forceorg", {{"Zealots", (out / "z.zip").string()}}));
        QTest::qWait(300);
        clock.restart();
        runner.reset();
        QVERIFY2(clock.elapsed() < 3000, QByteArray::number(clock.elapsed()));
    }

    // Ticked factions run one after the other, each row saying its state; one summary; the
    // browser opens once, on the last package; the running job shows its models, its time
    // and its progress in the title; a stop keeps the finished packages.
    void queueOfFactionsInTheWindow()
    {
        const fs::path out = world->dir / "queue";
        fs::create_directories(out);
        auto w = open_window();
        app::App& a = w->app;
        a.show();
        QVERIFY(QTest::qWaitForWindowActive(&a));
        a.ent_outdir->setText(QString::fromStdString(out.string()));
        app::FactionModel& factions = *a.faction_model;
        QCOMPARE(factions.data(factions.index(0), Qt::DisplayRole).toString(),
                 QString::fromUtf8("Black Templars — 2 modèles"));
        QCOMPARE(factions.data(factions.index(1), Qt::DisplayRole).toString(),
                 QString::fromUtf8("Orks Goff/Blood Axes — 0 modèle"));
        factions.set_ticked(0, true);
        factions.set_ticked(1, true);
        QCOMPARE(shown(a.btn->text()), QString::fromUtf8("Créer les 2 ZIP"));
        QCOMPARE(a.all_factions->checkState(), Qt::PartiallyChecked);
        QVERIFY(run_job(a));
        const std::string zip1 = (out / "forceorg_Black_Templars.zip").string();
        const std::string zip2 = (out / "forceorg_Orks_Goff_Blood_Axes.zip").string();
        QCOMPARE(text(a.status), "✓ 2 factions exportées sur 2 : 1 modèle → " + out.string() + " — 1 ignoré — ⚠ 1 incomplet");
        const app::QueueModel& queue = *a.queue_model;
        QCOMPARE(queue.rowCount(), 2);
        QCOMPARE(queue.data(queue.index(0, 1), Qt::DisplayRole).toString(), QString::fromUtf8("✓ 1 modèle — ⚠ 1 ignoré, 1 incomplet"));
        QCOMPARE(queue.data(queue.index(1, 1), Qt::DisplayRole).toString(), QString::fromUtf8("✓ 0 modèle"));
        QVERIFY(shown_browser());
        QCOMPARE(shown_browser()->pkg.path, fs::path(zip2));
        QCOMPARE(a.recent_packages(), std::vector<std::string>({zip2, zip1}));
        QCOMPARE(a.windowTitle(), QString("Tesselbox"));
        shown_browser()->close();

        // "Ouvrir le dossier" shows the folder of the last package.
        QVERIFY(a.btn_open_folder->isVisible() && a.act_open_folder->isEnabled());
        UrlCatcher opened;
        QDesktopServices::setUrlHandler("file", &opened, "open");
        a.btn_open_folder->click();
        QDesktopServices::unsetUrlHandler("file");
        QCOMPARE(opened.urls, QList<QUrl>({QUrl::fromLocalFile(QString::fromStdString(out.string()))}));

        // All three, the last never ending: watched, then stopped; the two finished stay.
        a.all_factions->click();
        QCOMPARE(factions.ticked().size(), std::size_t(3));
        {
            BoxAnswers replace("Remplacer");
            QTest::mouseClick(a.btn, Qt::LeftButton);
            QCOMPARE(replace.texts.size(), 1);
            QVERIFY(replace.texts[0].startsWith(QString::fromUtf8("2 paquets existent déjà dans ")));
        }
        const app::ActivityModel& at_work = *a.activity_model;
        QVERIFY(QTest::qWaitFor([&] { return at_work.rowCount() == 1 && world->srv.trickled() > 0; }, 30000));
        QVERIFY(QTest::qWaitFor([&] { return a.time_label->text().contains("restant"); }, 10000));
        QCOMPARE(queue.state(0), app::QueueModel::State::done);
        QCOMPARE(queue.state(2), app::QueueModel::State::running);
        QCOMPARE(at_work.data(at_work.index(0, 0), Qt::DisplayRole).toString(), QString("Sans fin"));
        QCOMPARE(at_work.data(at_work.index(0, 1), Qt::DisplayRole).toString(), QString::fromUtf8("téléchargement"));
        QVERIFY(QRegularExpression("^\\d+ (Ko|Mo)").match(at_work.data(at_work.index(0, 2), Qt::DisplayRole).toString()).hasMatch());
        QVERIFY(QRegularExpression("^\\d+ % — Tesselbox$").match(a.windowTitle()).hasMatch());
        QVERIFY(QRegularExpression(QString::fromUtf8("^Écoulé : \\d+ s · restant : environ ")).match(a.time_label->text()).hasMatch());
        if (std::getenv("TESSELBOX_SHOTS")) {  // the running queue, for a person to look at
            a.tabs->setCurrentIndex(1);
            QTest::qWait(1500);
            a.grab().save(QString::fromLocal8Bit(std::getenv("TESSELBOX_SHOTS")) + "/window-queue-running.png");
        }
        a.btn_cancel->click();
        QVERIFY(QTest::qWaitFor([&] { return a.btn->isVisible(); }, 10000));
        QCOMPARE(text(a.status), std::string("Annulé (2 paquets finis gardés)"));
        QCOMPARE(queue.state(2), app::QueueModel::State::cancelled);
        QVERIFY(fs::is_regular_file(zip1) && fs::is_regular_file(zip2));
        QVERIFY(!shown_browser());
        QCOMPARE(a.windowTitle(), QString("Tesselbox"));
        QCOMPARE(at_work.rowCount(), 0);
    }

    // A job that ends while the window is behind tells the desktop, and the browser stays shut.
    void notificationWhenBehind()
    {
        const fs::path out = world->dir / "behind";
        fs::create_directories(out);
        auto w = open_window();
        app::App& a = w->app;  // never shown: not the active window
        a.ent_outdir->setText(QString::fromStdString(out.string()));
        pick(a, "Black Templars");
        notifications->shown.clear();
        QVERIFY(run_job(a));
        const std::string zip = (out / "forceorg_Black_Templars.zip").string();
        QVERIFY(QTest::qWaitFor([&] { return !notifications->shown.isEmpty(); }, 5000));
        QCOMPARE(notifications->shown,
                 QStringList({QString::fromStdString("Export terminé\n✓ 1 modèle → " + zip + " — 1 ignoré — ⚠ 1 incomplet (pièces manquantes)")}));
        QVERIFY(!shown_browser());

        // A failed job too.
        notifications->shown.clear();
        a.q->put(app::ErrorEvent{"Faction inconnue: Z"});
        a.runner->drain();
        QVERIFY(QTest::qWaitFor([&] { return !notifications->shown.isEmpty(); }, 5000));
        QCOMPARE(notifications->shown, QStringList({QString::fromUtf8("Export échoué\nErreur : Faction inconnue: Z")}));
    }

    // The search keeps the factions whose name holds the text; an Alt+letter pressed in the
    // list (as a job ends) changes neither the choice nor the ticks; a source whose list
    // failed offers to try again.
    void searchKeysAndRetry()
    {
        auto w = open_window();
        app::App& a = w->app;
        a.show();
        QVERIFY(QTest::qWaitForWindowActive(&a));
        QTest::keyClicks(a.faction_search, "orks");
        QCOMPARE(a.faction_filter->rowCount(), 1);
        QCOMPARE(a.faction_filter->index(0, 0).data(app::FactionModel::NameRole).toString(), QString("Orks Goff/Blood Axes"));
        a.faction_search->clear();
        QCOMPARE(a.faction_filter->rowCount(), 3);

        pick(a, "Orks Goff/Blood Axes");
        a.faction->setFocus();
        for (Qt::Key key : {Qt::Key_B, Qt::Key_Z, Qt::Key_O})
            QTest::keyClick(a.faction, key, Qt::AltModifier);
        QCOMPARE(current_faction(a), QString("Orks Goff/Blood Axes"));
        QVERIFY(a.faction_model->ticked().empty());
        QTest::keyClick(a.faction, Qt::Key_B);  // plain letters still find a faction
        QCOMPARE(current_faction(a), QString("Black Templars"));

        // The job's end gives the focus to the main button, not to the list.
        a.btn_cancel->show();
        a.btn->hide();
        a.btn_cancel->setFocus();
        a.q->put(app::ErrorEvent{"x"});
        a.runner->drain();
        QVERIFY(a.btn->hasFocus());

        // The online listing out of reach, then back: "Réessayer" asks again.
        int online = -1;
        for (std::size_t i = 0; i < a.sources.size(); ++i)
            if (a.sources[i].first == "stormvault") online = static_cast<int>(i);
        QVERIFY(online >= 0);
        a.source->setCurrentIndex(online);
        emit a.source->activated(online);
        QVERIFY(QTest::qWaitFor([&] { return text(a.status).rfind("Erreur factions : ", 0) == 0; }, 20000));
        QVERIFY(a.btn_retry->isVisible());
        QCOMPARE(faction_count(a), 0);
        world->srv.serve("/api/repos/AoS-TTS/Stormvault/git/trees/main",
                         json{{"tree", {{{"path", "Factions/Fyreslayers.json"}, {"type", "blob"}}}}}.dump(),
                         "application/json");
        QTest::mouseClick(a.btn_retry, Qt::LeftButton);
        QVERIFY(!a.btn_retry->isVisible());
        QVERIFY(QTest::qWaitFor([&] { return faction_count(a) == 1; }, 20000));
        QCOMPARE(current_faction(a), QString("Fyreslayers"));
        QCOMPARE(text(a.status), std::string("1 faction."));
    }

    // The Maps hint counts the maps of the mod it found, or says there is none.
    void mapsHintCountsTheMod()
    {
        auto card = [&](const char* name) {
            const std::string piece = json{{"Nickname", "Hill"}, {"CustomMesh", {{"MeshURL", world->srv.url("/hill.obj")}}}}.dump();
            return json{{"Name", "Card"}, {"Nickname", name}, {"LuaScript", "local objectJSONs = {\n[[" + piece + "]],\n}\n"}};
        };
        fs::create_directories(world->mods);
        json bag = {{"Name", "Bag"}, {"Nickname", "General Balanced Maps"}, {"ContainedObjects", {card("Un"), card("Deux")}}};
        spit(build_maps::MOD_DEFAULT(common::read_config()), json{{"SaveName", "ForceOrg"}, {"ObjectStates", {bag}}}.dump());
        auto w = open_window();
        app::App& a = w->app;
        a.mode->setCurrentIndex(2);
        a.on_mode_change();
        QVERIFY(QTest::qWaitFor([&] { return text(a.status) == "ForceOrg Maps : exporte les 2 maps du mod (auto-détecté)."; }, 10000));
        a.ent_save->setText(QString::fromStdString((world->dir / "mod.json").string()));
        emit a.ent_save->editingFinished();
        QVERIFY(QTest::qWaitFor([&] { return text(a.status) == "ForceOrg Maps : exporte la map du mod."; }, 10000));
        a.ent_save->setText(QString::fromStdString((world->dir / "nowhere.json").string()));
        emit a.ent_save->editingFinished();
        QCOMPARE(text(a.status), std::string("ForceOrg Maps : aucun mod ForceOrg trouvé — choisis le .json."));
    }

    // Ctrl+Q in the package browser ends the program: the main window and the browser close.
    void quitFromTheBrowserClosesEverything()
    {
        auto w = open_window();
        app::App& a = w->app;
        a.show();
        QVERIFY(QTest::qWaitForWindowActive(&a));
        const fs::path out = world->dir / "quit";
        fs::create_directories(out);
        a.ent_outdir->setText(QString::fromStdString(out.string()));
        pick(a, "Orks Goff/Blood Axes");
        QVERIFY(run_job(a));  // in front: its package comes up in the browser
        app::Browser* browser = shown_browser();
        QVERIFY(browser);
        browser->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(browser));
        QTest::keyClick(browser, Qt::Key_Q, Qt::ControlModifier);
        QVERIFY(!a.isVisible());
        QVERIFY(!shown_browser());
        QCOMPARE(app::App::instance(), &a);
    }

    // A status too long for its line is cut at a word's end (a path keeps its file name), and
    // the whole text is its tooltip.
    void statusCutAtWords()
    {
        app::StatusLabel label;
        label.resize(260, 20);
        const QString error = QString::fromUtf8("Erreur : ZIP non écrit : écriture sécurisée impossible dans ce dossier");
        label.setText(error);
        const QString shown = label.shown_text();
        QVERIFY2(shown.endsWith(QString::fromUtf8("…")), qPrintable(shown));
        const QString kept = shown.chopped(1);
        QVERIFY(error.startsWith(kept));
        QCOMPARE(error.at(kept.size() + (error.mid(kept.size()).startsWith(':') ? 1 : 0)), QChar(' '));
        label.grab();  // painted once: the tooltip follows
        QCOMPARE(label.toolTip(), error);
        const QString done = QString::fromUtf8("✓ 41 modèles → /home/joueur/exports/tres/loin/forceorg_Black_Templars.zip");
        label.setText(done);
        QVERIFY(label.shown_text().endsWith("Templars.zip"));
        label.setText("court");
        QCOMPARE(label.shown_text(), QString("court"));
        label.grab();
        QCOMPARE(label.toolTip(), QString());
    }

    // Counts with their noun, messages cut at a word's end, durations.
    void frenchTexts()
    {
        const std::pair<std::string, std::string> cases[] = {
            {app::count_text(0, "modèle", "modèles"), "0 modèle"},
            {app::count_text(1, "modèle", "modèles"), "1 modèle"},
            {app::count_text(2, "modèle", "modèles"), "2 modèles"},
            {app::shorten("court", 60), "court"},
            {app::shorten("ZIP non écrit : écriture sécurisée impossible", 20), "ZIP non écrit…"},
            {app::shorten("Échec réseau : " + std::string(80, 'x'), 40), "Échec réseau…"},
            {app::shorten(std::string(80, 'y'), 10), std::string(9, 'y') + "…"},
            {app::shorten("é é é é é é", 6), "é é é…"},
            {app::duration_text(5), "5 s"},
            {app::duration_text(125), "2 min 05 s"},
            {app::duration_text(3720), "1 h 02 min"},
        };
        for (const auto& [got, want] : cases) QCOMPARE(QString::fromStdString(got), QString::fromStdString(want));
    }

    // The program's own options, answered without a window.
    void helpAndVersion()
    {
        struct Case {
            QStringList args;
            int code;
            QString out_start, err_start;
        };
        const Case cases[] = {
            {{"--help"}, 0, QString::fromUtf8("Utilisation : tesselbox [PAQUET.zip]"), ""},
            {{"-h"}, 0, QString::fromUtf8("Utilisation : tesselbox [PAQUET.zip]"), ""},
            {{"--version"}, 0, "tesselbox " TESSELBOX_VERSION "\n", ""},
            {{"--nimporte"}, 2, "", QString::fromUtf8("tesselbox : option inconnue : --nimporte")},
        };
        for (const Case& c : cases) {
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("QT_QPA_PLATFORM", "offscreen");
            p.setProcessEnvironment(env);
            p.start(TESSELBOX_GUI, c.args);
            QVERIFY(p.waitForFinished(10000));
            QCOMPARE(p.exitCode(), c.code);
            // Null (nothing written) and empty texts alike.
            auto begins = [](const QString& text, const QString& start) { return start.isEmpty() || text.startsWith(start); };
            const QString out = QString::fromUtf8(p.readAllStandardOutput());
            const QString err = QString::fromUtf8(p.readAllStandardError());
            QVERIFY2(begins(out, c.out_start), qPrintable(out));
            QVERIFY2(begins(err, c.err_start), qPrintable(err));
            if (c.err_start.isEmpty()) QCOMPARE(err, QString());
        }
    }

    // "Taille du cache…": the size asked for limits the jobs' cache and is remembered; a new
    // window applies it; a stored value that is no size is ignored.
    void cacheSizeChosenAndRemembered()
    {
        {
            auto w = open_window();
            QCOMPARE(w->app.config.cache_limit, common::DEFAULT_CACHE_LIMIT);
            QTimer answer;
            QString asked;
            QObject::connect(&answer, &QTimer::timeout, [&] {
                if (auto* d = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
                    asked = d->labelText();
                    d->setIntValue(300);
                    d->accept();
                }
            });
            answer.start(20);
            w->app.act_cache->trigger();
            QVERIFY2(asked.contains(QString::fromUtf8("Mo")), qPrintable(asked));
            QCOMPARE(w->app.config.cache_limit, std::uint64_t(300) << 20);
            QCOMPARE(w->app.runner->config().cache_limit, std::uint64_t(300) << 20);
            QCOMPARE(settings::get("cacheSizeMo"), json(300));
            w->app.set_cache_size_mo(1);  // below the smallest size: the smallest
            QCOMPARE(settings::get("cacheSizeMo"), json(app::App::MIN_CACHE_MO));
            w->app.set_cache_size_mo(300);
        }
        {
            auto w = open_window();
            QCOMPARE(w->app.config.cache_limit, std::uint64_t(300) << 20);
            QCOMPARE(w->app.runner->config().cache_limit, std::uint64_t(300) << 20);
        }
        for (const json& stored : {json(-5), json("2G"), json(0)}) {
            settings::set("cacheSizeMo", stored);
            auto w = open_window();
            QCOMPARE(w->app.config.cache_limit, common::DEFAULT_CACHE_LIMIT);
        }
    }

    void pickersSetValuesAndCancelChangesNothing()
    {
        auto w = open_window();
        app::App& a = w->app;
        const fs::path picked = world->dir / "picked";
        fs::create_directories(picked);
        const fs::path mod = world->dir / "picked mod.json";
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
    char world_dir[] = "/tmp/tesselbox_window_XXXXXX";  // never the current folder
    if (!::mkdtemp(world_dir)) return 1;
    World w{fs::path(world_dir)};
    world = &w;
    // A session bus of our own, whatever the machine's: the desktop the window talks to.
    FILE* daemon = ::popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
    char address[512] = {0}, pid[32] = {0};
    if (!daemon || !std::fgets(address, sizeof address, daemon) || !std::fgets(pid, sizeof pid, daemon)) {
        std::fprintf(stderr, "dbus-daemon did not start (package dbus-daemon)\n");
        return 1;
    }
    ::pclose(daemon);
    address[std::strcspn(address, "\n")] = 0;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
    int rc = 1;
    {
        QApplication qapp(argc, argv);
        app::load_french(qapp);
        NotificationServer server;
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(address), "notifications");
        if (!bus.registerService("org.freedesktop.Notifications") ||
            !bus.registerObject("/org/freedesktop/Notifications", &server, QDBusConnection::ExportAllSlots)) {
            std::fprintf(stderr, "no notification service on the private bus\n");
        } else {
            notifications = &server;
            WindowTest test;
            rc = QTest::qExec(&test, argc, argv);
        }
    }
    ::kill(static_cast<pid_t>(std::atol(pid)), SIGTERM);
    return rc;
}

#include "window_test.moc"
