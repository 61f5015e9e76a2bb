// Output check between two builds: runs two command-line programs on the same inputs (the
// project's fixtures, served by a loopback HTTP server in this process) and compares what they
// write, byte for byte: the catalogue, faction ZIPs with one and eight workers, a 1 M-triangle
// model, asset-bundle models of a Workshop mod, the environment ZIP and the map bundle; every ZIP entry by entry, then as a whole file
// (the modification dates in its headers aside).
//
// Usage: bench_outputs OLD_CLI NEW_CLI [work folder]   (default: a new temporary folder)
// Prints one line per output, "identique" or what differs; exits 1 when anything differs.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <thread>

#include <httplib.h>
#include <zip.h>

#include "bench.h"
#include "common/common.h"

// Feeds both programs the same work and judges them only by the files they leave. main fills one
// loopback server with fixture bytes, builds saves whose URLs point at that server, then gives
// each side its own folder tree and environment and runs the same commands there in the same
// order. Once both sides have finished, compare pairs the files of the "old" and "new" trees by
// relative path, and report turns the wording of each result into the exit code. All content must
// be served before the first program starts, since the server's threads read it without a lock.
extern char** environ;

namespace fs = std::filesystem;
using common::json;

namespace {

std::string fixture(const std::string& name) { return common::read_file(bench::fixtures_dir() / name); }

// The request handler and the thread both keep a pointer to this object, so it must stay where it
// was built and outlive every program that is run.
struct Server {
    httplib::Server http;
    int port = 0;
    std::thread thread;
    // Read by httplib's threads while main waits on a child process. There is no mutex: it works
    // because every serve() call in main comes before the first run().
    std::map<std::string, std::pair<std::string, std::string>> files;  // path: body, type

    Server()
    {
        // The pattern takes any path, then the lookup demands an exact match. URLs such as
        // /missing.obj are never served, so they give a 404 on purpose, to test how a lost file is
        // handled.
        http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            auto it = files.find(req.path);
            if (it == files.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second.first, it->second.second);
        });
        // Binding happens here, not in the thread, so the port is known when the constructor
        // returns and url() can be used at once.
        port = http.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { http.listen_after_bind(); });
    }
    ~Server()
    {
        // stop() makes listen_after_bind return, which lets the join end. Without the join,
        // destroying a running std::thread would terminate the process.
        http.stop();
        thread.join();
    }
    void serve(const std::string& path, std::string body, const std::string& type) { files[path] = {std::move(body), type}; }
    // The port is part of every save's text. Both sides share one server, so they receive
    // identical URLs and an output that records them can still match.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

json model(const std::string& nick, const std::string& mesh, const std::string& diffuse = "", json extra = json::object())
{
    // An empty diffuse leaves the key out altogether. Keys of extra are written last, so they add
    // to CustomMesh, as ColliderURL does, or replace what is already there.
    json cm = {{"MeshURL", mesh}};
    if (!diffuse.empty()) cm["DiffuseURL"] = diffuse;
    for (auto& [k, v] : extra.items()) cm[k] = v;
    return {{"Name", "Custom_Model"}, {"Nickname", nick}, {"CustomMesh", cm}};
}

json bag(const std::string& nick, json contents)
{
    return {{"Name", "Bag"}, {"Nickname", nick}, {"ContainedObjects", std::move(contents)}};
}

json placed(const std::string& mesh, const std::string& nick, json transform, const std::string& diffuse = "")
{
    // The transform is stored as given, with only the keys the case sets; the rest are left for
    // the program to fill in.
    json cm = {{"MeshURL", mesh}};
    if (!diffuse.empty()) cm["DiffuseURL"] = diffuse;
    return {{"Nickname", nick}, {"Transform", std::move(transform)}, {"CustomMesh", cm}};
}

json card(const std::string& nick, const std::vector<json>& blocks, const std::string& size_line = "")
{
    // Each piece is stored as JSON inside a Lua long string, [[...]]. The first "]]" ends such a
    // string, so a block must not hold directly nested arrays; the pieces made by placed() hold
    // only objects.
    std::string lua = size_line + "\nlocal objectJSONs = {\n";
    for (const json& b : blocks) lua += "[[" + b.dump() + "]],\n";
    return {{"Name", "Card"}, {"Nickname", nick}, {"LuaScript", lua + "}\n"}};
}

// Runs the program with `args` in `dir`, its output in dir/out.txt and dir/err.txt.
int run(const std::string& cli, const std::vector<std::string>& args, const fs::path& dir,
        const std::map<std::string, std::string>& env)
{
    std::vector<std::string> argv{cli};
    argv.insert(argv.end(), args.begin(), args.end());
    // av holds bare pointers into argv's strings, so it is built only once argv is complete: a
    // later push_back could move them. ev and evp follow the same order.
    std::vector<char*> av;
    for (std::string& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> ev;
    // An inherited variable that env also names is dropped before env's own is added, so that the
    // name does not appear twice. For instance "HOME=/x" gives the name "HOME", which is skipped
    // when env has HOME.
    for (char** e = environ; *e; ++e) {
        const std::string s = *e;
        const std::string name = s.substr(0, s.find('='));
        if (!env.count(name)) ev.push_back(s);
    }
    for (const auto& [k, v] : env) ev.push_back(k + "=" + v);
    std::vector<char*> evp;
    for (std::string& e : ev) evp.push_back(e.data());
    evp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened for appending, so the output of all the runs of one side gathers in one file; main
    // empties the folder beforehand.
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = 0;
    // posix_spawn does not search PATH, and the child changes folder before the program is loaded,
    // so cli has to be an absolute path.
    const int err = posix_spawn(&pid, av[0], &actions, nullptr, av.data(), evp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A program killed by a signal gives -1, the same as one that could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The entries of a ZIP by stored position and name.
std::map<std::string, std::string> zip_entries(const fs::path& path)
{
    std::map<std::string, std::string> out;
    // The map's size before the insertion is the entry's position, giving keys such as "0 a.obj"
    // and "1 b.obj". Two entries of the same name stay apart, and a change of order shows as a
    // difference.
    for (auto& [name, data] : bench::zip_entries(path)) out[std::to_string(out.size()) + " " + name] = std::move(data);
    return out;
}

// Whether two ZIP files of the same size differ only in the modification times and dates of
// their local and central headers (the runs did not write them in the same two seconds).
bool same_but_dates(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    // A mask over the file: 1 marks a byte that may differ.
    std::vector<char> date(a.size(), 0);
    // The bound of 16 bytes covers the farthest field marked, o + 12 to o + 15 in a central
    // header.
    for (std::size_t o = 0; o + 16 <= a.size(); ++o) {
        const std::string_view sig(a.data() + o, 4);
        // The time and date take four bytes together, 10 bytes into a local header and 12 into a
        // central one. A local header at offset 100 thus masks bytes 110 to 113. Zero means that
        // no header starts here, as a real position is at least 10.
        const std::size_t at = sig == "PK\x03\x04" ? o + 10 : sig == "PK\x01\x02" ? o + 12 : 0;
        if (at) std::fill(date.begin() + std::ptrdiff_t(at), date.begin() + std::ptrdiff_t(at + 4), 1);
    }
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && !date[i]) return false;
    return true;
}

// "identique", or what differs between the two files.
std::string compare(const fs::path& a, const fs::path& b)
{
    // With an error code, a missing file gives false instead of an exception.
    std::error_code ec;
    const bool ea = fs::is_regular_file(a, ec), eb = fs::is_regular_file(b, ec);
    // Neither wording starts with "identique", so an output missing on both sides counts as a
    // difference: a command that fails in both programs cannot pass.
    if (!ea || !eb) return ea == eb ? "absent des deux côtés" : "présent d'un seul côté";
    const std::string ba = common::read_file(a), bb = common::read_file(b);
    if (ba == bb) return "identique (" + std::to_string(ba.size()) + " octets)";
    if (a.extension() != ".zip") return "diffère";
    // Must come before the comparison by entries, which would find nothing to name when only the
    // dates differ.
    if (same_but_dates(ba, bb)) return "identique (" + std::to_string(ba.size()) + " octets, dates des en-têtes mises à part)";
    const auto za = zip_entries(a), zb = zip_entries(b);
    std::string what;
    for (const auto& [name, data] : za) {
        auto it = zb.find(name);
        if (it == zb.end()) what += " -" + name;
        else if (it->second != data) what += " ≠" + name;
    }
    // The first loop finds lost and changed entries, this one those only the new file has. An
    // entry renamed at position 3 is therefore listed twice, as "-3 a" and "+3 b".
    for (const auto& [name, data] : zb)
        if (!za.count(name)) what += " +" + name;
    // Nothing listed means that names, order and contents agree, and that the difference lies in
    // the rest of the ZIP, such as its headers or its compressed form.
    return "diffère :" + (what.empty() ? std::string(" entrées égales, fichier différent") : what);
}

}  // namespace

int main(int argc, char** argv)
{
    // Status 2 keeps a wrong call apart from 1, which means that outputs differ.
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "Utilisation : bench_outputs ANCIEN_CLI NOUVEAU_CLI [dossier de travail]\n");
        return 2;
    }
    const std::string clis[2] = {fs::absolute(argv[1]).string(), fs::absolute(argv[2]).string()};
    fs::path work = argc == 4 ? fs::path(argv[3]) : fs::temp_directory_path() / ("tesselbox_outputs_" + std::to_string(getpid()));
    fs::create_directories(work);
    // canonical needs an existing folder, hence the creation first. The result is absolute, as it
    // must be for paths handed to children that run in another folder.
    work = fs::canonical(work);

    Server srv;
    srv.serve("/box.obj", fixture("assimp/box.obj"), "text/plain");
    srv.serve("/spider.obj", fixture("assimp/spider.obj"), "text/plain");
    srv.serve("/SpiderTex.jpg", fixture("assimp/SpiderTex.jpg"), "image/jpeg");
    srv.serve("/wuson.obj", fixture("assimp/WusonOBJ.obj"), "text/plain");
    srv.serve("/concave.obj", fixture("assimp/concave_polygon.obj"), "text/plain");
    srv.serve("/hex.obj", fixture("obj/two-hexes-model.obj"), "text/plain");
    srv.serve("/hex-collision.obj", fixture("obj/two-hexes-collision.obj"), "text/plain");
    srv.serve("/hex.png", fixture("obj/two-hexes-example.png"), "image/png");
    srv.serve("/hill.obj", fixture("obj/terrain_hill_gentle_large.obj"), "text/plain");
    srv.serve("/image", fixture("obj/two-hexes-example.png"), "image/png");         // no extension in the URL
    srv.serve("/png-named.jpg", fixture("obj/two-hexes-example.png"), "image/jpeg");  // URL and content disagree
    srv.serve("/tex.obj", fixture("assimp/SpiderTex.jpg"), "text/plain");           // an image stored as ".obj"
    srv.serve("/notes.webp", "plain words, no image", "text/plain");
    srv.serve("/lancer.unity3d", fixture("bundles/english_subgeneral_lancer_02.unity3d"), "application/octet-stream");
    srv.serve("/stars.unity3d", fixture("bundles/stars.unity3d"), "application/octet-stream");

    // A generated grid of about 1 M triangles with a 2048² JPEG: read in pieces by the pool.
    bench::write_grid_obj(work / "grid.obj", 707);
    srv.serve("/grid.obj", common::read_file(work / "grid.obj"), "text/plain");
    srv.serve("/grid.jpg", bench::jpeg_bytes(bench::texture_pixels(2048, 3, 0), 2048), "image/jpeg");

    // A subscribed Workshop mod of asset-bundle models (the source "fantasy_chars").
    srv.serve("/hill.unity3d", fixture("bundles/terrain_hill_gentle_large.unity3d"), "application/octet-stream");
    srv.serve("/grass.unity3d", fixture("bundles/roughgrass.unity3d"), "application/octet-stream");
    auto bundle = [&](const std::string& nick, const std::string& path) {
        return json{{"Name", "Custom_Assetbundle"}, {"Nickname", nick}, {"CustomAssetbundle", {{"AssetbundleURL", srv.url(path)}}}};
    };
    // The save's name, "Bundles", is also the argument of the models command below; the two must
    // change together.
    const json bundle_mod = {{"SaveName", "Bundles"},
                             {"ObjectStates", json::array({bundle("Lancer", "/lancer.unity3d"), bundle("Hill", "/hill.unity3d"),
                                                           bundle("Grass", "/grass.unity3d"), bundle("Stars", "/stars.unity3d")})}};

    // A mod whose bags make the catalogue's factions.
    const json child = model("", srv.url("/box.obj"), srv.url("/SpiderTex.jpg"));
    json hill = model("Hill with a box", srv.url("/hill.obj"));
    hill["ChildObjects"] = json::array({child});
    json bundle_model = {{"Name", "Custom_Assetbundle"}, {"Nickname", "Lancer"},
                         {"CustomAssetbundle", {{"AssetbundleURL", srv.url("/lancer.unity3d")}}}};
    // The bag names "Mixed" and "Big" are what the models commands ask for. Mixed gathers the
    // awkward cases: a child object, a collider, a texture that is no image, a lost mesh and an
    // asset bundle among plain models.
    const json mod = {{"SaveName", "Outputs"}, {"ObjectStates", json::array({
        bag("Mixed", json::array({
            model("Box", srv.url("/box.obj")),
            model("Spider", srv.url("/spider.obj"), srv.url("/SpiderTex.jpg")),
            model("Hexes", srv.url("/hex.obj"), srv.url("/hex.png"), {{"ColliderURL", srv.url("/hex-collision.obj")}}),
            hill,
            model("Wuson", srv.url("/wuson.obj"), srv.url("/image")),
            model("Concave", srv.url("/concave.obj"), srv.url("/png-named.jpg")),
            model("Repaired", srv.url("/box.obj"), srv.url("/tex.obj")),
            model("Not an image", srv.url("/box.obj"), srv.url("/notes.webp")),
            model("Lost", srv.url("/missing.obj")),
            bundle_model,
        })),
        bag("Big", json::array({model("Grid", srv.url("/grid.obj"), srv.url("/grid.jpg"))})),
    })}};

    // The battlefield mod: map bags of cards holding placed pieces.
    const json board_scale = {{"scaleX", 20}, {"scaleY", 20}, {"scaleZ", 20}};
    // The pieces probe limits: tilts of 89.7 and 90.2 on either side of a right angle, and
    // positions with a fifth decimal of 5, where a change in rounding to four places would show.
    // The second card has no size line and one piece that cannot be fetched.
    const json maps_mod = {{"SaveName", "ForceOrg"}, {"ObjectStates", json::array({
        bag("General Balanced Maps", json::array({
            card("Alpha", {placed(srv.url("/hex.obj"), "Board", board_scale, srv.url("/hex.png")),
                           placed(srv.url("/hill.obj"), "", {{"posX", 12.34565}, {"posY", 1.00005}, {"posZ", -3}, {"rotY", 45.12345}}),
                           placed(srv.url("/box.obj"), "", {{"posX", 10}, {"rotX", 89.7}, {"scaleY", 0.5}, {"scaleZ", 2}}),
                           placed(srv.url("/box.obj"), "Ruined Wall", {{"posX", -10}, {"rotX", 90.2}})},
                 "scale = {x=44, y=1, z=30}"),
            card("Spider mat", {placed(srv.url("/hex.obj"), "Board", board_scale, srv.url("/SpiderTex.jpg")),
                                placed(srv.url("/missing.obj"), "Lost Crate", json::object())}),
        })),
    })}};

    // Saves with skyboxes and mats of every kind the extension choice meets.
    const json saves[] = {
        {{"SaveName", "Night Raid"}, {"SkyURL", srv.url("/hex.png")}, {"TableURL", srv.url("/SpiderTex.jpg")}},
        {{"SaveName", "Mislabelled"}, {"SkyURL", srv.url("/png-named.jpg")}, {"TableURL", srv.url("/image")}},
        {{"SaveName", "Odd"}, {"SkyURL", srv.url("/notes.webp")}, {"TableURL", srv.url("/missing.png")}},
        {{"SaveName", "Repeat"}, {"SkyURL", srv.url("/hex.png")}, {"TableURL", srv.url("/tex.obj")}},
    };

    int differ = 0;
    auto report = [&](const std::string& what, const fs::path& rel) {
        const std::string r = compare(work / "old" / rel, work / "new" / rel);
        // The first word of compare's text decides the result, so its messages for equal files
        // must keep starting with "identique".
        if (!r.starts_with("identique")) ++differ;
        std::printf("%-28s %s\n", what.c_str(), r.c_str());
    };
    for (int side = 0; side < 2; ++side) {
        const fs::path dir = work / (side == 0 ? "old" : "new");
        // A given work folder may hold an earlier run's results. Left in place, they could stand
        // in for an output that this run failed to write.
        fs::remove_all(dir);
        for (const char* sub : {"home", "xdg/config", "xdg/data", "xdg/cache", "tmp", "data", "tts/Saves", "tts/Mods/Workshop"}) fs::create_directories(dir / sub);
        common::write_file(dir / "mod.json", mod.dump());
        common::write_file(dir / "maps_mod.json", maps_mod.dump());
        common::write_file(dir / "tts" / "Mods" / "Workshop" / "2649936271.json", bundle_mod.dump());
        for (std::size_t i = 0; i < std::size(saves); ++i)
            common::write_file(dir / "tts" / "Saves" / ("TS_Save_" + std::to_string(i) + ".json"), saves[i].dump());
        // Each side gets its own home, caches, temporary and data folders, so that nothing the old
        // program stored can reach the new one. Names listed here also replace the caller's own
        // settings, job count and locale included.
        const std::map<std::string, std::string> env = {
            {"HOME", (dir / "home").string()},          {"XDG_CONFIG_HOME", (dir / "xdg/config").string()},
            {"XDG_DATA_HOME", (dir / "xdg/data").string()}, {"XDG_CACHE_HOME", (dir / "xdg/cache").string()},
            {"TMPDIR", (dir / "tmp").string()},         {"TESSELBOX_DATA_DIR", (dir / "data").string()},
            {"TESSELBOX_TTS_DIR", (dir / "tts").string()}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"},
            {"TESSELBOX_JOBS", ""}, {"TESSELBOX_CACHE_FIRST", ""},
        };
        const std::string& cli = clis[side];
        // Runs first because it writes into the folder given as TESSELBOX_DATA_DIR to the commands
        // that follow. The exit statuses are not looked at: a failure shows through its output
        // file.
        run(cli, {"catalogue", "mod.json", "-o", "data/forceorg_catalogue.json"}, dir, env);
        run(cli, {"models", "forceorg", "Mixed", "-o", "mixed-1.zip", "-j", "1"}, dir, env);
        run(cli, {"models", "forceorg", "Mixed", "-o", "mixed-8.zip", "-j", "8"}, dir, env);
        run(cli, {"models", "forceorg", "Big", "-o", "big.zip"}, dir, env);
        run(cli, {"models", "fantasy_chars", "Bundles", "-o", "bundles.zip"}, dir, env);
        run(cli, {"environment", "-o", "Environment.zip"}, dir, env);
        run(cli, {"maps", "maps_mod.json", "-o", "maps.map.zip"}, dir, env);
        run(cli, {"maps", "maps_mod.json", "-o", "maps-1.map.zip", "-j", "1"}, dir, env);
    }
    // The paths repeat the -o arguments above. Each file is compared with the other side's file of
    // the same name, so one worker is never compared with eight.
    report("catalogue", "data/forceorg_catalogue.json");
    report("models, 1 worker", "mixed-1.zip");
    report("models, 8 workers", "mixed-8.zip");
    report("models, 1 M triangles", "big.zip");
    report("models, asset bundles", "bundles.zip");
    report("environment", "Environment.zip");
    report("maps", "maps.map.zip");
    report("maps, 1 worker", "maps-1.map.zip");
    // The work folder is left in place, so differing files and each side's out.txt and err.txt can
    // be looked at afterwards.
    std::printf("%s\n", differ ? "Des sorties diffèrent." : "Toutes les sorties sont identiques.");
    return differ ? 1 : 0;
}
