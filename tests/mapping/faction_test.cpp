/*
 * Tests the steps that lead from a folder of extracted models to a mapping of a faction's units to
 * GLB names. Temporary trees written by model_folder and meta_of feed obj_hints, which reads names
 * out of an OBJ, collect_models, which describes each usable folder, and build_mapping_for, which
 * sets such a folder against a unit list. The last test runs the whole models command against a
 * local server and reads the mapping back from the manifest in the ZIP. An absent unit list gives
 * no mapping, whereas a malformed one throws.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "mapping/mapping.h"
#include "support/support.h"

using namespace testing_support;
using common::json;
using Strings = std::vector<std::string>;
using namespace std::string_literals;

namespace {

// A mapping as the manifest writes it; null when there is none.
json as_json(const std::optional<std::vector<common::MappingEntry>>& mapping)
{
    // Null means that there was no unit list to map, so it has to stay distinct from an array,
    // which even a list without a single match produces.
    return mapping ? common::mapping_json(*mapping) : json(nullptr);
}

// A model folder as the export leaves it: model.obj, meta.json (omitted when empty) and the
// extra files named.
void model_folder(const fs::path& dir, const std::string& obj, const std::string& meta, const Strings& extra = {})
{
    // Missing parents are created too, so a test can name a folder below "extract" without making
    // that one first.
    fs::create_directories(dir);
    spit(dir / "model.obj", obj);
    if (!meta.empty()) spit(dir / "meta.json", meta);
    // The content is a dummy "x": the scan tests expect such files to count as textures, so the
    // file name decides and not the image data.
    for (const std::string& name : extra) spit(dir / name, "x");
}

// The inner braces make a one-element array: "Immortal" gives {"nicknames":["Immortal"]}.
std::string meta_of(const std::string& nickname) { return json{{"nicknames", {nickname}}}.dump(); }

}  // namespace

TEST(ObjHints, RealExportsAndLineRules)
{
    mapping::ObjHints real = mapping::obj_hints(fixtures_dir() / "obj" / "two-hexes-model.obj");
    EXPECT_EQ(real.blend, "two-hexes-model.blend");
    EXPECT_EQ(real.mtllibs, Strings{"two-hexes-model.mtl"});
    EXPECT_EQ(real.objects, Strings{"Cylinder"});
    // This fixture yields no .blend name, so an absent header has to come back as an empty string
    // and not as an error.
    mapping::ObjHints scripted = mapping::obj_hints(fixtures_dir() / "obj" / "terrain_hill_gentle_large.obj");
    EXPECT_EQ(scripted.blend, "");
    EXPECT_EQ(scripted.mtllibs, Strings{"terrain_hill_gentle_large.mtl"});
    EXPECT_EQ(scripted.objects, Strings{"terrain_hill_gentle_large"});

    // CR, CRLF and LF ends; Latin-1 bytes; repeats, empty names and a later header win.
    TempDir dir;
    // The second header has no space after # or the colon and still counts, while the mtllib
    // behind it on the same line does not. The last line has no line end and must be read as well.
    spit(dir / "a.obj",
         "# Blender OBJ File: 'first.blend'\r"
         "mtllib  Zed.mtl \r\n"
         "mtllib \n"
         "o Caf\xe9\r"
         "g Body\n"
         "g Body\n"
         "o \xc3\xa9t\xe9\n"
         "#OBJ File:'second.blend' mtllib x.mtl\n"
         "# OBJ File: ''\n"
         "#  no header here: 'third.blend'\n"
         "usemtl o Nope\n"
         "mtllib Alpha.mtl");
    mapping::ObjHints h = mapping::obj_hints(dir / "a.obj");
    EXPECT_EQ(h.blend, "second.blend");
    // The names come back sorted and trimmed, not in file order: Zed.mtl is written first and ends
    // last. A bare mtllib contributes one empty name.
    EXPECT_EQ(h.mtllibs, (Strings{"", "Alpha.mtl", "Zed.mtl"}));
    // Each byte is decoded as one Latin-1 character, so the UTF-8 pair C3 A9 becomes two
    // characters instead of one é. The repeated "g Body" is kept once, and "usemtl o Nope" adds
    // nothing because the keyword must start the line.
    EXPECT_EQ(h.objects, (Strings{"Body", "Caf\u00e9", "\u00c3\u00a9t\u00e9"}));

    // Lines 0 to 5000 are read, line 5001 is not.
    for (auto [filler, found] : {std::pair{5000, true}, {5001, false}}) {
        std::string text;
        for (int i = 0; i < filler; ++i) text += "v 0 0 0\n";
        // Lines count from 0, so 5000 fillers take 0 to 4999 and "o Late" lands on 5000, the last
        // one read. The header after it is on 5001 or 5002 and is out of reach in both rounds.
        spit(dir / "long.obj", text + "o Late\n# OBJ File: 'late.blend'\n");
        mapping::ObjHints l = mapping::obj_hints(dir / "long.obj");
        EXPECT_EQ(l.objects, found ? Strings{"Late"} : Strings{}) << filler;
        EXPECT_EQ(l.blend, "") << filler;
    }

    // A file that does not exist gives empty hints instead of an exception.
    mapping::ObjHints none = mapping::obj_hints(dir / "missing.obj");
    EXPECT_TRUE(none.blend.empty() && none.mtllibs.empty() && none.objects.empty());
}

// Ten entries are put in the extract folder and six must come back; the others each break one
// condition for being a model folder.
TEST(CollectModels, ScansModelFoldersInNameOrder)
{
    TempDir dir;
    const fs::path ex = dir / "extract";
    const std::string hexes = slurp(fixtures_dir() / "obj" / "two-hexes-model.obj");
    const std::string hill = slurp(fixtures_dir() / "obj" / "terrain_hill_gentle_large.obj");
    // Written before 000 and 001, so that creation order differs from the name order expected
    // below. Its diffuse.bin counts as a texture: the name before the dot matters, not the
    // extension.
    model_folder(ex / "002_Custom_Model", hill, meta_of(" custom_model "), {"diffuse.bin"});
    model_folder(ex / "000_Ghost_Ark", hexes, meta_of("Ghost Ark"), {"diffuse.png", "normal.png"});
    // The s suffix keeps the leading NUL byte; as a plain C string this content would end there
    // and the file would be empty. Neither the binary OBJ nor the broken meta.json drops the
    // model, and diffuse_old.png is not taken for a texture.
    model_folder(ex / "001_model001", "\x00\xff\x01 not text"s, "{ not json", {"diffuse_old.png"});
    // This folder and the next two have no usable nickname: an empty list, a root that is not an
    // object, and no meta.json. All three stay in the result with an empty nickname.
    model_folder(ex / "003_Odd", hill, R"({"nicknames": [], "x": 1})");
    model_folder(ex / "004_Odd", hill, R"([1, 2])");
    model_folder(ex / "005_NoMeta", hill, "");
    // The entries from here on must be left out: a dot folder, one without model.obj, one where
    // model.obj is itself a folder, and a plain file beside the folders.
    model_folder(ex / ".hidden", hill, meta_of("Hidden"));
    fs::create_directories(ex / "006_NoObj");
    spit(ex / "006_NoObj" / "meta.json", meta_of("No OBJ"));
    fs::create_directories(ex / "007_ObjIsFolder" / "model.obj");
    spit(ex / "008_file.obj", hill);

    std::vector<mapping::ScannedModel> models = mapping::collect_models(ex);
    ASSERT_EQ(models.size(), 6u);
    const Strings folders = {"000_Ghost_Ark", "001_model001", "002_Custom_Model", "003_Odd", "004_Odd", "005_NoMeta"};
    // " custom_model " keeps its surrounding spaces, since the scan stores the nickname as
    // written; only the generic test looks past them. An empty nickname counts as generic too.
    const Strings nicknames = {"Ghost Ark", "", " custom_model ", "", "", ""};
    const bool textured[] = {true, false, true, false, false, false};
    const bool generic[] = {false, true, true, true, true, true};
    for (std::size_t i = 0; i < models.size(); ++i) {
        const mapping::ScannedModel& m = models[i];
        EXPECT_EQ(m.folder, folders[i]);
        EXPECT_EQ(m.glb, folders[i] + ".glb");
        EXPECT_EQ(m.nickname, nicknames[i]) << m.folder;
        EXPECT_EQ(m.textured, textured[i]) << m.folder;
        EXPECT_EQ(m.generic_nick, generic[i]) << m.folder;
    }
    EXPECT_EQ(models[0].blend, "two-hexes-model.blend");
    EXPECT_EQ(models[0].objects, Strings{"Cylinder"});
    EXPECT_EQ(models[2].mtllibs, Strings{"terrain_hill_gentle_large.mtl"});
    EXPECT_TRUE(models[1].blend.empty() && models[1].mtllibs.empty() && models[1].objects.empty());

    EXPECT_TRUE(mapping::collect_models(dir / "nowhere").empty());
    // A path to a plain file is treated like a missing folder: an empty list, no exception.
    EXPECT_TRUE(mapping::collect_models(ex / "008_file.obj").empty());
}

// The faction mapping: grouping, representative, proxy, duplicates, and units the list lacks.
TEST(FactionMapping, EntriesPerUnit)
{
    TempDir dir;
    const fs::path ex = dir / "extract";
    const std::string obj = "v 0 0 0\n";
    model_folder(ex / "000_Immortal", obj, meta_of("Immortal"));
    // The only textured model of the three Immortals, so it represents the unit although
    // 000_Immortal sorts before it.
    model_folder(ex / "001_Immortals", obj, meta_of("Sautekh Immortals (Tesla) 2"), {"diffuse.jpg"});
    model_folder(ex / "002_Immortal", obj, meta_of("Immortal"));
    // Three of the four distinct words are shared with "Lokhust Heavy Destroyers" once plurals are
    // reduced, a score of 0.75, hence "medium".
    model_folder(ex / "003_Heavy", obj, meta_of("Lokhust Heavy Destroyer Gun"), {"diffuse.png"});
    model_folder(ex / "004_Cryptek", obj, meta_of("Cryptek"));
    // The nickname is generic, so the mtllib identifies The Silent King. That unit is not in the
    // list below, and the model therefore appears nowhere in the mapping, just like the unmatched
    // Rock.
    model_folder(ex / "005_model005", "mtllib SilentKing.mtl\n", meta_of("Custom_Model"));
    model_folder(ex / "006_Rock", obj, meta_of("Rock"));
    spit(dir / "rw_units.json",
         R"({"other": 1, "factions": {"Necrons": ["Immortals", "Lokhust Heavy Destroyers", "Chronomancer",
             "Ghost Ark", "Immortals"], "Orks": []}})");

    // The result follows the unit list, one entry per listed name, so the repeated "Immortals"
    // yields the same entry twice. Chronomancer has no model of its own and borrows the Cryptek's,
    // marked "proxy".
    json mapping = as_json(mapping::build_mapping_for("Necrons", ex, dir / "rw_units.json"));
    const json immortals = json::parse(R"({"unit": "Immortals", "model": "001_Immortals.glb", "confidence": "high",
        "allModels": ["000_Immortal.glb", "001_Immortals.glb", "002_Immortal.glb"]})");
    EXPECT_EQ(mapping, json::array({
                           immortals,
                           json::parse(R"({"unit": "Lokhust Heavy Destroyers", "model": "003_Heavy.glb",
                               "confidence": "medium", "allModels": ["003_Heavy.glb"]})"),
                           json::parse(R"({"unit": "Chronomancer", "model": "004_Cryptek.glb", "confidence": "proxy",
                               "allModels": ["004_Cryptek.glb"]})"),
                           json::parse(R"({"unit": "Ghost Ark", "model": null, "confidence": "none", "allModels": []})"),
                           immortals,
                       }))
        << mapping.dump(1);
    // Comparing text also pins the order of the keys and the spacing, which readers of the
    // manifest see; indent -1 puts the entry on one line.
    EXPECT_EQ(common::dump_json(mapping[3], -1),
              R"({"unit": "Ghost Ark", "model": null, "confidence": "none", "allModels": []})");

    // No unit list for the faction (or an empty one), or no readable file: null.
    EXPECT_FALSE(mapping::build_mapping_for("Orks", ex, dir / "rw_units.json"));
    // Faction names are compared with their case, so "necrons" finds no list.
    EXPECT_FALSE(mapping::build_mapping_for("necrons", ex, dir / "rw_units.json"));
    EXPECT_FALSE(mapping::build_mapping_for("Necrons", ex, dir / "missing.json"));
    EXPECT_FALSE(mapping::build_mapping_for("Necrons", ex, dir.path));
    // A missing "factions" key means no list, unlike a "factions" of the wrong type, which the
    // next test expects to throw.
    spit(dir / "bare.json", R"({"units": []})");
    EXPECT_FALSE(mapping::build_mapping_for("Necrons", ex, dir / "bare.json"));

    // A list where nothing matches is still an array.
    spit(dir / "none.json", R"({"factions": {"Necrons": ["Monolith"]}})");
    EXPECT_EQ(as_json(mapping::build_mapping_for("Necrons", dir / "no-extract", dir / "none.json")),
              json::parse(R"([{"unit": "Monolith", "model": null, "confidence": "none", "allModels": []}])"));
}

TEST(FactionMapping, MalformedUnitFileFails)
{
    TempDir dir;
    // The first text is 13 characters long, so column 14 is the end of the input. The second is
    // complete JSON but for a byte that is not valid UTF-8, and its exact column is left open.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"factions\": ", "Fichier JSON illisible : ligne 1, colonne 14"},
        {"{\"factions\": {\"Necrons\": [\"Caf\xe9\"]}}", "Fichier JSON illisible : ligne 1, colonne "},
        {"[]", "objet JSON"},
        {R"({"factions": ["Necrons"]})", "\"factions\" doit être un objet"},
        {R"({"factions": {"Necrons": "Immortals"}})", "tableau de textes"},
        {R"({"factions": {"Necrons": ["Immortals", 3]}})", "tableau de textes"},
    };
    for (const auto& [text, message] : cases) {
        spit(dir / "rw_units.json", text);
        try {
            mapping::build_mapping_for("Necrons", dir / "extract", dir / "rw_units.json");
            // This records the missing exception and lets the loop go on to the remaining cases.
            ADD_FAILURE() << "no failure for " << text;
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find((dir / "rw_units.json").string()), std::string::npos) << what;
            EXPECT_NE(what.find(message), std::string::npos) << what;
        }
    }
}

// The unit list installed with the program names every unit the fixed tables point to.
TEST(FactionMapping, InstalledNecronListSpellsTheTableUnits)
{
    // A default Config leads to the installed list. The tables name units without consulting it,
    // so a spelling that differs would leave a recognised model without an entry.
    json data = common::read_json_file(mapping::RW_UNITS(common::Config{}));
    const json& units = data.at("factions").at("Necrons");
    auto listed = [&units](const std::string& unit) {
        return std::find(units.begin(), units.end(), unit) != units.end();
    };
    for (const auto* table : {&mapping::NAME_ALIASES, &mapping::HINT_ALIASES})
        for (const auto& [key, unit] : *table) EXPECT_TRUE(listed(unit)) << unit;
    for (const auto& [unit, target] : mapping::UNIT_PROXY) {
        EXPECT_TRUE(listed(unit)) << unit;
        EXPECT_TRUE(listed(target)) << target;
    }
    // A set drops repeats, so equal sizes prove that no unit is listed twice.
    std::set<std::string> distinct(units.begin(), units.end());
    EXPECT_EQ(distinct.size(), units.size());
}

// The export of a catalogue faction carries the mapping of its unit list; a malformed unit
// list ends the job before the ZIP is written.
TEST(FactionMapping, ExportCarriesTheMapping)
{
    TestServer srv;
    srv.serve("/hill.obj", slurp(fixtures_dir() / "obj" / "terrain_hill_gentle_large.obj"), "text/plain");
    TempDir dir;
    fs::create_directories(dir / "data");
    // /gone.obj is never served, so the third model fails to download. It shares the nickname of
    // the first, so it would show up in allModels if it were scanned.
    const json listed_models = json::array({{{"nickname", "Immortal"}, {"mesh", srv.url("/hill.obj")}},
                                    {{"nickname", "Monolith"}, {"mesh", srv.url("/hill.obj")}},
                                    {{"nickname", "Immortal"}, {"mesh", srv.url("/gone.obj")}}});
    spit(dir / "data" / "forceorg_catalogue.json",
         json{{"system", "wh40k-10e"}, {"factions", {{"Necrons", {{"models", listed_models}}}}}}.dump());
    spit(dir / "data" / "rw_units.json", R"({"factions": {"Necrons": ["Immortals", "Ghost Ark"]}})");
    // Each run gets a work folder named after its ZIP, so the second cannot pick up files left by
    // the first.
    auto models = [&dir](const std::string& zip) {
        return run_command({cli_path(), "models", "forceorg", "Necrons", "-o", (dir / zip).string(), "--workdir",
                            (dir / ("work_" + zip)).string()},
                           {{"TESSELBOX_DATA_DIR", (dir / "data").string()}}, dir.path);
    };

    CommandResult r = models("n.zip");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nMapping: oui\n"), std::string::npos) << r.out;
    auto entries = read_zip(dir / "n.zip");
    // The manifest comes first, followed by one entry for each of the two models that downloaded.
    ASSERT_EQ(entries.size(), 3u);
    json man = json::parse(entries[0].data);
    // The model whose download failed left no model.obj, so it is not scanned.
    EXPECT_EQ(man["mapping"], json::parse(R"([
      {"unit": "Immortals", "model": "000_Immortal.glb", "confidence": "high", "allModels": ["000_Immortal.glb"]},
      {"unit": "Ghost Ark", "model": null, "confidence": "none", "allModels": []}])"));
    EXPECT_NE(entries[0].data.find("\n \"mapping\": [\n  {\n   \"unit\": \"Immortals\",\n"), std::string::npos);

    // The list is now cut off in the middle of the array while the catalogue stays valid, so the
    // failure can only come from the mapping step.
    spit(dir / "data" / "rw_units.json", R"({"factions": {"Necrons": ["Immortals", )");
    r = models("bad.zip");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Fichier JSON illisible : ligne 1, colonne "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Zip:"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "bad.zip"));
}
