/*
 * Runs the model mapping command as a separate process and checks what it leaves behind: exit
 * status, both output streams and the JSON file that pairs catalogue units with model folders. The
 * fixture writes a set of small model folders and a catalogue into a temporary folder, and its
 * helper starts the program there, so relative paths in the arguments resolve inside it. The last
 * two tests need no process: they call the quoting and the profile ranking functions directly.
 * Console text is compared to the character, so a change of wording, padding or sort order in the
 * command shows up here.
 */
#include <gtest/gtest.h>

#include "mapping/mapping.h"
#include "support/support.h"

using namespace testing_support;
using common::json;

namespace {

void model_folder(const fs::path& dir, const std::string& nickname, const std::string& obj, bool textured = false)
{
    // Must come first: the files below are written straight into this folder.
    fs::create_directories(dir);
    spit(dir / "model.obj", obj);
    // The braces give an object whose "nicknames" is an array of one string. dump() does the
    // escaping, so a nickname with quotes or a tab still makes valid JSON.
    spit(dir / "meta.json", json{{"nicknames", {nickname}}}.dump());
    // One byte that is no real image: the "textured": true expected below rests on the file being
    // there, not on its pixels.
    if (textured) spit(dir / "diffuse.png", "x");
}

// An army-list catalogue as the builder exports it: links to units, shared entries whose
// model profiles sit at various depths, and entries that are no units.
const char* const CATALOGUE = R"({"catalogue": {
  "name": "Necrons",
  "entryLinks": [
    {"name": "Immortals [Legends]"}, {"name": "Immortals"}, {"name": " Ghost Ark "},
    {"name": "Detachment Choice"}, {"name": "Show/Hide Options"}, {"name": null}, {}, {"name": "  "},
    {"name": "Chronomancer"}, {"name": "Canoptek Wraiths"}, {"name": "Lokhust Heavy Destroyers"},
    {"name": "C'tan Shard of the Void Dragon of the Far Stars"}, {"name": "Écorcheurs"}
  ],
  "sharedSelectionEntries": [
    {"name": "Immortals", "selectionEntries": [{"type": "model", "name": "Old profile"}]},
    {"name": "Immortals [Legends]", "type": "unit", "selectionEntries": [
      {"type": "model", "name": "Immortal with Tesla Carbine", "costs": []},
      {"type": "upgrade", "name": "Wargear", "selectionEntryGroups": [
        {"selectionEntries": [{"type": "model", "name": "Immortal with Gauss Blaster",
                               "selectionEntries": [{"type": "model", "name": "Immortal with Tesla Carbine"}]}]}]},
      {"type": "model", "name": ""}
    ]},
    {"name": "Ghost Ark", "selectionEntries": [{"type": "model", "name": "Ghost Ark"}]},
    {"name": "Chronomancer", "type": "model", "selectionEntries": [{"type": "model", "name": "Chronomancer"}]},
    {"name": "Canoptek Wraiths", "type": "model"},
    "not an entry", {"name": ""}
  ]
}})";

// GoogleTest builds a new fixture for each test, so each one starts from its own folder and none
// sees files written by another.
struct MappingCommand : ::testing::Test {
    TempDir dir;

    // The folder names fix the GLB names expected later (005_Wraith gives 005_Wraith.glb), and the
    // number in front fixes the order of models that rank equal. Adding or removing a folder
    // changes the counts in the console text and in "stats".
    void SetUp() override
    {
        const fs::path ex = dir / "extract";
        // The wargear words sit in the OBJ object name, not in the nickname. They put this model
        // first for the Gauss Blaster profile, while 001 comes first for Tesla Carbine.
        model_folder(ex / "000_Immortal", "Immortal", "o Immortal_Gauss_Blaster\n");
        model_folder(ex / "001_Immortals", "Immortals", "o Tesla_Carbine_Arm\n", true);
        // Same nickname as 000 but no wargear words in the OBJ, so it comes last among the
        // candidates of both Immortals profiles.
        model_folder(ex / "002_Immortal", "Immortal", "v 0 0 0\n");
        model_folder(ex / "003_Cryptek", "Cryptek", "v 0 0 0\n");
        model_folder(ex / "004_Heavy", "Lokhust Heavy Destroyer Gun", "v 0 0 0\n", true);
        model_folder(ex / "005_Wraith", "Canoptek Wraith", "v 0 0 0\n");
        // The names in the OBJ header do not identify this model. They are only handed on, as
        // "blend" and "mtllibs", in the list of unidentified models.
        model_folder(ex / "006_model006", "Custom_Model", "# OBJ File: 'scarabs.blend'\nmtllib Scarab_Swarm.mtl\n");
        model_folder(ex / "007_Rock", "Rock's \"big\"\tone", "v 0 0 0\n");
        // Appears neither under a unit nor among the unidentified models, yet counts in the total
        // of 9: a model without a unit here is not the same as an unidentified one.
        model_folder(ex / "008_Silent", "Custom_Model", "mtllib SilentKing.mtl\n");
        spit(dir / "catalogue.json", CATALOGUE);
    }

    // The name parameter lets a test start the same command under its other name,
    // build_model_mapping.
    CommandResult mapping(std::vector<std::string> args, const std::string& name = "mapping")
    {
        args.insert(args.begin(), {cli_path(), name});
        return run_command(args, {}, dir.path);
    }
};

// Pads by characters, not bytes: "Écorcheurs" is 10 characters in 11 bytes of UTF-8 and gets 30
// spaces. The name must not exceed 40 characters, which is why the 47-character C'tan unit is
// written out without this helper.
std::string pad40(const std::string& unit) { return unit + std::string(40 - common::count_chars(unit), ' '); }

}  // namespace

TEST_F(MappingCommand, WritesTheFileAndPrintsTheOverview)
{
    // The models path takes a detour and ends in a slash, yet "modelsDir" must come out as the
    // plain absolute folder. The output folders do not exist beforehand, so the command has to
    // create them.
    CommandResult r = mapping({"--models", "extract/../extract/", "--catalogue", "catalogue.json", "--out",
                               "out/deeper/mapping.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Thirteen entry links shrink to 7 units: "Immortals [Legends]" merges with "Immortals", the
    // two option entries are left out, and so are the null, missing and blank names. " Ghost Ark "
    // is trimmed. C'tan sorts before Canoptek because the apostrophe precedes the letters, and É
    // sorts after them.
    EXPECT_EQ(r.out, "9 modèles, 7 unités RW\n"
                     "\n"
                     "-> out/deeper/mapping.json\n"
                     "   unités mappées : 4/7\n"
                     "   non mappées    : 3\n"
                     "   modèles non identifiés : 2\n"
                     "\n"
                     "=== aperçu ===\n"
                     "  [none  ] C'tan Shard of the Void Dragon of the Far Stars -> — (aucun modèle)\n"
                     "  [high  ] " + pad40("Canoptek Wraiths") + " -> 005_Wraith.glb\n"
                     "  [proxy ] " + pad40("Chronomancer") + " -> 003_Cryptek.glb\n"
                     "  [none  ] " + pad40("Ghost Ark") + " -> — (aucun modèle)\n"
                     "  [high  ] " + pad40("Immortals") + " -> 001_Immortals.glb [3 variantes]\n"
                     "  [medium] " + pad40("Lokhust Heavy Destroyers") + " -> 004_Heavy.glb\n"
                     "  [none  ] " + pad40("Écorcheurs") + " -> — (aucun modèle)\n"
                     "\n"
                     "=== modèles non identifiés ===\n"
                     "  006_model006.glb  (nick='Custom_Model')\n"
                     "  007_Rock.glb  (nick='Rock\\'s \"big\"\\tone')\n");

    const std::string text = slurp(dir / "out" / "deeper" / "mapping.json");
    // The J delimiter is needed because values such as "(1.00)" followed by a quote would end a
    // plain raw string. Lokhust scores 0.75 with three words in common out of four, hence medium;
    // Wraith against Wraiths scores 1.00, so plurals count as equal. The repeated Tesla Carbine
    // profile is listed once, and "Old profile" from the first Immortals entry is absent.
    const json expected = json::parse(R"J({
      "faction": "Necrons",
      "system": "wh40k-10e",
      "note": "Mapping best-guess généré par tools/build_model_mapping (à relire). Double niveau : par unité (model=représentatif, allModels=toutes les variantes) et par profil de modèle RW (modelProfiles[].glb). Auto-attribution : préférer modelProfiles si présent, sinon allModels.",
      "modelsDir": ")J" + (dir / "extract").string() + R"J(",
      "stats": {"units": 7, "mapped": 4, "unmappedUnits": 3, "models": 9, "unidentifiedModels": 2},
      "mappings": [
        {"unit": "C'tan Shard of the Void Dragon of the Far Stars", "model": null, "confidence": "none",
         "modelCount": 0, "allModels": []},
        {"unit": "Canoptek Wraiths", "model": "005_Wraith.glb", "confidence": "high",
         "matchedVia": "nickToken:canoptek wraith~Canoptek Wraiths(1.00)", "modelNickname": "Canoptek Wraith",
         "textured": false, "modelCount": 1, "allModels": ["005_Wraith.glb"]},
        {"unit": "Chronomancer", "model": "003_Cryptek.glb", "confidence": "proxy", "matchedVia": "proxy:Technomancer",
         "modelNickname": "Cryptek", "textured": false, "modelCount": 1, "allModels": ["003_Cryptek.glb"],
         "modelProfiles": [{"model": "Chronomancer", "glb": "003_Cryptek.glb", "candidates": ["003_Cryptek.glb"]}]},
        {"unit": "Ghost Ark", "model": null, "confidence": "none", "modelCount": 0, "allModels": []},
        {"unit": "Immortals", "model": "001_Immortals.glb", "confidence": "high", "matchedVia": "nick:immortals",
         "modelNickname": "Immortals", "textured": true, "modelCount": 3,
         "allModels": ["000_Immortal.glb", "001_Immortals.glb", "002_Immortal.glb"],
         "modelProfiles": [
           {"model": "Immortal with Gauss Blaster", "glb": "000_Immortal.glb",
            "candidates": ["000_Immortal.glb", "001_Immortals.glb", "002_Immortal.glb"]},
           {"model": "Immortal with Tesla Carbine", "glb": "001_Immortals.glb",
            "candidates": ["001_Immortals.glb", "000_Immortal.glb", "002_Immortal.glb"]}]},
        {"unit": "Lokhust Heavy Destroyers", "model": "004_Heavy.glb", "confidence": "medium",
         "matchedVia": "nickToken:lokhust heavy destroyer gun~Lokhust Heavy Destroyers(0.75)",
         "modelNickname": "Lokhust Heavy Destroyer Gun", "textured": true, "modelCount": 1,
         "allModels": ["004_Heavy.glb"]},
        {"unit": "Écorcheurs", "model": null, "confidence": "none", "modelCount": 0, "allModels": []}
      ],
      "unidentifiedModels": [
        {"glb": "006_model006.glb", "nickname": "Custom_Model", "blend": "scarabs.blend", "mtllibs": ["Scarab_Swarm.mtl"]},
        {"glb": "007_Rock.glb", "nickname": "Rock's \"big\"\tone", "blend": "", "mtllibs": []}
      ]
    })J");
    // Comparing parsed values ignores layout, so the raw text is checked as well: leading keys in
    // order, two-space indent, an empty array on one line, accents left unescaped and no newline
    // after the last brace.
    EXPECT_EQ(json::parse(text), expected) << text;
    EXPECT_EQ(text.rfind("{\n  \"faction\": \"Necrons\",\n  \"system\": \"wh40k-10e\",\n", 0), 0u);
    EXPECT_NE(text.find("\n  \"stats\": {\n    \"units\": 7,\n"), std::string::npos);
    EXPECT_NE(text.find("\n      \"modelCount\": 0,\n      \"allModels\": []\n    },\n"), std::string::npos);
    EXPECT_NE(text.find("\"Écorcheurs\""), std::string::npos);
    EXPECT_EQ(text.back(), '}');
}

TEST_F(MappingCommand, NoModelsFolderBareOutAndOptions)
{
    // Root read as the catalogue itself; a models folder that does not exist, or an empty path
    // (a folder without models, named as the current folder).
    spit(dir / "flat.json", R"({"entryLinks": [{"name": "Monolith"}], "sharedSelectionEntries": null})");
    model_folder(dir / "monolith", "Monolith", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");  // not scanned for ""
    // Only the first pair spells out its type; the loop deduces the list's type from it and
    // converts the second.
    for (const auto& [models, shown] : {std::pair<std::string, fs::path>{"nowhere", dir / "nowhere"}, {"", dir.path}}) {
        SCOPED_TRACE(models);
        // Without this the second round could pass on the file left by the first.
        fs::remove(dir / "m.json");
        // Both options override what the command picks by itself: the first test gives neither and
        // gets "Necrons" and "wh40k-10e".
        CommandResult r = mapping({"--models", models, "--catalogue", "flat.json", "--out", "m.json", "--faction",
                                   "Nécrons", "--system", "wh40k-9e"},
                                  "build_model_mapping");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find("=== aperçu")),
                  "0 modèles, 1 unités RW\n\n-> m.json\n   unités mappées : 0/1\n   non mappées    : 1\n"
                  "   modèles non identifiés : 0\n\n");
        // The section heading must be missing when there is nothing to list. The search includes
        // "===" because the summary line "modèles non identifiés : 0" is still printed.
        EXPECT_EQ(r.out.find("non identifiés ==="), std::string::npos);
        json file = json::parse(slurp(dir / "m.json"));
        EXPECT_EQ(file["faction"], "Nécrons");
        EXPECT_EQ(file["system"], "wh40k-9e");
        EXPECT_EQ(file["modelsDir"], shown.string());
        EXPECT_EQ(file["mappings"], json::parse(R"([{"unit": "Monolith", "model": null, "confidence": "none",
                                                     "modelCount": 0, "allModels": []}])"));
        EXPECT_EQ(file["unidentifiedModels"], json::array());
    }
}

TEST_F(MappingCommand, FailuresWriteNothing)
{
    struct Case {
        std::string catalogue;  // "" for no file
        std::string message;
    };
    // The truncated text is 16 characters long, so the parser reports column 17, one past its end.
    // The later cases are valid JSON of the wrong shape, each stopped at a different level: root,
    // catalogue, list, entry, name.
    const Case cases[] = {
        {"", "Lecture impossible"},
        {"{\"entryLinks\": [", "Fichier JSON illisible : ligne 1, colonne 17"},
        {"[]", "Catalogue invalide"},
        {R"({"catalogue": []})", "\"catalogue\" doit être un objet"},
        {R"({"entryLinks": {"name": "Immortals"}})", "\"entryLinks\" doit être un tableau"},
        {R"({"entryLinks": ["Immortals"]})", "n'est pas un objet"},
        {R"({"entryLinks": [{"name": 5}]})", "n'est pas un texte"},
        {R"({"entryLinks": [], "sharedSelectionEntries": {}})", "\"sharedSelectionEntries\" doit être un tableau"},
    };
    for (const auto& c : cases) {
        // Removes the previous case's catalogue, so that the first case, which writes none, really
        // finds no file.
        fs::remove(dir / "bad.json");
        if (!c.catalogue.empty()) spit(dir / "bad.json", c.catalogue);
        CommandResult r = mapping({"--models", "extract", "--catalogue", "bad.json", "--out", "bad-out.json"});
        EXPECT_EQ(r.status, 1) << c.catalogue;
        // Nothing may reach standard output before the catalogue has been read and checked.
        EXPECT_EQ(r.out, "") << c.catalogue;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "bad-out.json"));
    }

    // A path that cannot be written: the run stops with the message.
    spit(dir / "a-file", "");
    // A regular file stands where the output folder should be, so the folder cannot be made.
    CommandResult r = mapping({"--models", "extract", "--catalogue", "catalogue.json", "--out", "a-file/m.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("a-file"), std::string::npos) << r.err;
    // The arrow line announces the written file, so it must not appear when writing failed.
    EXPECT_EQ(r.out.find("->"), std::string::npos);

    // Each set leaves out one required option: --out, --models, then --catalogue. Status 2 marks a
    // usage error, against 1 for a failed run. The catalogue "c" does not exist, so status 2 also
    // shows that options are checked before files are opened.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--models", "extract", "--catalogue", "c"},
                                                 {"--catalogue", "catalogue.json", "--out", "o.json"},
                                                 {"--models", "extract", "--out", "o.json"}}) {
        CommandResult u = mapping(args);
        EXPECT_EQ(u.status, 2);
        EXPECT_NE(u.err.find("--models"), std::string::npos) << u.err;
        EXPECT_EQ(u.out, "");
    }
    EXPECT_FALSE(fs::exists(dir / "o.json"));
}

TEST(MappingFile, QuotedNicknames)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Custom_Model", "'Custom_Model'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"it's \"big\"", "'it\\'s \"big\"'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
        {"\x01\x7f", "'\\x01\\x7f'"},
        {"no\u00a0break", "'no\\xa0break'"},
        {"zero\u200bwidth\u2028", "'zero\\u200bwidth\\u2028'"},
        {"\ue000\U000e0001", "'\\ue000\\U000e0001'"},
        {"\u0378", "'\\u0378'"},
        {"Sœur «Céleste» 😀 C’tan", "'Sœur «Céleste» 😀 C’tan'"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(mapping::quoted(text), shown) << text;
}

TEST(MappingFile, ProfilesRankByWargearWords)
{
    // Filled by hand in place of a folder scan. The key must be the GLB name, the same string that
    // goes into the list of candidates.
    mapping::ModelIndex index;
    // Listed out of order on purpose of the check: 010, 003, 007 shows that equal ranks are sorted
    // by GLB name rather than kept as given.
    const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> models = {
        {"010_Lychguard", "Lychguard Warscythe", {}},
        {"003_Lychguard", "Lychguard", {"Shield.mtl"}},
        {"007_Lychguard", "Lychguard", {"Hyperphase_Sword.mtl", "Dispersion_Shield.mtl"}},
    };
    std::vector<std::string> glbs;
    for (const auto& [folder, nick, mtllibs] : models) {
        mapping::ScannedModel m;
        m.folder = folder;
        m.glb = folder + ".glb";
        m.nickname = nick;
        m.mtllibs = mtllibs;
        index[m.glb] = m;
        glbs.push_back(m.glb);
    }
    const auto entries = mapping::match_profiles("Lychguard", {"Lychguard with Hyperphase Sword and Dispersion Shield",
                                                               "Lychguard with Warscythes", "Lychguard"},
                                                 glbs, index);
    // Stops the test here on a wrong size, since the loop below indexes three entries.
    ASSERT_EQ(entries.size(), 3u);
    // For sword and shield, 007 matches all four wargear words in its material names, 003 only
    // "shield", 010 none. "Warscythes" finds the singular in the nickname of 010, and the other
    // two tie. Plain "Lychguard" has no wargear words, so all three tie and follow GLB order. The
    // profiles themselves stay in the order they were passed.
    const std::pair<const char*, std::vector<std::string>> expected[] = {
        {"Lychguard with Hyperphase Sword and Dispersion Shield", {"007_Lychguard.glb", "003_Lychguard.glb", "010_Lychguard.glb"}},
        {"Lychguard with Warscythes", {"010_Lychguard.glb", "003_Lychguard.glb", "007_Lychguard.glb"}},
        {"Lychguard", {"003_Lychguard.glb", "007_Lychguard.glb", "010_Lychguard.glb"}}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].model, expected[i].first);
        EXPECT_EQ(entries[i].candidates, expected[i].second);
    }
}
