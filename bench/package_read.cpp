// The package browser's reading: how long listing a package with big GLB entries takes (the
// heads of its GLBs only), and how long reading one whole GLB for the 3D view takes, with the
// peak memory. Usage: bench_package_read [WORK_FOLDER]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>

#include "bench.h"
#include "common/common.h"
#include "package/package.h"

namespace {

// The bytes are copied in the machine's own order, which on a little-endian machine is the order
// GLB asks for. The string is sized to 4 first because memcpy does not grow it.
std::string le32(std::uint32_t v)
{
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
}

// A grid of side² quads: 12-byte corners and 32-bit indices, side 2300 gives about 200 MB.
std::string grid_glb(std::size_t side)
{
    std::string bin;
    const std::size_t vertices = (side + 1) * (side + 1), indices = side * side * 6;
    // Reserving the exact final size avoids regrowing a very large buffer: side 1000 gives
    // 1,002,001 × 12 + 6,000,000 × 4 = 36,024,012 bytes.
    bin.reserve(vertices * 12 + indices * 4);
    for (std::size_t z = 0; z <= side; ++z)
        for (std::size_t x = 0; x <= side; ++x) {
            const float v[3] = {float(x), float((x * 7 + z * 3) % 5) * 0.2f, float(z)};
            bin.append(reinterpret_cast<const char*>(v), 12);
        }
    for (std::size_t z = 0; z < side; ++z)
        for (std::size_t x = 0; x < side; ++x) {
            // Corners are stored row by row, side + 1 to a row. With side 2, x 1 and z 0, a is 1,
            // b 2, c 4 and d 5, giving the triangles 1-4-2 and 2-4-5, both facing up.
            const std::uint32_t a = std::uint32_t(z * (side + 1) + x), b = a + 1, c = a + std::uint32_t(side) + 1, d = c + 1;
            for (std::uint32_t i : {a, c, b, b, c, d}) bin.append(reinterpret_cast<const char*>(&i), 4);
        }
    const std::string json =
        "{\"asset\":{\"version\":\"2.0\"},\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"mesh\":0}],"
        "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0},\"indices\":1}]}],\"buffers\":[{\"byteLength\":" +
        std::to_string(bin.size()) + "}],\"bufferViews\":[{\"buffer\":0,\"byteLength\":" + std::to_string(vertices * 12) +
        "},{\"buffer\":0,\"byteOffset\":" + std::to_string(vertices * 12) + ",\"byteLength\":" + std::to_string(indices * 4) +
        "}],\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":" + std::to_string(vertices) +
        ",\"type\":\"VEC3\"},{\"bufferView\":1,\"componentType\":5125,\"count\":" + std::to_string(indices) +
        ",\"type\":\"SCALAR\"}]}";
    // GLB chunks must be multiples of 4 bytes long, and JSON is padded with spaces. The binary
    // part needs no padding, being made of 12-byte and 4-byte items.
    std::string text = json;
    while (text.size() % 4) text += ' ';
    // The total length counts the 12-byte file header and an 8-byte header for each of the two
    // chunks. The explicit 4 keeps the zero byte that ends the BIN tag, which a plain literal
    // would lose.
    return "glTF" + le32(2) + le32(std::uint32_t(12 + 8 + text.size() + 8 + bin.size())) + le32(std::uint32_t(text.size())) +
           "JSON" + text + le32(std::uint32_t(bin.size())) + std::string("BIN\0", 4) + bin;
}

double since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

long peak_mb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Linux gives ru_maxrss in kilobytes. It is a high-water mark for the whole process, so
    // building the test ZIP counts too.
    return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string work = bench::work_folder_argument(argc, argv, "usage : bench_package_read [DOSSIER]\n");
    const common::TempFolder temp("tesselbox_bench_", common::read_config());
    const bench::fs::path dir = work.empty() ? temp.dir : bench::fs::path(work);
    const bench::fs::path zip = dir / "big.zip";
    {
        common::ZipWriter z(zip);
        z.add_bytes("manifest.json",
                    "{\"faction\":\"big\",\"system\":\"\",\"models\":[{\"glb\":\"a.glb\",\"nickname\":\"40 Mo\",\"textured\":false},"
                    "{\"glb\":\"b.glb\",\"nickname\":\"200 Mo\",\"textured\":false}],\"mapping\":null,\"skipped\":[],\"untextured\":[]}");
        z.add_bytes("models/a.glb", grid_glb(1000));
        z.add_bytes("models/b.glb", grid_glb(2300));
        // Closed before the file's size is measured and its entries are read.
        z.close();
    }
    std::printf("paquet : %s (%s)\n", zip.c_str(), common::size_text(bench::fs::file_size(zip)).c_str());
    auto t = std::chrono::steady_clock::now();
    const package::Package pkg = package::read_package(zip);
    std::printf("liste (têtes des GLB)      : %8.1f ms\n", since(t));
    for (const auto& m : pkg.models) {
        t = std::chrono::steady_clock::now();
        const std::string bytes = package::read_entry(zip, m.entry);
        // Taken before t is restarted, so reading the entry and building the drawing are timed
        // apart.
        const double read = since(t);
        t = std::chrono::steady_clock::now();
        const package::Drawing d = package::read_glb(bytes);
        std::printf("%-7s lecture %7.1f ms, dessin %7.1f ms, %llu triangles\n", m.label.c_str(), read, since(t),
                    static_cast<unsigned long long>(d.triangles));
    }
    std::printf("mémoire de pointe : %ld Mo\n", peak_mb());
    return 0;
}
