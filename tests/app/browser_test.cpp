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
#include <QMenu>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QProcess>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QCheckBox>
#include <QLineEdit>
#include <QSplitter>
#include <QtTest>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include "app/app.h"
#include "app/browser.h"
#include "app/image_label.h"
#include "app/mapview.h"
#include "app/preview.h"
#include "app/row_filter.h"
#include "app/table_model.h"
#include "app/texts.h"
#include "package/package.h"
#include "environment/environment.h"
#include "export/pipeline.h"
#include "maps/maps.h"
#include "support/big_images.h"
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

        const common::Config config = common::read_config();
        faction_zip = out / "forceorg_Black_Templars.zip";
        pipeline::run(config, sources::Registry(config), "forceorg", "Black Templars", (dir / "work").string(), faction_zip.string());
        maps_zip = out / "ForceOrg_Maps.map.zip";
        build_maps::build(config, (dir / "mod.json").string(), maps_zip.string());
        environment_zip = out / "Environment.zip";
        build_environment::build_assets(config, {saves / "Table.json"}, environment_zip);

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

// One triangle's three corners.
const float TRIANGLE[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

// A cell as the table shows it now (sorted and filtered).
QString cell(const QTableView* t, int row, int col) { return t->model()->index(row, col).data().toString(); }

int rows(const QTableView* t) { return t->model()->rowCount(); }

// Waits for the view's decoding and the thumbnails to arrive.
bool settled(const app::Browser& b)
{
    const bool done = QTest::qWaitFor([&] { return !b.loading() && b.thumbnails_pending() == 0; }, 20000);
    // A load that has just ended has posted its result already: handled before the test looks.
    QCoreApplication::processEvents();
    return done;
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
        QCOMPARE(b.title->text(), QString::fromUtf8("Faction : Black Templars"));  // as its source names it
        QVERIFY2(b.summary->text().startsWith(QString::fromUtf8("⚠ 4 modèles : 2 convertis, 1 sans texture, 1 ignoré · mapping de 3 unités")),
                 qPrintable(b.summary->text()));
        QCOMPARE(b.windowTitle(), QString::fromUtf8("Tesselbox — Black Templars"));
        QVERIFY(settled(b));

        const QTableView* t = b.models;
        QCOMPARE(rows(t), 4);
        const auto entries = read_zip(world->faction_zip);
        struct Row {
            const char* label;
            const char* status;
            const char* detail;  // a part of the detail text
            const char* glb;
        };
        const Row expected[] = {{"Spider", "✓ converti", "", "000_Spider.glb"},
                            {"Grille", "✓ converti", "", "001_Grille.glb"},
                            {"Hill", "⚠ sans texture", "le modèle n'a pas d'image de texture", "002_Hill.glb"},
                            {"Rhino", "✗ ignoré", "échec au téléchargement : ", ""}};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(cell(t, i, 0), QString::fromUtf8(expected[i].label));
            QCOMPARE(cell(t, i, 1), QString::fromUtf8(expected[i].status));
            QVERIFY2(cell(t, i, 2).startsWith(QString::fromUtf8(expected[i].detail)), qPrintable(cell(t, i, 2)));
            QCOMPARE(cell(t, i, 5), QString::fromUtf8(expected[i].glb));
            const bool has_glb = *expected[i].glb != 0;
            QCOMPARE(cell(t, i, 3).isEmpty(), !has_glb);
            if (!has_glb) continue;
            // The size is the GLB's, the triangle count the one the 3D view draws.
            auto e = std::find_if(entries.begin(), entries.end(),
                                  [&](const ZipEntry& z) { return z.name == std::string("models/") + expected[i].glb; });
            QVERIFY(e != entries.end());
            QCOMPARE(cell(t, i, 4), QString::fromStdString(common::size_text(e->data.size())));
            const package::Drawing scene = package::read_glb(e->data);
            // Every model of the list gets its thumbnail.
            QVERIFY(!t->model()->index(i, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
            QCOMPARE(cell(t, i, 3).remove(QChar(0x202F)).remove(QChar(0xA0)).remove(' ').toULongLong(),
                     qulonglong(scene.triangles));
            QVERIFY(scene.triangles > 10);
        }
        QVERIFY(cell(t, 3, 2).contains("404"));

        // The cut-out model keeps its alpha mask, the textured one its image.
        const package::Drawing grille = package::read_glb(package::read_entry(world->faction_zip, "models/001_Grille.glb"));
        QVERIFY(std::any_of(grille.materials.begin(), grille.materials.end(), [](auto& m) { return m.cutoff == 0.5f && m.image >= 0; }));

        // The first model is read for the 3D view (shown on a real display only), with its
        // dimensions.
        QVERIFY(!b.preview->empty());
        QVERIFY2(b.note->text().contains(QString::fromUtf8("Spider — dimensions ")), qPrintable(b.note->text()));

        // Mapping: one row per unit, in the unit list's order.
        QCOMPARE(b.tabs->count(), 2);
        QCOMPARE(rows(b.mapping), 3);
        QCOMPARE(cell(b.mapping, 0, 0), QString("Spider"));
        QCOMPARE(cell(b.mapping, 0, 1), QString("000_Spider.glb"));
        QCOMPARE(cell(b.mapping, 2, 1), QString::fromUtf8("— (aucun modèle)"));
        QCOMPARE(cell(b.mapping, 2, 2), QString::fromUtf8("aucune"));

        // A skipped model has nothing to show, and says why.
        b.show_model(3);
        QVERIFY(b.preview->empty());
        QVERIFY(b.note->text().contains("404"));
        // Choosing a unit shows its model; a unit without one clears the view.
        b.tabs->setCurrentWidget(b.mapping);
        b.mapping->setCurrentIndex(b.mapping->model()->index(1, 0));
        QCOMPARE(b.models->currentIndex().row(), 1);
        QVERIFY(settled(b));
        QVERIFY(b.note->text().contains(QString::fromUtf8("Grille — ")));
        QVERIFY(!b.preview->empty());
        b.mapping->setCurrentIndex(b.mapping->model()->index(2, 0));
        QVERIFY(b.preview->empty());
        QCOMPARE(b.views->currentWidget(), b.blank);
        QVERIFY(settled(b));
        QVERIFY(b.preview->empty());
        QCOMPARE(b.note->text(), QString::fromUtf8("Crusader Squad : aucun modèle pour cette unité."));

        QCOMPARE(slurp(world->faction_zip), before);
        QCOMPARE(fs::last_write_time(world->faction_zip), mtime);
    }

    // A map bundle lists its maps with pieces and terrain types, and shows the first one from
    // above; an environment package shows its images as thumbnails.
    void lists_maps_and_images()
    {
        app::Browser b;
        QVERIFY(b.open(qpath(world->maps_zip)));
        QCOMPARE(rows(b.maps), 1);
        QCOMPARE(cell(b.maps, 0, 0), QString("Colline"));
        QCOMPARE(cell(b.maps, 0, 2), QString("3"));
        QCOMPARE(cell(b.maps, 0, 3), QString("hill 2, ruins 1"));
        QCOMPARE(b.views->currentWidget(), static_cast<QWidget*>(b.map_view));
        QCOMPARE(b.pkg.footprints.size(), std::size_t(2));
        QVERIFY(b.pkg.footprints[0].second.known);
        QCOMPARE(rows(b.models), 2);  // the terrain models, previewed like faction models
        b.tabs->setCurrentWidget(b.models);
        b.show_model(0);
        QVERIFY(settled(b));
        QVERIFY2(!b.preview->empty(), qPrintable(b.note->text()));

        QVERIFY(b.open(qpath(world->environment_zip)));
        QCOMPARE(b.images->count(), 2);
        QVERIFY(settled(b));
        QCOMPARE(b.images->item(0)->text(), QString::fromUtf8("skybox : Table"));
        QCOMPARE(b.images->item(1)->text(), QString::fromUtf8("tapis : Table"));
        for (int i = 0; i < 2; ++i) QVERIFY(!b.images->item(i)->icon().isNull());
        QCOMPARE(b.views->currentWidget(), static_cast<QWidget*>(b.image_view));
        const QImage shown = b.shown_image();
        QCOMPARE(shown.size(), QSize(256, 128));
        // The caption gives the image's own size.
        QVERIFY2(b.note->text().contains(QString::fromUtf8("256 × 128 px")), qPrintable(b.note->text()));
        b.images->setCurrentRow(1);
        QVERIFY(settled(b));
        QVERIFY2(b.note->text().contains(QString::fromUtf8("16 × 8 px")), qPrintable(b.note->text()));
        QVERIFY(shown.pixelColor(2, 2).blue() > 100 && shown.pixelColor(2, 2).red() < 40);
    }

    // A model converted without some of its child parts says which on its row, counts in the
    // status and among the problems; the title gives the faction as its source names it, or
    // the file-safe label of a package written before the name was kept.
    void shows_lost_parts_and_the_factions_name()
    {
        const fs::path dir = world->dir / "lost";
        fs::create_directories(dir);
        common::FactionManifest f;
        f.faction = "forceorg_Gros_mod_les";
        f.system = "wh40k-10e";
        f.faction_name = "Gros modèles";
        f.models.push_back({"000_Rhino.glb", "Rhino", true, "", {}, {}, 0, {"child0", "child2"}});
        f.models.push_back({"001_Whole.glb", "Whole", true, "", {}, {}, 0, {}});
        f.models.push_back({"002_Flat.glb", "Flat", false, "", {}, {}, 0, {"child1"}});
        f.untextured.push_back({"Flat", "002_Flat.glb", common::UntexturedReason::no_diffuse_url});
        const fs::path zip = dir / "forceorg_Gros_mod_les.zip";
        {
            common::ZipWriter z(zip);
            z.add_bytes("manifest.json", common::faction_manifest_text(f));
            for (const auto& m : f.models) z.add_bytes("models/" + m.glb, axes_glb());
            z.close();
        }
        app::Browser b;
        QVERIFY(b.open(qpath(zip)));
        QVERIFY(settled(b));
        QCOMPARE(b.title->text(), QString::fromUtf8("Faction : Gros modèles"));
        QCOMPARE(b.windowTitle(), QString::fromUtf8("Tesselbox — Gros modèles"));
        QCOMPARE(b.summary->text(), QString::fromUtf8("⚠ 3 modèles : 1 converti, 1 sans texture, 2 incomplets"));
        const std::pair<const char*, const char*> status_and_detail[] = {
            {"⚠ incomplet", "il manque 2 pièces, non téléchargées : child0, child2"},
            {"✓ converti", ""},
            {"⚠ incomplet, sans texture", "il manque 1 pièce, non téléchargée : child1 ; le modèle n'a pas d'image de texture"},
        };
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(cell(b.models, i, 1), QString::fromUtf8(status_and_detail[i].first));
            QCOMPARE(cell(b.models, i, 2), QString::fromUtf8(status_and_detail[i].second));
        }
        b.problems_only->setChecked(true);
        QCOMPARE(rows(b.models), 2);
        QCOMPARE(cell(b.models, 0, 0), QString("Rhino"));
        b.problems_only->setChecked(false);

        // Written before the faction's name was kept: its label stands in the title.
        f.faction_name.clear();
        const fs::path old = dir / "old.zip";
        {
            common::ZipWriter z(old);
            std::string text = common::faction_manifest_text(f);
            text.erase(text.rfind(",\n \"factionName\""), std::string::npos);
            z.add_bytes("manifest.json", text + "\n}");
            z.close();
        }
        QVERIFY(b.open(qpath(old)));
        QCOMPARE(b.title->text(), QString::fromUtf8("Faction : forceorg_Gros_mod_les"));

        // However many parts a package lists, ten are named.
        std::vector<std::string> many;
        for (int i = 0; i < 100000; ++i) many.push_back("child" + std::to_string(i));
        QCOMPARE(app::missing_parts_sentence(many),
                 QString::fromUtf8("il manque 100 000 pièces, non téléchargées : child0, child1, child2, child3, child4, "
                                   "child5, child6, child7, child8, child9, …"));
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

    // Packages made to hurt: each model listed with why it cannot be shown, in French; no file
    // outside the package opened, no pipe waited on, no image decoded beyond the budget.
    void survives_hostile_packages()
    {
        const fs::path dir = world->dir / "hostile";
        fs::create_directories(dir);
        QCOMPARE(::mkfifo((dir / "pipe").c_str(), 0600), 0);
        spit(dir / "secret.bin", std::string(4096, 'x'));
        const std::string bin = std::string(reinterpret_cast<const char*>(TRIANGLE), sizeof TRIANGLE);
        auto triangle = [&](auto change) {
            json g = {{"asset", {{"version", "2.0"}}},
                      {"scenes", {{{"nodes", {0}}}}},
                      {"nodes", {{{"mesh", 0}}}},
                      {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}}}}}}}}},
                      {"buffers", {{{"byteLength", 36}}}},
                      {"bufferViews", {{{"buffer", 0}, {"byteLength", 36}}}},
                      {"accessors", {{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}}}}};
            std::string padding;
            change(g, padding);
            return glb_file(g.dump(), bin + padding);
        };
        const std::string deep = glb_file("{\"asset\":{\"version\":\"2.0\"},\"extras\":" + std::string(16000, '[') +
                                              std::string(16000, ']') + "}",
                                          "");
        struct Bad {
            const char* glb;
            std::string bytes;
            unsigned mode;
            const char* reason;
        };
        const Bad bad[] = {
            {"000_deep.glb", deep, 0100644, "imbriqué"},
            {"001_huge.glb", triangle([](json& g, std::string& pad) {
                 g["buffers"][0]["byteLength"] = 943718400;  // 900 MiB declared in a 918 KB file
                 pad.assign(918 * 1024, '\0');
             }), 0100644, "le tampon annonce 943718400 octets"},
            {"002_lie.glb", triangle([](json& g, std::string&) { g["accessors"][0]["count"] = 4000000000u; }), 0100644,
             "l'accesseur annonce 4000000000"},
            {"003_fifo.glb", triangle([&](json& g, std::string&) { g["buffers"][0]["uri"] = (dir / "pipe").string(); }),
             0100644, "extérieur"},
            {"004_file.glb", triangle([](json& g, std::string&) { g["buffers"][0]["uri"] = "secret.bin"; }), 0100644,
             "extérieur"},
            {"005_pipe_entry.glb", triangle([](json&, std::string&) {}), 0010644, "pas un fichier ordinaire"},
        };
        json models = json::array();
        std::vector<RawEntry> entries;
        for (const Bad& m : bad) {
            models.push_back({{"glb", m.glb}, {"nickname", m.glb}, {"textured", true}, {"blend", ""}, {"mtllibs", json::array()}});
            entries.push_back({std::string("models/") + m.glb, m.bytes, m.mode});
        }
        entries.insert(entries.begin(), RawEntry{"manifest.json", json{{"faction", "hostile"}, {"system", ""}, {"models", models},
                                                                      {"mapping", nullptr}, {"skipped", json::array()},
                                                                      {"untextured", json::array()}}.dump()});
        write_raw_zip(dir / "hostile.zip", entries);
        QVERIFY(fs::file_size(dir / "hostile.zip") < 40000);

        app::Browser b;
        QVERIFY(b.open(qpath(dir / "hostile.zip")));
        QVERIFY(settled(b));
        QVERIFY2(b.summary->text().startsWith(QString::fromUtf8("⚠ 6 modèles : 6 GLB endommagés")), qPrintable(b.summary->text()));
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(cell(b.models, i, 1), QString::fromUtf8("⚠ GLB endommagé"));
            QCOMPARE(cell(b.models, i, 3), QString());  // no triangle count believed
            const QString tip = b.models->model()->index(i, 2).data(Qt::ToolTipRole).toString();
            QVERIFY2(tip.contains(QString::fromUtf8(bad[i].reason)), qPrintable(tip));
            b.show_model(i);
            QVERIFY(settled(b));
            QCOMPARE(b.views->currentWidget(), b.blank);
            QVERIFY(b.preview->empty());
            QVERIFY2(b.note->text().contains(QString::fromUtf8(bad[i].reason)), qPrintable(b.note->text()));
        }

        // A 46,000² progressive JPEG in a few kilobytes: refused from its header, with its size.
        std::string jpeg("\xFF\xD8\xFF\xC2\x00\x11\x08\xB3\xB0\xB3\xB0\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 21);
        jpeg += std::string(12000, '\x55');
        write_raw_zip(dir / "sky.zip",
                      {{"skybox_0.jpg", jpeg},
                       {"manifest.json", json{{"type", "environment"},
                                              {"skyboxes", {{{"file", "skybox_0.jpg"}, {"name", "Ciel"}, {"sourceUrl", "x"}}}},
                                              {"mats", json::array()}}.dump()}});
        QVERIFY(b.open(qpath(dir / "sky.zip")));
        QVERIFY(settled(b));
        QString note = b.note->text();
        note.remove(QChar(0x202F)).remove(QChar(0xA0));
        QVERIFY2(note.contains(QString::fromUtf8("Image trop grande pour être affichée (46000 × 46000 px, JPEG progressif)")),
                 qPrintable(note));
        QVERIFY(b.shown_image().isNull());
        QVERIFY(b.images->item(0)->text().contains(QString::fromUtf8("⚠ non affichable")));
        b.problems_only->setChecked(true);  // the image list is filtered by the same rules
        QVERIFY(!b.images->item(0)->isHidden());
        b.filter->setText("nuage");
        QVERIFY(b.images->item(0)->isHidden());
        b.filter->clear();
        b.problems_only->setChecked(false);
        QCOMPARE(slurp(dir / "secret.bin"), std::string(4096, 'x'));

        // A big baseline JPEG is decoded at about the size shown; its own size is told.
        QImage wide(4096, 2048, QImage::Format_RGB888);
        wide.fill(QColor(30, 120, 60));
        QByteArray jpg;
        QBuffer out(&jpg);
        out.open(QIODevice::WriteOnly);
        QVERIFY(wide.save(&out, "JPEG"));
        const app::LoadedImage shown = app::decode_image(jpg.toStdString(), 512);
        QCOMPARE(shown.error, QString());
        QCOMPARE(shown.size, QSize(4096, 2048));
        QCOMPARE(shown.image.size(), QSize(512, 256));
        // So is a big PNG, read row by row.
        QImage tall(1000, 2000, QImage::Format_RGB888);
        tall.fill(QColor(200, 30, 30));
        const app::LoadedImage png = app::decode_image(png_bytes(tall), 100);
        QCOMPARE(png.error, QString());
        QCOMPARE(png.size, QSize(1000, 2000));
        QCOMPARE(png.image.size(), QSize(50, 100));
        QCOMPARE(png.image.pixelColor(25, 50).red(), 200);
    }

    // Images too big to be decoded whole for display are decoded scaled: an interlaced PNG
    // from its last pass, a lossy WebP by libwebp as it decodes; thumbnails too. A lossless
    // WebP of that size is refused from its header, before any decoder runs.
    void shows_big_images_scaled()
    {
        const fs::path dir = world->dir / "big_images";
        fs::create_directories(dir);
        // 16384²: two colours left and right, changing every 16 rows.
        const std::uint8_t palette[4][3] = {{200, 40, 40}, {40, 40, 200}, {40, 180, 40}, {230, 230, 230}};
        auto colour = [&](int i) { return QColor(palette[i][0], palette[i][1], palette[i][2]).rgb(); };
        auto index = [](std::uint32_t x, std::uint32_t y) { return ((y / 16) % 2 ? 2 : 0) + (x >= 8192 ? 1 : 0); };
        const std::string png = interlaced_png(16384, 16384, [&](std::uint32_t y, std::vector<std::uint8_t>& row) {
            std::fill(row.begin(), row.begin() + 8192, std::uint8_t(index(0, y)));
            std::fill(row.begin() + 8192, row.end(), std::uint8_t(index(8192, y)));
        }, palette);
        QVERIFY(png.size() < 300000);
        const app::LoadedImage big = app::decode_image(png, app::DISPLAY_SIDE);
        QCOMPARE(big.error, QString());
        QCOMPARE(big.size, QSize(16384, 16384));
        QCOMPARE(big.image.size(), QSize(2048, 2048));
        int wrong = 0;
        for (int y = 0; y < 2048; ++y)
            for (int x = 0; x < 2048; ++x) wrong += big.image.pixel(x, y) != colour(index(std::uint32_t(x) * 8, std::uint32_t(y) * 8));
        QCOMPARE(wrong, 0);
        // As a thumbnail each block mixes bands: each half averages its two colours.
        const app::LoadedImage small = app::decode_image(png, 160);
        QCOMPARE(small.image.size(), QSize(159, 159));
        for (int half : {0, 1}) {
            double sum[3] = {0, 0, 0};
            int n = 0;
            for (int y = 0; y < 159; ++y)
                for (int x = half ? 81 : 0; x < (half ? 159 : 78); ++x, ++n) {
                    const QColor c = small.image.pixelColor(x, y);
                    sum[0] += c.red(), sum[1] += c.green(), sum[2] += c.blue();
                }
            for (int ch = 0; ch < 3; ++ch)
                QVERIFY2(std::abs(sum[ch] / n - (palette[half][ch] + palette[half + 2][ch]) / 2.0) < 8,
                         qPrintable(QString("half %1 channel %2: %3").arg(half).arg(ch).arg(sum[ch] / n)));
        }

        // 8200² lossy WebP, four greys: whole, 269 Mo of pixels; scaled, a few rows.
        const int luma[4] = {50, 110, 170, 230};
        const std::string webp = lossy_webp(8200, 8200, [&](int x, int y) { return std::uint8_t(luma[(y >= 4100) * 2 + (x >= 4100)]); });
        const app::LoadedImage photo = app::decode_image(webp, app::DISPLAY_SIDE);
        QCOMPARE(photo.error, QString());
        QCOMPARE(photo.size, QSize(8200, 8200));
        QCOMPARE(photo.image.size(), QSize(2048, 2048));
        for (int q = 0; q < 4; ++q)
            for (int y = (q / 2) * 1024 + 8; y < (q / 2) * 1024 + 1016; y += 37)
                for (int x = (q % 2) * 1024 + 8; x < (q % 2) * 1024 + 1016; x += 37) {
                    const QColor c = photo.image.pixelColor(x, y);
                    const int grey = int(std::lround(1.164 * (luma[q] - 16)));
                    QVERIFY2(std::abs(c.red() - grey) < 8 && std::abs(c.green() - grey) < 8 && std::abs(c.blue() - grey) < 8,
                             qPrintable(QString("%1,%2: %3 for %4").arg(x).arg(y).arg(c.name()).arg(grey)));
                }

        // A lossless WebP keeps its whole image while decoding: 16383² is refused from its head.
        std::string lossless = std::string("RIFF") + std::string(4, '\0') + "WEBPVP8L" + std::string(4, '\0') + '\x2F';
        const std::uint32_t bits = 16382u | 16382u << 14;
        lossless.append(reinterpret_cast<const char*>(&bits), 4);
        lossless += std::string(64, '\0');
        const app::LoadedImage refused = app::decode_image(lossless, app::DISPLAY_SIDE);
        QVERIFY(refused.image.isNull());
        QVERIFY2(QString(refused.error).remove(QChar(0x202F)).remove(QChar(0xA0))
                     .startsWith(QString::fromUtf8("Image trop grande pour être affichée (16383 × 16383 px, WebP sans perte)")),
                 qPrintable(refused.error));

        // In the browser: both shown scaled and with thumbnails, the lossless one marked.
        json skies = json::array();
        std::vector<RawEntry> entries = {{"skybox_png.png", png}, {"skybox_webp.webp", webp}, {"skybox_lossless.webp", lossless}};
        for (const RawEntry& e : entries) skies.push_back({{"file", e.name}, {"name", e.name}, {"sourceUrl", "x"}});
        entries.push_back({"manifest.json", json{{"type", "environment"}, {"skyboxes", skies}, {"mats", json::array()}}.dump()});
        write_raw_zip(dir / "big.zip", entries);
        app::Browser b;
        QVERIFY(b.open(qpath(dir / "big.zip")));
        QVERIFY(QTest::qWaitFor([&] { return !b.loading() && b.thumbnails_pending() == 0; }, 120000));
        for (int i = 0; i < 3; ++i) {
            b.show_image(i);
            QVERIFY(QTest::qWaitFor([&] { return !b.loading(); }, 60000));
            const bool shown = i < 2;
            QCOMPARE(b.shown_image().size(), shown ? QSize(2048, 2048) : QSize(0, 0));
            QCOMPARE(b.images->item(i)->icon().isNull(), !shown);
            QCOMPARE(b.images->item(i)->text().contains(QString::fromUtf8("non affichable")), !shown);
        }
    }

    // Columns sort by value, the filter box keeps the rows holding its words (accents aside),
    // "seulement les problèmes" keeps the rows that show one; the row chosen is the one shown.
    void sorts_and_filters()
    {
        app::Browser b;
        QVERIFY(b.open(qpath(world->faction_zip)));
        QVERIFY(settled(b));
        auto names = [&](const QTableView* t) {
            QStringList out;
            for (int i = 0; i < rows(t); ++i) out << cell(t, i, 0);
            return out.join(",");
        };
        struct Sort {
            int column;
            Qt::SortOrder order;
            const char* names;
        };
        const Sort sorts[] = {{3, Qt::DescendingOrder, "Spider,Hill,Grille,Rhino"},  // triangles: 1 368, 46, 36, none
                              {3, Qt::AscendingOrder, "Rhino,Grille,Hill,Spider"},
                              {0, Qt::AscendingOrder, "Grille,Hill,Rhino,Spider"},
                              {4, Qt::DescendingOrder, "Spider,Grille,Hill,Rhino"}};  // size
        for (const Sort& s : sorts) {
            b.models->sortByColumn(s.column, s.order);
            QCOMPARE(names(b.models), QString(s.names));
        }
        b.models->setCurrentIndex(b.models->model()->index(0, 0));  // Spider, last in the model's order
        QVERIFY(settled(b));
        QVERIFY2(b.note->text().contains(QString::fromUtf8("Spider — ")), qPrintable(b.note->text()));

        struct Filter {
            const char* words;
            bool problems;
            const char* names;
        };
        const Filter filters[] = {{"spi", false, "Spider"},
                                  {"telechargement", false, "Rhino"},  // the detail's "téléchargement"
                                  {"GLB converti", false, "Spider,Grille"},
                                  {"", true, "Hill,Rhino"},
                                  {"hill", true, "Hill"},
                                  {"rien de tel", false, ""}};
        b.models->sortByColumn(-1, Qt::AscendingOrder);
        for (const Filter& f : filters) {
            b.filter->setText(QString::fromUtf8(f.words));
            b.problems_only->setChecked(f.problems);
            QCOMPARE(names(b.models), QString(f.names));
        }
        b.filter->clear();
        b.problems_only->setChecked(true);
        QCOMPARE(names(b.mapping), QString("Crusader Squad"));  // the unit without a model
        b.problems_only->setChecked(false);
        QCOMPARE(rows(b.mapping), 3);
    }

    // Fichier's entries and keys: Esc and Fermer close the browser, which remembers its size
    // and splitter; Quitter closes every window; Récents lists what was opened, last first.
    void menus_keys_and_memory()
    {
        auto action = [](QWidget* w, const char* text) {
            for (QAction* a : w->findChildren<QAction*>())
                if (a->text().remove('&') == QString::fromUtf8(text)) return a;
            return static_cast<QAction*>(nullptr);
        };
        auto* b = new app::Browser();
        b->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<app::Browser> alive(b);
        const struct {
            const char* text;
            QKeySequence keys;
        } entries[] = {{"Ouvrir un paquet…", QKeySequence(Qt::CTRL | Qt::Key_O)}, {"Fermer", QKeySequence(Qt::CTRL | Qt::Key_W)},
                       {"Quitter\tCtrl+Q", QKeySequence()}, {"Ouvrir le dossier", QKeySequence()},
                       {"Fil de fer", QKeySequence(Qt::Key_F)}, {"Copier l'image de la vue", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C)},
                       {"Enregistrer l'image de la vue…", QKeySequence(Qt::CTRL | Qt::Key_S)}};
        for (const auto& e : entries) {
            QAction* a = action(b, e.text);
            QVERIFY2(a, e.text);
            QCOMPARE(a->shortcut(), e.keys);
        }
        QVERIFY(b->open(qpath(world->maps_zip)));
        QVERIFY(b->open(qpath(world->faction_zip)));
        QVERIFY(settled(*b));
        b->show();
        b->resize(900, 600);
        b->split->setSizes({300, 580});
        const QList<int> sizes = b->split->sizes();
        QTest::keyClick(b, Qt::Key_Escape);
        QTRY_VERIFY(!alive);

        app::Browser again;
        QCOMPARE(again.size(), QSize(900, 600));
        again.show();
        QTRY_COMPARE(again.split->sizes(), sizes);
        const QList<QAction*> recent = again.recent->actions();
        QVERIFY(recent.size() >= 2);
        QCOMPARE(recent[0]->text(), QString("forceorg_Black_Templars.zip"));
        QCOMPARE(recent[1]->text(), QString("ForceOrg_Maps.map.zip"));
        recent[1]->trigger();
        QVERIFY(again.pkg.kind == package::Kind::map_bundle);

        // Fermer closes the browser alone; Quitter closes the other windows first.
        QWidget main;
        main.show();
        again.show();
        action(&again, "Fermer")->trigger();
        QVERIFY(!again.isVisible());
        QVERIFY(main.isVisible());
        again.show();
        action(&again, "Quitter\tCtrl+Q")->trigger();
        QVERIFY(!main.isVisible());
        QVERIFY(!again.isVisible());
    }

    // The 3D view's keys: arrows turn, + and − zoom, 0 frames again; the wireframe toggle.
    void viewer_keys()
    {
        app::Browser b;
        QVERIFY(b.open(qpath(world->axes_zip)));
        QVERIFY(settled(b));
        app::Preview* p = b.preview;
        const float yaw = p->yaw, pitch = p->pitch, distance = p->distance;
        QTest::keyClick(p, Qt::Key_Left);
        QCOMPARE(p->yaw, yaw + 15);
        QTest::keyClick(p, Qt::Key_Up);
        QCOMPARE(p->pitch, pitch + 10);
        QTest::keyClick(p, Qt::Key_Plus);
        QVERIFY(p->distance < distance);
        QTest::keyClick(p, Qt::Key_Minus);
        QTest::keyClick(p, Qt::Key_Minus);
        QVERIFY(p->distance > distance);
        QTest::keyClick(p, Qt::Key_0);
        QCOMPARE(p->yaw, yaw);
        QCOMPARE(p->distance, distance);
        b.act_wireframe->setChecked(true);
        QVERIFY(p->wireframe());
    }

    // Counts in the right number, long texts cut between words.
    void french_texts()
    {
        QCOMPARE(app::count(0, "modèle", "modèles"), QString::fromUtf8("0 modèle"));
        QCOMPARE(app::count(1, "triangle", "triangles"), QString::fromUtf8("1 triangle"));
        QCOMPARE(app::count(2, "modèle", "modèles"), QString::fromUtf8("2 modèles"));
        QCOMPARE(app::count(1234, "modèle", "modèles").remove(QChar(0x202F)).remove(QChar(0xA0)), QString::fromUtf8("1234 modèles"));
        const QString text = QString::fromUtf8("Écriture du ZIP non sécurisée impossible : disque plein");
        const struct {
            int limit;
            const char* expected;
        } cuts[] = {{80, "Écriture du ZIP non sécurisée impossible : disque plein"},
                    {30, "Écriture du ZIP non sécurisée…"},
                    {24, "Écriture du ZIP non…"},
                    {8, "Écritur…"}};  // one word longer than half the room: cut inside it
        for (const auto& c : cuts) QCOMPARE(app::shortened(text, c.limit), QString::fromUtf8(c.expected));
        QCOMPARE(app::reason_sentence(common::UntexturedReason::diffuse_unavailable),
                 QString::fromUtf8("l'image de texture n'a pas pu être obtenue"));
        // Library texts older packages stored in English are shown in French; others as stored.
        const struct {
            const char* stored;
            const char* shown;
        } messages[] = {
            {"GLB illisible : Insufficient Chunk1(BIN) data size.", "GLB illisible : bloc binaire du GLB trop court."},
            {"PNG : invalid IHDR chunk size", "PNG : taille du bloc IHDR invalide"},
            {"Erreur réseau (https://x.test/a.obj) : Couldn't resolve host name", "Erreur réseau (https://x.test/a.obj) : nom d'hôte introuvable"},
            {"HTTP 404 (https://x.test/a.obj)", "HTTP 404 (https://x.test/a.obj)"},
            {"Something no library says", "Something no library says"},
        };
        for (const auto& m : messages) QCOMPARE(app::stored_message(m.stored), QString::fromUtf8(m.shown));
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
        QVERIFY(browser()->pkg.kind == package::Kind::map_bundle);

        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(qpath(world->faction_zip))});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&a, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&a, &drop);
        QVERIFY(browser()->pkg.kind == package::Kind::faction);
        // Quitter in the main window ends the program: the browser closes with it.
        a.show();
        a.act_quit->trigger();
        QVERIFY(!a.isVisible());
        QVERIFY(!browser());
    }

    // ---- on a real display ----

    // The asymmetric model seen on the screen: drawn, upright, not mirrored; the mouse turns it.
    void screen_axes_upright_not_mirrored()
    {
        app::Browser* b = app::open_package(qpath(world->axes_zip));
        QVERIFY(QTest::qWaitForWindowExposed(b));
        QVERIFY(settled(*b));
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
        const std::string win = run_text({"xdotool", "search", "--name", "Tesselbox — axes"});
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

        // "Copier l'image de la vue" copies what the view shows; the wireframe leaves the faces empty.
        const QImage copied = b->view_image();
        QVERIFY(blob(copied, 'r').count > 100 && blob(copied, 'g').count > 100);
        b->act_wireframe->setChecked(true);
        QTest::qWait(300);
        const QImage wire = on_screen(b->preview);
        save_shot(wire, "axes_wireframe.png");
        QVERIFY2(blob(wire, 'g').count < green.count / 2 && blob(wire, 'g').count > 5,
                 qPrintable(QString("%1 %2").arg(blob(wire, 'g').count).arg(green.count)));
        b->act_wireframe->setChecked(false);

        // Frames are drawn away from the window: asked for faster than drawn, the last view
        // asked for is the one that stays; a resized view gets a frame of its new size.
        QVERIFY(settled(*b));
        for (int i = 0; i < 12; ++i) QTest::keyClick(b->preview, Qt::Key_Left);  // back by 180°
        QVERIFY(settled(*b));
        QTest::qWait(200);
        img = b->view_image();
        QVERIFY(blob(img, 'r').x > blob(img, 'w').x + 20);
        b->resize(b->width() - 150, b->height() - 90);
        QVERIFY(QTest::qWaitFor([&] { return b->preview->frame_image().size() == b->preview->size() * b->preview->devicePixelRatioF(); }, 5000));
        QVERIFY(settled(*b));
        img = on_screen(b->preview);
        QVERIFY(blob(img, 'r').count > 100 && blob(img, 'g').count > 100);
        b->close();
    }

    // "tesselbox FILE.zip": the program opens its window and the browser on that package.
    void screen_command_line_opens_package()
    {
        QProcess gui;
        gui.start(TESSELBOX_GUI, {qpath(world->axes_zip)});
        QVERIFY(gui.waitForStarted());
        std::string win;
        QVERIFY(QTest::qWaitFor([&] { return !(win = run_text({"xdotool", "search", "--onlyvisible", "--name", "Tesselbox — axes"})).empty(); }, 20000));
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
        // Ctrl+Q in the browser ends the program, its main window included.
        run_text({"xdotool", "windowactivate", "--sync", QString::fromStdString(win).split('\n').first(), "key", "ctrl+q"});
        const bool ended = gui.waitForFinished(10000);
        if (!ended) {
            gui.kill();
            gui.waitForFinished();
        }
        QVERIFY2(ended, "Ctrl+Q in the browser did not end the program");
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
            QVERIFY(settled(*b));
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
        QVERIFY(settled(*b));
        QTest::qWait(300);
        const QImage view = on_screen(b->preview);
        int orange = 0;
        for (int y = 0; y < view.height(); ++y)
            for (int x = 0; x < view.width(); ++x) {
                const QColor c = view.pixelColor(x, y);
                orange += c.red() > 120 && c.red() > c.green() + 30 && c.green() > c.blue() + 20;
            }
        QVERIFY(orange > 200);

        // Sorted by triangles, then only the problems: what a person sees of the list.
        b->resize(1280, 760);
        b->models->sortByColumn(3, Qt::DescendingOrder);
        QTest::qWait(300);
        save_shot(on_screen(b), "sorted.png");
        QCOMPARE(cell(b->models, 0, 0), QString("Spider"));
        b->problems_only->setChecked(true);
        b->filter->setText("hill");
        QTest::qWait(300);
        save_shot(on_screen(b), "filtered.png");
        QCOMPARE(rows(b->models), 1);
        b->filter->clear();
        b->problems_only->setChecked(false);
        b->models->sortByColumn(-1, Qt::AscendingOrder);
        b->close();
    }

    // Not a test run by ctest: how long the UI thread stays blocked while the browser opens
    // and shows big images and big models (a timer that should tick every 10 ms records its
    // longest gap). Run it on a real display: scripts/on-display.sh tesselbox_browser_tests
    // probe_freezes. Prints the worst stall of each step.
    void probe_freezes()
    {
        const fs::path dir = world->dir / "big";
        fs::create_directories(dir);
        auto big_png = [](int side) {
            QImage image(side, side, QImage::Format_RGB888);
            QPainter p(&image);
            QLinearGradient g(0, 0, side, side);
            g.setColorAt(0, QColor(20, 40, 120));
            g.setColorAt(1, QColor(180, 230, 255));
            p.fillRect(image.rect(), g);
            p.end();
            return png_bytes(image);
        };
        json skies = json::array();
        std::vector<RawEntry> entries;
        for (int side : {16384, 8192, 4096}) {
            const std::string name = "skybox_" + std::to_string(side) + ".png";
            entries.push_back({name, big_png(side)});
            skies.push_back({{"file", name}, {"name", std::to_string(side)}, {"sourceUrl", "x"}});
        }
        entries.push_back({"manifest.json", json{{"type", "environment"}, {"skyboxes", skies}, {"mats", json::array()}}.dump()});
        write_raw_zip(dir / "images.zip", entries);
        // Those decoded scaled as they are read: a 16384² interlaced PNG, a 16383² lossy WebP.
        const std::uint8_t palette[4][3] = {{20, 40, 120}, {180, 230, 255}, {60, 90, 160}, {230, 230, 230}};
        const std::string interlaced = interlaced_png(16384, 16384, [](std::uint32_t y, std::vector<std::uint8_t>& row) {
            for (std::size_t x = 0; x < row.size(); ++x) row[x] = std::uint8_t((x / 2048 + y / 2048) % 4);
        }, palette);
        const std::string lossy = lossy_webp(16383, 16383, [](int x, int y) { return std::uint8_t(40 + (x / 2048 + y / 2048) * 10); });
        write_raw_zip(dir / "scaled.zip",
                      {{"skybox_interlaced.png", interlaced}, {"skybox_lossy.webp", lossy},
                       {"manifest.json", json{{"type", "environment"},
                                              {"skyboxes", {{{"file", "skybox_interlaced.png"}, {"name", "png"}, {"sourceUrl", "x"}},
                                                            {{"file", "skybox_lossy.webp"}, {"name", "webp"}, {"sourceUrl", "x"}}}},
                                              {"mats", json::array()}}.dump()}});

        // Big models: a grid of many triangles, 40 MB and 200 MB of vertices and indices.
        auto big_glb = [](std::size_t side) {
            std::string bin;
            for (std::size_t z = 0; z <= side; ++z)
                for (std::size_t x = 0; x <= side; ++x) {
                    const float v[3] = {float(x), float((x * 7 + z * 3) % 5) * 0.2f, float(z)};
                    bin.append(reinterpret_cast<const char*>(v), 12);
                }
            const std::size_t vertices = (side + 1) * (side + 1);
            std::size_t indices = 0;
            for (std::size_t z = 0; z < side; ++z)
                for (std::size_t x = 0; x < side; ++x) {
                    const std::uint32_t a = std::uint32_t(z * (side + 1) + x), b = a + 1, c = a + std::uint32_t(side) + 1, d = c + 1;
                    for (std::uint32_t i : {a, c, b, b, c, d}) bin.append(reinterpret_cast<const char*>(&i), 4);
                    indices += 6;
                }
            json g = {{"asset", {{"version", "2.0"}}}, {"scenes", {{{"nodes", {0}}}}}, {"nodes", {{{"mesh", 0}}}},
                      {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}}}, {"indices", 1}}}}}}},
                      {"buffers", {{{"byteLength", bin.size()}}}},
                      {"bufferViews", {{{"buffer", 0}, {"byteLength", vertices * 12}},
                                       {{"buffer", 0}, {"byteOffset", vertices * 12}, {"byteLength", indices * 4}}}},
                      {"accessors", {{{"bufferView", 0}, {"componentType", 5126}, {"count", vertices}, {"type", "VEC3"}},
                                     {{"bufferView", 1}, {"componentType", 5125}, {"count", indices}, {"type", "SCALAR"}}}}};
            return glb_file(g.dump(), bin);
        };
        json models = json::array();
        std::vector<RawEntry> glbs;
        int n = 0;
        for (std::size_t side : {1000, 2300, 1000, 2300}) {
            const std::string name = std::to_string(n++) + "_grid.glb";
            glbs.push_back({"models/" + name, big_glb(side)});
            models.push_back({{"glb", name}, {"nickname", name}, {"textured", false}, {"blend", ""}, {"mtllibs", json::array()}});
        }
        glbs.insert(glbs.begin(), RawEntry{"manifest.json", json{{"faction", "big"}, {"system", ""}, {"models", models},
                                                                 {"mapping", nullptr}, {"skipped", json::array()},
                                                                 {"untextured", json::array()}}.dump()});
        write_raw_zip(dir / "models.zip", glbs);
        glbs.clear();

        QElapsedTimer clock;
        qint64 last = 0, worst = 0;
        QTimer probe;
        probe.setInterval(10);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            worst = std::max(worst, now - last);
            last = now;
        });
        auto measure = [&](const char* step, auto action) {
            QTest::qWait(50);
            clock.start();
            last = 0;
            worst = 0;
            probe.start();
            action();
            probe.stop();
            std::printf("stall: %-44s worst %4lld ms over %6lld ms\n", step, static_cast<long long>(worst),
                        static_cast<long long>(clock.elapsed()));
            std::fflush(stdout);
        };
        app::Browser* b = app::open_package(qpath(world->axes_zip));
        QVERIFY(QTest::qWaitForWindowExposed(b));
        // Settled, and the view's paints that follow (the 3D view draws at the next event) seen too.
        auto wait_settled = [&] { QVERIFY(QTest::qWaitFor([&] { return !b->loading() && b->thumbnails_pending() == 0; }, 120000)); QTest::qWait(800); };
        measure("open images.zip (16K, 8K, 4K PNG)", [&] { b->open(qpath(dir / "images.zip")); wait_settled(); });
        for (int i = 0; i < 3; ++i)
            measure(i == 0 ? "select the 16384² image" : i == 1 ? "select the 8192² image" : "select the 4096² image", [&] {
                b->images->setCurrentRow(i);
                wait_settled();
            });
        save_shot(on_screen(b), "big_image.png");
        measure("open scaled.zip (interlaced PNG, WebP)", [&] { b->open(qpath(dir / "scaled.zip")); wait_settled(); });
        measure("select the 16383² WebP", [&] {
            b->images->setCurrentRow(1);
            wait_settled();
        });
        save_shot(on_screen(b), "big_webp.png");
        measure("open models.zip (40 and 200 MB GLBs)", [&] { b->open(qpath(dir / "models.zip")); wait_settled(); });
        for (int i = 1; i < 4; ++i)
            measure("select a big model", [&] {
                b->show_model(i);
                wait_settled();
            });
        save_shot(on_screen(b), "big_model.png");
        measure("turn, zoom, wireframe the 10.6 M model", [&] {
            b->preview->setFocus();
            for (int i = 0; i < 6; ++i) {
                QTest::keyClick(b->preview, i % 3 == 2 ? Qt::Key_Plus : Qt::Key_Left);
                QTest::qWait(30);
            }
            b->act_wireframe->setChecked(true);
            wait_settled();
        });
        save_shot(on_screen(b), "big_model_wireframe.png");
        measure("back to faces", [&] {
            b->act_wireframe->setChecked(false);
            wait_settled();
        });
        measure("resize the window", [&] {
            b->resize(1000, 640);
            wait_settled();
            b->resize(1280, 760);
            wait_settled();
        });
        measure("hold Down through the models", [&] {
            b->models->setFocus();
            for (int i = 0; i < 8; ++i) {
                QTest::keyClick(b->models, i < 4 ? Qt::Key_Down : Qt::Key_Up);
                QTest::qWait(30);
            }
            wait_settled();
        });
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
