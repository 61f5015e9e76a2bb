// OBJ reading speed and peak memory against gltfpack on the same files.
//
//   bench_obj_read [folder]     writes three Blender-like OBJ files (about 50 k, 300 k and 1 M
//                               triangles, with positions, split UV seams and smooth normals)
//                               into the folder (a new temporary one by default), reads each
//                               several times in a fresh child process and runs
//                               "gltfpack -noq -i model.obj -o out.glb" on it.
//   bench_obj_read --child file reps    (internal) reads one file, prints its figures.
//   bench_obj_read --write file w h     (internal) writes one model.
// Any other argument is refused.
//
// Throughput is in MB/s of file bytes (10^6), from the best of several reads, by wall clock and
// by CPU time (the latter is steadier on a loaded machine). Memory is the peak resident size in
// MiB: for the reader the growth of the process's peak over its start-up size (and the whole
// peak), for gltfpack its whole peak.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench.h"
#include "convert/convert.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A grid of w x h quads on a wavy surface, two triangles per quad, UV islands of 24 columns
// (each island repeats its border column of texture coordinates, as unwrapped meshes do).
void write_model(const fs::path& path, int w, int h)
{
    std::string out;
    out.reserve(static_cast<std::size_t>(w) * h * 110);
    char line[160];
    auto add = [&](int n) { out.append(line, static_cast<std::size_t>(n)); };
    out += "# Blender 4.3.2\n# www.blender.org\nmtllib bench.mtl\no Terrain\n";
    auto height = [](double x, double z) { return 0.35 * std::sin(1.7 * x) * std::cos(1.3 * z) + 0.05 * std::sin(9.1 * x + 4.3 * z); };
    const double step = 4.0 / w;
    for (int j = 0; j <= h; ++j)
        for (int i = 0; i <= w; ++i) {
            double x = -2.0 + i * step, z = -1.0 + j * step;
            add(std::snprintf(line, sizeof line, "v %.6f %.6f %.6f\n", x, height(x, z), z));
        }
    constexpr int ISLAND = 24;
    const int islands = (w + ISLAND - 1) / ISLAND;
    // vt of island k: columns k*ISLAND .. min(w, (k+1)*ISLAND), every row.
    std::vector<int> island_base(static_cast<std::size_t>(islands));
    int vt = 0;
    for (int k = 0; k < islands; ++k) {
        island_base[static_cast<std::size_t>(k)] = vt;
        int c0 = k * ISLAND, c1 = std::min(w, c0 + ISLAND);
        for (int j = 0; j <= h; ++j)
            for (int i = c0; i <= c1; ++i, ++vt)
                add(std::snprintf(line, sizeof line, "vt %.6f %.6f\n", 0.02 * k + (i - c0) * 0.9 / ISLAND / islands,
                                  static_cast<double>(j) / h));
    }
    for (int j = 0; j <= h; ++j)
        for (int i = 0; i <= w; ++i) {
            double x = -2.0 + i * step, z = -1.0 + j * step, e = 1e-4;
            double dx = (height(x + e, z) - height(x - e, z)) / (2 * e), dz = (height(x, z + e) - height(x, z - e)) / (2 * e);
            double n = std::sqrt(dx * dx + 1 + dz * dz);
            add(std::snprintf(line, sizeof line, "vn %.4f %.4f %.4f\n", -dx / n, 1 / n, -dz / n));
        }
    out += "s 1\nusemtl Ground\n";
    auto pos = [&](int i, int j) { return j * (w + 1) + i + 1; };
    auto tex = [&](int i, int j, int k) {
        int c0 = k * ISLAND, c1 = std::min(w, c0 + ISLAND);
        return island_base[static_cast<std::size_t>(k)] + j * (c1 - c0 + 1) + (i - c0) + 1;
    };
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            int k = i / ISLAND;
            int a = pos(i, j), b = pos(i + 1, j), c = pos(i + 1, j + 1), d = pos(i, j + 1);
            int ta = tex(i, j, k), tb = tex(i + 1, j, k), tc = tex(i + 1, j + 1, k), td = tex(i, j + 1, k);
            add(std::snprintf(line, sizeof line, "f %d/%d/%d %d/%d/%d %d/%d/%d\n", a, ta, a, b, tb, b, c, tc, c));
            add(std::snprintf(line, sizeof line, "f %d/%d/%d %d/%d/%d %d/%d/%d\n", a, ta, a, c, tc, c, d, td, d));
        }
    std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

struct Run {
    double seconds = 0, cpu = 0;
    long maxrss_kb = 0;
    int status = -1;
    std::string out;
};

// Runs argv in a child process; its standard output goes to `capture` when given.
Run run(const std::vector<std::string>& argv, const fs::path& capture)
{
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string target = capture.empty() ? "/dev/null" : capture.string();
    posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run r;
    pid_t pid = 0;
    auto t0 = Clock::now();
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return r;
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.maxrss_kb = ru.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    posix_spawn_file_actions_destroy(&actions);
    if (!capture.empty()) {
        std::ifstream in(capture);
        r.out.assign(std::istreambuf_iterator<char>(in), {});
    }
    return r;
}

// Peak resident size of this process image in KiB (VmHWM: counted afresh from exec).
long peak_kb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

double cpu_now()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int child(const char* file, int reps)
{
    long base = peak_kb();
    double best = 1e9, best_cpu = 1e9;
    std::size_t vertices = 0, triangles = 0;
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        double c0 = cpu_now();
        pipeline::ObjData d = pipeline::_parse_obj(file);
        best_cpu = std::min(best_cpu, cpu_now() - c0);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        vertices = d.vertex_count();
        triangles = d.faces.size() / 3;
    }
    std::printf("%.6f %.6f %ld %ld %zu %zu\n", best, best_cpu, base, peak_kb(), vertices, triangles);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], std::atoi(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "--write") == 0) {
        write_model(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
        return 0;
    }

    const std::string folder = bench::work_folder_argument(argc, argv, "Usage : bench_obj_read [dossier]\n");
    fs::path dir = !folder.empty() ? fs::path(folder) : common::make_temp_dir(common::read_config(), "obj_bench_");
    fs::create_directories(dir);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    struct Workload {
        const char* name;
        int w, h, reps;
    };
    const Workload loads[] = {{"50k", 250, 100, 10}, {"300k", 500, 300, 5}, {"1M", 1000, 500, 4}};

    std::printf("folder %s\n", dir.c_str());
    std::printf("%-5s %6s %8s %8s | %7s %7s %6s %6s %7s %7s %5s | %7s %7s %6s %6s %7s | %6s %6s\n", "load", "MB",
                "tris", "verts", "wall s", "cpu s", "MB/s", "cMB/s", "growMiB", "peakMiB", "xfile", "gp wall", "gp cpu",
                "MB/s", "cMB/s", "peakMiB", "x wall", "x cpu");
    for (const Workload& l : loads) {
        fs::path obj = dir / (std::string("model_") + l.name + ".obj");
        if (!fs::exists(obj)) run({self, "--write", obj.string(), std::to_string(l.w), std::to_string(l.h)}, {});
        double mb = static_cast<double>(fs::file_size(obj)) / 1e6;
        double mib = static_cast<double>(fs::file_size(obj)) / (1 << 20);

        Run r = run({self, "--child", obj.string(), std::to_string(l.reps)}, dir / "child.txt");
        double best = 0, cpu = 0;
        long base = 0, peak = 0;
        std::size_t verts = 0, tris = 0;
        if (r.status != 0 ||
            std::sscanf(r.out.c_str(), "%lf %lf %ld %ld %zu %zu", &best, &cpu, &base, &peak, &verts, &tris) != 6) {
            std::printf("%-5s reader failed: %s\n", l.name, r.out.c_str());
            continue;
        }
        double grow_mib = static_cast<double>(peak - base) / 1024, peak_mib = static_cast<double>(peak) / 1024;
        std::printf("%-5s %6.1f %8zu %8zu | %7.3f %7.3f %6.0f %6.0f %7.1f %7.1f %5.2f |", l.name, mb, tris, verts, best,
                    cpu, mb / best, mb / cpu, grow_mib, peak_mib, grow_mib / mib);

        double gwall = 1e9, gcpu = 1e9;
        long gpeak = 0;
        bool ok = true;
        for (int i = 0; i < 2 && ok; ++i) {
            Run g = run({"gltfpack", "-noq", "-i", obj.string(), "-o", (dir / "out.glb").string()}, {});
            ok = g.status == 0;
            gwall = std::min(gwall, g.seconds);
            gcpu = std::min(gcpu, g.cpu);
            gpeak = std::max(gpeak, g.maxrss_kb);
        }
        if (ok)
            std::printf(" %7.3f %7.3f %6.0f %6.0f %7.1f | %5.1fx %5.1fx\n", gwall, gcpu, mb / gwall, mb / gcpu,
                        static_cast<double>(gpeak) / 1024, gwall / best, gcpu / cpu);
        else
            std::printf(" gltfpack failed\n");
        std::fflush(stdout);
    }
    fs::remove(dir / "out.glb");
    fs::remove(dir / "child.txt");
    return 0;
}
