// Whole-export benchmark: `tesselbox-cli models` run as a new user would, one process per
// export, every file served by a loopback HTTP server in this process.
//
//  1. One big model (generated grids of about 300 k and 1 M triangles with a 2048² JPEG)
//     against "gltfpack -noq" on the same OBJ and image, run alternately; medians of the
//     wall time, and the CPU time of each process.
//  2. A faction of 100 small real models with 50 ms added to every request, exported with 1
//     and with 8 workers: times, and the manifest and every entry compared.
//  3. Peak memory of the same faction without the added latency, 100, 300 and 600 models, 8
//     workers: it follows the workers in flight, not the size of the faction.
//  4. A faction of 100 distinct models exported twice through the content cache, on loopback
//     and with 50 ms per request: served under user-content URLs (which name their content:
//     the second run asks for nothing), under plain URLs with a Last-Modified a month old
//     (fresh for three days by the usual heuristic: nothing asked either), and under plain
//     URLs with an ETag only (the second run revalidates each file, answered 304). Times of
//     both runs, requests made, and both packages compared byte for byte with one made
//     without the cache.
// Sections 1 to 3 run with the cache off, as before it existed.
//
// Usage: bench_export [work folder]   (default: a new temporary folder; the real OBJ files
//        are read from the project's tests/fixtures/). BENCH_REPEATS sets how many times each
//        big model, and each pair of cached exports, is run (5); BENCH_ONLY=big, BENCH_ONLY=faction or BENCH_ONLY=cache runs one part.
//        bench_export --launch command…   (internal) runs one export and prints its figures.
// Any other argument is refused.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>

#include <httplib.h>
#include <zip.h>

#include "bench.h"
#include "common/common.h"

namespace fs = std::filesystem;
using common::json;
using Clock = std::chrono::steady_clock;

namespace {

struct Timing {
    bool ok = false;
    double wall = 0, cpu = 0;  // seconds
    long peak_kb = 0;          // the child's peak resident size
};

// Runs argv as a child with its output discarded; prints "ok wall cpu peak_kb". A child's peak
// resident size counts the memory of the process it was forked from, so the children are
// started by a fresh copy of this program ("--launch"), which holds nothing yet.
int launch(char** argv)
{
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) < 0) return 1;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu =
        double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::printf("%d %.6f %.6f %ld\n", WIFEXITED(status) && WEXITSTATUS(status) == 0, wall, cpu, ru.ru_maxrss);
    return 0;
}

// Runs argv through the launcher, with the given environment additions.
Timing run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {})
{
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string var = *e;
        if (!env.count(var.substr(0, var.find('=')))) vars.push_back(var);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    static const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> args{const_cast<char*>(self.c_str()), const_cast<char*>("--launch")}, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);

    Timing t;
    int out[2];
    if (pipe(out) != 0) return t;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    close(out[0]);
    if (err != 0) return t;
    int status = 0;
    waitpid(pid, &status, 0);
    int ok = 0;
    if (std::sscanf(text.c_str(), "%d %lf %lf %ld", &ok, &t.wall, &t.cpu, &t.peak_kb) == 4) t.ok = ok == 1;
    return t;
}

// CPU time of this process so far (the loopback server's threads), in seconds.
double own_cpu()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What a server tells of its files so that a client may keep them.
enum class Validator { etag, last_modified };

// Files served from memory, each request delayed by `latency`.
struct Server {
    httplib::Server http;
    std::thread thread;
    int port = 0;
    std::map<std::string, std::string> files;
    std::chrono::milliseconds latency{0};
    Validator validator = Validator::etag;
    const std::string month_ago = http_date(std::time(nullptr) - 30 * 24 * 3600);
    std::atomic<int> requests{0}, not_modified{0};

    static std::string http_date(std::time_t t)
    {
        char text[64];
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return text;
    }

    Server()
    {
        http.new_task_queue = [] { return new httplib::ThreadPool(32); };
        http.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::this_thread::sleep_for(latency);
            ++requests;
            auto it = files.find(req.path);
            if (it == files.end()) {
                res.status = 404;
                return;
            }
            // An ETag, or a Last-Modified: a client that kept the file asks whether it changed.
            if (validator == Validator::etag) {
                const std::string tag = "\"" + std::to_string(std::hash<std::string>()(it->second)) + "\"";
                res.set_header("ETag", tag);
                if (req.get_header_value("If-None-Match") == tag) {
                    ++not_modified;
                    res.status = 304;
                    return;
                }
            } else {
                res.set_header("Last-Modified", month_ago);
                if (req.get_header_value("If-Modified-Since") == month_ago) {
                    ++not_modified;
                    res.status = 304;
                    return;
                }
            }
            // Sent straight from the stored bytes: the server's own copies are no part of the export.
            const std::string* body = &it->second;
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         return sink.write(body->data() + offset, std::min<std::size_t>(length, 1 << 20));
                                     });
        });
        port = http.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { http.listen_after_bind(); });
        while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Server()
    {
        http.stop();
        thread.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

struct Setup {
    fs::path work, cli, data;
    Server server;

    void catalogue(const std::string& faction, const json& models) const
    {
        common::write_file(data / "forceorg_catalogue.json",
                           json{{"system", "wh40k-10e"}, {"factions", {{faction, {{"models", models}}}}}}.dump());
    }

    // The ZIP is "<name>/export.zip": the same file name for every run, as the faction label
    // in the manifest comes from it.
    // `cache`: the cache folder (XDG_CACHE_HOME) of a run with the cache on, and its default
    // temporary work folder; empty: the cache off and the work folder kept under `name`.
    Timing export_faction(const std::string& faction, const std::string& name, int jobs, const fs::path& cache = {}) const
    {
        const fs::path out = work / name / "export.zip", dir = work / name / "work";
        std::error_code ec;
        fs::remove_all(work / name, ec);
        fs::create_directories(work / name);
        std::vector<std::string> argv = {cli.string(), "models", "forceorg", faction, "-o", out.string(), "--jobs",
                                         std::to_string(jobs)};
        if (cache.empty()) argv.insert(argv.end(), {"--workdir", dir.string()});
        return run(argv, {{"TESSELBOX_DATA_DIR", data.string()},
                          {"XDG_CACHE_HOME", cache.empty() ? (work / "no-cache").string() : cache.string()},
                          {"TESSELBOX_NO_CACHE", cache.empty() ? "1" : ""}});
    }
};

// ---- 1. one big model against gltfpack ----

void big_model(Setup& s, const char* label, int n, int repeats)
{
    const fs::path dir = s.work / (std::string("source_") + label);  // export_faction empties "big_<label>"
    fs::create_directories(dir);
    bench::write_grid_obj(dir / "model.obj", n);
    const int side = 2048;
    const std::string jpg = bench::jpeg_bytes(bench::texture_pixels(side, 3, 0), side);
    common::write_file(dir / "diffuse.jpg", jpg);
    common::write_file(dir / "grid.mtl", "newmtl Material\nmap_Kd diffuse.jpg\n");
    s.server.files["/big/" + std::string(label) + ".obj"] = common::read_file(dir / "model.obj");
    s.server.files["/big/" + std::string(label) + ".jpg"] = jpg;
    const std::string faction = std::string("Big ") + label;
    s.catalogue(faction, json::array({{{"nickname", faction},
                                       {"mesh", s.server.url("/big/" + std::string(label) + ".obj")},
                                       {"diffuse", s.server.url("/big/" + std::string(label) + ".jpg")}}}));

    std::vector<double> ours, ours_cpu, theirs, theirs_cpu, server_cpu;
    long our_peak = 0, their_peak = 0;
    for (int r = 0; r < repeats; ++r) {
        const double before = own_cpu();
        const Timing t = s.export_faction(faction, std::string("big_") + label, 1);
        server_cpu.push_back(own_cpu() - before);
        const Timing g = run({"gltfpack", "-noq", "-i", (dir / "model.obj").string(), "-o", (dir / "gltfpack.glb").string()});
        if (!t.ok || !g.ok) {
            std::printf("%-5s failed (tesselbox %s, gltfpack %s)\n", label, t.ok ? "ok" : "FAILED", g.ok ? "ok" : "FAILED");
            return;
        }
        ours.push_back(t.wall);
        ours_cpu.push_back(t.cpu);
        theirs.push_back(g.wall);
        theirs_cpu.push_back(g.cpu);
        our_peak = std::max(our_peak, t.peak_kb);
        their_peak = std::max(their_peak, g.peak_kb);
    }
    const double mb = double(fs::file_size(dir / "model.obj")) / 1e6;
    std::printf("%-5s OBJ %6.1f MB | export %7.1f ms (cpu %7.1f ms, peak %6.0f MiB) | gltfpack -noq %7.1f ms (cpu %7.1f "
                "ms, peak %6.0f MiB) | wall ×%.2f  cpu ×%.2f  (medians of %d; the server's cpu %.1f ms per export)\n",
                label, mb, median(ours) * 1e3, median(ours_cpu) * 1e3, our_peak / 1024.0, median(theirs) * 1e3,
                median(theirs_cpu) * 1e3, their_peak / 1024.0, median(ours) / median(theirs),
                median(ours_cpu) / median(theirs_cpu), repeats, median(server_cpu) * 1e3);
    std::fflush(stdout);
}

// ---- 2 and 3. a faction of small real models ----

// `count` models cycling over the real OBJ files found (with their textures where they have
// one), each under its own URLs. `distinct`: each mesh ends with a comment of its own, so that
// no two models are the same conversion (as in a real faction).
json small_faction(Setup& s, int count, bool user_content = false, bool distinct = false)
{
    struct Real {
        fs::path obj, diffuse;
    };
    std::vector<Real> reals;
    const fs::path obj = bench::fixtures_dir() / "obj", assimp = bench::fixtures_dir() / "assimp";
    for (const Real& r : {Real{obj / "two-hexes-model.obj", obj / "two-hexes-example.png"},
                          Real{obj / "terrain_hill_gentle_large.obj", {}}, Real{obj / "two-hexes-collision.obj", {}}})
        if (fs::exists(r.obj)) reals.push_back(r);
    for (const char* name : {"spider.obj", "box.obj", "concave_polygon.obj", "cube_usemtl.obj", "regr01.obj",
                             "WusonOBJ.obj"})
        if (fs::exists(assimp / name)) reals.push_back({assimp / name, name == std::string("spider.obj") ? assimp / "SpiderTex.jpg" : fs::path()});
    json models = json::array();
    for (int i = 0; i < count && !reals.empty(); ++i) {
        const Real& r = reals[std::size_t(i) % reals.size()];
        char hex[32];
        std::snprintf(hex, sizeof hex, "%016X", 0x5EED0000u + unsigned(i));
        const std::string base = user_content ? "/ugc/" + std::to_string(100000 + i) + "/" + hex + "/"
                                              : "/small/" + std::to_string(i) + "/";
        s.server.files[base + r.obj.filename().string()] =
            common::read_file(r.obj) + (distinct ? "\n# model " + std::to_string(i) + "\n" : "");
        json m = {{"nickname", r.obj.stem().string() + " " + std::to_string(i)},
                  {"mesh", s.server.url(base + r.obj.filename().string())}};
        if (!r.diffuse.empty()) {
            s.server.files[base + r.diffuse.filename().string()] = common::read_file(r.diffuse);
            m["diffuse"] = s.server.url(base + r.diffuse.filename().string());
        }
        models.push_back(std::move(m));
    }
    return models;
}

void latency_faction(Setup& s)
{
    const json models = small_faction(s, 100);
    s.catalogue("Small", models);
    s.server.latency = std::chrono::milliseconds(50);
    const Timing one = s.export_faction("Small", "small_1", 1);
    const Timing eight = s.export_faction("Small", "small_8", 8);
    s.server.latency = std::chrono::milliseconds(0);
    if (!one.ok || !eight.ok) {
        std::printf("latency faction failed\n");
        return;
    }
    const std::string a = common::read_file(s.work / "small_1" / "export.zip");
    std::printf("faction of %zu small models, 50 ms per request: 1 worker %.2f s, 8 workers %.2f s: ×%.1f; %s\n",
                models.size(), one.wall, eight.wall, one.wall / eight.wall,
                common::read_file(s.work / "small_8" / "export.zip") == a ? "the two ZIPs byte-identical"
                                                                           : "OUTPUTS DIFFER");
    std::fflush(stdout);
}

void faction_memory(Setup& s)
{
    for (int count : {100, 300, 600}) {
        s.catalogue("Many", small_faction(s, count));
        const Timing t = s.export_faction("Many", "many", 8);
        std::printf("faction of %d small models, 8 workers: %.2f s, peak %.1f MiB%s\n", count, t.wall, t.peak_kb / 1024.0,
                    t.ok ? "" : " FAILED");
    }
    std::fflush(stdout);
}

void cached_faction(Setup& s, int repeats)
{
    struct Case {
        const char* name;
        bool user_content;
        Validator validator;
    };
    const Case cases[] = {{"user-content", true, Validator::etag},
                          {"Last-Modified", false, Validator::last_modified},
                          {"ETag only", false, Validator::etag}};
    for (int latency : {0, 50}) {
        for (const Case& c : cases) {
            s.server.files.clear();
            s.catalogue("Cached", small_faction(s, 100, c.user_content, true));
            s.server.validator = c.validator;
            std::vector<double> firsts, seconds;
            int first_requests = 0, second_requests = 0, not_modified = 0;
            bool ok = true, same = true;
            std::string package;
            for (int r = 0; r < repeats; ++r) {  // each time from an empty cache
                const fs::path cache = s.work / "cache";
                std::error_code ec;
                fs::remove_all(cache, ec);
                s.server.latency = std::chrono::milliseconds(latency);
                const int before = s.server.requests, before_304 = s.server.not_modified;
                const Timing first = s.export_faction("Cached", "cached_1", 8, cache);
                first_requests = s.server.requests - before;
                const Timing second = s.export_faction("Cached", "cached_2", 8, cache);
                second_requests = s.server.requests - before - first_requests;
                not_modified = s.server.not_modified - before_304;
                s.server.latency = std::chrono::milliseconds(0);
                ok = ok && first.ok && second.ok;
                if (!ok) break;
                firsts.push_back(first.wall);
                seconds.push_back(second.wall);
                if (package.empty()) {  // the same bytes as a run without the cache
                    if (!s.export_faction("Cached", "plain", 8).ok) {
                        ok = false;
                        break;
                    }
                    package = common::read_file(s.work / "plain" / "export.zip");
                }
                same = same && common::read_file(s.work / "cached_1" / "export.zip") == package &&
                       common::read_file(s.work / "cached_2" / "export.zip") == package;
            }
            if (!ok) {
                std::printf("cache, %s, %d ms: FAILED\n", c.name, latency);
                continue;
            }
            std::sort(seconds.begin(), seconds.end());
            std::printf("cache, 100 models, %-13s %2d ms per request: first %.2f s (%d requests), second %.3f s "
                        "[%.3f–%.3f] (%d requests, %d answered 304): ×%.1f (medians of %d); %s\n",
                        c.name, latency, median(firsts), first_requests, median(seconds), seconds.front(),
                        seconds.back(), second_requests, not_modified, median(firsts) / median(seconds), repeats,
                        same ? "every ZIP byte-identical to one made without the cache" : "OUTPUTS DIFFER");
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && argv[1] == std::string("--launch")) return launch(argv + 2);
    const std::string folder = bench::work_folder_argument(argc, argv, "Usage : bench_export [dossier de travail]\n");
    try {
        Setup s;
        s.work = !folder.empty() ? fs::path(folder) : common::make_temp_dir(common::read_config(), "tesselbox_bench_export_");
        fs::create_directories(s.work);
        s.data = s.work / "data";
        fs::create_directories(s.data);
        const fs::path self_dir = fs::read_symlink("/proc/self/exe").parent_path();
        s.cli = self_dir / "tesselbox-cli";
        const int repeats = std::max(1, std::atoi(std::getenv("BENCH_REPEATS") ? std::getenv("BENCH_REPEATS") : "5"));
        std::printf("work folder: %s\n", s.work.c_str());

        const std::string only = std::getenv("BENCH_ONLY") ? std::getenv("BENCH_ONLY") : "";
        if (only != "big" && only != "cache") {
            latency_faction(s);
            faction_memory(s);
        }
        if (only.empty() || only == "cache") cached_faction(s, repeats);
        if (only.empty() || only == "big") {
            big_model(s, "300k", 387, repeats);
            big_model(s, "1M", 707, repeats);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
