// Shared pieces of the benchmark drivers: their argument check and generated inputs.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <turbojpeg.h>
#include <zip.h>

namespace bench {

namespace fs = std::filesystem;

// The real files the drivers read: the project's test fixtures (tests/fixtures/).
inline fs::path fixtures_dir() { return TESSELBOX_FIXTURES_DIR; }

// The one optional argument of a driver, its work folder ("" when absent). "-h"/"--help"
// prints `usage` and exits 0; anything else that is not a plain folder name (an option, a
// second argument) is refused with exit status 2, so that nothing is written where the
// user did not mean.
inline std::string work_folder_argument(int argc, char** argv, const char* usage)
{
    if (argc < 2) return "";
    const std::string first = argv[1];
    if (first == "-h" || first == "--help") {
        std::printf("%s", usage);
        std::exit(0);
    }
    if (argc > 2 || first.empty() || first[0] == '-') {
        std::fprintf(stderr, "%sargument refusé : %s\n", usage, argc > 2 && !first.empty() && first[0] != '-' ? argv[2] : argv[1]);
        std::exit(2);
    }
    return first;
}

// An n×n grid of quads over a wavy surface, cut into 16×16-quad UV islands so that seams
// split vertices like real unwrapped models; v, vt, vn and f v/vt/vn as exporters write them.
inline void write_grid_obj(const fs::path& path, int n)
{
    std::string s;
    s.reserve(std::size_t(n) * n * 140);
    char line[128];
    const int tile = 16;
    auto height = [](double x, double y) { return 0.1 * std::sin(x * 0.3) * std::cos(y * 0.2); };
    s += "# generated grid\nmtllib grid.mtl\no Grid\n";
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) {
            std::snprintf(line, sizeof line, "v %.6f %.6f %.6f\n", x * 0.01, height(x, y), y * 0.01);
            s += line;
        }
    // One vt per grid corner per island touching it: island-local coordinates.
    const int tiles = (n + tile - 1) / tile;
    std::vector<int> vt_base(std::size_t(tiles) * tiles);
    int vt_count = 0;
    for (int ty = 0; ty < tiles; ++ty)
        for (int tx = 0; tx < tiles; ++tx) {
            vt_base[std::size_t(ty) * tiles + tx] = vt_count;
            for (int y = 0; y <= tile; ++y)
                for (int x = 0; x <= tile; ++x) {
                    std::snprintf(line, sizeof line, "vt %.6f %.6f\n", (tx + x / double(tile)) / tiles,
                                  (ty + y / double(tile)) / tiles);
                    s += line;
                    ++vt_count;
                }
        }
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) {
            const double nx = -0.03 * std::cos(x * 0.3) * std::cos(y * 0.2), nz = 0.02 * std::sin(x * 0.3) * std::sin(y * 0.2);
            const double len = std::sqrt(nx * nx + 1 + nz * nz);
            std::snprintf(line, sizeof line, "vn %.4f %.4f %.4f\n", nx / len, 1 / len, nz / len);
            s += line;
        }
    s += "usemtl Material\ns 1\n";
    auto corner = [&](int x, int y, int tx, int ty) {
        const int v = y * (n + 1) + x + 1;
        const int t = vt_base[std::size_t(ty) * tiles + tx] + (y - ty * tile) * (tile + 1) + (x - tx * tile) + 1;
        return std::to_string(v) + "/" + std::to_string(t) + "/" + std::to_string(v);
    };
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int tx = x / tile, ty = y / tile;
            s += "f " + corner(x, y, tx, ty) + " " + corner(x + 1, y, tx, ty) + " " + corner(x + 1, y + 1, tx, ty) + " " +
                 corner(x, y + 1, tx, ty) + "\n";
        }
    std::ofstream(path, std::ios::binary) << s;
}

inline std::vector<std::uint8_t> texture_pixels(int side, int channels, double transparent_share)
{
    std::vector<std::uint8_t> p(std::size_t(side) * side * channels);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(0, 24);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            std::uint8_t* q = &p[(std::size_t(y) * side + x) * channels];
            q[0] = std::uint8_t(((x / 64 + y / 64) % 2 ? 180 : 90) + noise(rng));
            q[1] = std::uint8_t((x * 255) / side);
            q[2] = std::uint8_t((y * 255) / side);
            if (channels == 4) q[3] = coin(rng) < transparent_share ? 0 : 255;
        }
    return p;
}

inline std::string jpeg_bytes(const std::vector<std::uint8_t>& rgb, int side)
{
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), side, 0, side, TJPF_RGB, &buf, &size, TJSAMP_420, 90, 0);
    std::string out(reinterpret_cast<char*>(buf), size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}


// The entries of a ZIP, (name, bytes), in stored order.
inline std::vector<std::pair<std::string, std::string>> zip_entries(const fs::path& path)
{
    std::vector<std::pair<std::string, std::string>> out;
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, zip_uint64_t(i), 0, &st);
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
        if (f && st.size) zip_fread(f, data.data(), st.size);
        if (f) zip_fclose(f);
        out.emplace_back(st.name, std::move(data));
    }
    zip_close(z);
    return out;
}

}  // namespace bench
