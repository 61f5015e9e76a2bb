// Vertex and texture formats that the real bundles do not show, on value trees built here:
// every vertex format and stream layout into OBJ text and arrays, every texture format into RGBA
// pixels.
#include <gtest/gtest.h>
#include <squish.h>

#include "assetbundle/bundle_util.h"
#include "convert/convert.h"
#include "support/support.h"

using namespace assetbundle;
using namespace bundle_test;

namespace {

std::uint16_t half(float f)
{
    // Exact for the values used here (small integers and halves).
    if (f == 0) return 0;
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return std::uint16_t(((b >> 16) & 0x8000) | ((((b >> 23) & 0xff) - 112) << 10) | ((b >> 13) & 0x3ff));
}

json channel(int stream, int offset, int format, int dim)
{
    return {{"stream", stream}, {"offset", offset}, {"format", format}, {"dimension", dim}};
}

// A mesh of given channels (missing ones empty), raw vertex bytes and raw index bytes.
json raw_mesh(std::size_t count, std::map<int, json> chans, std::vector<std::uint8_t> data, std::vector<std::uint8_t> index,
              bool wide, json submeshes, int slots = 14)
{
    json channels = json::array();
    for (int k = 0; k < slots; ++k) channels.push_back(chans.count(k) ? chans[k] : channel(0, 0, 0, 0));
    return json{{"m_SubMeshes", submeshes},
                {"m_IndexFormat", wide ? 1 : 0},
                {"m_IndexBuffer", json::binary(index)},
                {"m_VertexData", {{"m_VertexCount", count}, {"m_Channels", channels}, {"m_DataSize", json::binary(data)}}}};
}

json sub(std::size_t first_byte, std::size_t count, int topology = 0, std::size_t base = 0)
{
    return {{"firstByte", first_byte}, {"indexCount", count}, {"topology", topology}, {"baseVertex", base}};
}

struct Bits {
    std::uint8_t b[16] = {};
    int at = 0;
    Bits& put(unsigned v, int n)
    {
        for (int i = 0; i < n; ++i, ++at) b[at >> 3] |= std::uint8_t(((v >> i) & 1) << (at & 7));
        return *this;
    }
    std::vector<std::uint8_t> bytes() const { return {b, b + 16}; }
};

}  // namespace

TEST(BundleFormats, VertexFormatsAndStreamsBecomeObjText)
{
    struct Case {
        const char* what;
        std::string version;
        json mesh;
        std::string obj;
        std::vector<std::pair<std::string, std::string>> resources;  // .resS nodes
    };
    std::vector<Case> cases;

    {  // Half-float positions in stream 0; unsigned 16-bit normalised texture coordinates in
       // stream 1, which starts on the next 16-byte boundary; 32-bit indices, a sub-mesh with a
       // base vertex.
        std::vector<std::uint8_t> d;
        for (float f : {0.5f, 1.0f, -2.0f, 4.0f, 0.0f, 0.25f, -1.0f, 2.0f, 8.0f}) append(d, half(f));
        // The smallest negative subnormal and the largest finite half, by their bits.
        d[10] = 0x01, d[11] = 0x80;
        d[16] = 0xff, d[17] = 0x7b;
        d.resize(32, 0);
        for (std::uint16_t u : {0, 65535, 65535, 0, 0, 0}) append(d, u);
        std::vector<std::uint8_t> idx;
        for (std::uint32_t i : {2u, 0u, 1u, 0u}) append(idx, i);
        cases.push_back({"half floats, two streams, 32-bit indices", "2019.4.1f1",
                         raw_mesh(3, {{0, channel(0, 0, 1, 3)}, {4, channel(1, 0, 4, 2)}}, d, idx, true,
                                  json::array({sub(0, 3), sub(4, 3, 0, 1)})),
                         "v 0.5 1 -2\nv 4 0 -5.9604645e-08\nv -1 2 65504\nvt 0 1\nvt 1 0\nvt 0 0\n"
                         "f 3/3 1/1 2/2\nf 2/2 3/3 2/2\n",
                         {}});
    }
    {  // Signed normalised normals (8 and 16 bits) in one interleaved stream; a quad sub-mesh;
       // a line sub-mesh that makes no face.
        std::vector<std::uint8_t> d;
        for (int v = 0; v < 4; ++v) {
            for (float f : {float(v), 0.0f, 1.0f}) append(d, f);
            for (std::int8_t s : {std::int8_t(127), std::int8_t(-128), std::int8_t(0), std::int8_t(0)}) append(d, s);
        }
        std::vector<std::uint8_t> idx;
        for (std::uint16_t i : {0, 1, 2, 3, 0, 1}) append(idx, i);
        cases.push_back({"signed normalised normals, quads, lines", "6000.3.3f1",
                         raw_mesh(4, {{0, channel(0, 0, 0, 3)}, {1, channel(0, 12, 3, 4)}}, d, idx, false,
                                  json::array({sub(0, 4, 2), sub(8, 2, 3)})),
                         "v 0 0 1\nv 1 0 1\nv 2 0 1\nv 3 0 1\nvn 1 -1 0\nvn 1 -1 0\nvn 1 -1 0\nvn 1 -1 0\n"
                         "f 1//1 2//2 3//3\nf 1//1 3//3 4//4\n",
                         {}});
    }
    {  // Vertex data held in the bundle's .resS resource.
        std::vector<std::uint8_t> d;
        for (float f : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f}) append(d, f);
        std::vector<std::uint8_t> idx;
        for (std::uint16_t i : {2, 1, 0}) append(idx, i);
        json m = raw_mesh(3, {{0, channel(0, 0, 0, 3)}}, {}, idx, false, json::array({sub(0, 3)}));
        m["m_StreamData"] = {{"offset", 5}, {"size", 36}, {"path", "archive:/CAB-1/CAB-1.resS"}};
        cases.push_back({"stream data in .resS", "2019.1.0f2", m, "v 1 2 3\nv 4 5 6\nv 7 8 9\nf 3 2 1\n",
                         {{"CAB-1.resS", "12345" + std::string(d.begin(), d.end()) + "tail"}}});
    }
    {  // Unity 2017: eight channels (vertex, normal, colour, uv0..3, tangent), old format codes.
        std::vector<std::uint8_t> d;
        for (float f : {0.0f, 0.0f, 0.0f, 0.25f, 0.75f}) append(d, f);
        std::vector<std::uint8_t> idx;
        for (std::uint16_t i : {0, 0, 0}) append(idx, i);
        cases.push_back({"Unity 2017 layout", "2017.4.2f2",
                         raw_mesh(1, {{0, channel(0, 0, 0, 3)}, {3, channel(0, 12, 0, 2)}}, d, idx, false,
                                  json::array({sub(0, 3)}), 8),
                         "v 0 0 0\nvt 0.25 0.75\nf 1/1 1/1 1/1\n",
                         {}});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Built b;
        b.lb.bundle.unity_revision = c.version;
        for (const auto& [path, bytes] : c.resources) {
            b.lb.bundle.nodes.push_back({path, b.lb.bundle.data.size(), bytes.size(), 0});
            b.lb.bundle.data += bytes;
        }
        EXPECT_EQ(export_obj(b.lb, 0, c.mesh), c.obj);
        // Built straight from the same data, the arrays are the OBJ text as the reader reads it.
        testing_support::TempDir dir;
        testing_support::spit(dir / "mesh.obj", c.obj);
        expect_same_obj(mesh_obj(b.lb, 0, c.mesh), dir / "mesh.obj");
    }
}

// Decoded pixels count against the memory budget: 512 KiB of DXT1 decodes to 4 MiB.
TEST(BundleFormats, TexturePixelsAreClaimedInTheMemoryBudget)
{
    Built b;
    const json tex = {{"m_Width", 1024}, {"m_Height", 1024}, {"m_TextureFormat", 10},
                      {"image data", json::binary(std::vector<std::uint8_t>(512 * 1024, 0))}};
    std::string message;
    {
        const testing_support::BudgetGuard budget(std::uint64_t(1) << 20);
        message = testing_support::failure_of([&] { decode_texture(b.lb, 0, tex); });
    }
    EXPECT_NE(message.find("Mémoire insuffisante : une texture de 1024×1024 pixels"), std::string::npos) << message;
    EXPECT_EQ(decode_texture(b.lb, 0, tex).pixels.size(), std::size_t(4) << 20);
}

TEST(BundleFormats, TextureFormatsDecodeToRgbaTopDown)
{
    // 2x2 images: stored rows bottom to top, so the first stored pixel is the bottom-left one.
    struct Case {
        const char* what;
        int format, w, h;
        std::vector<std::uint8_t> data;
        std::array<std::uint8_t, 4> top_left, bottom_left;
    };
    auto solid_block = [](int flags, std::array<std::uint8_t, 4> rgba) {
        std::vector<std::uint8_t> px;
        for (int i = 0; i < 16; ++i) px.insert(px.end(), rgba.begin(), rgba.end());
        std::vector<std::uint8_t> out(std::size_t(squish::GetStorageRequirements(4, 4, flags)));
        squish::CompressImage(px.data(), 4, 4, out.data(), flags);
        return out;
    };
    // BC7 mode 6: one subset, 7-bit endpoints and a P-bit each; pixel 15 takes the second endpoint.
    Bits m6;
    m6.put(1u << 6, 7).put(100, 7).put(0, 7).put(50, 7).put(0, 7).put(20, 7).put(0, 7).put(127, 7).put(0, 7);
    m6.put(1, 1).put(0, 1).put(0, 3);
    for (int px = 1; px < 16; ++px) m6.put(px == 15 ? 15 : 0, 4);
    // BC7 mode 5, rotation 1: the alpha channel swaps with red.
    Bits m5;
    m5.put(1u << 5, 6).put(1, 2).put(127, 7).put(0, 7).put(64, 7).put(0, 7).put(0, 7).put(0, 7).put(10, 8).put(0, 8);
    // BC7 mode 3, partition 0: pixels 2, 3, 6, 7, ... belong to the second subset (its anchor is pixel 15).
    Bits m3;
    m3.put(1u << 3, 4).put(0, 6);
    for (unsigned v : {127u, 0u, 0u, 0u}) m3.put(v, 7);  // red of subset 0 (e0, e1), subset 1 (e0, e1)
    for (unsigned v : {0u, 0u, 0u, 0u}) m3.put(v, 7);    // green
    for (unsigned v : {0u, 0u, 127u, 0u}) m3.put(v, 7);  // blue
    m3.put(0, 4);                                         // P-bits
    const std::vector<std::uint8_t> bc4 = {200, 100, 0, 0, 0, 0, 0, 0};
    std::vector<std::uint8_t> bc5 = bc4;
    bc5.insert(bc5.end(), {50, 10, 0, 0, 0, 0, 0, 0});

    const std::vector<Case> cases = {
        {"RGB24", 3, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {7, 8, 9, 255}, {1, 2, 3, 255}},
        {"RGBA32", 4, 2, 2, {1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 0, 0, 0, 0}, {5, 6, 7, 8}, {1, 2, 3, 4}},
        {"ARGB32", 5, 2, 2, {4, 1, 2, 3, 0, 0, 0, 0, 8, 5, 6, 7, 0, 0, 0, 0}, {5, 6, 7, 8}, {1, 2, 3, 4}},
        {"BGRA32", 14, 2, 2, {3, 2, 1, 4, 0, 0, 0, 0, 7, 6, 5, 8, 0, 0, 0, 0}, {5, 6, 7, 8}, {1, 2, 3, 4}},
        {"Alpha8", 1, 2, 2, {10, 0, 20, 0}, {255, 255, 255, 20}, {255, 255, 255, 10}},
        {"RGB565", 7, 2, 2, {0x00, 0xf8, 0, 0, 0x1f, 0x00, 0, 0}, {0, 0, 255, 255}, {255, 0, 0, 255}},
        {"RGBA4444", 13, 2, 2, {0x0f, 0xf0, 0, 0, 0x84, 0x0f, 0, 0}, {0, 255, 136, 68}, {255, 0, 0, 255}},
        {"DXT1", 10, 4, 4, solid_block(squish::kDxt1, {255, 0, 0, 255}), {255, 0, 0, 255}, {255, 0, 0, 255}},
        {"DXT5", 12, 4, 4, solid_block(squish::kDxt5, {0, 0, 255, 255}), {0, 0, 255, 255}, {0, 0, 255, 255}},
        {"BC4", 26, 4, 4, bc4, {200, 0, 0, 255}, {200, 0, 0, 255}},
        {"BC5", 27, 4, 4, bc5, {200, 50, 0, 255}, {200, 50, 0, 255}},
        {"BC7 mode 6", 25, 4, 4, m6.bytes(), {201, 101, 41, 255}, {201, 101, 41, 255}},
        {"BC7 mode 5 rotated", 25, 4, 4, m5.bytes(), {10, 129, 0, 255}, {10, 129, 0, 255}},
        {"BC7 mode 3 partitions", 25, 4, 4, m3.bytes(), {254, 0, 0, 255}, {254, 0, 0, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Built b;
        const json tex = {{"m_Width", c.w}, {"m_Height", c.h}, {"m_TextureFormat", c.format},
                          {"image data", json::binary(c.data)}};
        const pipeline::Image img = decode_texture(b.lb, 0, tex);
        ASSERT_EQ(img.width, c.w);
        ASSERT_EQ(img.height, c.h);
        ASSERT_EQ(img.channels, 4);
        const std::size_t bottom = std::size_t(c.h - 1) * std::size_t(c.w) * 4;
        EXPECT_EQ((std::array<std::uint8_t, 4>{img.pixels[0], img.pixels[1], img.pixels[2], img.pixels[3]}), c.top_left);
        EXPECT_EQ((std::array<std::uint8_t, 4>{img.pixels[bottom], img.pixels[bottom + 1], img.pixels[bottom + 2],
                                               img.pixels[bottom + 3]}),
                  c.bottom_left);
        if (c.format == 25 && std::string(c.what) == "BC7 mode 6") {  // pixel 15: the top-right one
            EXPECT_EQ(img.pixels[12], 0);
            EXPECT_EQ(img.pixels[15], 0);
        }
        if (std::string(c.what) == "BC7 mode 3 partitions") {  // stored pixel 2: bottom row, third column
            EXPECT_EQ(img.pixels[bottom + 8], 0);
            EXPECT_EQ(img.pixels[bottom + 10], 254);
        }
    }
}
