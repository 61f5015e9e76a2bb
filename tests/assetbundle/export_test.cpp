// The models command over the Workshop asset-bundle source, end to end: a mod in the user's
// game folder whose bundles are served by a loopback server as real Unity 6 and Unity 2019 files.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/common.h"
#include "support/support.h"

using common::json;
using namespace testing_support;

TEST(BundleExport, WorkshopModBundlesBecomeTexturedGlbFiles)
{
    TestServer srv;
    TempDir dir;
    const std::vector<std::string> names = {"english_subgeneral_lancer_02", "roughgrass", "terrain_hill_gentle_large",
                                            "stars"};
    json objects = json::array();
    for (const std::string& n : names) {
        srv.serve("/b/" + n + ".unity3d", slurp(fixtures_dir() / "bundles" / (n + ".unity3d")));
        objects.push_back({{"Name", "Custom_Assetbundle"},
                           {"Nickname", n},
                           {"CustomAssetbundle", {{"AssetbundleURL", srv.url("/b/" + n + ".unity3d")}}}});
    }
    const fs::path mods = dir / "home" / ".local/share/Tabletop Simulator/Mods/Workshop";
    fs::create_directories(mods);
    fs::create_directories(dir / "tmp");
    spit(mods / "2649936271.json", json{{"SaveName", "Bundles"}, {"ObjectStates", objects}}.dump());

    const CommandResult r = run_command(
        {cli_path(), "models", "fantasy_chars", "Bundles", "-o", (dir / "f.zip").string(), "--workdir",
         (dir / "work").string()},
        {{"HOME", (dir / "home").string()}, {"TMPDIR", (dir / "tmp").string()}}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const auto entries = read_zip(dir / "f.zip");
    ASSERT_EQ(entries.size(), 4u);  // manifest and three GLB files
    const json man = json::parse(entries[0].data);
    ASSERT_EQ(man["models"].size(), 3u) << man.dump();
    std::map<std::string, bool> textured;
    for (const json& m : man["models"]) textured[m["nickname"]] = m["textured"];
    EXPECT_TRUE(textured.at("english_subgeneral_lancer_02"));
    EXPECT_TRUE(textured.at("roughgrass"));
    EXPECT_FALSE(textured.at("terrain_hill_gentle_large"));  // its mesh has no texture coordinates
    ASSERT_EQ(man["untextured"].size(), 1u);
    EXPECT_EQ(man["untextured"][0]["reason"], "no-texture-in-bundle");
    ASSERT_EQ(man["skipped"].size(), 1u);
    EXPECT_EQ(man["skipped"][0]["stage"], "convert");
    EXPECT_EQ(man["skipped"][0]["error"], "AssetBundle sans maillage exploitable");

    for (std::size_t i = 1; i < entries.size(); ++i) {
        spit(dir / "check.glb", entries[i].data);
        const auto report = validate_glb(dir / "check.glb");
        EXPECT_TRUE(report.ok) << entries[i].name << ": " << report.text;
    }
    // The temporary OBJ files of the conversion are gone.
    EXPECT_TRUE(fs::is_empty(dir / "tmp") || [&] {
        for (const auto& e : fs::recursive_directory_iterator(dir / "tmp"))
            if (e.path().extension() == ".obj") return false;
        return true;
    }());
}

TEST(BundleExport, SharedBundleOfTheModIsDownloadedBesideEachBundle)
{
    // The mod's four objects as its save holds them, their bundles served here; the tower's
    // shared bundle is missing on the server.
    TestServer srv;
    TempDir dir;
    const fs::path folder = fixtures_dir() / "bundles" / "secondary";
    json save = common::read_json_file(folder / "objects.json");
    for (const std::string n : {"blue_barracks", "blue_tower", "blue_banner", "effects_wall", "materials"})
        srv.serve("/b/" + n + ".unity3d", slurp(folder / (n + ".unity3d")));
    srv.status("/b/missing.unity3d", 404);
    for (json& o : save["ObjectStates"]) {
        json& cab = o["CustomAssetbundle"];
        for (const char* key : {"AssetbundleURL", "AssetbundleSecondaryURL"}) {
            const std::string url = cab[key];
            cab[key] = srv.url("/b/" + url.substr(url.rfind('/') + 1));
        }
        if (o["Nickname"] == "Blue Wizards Tower") cab["AssetbundleSecondaryURL"] = srv.url("/b/missing.unity3d");
    }
    const fs::path mods = dir / "home" / ".local/share/Tabletop Simulator/Mods/Workshop";
    fs::create_directories(mods);
    fs::create_directories(dir / "tmp");
    spit(mods / "2649936271.json", save.dump());

    const CommandResult r = run_command(
        {cli_path(), "models", "fantasy_chars", "Castle", "-o", (dir / "c.zip").string(), "--workdir",
         (dir / "work").string()},
        {{"HOME", (dir / "home").string()}, {"TMPDIR", (dir / "tmp").string()}, {"XDG_CACHE_HOME", (dir / "cache").string()}},
        dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("⚠ échec téléchargement du bundle secondaire de Blue Wizards Tower"), std::string::npos) << r.out;

    const auto entries = read_zip(dir / "c.zip");
    ASSERT_EQ(entries.size(), 5u);
    const json man = json::parse(entries[0].data);
    std::map<std::string, bool> textured;
    for (const json& m : man["models"]) textured[m["nickname"]] = m["textured"];
    EXPECT_EQ(textured, (std::map<std::string, bool>{
                            {"", true}, {"Blue Barracks", true}, {"Blue Wizards Tower", false}}))
        << man.dump();  // the banner and the wall have no nickname: one key for both
    EXPECT_EQ(man["models"].size(), 4u);
    EXPECT_TRUE(man["skipped"].empty());
    ASSERT_EQ(man["untextured"].size(), 1u);
    EXPECT_EQ(man["untextured"][0]["nickname"], "Blue Wizards Tower");
    for (std::size_t i = 1; i < entries.size(); ++i) {
        spit(dir / "check.glb", entries[i].data);
        const auto report = validate_glb(dir / "check.glb");
        EXPECT_TRUE(report.ok) << entries[i].name << ": " << report.text;
    }
    // The shared bundle fetched for each of the three models that name it and are served it;
    // the missing one asked for with the bundle's retries.
    const auto log = srv.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "/b/materials.unity3d"), 3);
    EXPECT_EQ(std::count(log.begin(), log.end(), "/b/missing.unity3d"), 3);
}
