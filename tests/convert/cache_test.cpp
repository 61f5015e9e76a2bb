// The game's own asset cache: names derived from URLs, the lookup and its limits, and the
// downloads that fall back on it (or start from it) for models, bundles and environment images.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "convert/convert.h"
#include "export/pipeline.h"
#include "sources/sources.h"
#include "support/support.h"

using namespace testing_support;
using common::json;

namespace {

const char* const OLD_HOST = "http://cloud-3.steamusercontent.com/ugc/";
const char* const NEW_HOST = "https://steamusercontent-a.akamaihd.net/ugc/";

// A Tabletop Simulator data folder with its three cache folders.
struct GameFolder {
    fs::path root;
    explicit GameFolder(fs::path root_) : root(std::move(root_))
    {
        for (const char* name : {"Models", "Images", "Assetbundles"}) fs::create_directories(mods() / name);
    }
    fs::path mods() const { return root / "Mods"; }
    // Stores bytes as the game caches them: the URL's cached name plus the extension.
    fs::path put(const char* folder, const std::string& url, const std::string& ext, const std::string& bytes) const
    {
        fs::path file = mods() / folder / (pipeline::cache_name(url) + ext);
        spit(file, bytes);
        return file;
    }
};

// Every file under a folder with its bytes, to show that nothing was written or changed.
std::map<std::string, std::string> snapshot(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        files[e.path().lexically_relative(dir).string()] = e.is_regular_file() ? slurp(e.path()) : "<folder>";
    return files;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::size_t count_with(const std::vector<std::string>& lines, const std::string& part)
{
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// The configuration of a job run with the game's folder `tts`.
common::Config with_game(const fs::path& tts, bool cache_first = false)
{
    common::Config c;
    c.tts_dir = tts;
    c.cache_first = cache_first;
    return c;
}

}  // namespace

TEST(CacheName, KeepsOnlyLettersAndDigitsOfTheUrl)
{
    const std::pair<std::string, std::string> cases[] = {
        {std::string(OLD_HOST) + "1862813905756668456/8229925C5A97D37980B6A1E17A8CDEA6367851AA/",
         "httpcloud3steamusercontentcomugc18628139057566684568229925C5A97D37980B6A1E17A8CDEA6367851AA"},
        {std::string(NEW_HOST) + "1862813905756668456/8229925C5A97D37980B6A1E17A8CDEA6367851AA/",
         "httpssteamusercontentaakamaihdnetugc18628139057566684568229925C5A97D37980B6A1E17A8CDEA6367851AA"},
        {"https://i.imgur.com/Ab9z.png?size=2&v=1#top", "httpsiimgurcomAb9zpngsize2v1top"},
        {"http://host/my_file__name_.obj", "httphostmyfilenameobj"},
        {"http://hôte.fr/Épée d'été/日本語/٣٤.png", "httphôtefrÉpéedété日本語٣٤png"},
        {"http://host/x²½-Ⅻ.obj", "httphostxobj"},  // superscripts, fractions and numerals are not digits
        {"http://host/a%20b", "httphosta20b"},
        {"", ""},
        {"://_-./?", ""},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(pipeline::cache_name(url), name) << url;
}

// Where a URL is found, table by table: as written or rewritten, in any of the three folders,
// never a folder, an empty file, a dangling link or a link leading out of the cache.
TEST(CacheLookup, FindsRegularFilesInsideTheCacheFoldersOnly)
{
    TempDir dir;
    const common::Config config = with_game(dir / "tts");
    GameFolder game(dir / "tts");
    // The bundle folder moved elsewhere by the user and linked back.
    fs::remove(game.mods() / "Assetbundles");
    fs::create_directories(dir / "bundles-disk");
    fs::create_directory_symlink(dir / "bundles-disk", game.mods() / "Assetbundles");
    spit(dir / "secret.txt", "v 0 0 0\n");

    const std::string as_written = std::string(OLD_HOST) + "1/AAA/";
    const std::string rewritten_only = std::string(OLD_HOST) + "2/BBB/";
    const std::string both = std::string(OLD_HOST) + "3/CCC/";
    const std::string bundle = "https://example.com/files/tree_02.unity3d";
    const std::string is_folder = "http://h/folder", is_empty = "http://h/empty", outside = "http://h/outside",
                      dangling = "http://h/dangling", linked = "http://h/linked", gif = "http://h/anim", none = "http://h/none";

    const fs::path written_file = game.put("Models", as_written, ".obj", "v 1 1 1\n");
    const fs::path rewritten_file = game.put("Images", pipeline::normalize_url(rewritten_only, config), ".jpg", "jpg bytes");
    const fs::path both_written = game.put("Images", both, ".png", "png as written");
    game.put("Images", pipeline::normalize_url(both, config), ".png", "png rewritten");
    const fs::path bundle_file = game.put("Assetbundles", bundle, ".unity3d", "UnityFS");
    fs::create_directories(game.mods() / "Models" / (pipeline::cache_name(is_folder) + ".obj"));
    game.put("Models", is_empty, ".obj", "");
    fs::create_symlink(dir / "secret.txt", game.mods() / "Models" / (pipeline::cache_name(outside) + ".obj"));
    fs::create_symlink(dir / "gone.obj", game.mods() / "Models" / (pipeline::cache_name(dangling) + ".obj"));
    fs::create_symlink(written_file, game.mods() / "Images" / (pipeline::cache_name(linked) + ".png"));
    game.put("Images", gif, ".gif", "GIF89a");

    const std::pair<std::string, std::optional<fs::path>> cases[] = {
        {as_written, written_file},
        {rewritten_only, rewritten_file},
        {both, both_written},  // the URL as written comes first
        {bundle, fs::canonical(bundle_file)},
        {linked, written_file},  // a link between cache folders is followed
        {is_folder, std::nullopt},
        {is_empty, std::nullopt},
        {outside, std::nullopt},
        {dangling, std::nullopt},
        {gif, std::nullopt},
        {none, std::nullopt},
        {"", std::nullopt},
        {"../../secret.txt", std::nullopt},
    };
    for (const auto& [url, want] : cases) {
        std::optional<fs::path> got = pipeline::cache_lookup(url, config);
        EXPECT_EQ(got.has_value(), want.has_value()) << url;
        if (got && want) EXPECT_EQ(*got, fs::canonical(*want)) << url;
    }

    EXPECT_FALSE(pipeline::cache_lookup(as_written, with_game(dir / "no-game")));
    EXPECT_FALSE(pipeline::cache_lookup(as_written, common::Config{}));  // no game folder: no game cache
}

// A faction whose server lost some files: the cached ones convert, the others are skipped as
// before, working links still come from the network, and the cache is left untouched.
TEST(CacheFallback, ModelsExportUsesTheCacheForDeadLinks)
{
    TempDir dir;
    TestServer srv;
    const std::string hexes = slurp(fixtures_dir() / "obj" / "two-hexes-model.obj");
    const std::string hill = slurp(fixtures_dir() / "obj" / "terrain_hill_gentle_large.obj");
    const std::string texture = slurp(fixtures_dir() / "obj" / "two-hexes-example.png");
    srv.status("/gone0.obj", 404);
    srv.status("/gone0-diffuse", 404);
    srv.status("/gone1.obj", 404);
    srv.serve("/hill.obj", hill, "text/plain");

    GameFolder game(dir / "home" / ".local" / "share" / "Tabletop Simulator");
    game.put("Models", srv.url("/gone0.obj"), ".obj", hexes);
    game.put("Images", srv.url("/gone0-diffuse"), ".png", texture);
    game.put("Models", srv.url("/hill.obj"), ".obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");  // stale copy
    for (const auto& e : fs::recursive_directory_iterator(game.mods()))
        if (e.is_regular_file()) fs::permissions(e.path(), fs::perms::owner_read | fs::perms::group_read);
    const auto before = snapshot(game.root);

    fs::create_directories(dir / "data");
    const json listed_models = json::array({
        {{"nickname", "Cached"}, {"mesh", srv.url("/gone0.obj")}, {"diffuse", srv.url("/gone0-diffuse")}},
        {{"nickname", "Lost"}, {"mesh", srv.url("/gone1.obj")}},
        {{"nickname", "Served"}, {"mesh", srv.url("/hill.obj")}},
    });
    spit(dir / "data" / "forceorg_catalogue.json",
         json{{"system", "wh40k-10e"}, {"factions", {{"Ogres", {{"models", listed_models}}}}}}.dump());
    const fs::path work = dir / "work";
    CommandResult r = run_command({cli_path(), "models", "forceorg", "Ogres", "-o", (dir / "o.zip").string(), "--workdir",
                                   work.string()},
                                  {{"HOME", (dir / "home").string()}, {"TESSELBOX_DATA_DIR", (dir / "data").string()}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    auto entries = read_zip(dir / "o.zip");
    ASSERT_EQ(entries.size(), 3u);
    json man = json::parse(entries[0].data);
    ASSERT_EQ(man["models"].size(), 2u) << man.dump(1);
    EXPECT_EQ(man["models"][0]["glb"], "000_Cached.glb");
    EXPECT_EQ(man["models"][0]["textured"], true);
    EXPECT_EQ(man["models"][1]["glb"], "002_Served.glb");
    ASSERT_EQ(man["skipped"].size(), 1u);
    EXPECT_EQ(man["skipped"][0]["nickname"], "Lost");
    EXPECT_EQ(man["skipped"][0]["stage"], "download");

    // The cached files went through the same naming and conversion as downloaded ones.
    EXPECT_EQ(slurp(work / "extract" / "000_Cached" / "model.obj"), hexes);
    EXPECT_EQ(slurp(work / "extract" / "000_Cached" / "diffuse.png"), texture);
    EXPECT_TRUE(validate_glb(work / "glb" / "000_Cached.glb").ok);
    EXPECT_EQ(slurp(work / "extract" / "002_Served" / "model.obj"), hill);  // network first

    // The network was asked before the cache was read (once: a 404 is permanent).
    EXPECT_EQ(srv.hits("/gone0.obj"), 1);
    EXPECT_EQ(srv.hits("/gone0-diffuse"), 1);
    EXPECT_EQ(srv.hits("/gone1.obj"), 1);
    EXPECT_EQ(srv.hits("/hill.obj"), 1);
    const auto out = lines_of(r.out);
    EXPECT_TRUE(contains(out, "[0/3] cache local : " + common::cut_chars(srv.url("/gone0.obj"), 50))) << r.out;
    EXPECT_TRUE(contains(out, "[0/3] cache local : " + common::cut_chars(srv.url("/gone0-diffuse"), 50))) << r.out;
    EXPECT_EQ(count_with(out, "cache local"), 2u) << r.out;

    EXPECT_EQ(snapshot(game.root), before);
}

// A real faction whose every file the game has cached, some under the URL as written, some
// under the rewritten one, exports with no server at all; the one uncached mesh is skipped.
TEST(CacheFallback, CacheFirstExportsARealFactionOffline)
{
    TempDir dir;
    const fs::path faction = fixtures_dir() / "stormvault" / "Sons of Behemat.json";
    const json models = common::model_specs_json(sources::walk_meshes(common::read_json_file(faction)));
    ASSERT_GT(models.size(), 5u);
    const std::string hexes = slurp(fixtures_dir() / "obj" / "two-hexes-model.obj");
    const std::string texture = slurp(fixtures_dir() / "obj" / "two-hexes-example.png");

    // Every URL a model fetches, each with whether it is a mesh; the first model's mesh is the
    // one file the game never cached.
    const std::string first_mesh = models[0]["mesh"];
    std::map<std::string, bool> cached;  // URL -> mesh
    std::size_t fetched_from_cache = 0;   // one line per file of every converted model
    for (const json& m : models) {
        std::vector<std::pair<json, bool>> urls = {
            {m.value("mesh", json()), true}, {m.value("collider", json()), true},
            {m.value("diffuse", json()), false}, {m.value("normal", json()), false}};
        for (const json& c : m.value("children", json::array()))
            urls.insert(urls.end(), {{c.value("mesh", json()), true}, {c.value("diffuse", json()), false}});
        for (const auto& [url, mesh] : urls) {
            if (!url.is_string() || url.get<std::string>().empty() || url == first_mesh) continue;
            cached[url.get<std::string>()] = mesh;
            if (m["mesh"] != first_mesh) ++fetched_from_cache;
        }
    }
    GameFolder game(dir / "tts");
    bool rewritten = false;
    for (const auto& [url, mesh] : cached) {
        game.put(mesh ? "Models" : "Images", rewritten ? pipeline::normalize_url(url, plain_config()) : url, mesh ? ".obj" : ".png",
                 mesh ? hexes : texture);
        rewritten = !rewritten;
    }
    ASSERT_GT(cached.size(), 10u);

    fs::create_directories(dir / "data");
    spit(dir / "data" / "forceorg_catalogue.json",
         json{{"system", "aos"}, {"factions", {{"Sons of Behemat", {{"models", models}}}}}}.dump());
    const fs::path work = dir / "work";
    // Every request goes to a proxy that is not there: nothing can reach a real host.
    CommandResult r = run_command({cli_path(), "models", "forceorg", "Sons of Behemat", "--cache-first", "-o",
                                   (dir / "sob.zip").string(), "--workdir", work.string()},
                                  {{"TESSELBOX_TTS_DIR", game.root.string()},
                                   {"TESSELBOX_DATA_DIR", (dir / "data").string()},
                                   {"http_proxy", "http://127.0.0.1:1"},
                                   {"https_proxy", "http://127.0.0.1:1"},
                                   {"no_proxy", ""}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    auto entries = read_zip(dir / "sob.zip");
    json man = json::parse(entries.at(0).data);
    EXPECT_EQ(man["models"].size(), models.size() - 1) << man.dump(1);
    ASSERT_EQ(man["skipped"].size(), 1u) << man.dump(1);
    EXPECT_EQ(man["skipped"][0]["stage"], "download");
    EXPECT_EQ(man["skipped"][0]["mesh"], first_mesh);
    EXPECT_EQ(entries.size(), models.size());
    EXPECT_EQ(count_with(lines_of(r.out), "] cache local : "), fetched_from_cache) << r.out;
    EXPECT_TRUE(validate_glb(work / "glb" / man["models"][0]["glb"].get<std::string>()).ok);
    for (const json& m : man["models"]) {
        const json& model = models[std::stoul(m["glb"].get<std::string>().substr(0, 3))];
        bool has_image = !model.value("diffuse", "").empty();  // on the model or one of its parts
        for (const json& c : model.value("children", json::array())) has_image |= !c.value("diffuse", "").empty();
        EXPECT_EQ(m["textured"], has_image) << m.dump();
    }
}

// A bundle behind a dead link converts from the cache after its three attempts; with the cache
// first, the server is never asked.
TEST(CacheFallback, BundleFromTheCacheBeforeOrAfterTheNetwork)
{
    TempDir dir;
    TestServer srv;
    srv.status("/gone.unity3d", 404);
    srv.serve("/other.unity3d", "not the cached bundle");
    GameFolder game(dir / "tts");
    const std::string bundle = slurp(fixtures_dir() / "bundles" / "stars.unity3d");
    game.put("Assetbundles", srv.url("/gone.unity3d"), ".unity3d", bundle);
    game.put("Assetbundles", srv.url("/other.unity3d"), ".unity3d", bundle);
    fs::create_directories(dir / "glb");

    const std::pair<std::string, bool> cases[] = {{"/gone.unity3d", false}, {"/other.unity3d", true}};
    int n = 0;
    for (const auto& [path, first] : cases) {
        const common::Config config = with_game(dir / "tts", first);
        const fs::path folder = dir / "extract" / ("00" + std::to_string(n) + "_Stars");
        fs::create_directories(folder);
        Heard heard;
        const std::vector<std::string>& reports = heard.lines;
        // The bundle reader may refuse the file: the cache's part ends with the file in place.
        try {
            const common::ModelEntry entry =
                pipeline::_process_bundle(model_from({{"nickname", "Stars"}, {"assetbundle", srv.url(path)}}), n, 2, folder,
                                          dir / "glb", {config, heard.reporter()});
            EXPECT_TRUE(validate_glb(dir / "glb" / entry.glb).ok);
        } catch (const common::StagedFailure& f) {
            EXPECT_EQ(f.stage, common::Stage::convert) << f.what();
        }
        EXPECT_EQ(slurp(folder / "bundle.unity3d"), bundle);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports[0], std::to_string(n) + "/2 cache local : " + srv.url(path));
        ++n;
    }
    EXPECT_EQ(srv.hits("/gone.unity3d"), 1);
    EXPECT_EQ(srv.hits("/other.unity3d"), 0);
}

// The environment export: a dead mat link is served from the cache (the saves found in the
// data folder named by TESSELBOX_TTS_DIR); TESSELBOX_CACHE_FIRST=1 skips the network.
TEST(CacheFallback, EnvironmentImagesFromTheCache)
{
    TempDir dir;
    TestServer srv;
    srv.server().set_keep_alive_max_count(1);
    const std::string texture = slurp(fixtures_dir() / "obj" / "two-hexes-example.png");
    srv.serve("/sky.png", texture, "image/png");
    srv.status("/mat", 404);
    GameFolder game(dir / "tts");
    game.put("Images", srv.url("/mat"), ".png", texture);
    const std::string stale_sky = "\xFF\xD8\xFF stale sky from the cache";
    game.put("Images", srv.url("/sky.png"), ".jpg", stale_sky);
    fs::create_directories(game.root / "Saves");
    spit(game.root / "Saves" / "table.json",
         json{{"SaveName", "Table"}, {"SkyURL", srv.url("/sky.png")}, {"TableURL", srv.url("/mat")}}.dump());

    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string sky;  // bytes stored for the skybox
        int sky_hits;     // server hits so far
    };
    const Case cases[] = {
        {{}, {}, texture, 1},
        {{}, {{"TESSELBOX_CACHE_FIRST", "1"}}, stale_sky, 1},
        {{"--cache-first"}, {}, stale_sky, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {cli_path(), "environment", "-o", (dir / "env.zip").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::map<std::string, std::string> env = c.env;
        env["TESSELBOX_TTS_DIR"] = game.root.string();
        CommandResult r = run_command(argv, env);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto out = lines_of(r.out);
        EXPECT_TRUE(contains(out, "  cache local : " + srv.url("/mat"))) << r.out;
        EXPECT_EQ(r.out.find("échec"), std::string::npos) << r.out;
        auto entries = read_zip(dir / "env.zip");
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].data, c.sky);
        EXPECT_EQ(entries[1].name, "mats/000_Table.png");
        EXPECT_EQ(entries[1].data, texture);
        EXPECT_EQ(srv.hits("/sky.png"), c.sky_hits);
    }
    EXPECT_EQ(srv.hits("/mat"), 1);
}
