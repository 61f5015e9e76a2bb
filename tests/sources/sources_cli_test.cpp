// The models command over the Stormvault and Workshop sources, end to end: a fake repository
// and asset host on 127.0.0.1, the real faction file and the real save as a Workshop mod.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "common/common.h"
#include "export/pipeline.h"
#include "support/support.h"

namespace {

using common::json;
using namespace testing_support;

// Splits on "\n" only. A final newline adds no empty last element, while blank lines inside the
// text are kept.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// `from` must not be empty, since an empty string is found at every position and the loop would
// never end. The search resumes after the inserted text, so a `to` that contains `from` is not
// replaced again.
std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

// URL paths of the mesh files and of the images of every "CustomMesh" of a tree.
void asset_paths(const json& v, std::set<std::string>& meshes, std::set<std::string>& images, const std::string& base)
{
    if (v.is_object()) {
        auto cm = v.find("CustomMesh");
        if (cm != v.end() && cm->is_object()) {
            // Cutting off base.size() characters assumes that each URL starts with `base`, so the
            // tree must come from text whose host was already replaced. A URL shorter than `base`
            // would make substr throw. The sets merge an asset shared by several objects into one
            // path.
            for (const char* k : {"MeshURL", "ColliderURL"})
                if (cm->contains(k) && (*cm)[k].is_string() && !(*cm)[k].get<std::string>().empty())
                    meshes.insert((*cm)[k].get<std::string>().substr(base.size()));
            for (const char* k : {"DiffuseURL", "NormalURL"})
                if (cm->contains(k) && (*cm)[k].is_string() && !(*cm)[k].get<std::string>().empty())
                    images.insert((*cm)[k].get<std::string>().substr(base.size()));
        }
        // Descends into every member, a mesh object's own included, so meshes nested at any level
        // of the tree are collected too.
        for (const auto& item : v.items()) asset_paths(item.value(), meshes, images, base);
    } else if (v.is_array()) {
        for (const json& item : v) asset_paths(item, meshes, images, base);
    }
}

// Runs the command line program against a local server and a private directory tree. A test first
// registers its routes on `srv` and writes its files under `dir`, then calls models() or cli(),
// and finally checks exit status, output and files. GoogleTest builds a new fixture for each test,
// so no routes, hit counts or files carry over.
struct SourcesCommand : ::testing::Test {
    TestServer srv;
    TempDir dir;

    void SetUp() override
    {
        // One request per connection: the server closes it after the answer, so an idle kept-alive
        // connection cannot hold one of its threads.
        srv.server().set_keep_alive_max_count(1);
        // Only the home and temporary directories are made here. "data" is left out, and the tests
        // that put a catalogue in it create it themselves.
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "tmp");
    }

    CommandResult models(std::vector<std::string> args)
    {
        args.insert(args.begin(), "models");
        return cli(args);
    }

    CommandResult cli(std::vector<std::string> args)
    {
        // Goes in front of what models() already prepended, which gives: program path, "models",
        // then the test's own arguments.
        args.insert(args.begin(), cli_path());
        return run_command(args,
                           {{"HOME", (dir / "home").string()},
                            {"TMPDIR", (dir / "tmp").string()},
                            {"TESSELBOX_DATA_DIR", (dir / "data").string()},
                            {"TESSELBOX_REPO_API_BASE", srv.url("")},
                            {"TESSELBOX_RAW_BASE", srv.url("")}},
                           dir.path);
    }
};

// Fyreslayers as the repository serves it, its assets moved from the Steam CDN to the test
// server, which answers every mesh with a real OBJ file and every image with a real PNG.
TEST_F(SourcesCommand, StormvaultFactionListedInOrderAndZipped)
{
    const std::string cdn = "http://cloud-3.steamusercontent.com";
    // The host is replaced in the raw text, before parsing, so the file served below and the path
    // sets taken from it hold the same URLs.
    std::string faction = replace_all(slurp(fixtures_dir() / "stormvault" / "Fyreslayers.json"), cdn, srv.url(""));
    std::set<std::string> meshes, images;
    asset_paths(json::parse(faction), meshes, images, srv.url(""));
    ASSERT_FALSE(meshes.empty());
    const std::string obj = slurp(fixtures_dir() / "obj" / "two-hexes-model.obj");
    const std::string png = slurp(fixtures_dir() / "obj" / "two-hexes-example.png");
    // The handler borrows the sets and file contents by reference, so requests may only arrive
    // while this test body runs. An unexpected path gets a 404 instead of a plausible file, which
    // keeps a wrongly built URL from passing unnoticed.
    srv.server().Get("/ugc/.*", [&](const httplib::Request& req, httplib::Response& res) {
        if (meshes.count(req.path)) res.set_content(obj, "text/plain");
        else if (images.count(req.path)) res.set_content(png, "image/png");
        else res.status = 404;
    });
    // The directory entry and the second faction are there to be passed over: only
    // Order/Fyreslayers.json matches the name asked for.
    json listing = {{"tree",
                     {{{"path", "Order"}, {"type", "tree"}},
                      {{"path", "Order/Fyreslayers.json"}, {"type", "blob"}},
                      {{"path", "Chaos/Slaves to Darkness.json"}, {"type", "blob"}}}}};
    srv.serve("/repos/AoS-TTS/Stormvault/git/trees/main", listing.dump(), "application/json");
    srv.serve("/AoS-TTS/Stormvault/main/Order/Fyreslayers.json", faction, "application/json");

    CommandResult r = models({"stormvault", "Fyreslayers", "-o", (dir / "fy.zip").string(), "--workdir",
                              (dir / "work").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // Repeated names are expected as they stand: the list is per model, not per distinct name.
    const std::vector<std::string> labels = {
        "Auric Flamekeeper",      "Auric Runesmiter on Magmadroth", "Custom_Model",          "Custom_Model",
        "Custom_Model",           "Custom_Model",                   "Custom_Model",          "Custom_Model",
        "Auric Runesmiter on Magmadroth", "Hearthguard Berzerker",  "Magmic Battleforge",    "Auric Runefather",
        "Runic Fyrewall",         "Zharrgron Flamespitter",         "Molten Infernoth",      "ARTILLERY"};
    std::vector<std::string> announced;
    for (const std::string& line : lines_of(r.out)) {
        auto pos = line.find("] Téléchargement ");
        // The label starts after the first " : " that follows the marker, and 3 is the length of
        // that separator. A line ending in "] Téléchargement x : ARTILLERY" yields "ARTILLERY".
        if (pos != std::string::npos) announced.push_back(line.substr(line.find(" : ", pos) + 3));
    }
    EXPECT_EQ(announced, labels) << r.out;

    auto entries = read_zip(dir / "fy.zip");
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].name, "manifest.json");
    json man = json::parse(entries[0].data);
    // The expected value is the stem of the output file, fy.zip, not the "Fyreslayers" given as
    // argument.
    EXPECT_EQ(man["faction"], "fy");
    EXPECT_EQ(man["system"], "aos");
    EXPECT_TRUE(man["mapping"].is_null());
    // Each of the 16 labels ends up either converted or skipped. Only converted models get a ZIP
    // entry, next to the manifest: 14 converted and 2 skipped would mean 15 entries.
    EXPECT_EQ(man["models"].size() + man["skipped"].size(), labels.size());
    EXPECT_EQ(entries.size(), 1 + man["models"].size());
    // Every asset was served, so nothing fails at the download stage.
    for (const json& s : man["skipped"]) EXPECT_EQ(s["stage"], "convert") << s.dump();
    // Model folders are numbered in the faction's order.
    for (std::size_t i = 0; i < labels.size(); ++i) {
        char prefix[8];
        std::snprintf(prefix, sizeof prefix, "%03zu_", i);
        // Uses the export's own _safe so that the expected folder follows the same naming rule.
        // The number keeps equal labels apart: the two "Auric Runesmiter on Magmadroth" are 001_
        // and 008_. The inner parentheses are needed because / binds tighter than +.
        const fs::path folder = dir / "work" / "extract" / (prefix + pipeline::_safe(labels[i]));
        EXPECT_EQ(slurp(folder / "model.obj"), obj) << folder;
    }
    EXPECT_EQ(srv.hits("/repos/AoS-TTS/Stormvault/git/trees/main"), 1);
}

TEST_F(SourcesCommand, StormvaultUnknownFactionFailsWithoutZip)
{
    // The listing itself succeeds, so the failure can only come from looking up the name.
    srv.serve("/repos/AoS-TTS/Stormvault/git/trees/main",
              R"({"tree":[{"path":"Order/Fyreslayers.json","type":"blob"}]})", "application/json");
    CommandResult r = models({"stormvault", "Nope", "-o", (dir / "x.zip").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Faction inconnue: Nope\n");
    EXPECT_FALSE(fs::exists(dir / "x.zip"));
}

// The two listings a new user starts from: the sources, then the factions of one of them.
TEST_F(SourcesCommand, SourcesAndFactionsListed)
{
    // The home directory is still empty here, so the Workshop source must be missing. Names are
    // padded to the longest one plus two spaces: 12 columns here, 15 once "fantasy_chars" (13
    // characters) is listed.
    CommandResult r = cli({"sources"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "forceorg    ForceOrg (catalogue local de tiles)\n"
                     "stormvault  Stormvault (Age of Sigmar)\n");
    EXPECT_EQ(r.err, "");

    const fs::path mods = dir / "home" / ".local/share/Tabletop Simulator/Mods/Workshop";
    fs::create_directories(mods);
    spit(mods / "2649936271.json", R"({"SaveName": "Personnages fantastiques", "ObjectStates": []})");
    r = cli({"sources"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "forceorg       ForceOrg (catalogue local de tiles)\n"
                     "stormvault     Stormvault (Age of Sigmar)\n"
                     "fantasy_chars  Fantasy Character Models (Workshop)\n");

    // Faction names as the window lists them: sorted, from the repository's .json files only.
    json listing = {{"tree",
                     {{{"path", "Order/Fyreslayers.json"}, {"type", "blob"}},
                      {{"path", "Order"}, {"type", "tree"}},
                      {{"path", "Chaos/Slaves to Darkness.JSON"}, {"type", "blob"}},
                      {{"path", "Order/Lumineth Realm-lords.json"}, {"type", "blob"}},
                      {{"path", "README.md"}, {"type", "blob"}},
                      {{"path", "Death/Ossiarch Bonereapers.json"}, {"type", "blob"}}}}};
    srv.serve("/repos/AoS-TTS/Stormvault/git/trees/main", listing.dump(), "application/json");
    // Stormvault names are sorted without their folder, otherwise "Chaos/Slaves to Darkness" would
    // come first, and the extension matches in either case. "Ældari" sorts after "Orks" because Æ
    // lies beyond the ASCII letters. The Workshop faction takes its name from the SaveName written
    // above.
    struct Case {
        std::string source, out;
    } cases[] = {
        {"stormvault", "Fyreslayers\nLumineth Realm-lords\nOssiarch Bonereapers\nSlaves to Darkness\n"},
        {"forceorg", "Adepta Sororitas\nOrks\nÆldari\n"},
        {"fantasy_chars", "Personnages fantastiques\n"},
    };
    fs::create_directories(dir / "data");
    spit(dir / "data" / "forceorg_catalogue.json",
         R"({"system": "wh40k-10e", "factions": {"Orks": [], "Adepta Sororitas": [], "Ældari": []}})");
    for (const Case& c : cases) {
        r = cli({"factions", c.source});
        EXPECT_EQ(r.status, 0) << c.source << r.err;
        EXPECT_EQ(r.out, c.out) << c.source;
        EXPECT_EQ(r.err, "") << c.source;
    }
}

// A failed listing: "Erreur factions : …" on standard error, nothing on standard output, exit 1.
TEST_F(SourcesCommand, FactionsFailuresSaidOnStandardError)
{
    srv.status("/repos/AoS-TTS/Stormvault/git/trees/main", 503);
    // Only the beginning is compared, because the rest of the last two messages depends on the
    // underlying error.
    struct Case {
        std::string source, err_start;
    } cases[] = {
        {"nope", "Erreur factions : Source inconnue: nope\n"},
        {"stormvault", "Erreur factions : "},
        {"forceorg", "Erreur factions : "},  // a catalogue that is not JSON
    };
    fs::create_directories(dir / "data");
    spit(dir / "data" / "forceorg_catalogue.json", "{\"system\": ");
    for (const Case& c : cases) {
        CommandResult r = cli({"factions", c.source});
        EXPECT_EQ(r.status, 1) << c.source;
        EXPECT_EQ(r.out, "") << c.source;
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.source << ": " << r.err;
        // Exactly one newline: the whole reason has to fit on a single line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_NE(cli({"factions", "stormvault"}).err.find("503"), std::string::npos);
}

// The real save as the Fantasy Character Models mod, its bundle URLs moved to the test server.
TEST_F(SourcesCommand, WorkshopSourceOnlyWhenItsModIsPresent)
{
    // Must run before the mod file is written below, as its presence is what makes the source
    // known.
    CommandResult absent = models({"fantasy_chars", "Any", "-o", (dir / "f.zip").string()});
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.err, "Source inconnue: fantasy_chars\n");

    std::string save = replace_all(slurp(fixtures_dir() / "saves" / "DBR_Grass_Table.json"), "http://localhost:8080",
                                   srv.url("/b"));
    const fs::path mods = dir / "home" / ".local/share/Tabletop Simulator/Mods/Workshop";
    fs::create_directories(mods);
    spit(mods / "2649936271.json", save);
    // One real mesh among bundles without any: an export where nothing converts writes no ZIP.
    const std::string bundle = slurp(fixtures_dir() / "bundles" / "terrain_hill_gentle_large.unity3d");
    const std::string empty = slurp(fixtures_dir() / "bundles" / "stars.unity3d");
    srv.server().Get("/b/.*", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.path == "/b/tool_measure_stick_40mm.unity3d" ? bundle : empty, "application/octet-stream");
    });

    // The faction argument matches no name in the save, yet the export succeeds: this source does
    // not reject an unknown one.
    CommandResult r = models({"fantasy_chars", "whatever", "-o", (dir / "f.zip").string(), "--workdir",
                              (dir / "work").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto entries = read_zip(dir / "f.zip");
    ASSERT_FALSE(entries.empty());
    json man = json::parse(entries[0].data);
    EXPECT_EQ(man["system"], "fantasy");
    EXPECT_EQ(man["models"].size(), 1u);
    // One converted model and 68 skipped ones. A bundle without a mesh is reported with its reason
    // and does not fail the command.
    EXPECT_EQ(man["models"].size() + man["skipped"].size(), 69u);
    for (const json& s : man["skipped"]) {
        EXPECT_EQ(s["stage"], "convert") << s.dump();
        EXPECT_FALSE(s["error"].get<std::string>().empty());
    }
    // The stick is the first object, hence 000_, and its download is kept unchanged as a bundle
    // rather than as model.obj.
    EXPECT_TRUE(fs::exists(dir / "work" / "extract" / "000_Tool_Measure_Stick_40mm" / "bundle.unity3d"));
    EXPECT_EQ(slurp(dir / "work" / "extract" / "000_Tool_Measure_Stick_40mm" / "bundle.unity3d"), bundle);
    EXPECT_EQ(srv.hits("/b/tool_measure_stick_40mm.unity3d"), 1);
}

}  // namespace
