// The map bundle end to end: a mod written here from real OBJ files and images served over
// loopback, built into a ZIP that is read back entry by entry, every GLB checked by the glTF
// validator; the `maps` command's scan, console lines and exit statuses.
#include <gtest/gtest.h>

#include <cstdlib>

#include "convert/convert.h"
#include "maps/maps.h"
#include "support/support.h"

namespace {

namespace bm = build_maps;
namespace fs = std::filesystem;
using common::json;
using namespace testing_support;

std::string fixture(const std::string& name) { return slurp(fixtures_dir() / name); }

// A placed mesh object; the transform holds only what is given.
json piece(const std::string& mesh, const std::string& nick, json transform = json::object(),
           const std::string& diffuse = "")
{
    json cm = {{"MeshURL", mesh}};
    if (!diffuse.empty()) cm["DiffuseURL"] = diffuse;
    return json{{"Nickname", nick}, {"Transform", std::move(transform)}, {"CustomMesh", cm}};
}

json card(const std::string& nick, const std::vector<std::string>& blocks, const std::string& size_line = "")
{
    std::string lua = size_line + "\nlocal objectJSONs = {\n";
    for (const auto& b : blocks) lua += "[[" + b + "]],\n";
    return json{{"Name", "Card"}, {"Nickname", nick}, {"LuaScript", lua + "}\n"}};
}

json bag(const std::string& nick, json cards)
{
    return json{{"Name", "Bag"}, {"Nickname", nick}, {"ContainedObjects", std::move(cards)}};
}

// The loopback server and the mod that points at it:
//   General:     "Alpha" (board with a diffuse, a hill, an invalid block, two boxes tilted 89.7
//                and 90.2), an unnamed card (the same board, the hill named at last)
//   Competitive: "Orphans" (only a mesh that fails), "Bad mat" (a board whose diffuse fails, a box)
//   Thematic:    "Bad mat again" (the same), "Spider mat" (a board without diffuse, then one with
//                a JPEG diffuse, a hill)
struct Fixture {
    TestServer srv;
    TempDir dir;
    fs::path mod;

    Fixture()
    {
        srv.serve("/hill.obj", fixture("obj/terrain_hill_gentle_large.obj"), "text/plain");
        srv.serve("/box.obj", fixture("assimp/box.obj"), "text/plain");
        srv.serve("/hex.obj", fixture("obj/two-hexes-model.obj"), "text/plain");
        srv.serve("/hex.png", fixture("obj/two-hexes-example.png"), "image/png");
        srv.serve("/spider.jpg", fixture("assimp/SpiderTex.jpg"), "image/jpeg");
        srv.status("/missing.obj", 404);
        srv.status("/broken.png", 404);

        const json board_scale = {{"scaleX", 20}, {"scaleY", 20}, {"scaleZ", 20}};
        auto board = [&](const std::string& diffuse) {
            return piece(srv.url("/hex.obj"), "Board", board_scale, diffuse.empty() ? "" : srv.url(diffuse)).dump();
        };
        const std::string hill_unnamed =
            piece(srv.url("/hill.obj"), "",
                  {{"posX", 12.34565}, {"posY", 1.00005}, {"posZ", -3}, {"rotY", 45.12345}})
                .dump();
        const std::string box_a =
            piece(srv.url("/box.obj"), "", {{"posX", 10}, {"rotX", 89.7}, {"scaleX", 1}, {"scaleY", 0.5}, {"scaleZ", 2}})
                .dump();
        const std::string box_b = piece(srv.url("/box.obj"), "Ruined Wall", {{"posX", -10}, {"rotX", 90.2}}).dump();
        const std::string bunker = piece(srv.url("/box.obj"), "Bunker", {{"posX", 7}}).dump();

        json objects = json::array({
            bag("Thematic Maps",
                json::array({card("Bad mat again", {board("/broken.png"), bunker}),
                             card("Spider mat", {board(""), board("/spider.jpg"),
                                                 piece(srv.url("/hill.obj"), "Forest hill").dump()})})),
            bag("General Balanced Maps",
                json::array({card("Alpha", {board("/hex.png"), hill_unnamed, R"({"broken": )", box_a, box_b},
                                  "scale = {x=44, y=1, z=30}"),
                             card("", {board("/hex.png"), piece(srv.url("/hill.obj"), "[b]Hill of Bones[/b]").dump()})})),
            bag("Competitive Format Maps",
                json::array({card("Orphans", {piece(srv.url("/missing.obj"), "Lost Crate").dump()}),
                             card("Bad mat", {board("/broken.png"), bunker})})),
        });
        mod = dir / "mod.json";
        spit(mod, json{{"SaveName", "ForceOrg"}, {"ObjectStates", objects}}.dump());
    }
};

TEST(MapBundle, BuildsTheWholeBundle)
{
    Fixture f;
    TempDir tmp;
    common::Config config;
    config.temp_dir = tmp.path;  // to find the work folder afterwards
    Heard heard;
    const std::vector<std::string>& reports = heard.lines;
    const fs::path out = f.dir / "out.map.zip";
    bm::MapBundleResult r = bm::build(config, f.mod.string(), out, heard.reporter());

    EXPECT_EQ(r.out, out);
    EXPECT_EQ((std::vector<int>{r.maps, r.models, r.mats, r.skipped, r.dropped, r.board}),
              (std::vector<int>{5, 3, 2, 1, 1, 6}));
    // The broken mat, tried once for each map that uses it: both failure lines handed back.
    ASSERT_EQ(r.mat_failures.size(), 2u);
    for (const std::string& line : r.mat_failures)
        EXPECT_EQ(line.rfind("  ⚠ échec " + f.srv.url("/broken.png") + " : Erreur HTTP 404", 0), 0u) << line;

    // Progress: the opening line, one per pool entry (and the failure, and the diffuse that could
    // not be had), the mats' failures outside the count, the ZIP, the summary.
    std::vector<std::string> expected = {
        "0/8 6 maps, 8 identités distinctes à convertir…",
        "0/8 Modèle 1/8 : Board",
        "1/8 Modèle 2/8 : Hill of Bones",
        "2/8 Modèle 3/8 : Ruined Wall",
        "3/8 Modèle 4/8 : Lost Crate",
        "3/8 ⚠ échec téléchargement Lost Crate : ",
        "4/8 Modèle 5/8 : Board",
        "4/8 ⚠ diffuse non téléchargé : Erreur HTTP 404 (introuvable)",
        "5/8 Modèle 6/8 : Bunker",
        "6/8 Modèle 7/8 : Board",
        "7/8 Modèle 8/8 : Board",
        "  ⚠ échec " + f.srv.url("/broken.png") + " : Erreur HTTP 404",
        "  ⚠ échec " + f.srv.url("/broken.png") + " : Erreur HTTP 404",
        "8/8 Création du zip…",
        "8/8 Terminé : 5 maps, 3/8 terrains, 2 tapis (1 échoués, 1 orphelines, 6 plateaux) -> " + out.string(),
    };
    ASSERT_EQ(reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::string got = reports[i];
        if (i == 5 || i == 11 || i == 12) got = got.substr(0, expected[i].size());  // the downloader's own message follows
        EXPECT_EQ(got, expected[i]);
    }
    EXPECT_EQ(heard.kinds[5], common::ReportKind::failure);
    EXPECT_EQ(heard.kinds[7], common::ReportKind::warning);
    EXPECT_EQ(heard.kinds[11], common::ReportKind::failure);

    // Mats: the shared one downloaded once, the failing one tried again for its second map.
    EXPECT_EQ(f.srv.hits("/hex.png"), 2);     // the board's diffuse, then the mat
    EXPECT_EQ(f.srv.hits("/broken.png"), 3);  // the diffuse (404 stops at once), two mat attempts
    EXPECT_EQ(f.srv.hits("/spider.jpg"), 2);

    auto entries = read_zip(out);
    std::vector<std::string> names;
    for (const auto& e : entries) {
        names.push_back(e.name);
        EXPECT_EQ(e.method, 8) << e.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "models/001_Hill_of_Bones.glb",
                                               "models/002_Ruined_Wall.glb", "models/005_Bunker.glb", "mats/000.png",
                                               "mats/001.jpg"}));
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[4].data, fixture("obj/two-hexes-example.png"));
    EXPECT_EQ(entries[5].data, fixture("assimp/SpiderTex.jpg"));
    for (std::size_t i = 1; i <= 3; ++i) {
        fs::path glb = f.dir / "check.glb";
        spit(glb, entries[i].data);
        ValidatorReport v = validate_glb(glb);
        EXPECT_TRUE(v.ok) << entries[i].name << "\n" << v.text;
    }

    const std::string text = entries[0].data;
    EXPECT_TRUE(text.starts_with("{\n \"type\": \"map-bundle\",\n \"system\": \"wh40k-10e\",\n \"source\"")) << text;
    // Rounded on the double's exact value: 12.34565 lies just below the tie, 1.00005 just above.
    EXPECT_NE(text.find("\"x\": 12.3456,"), std::string::npos);
    EXPECT_NE(text.find("\"z\": 1.0001,"), std::string::npos);
    EXPECT_NE(text.find("\"rotation\": 45.123,"), std::string::npos);

    const json m = common::parse_json(text);
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "system", "source", "models", "maps", "skipped"}));
    EXPECT_EQ(m["source"], "ForceOrg");

    const json& models = m["models"];
    ASSERT_EQ(models.size(), 3u);
    std::vector<std::string> model_keys;
    for (auto it = models[0].begin(); it != models[0].end(); ++it) model_keys.push_back(it.key());
    EXPECT_EQ(model_keys, (std::vector<std::string>{"glb", "mesh", "nickname", "textured", "bbox", "miny", "style"}));
    EXPECT_EQ(models[0]["mesh"], f.srv.url("/hill.obj"));
    EXPECT_EQ(models[0]["nickname"], "Hill of Bones");  // a later piece named the entry
    EXPECT_EQ(models[0]["textured"], false);
    EXPECT_EQ(models[0]["style"], "General");
    EXPECT_NEAR(models[0]["bbox"][0].get<double>(), 0.642585, 1e-6);
    EXPECT_EQ(models[1]["nickname"], "Ruined Wall");
    // Baked with the first piece's exact 89.7 degrees: |cos| + |sin| of it, not of 90.2.
    EXPECT_NEAR(models[1]["bbox"][1].get<double>(), 1.0052220, 1e-6);
    EXPECT_NEAR(models[1]["bbox"][0].get<double>(), 1.0, 1e-9);
    EXPECT_EQ(models[2]["style"], "Competitive");

    const json& maps = m["maps"];
    std::vector<std::string> map_names;
    for (const json& map : maps) map_names.push_back(map["name"].get<std::string>() + ":" + map.value("mat", "-"));
    EXPECT_EQ(map_names, (std::vector<std::string>{"Alpha:mats/000.png", "Map 2:mats/000.png", "Bad mat:-",
                                                   "Bad mat again:-", "Spider mat:mats/001.jpg"}));
    const json& alpha = maps[0];
    std::vector<std::string> map_keys;
    for (auto it = alpha.begin(); it != alpha.end(); ++it) map_keys.push_back(it.key());
    EXPECT_EQ(map_keys, (std::vector<std::string>{"name", "style", "pieces", "tableX", "tableZ", "mat"}));
    EXPECT_EQ(alpha["tableX"].get<double>(), 44);
    EXPECT_EQ(maps[1]["tableZ"].get<double>(), 44.04);
    EXPECT_EQ(common::dump_json(alpha["pieces"], -1),
              R"([{"glb": "001_Hill_of_Bones.glb", "terrainType": "ruins", "x": 12.3456, "y": -3.0, "z": 1.0001, "rotation": 45.123, "scale": 1.0, "scaleY": 1.0, "scaleZ": 1.0, "nickname": ""}, )"
              R"({"glb": "002_Ruined_Wall.glb", "terrainType": "ruins", "x": 10.0, "y": 0.0, "z": 0.0, "rotation": 0.0, "scale": 1.0, "scaleY": 2.0, "scaleZ": 0.5, "nickname": ""}, )"
              R"({"glb": "002_Ruined_Wall.glb", "terrainType": "barricade", "x": -10.0, "y": 0.0, "z": 0.0, "rotation": 0.0, "scale": 1.0, "scaleY": 1.0, "scaleZ": 1.0, "nickname": "Ruined Wall"}])");
    EXPECT_EQ(maps[1]["pieces"][0]["terrainType"], "hill");

    ASSERT_EQ(m["skipped"].size(), 1u);
    const json& skip = m["skipped"][0];
    EXPECT_EQ(skip["nickname"], "Lost Crate");
    EXPECT_EQ(skip["mesh"], f.srv.url("/missing.obj"));
    EXPECT_EQ(skip["stage"], "download");
    EXPECT_FALSE(skip["error"].get<std::string>().empty());

    // The work folder went with the build.
    for (const auto& e : fs::directory_iterator(tmp.path))
        EXPECT_FALSE(e.path().filename().string().starts_with("forceorg_maps_")) << e.path();
}

TEST(MapBundle, NoMapLeftFailsBeforeWriting)
{
    Fixture f;
    const fs::path out = f.dir / "none.zip";
    struct Case {
        int max_maps;
        std::vector<std::string> styles;
    } cases[] = {{-6, {}}, {-100, {}}, {0, {"general"}}};
    for (const auto& c : cases) {
        try {
            bm::build(plain_config(), f.mod.string(), out, {}, c.max_maps, c.styles);
            ADD_FAILURE() << c.max_maps;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Aucune map trouvée (mod ForceOrg attendu).");
        }
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(f.srv.log().empty());

    // A map whose every piece failed to convert leaves nothing to write: a failure, no ZIP.
    try {
        bm::build(plain_config(), f.mod.string(), out, {}, 0, {}, "Orphans");
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Aucune map exportable : 1 terrain(s) sur 1 en échec, ZIP non écrit.");
    }
    EXPECT_FALSE(fs::exists(out));
}

// ---- the command ------------------------------------------------------------------------------

TEST(MapsCommand, ScanListsWithoutDownloading)
{
    Fixture f;
    auto all = run_command({cli_path(), "maps", f.mod.string(), "--scan", "--maps", "2"});
    EXPECT_EQ(all.status, 0) << all.err;
    auto line = [](const std::string& style, const std::string& name, const std::string& rest) {
        std::string s = "  [" + style + std::string(11 - style.size(), ' ') + "] " + name;
        return s + std::string(40 - common::count_chars(name), ' ') + " " + rest + "\n";
    };
    EXPECT_EQ(all.out, "6 maps, 14 pièces, 4 meshes distincts.\n" +
                           line("General", "Alpha", "  4 pièces  {'ruins': 3, 'barricade': 1}") +
                           line("General", "Map 2", "  2 pièces  {'ruins': 1, 'hill': 1}") +
                           line("Competitive", "Orphans", "  1 pièces  {'ruins': 1}") +
                           line("Competitive", "Bad mat", "  2 pièces  {'ruins': 1, 'building': 1}") +
                           line("Thematic", "Bad mat again", "  2 pièces  {'ruins': 1, 'building': 1}") +
                           line("Thematic", "Spider mat", "  3 pièces  {'ruins': 2, 'hill': 1}"));
    auto thematic = run_command({cli_path(), "build_maps", f.mod.string(), "--scan", "--styles", "Thematic"});
    EXPECT_EQ(thematic.status, 0) << thematic.err;
    EXPECT_TRUE(thematic.out.starts_with("2 maps, 5 pièces, 3 meshes distincts.\n  [Thematic   ] Bad mat again"))
        << thematic.out;
    auto named = run_command({cli_path(), "maps", f.mod.string(), "--scan", "--name", "BAD", "--styles"});
    EXPECT_TRUE(named.out.starts_with("2 maps, 4 pièces, 2 meshes distincts.\n")) << named.out;
    EXPECT_TRUE(f.srv.log().empty());
}

TEST(MapsCommand, BuildPrintsItsLinesAndFailuresExitOne)
{
    Fixture f;
    const fs::path out = f.dir / "two.map.zip";
    auto r = run_command({cli_path(), "maps", f.mod.string(), "-o", out.string(), "--maps", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("[0/3] 2 maps, 3 identités distinctes à convertir…\n[0/3] Modèle 1/3 : Board\n"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("\nBundle : " + out.string() +
                                "\nMaps : 2  Terrains : 2  Échoués : 0  Pièces orphelines : 0\n"))
        << r.out;
    EXPECT_EQ(read_zip(out).size(), 4u);  // manifest, hill, box, the shared mat

    // The default output name, in the current folder.
    TempDir cwd;
    auto def = run_command({cli_path(), "maps", f.mod.string(), "--maps", "1"}, {}, cwd.path);
    EXPECT_EQ(def.status, 0) << def.err;
    EXPECT_TRUE(fs::is_regular_file(cwd / "ForceOrg_Maps.map.zip"));

    spit(f.dir / "bad.json", "{\"ObjectStates\": [");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // start of standard error
    } cases[] = {
        {{"maps", (f.dir / "absent.json").string(), "-o", (f.dir / "x.zip").string()}, 1, ""},
        {{"maps", (f.dir / "bad.json").string(), "-o", (f.dir / "x.zip").string()}, 1, "Fichier JSON illisible : ligne 1, colonne 19 ("},
        {{"maps", f.mod.string(), "--styles", "general", "-o", (f.dir / "x.zip").string()}, 1,
         "Aucune map trouvée (mod ForceOrg attendu).\n"},
        {{"maps", f.mod.string(), "--maps", "1", "-o", (f.dir / "no" / "such" / "x.zip").string()}, 1,
         "Écriture du ZIP "},
        {{"maps", f.mod.string(), "--maps", "deux"}, 2, ""},
        {{"maps", f.mod.string(), "--bogus"}, 2, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{cli_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto res = run_command(argv);
        EXPECT_EQ(res.status, c.status) << c.args[1] << " " << res.err;
        EXPECT_TRUE(res.err.starts_with(c.err)) << res.err;
        EXPECT_FALSE(res.err.empty());
    }
    EXPECT_FALSE(fs::exists(f.dir / "x.zip"));
    EXPECT_FALSE(fs::exists(f.dir / "no"));
}

// Pieces converted by several workers: the same lines and the same bundle, byte for byte, as
// one worker gives (the server answers in its own time, the failing mesh included).
TEST(MapsCommand, WorkersGiveOneWorkersLinesAndBundle)
{
    Fixture f;
    std::vector<std::string> outs;
    std::vector<std::string> zips;
    for (const char* jobs : {"1", "4"}) {
        const fs::path out = f.dir / (std::string("j") + jobs + ".map.zip");
        auto r = run_command({cli_path(), "maps", f.mod.string(), "-o", out.string(), "--jobs", jobs});
        ASSERT_EQ(r.status, 0) << r.err;
        outs.push_back(r.out.substr(0, r.out.find(out.string())));  // all but the ZIP paths
        zips.push_back(slurp(out));
    }
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_FALSE(zips[0].empty());
    EXPECT_TRUE(zips[0] == zips[1]);
}

// Dead links of the mod served from the game's cache: the lost crate converts and the broken mat
// is stored; with --cache-first the server is not asked again for what the cache holds.
TEST(MapsCommand, DeadLinksFromTheGameCache)
{
    Fixture f;
    const fs::path mods = f.dir / "tts" / "Mods";
    fs::create_directories(mods / "Models");
    fs::create_directories(mods / "Images");
    spit(mods / "Models" / (pipeline::cache_name(f.srv.url("/missing.obj")) + ".obj"), fixture("assimp/box.obj"));
    spit(mods / "Images" / (pipeline::cache_name(f.srv.url("/broken.png")) + ".png"),
         fixture("obj/two-hexes-example.png"));
    const fs::path out = f.dir / "cached.map.zip";
    for (bool first : {false, true}) {
        std::vector<std::string> argv = {cli_path(), "maps", f.mod.string(), "-o", out.string(), "--styles", "Competitive"};
        if (first) argv.push_back("--cache-first");
        auto r = run_command(argv, {{"TESSELBOX_TTS_DIR", (f.dir / "tts").string()}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("] cache local : " + common::cut_chars(f.srv.url("/missing.obj"), 50) + "\n"),
                  std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n  cache local : " + common::cut_chars(f.srv.url("/broken.png"), 50) + "\n"),
                  std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Échoués : 0"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("échec"), std::string::npos) << r.out;

        auto entries = read_zip(out);
        ASSERT_FALSE(entries.empty());
        json man = json::parse(entries.back().name == "manifest.json" ? entries.back().data : entries.front().data);
        std::vector<std::string> maps;
        for (const json& map : man["maps"]) maps.push_back(map["name"].get<std::string>() + ":" + map.value("mat", "-"));
        EXPECT_EQ(maps, (std::vector<std::string>{"Orphans:-", "Bad mat:mats/000.png"})) << man.dump();
        // Every retry was spent before the first export read the cache, and none after.
        EXPECT_EQ(f.srv.hits("/missing.obj"), 1);  // permanently missing: asked once
        EXPECT_EQ(f.srv.hits("/broken.png"), 2);  // the board's diffuse and the mat
    }
}

}  // namespace
