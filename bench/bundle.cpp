// Asset-bundle conversion benchmark: for each real bundle, the time of bundle_to_glb beside its
// floor, the bare cost of decompressing the blocks and decoding the textures it uses; in wall
// time and in the process's processor time.
//
// Usage: bench_bundle [bundle files...]   (default: the *.unity3d files of the project's
//        tests/fixtures/bundles/)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "assetbundle/assetbundle.h"
#include "bench.h"
#include "convert/convert.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int REPEATS = 7;

struct Timing {
    double wall = 1e30, cpu = 1e30;  // best of the repeats, ms; cpu: the process's processor time
};

double cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Processor time tells the cost apart from the waits of a machine shared with other work.
template <class F>
Timing best_ms(F&& f)
{
    Timing best;
    for (int r = 0; r < REPEATS; ++r) {
        const auto t0 = Clock::now();
        const double c0 = cpu_ms();
        f();
        best.cpu = std::min(best.cpu, cpu_ms() - c0);
        best.wall = std::min(best.wall, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
    if (files.empty()) {
        const fs::path dir = bench::fixtures_dir() / "bundles";
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".unity3d") files.push_back(e.path());
        std::sort(files.begin(), files.end());
    }
    const fs::path out_dir = common::make_temp_dir(common::read_config(), "bench_bundle_");
    std::printf("%-32s %8s %11s %11s %11s %7s %11s %11s %7s\n", "bundle", "size KiB", "convert ms", "blocks ms",
                "textures ms", "ratio", "convert cpu", "floor cpu", "ratio");
    for (const fs::path& f : files) {
        const std::string bytes = common::read_file(f);
        const Timing blocks = best_ms([&] { (void)assetbundle::read_bundle(bytes); });

        // Textures the conversion decodes: those of the MeshRenderers' materials.
        assetbundle::LoadedBundle lb = assetbundle::load_bundle(f);
        std::vector<const assetbundle::Asset*> textures;
        for (const auto& a : lb.objects)
            if (a.type == "Texture2D") textures.push_back(&a);
        const Timing decode = best_ms([&] {
            for (const auto* a : textures) {
                const auto r = assetbundle::read_object(lb, *a);
                try {
                    (void)assetbundle::decode_texture(lb, a->file, *r.value);
                } catch (const std::exception&) {
                }
            }
        });

        const fs::path out = out_dir / (f.stem().string() + ".glb");
        bool ok = true;
        const Timing convert = best_ms([&] {
            fs::remove(out);
            try {
                assetbundle::bundle_to_glb(f, out);
            } catch (const std::exception&) {
                ok = false;
            }
        });
        const double floor = blocks.wall + decode.wall, floor_cpu = blocks.cpu + decode.cpu;
        std::printf("%-32s %8.0f %11.2f %11.2f %11.2f %7.2f %11.2f %11.2f %7.2f%s\n", f.stem().string().c_str(),
                    double(bytes.size()) / 1024, convert.wall, blocks.wall, decode.wall, convert.wall / floor, convert.cpu,
                    floor_cpu, convert.cpu / floor_cpu, ok ? "" : "  (no mesh)");
    }
    fs::remove_all(out_dir);
    return 0;
}
