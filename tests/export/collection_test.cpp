// A collection exported again and again: the content cache between runs, several factions in
// one run, and nothing left in the temporary folder however a run ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <sys/wait.h>

#include "convert/convert.h"
#include "export/pipeline.h"
#include "support/images.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using common::json;
using ::testing::HasSubstr;

namespace {

// A package, byte for byte: two runs of the same export write the same file, whether their
// models came from the cache or not.
std::string bytes_of(const fs::path& zip)
{
    std::string bytes = slurp(zip);
    EXPECT_FALSE(bytes.empty()) << zip;
    return bytes;
}

const std::string TRIANGLE = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nf 1/1 2/2 3/3\n";
const std::string UGC = "/ugc/1234567/0123456789ABCDEF0123/";

std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A catalogue of factions on a loopback server whose files answer as real servers do: a
// user-content URL (names its content), a file with max-age, files with an ETag (revalidated
// each time), one that changes, one that is missing.
struct Collection : ::testing::Test {
    TempDir dir;
    TestServer srv;
    std::string changing = TRIANGLE;
    std::atomic<int> not_modified{0};
    std::string texture;

    void SetUp() override
    {
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "tmp");
        texture = testing_support::png(testing_support::pixels(8, 8, 3, [](int x, int y, std::uint8_t* p) {
                                            p[0] = std::uint8_t(x * 30), p[1] = std::uint8_t(y * 30), p[2] = 90;
                                        }),
                                        8, 8, PNG_FORMAT_RGB);
        auto& s = srv.server();
        s.Get(UGC, [](const httplib::Request&, httplib::Response& res) { res.set_content(TRIANGLE, "text/plain"); });
        s.Get("/fresh.obj", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "max-age=86400");
            res.set_content("v 0 0 0\nv 2 0 0\nv 0 2 0\nf 1 2 3\n", "text/plain");
        });
        const auto tagged = [this](std::function<std::string()> body, std::string type) {
            return [this, body, type](const httplib::Request& req, httplib::Response& res) {
                const std::string bytes = body();
                const std::string tag = "\"" + common::sha256_hex(bytes).substr(0, 12) + "\"";
                res.set_header("ETag", tag);
                if (req.get_header_value("If-None-Match") == tag) {
                    ++not_modified;
                    res.status = 304;
                    return;
                }
                res.set_content(bytes, type);
            };
        };
        s.Get("/diffuse.png", tagged([this] { return texture; }, "image/png"));
        s.Get("/changing.obj", tagged([this] { return changing; }, "text/plain"));
        srv.status("/gone.obj", 404);
    }

    void catalogue()
    {
        for (const char* run : {"first", "second", "plain", "third", "a", "b"}) fs::create_directories(dir / run);
        const json orks = {{"models", json::array({
                                          {{"nickname", "Boy"}, {"mesh", srv.url(UGC)}, {"diffuse", srv.url("/diffuse.png")}},
                                          {{"nickname", "Nob"}, {"mesh", srv.url("/fresh.obj")}},
                                          {{"nickname", "Grot"}, {"mesh", srv.url("/changing.obj")}},
                                          {{"nickname", "Lost"}, {"mesh", srv.url("/gone.obj")}},
                                      })}};
        const json eldar = {{"models", json::array({{{"nickname", "Guardian"}, {"mesh", srv.url("/fresh.obj")}}})}};
        const json broken = {{"models", json::array({{{"nickname", "Nobody"}, {"mesh", srv.url("/gone.obj")}}})}};
        spit(dir / "data" / "forceorg_catalogue.json",
             json{{"system", "wh40k-10e"}, {"factions", {{"Orks", orks}, {"Eldar", eldar}, {"Broken", broken}}}}.dump());
    }

    std::map<std::string, std::string> env() const
    {
        return {{"TESSELBOX_DATA_DIR", (dir / "data").string()},
                {"TMPDIR", (dir / "tmp").string()},
                {"XDG_CACHE_HOME", (dir / "cache").string()},
                {"TESSELBOX_NO_CACHE", ""}};
    }

    std::vector<std::string> command(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {cli_path(), "models"});
        return args;
    }

    CommandResult models(std::vector<std::string> args) { return run_command(command(std::move(args)), env(), dir.path); }

    std::map<std::string, int> hits() const
    {
        std::map<std::string, int> h;
        for (const char* p : {"/fresh.obj", "/diffuse.png", "/changing.obj", "/gone.obj"}) h[p] = srv.hits(p);
        h["ugc"] = srv.hits(UGC);
        return h;
    }
};

}  // namespace

// The second export asks for nothing fresh, revalidates the rest with 304, converts nothing
// and writes the same bytes; a file changed on the server is fetched and its model made again;
// the missing mesh is asked once per run; the temporary folder is left empty every time.
TEST_F(Collection, ExportedAgainFromTheCache)
{
    catalogue();
    const CommandResult first = models({"forceorg", "Orks", "-o", "first/Orks.zip"});
    ASSERT_EQ(first.status, 0) << first.err << first.out;
    EXPECT_EQ(hits(), (std::map<std::string, int>{
                          {"/fresh.obj", 1}, {"/diffuse.png", 1}, {"/changing.obj", 1}, {"/gone.obj", 1}, {"ugc", 1}}));
    EXPECT_EQ(first.out.find("repris du cache"), std::string::npos) << first.out;

    const CommandResult second = models({"forceorg", "Orks", "-o", "second/Orks.zip"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(hits(), (std::map<std::string, int>{
                          {"/fresh.obj", 1}, {"/diffuse.png", 2}, {"/changing.obj", 2}, {"/gone.obj", 2}, {"ugc", 1}}));
    EXPECT_EQ(not_modified, 2);
    EXPECT_TRUE(bytes_of(dir / "first/Orks.zip") == bytes_of(dir / "second/Orks.zip"));
    EXPECT_THAT(second.out, HasSubstr("Cache: 3 repris du cache, 1 réessayés\n"));

    // Without the cache: the same package, every file asked for.
    const CommandResult plain = models({"forceorg", "Orks", "-o", "plain/Orks.zip", "--no-cache"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(bytes_of(dir / "first/Orks.zip") == bytes_of(dir / "plain/Orks.zip"));
    EXPECT_EQ(srv.hits(UGC), 2);
    EXPECT_EQ(srv.hits("/fresh.obj"), 2);

    changing = "v 0 0 0\nv 3 0 0\nv 0 3 0\nf 1 2 3\n";
    const CommandResult third = models({"forceorg", "Orks", "-o", "third/Orks.zip"});
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_THAT(third.out, HasSubstr("Cache: 2 repris du cache, 2 réessayés\n"));
    std::map<std::string, std::string> before, after;
    for (const ZipEntry& e : read_zip(dir / "first/Orks.zip")) before[e.name] = e.data;
    for (const ZipEntry& e : read_zip(dir / "third/Orks.zip")) after[e.name] = e.data;
    ASSERT_EQ(before.size(), 4u);  // manifest and three models
    EXPECT_EQ(after.at("models/000_Boy.glb"), before.at("models/000_Boy.glb"));
    EXPECT_NE(after.at("models/002_Grot.glb"), before.at("models/002_Grot.glb"));
    const fs::path grot = dir / "grot.glb";
    spit(grot, after.at("models/002_Grot.glb"));
    EXPECT_TRUE(validate_glb(grot).ok);

    EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(names_in(dir / "cache" / "tesselbox" / "tmp"), std::vector<std::string>{});

    const CommandResult shown = run_command({cli_path(), "cache"}, env());
    EXPECT_EQ(shown.status, 0);
    EXPECT_THAT(shown.out, HasSubstr("Cache : " + (dir / "cache" / "tesselbox").string() + "\n"));
    EXPECT_THAT(shown.out, HasSubstr("Téléchargements : 4\n"));  // the missing mesh is not kept
    EXPECT_THAT(shown.out, HasSubstr("Modèles convertis : 4\n"));  // Grot twice
    const CommandResult cleared = run_command({cli_path(), "cache", "--clear"}, env());
    EXPECT_EQ(cleared.status, 0);
    EXPECT_THAT(cleared.out, HasSubstr("Cache vidé : "));
    EXPECT_THAT(run_command({cli_path(), "cache"}, env()).out, HasSubstr("Téléchargements : 0\n"));

    // A limit smaller than one model: the run still works, the cache ends within its limit.
    const CommandResult small = models({"forceorg", "Orks", "-o", "first/Orks.zip", "--cache-size", "1K"});
    EXPECT_EQ(small.status, 0) << small.err;
    EXPECT_LE(common::cache_stats(dir / "cache" / "tesselbox").bytes, 1024u);
    EXPECT_TRUE(bytes_of(dir / "first/Orks.zip") == bytes_of(dir / "third/Orks.zip"));
}

// Two exports sharing the cache at the same time both write complete, valid packages.
TEST_F(Collection, TwoExportsShareTheCacheAtOnce)
{
    catalogue();
    srv.shuffle(30);
    for (int round = 0; round < 2; ++round) {  // an empty cache, then a full one
        Child a = spawn_command(command({"forceorg", "Orks", "-o", "a/Orks.zip"}), env(), dir.path);
        Child b = spawn_command(command({"forceorg", "Orks", "-o", "b/Orks.zip"}), env(), dir.path);
        const ChildEnd ea = wait_command(a), eb = wait_command(b);
        ASSERT_EQ(ea.status, 0) << ea.err;
        ASSERT_EQ(eb.status, 0) << eb.err;
        EXPECT_TRUE(bytes_of(dir / "a/Orks.zip") == bytes_of(dir / "b/Orks.zip")) << "round " << round;
        for (const ZipEntry& e : read_zip(dir / "a/Orks.zip")) {
            if (!e.name.ends_with(".glb")) continue;
            spit(dir / "m.glb", e.data);
            EXPECT_TRUE(validate_glb(dir / "m.glb").ok) << e.name;
        }
    }
    EXPECT_EQ(names_in(dir / "cache" / "tesselbox" / "tmp"), std::vector<std::string>{});
}

// Several factions, named or all: one ZIP each in the folder, a line per faction, a closing
// table; a faction that fails whole gives exit 1 and no ZIP, the others are written.
TEST_F(Collection, SeveralFactionsInOneRun)
{
    catalogue();
    const CommandResult named = models({"forceorg", "Orks", "Broken", "Eldar", "-o", "out"});
    EXPECT_EQ(named.status, 1) << named.err;
    EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"forceorg_Eldar.zip", "forceorg_Orks.zip"}));
    std::istringstream lines(named.out);
    std::vector<std::string> faction_lines;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("[") && line.find("] ✓") != std::string::npos) faction_lines.push_back(line);
        else if (line.starts_with("[") && line.find("] ⚠ Broken") != std::string::npos) faction_lines.push_back(line);
    EXPECT_EQ(faction_lines,
              (std::vector<std::string>{"[1/3] ✓ Orks : 3 modèles → out/forceorg_Orks.zip",
                                        "[2/3] ⚠ Broken : échec : Aucun modèle converti sur 1 : ZIP non écrit (1 échec, "
                                        "le premier : Erreur HTTP 404 (introuvable))",
                                        "[3/3] ✓ Eldar : 1 modèles → out/forceorg_Eldar.zip"}))
        << named.out;
    EXPECT_THAT(named.out, HasSubstr("Faction  Convertis  Sans texture  Ignorés  Du cache\n"
                                     "Orks             3             2        1         0\n"
                                     "Broken   échec : Aucun modèle converti sur 1 : ZIP non écrit (1 échec, le pre\n"
                                     "Eldar            1             1        0         1\n"));
    EXPECT_THAT(named.err, HasSubstr("Au moins une faction a échoué"));

    const CommandResult all = models({"forceorg", "--all", "-o", "all"});
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(names_in(dir / "all"), (std::vector<std::string>{"forceorg_Eldar.zip", "forceorg_Orks.zip"}));
    EXPECT_TRUE(bytes_of(dir / "all" / "forceorg_Orks.zip") == bytes_of(dir / "out" / "forceorg_Orks.zip"));

    const CommandResult fine = models({"forceorg", "Eldar", "Orks", "-o", "fine"});
    EXPECT_EQ(fine.status, 0) << fine.err;
    EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{});
}

// The job's work folder goes however the job ends; a killed run's goes with the next run;
// --workdir keeps its folder as it was.
TEST_F(Collection, NothingLeftInTheTemporaryFolder)
{
    srv.trickle("/endless.obj");
    const json factions = {
        {"Slow", {{"models", json::array({{{"nickname", "Big"}, {"mesh", srv.url("/endless.obj")}}})}}},
        {"Broken", {{"models", json::array({{{"nickname", "Nobody"}, {"mesh", srv.url("/gone.obj")}}})}}},
        {"Fine", {{"models", json::array({{{"nickname", "Boy"}, {"mesh", srv.url(UGC)}}})}}},
    };
    spit(dir / "data" / "forceorg_catalogue.json", json{{"system", "wh40k-10e"}, {"factions", factions}}.dump());

    EXPECT_EQ(models({"forceorg", "Broken"}).status, 1);
    EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{});

    for (int signal : {SIGTERM, SIGKILL}) {
        const std::size_t sent = srv.trickled();
        Child child = spawn_command(command({"forceorg", "Slow"}), env(), dir.path);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (srv.trickled() < sent + 64 * 1024 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(srv.trickled(), sent + 64 * 1024) << "the download never started";
        kill(child.pid, signal);
        const ChildEnd end = wait_command(child);
        ASSERT_TRUE(WIFSIGNALED(end.wait_status)) << end.out << end.err;
        if (signal == SIGTERM) {
            EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{}) << "cancelled";
        } else {
            EXPECT_FALSE(names_in(dir / "tmp").empty()) << "a killed run cannot clean up";
            EXPECT_FALSE(names_in(dir / "cache" / "tesselbox" / "tmp").empty());
        }
    }
    const CommandResult next = models({"forceorg", "Fine"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(names_in(dir / "cache" / "tesselbox" / "tmp"), std::vector<std::string>{});

    const CommandResult kept = models({"forceorg", "Fine", "--workdir", "work"});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(names_in(dir / "work"), (std::vector<std::string>{"extract", "glb"}));
    EXPECT_EQ(names_in(dir / "work" / "extract" / "000_Boy"), (std::vector<std::string>{"meta.json", "model.obj"}));
    EXPECT_EQ(names_in(dir / "work" / "glb"), (std::vector<std::string>{"000_Boy.glb"}));
}

// An unchanged asset bundle is converted once: the second time its GLB comes from the cache,
// byte for byte; a conversion that failed is not kept.
TEST(CollectionBundles, UnchangedBundleConvertedOnce)
{
    CacheGuard cache;
    TestServer srv;
    srv.serve("/lancer.unity3d", slurp(fixtures_dir() / "bundles" / "english_subgeneral_lancer_02.unity3d"));
    srv.serve("/junk.unity3d", "this is not an asset bundle");
    TempDir dir;
    const common::JobContext quiet{cache.config, {}};
    std::string glbs[2];
    for (int run = 0; run < 2; ++run) {
        const fs::path work = dir / ("run" + std::to_string(run));
        fs::create_directories(work / "extract" / "000_Lancer");
        fs::create_directories(work / "glb");
        bool from_cache = !run;
        pipeline::_process_bundle(model_from({{"nickname", "Lancer"}, {"assetbundle", srv.url("/lancer.unity3d")}}), 0, 1, work / "extract" / "000_Lancer", work / "glb", quiet, &from_cache);
        EXPECT_EQ(from_cache, run == 1);
        glbs[run] = slurp(work / "glb" / "000_Lancer.glb");
        fs::create_directories(work / "extract" / "001_Junk");
        EXPECT_THROW(pipeline::_process_bundle(model_from({{"nickname", "Junk"}, {"assetbundle", srv.url("/junk.unity3d")}}), 1, 1,
                                               work / "extract" / "001_Junk", work / "glb", quiet),
                     common::StagedFailure);
    }
    EXPECT_FALSE(glbs[0].empty());
    EXPECT_TRUE(glbs[0] == glbs[1]);
    EXPECT_TRUE(validate_glb(dir / "run1" / "glb" / "000_Lancer.glb").ok);
    EXPECT_EQ(common::cache_stats(cache.folder()).results, 1u);
}

// A model whose every file the cache holds fresh, converted before and kept whole, is taken
// whole before any download: the same entry and the same deflated GLB, no request, no folder.
// Anything that asks for work (a file to revalidate, a file that failed, other fields, the
// game's cache first, a damaged record) takes the usual way.
TEST(CollectionModels, WholeModelTakenWithoutAFolder)
{
    CacheGuard cache;
    TestServer srv;
    const std::string png = testing_support::png(
        testing_support::pixels(4, 4, 3, [](int x, int, std::uint8_t* p) { p[0] = p[1] = p[2] = std::uint8_t(x * 60); }), 4,
        4, PNG_FORMAT_RGB);
    srv.serve(UGC + "mesh.obj", TRIANGLE);
    srv.server().Get("/fresh.png", [&png](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "max-age=86400");
        res.set_content(png, "image/png");
    });
    srv.server().Get("/tagged.png", [&png](const httplib::Request&, httplib::Response& res) {
        res.set_header("ETag", "\"t1\"");
        res.set_content(png, "image/png");
    });
    srv.status("/gone.png", 404);
    TempDir dir;
    fs::create_directories(dir / "glb");
    const json whole = {{"nickname", "Boy"}, {"mesh", srv.url(UGC + "mesh.obj")}, {"diffuse", srv.url("/fresh.png")}};
    json tinted = whole, tagged = whole, failed = whole, lacking = whole;
    tinted["color"] = {{"r", 1.0}, {"g", 0.0}, {"b", 0.0}};
    tagged["diffuse"] = srv.url("/tagged.png");
    failed["diffuse"] = srv.url("/gone.png");
    lacking["children"] = json::array({json::object()});  // a child part without mesh

    // Converted, then kept whole as an export does, with the GLB's ZIP entry.
    const common::JobContext quiet{cache.config, {}};  // the missing image's line dropped
    const common::Config& config = quiet.config;
    std::map<std::string, common::ModelEntry> entries;
    std::map<std::string, std::string> keys, glbs;
    for (const auto& [name, m] : std::map<std::string, json>{
             {"whole", whole}, {"tagged", tagged}, {"failed", failed}, {"lacking", lacking}}) {
        entries[name] = pipeline::download_and_convert_mesh(model_from(m), dir / name, dir / "glb", quiet, 0, 0, {}, nullptr,
                                                             &keys[name]);
        glbs[name] = slurp(dir / "glb" / (name + ".glb"));
        pipeline::_remember_whole_model(keys[name], entries[name], common::deflate(glbs[name]), config);
    }
    EXPECT_TRUE(keys["tagged"].empty() && keys["failed"].empty()) << "to revalidate, to try again";
    EXPECT_EQ(entries["lacking"].missing_parts, std::vector<std::string>{"child0"});
    const std::vector<std::string> requests = srv.log();

    const auto named = [&entries](const std::string& which, const std::string& glb) {
        common::ModelEntry e = entries[which];
        e.glb = glb;
        return e;
    };
    for (const auto& [name, m] : std::map<std::string, json>{{"whole", whole}, {"lacking", lacking}}) {
        std::optional<pipeline::WholeModel> taken = pipeline::_model_from_cache(model_from(m), "copy.glb", config);
        ASSERT_TRUE(taken.has_value()) << name;
        EXPECT_EQ(taken->entry, named(name, "copy.glb"));
        const common::Deflated made = common::deflate(glbs[name]);
        EXPECT_EQ(taken->glb.crc, made.crc);
        EXPECT_EQ(taken->glb.size, glbs[name].size());
        ASSERT_EQ(taken->glb.data.size(), 1u);
        EXPECT_EQ(std::string_view(taken->glb.data[0]), std::string_view(made.data[0])) << name;
    }
    EXPECT_FALSE(fs::exists(dir / "glb" / "copy.glb"));
    EXPECT_FALSE(fs::exists(dir / "copy"));
    EXPECT_EQ(srv.log(), requests);  // nothing asked

    EXPECT_FALSE(pipeline::_model_from_cache(model_from(tagged), "tagged.glb", config)) << "to revalidate";
    EXPECT_FALSE(pipeline::_model_from_cache(model_from(failed), "failed.glb", config)) << "its image is tried again";
    EXPECT_FALSE(pipeline::_model_from_cache(model_from(tinted), "tinted.glb", config)) << "other fields";
    common::Config game_first = config;
    game_first.cache_first = true;
    EXPECT_FALSE(pipeline::_model_from_cache(model_from(whole), "whole.glb", game_first)) << "the game's cache first";

    // A damaged record is dropped: the model is made the usual way, and kept again.
    std::vector<fs::path> records;
    for (const auto& f : fs::recursive_directory_iterator(cache.folder() / "models"))
        if (f.is_regular_file()) records.push_back(f.path());
    ASSERT_EQ(records.size(), 2u);  // the whole model and the one lacking its child's mesh
    for (const fs::path& r : records) spit(r, "{\"blob\": \"" + std::string(64, 'a') + "\", \"record\": 3}");
    EXPECT_FALSE(pipeline::_model_from_cache(model_from(whole), "whole.glb", config));
    std::string key;
    EXPECT_EQ(pipeline::download_and_convert_mesh(model_from(whole), dir / "again", dir / "glb", quiet, 0, 0, {}, nullptr, &key),
              named("whole", "again.glb"));
    EXPECT_EQ(key, keys["whole"]);
    pipeline::_remember_whole_model(key, entries["whole"], common::deflate(glbs["whole"]), config);
    ASSERT_TRUE(pipeline::_model_from_cache(model_from(whole), "whole.glb", config));
    EXPECT_EQ(pipeline::_model_from_cache(model_from(whole), "whole.glb", config)->entry, entries["whole"]);
    EXPECT_EQ(srv.log(), requests);
}

// A faction with a unit list: its mapping reads the model folders, so a second export from the
// cache still makes them, and writes the same package.
TEST_F(Collection, MappedFactionExportedAgain)
{
    catalogue();
    spit(dir / "data" / "rw_units.json", json{{"factions", {{"Orks", {"Boy", "Nob"}}}}}.dump());
    ASSERT_EQ(models({"forceorg", "Orks", "-o", "first/Orks.zip"}).status, 0);
    const CommandResult second = models({"forceorg", "Orks", "-o", "second/Orks.zip"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_THAT(second.out, HasSubstr("Cache: 3 repris du cache, 1 réessayés\n"));
    EXPECT_TRUE(bytes_of(dir / "first/Orks.zip") == bytes_of(dir / "second/Orks.zip"));
    const json manifest = json::parse(read_zip(dir / "second/Orks.zip").at(0).data);
    ASSERT_TRUE(manifest["mapping"].is_array());
    EXPECT_EQ(manifest["mapping"][0]["model"], "000_Boy.glb");
    EXPECT_EQ(manifest["mapping"][1]["model"], "001_Nob.glb");
}

// The server down between two exports: the files kept stale are used, each with its line, and
// the models are the same; the model whose mesh never came fails as before (its record in
// the manifest says why: no connection this time).
TEST_F(Collection, ServerDownUsesTheCopiesKept)
{
    catalogue();
    ASSERT_EQ(models({"forceorg", "Orks", "-o", "first/Orks.zip"}).status, 0);
    srv.stop();
    const CommandResult second = models({"forceorg", "Orks", "-o", "second/Orks.zip"});
    ASSERT_EQ(second.status, 0) << second.err << second.out;
    for (const char* path : {"/diffuse.png", "/changing.obj"})
        EXPECT_THAT(second.out, HasSubstr(srv.url(path) + " : serveur injoignable, copie du cache utilisée\n"));
    EXPECT_THAT(second.out, HasSubstr("⚠ échec téléchargement Lost: Connexion impossible au serveur 127.0.0.1"));
    EXPECT_THAT(second.out, HasSubstr("Cache: 3 repris du cache, 1 réessayés\n"));
    const std::vector<ZipEntry> before = read_zip(dir / "first/Orks.zip"), after = read_zip(dir / "second/Orks.zip");
    ASSERT_EQ(after.size(), 4u);  // manifest and three models
    for (std::size_t i = 1; i < after.size(); ++i) {
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_TRUE(after[i].data == before[i].data) << after[i].name;
    }
    EXPECT_EQ(json::parse(after[0].data)["models"], json::parse(before[0].data)["models"]);
}
