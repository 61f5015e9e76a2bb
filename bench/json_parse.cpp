// JSON reading speed on wide and deep texts, against the library's own ordered reader.
//
//   bench_json_parse [wide|records|deep]   builds each text in memory, then parses it several
//                          times with common::parse_json and (where it is quick enough)
//                          nlohmann::ordered_json::parse.
//
// Texts: one object of N members ("wide"), an array of N small objects as a save holds
// ("records"), N nested arrays and N nested objects ("deep"). Figures are the best of the
// repetitions, in milliseconds and MB/s of text (10^6 bytes), by CPU time (steadier than the
// wall clock on a loaded machine). A reader whose time grows with the square of N shows it as
// falling MB/s from one size to the next.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "common/common.h"

namespace {

double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::string wide(std::size_t n)
{
    std::string t = "{";
    for (std::size_t i = 0; i < n; ++i) t += (i ? ", \"key" : "\"key") + std::to_string(i) + "\": " + std::to_string(i);
    return t + "}";
}

std::string records(std::size_t n)
{
    std::string t = "[";
    for (std::size_t i = 0; i < n; ++i)
        t += std::string(i ? ", " : "") + R"({"Nickname": "Model )" + std::to_string(i) +
             R"(", "CustomMesh": {"MeshURL": "http://cloud-3.steamusercontent.com/ugc/)" + std::to_string(i) +
             R"(/A/", "DiffuseURL": ""}, "Transform": {"posX": 1.5, "posY": 0.0, "posZ": -2.25, "rotY": 90}})";
    return t + "]";
}

std::string deep_arrays(std::size_t n) { return std::string(n, '[') + "1" + std::string(n, ']'); }

std::string deep_objects(std::size_t n)
{
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += "{\"a\": ";
    return t + "1" + std::string(n, '}');
}

// Best CPU time of `reps` runs of f, in seconds.
double best_of(int reps, const std::function<void()>& f)
{
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const double t0 = cpu_seconds();
        f();
        best = std::min(best, cpu_seconds() - t0);
    }
    return best;
}

void row(const char* kind, std::size_t n, const std::string& text, bool with_library)
{
    const double mb = double(text.size()) / 1e6;
    const int reps = text.size() > 20'000'000 ? 2 : 5;
    const double ours = best_of(reps, [&] { common::json v = common::parse_json(text); });
    std::printf("%-8s %9zu %9.2f MB  ours %9.1f ms %8.1f MB/s", kind, n, mb, ours * 1e3, mb / ours);
    if (with_library) {
        const double lib = best_of(reps, [&] { common::json v = common::json::parse(text); });
        std::printf("   library %9.1f ms %8.1f MB/s", lib * 1e3, mb / lib);
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string only = argc > 1 ? argv[1] : "";  // "wide", "records" or "deep"
    std::printf("%-8s %9s %12s  %s\n", "text", "N", "size", "parse (best CPU time)");
    // The library's reader is left out where it would take minutes.
    if (only.empty() || only == "wide")
        for (std::size_t n : {20'000, 80'000, 320'000, 1'280'000}) row("wide", n, wide(n), n <= 80'000);
    if (only.empty() || only == "records")
        for (std::size_t n : {10'000, 100'000, 400'000}) row("records", n, records(n), true);
    if (only.empty() || only == "deep") {
        for (std::size_t n : {1'000, 100'000, 1'000'000, 10'000'000}) row("arrays", n, deep_arrays(n), n <= 1'000'000);
        for (std::size_t n : {1'000, 100'000, 1'000'000}) row("objects", n, deep_objects(n), true);
    }
    return 0;
}
