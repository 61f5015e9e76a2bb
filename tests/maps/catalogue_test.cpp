// The local catalogue built from a mod: factions from bags and tile scripts, the map bags left
// out, read back by the catalogue source and exported by `models forceorg` over loopback; the
// data-folder order; failures that leave an older catalogue untouched.
#include <gtest/gtest.h>

#include <cstdlib>

#include "maps/maps.h"
#include "sources/sources.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using common::json;
using namespace testing_support;

// A null children argument leaves the ChildObjects key out altogether, so an object without parts
// looks different from one given an empty array, which would still be written.
json mesh_obj(const std::string& url, const std::string& nick, json children = nullptr)
{
    json o = {{"Name", "Custom_Model"}, {"Nickname", nick}, {"CustomMesh", {{"MeshURL", url}}}};
    if (!children.is_null()) o["ChildObjects"] = std::move(children);
    return o;
}

json bag(const std::string& nick, json contents)
{
    return json{{"Name", "Bag"}, {"Nickname", nick}, {"ContainedObjects", std::move(contents)}};
}

// The user's folders of one test: HOME, XDG_DATA_HOME, no TESSELBOX_DATA_DIR.
struct UserEnv {
    // Must stay declared before env: members are initialised in declaration order, and the
    // initialiser of env builds its paths from dir.
    TempDir dir;
    std::map<std::string, std::string> env{{"HOME", (dir / "home").string()},
                                           {"XDG_DATA_HOME", (dir / "xdg").string()},
                                           {"TESSELBOX_DATA_DIR", ""}};
    // Only computes where the command should write while TESSELBOX_DATA_DIR is empty. Nothing is
    // created here, so a test that needs an older file there makes the folder first.
    fs::path catalogue() const { return dir / "xdg" / "tesselbox" / "forceorg_catalogue.json"; }
    // Takes args by value so the program's path can be put in front without touching the caller's
    // list. The command runs inside the test's own folder, so a relative output name such as
    // here.json ends up in dir.
    CommandResult run(std::vector<std::string> args) const
    {
        args.insert(args.begin(), cli_path());
        return run_command(args, env, dir.path);
    }
};

TEST(CatalogueCommand, FactionsFromBagsAndTileScriptsThenExported)
{
    TestServer srv;
    srv.serve("/box.obj", slurp(fixtures_dir() / "assimp" / "box.obj"), "text/plain");
    srv.serve("/hill.obj", slurp(fixtures_dir() / "obj" / "terrain_hill_gentle_large.obj"), "text/plain");
    const std::string box = srv.url("/box.obj"), hill = srv.url("/hill.obj");

    // Three blocks but two models: the second has the mesh of the first and a nickname that
    // differs only by case and a leading space, so the two merge and the spelling "Hex Squad" is
    // kept.
    const std::string tile_script =
        "objectJSONs = {\n[[" + mesh_obj(hill, "Hex Squad").dump() + "]],\n[[" +
        mesh_obj(hill, " hex squad").dump() + "]],\n[[" + mesh_obj(box, "Walker").dump() + "]]\n}";
    // Each entry covers one rule. The two Aeldari bags share a name once the tags are gone, so the
    // second becomes "Aeldari (2)". The maps bag and the empty bag give no faction. Crate lies in
    // no bag and goes to a faction named after the mod's SaveName.
    json objects = json::array({
        bag("[b]Aeldari[/b]", json::array({mesh_obj(box, "Wraithlord", json::array({mesh_obj(hill, "")})),
                                           mesh_obj(hill, "Guardian"), mesh_obj(box, "Wraithlord")})),
        bag("Tiles", json::array({json{{"Name", "Custom_Tile"}, {"LuaScript", tile_script}}})),
        bag("General Balanced Maps", json::array({mesh_obj(box, "Map piece")})),
        bag("Empty", json::array()),
        mesh_obj(box, "Crate"),
        bag("Aeldari", json::array({mesh_obj(hill, "Ranger")})),
    });
    UserEnv user;
    const fs::path mod = user.dir / "mod.json";
    spit(mod, json{{"SaveName", "Test Mod"}, {"ObjectStates", objects}}.dump());

    CommandResult r = user.run({"catalogue", mod.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Factions are printed in mod order with the loose objects last, although Crate stands before
    // the second Aeldari bag. The totals add up as 2 + 2 + 1 + 1 = 6 models in 4 factions.
    EXPECT_EQ(r.out, "Aeldari : 2 modèles\nTiles : 2 modèles\nAeldari (2) : 1 modèles\nTest Mod : 1 modèles\n"
                     "Catalogue : " + user.catalogue().string() + " (4 factions, 6 modèles)\n");
    // Building the catalogue downloads no mesh. This has to be checked before the export below,
    // which does fetch from the server.
    EXPECT_TRUE(srv.log().empty());

    // Read back by the source, then listed and exported by the commands.
    sources::ForceOrgCatalogueSource source(user.catalogue());
    // The source returns the names sorted, unlike the mod order the command printed: Tiles moves
    // from second to last.
    EXPECT_EQ(source.list_factions(), (std::vector<std::string>{"Aeldari", "Aeldari (2)", "Test Mod", "Tiles"}));
    // The bag holds Wraithlord with a part, Guardian, then a bare Wraithlord. Walked from the end,
    // the bare copy fixes the first position, Guardian comes second, and the copy met last
    // supplies the part without adding a third model.
    const json aeldari = *listed(source.get_models("Aeldari"));
    ASSERT_EQ(aeldari.size(), 2u);
    EXPECT_EQ(aeldari[0]["nickname"], "Wraithlord");  // the contents walked last first
    EXPECT_EQ(aeldari[0]["children"].size(), 1u);    // parts of the later copy
    EXPECT_EQ(aeldari[1]["nickname"], "Guardian");
    const json tiles = *listed(source.get_models("Tiles"));
    EXPECT_EQ(tiles[0]["nickname"], "Hex Squad");
    EXPECT_EQ(tiles[1]["nickname"], "Walker");
    EXPECT_EQ(common::read_json_file(user.catalogue())["system"], "wh40k-10e");

    // From here on this variable hides the helper function listed() used above, so any further
    // call to the helper has to go before this line.
    CommandResult listed = user.run({"factions", "forceorg"});
    EXPECT_EQ(listed.out, "Aeldari\nAeldari (2)\nTest Mod\nTiles\n") << listed.err;
    CommandResult exported = user.run({"models", "forceorg", "Aeldari", "-o", (user.dir / "a.zip").string()});
    ASSERT_EQ(exported.status, 0) << exported.err;
    auto entries = read_zip(user.dir / "a.zip");
    // One entry comes ahead of the two models. The model files carry their position in the
    // faction, padded to three digits, so the order checked above shows again in the archive.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].name, "models/000_Wraithlord.glb");
    EXPECT_EQ(entries[2].name, "models/001_Guardian.glb");

    // --system and -o.
    CommandResult other = user.run({"catalogue", mod.string(), "--system", "aos", "-o", "here.json"});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(common::read_json_file(user.dir / "here.json")["system"], "aos");
}

// With TESSELBOX_DATA_DIR set the catalogue source reads only that folder: the command writes
// its catalogue there, and the user's data folder is left alone.
TEST(CatalogueCommand, WrittenWhereTheSourceReadsIt)
{
    UserEnv user;
    // Has to be set before the first run, as each run passes env as it then stands. The factions
    // command below uses the same value, so it reads the folder the catalogue was written to.
    user.env["TESSELBOX_DATA_DIR"] = (user.dir / "data").string();
    const fs::path mod = user.dir / "mod.json";
    // Nothing needs to answer at this mesh URL, because the catalogue is made from the mod's text
    // alone.
    spit(mod, json{{"SaveName", "Test Mod"}, {"ObjectStates", json::array({bag("Orks", json::array({mesh_obj("http://127.0.0.1:9/a.obj", "Boy")}))})}}.dump());
    CommandResult r = user.run({"catalogue", mod.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The test never creates the data folder, so this also shows that the command makes it when it
    // is absent.
    EXPECT_TRUE(fs::is_regular_file(user.dir / "data" / "forceorg_catalogue.json"));
    EXPECT_FALSE(fs::exists(user.catalogue()));
    EXPECT_EQ(user.run({"factions", "forceorg"}).out, "Orks\n");
}

TEST(CatalogueCommand, FailuresLeaveTheOlderCatalogue)
{
    UserEnv user;
    fs::create_directories(user.catalogue().parent_path());
    // Deliberately not JSON: the final comparison then proves that the file was left as it was,
    // not parsed and written again.
    spit(user.catalogue(), "older");
    spit(user.dir / "bad.json", "{\"ObjectStates\": [");
    spit(user.dir / "none.json", json{{"ObjectStates", json::array({bag("Empty", json::array())})}}.dump());
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"catalogue", (user.dir / "bad.json").string()}, "Fichier JSON illisible : ligne 1, colonne 19 ("},
        {{"catalogue", (user.dir / "absent.json").string()}, "Lecture impossible de "},
        {{"catalogue", (user.dir / "none.json").string()}, "Aucun modèle trouvé"},
        {{"catalogue"}, "Lecture impossible de " + (user.dir / "home").string()},  // the default mod is absent
    };
    // Only the start of each message is compared, since the rest holds paths or parser details.
    // Standard output must stay empty, so a failed run prints no partial list of factions.
    for (const auto& c : cases) {
        CommandResult r = user.run(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(slurp(user.catalogue()), "older");
    // Counts the entries of the folder after all four failures. Just the older catalogue may
    // remain, so a temporary file left behind would make this 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(user.catalogue().parent_path()), fs::directory_iterator()), 1);
}

TEST(DataFolder, EnvironmentThenUserFolderThenBesideTheProgram)
{
    TempDir dir;
    const fs::path user = dir / "xdg" / "tesselbox";
    fs::create_directories(user);
    spit(user / "rw_units.json", "{}");
    // Copies the value into a string, since a later setenv may invalidate the pointer getenv
    // returned. An unset variable gives nullopt, which keeps it distinct from one set to the empty
    // string.
    auto saved = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto old_data = saved("TESSELBOX_DATA_DIR"), old_xdg = saved("XDG_DATA_HOME"), old_home = saved("HOME");
    unsetenv("TESSELBOX_DATA_DIR");
    // The first case expects a path in a folder that does not exist, so TESSELBOX_DATA_DIR wins
    // without any check for the file. The user folder is chosen only if it holds the file:
    // rw_units.json is found there, while forceorg_catalogue.json is not and falls back to
    // data_dir.
    struct Case {
        std::string data_env, xdg, name;
        fs::path expected;
    } cases[] = {
        {(dir / "env").string(), (dir / "xdg").string(), "rw_units.json", dir / "env" / "rw_units.json"},
        {"", (dir / "xdg").string(), "rw_units.json", user / "rw_units.json"},
        {"", (dir / "xdg").string(), "forceorg_catalogue.json", common::data_dir(common::Config{}) / "forceorg_catalogue.json"},
        {"", "", "rw_units.json", dir / "home" / ".local" / "share" / "tesselbox" / "rw_units.json"},
    };
    fs::create_directories(dir / "home" / ".local" / "share" / "tesselbox");
    // The last case has an empty XDG_DATA_HOME, which counts as unset and leads to .local/share
    // under HOME. The file has to exist there for that folder to be picked.
    spit(dir / "home" / ".local" / "share" / "tesselbox" / "rw_units.json", "{}");
    setenv("HOME", (dir / "home").c_str(), 1);
    for (const auto& c : cases) {
        setenv("TESSELBOX_DATA_DIR", c.data_env.c_str(), 1);
        setenv("XDG_DATA_HOME", c.xdg.c_str(), 1);
        EXPECT_EQ(common::data_file(c.name, common::read_config()), c.expected) << c.data_env << " " << c.xdg << " " << c.name;
    }
    // The environment belongs to the whole process, so other tests would see these folders if the
    // values were not put back. The loop above uses EXPECT, not ASSERT, so a failed case still
    // reaches this point.
    const std::vector<std::pair<const char*, std::optional<std::string>>> restore = {
        {"TESSELBOX_DATA_DIR", old_data}, {"XDG_DATA_HOME", old_xdg}, {"HOME", old_home}};
    for (const auto& [name, value] : restore) {
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
}

}  // namespace

TEST(CatalogueVariants, ObjectsOfOneMeshInOtherImagesOrColoursAreDistinctModels)
{
    // A bag of bottle caps: one mesh, one diffuse image per brand; one cap differs by its normal
    // map only, one by its colour only; two copies of one look (their colours written 1 and
    // 1.0) are one model.
    auto cap = [](const std::string& nick, const std::string& diffuse, json color = {{"r", 1}, {"g", 1}, {"b", 1}},
                  const std::string& normal = "") {
        json o = mesh_obj("http://h/cap.obj", nick);
        o["CustomMesh"]["DiffuseURL"] = diffuse;
        o["CustomMesh"]["NormalURL"] = normal;
        o["ColorDiffuse"] = std::move(color);
        return o;
    };
    // Eight objects that should give seven models: only the two pepsi caps agree in mesh, images
    // and colour, as 1 and 1.0 count as equal.
    const json caps = json::array({
        cap("caps (cola)", "http://h/cola.png"),
        cap("caps (nukaColaBlue)", "http://h/nuka_blue.png"),
        cap("caps (pepsi)", "http://h/pepsi.png"),
        cap("caps (pepsi)", "http://h/pepsi.png", {{"r", 1.0}, {"g", 1.0}, {"b", 1.0}}),
        cap("caps (sunset)", "http://h/sunset.png"),
        cap("caps (quantum)", "http://h/quantum.png"),
        cap("caps (bumpy cola)", "http://h/cola.png", {{"r", 1}, {"g", 1}, {"b", 1}}, "http://h/bumps.png"),
        cap("caps (red cola)", "http://h/cola.png", {{"r", 1}, {"g", 0}, {"b", 0}}),
    });
    // The nickname and image of each model, as one object holds them.
    const std::set<std::pair<std::string, std::string>> want = {
        {"caps (cola)", "http://h/cola.png"},       {"caps (nukaColaBlue)", "http://h/nuka_blue.png"},
        {"caps (pepsi)", "http://h/pepsi.png"},     {"caps (sunset)", "http://h/sunset.png"},
        {"caps (quantum)", "http://h/quantum.png"}, {"caps (bumpy cola)", "http://h/cola.png"},
        {"caps (red cola)", "http://h/cola.png"},
    };
    TempDir dir;
    const fs::path mod = dir / "mod.json";
    json objects = caps;
    // The mod now holds 16 caps, and two factions are expected, one for the bag and one for the
    // loose objects, each with all seven models. Equal models are merged within a faction, not
    // across factions.
    objects.push_back(bag("Caps", caps));  // the same caps in a bag and loose
    spit(mod, json{{"SaveName", "Loose"}, {"ObjectStates", objects}}.dump());

    const auto factions = build_maps::catalogue_factions(plain_config(), {mod.string()});
    ASSERT_EQ(factions.size(), 2u);
    for (const auto& f : factions) {
        SCOPED_TRACE(f.name);
        std::set<std::pair<std::string, std::string>> got;
        for (const json& m : common::model_specs_json(f.models)) got.emplace(m["nickname"], m["diffuse"]);
        // The size is checked apart from the set because a set would swallow a duplicate: eight
        // models with two equal pepsi entries would still give the seven wanted pairs.
        EXPECT_EQ(f.models.size(), want.size());
        EXPECT_EQ(got, want);
        // Three models share the cola image, so the pairs above cannot show that the normal map
        // and the colour were kept. They are checked here on the two caps that differ by them.
        for (const json& m : common::model_specs_json(f.models))
            if (m["nickname"] == "caps (bumpy cola)") EXPECT_EQ(m["normal"], "http://h/bumps.png");
            else if (m["nickname"] == "caps (red cola)") EXPECT_EQ(m["color"]["g"], 0);
    }

    // Walking a faction file as the Stormvault source does still makes one model of one mesh.
    EXPECT_EQ(sources::walk_meshes(caps).size(), 1u);
}
