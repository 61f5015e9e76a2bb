/*
 * Runs the command line as a child process against a loopback server and a throwaway folder, then
 * checks its exit status, console text, ZIP and work folders. The fixture writes a catalogue,
 * starts the command and reads the manifest back, so the tests see what a user would see. A few
 * tests call the labelling and bundle functions directly instead. A test must write its catalogue
 * and set up its server paths before it starts a job. The last large test repeats one export with
 * different worker counts and compares the results with the single-worker run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <sstream>

#include "export/pipeline.h"
#include "support/support.h"

using namespace testing_support;
using common::json;

namespace {

std::vector<std::string> lines_of(const std::string& text)
{
    // Blank lines inside the text are kept as empty strings, but a final newline adds no extra
    // entry: "a\n\nb\n" gives three lines. Tests that count lines back from the end rely on this.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> folder_names(const fs::path& dir)
{
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    // Zero-padded prefixes such as 002_ and 010_ make this the catalogue order too. A missing
    // folder throws, which fails the test.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    // Matches a whole line, not a part of one, so the expected text must include its prefix and
    // any leading spaces.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The command line over a catalogue written in a test folder; the data folder and the
// temporary folder of the child process point into that folder.
struct ModelsCommand : ::testing::Test {
    TempDir dir;

    void SetUp() override
    {
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "tmp");
    }

    void catalogue(const json& factions)
    {
        // Factions is an object keyed by faction name, each value holding a "models" array. The
        // file has to be in place before models() runs, because the child process is pointed at
        // this data folder.
        spit(dir / "data" / "forceorg_catalogue.json",
             json{{"system", "wh40k-10e"}, {"factions", factions}}.dump());
    }

    CommandResult models(std::vector<std::string> args)
    {
        // The caller passes what follows "models" on the command line; the program path and the
        // subcommand go in front. The child starts in the test folder, so a relative or default
        // ZIP path ends up there.
        args.insert(args.begin(), {cli_path(), "models"});
        return run_command(args,
                           {{"TESSELBOX_DATA_DIR", (dir / "data").string()}, {"TMPDIR", (dir / "tmp").string()}},
                           dir.path);
    }

    json manifest(const fs::path& zip)
    {
        auto entries = read_zip(zip);
        // This expectation does not stop the function on an empty ZIP; the checked at(0) below
        // then throws, so the test fails instead of reading past the end.
        EXPECT_FALSE(entries.empty());
        EXPECT_EQ(entries.at(0).name, "manifest.json");
        return json::parse(entries.at(0).data);
    }
};

}  // namespace

TEST(ExportNames, ModelAndFactionLabels)
{
    // A missing, null or empty nickname falls back to the model's index, here 7, padded to
    // model007. A nickname of two spaces is not empty and is kept as it is, since labels are not
    // trimmed.
    const std::pair<json, std::string> labels[] = {
        {json{{"nickname", "Intercessor"}}, "Intercessor"},
        {json{{"nickname", ""}}, "model007"},
        {json{{"mesh", "http://h/a.obj"}}, "model007"},
        {json{{"nickname", nullptr}}, "model007"},
        {json{{"nickname", "  "}}, "  "},
    };
    for (const auto& [model, label] : labels) EXPECT_EQ(pipeline::model_label(model_from(model), 7), label) << model.dump();
    EXPECT_EQ(pipeline::model_label({}, 0), "model000");
    // Three digits is a minimum width, not a limit: index 1234 keeps its four digits.
    EXPECT_EQ(pipeline::model_label({}, 1234), "model1234");

    // The label is the file name without its folder and last extension, so pack.v1.zip keeps
    // ".v1". A name that starts with its one dot, like .zip, has no extension to lose. Each
    // replaced character gives one underscore, however many bytes it takes: œ becomes a single
    // one, and the colon, space and « before Ordo become three. The result is cut to 40
    // characters.
    const std::pair<std::string, std::string> factions[] = {
        {"forceorg_Space_Marines.zip", "forceorg_Space_Marines"},
        {"/out/dir.v2/Chaos Knights.zip", "Chaos_Knights"},
        {"pack.v1.zip", "pack.v1"},
        {"noext", "noext"},
        {".zip", ".zip"},
        {"..hidden.zip", "..hidden"},
        {"trailing.", "trailing"},
        {"Sœurs: «Ordo».zip", "S_urs___Ordo_"},
        {std::string(50, 'a') + ".zip", std::string(40, 'a')},
    };
    for (const auto& [zip, label] : factions) EXPECT_EQ(pipeline::faction_label(zip), label) << zip;
}

TEST_F(ModelsCommand, EmptyFactionGivesManifestOnlyWithDefaultPaths)
{
    // The space, the à and the next space each become an underscore, hence forceorg_Vide___1 in
    // the default ZIP name below.
    catalogue({{"Vide à 1", {{"models", json::array()}}}});
    CommandResult r = models({"forceorg", "Vide à 1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The whole output is compared, so a change to wording, blank lines or line order fails here.
    // An empty faction still goes through the mapping and ZIP steps and counts as success.
    EXPECT_EQ(r.out,
              "[0/0] Construction du mapping…\n"
              "[0/0] Création du zip…\n"
              "[0/0] Terminé : 0/0 modèles (0 ignorés)\n"
              "\n"
              "Zip: forceorg_Vide___1.zip\n"
              "Modèles: 0\n"
              "Mapping: non\n"
              "Ignorés: 0\n");

    auto entries = read_zip(dir / "forceorg_Vide___1.zip");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "manifest.json");
    // Method 8 is deflate in the ZIP format, so the manifest is compressed even when it is tiny.
    EXPECT_EQ(entries[0].method, 8);
    // Comparing raw text rather than parsed JSON also fixes the key order and the one-space
    // indent. "faction" is the cleaned label taken from the ZIP name, while "factionName" keeps
    // the catalogue spelling, accent included.
    EXPECT_EQ(entries[0].data,
              "{\n \"faction\": \"forceorg_Vide___1\",\n \"system\": \"wh40k-10e\",\n \"models\": [],\n"
              " \"mapping\": null,\n \"skipped\": [],\n \"untextured\": [],\n \"factionName\": \"Vide à 1\"\n}");

    // The default work folder, a fresh one in the temporary folder, is gone with the job.
    EXPECT_EQ(folder_names(dir / "tmp"), std::vector<std::string>{});
}

// A model converted without the child parts that could not be had names them, last in its
// entry; a whole model has no such key.
TEST_F(ModelsCommand, LostChildPartsAreNamedInTheManifest)
{
    TestServer srv;  // 404 for the missing parts
    // One triangle is the smallest mesh these tests need for a conversion that succeeds.
    const std::string tri = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    srv.serve("/body.obj", tri, "text/plain");
    srv.serve("/part.obj", tri, "text/plain");
    auto child = [&](const std::string& path) { return json{{"mesh", srv.url(path)}, {"transform", json::object()}}; };
    // The good part sits between two missing ones, so the names must come from the position in the
    // list: the result is child0 and child2, where a count of failures would give child0 and
    // child1.
    catalogue({{"Tanks",
                {{"models", json::array({{{"nickname", "Rhino"},
                                          {"mesh", srv.url("/body.obj")},
                                          {"children", json::array({child("/gone0.obj"), child("/part.obj"),
                                                                    child("/gone2.obj")})}},
                                         {{"nickname", "Whole"},
                                          {"mesh", srv.url("/body.obj")},
                                          {"children", json::array({child("/part.obj")})}}})}}}});
    CommandResult r = models({"forceorg", "Tanks", "-o", (dir / "t.zip").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // A lost part is a warning on standard output; the model still converts and the command still
    // exits with 0.
    EXPECT_NE(r.out.find("⚠ child0 non téléchargé"), std::string::npos) << r.out;

    const json man = manifest(dir / "t.zip");
    ASSERT_EQ(man["models"].size(), 2u);
    const json& rhino = man["models"][0];
    // Reading the last key this way works because the JSON type keeps insertion order; with sorted
    // keys the check would say nothing about where the entry was added.
    EXPECT_EQ(std::prev(rhino.end()).key(), "missingParts");
    EXPECT_EQ(rhino["missingParts"], json::array({"child0", "child2"}));
    EXPECT_FALSE(man["models"][1].contains("missingParts"));
    EXPECT_EQ(std::prev(man.end()).key(), "factionName");
    EXPECT_EQ(man["factionName"], "Tanks");
}

// Eleven models that fail beside one that converts: labels, folder names, SkipRecords, messages
// and summary.
TEST_F(ModelsCommand, FailedModelsAreSkippedWithTheirLabels)
{
    TestServer srv;  // answers 404 to everything but the good mesh
    srv.serve("/good.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", "text/plain");
    // Longer than every limit used below and full of multibyte characters, so a cut that counted
    // bytes instead of characters would give a different text.
    const std::string long_label = "Sœur de Bataille — escouade «Céleste», avec épées énergétiques";
    json listed_models = json::array();
    const std::vector<std::string> nicks = {"Dup", "Dup", long_label, "", "Rhino", "Predator",
                                            "Land Raider", "", "Librarian", "Chaplain", "Apothecary"};
    for (std::size_t i = 0; i < nicks.size(); ++i)
        listed_models.push_back({{"nickname", nicks[i]}, {"mesh", srv.url("/m" + std::to_string(i) + ".obj")}});
    // Index 3 has no nickname key and index 7 has an empty one, and both must get a numbered
    // label. Index 10 loses its mesh, so it fails without having an address to report.
    listed_models[3].erase("nickname");
    listed_models[10].erase("mesh");
    listed_models.push_back({{"nickname", "Good"}, {"mesh", srv.url("/good.obj")}});
    catalogue({{"Space Marines", {{"models", listed_models}}}});

    const fs::path work = dir / "work";
    CommandResult r = models({"forceorg", "Space Marines", "-o", (dir / "sm.zip").string(), "--workdir", work.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines_of(r.out);

    const std::vector<std::string> labels = {"Dup", "Dup", long_label, "model003", "Rhino", "Predator",
                                             "Land Raider", "model007", "Librarian", "Chaplain", "Apothecary"};
    // Failed models keep their extract folder. The index prefix keeps the two Dup models apart,
    // and the long label is cleaned and cut to 40 characters after that prefix.
    EXPECT_EQ(folder_names(work / "extract"),
              (std::vector<std::string>{"000_Dup", "001_Dup", "002_S_ur_de_Bataille___escouade__C_leste___a",
                                        "003_model003", "004_Rhino", "005_Predator", "006_Land_Raider",
                                        "007_model007", "008_Librarian", "009_Chaplain", "010_Apothecary", "011_Good"}));
    EXPECT_EQ(folder_names(work / "glb"), (std::vector<std::string>{"011_Good.glb"}));

    json man = manifest(dir / "sm.zip");
    // The label follows the file name given with -o, so sm.zip gives "sm" and not the faction's
    // own name.
    EXPECT_EQ(man["faction"], "sm");
    EXPECT_EQ(man["models"].size(), 1u);
    EXPECT_EQ(man["mapping"], nullptr);
    EXPECT_EQ(man["untextured"].size(), 1u);
    ASSERT_EQ(man["skipped"].size(), 11u);
    for (std::size_t i = 0; i < 11; ++i) {
        const json& s = man["skipped"][i];
        // Keys are collected in iteration order, so the comparison covers their order as well as
        // their presence.
        std::vector<std::string> keys;
        for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"nickname", "stage", "error", "mesh"}));
        EXPECT_EQ(s["nickname"], labels[i]);
        EXPECT_TRUE(s["stage"] == "download" || s["stage"] == "convert") << s.dump();
        // A model without a mesh still has the "mesh" key, set to null, so the records share one
        // shape.
        EXPECT_EQ(s["mesh"], i == 10 ? json(nullptr) : json(srv.url("/m" + std::to_string(i) + ".obj")));

        const std::string n = std::to_string(i);
        // The error and stage are taken from the manifest and then looked for in the console
        // lines, which ties both outputs to the same text without fixing the wording here.
        const std::string error = s["error"].get<std::string>();
        const std::string stage = s["stage"].get<std::string>();
        // The bracket holds the zero-based index and the text the one-based position: for Rhino at
        // index 4 the line starts "[4/12] Téléchargement 5/12". The label is cut to 40 characters
        // here and to 30 in the failure line.
        EXPECT_TRUE(contains(out, "[" + n + "/12] Téléchargement " + std::to_string(i + 1) + "/12 : " +
                                      common::cut_chars(labels[i], 40)));
        EXPECT_TRUE(contains(out, "[" + n + "/12] ⚠ échec " + common::stage_word(common::stage_from_code(stage)) + " " + common::cut_chars(labels[i], 30) +
                                      ": " + error));
        EXPECT_TRUE(contains(out, "  [" + stage + "] " + labels[i] + " : " + common::cut_chars(error, 80)));
    }
    // The summary names the first ten of the eleven skipped models, so Apothecary is absent, and
    // it cuts labels harder still, to 24 characters for the long one.
    EXPECT_TRUE(contains(out, "[12/12] ⚠ 11 modèle(s) ignoré(s) : Dup, Dup, Sœur de Bataille — escou, model003, "
                              "Rhino, Predator, Land Raider, model007, Librarian, Chaplain"));
    // The output ends with six summary lines and then one line per skipped model, 6 + 11 = 17. The
    // assertion keeps the iterator arithmetic below within the vector.
    ASSERT_GE(out.size(), 17u);
    EXPECT_EQ(std::vector<std::string>(out.end() - 17, out.end() - 11),
              (std::vector<std::string>{"[12/12] Terminé : 1/12 modèles (11 ignorés)", "", "Zip: " + (dir / "sm.zip").string(),
                                        "Modèles: 1", "Mapping: non", "Ignorés: 11"}));
}

TEST_F(ModelsCommand, MeshDownloadFailureIsSkippedAtDownloadStage)
{
    TestServer srv;
    srv.status("/gone.obj", 404);
    srv.serve("/good.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", "text/plain");
    catalogue({{"Orks", {{"models", json::array({{{"nickname", "Boy"}, {"mesh", srv.url("/gone.obj")}},
                                                 {{"nickname", "Good"}, {"mesh", srv.url("/good.obj")}}})}}}});
    CommandResult r = models({"forceorg", "Orks", "-o", (dir / "orks.zip").string(), "--workdir", (dir / "w").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    json man = manifest(dir / "orks.zip");
    // One failing download does not fail the job: the exit status is 0, and the good model beside
    // it is not listed as skipped.
    ASSERT_EQ(man["skipped"].size(), 1u);
    EXPECT_EQ(man["skipped"][0]["stage"], "download");
    EXPECT_NE(man["skipped"][0]["error"].get<std::string>().find("404"), std::string::npos) << man.dump();
    EXPECT_GE(srv.hits("/gone.obj"), 1);
    EXPECT_TRUE(contains(lines_of(r.out), "Ignorés: 1"));
}

// Converted models: entries without bbox/miny, the GLB files zipped after the manifest, and the
// reason of each untextured model.
TEST_F(ModelsCommand, ConvertedModelsAndUntexturedReasons)
{
    TestServer srv;
    srv.serve("/hill.obj", slurp(fixtures_dir() / "obj" / "terrain_hill_gentle_large.obj"), "text/plain");
    srv.status("/missing.png", 404);
    // Three ways to end up without a texture: an address of spaces, which counts as none, an
    // address that answers 404, and no diffuse key. The third model also has no nickname.
    json listed_models = json::array({
        {{"nickname", "Blank"}, {"mesh", srv.url("/hill.obj")}, {"diffuse", "   "}},
        {{"nickname", "Lost"}, {"mesh", srv.url("/hill.obj")}, {"diffuse", srv.url("/missing.png")}},
        {{"mesh", srv.url("/hill.obj")}},
    });
    catalogue({{"Terrain", {{"models", listed_models}}}});
    const fs::path work = dir / "w";
    CommandResult r = models({"forceorg", "Terrain", "-o", (dir / "t.zip").string(), "--workdir", work.string()});
    ASSERT_EQ(r.status, 0) << r.err;

    auto entries = read_zip(dir / "t.zip");
    json man = json::parse(entries.at(0).data);
    ASSERT_EQ(man["models"].size(), 3u) << man.dump(1);
    const std::vector<std::string> glbs = {"000_Blank.glb", "001_Lost.glb", "002_model002.glb"};
    // The manifest is entry 0, so the GLB of model i is entry i + 1 in the checks below.
    ASSERT_EQ(entries.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        const json& m = man["models"][i];
        std::vector<std::string> keys;
        for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"glb", "nickname", "textured", "blend", "mtllibs"}));
        EXPECT_EQ(m["glb"], glbs[i]);
        EXPECT_EQ(entries[i + 1].name, "models/" + glbs[i]);
        // The comparison needs --workdir: a folder named by the caller is still there after the
        // job, unlike the default temporary one.
        EXPECT_EQ(entries[i + 1].data, slurp(work / "glb" / glbs[i]));
    }
    // The model entry keeps the nickname as given, empty here, whereas the untextured list uses
    // the fallback label model002.
    EXPECT_EQ(man["models"][2]["nickname"], "");
    EXPECT_EQ(man["untextured"],
              json::parse(R"([{"nickname": "Blank", "glb": "000_Blank.glb", "reason": "no-diffuse-url"},
                              {"nickname": "Lost", "glb": "001_Lost.glb", "reason": "diffuse-unavailable"},
                              {"nickname": "model002", "glb": "002_model002.glb", "reason": "no-diffuse-url"}])"));
    EXPECT_TRUE(contains(lines_of(r.out), "Modèles: 3"));
}

TEST_F(ModelsCommand, JobFailuresExitOneAndKeepTheOlderZip)
{
    catalogue({{"Orks", {{"models", json::array()}}}});
    spit(dir / "old.zip", "older zip");
    // A regular file where the work folder should be makes creating that folder fail.
    spit(dir / "a-file", "");
    struct Case {
        std::vector<std::string> args;
        std::string message;  // start of the standard error
    };
    // Faction names are case-sensitive: the catalogue has Orks, so orks is unknown.
    const Case cases[] = {
        {{"nope", "Orks"}, "Source inconnue: nope\n"},
        {{"forceorg", "orks"}, "Faction inconnue: orks\n"},
        {{"forceorg", "Orks", "--workdir", (dir / "a-file").string()}, "Création du dossier "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", (dir / "old.zip").string()});
        CommandResult r = models(args);
        EXPECT_EQ(r.status, 1) << c.message;
        // rfind with position 0 tests for a prefix, which leaves room for the system's own error
        // text after the folder message.
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(r.out.find("Zip:"), std::string::npos) << r.out;
        // The failing jobs were told to write to this very path, so its old content shows that
        // they stopped before replacing it.
        EXPECT_EQ(slurp(dir / "old.zip"), "older zip");
    }

    // A ZIP that cannot be written ends the job before any model is downloaded.
    CommandResult r = models({"forceorg", "Orks", "-o", (dir / "no-such-dir" / "o.zip").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find((dir / "no-such-dir" / "o.zip").string()), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Téléchargement"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Terminé"), std::string::npos);
    // The missing parent of the ZIP path is reported, not created.
    EXPECT_FALSE(fs::exists(dir / "no-such-dir"));
}

TEST_F(ModelsCommand, ArgumentErrorsExitTwoWithUsage)
{
    // In order: no arguments, a source without a faction, an unknown option, and --all between two
    // names. These exit with 2 and print the usage, while a well-formed command whose job fails
    // exits with 1.
    const std::vector<std::string> cases[] = {{}, {"forceorg"}, {"forceorg", "Orks", "--bogus"}, {"a", "--all", "b"}};
    for (const auto& args : cases) {
        CommandResult r = models(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("Utilisation"), std::string::npos) << r.err;
    }
    // The pipeline subcommand reports an unknown source as a job failure with the same message,
    // and the exact match shows that no usage text follows it.
    CommandResult r = run_command({cli_path(), "pipeline", "nope", "X"}, {{"TMPDIR", (dir / "tmp").string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Source inconnue: nope\n");
}

// Bundle models, one at a time: three immediate attempts, 404 included, then a download
// failure; a file that downloads but does not convert fails at the conversion stage.
TEST(ProcessBundle, DownloadRetriesThenConversionFailure)
{
    TestServer srv;
    srv.status("/gone.unity3d", 404);
    srv.serve("/junk", "this is not an asset bundle");
    TempDir dir;
    fs::create_directories(dir / "extract" / "004_Lancer");
    fs::create_directories(dir / "glb");
    Heard heard;
    // An alias, not a copy, so clearing reports also empties the lines held by heard. The recorded
    // kinds are not cleared by that.
    std::vector<std::string>& reports = heard.lines;
    const common::JobContext report{plain_config(), heard.reporter()};

    const json gone = {{"nickname", "Lancer"}, {"assetbundle", srv.url("/gone.unity3d")}};
    try {
        pipeline::_process_bundle(model_from(gone), 4, 9, dir / "extract" / "004_Lancer", dir / "glb", report);
        // FAIL records the failure and returns from the test, so a call that wrongly succeeds
        // cannot pass for the expected exception.
        FAIL() << "no failure";
    } catch (const common::StagedFailure& f) {
        EXPECT_EQ(f.stage, common::Stage::download);
        EXPECT_NE(std::string(f.what()).find("404"), std::string::npos) << f.what();
        ASSERT_EQ(reports.size(), 1u);
        // The index and total passed in, 4 and 9, come back as "4/9", and the report carries the
        // same text as the exception. Callers thus get the failure twice: as a report and as a
        // throw that holds the stage.
        EXPECT_EQ(reports[0], "4/9 ⚠ échec téléchargement Lancer: " + std::string(f.what()));
        EXPECT_EQ(heard.kinds, std::vector{common::ReportKind::failure});
    }
    EXPECT_EQ(srv.hits("/gone.unity3d"), 1);  // permanently missing: asked once

    reports.clear();
    // With an empty nickname the report must fall back to the index passed in, 5, and say
    // model005.
    const json junk = {{"nickname", ""}, {"assetbundle", srv.url("/junk")}};
    fs::create_directories(dir / "extract" / "005_model005");
    try {
        pipeline::_process_bundle(model_from(junk), 5, 9, dir / "extract" / "005_model005", dir / "glb", report);
        FAIL() << "no failure";
    } catch (const common::StagedFailure& f) {
        EXPECT_EQ(f.stage, common::Stage::convert);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], "5/9 ⚠ échec conversion model005: " + std::string(f.what()));
    }
    EXPECT_EQ(srv.hits("/junk"), 1);
    // The download stays in the model's folder after the conversion fails.
    EXPECT_TRUE(fs::exists(dir / "extract" / "005_model005" / "bundle.unity3d"));
}

namespace {

// A loopback server answering in a shuffled order that notes how many requests it held at
// once. "/flaky…" fails twice out of three; unknown paths answer 404.
struct ShuffledServer {
    TestServer srv;
    // The maps are filled before the first command starts and only read by the handler afterwards;
    // the mutex covers just the two counters below.
    std::map<std::string, std::string> bodies;  // path -> body
    std::map<std::string, int> statuses;        // path -> failing status
    std::mutex mutex;
    int in_flight = 0, most_in_flight = 0;

    ShuffledServer()
    {
        srv.shuffle(25);
        srv.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The lock is released at the end of this block, before the sleep. Holding it
                // longer would make the handlers wait for each other and keep the maximum at one.
                std::lock_guard lock(mutex);
                most_in_flight = std::max(most_in_flight, ++in_flight);
            }
            const int n = srv.hits(req.path);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // long enough to overlap others
            // The count includes the current request, so requests 1 and 2 fail and 3 succeeds. A
            // run that makes exactly three requests leaves the cycle at its start, and the next
            // run meets the same pattern with requests 4 to 6.
            if (req.path.rfind("/flaky", 0) == 0 && n % 3 != 0) {
                res.status = 500;
            } else if (auto b = bodies.find(req.path); b != bodies.end()) {
                res.set_content(b->second, "application/octet-stream");
            } else {
                auto s = statuses.find(req.path);
                res.status = s != statuses.end() ? s->second : 404;
            }
            std::lock_guard lock(mutex);
            --in_flight;
        });
    }

    std::map<std::string, int> hits_by_path() const
    {
        // Counts grow over the server's whole life, so a caller interested in one run has to
        // subtract an earlier snapshot.
        std::map<std::string, int> out;
        for (const std::string& p : srv.log()) out[p]++;
        return out;
    }
};

// Everything a user gets from one run of the command: the console, the ZIP, the folders.
struct ExportRun {
    CommandResult result;
    std::vector<ZipEntry> zip;
    std::vector<std::string> extract;  // "folder/file" under extract/
    std::map<std::string, int> hits;   // requests per path during this run
};

}  // namespace

// The same faction exported by one worker, by eight and by the number TESSELBOX_JOBS sets:
// the same console lines, ZIP entries (bytes included), folders and retry counts.
TEST_F(ModelsCommand, ParallelExportGivesWhatOneWorkerGives)
{
    ShuffledServer s;
    const fs::path obj = fixtures_dir() / "obj";
    s.bodies["/hex.obj"] = slurp(obj / "two-hexes-model.obj");
    s.bodies["/hex.png"] = slurp(obj / "two-hexes-example.png");
    s.bodies["/hill.obj"] = slurp(obj / "terrain_hill_gentle_large.obj");
    // The face refers to vertices that are not defined, so this file downloads but cannot be
    // converted.
    s.bodies["/junk.obj"] = "# not much\nf 1 2 3\n";
    s.statuses["/busy.png"] = 503;
    auto url = [&](const char* p) { return s.srv.url(p); };
    const json child = {{"mesh", url("/hill.obj")}, {"diffuse", url("/hex.png")},
                        {"transform", {{"posX", 1.5}, {"rotY", 90.0}, {"scaleX", 2.0}}}};
    json listed_models = json::array({
        {{"nickname", "Hexes"}, {"mesh", url("/hex.obj")}, {"diffuse", url("/hex.png")}},
        {{"nickname", "Hill"}, {"mesh", url("/hill.obj")}},
        {{"nickname", "Gone"}, {"mesh", url("/gone.obj")}, {"diffuse", url("/hex.png")}},
        {{"nickname", "Flaky"}, {"mesh", ""}, {"diffuse", url("/missing.png")}},
        {{"nickname", "Junk"}, {"mesh", url("/junk.obj")}},
        {{"nickname", "Busy"}, {"mesh", url("/hex.obj")}, {"diffuse", url("/busy.png")}},
        {{"mesh", url("/hill.obj")}, {"children", json::array({child, child})}},
        {{"nickname", "Hexes"}, {"mesh", url("/hex.obj")}, {"diffuse", url("/hex.png")}, {"normal", url("/hex.png")}},
    });
    // The inner loop stops at 8, so both passes copy the original models, for 8 + 2 × 8 = 24 in
    // total.
    for (int copy = 0; copy < 2; ++copy)  // more models than workers
        for (std::size_t i = 0; i < 8; ++i) listed_models.push_back(listed_models[i]);
    for (int copy = 0; copy < 3; ++copy) {  // each flaky model its own path, so its count is its own
        const std::string path = "/flaky" + std::to_string(copy) + ".obj";
        s.bodies[path] = s.bodies["/hill.obj"];
        // Flaky is at index 3 of each group of eight, so this sets entries 3, 11 and 19. On a
        // shared path, parallel requests would mix their counts and the failures would fall on
        // different models from run to run.
        listed_models[std::size_t(8 * copy + 3)]["mesh"] = url(path.c_str());
    }
    catalogue({{"Mixte", {{"models", listed_models}}}});

    auto run = [&](const std::string& name, std::vector<std::string> extra, std::map<std::string, std::string> env) {
        const fs::path cwd = dir / name;
        fs::create_directories(cwd);
        const auto before = s.hits_by_path();
        // The ZIP and work paths are relative and each run has its own current folder. The console
        // therefore prints the same paths in every run, which the line-by-line comparison of
        // outputs needs.
        std::vector<std::string> args = {cli_path(), "models", "forceorg", "Mixte", "-o", "f.zip", "--workdir", "work"};
        args.insert(args.end(), extra.begin(), extra.end());
        env["TESSELBOX_DATA_DIR"] = (dir / "data").string();
        ExportRun r;
        r.result = run_command(args, env, cwd);
        r.zip = read_zip(cwd / "f.zip");
        for (const auto& e : fs::recursive_directory_iterator(cwd / "work" / "extract"))
            r.extract.push_back(fs::relative(e.path(), cwd / "work" / "extract").string());
        std::sort(r.extract.begin(), r.extract.end());
        // The server is shared by the runs, so the counts from before this one are subtracted; a
        // path not seen before starts from zero.
        for (const auto& [path, n] : s.hits_by_path()) {
            auto b = before.find(path);
            r.hits[path] = n - (b == before.end() ? 0 : b->second);
        }
        return r;
    };

    // The option says 1 and the environment says 8, so the single request in flight also shows
    // that the option wins.
    const ExportRun one = run("one", {"--jobs", "1"}, {{"TESSELBOX_JOBS", "8"}});
    ASSERT_EQ(one.result.status, 0) << one.result.err;
    // The maximum covers the server's whole life, so this has to be checked before the parallel
    // runs raise it.
    EXPECT_EQ(s.most_in_flight, 1);
    json man = json::parse(one.zip.at(0).data);
    // Gone and Junk fail in each group of eight, which leaves 3 × 6 = 18 converted models and 3 ×
    // 2 = 6 skipped ones. Of the six that convert, Hill, Flaky, Busy and the model with children
    // lack a texture, hence 3 × 4 = 12 below.
    ASSERT_EQ(man["models"].size(), 18u) << man.dump(1);
    EXPECT_EQ(man["skipped"].size(), 6u);
    EXPECT_EQ(man["untextured"].size(), 12u);  // the hill has no UV: its children stay plain
    EXPECT_EQ(one.hits.at("/gone.obj"), 3);   // once per model: a 404 is permanent
    EXPECT_EQ(one.hits.at("/flaky1.obj"), 3);  // two failures, then the file
    EXPECT_EQ(one.hits.at("/busy.png"), 9);   // three attempts per model
    EXPECT_EQ(one.hits.at("/missing.png"), 3);
    EXPECT_TRUE(contains(lines_of(one.result.out), "[2/24] ⚠ échec téléchargement Gone: Erreur HTTP 404 (introuvable)"));

    const ExportRun runs[] = {run("eight", {"--jobs", "8"}, {}), run("setting", {}, {{"TESSELBOX_JOBS", "3"}})};
    // Without this the comparisons could pass with the work still done one request at a time.
    EXPECT_GE(s.most_in_flight, 2);
    for (const ExportRun& r : runs) {
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        // Workers finish in varying order, so equal output means that lines are printed in
        // catalogue order and not as results arrive.
        EXPECT_EQ(r.result.out, one.result.out);
        EXPECT_EQ(r.result.err, "");
        ASSERT_EQ(r.zip.size(), one.zip.size());
        for (std::size_t i = 0; i < r.zip.size(); ++i) {
            EXPECT_EQ(r.zip[i].name, one.zip[i].name);
            EXPECT_EQ(r.zip[i].method, 8);
            // Comparing inside EXPECT_TRUE makes a mismatch print the entry name instead of
            // dumping two binary files.
            EXPECT_TRUE(r.zip[i].data == one.zip[i].data) << r.zip[i].name;
        }
        EXPECT_EQ(r.extract, one.extract);
        EXPECT_EQ(r.hits, one.hits);
    }
}

TEST_F(ModelsCommand, JobsOutOfRangeIsAnArgumentError)
{
    catalogue({{"Orks", {{"models", json::array()}}}});
    // 0 and 65 lie just outside the accepted range, and the other two are a negative number and a
    // non-number. The message must name the option, not just exit with 2.
    for (const char* jobs : {"0", "-1", "65", "x"}) {
        CommandResult r = models({"forceorg", "Orks", "--jobs", jobs});
        EXPECT_EQ(r.status, 2) << jobs;
        EXPECT_NE(r.err.find("--jobs"), std::string::npos) << r.err;
    }
}
