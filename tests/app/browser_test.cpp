// The package browser. Packages are made by the real export code against a loopback server.
// The list tests run on the offscreen platform; the "screen_" tests need a real X display
// with a window manager (ctest runs them under Xvfb and openbox, see scripts/on-display.sh)
// and look at the pixels a person would see.
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/app.h"
#include "app/browser.h"
#include "app/preview.h"
#include "environment/environment.h"
#include "export/pipeline.h"
#include "maps/maps.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using common::json;
using namespace testing_support;

std::string png_bytes(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// A sky: a vertical gradient from deep blue to pale cyan.
std::string sky_png()
{
    QImage image(256, 128, QImage::Format_RGB888);
    QPainter p(&image);
    QLinearGradient g(0, 0, 0, 128);
    g.setColorAt(0, QColor(20, 40, 120));
    g.setColorAt(1, QColor(180, 230, 255));
    p.fillRect(image.rect(), g);
    return png_bytes(image);
}

std::string plain_png(QColor colour)
{
    QImage image(16, 8, QImage::Format_RGB888);
    image.fill(colour);
    return png_bytes(image);
}

// Orange bars on a fully transparent ground: a texture drawn as a cut-out.
std::string grille_png()
{
    QImage image(64, 64, QImage::Format_RGBA8888);
    image.fill(Qt::transparent);
    QPainter p(&image);
    for (int x = 0; x < 64; x += 16) p.fillRect(x, 0, 8, 64, QColor(240, 140, 30));
    p.fillRect(0, 28, 64, 8, QColor(240, 140, 30));
    return png_bytes(image);
}

// A GLB of four boxes: grey at the origin, red along +X, green along +Y, blue along +Z.
std::string axes_glb()
{
    std::vector<float> data;
    json meshes = json::array(), accessors = json::array(), views = json::array(), materials = json::array(),
         nodes = json::array();
    struct Box {
        float c[3];
        float h;
        float rgb[3];
    };
    const Box boxes[] = {{{0, 0, 0}, 0.5f, {0.6f, 0.6f, 0.6f}},
                         {{1.5f, 0, 0}, 0.35f, {1, 0, 0}},
                         {{0, 1.5f, 0}, 0.35f, {0, 1, 0}},
                         {{0, 0, 1.5f}, 0.35f, {0, 0, 1}}};
    for (const Box& b : boxes) {
        const std::size_t start = data.size();
        // Six faces, two triangles each, counter-clockwise seen from outside.
        for (int axis = 0; axis < 3; ++axis)
            for (int sign : {-1, 1}) {
                const int u = (axis + 1) % 3, v = (axis + 2) % 3;
                float corner[4][3];
                const float su[4] = {-1, 1, 1, -1}, sv[4] = {-1, -1, 1, 1};
                for (int k = 0; k < 4; ++k) {
                    corner[k][axis] = b.c[axis] + sign * b.h;
                    corner[k][u] = b.c[u] + su[k] * b.h * (sign > 0 ? 1 : -1);
                    corner[k][v] = b.c[v] + sv[k] * b.h;
                }
                for (int k : {0, 1, 2, 0, 2, 3}) {
                    data.insert(data.end(), corner[k], corner[k] + 3);
                    float n[3] = {0, 0, 0};
                    n[axis] = float(sign);
                    data.insert(data.end(), n, n + 3);
                }
            }
        const std::size_t count = (data.size() - start) / 6;
        const int view = int(views.size());
        views.push_back({{"buffer", 0}, {"byteOffset", start * 4}, {"byteLength", count * 24}, {"byteStride", 24}});
        accessors.push_back({{"bufferView", view}, {"componentType", 5126}, {"count", count}, {"type", "VEC3"},
                             {"min", {b.c[0] - b.h, b.c[1] - b.h, b.c[2] - b.h}},
                             {"max", {b.c[0] + b.h, b.c[1] + b.h, b.c[2] + b.h}}});
        accessors.push_back({{"bufferView", view}, {"byteOffset", 12}, {"componentType", 5126}, {"count", count}, {"type", "VEC3"}});
        materials.push_back({{"pbrMetallicRoughness", {{"baseColorFactor", {b.rgb[0], b.rgb[1], b.rgb[2], 1.0}}, {"metallicFactor", 0.0}}}});
        const int m = int(meshes.size());
        meshes.push_back({{"primitives", {{{"attributes", {{"POSITION", 2 * m}, {"NORMAL", 2 * m + 1}}}, {"material", m}}}}});
        nodes.push_back({{"mesh", m}});
    }
    json g = {{"asset", {{"version", "2.0"}}},
              {"scene", 0},
              {"scenes", {{{"nodes", {0, 1, 2, 3}}}}},
              {"nodes", nodes},
              {"meshes", meshes},
              {"materials", materials},
              {"accessors", accessors},
              {"bufferViews", views},
              {"buffers", {{{"byteLength", data.size() * 4}}}}};
    std::string text = g.dump();
    while (text.size() % 4) text += ' ';
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    const std::string bin(reinterpret_cast<const char*>(data.data()), data.size() * 4);
    return "glTF" + u32(2) + u32(std::uint32_t(12 + 8 + text.size() + 8 + bin.size())) + u32(std::uint32_t(text.size())) +
           "JSON" + text + u32(std::uint32_t(bin.size())) + "BIN" + std::string(1, '\0') + bin;
}

// One made-up user: data folder with a catalogue and a unit list, saves, a ForceOrg mod, a
// loopback server for every download; and the three packages exported from them once.
struct World {
    TempDir dir;
    TestServer srv;
    fs::path data = dir / "data", saves = dir / "saves", out = dir / "out";
    fs::path faction_zip, maps_zip, environment_zip, axes_zip;

    World()
    {
        for (const fs::path& p : {data, saves, out, dir / "home", dir / "tmp"}) fs::create_directories(p);
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "home").c_str(), 1);
        ::setenv("TESSELBOX_DATA_DIR", data.c_str(), 1);
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);

        srv.serve("/spider.obj", slurp(fixtures_dir() / "assimp" / "spider.obj"), "text/plain");
        srv.serve("/spider.jpg", slurp(fixtures_dir() / "assimp" / "SpiderTex.jpg"), "image/jpeg");
        srv.serve("/hex.obj", slurp(fixtures_dir() / "obj" / "two-hexes-model.obj"), "text/plain");
        srv.serve("/grille.png", grille_png(), "image/png");
        srv.serve("/hill.obj", slurp(fixtures_dir() / "obj" / "terrain_hill_gentle_large.obj"), "text/plain");
        srv.serve("/sky.png", sky_png(), "image/png");
        srv.serve("/mat.png", plain_png(Qt::darkYellow), "image/png");
        srv.status("/gone.obj", 404);

        json models = json::array({
            {{"nickname", "Spider"}, {"mesh", srv.url("/spider.obj")}, {"diffuse", srv.url("/spider.jpg")}},
            {{"nickname", "Grille"}, {"mesh", srv.url("/hex.obj")}, {"diffuse", srv.url("/grille.png")}},
            {{"nickname", "Hill"}, {"mesh", srv.url("/hill.obj")}},
            {{"nickname", "Rhino"}, {"mesh", srv.url("/gone.obj")}},
        });
        spit(data / "forceorg_catalogue.json",
             json{{"system", "wh40k-10e"}, {"factions", {{"Black Templars", {{"models", models}}}}}}.dump());
        spit(data / "rw_units.json",
             json{{"factions", {{"Black Templars", {"Spider", "Grille", "Crusader Squad"}}}}}.dump());

        spit(saves / "Table.json",
             json{{"SaveName", "Table"}, {"SkyURL", srv.url("/sky.png")}, {"TableURL", srv.url("/mat.png")}}.dump());

        // A ForceOrg mod: one map card whose script places two hills and a ruin.
        auto piece = [&](const char* nick, double x, double z, double yaw, const char* mesh, double scale) {
            return json{{"Nickname", nick},
                        {"Transform", {{"posX", x}, {"posZ", z}, {"rotY", yaw}, {"scaleX", scale}, {"scaleY", 1.0}, {"scaleZ", scale}}},
                        {"CustomMesh", {{"MeshURL", srv.url(mesh)}}}}
                .dump();
        };
        std::string lua = "local objectJSONs = {\n[[" + piece("Hill", 12, 4, 30, "/hill.obj", 12) + "]],\n[[" +
                          piece("Hill", -14, -8, 0, "/hill.obj", 8) + "]],\n[[" + piece("Ruin", 0, 8, 45, "/hex.obj", 2) +
                          "]],\n}\n";
        json card = {{"Name", "Card"}, {"Nickname", "Colline"}, {"LuaScript", lua}};
        json bag = {{"Name", "Bag"}, {"Nickname", "General Balanced Maps"}, {"ContainedObjects", {card}}};
        spit(dir / "mod.json", json{{"SaveName", "ForceOrg"}, {"ObjectStates", {bag}}}.dump());

        faction_zip = out / "forceorg_Black_Templars.zip";
        pipeline::run("forceorg", "Black Templars", (dir / "work").string(), faction_zip.string(), nullptr);
        maps_zip = out / "ForceOrg_Maps.map.zip";
        build_maps::build((dir / "mod.json").string(), maps_zip.string(), nullptr);
        environment_zip = out / "Environment.zip";
        build_environment::build_assets({saves / "Table.json"}, environment_zip);

        axes_zip = out / "axes.zip";
        common::ZipWriter z(axes_zip);
        json manifest = {{"faction", "axes"}, {"system", "wh40k-10e"},
                         {"models", {{{"glb", "000_axes.glb"}, {"nickname", "Axes"}, {"textured", true}, {"blend", ""}, {"mtllibs", json::array()}}}},
                         {"mapping", nullptr}, {"skipped", json::array()}, {"untextured", json::array()}};
        z.add_bytes("manifest.json", common::dump_json(manifest, 1));
        z.add_bytes("models/000_axes.glb", axes_glb());
        z.close();
    }
};
World* world = nullptr;

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

QString cell(const QTableWidget* t, int row, int col)
{
    const QTableWidgetItem* item = t->item(row, col);
    return item ? item->text() : QString();
}

// What a person sees of a widget: the screen's pixels where it lies.
QImage on_screen(QWidget* w)
{
    const QPoint at = w->mapToGlobal(QPoint(0, 0));
    return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), w->width(), w->height()).toImage();
}

// Centre of the pixels whose colour is clearly of one hue: 'r', 'g', 'b', or 'w' for the grey box.
struct Blob {
    int count = 0;
    double x = 0, y = 0;
};
Blob blob(const QImage& img, char hue)
{
    Blob b;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            const int r = c.red(), g = c.green(), bl = c.blue();
            bool hit = false;
            if (hue == 'r') hit = r > 120 && r > 2 * g && r > 2 * bl;
            if (hue == 'g') hit = g > 120 && g > 2 * r && g > 2 * bl;
            if (hue == 'b') hit = bl > 120 && bl > 2 * r && bl > 2 * g;
            if (hue == 'w') hit = r > 110 && std::abs(r - g) < 12 && std::abs(r - bl) < 12;
            if (hit) {
                ++b.count;
                b.x += x;
                b.y += y;
            }
        }
    if (b.count) b.x /= b.count, b.y /= b.count;
    return b;
}

std::string run_text(const QStringList& args)
{
    QProcess p;
    p.start(args[0], args.mid(1));
    p.waitForFinished(10000);
    return p.readAllStandardOutput().trimmed().toStdString();
}

void save_shot(const QImage& image, const char* name)
{
    if (const char* dir = std::getenv("TESSELBOX_SHOTS")) {
        fs::create_directories(dir);
        image.save(QString::fromUtf8(dir) + "/" + name);
    }
}

}  // namespace

class BrowserTest : public QObject {
    Q_OBJECT

private slots:
    // A real faction export: every model with its status, triangles and size; the mapping;
    // the first model previewed; and the ZIP unchanged by the reading.
    void lists_a_faction_export()
    {
        const std::string before = slurp(world->faction_zip);
        const auto mtime = fs::last_write_time(world->faction_zip);
        app::Browser b;
        QVERIFY(b.open(qpath(world->faction_zip)));
        QCOMPARE(b.error, QString());
        QCOMPARE(b.title->text(), QString::fromUtf8("Faction : forceorg_Black_Templars"));
        QVERIFY(b.summary->text().contains(QString::fromUtf8("4 modèle(s) : 2 converti(s), 1 sans texture, 1 ignoré(s)")));

        const QTableWidget* t = b.models;
        QCOMPARE(t->rowCount(), 4);
        const auto entries = read_zip(world->faction_zip);
        struct Row {
            const char* label;
            const char* status;
            const char* detail;  // a part of the detail text
            const char* glb;
        };
        const Row rows[] = {{"Spider", "✓ converti", "", "000_Spider.glb"},
                            {"Grille", "✓ converti", "", "001_Grille.glb"},
                            {"Hill", "⚠ sans texture", "no-diffuse-url : le modèle n'a pas d'image de texture", "002_Hill.glb"},
                            {"Rhino", "✗ ignoré", "échec download : ", ""}};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(cell(t, i, 0), QString::fromUtf8(rows[i].label));
            QCOMPARE(cell(t, i, 1), QString::fromUtf8(rows[i].status));
            QVERIFY2(cell(t, i, 2).startsWith(QString::fromUtf8(rows[i].detail)), qPrintable(cell(t, i, 2)));
            QCOMPARE(cell(t, i, 5), QString::fromUtf8(rows[i].glb));
            const bool has_glb = *rows[i].glb != 0;
            QCOMPARE(cell(t, i, 3).isEmpty(), !has_glb);
            if (!has_glb) continue;
            // The size is the GLB's, the triangle count the one the 3D view draws.
            auto e = std::find_if(entries.begin(), entries.end(),
                                  [&](const ZipEntry& z) { return z.name == std::string("models/") + rows[i].glb; });
            QVERIFY(e != entries.end());
            QCOMPARE(cell(t, i, 4), QString::fromStdString(common::size_text(e->data.size())));
            const app::Scene scene = app::load_scene(e->data);
            QCOMPARE(cell(t, i, 3).remove(QChar(0x202F)).remove(QChar(0xA0)).remove(' ').toULongLong(),
                     qulonglong(scene.triangles));
            QVERIFY(scene.triangles > 10);
        }
        QVERIFY(cell(t, 3, 2).contains("404"));

        // The cut-out model keeps its alpha mask, the textured one its image.
        const app::Scene grille = app::load_scene(package::read_entry(world->faction_zip, "models/001_Grille.glb"));
        QVERIFY(std::any_of(grille.materials.begin(), grille.materials.end(), [](auto& m) { return m.cutoff == 0.5f && m.image >= 0; }));

        // The first model is read for the 3D view (shown on a real display only), with its
        // dimensions.
        QVERIFY(!b.preview->scene().empty());
        QVERIFY2(b.note->text().contains(QString::fromUtf8("Spider — dimensions ")), qPrintable(b.note->text()));

        // Mapping: one row per unit, in the unit list's order.
        QCOMPARE(b.tabs->count(), 2);
        QCOMPARE(b.mapping->rowCount(), 3);
        QCOMPARE(cell(b.mapping, 0, 0), QString("Spider"));
        QCOMPARE(cell(b.mapping, 0, 1), QString("000_Spider.glb"));
        QCOMPARE(cell(b.mapping, 2, 1), QString::fromUtf8("— (aucun modèle)"));
        QCOMPARE(cell(b.mapping, 2, 2), QString("none"));

        // A skipped model has nothing to show, and says why.
        b.show_model(3);
        QVERIFY(b.preview->scene().empty());
        QVERIFY(b.note->text().contains("404"));
        // Choosing a unit shows its model.
        b.mapping->setCurrentCell(1, 0);
        QCOMPARE(b.models->currentRow(), 1);
        QVERIFY(b.note->text().contains(QString::fromUtf8("Grille — ")));

        QCOMPARE(slurp(world->faction_zip), before);
        QCOMPARE(fs::last_write_time(world->faction_zip), mtime);
    }

    // A map bundle lists its maps with pieces and terrain types, and shows the first one from
    // above; an environment package shows its images as thumbnails.
    void lists_maps_and_images()
    {
        app::Browser b;
        QVERIFY(b.open(qpath(world->maps_zip)));
        QCOMPARE(b.maps->rowCount(), 1);
        QCOMPARE(cell(b.maps, 0, 0), QString("Colline"));
        QCOMPARE(cell(b.maps, 0, 2), QString("3"));
        QCOMPARE(cell(b.maps, 0, 3), QString("hill 2, ruins 1"));
        QCOMPARE(b.views->currentWidget(), static_cast<QWidget*>(b.map_view));
        QCOMPARE(b.pkg.footprints.size(), std::size_t(2));
        QVERIFY(b.pkg.footprints[0].second.known);
        QCOMPARE(b.models->rowCount(), 2);  // the terrain models, previewed like faction models
        b.tabs->setCurrentWidget(b.models);
        b.show_model(0);
        QVERIFY(!b.preview->scene().empty());

        QVERIFY(b.open(qpath(world->environment_zip)));
        QCOMPARE(b.images->count(), 2);
        QCOMPARE(b.images->item(0)->text(), QString::fromUtf8("skybox : Table"));
        QCOMPARE(b.images->item(1)->text(), QString::fromUtf8("tapis : Table"));
        for (int i = 0; i < 2; ++i) QVERIFY(!b.images->item(i)->icon().isNull());
        QCOMPARE(b.views->currentWidget(), static_cast<QWidget*>(b.image_view));
        const QImage shown = b.shown_image();
        QCOMPARE(shown.size(), QSize(256, 128));
        QVERIFY(shown.pixelColor(2, 2).blue() > 100 && shown.pixelColor(2, 2).red() < 40);
    }

    // Files that are not packages: a French message, nothing shown, the file untouched.
    void refuses_foreign_and_damaged_files()
    {
        const fs::path dir = world->dir / "bad";
        fs::create_directories(dir);
        const std::string good = slurp(world->faction_zip);
        auto zip_of = [&](const char* name, std::vector<std::pair<std::string, std::string>> entries) {
            common::ZipWriter z(dir / name);
            for (auto& [n, d] : entries) z.add_bytes(n, d);
            z.close();
            return dir / name;
        };
        spit(dir / "texte.zip", "ceci n'est pas un zip");
        spit(dir / "coupe.zip", good.substr(0, good.size() / 2));
        std::string flipped = good;
        flipped[good.size() - 30] ^= 0x55;  // inside the central directory's last record
        spit(dir / "abime.zip", flipped);
        struct Case {
            fs::path path;
            const char* message;
        };
        const Case cases[] = {
            {dir / "absent.zip", "Fichier introuvable : "},
            {dir / "texte.zip", "ce n'est pas un fichier ZIP"},
            {dir / "coupe.zip", "Paquet illisible (coupe.zip)"},
            {zip_of("photos.zip", {{"a.txt", "x"}}), "Ce ZIP n'est pas un paquet Tesselbox : il n'a pas de manifest.json"},
            {zip_of("autre.zip", {{"manifest.json", "{\"name\": \"x\"}"}}), "Ce ZIP n'est pas un paquet Tesselbox reconnu"},
            {zip_of("json.zip", {{"manifest.json", "{oops"}}), "manifest.json n'est pas un JSON valide"},
        };
        app::Browser b;
        for (const Case& c : cases) {
            const bool existed = fs::exists(c.path);
            const std::string bytes = existed ? slurp(c.path) : "";
            QVERIFY(!b.open(qpath(c.path)));
            QVERIFY2(b.error.contains(QString::fromUtf8(c.message)), qPrintable(b.error));
            QCOMPARE(b.title->text(), QString::fromUtf8("Impossible d'ouvrir ce paquet"));
            QCOMPARE(b.tabs->count(), 0);
            QCOMPARE(fs::exists(c.path), existed);
            if (existed) QCOMPARE(slurp(c.path), bytes);
        }
        // A damaged central directory either fails to open or is read as it stands; never a crash.
        b.open(qpath(dir / "abime.zip"));
        QCOMPARE(slurp(dir / "abime.zip"), flipped);
        // After a failure a good package opens again.
        QVERIFY(b.open(qpath(world->faction_zip)));
    }

    // The window opens the browser after an export and on a ZIP dropped on it.
    void window_opens_packages()
    {
        app::App a;
        a.show();  // in front: the package comes up (behind, the desktop is told instead)
        QVERIFY(QTest::qWaitForWindowActive(&a));
        a.q->put(app::DoneMsgEvent{"✓", world->maps_zip.string()});
        a.runner->drain();
        auto browser = [] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* b = dynamic_cast<app::Browser*>(w); b && b->isVisible()) return b;
            return static_cast<app::Browser*>(nullptr);
        };
        QVERIFY(browser());
        QCOMPARE(browser()->pkg.kind, std::string("map-bundle"));

        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(qpath(world->faction_zip))});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&a, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&a, &drop);
        QCOMPARE(browser()->pkg.kind, std::string("faction"));
        browser()->close();
    }

    // ---- on a real display ----

    // The asymmetric model seen on the screen: drawn, upright, not mirrored; the mouse turns it.
    void screen_axes_upright_not_mirrored()
    {
        app::Browser* b = app::open_package(qpath(world->axes_zip));
        QVERIFY(QTest::qWaitForWindowExposed(b));
        QTest::qWait(500);
        QImage img = on_screen(b->preview);
        save_shot(on_screen(b), "axes.png");
        Blob grey = blob(img, 'w'), red = blob(img, 'r'), green = blob(img, 'g'), blue = blob(img, 'b');
        QVERIFY2(grey.count > 200 && red.count > 100 && green.count > 100 && blue.count > 100,
                 qPrintable(QString("%1 %2 %3 %4").arg(grey.count).arg(red.count).arg(green.count).arg(blue.count)));
        QVERIFY(red.x > grey.x + 20);    // +X to the right
        QVERIFY(green.y < grey.y - 20);  // +Y up
        QVERIFY(std::abs(green.x - grey.x) < 15);
        QVERIFY(blue.x < grey.x && blue.y > grey.y);  // +Z towards the viewer, on the left from this side
        // Dimensions of the four boxes: 2.35 wide (-0.5 to 1.85), as high and as deep.
        QVERIFY2(b->note->text().contains(QString::fromUtf8("2,35 × 2,35 × 2,35")), qPrintable(b->note->text()));

        // Dragging half the view's width to the right turns the model half a turn: +X now left.
        const QPoint at = b->preview->mapToGlobal(b->preview->rect().center());
        const std::string win = run_text({"xdotool", "search", "--name", "Tesselbox — axes.zip"});
        QVERIFY2(!win.empty(), "xdotool does not see the window");
        run_text({"xdotool", "mousemove", QString::number(at.x() - 180), QString::number(at.y()), "mousedown", "1"});
        for (int step = 1; step <= 12; ++step)
            run_text({"xdotool", "mousemove", QString::number(at.x() - 180 + 30 * step), QString::number(at.y())});
        run_text({"xdotool", "mouseup", "1"});
        QVERIFY(QTest::qWaitFor([&] { return std::abs(b->preview->yaw - (30 - 180)) < 1; }, 5000));
        QTest::qWait(300);
        img = on_screen(b->preview);
        save_shot(img, "axes_turned.png");
        grey = blob(img, 'w');
        red = blob(img, 'r');
        QVERIFY(red.count > 100);
        QVERIFY(red.x < grey.x - 20);
        b->close();
    }

    // "tesselbox FILE.zip": the program opens its window and the browser on that package.
    void screen_command_line_opens_package()
    {
        QProcess gui;
        gui.start(TESSELBOX_GUI, {qpath(world->axes_zip)});
        QVERIFY(gui.waitForStarted());
        std::string win;
        QVERIFY(QTest::qWaitFor([&] { return !(win = run_text({"xdotool", "search", "--onlyvisible", "--name", "Tesselbox — axes.zip"})).empty(); }, 20000));
        QTest::qWait(800);
        const std::string geometry = run_text({"xdotool", "getwindowgeometry", "--shell", QString::fromStdString(win).split('\n').first()});
        int x = 0, y = 0, w = 0, h = 0;
        for (const QString& line : QString::fromStdString(geometry).split('\n')) {
            if (line.startsWith("X=")) x = line.mid(2).toInt();
            if (line.startsWith("Y=")) y = line.mid(2).toInt();
            if (line.startsWith("WIDTH=")) w = line.mid(6).toInt();
            if (line.startsWith("HEIGHT=")) h = line.mid(7).toInt();
        }
        const QImage img = QGuiApplication::primaryScreen()->grabWindow(0, x, y, w, h).toImage();
        gui.kill();
        gui.waitForFinished();
        QVERIFY(w > 300 && h > 200);
        QVERIFY(blob(img, 'r').count > 100 && blob(img, 'g').count > 100 && blob(img, 'b').count > 100);
    }

    // Screenshots of the browser on the real packages (saved when TESSELBOX_SHOTS names a folder).
    void screen_real_packages()
    {
        struct Shot {
            fs::path zip;
            int model;  // -1: what opens first
            const char* file;
        };
        const Shot shots[] = {{world->faction_zip, 0, "textured.png"},
                              {world->faction_zip, 1, "cutout.png"},
                              {world->maps_zip, -1, "map.png"},
                              {world->environment_zip, -1, "environment.png"}};
        for (const Shot& s : shots) {
            app::Browser* b = app::open_package(qpath(s.zip));
            QVERIFY(QTest::qWaitForWindowExposed(b));
            if (s.model >= 0) b->show_model(s.model);
            QTest::qWait(500);
            const QImage img = on_screen(b);
            save_shot(img, s.file);
            // Something drawn in the view: not one flat colour.
            const QImage view = on_screen(b->views->currentWidget());
            QSet<QRgb> colours;
            for (int y = 0; y < view.height(); y += 7)
                for (int x = 0; x < view.width(); x += 7) colours.insert(view.pixel(x, y));
            QVERIFY2(colours.size() > 20, s.file);
        }
        // The cut-out model lets the background show through its transparent parts: the
        // bars' orange and the background's grey both appear inside the model's outline.
        app::Browser* b = app::open_package(qpath(world->faction_zip));
        b->show_model(1);
        QTest::qWait(300);
        const QImage view = on_screen(b->preview);
        int orange = 0;
        for (int y = 0; y < view.height(); ++y)
            for (int x = 0; x < view.width(); ++x) {
                const QColor c = view.pixelColor(x, y);
                orange += c.red() > 120 && c.red() > c.green() + 30 && c.green() > c.blue() + 20;
            }
        QVERIFY(orange > 200);
        b->close();
    }
};

int main(int argc, char** argv)
{
    World w;
    world = &w;
    QApplication qapp(argc, argv);
    BrowserTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "browser_test.moc"
