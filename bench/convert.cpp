// Mesh conversion benchmark: model folder -> GLB bytes for real OBJ files and generated
// models of about 50 k, 300 k and 1 M triangles, untextured, with a 2048² JPEG diffuse and
// with a 2048² RGBA PNG diffuse (about 5 % transparent). Each case runs in a fresh process
// so that its peak memory is its own; gltfpack on the same OBJ is timed for comparison.
//
// Usage: bench_convert [work folder]      (default: a new temporary folder; the real OBJ files
//        are read from the project's tests/fixtures/)
//        bench_convert --one <model folder> <repeats>   (internal: one case)
// Any other argument is refused.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <spng.h>
#include <turbojpeg.h>

#include "bench.h"
#include "convert/convert.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Returns the number after the first line of /proc/self/status that starts with `key`, or 0 when
// no line does. The key includes its colon; atol then skips the padding and stops at the unit, so
// "VmHWM:   5120 kB" gives 5120.
long status_kb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// ---- one case, in its own process ----

int run_one(const fs::path& folder, int repeats)
{
    // Resident size before any conversion; report() subtracts it from the peak, so the program's
    // own footprint is not charged to the model.
    const long base_kb = status_kb("VmRSS:");
    double best = 1e30, parse_best = 1e30;
    std::size_t glb_size = 0;
    for (int r = 0; r < repeats; ++r) {
        // A fresh file each time, as in an export: truncating the previous one would make
        // the file system flush it first and time the disk instead of the conversion.
        fs::remove(folder / "out.glb");
        auto t0 = Clock::now();
        pipeline::ConvertResult res = pipeline::convert_to_glb(folder, folder / "out.glb", {}, nullptr);
        best = std::min(best, seconds_since(t0));
        (void)res;
        // Read after the clock has stopped, so the stat call is not part of the conversion time.
        glb_size = fs::file_size(folder / "out.glb");
    }
    // VmHWM is a high-water mark that later work can only raise, so it has to be read here, before
    // the parse loop and the breakdown allocate anything.
    const long peak_kb = status_kb("VmHWM:");
    for (int r = 0; r < repeats; ++r) {
        auto t0 = Clock::now();
        pipeline::ObjData o = pipeline::_parse_obj(folder / "model.obj");
        // The minimum is taken while `o` is still alive: freeing the parsed data at the end of the
        // pass is not counted.
        parse_best = std::min(parse_best, seconds_since(t0));
    }
    // Where the time goes, when asked: part loading, GLB bytes, file write.
    if (std::getenv("BENCH_BREAKDOWN")) {
        // These lines go to stderr because measure() parses stdout. run_capture() sends a child's
        // stderr to /dev/null, so they show only when --one is run by hand.
        for (int r = 0; r < repeats; ++r) {
            auto t0 = Clock::now();
            auto d = pipeline::_find(folder, "diffuse");
            auto part = pipeline::_load_part(folder / "model.obj",
                                             d ? std::optional<fs::path>(folder / *d) : std::nullopt);
            const double load = seconds_since(t0);
            t0 = Clock::now();
            pipeline::Model model;
            model.parts.push_back(pipeline::PlacedPart{"body", std::move(*part)});
            std::string bytes(pipeline::export_glb(std::move(model)));
            const double glb = seconds_since(t0);
            fs::remove(folder / "out.glb");
            t0 = Clock::now();
            common::write_file(folder / "out.glb", bytes);
            const double write = seconds_since(t0);
            std::fprintf(stderr, "load %.1f ms, GLB bytes %.1f ms, write %.1f ms\n", load * 1e3, glb * 1e3, write * 1e3);
        }
    }
    // The one line measure() reads back: the order of these five fields must match its
    // extractions.
    std::printf("%.6f %.6f %ld %ld %zu\n", best, parse_best, base_kb, peak_kb, glb_size);
    return 0;
}

// What a --one child reports. The zeros matter: `seconds` at 0 is how report() recognises a failed
// run.
struct OneResult {
    double seconds = 0, parse_seconds = 0;
    long base_kb = 0, peak_kb = 0;
    std::size_t glb_size = 0;
};

// Runs argv as a child found through PATH and returns its standard output, dropping its stderr.
// Gives "FAILED" when the child exits with a non-zero status or is killed by a signal, and an
// empty string when no pipe could be made. `seconds`, if given, receives the wall time from fork
// to exit, process start included.
std::string run_capture(const std::vector<std::string>& argv, double* seconds, const char* tunables = nullptr)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        // glibc reads its tunables at program start, so the variable must be in place before exec.
        // Setting it in the child leaves the parent's environment, and so the later runs,
        // unchanged.
        if (tunables) setenv("GLIBC_TUNABLES", tunables, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if exec failed, for instance when gltfpack is not installed. _exit rather
        // than exit, so that the stdio text copied from the parent by fork is not flushed a second
        // time; 127 then turns into "FAILED".
        _exit(127);
    }
    // The parent must drop its own write end, or the read loop below would never see end of file.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after draining the pipe: a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    if (seconds) *seconds = seconds_since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "FAILED";
    return out;
}

// Runs one case by starting this same program with --one. On failure the text is "FAILED", the
// first extraction fails and leaves `seconds` at 0, and the other fields keep their defaults.
OneResult measure(const fs::path& folder, int repeats, const char* tunables = nullptr)
{
    OneResult r;
    std::string out =
        run_capture({"/proc/self/exe", "--one", folder.string(), std::to_string(repeats)}, nullptr, tunables);
    std::istringstream in(out);
    in >> r.seconds >> r.parse_seconds >> r.base_kb >> r.peak_kb >> r.glb_size;
    return r;
}

// Best wall time of whole gltfpack processes, or -1 as soon as one run fails; report() then leaves
// the column out.
double gltfpack_seconds(const fs::path& obj, const fs::path& out, int repeats)
{
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        double s = 0;
        if (run_capture({"gltfpack", "-noq", "-i", obj.string(), "-o", out.string()}, &s) == "FAILED") return -1;
        best = std::min(best, s);
    }
    return best;
}

// Encodes RGBA pixels with libspng's default compression and filter choices. SPNG_FMT_PNG means
// the pixels are already laid out as the header says, so `rgba` must hold side × side × 4 bytes.
std::string png_bytes_default(const std::vector<std::uint8_t>& rgba, int side)
{
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = ihdr.height = std::uint32_t(side);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    spng_set_ihdr(ctx, &ihdr);
    spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::size_t len = 0;
    int err = 0;
    void* buf = spng_get_png_buffer(ctx, &len, &err);
    std::string out(static_cast<char*>(buf), len);
    // spng_get_png_buffer hands ownership to the caller, so the buffer is freed here once copied.
    std::free(buf);
    spng_ctx_free(ctx);
    return out;
}

// Prints one row for a folder that already holds model.obj, and a diffuse image if wanted. The row
// is built by several printf calls, and the optional columns are skipped when their run fails.
void report(const std::string& name, const fs::path& folder, int repeats, bool with_gltfpack)
{
    const double mb = double(fs::file_size(folder / "model.obj")) / 1e6;
    OneResult r = measure(folder, repeats);
    if (r.seconds <= 0) {
        std::printf("%-34s FAILED\n", name.c_str());
        return;
    }
    // Growth over the starting size: a base of 8192 kB and a peak of 110592 kB give 100.0.
    const double peak_mb = double(r.peak_kb - r.base_kb) / 1024.0;
    std::printf("%-34s OBJ %7.2f MB  %8.1f ms  %7.1f MB/s  (parse %7.1f ms)  GLB %7.2f MB  peak +%7.1f MB = %4.2f× OBJ",
                name.c_str(), mb, r.seconds * 1e3, mb / r.seconds, r.parse_seconds * 1e3, double(r.glb_size) / 1e6,
                peak_mb, peak_mb / mb);
    // The same with malloc backing its large blocks by huge pages: on virtual machines, where
    // page faults are dear, this is most of the gap between runs.
    OneResult h = measure(folder, repeats, "glibc.malloc.hugetlb=1");
    if (h.seconds > 0)
        std::printf("  | hugetlb malloc %7.1f ms %7.1f MB/s peak +%6.1f MB", h.seconds * 1e3, mb / h.seconds,
                    double(h.peak_kb - h.base_kb) / 1024.0);
    if (with_gltfpack) {
        const double g = gltfpack_seconds(folder / "model.obj", folder / "gltfpack.glb", std::min(repeats, 3));
        // Above 1 means gltfpack took longer: 300 ms against 100 ms prints ×3.00. Its time
        // includes process start, while r.seconds covers the convert_to_glb call alone.
        if (g > 0) std::printf("  gltfpack %8.1f ms (×%.2f)", g * 1e3, g / r.seconds);
    }
    std::printf("\n");
    // Shows each row as soon as it is done, even when stdout is a file or a pipe.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    // Must come before work_folder_argument(), which would refuse "--one" as an option and exit
    // with status 2.
    if (argc == 4 && std::string(argv[1]) == "--one") return run_one(argv[2], std::atoi(argv[3]));
    const std::string folder = bench::work_folder_argument(argc, argv, "Usage : bench_convert [dossier de travail]\n");
    try {
        const fs::path work = !folder.empty() ? fs::path(folder) : common::make_temp_dir(common::read_config(), "tesselbox_bench_");
        fs::create_directories(work);
        std::printf("work folder: %s\n", work.c_str());

        // Textures, made once.
        const int side = 2048;
        const std::string jpg = bench::jpeg_bytes(bench::texture_pixels(side, 3, 0), side);
        const std::string png = png_bytes_default(bench::texture_pixels(side, 4, 0.05), side);
        {
            // One untimed decode of each, so that first-call costs stay out of the figures; `b`
            // also supplies the pixels for the two encodes.
            pipeline::Image a = pipeline::decode_image(jpg), b = pipeline::decode_image(png);
            auto t0 = Clock::now();
            pipeline::decode_image(jpg);
            const double jpg_s = seconds_since(t0);
            t0 = Clock::now();
            pipeline::decode_image(png);
            const double png_s = seconds_since(t0);
            t0 = Clock::now();
            std::string enc = pipeline::encode_png(b.pixels.data(), side, side, 4);
            const double enc_s = seconds_since(t0);
            // Changes `b` in place for the three-channel encode, so the RGBA encode has to be done
            // before it.
            pipeline::to_rgb(b);
            t0 = Clock::now();
            std::string enc3 = pipeline::encode_png(b.pixels.data(), side, side, 3);
            const double enc3_s = seconds_since(t0);
            std::printf("2048² JPEG %.2f MB decode %.1f ms | RGBA PNG %.2f MB decode %.1f ms | fast PNG encode RGBA "
                        "%.1f ms (%.2f MB), RGB %.1f ms (%.2f MB)\n",
                        jpg.size() / 1e6, jpg_s * 1e3, png.size() / 1e6, png_s * 1e3, enc_s * 1e3, enc.size() / 1e6,
                        enc3_s * 1e3, enc3.size() / 1e6);
        }

        // (a) real OBJ files.
        struct Real {
            // An empty `diffuse` means the model is measured untextured.
            fs::path obj, diffuse;
        };
        const fs::path obj = bench::fixtures_dir() / "obj", assimp = bench::fixtures_dir() / "assimp";
        const Real reals[] = {
            {obj / "two-hexes-model.obj", obj / "two-hexes-example.png"},
            {obj / "terrain_hill_gentle_large.obj", {}},
            {assimp / "spider.obj", assimp / "SpiderTex.jpg"},
        };
        for (const Real& r : reals) {
            if (!fs::exists(r.obj)) continue;
            const fs::path folder = work / ("real_" + r.obj.stem().string());
            fs::create_directories(folder);
            // run_one() looks for fixed names, model.obj and a "diffuse" image, hence the
            // renaming. Overwriting lets a work folder be used again.
            fs::copy_file(r.obj, folder / "model.obj", fs::copy_options::overwrite_existing);
            if (!r.diffuse.empty())
                fs::copy_file(r.diffuse, folder / ("diffuse" + r.diffuse.extension().string()),
                              fs::copy_options::overwrite_existing);
            report(r.obj.filename().string() + (r.diffuse.empty() ? "" : " +tex"), folder, 5, true);
        }

        // (b) generated models.
        for (auto [label, n] : {std::pair<const char*, int>{"50k", 158}, {"300k", 387}, {"1M", 707}}) {
            const fs::path plain = work / (std::string("gen_") + label);
            fs::create_directories(plain);
            bench::write_grid_obj(plain / "model.obj", n);
            const int repeats = n > 500 ? 3 : 5;
            // Each of the n × n quads counts as two triangles: 158 gives 49928, 387 gives 299538
            // and 707 gives 999698.
            report(std::string(label) + " tris (" + std::to_string(2 * n * n) + ")", plain, repeats, true);
            for (auto [kind, bytes, ext] : {std::tuple<const char*, const std::string*, const char*>{"JPEG", &jpg, "jpg"},
                                            {"RGBA PNG", &png, "png"}}) {
                const fs::path folder = work / (std::string("gen_") + label + "_" + ext);
                fs::create_directories(folder);
                fs::copy_file(plain / "model.obj", folder / "model.obj", fs::copy_options::overwrite_existing);
                common::write_file(folder / (std::string("diffuse.") + ext), *bytes);
                // No gltfpack here: the OBJ is the same as in the untextured row, which already
                // carries that comparison.
                report(std::string(label) + " + 2048² " + kind, folder, repeats, false);
            }
        }
    } catch (const std::exception& e) {
        // Reached by exceptions in this process, such as a failed copy. A case that fails in its
        // child only prints FAILED in its row, and the run goes on.
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
