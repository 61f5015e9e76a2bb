// The package reader: GLB facts and drawings checked against the bytes present, hostile GLBs
// and ZIPs refused in French, image heads read without decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "package/package.h"
#include "support/support.h"

namespace {

using common::json;
using namespace testing_support;

// Writes the value lowest byte first, the order GLB header fields use, by shifting instead of
// copying memory, so the result does not depend on the host. For 0x0102 the four bytes are 02 01
// 00 00.
std::string le32(std::uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
    return s;
}

// Appends the in-memory bytes of each value with no padding between them. The bytes follow the
// host's order, so they match GLB data on a little-endian machine. Callers name T explicitly,
// because a plain {0, 1, 2} would otherwise give four-byte ints instead of floats or 16-bit
// indices.
template <class T>
std::string bytes_of(std::initializer_list<T> values)
{
    std::string s;
    for (T v : values) s.append(reinterpret_cast<const char*>(&v), sizeof v);
    return s;
}

std::string glb(std::string text, std::string bin) { return glb_file(std::move(text), std::move(bin)); }

// One triangle drawn twice: by a node moved 1 along X and by its child scaled 2.
const std::string BIN = bytes_of<float>({0, 0, 0, 1, 0, 0, 0, 1, 0}) + bytes_of<float>({0, 0, 1, 0, 0, 1, 0, 0, 1}) +
                        bytes_of<std::uint16_t>({0, 1, 2});

// Describes the 78 bytes of BIN: three VEC3 float positions (3 × 12 = 36 bytes), three normals
// from offset 36, then three 16-bit indices (6 bytes) from offset 72. These offsets and lengths
// must change together with BIN. A fresh value is returned on each call, so a test can edit its
// own without touching another's.
json triangle_gltf()
{
    return json::parse(R"({
      "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
      "nodes": [{"mesh": 0, "translation": [1, 0, 0], "children": [1]}, {"mesh": 0, "scale": [2, 2, 2]}],
      "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1}, "indices": 2, "material": 0}]}],
      "materials": [{"pbrMetallicRoughness": {"baseColorFactor": [1, 0.5, 0.25, 1]}, "alphaMode": "MASK"}],
      "buffers": [{"byteLength": 78}],
      "bufferViews": [{"buffer": 0, "byteLength": 36}, {"buffer": 0, "byteOffset": 36, "byteLength": 36},
                      {"buffer": 0, "byteOffset": 72, "byteLength": 6}],
      "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3", "min": [0, 0, 0], "max": [1, 1, 0]},
                    {"bufferView": 1, "componentType": 5126, "count": 3, "type": "VEC3"},
                    {"bufferView": 2, "componentType": 5123, "count": 3, "type": "SCALAR"}]})");
}

// Pairs the given JSON with the unchanged BIN, so an edited description can disagree with the
// bytes that follow it.
std::string triangle_glb(const json& g = triangle_gltf()) { return glb(g.dump(), BIN); }

TEST(GlbReader, FactsAndDrawingAgreeOnAGoodGlb)
{
    const std::string file = triangle_glb();
    // The second argument is the size of the whole file, passed apart from the bytes because the
    // facts can also be taken from a head shorter than the file.
    const package::GlbFacts f = package::glb_facts(file, file.size());
    ASSERT_TRUE(f.ok) << f.problem;
    // The mesh holds one triangle, but two nodes draw it, so the count is per drawing and not per
    // mesh.
    EXPECT_EQ(f.triangles, 2u);
    // The head alone (up to the binary chunk's header) is enough for the facts.
    const std::uint64_t head = package::glb_head_size(file.substr(0, 20), file.size());
    // The 20 bytes passed above are the 12-byte file header and the 8-byte header of the JSON
    // chunk. The head must reach past them to take in the JSON, and stop before the end of the
    // file.
    ASSERT_GT(head, 20u);
    ASSERT_LT(head, file.size());
    EXPECT_EQ(package::glb_facts(file.substr(0, std::size_t(head)), file.size()).triangles, 2u);

    const package::Drawing d = package::read_glb(file);
    EXPECT_EQ(d.triangles, 2u);
    ASSERT_EQ(d.batches.size(), 2u);
    // Placed by the node transforms: the parent at x 1..2, its child scaled 2 inside it at x 1..3.
    EXPECT_FLOAT_EQ(d.min[0], 1);
    // The child's transform applies inside its parent's: x runs 0 to 1 in the mesh, 0 to 2 after
    // the scale, then 1 to 3 after the parent's move. The move leaves y alone, so it ends at 2.
    EXPECT_FLOAT_EQ(d.max[0], 3);
    EXPECT_FLOAT_EQ(d.max[1], 2);
    ASSERT_EQ(d.materials.size(), 2u);  // the GLB's and the default
    EXPECT_FLOAT_EQ(d.materials[0].color[1], 0.5f);
    // The material asks for MASK without giving an alphaCutoff, and glTF sets 0.5 for that case.
    EXPECT_FLOAT_EQ(d.materials[0].cutoff, 0.5f);
    EXPECT_TRUE(d.batches[0].normals);

    // The footprint must match the x bounds of the full drawing, node transforms included. The raw
    // mesh would give 0 to 1.
    const package::Footprint fp = package::glb_footprint(file, file.size());
    ASSERT_TRUE(fp.known);
    EXPECT_DOUBLE_EQ(fp.min_x, 1);
    EXPECT_DOUBLE_EQ(fp.max_x, 3);
}

// Each file claims more than it holds, or points outside itself: the list does not believe
// it, the view refuses it, both with a French reason, none reads past the bytes present.
TEST(GlbReader, ClaimsAreCheckedAgainstTheBytesPresent)
{
    struct Case {
        const char* name;
        std::string file;
        const char* reason;
    };
    // Applies one change to a fresh copy of the good description and packs it with the real bytes,
    // so each edited case differs from a readable GLB by that change alone.
    auto edit = [](auto change) {
        json g = triangle_gltf();
        change(g);
        return triangle_glb(g);
    };
    std::string short_header = triangle_glb();
    // Offset 8 of the file header holds the total length. It is made 100 bytes larger than the
    // file.
    short_header.replace(8, 4, le32(std::uint32_t(short_header.size() + 100)));
    std::string long_json = triangle_glb();
    // Offset 12 holds the JSON chunk's length, here nearly 2 GiB. Adding it to an offset must not
    // wrap or lead to a read past the end.
    long_json.replace(12, 4, le32(0x7FFFFFF0));
    std::string long_bin = triangle_glb();
    // The 78 binary bytes are padded to 80, and the chunk header before them takes 8, so the
    // length field starts 88 bytes before the end. A change to the size of BIN changes this
    // offset.
    long_bin.replace(long_bin.size() - 88, 4, le32(943718400));  // the binary chunk's length
    const std::string deep = glb("{\"asset\":{\"version\":\"2.0\"},\"extras\":" + std::string(16000, '[') +
                                     std::string(16000, ']') + "}",
                                 "");
    // Each reason is a fragment of the French message, searched for in both the facts and the
    // exception. Rewording a message in the reader means updating it here.
    const Case cases[] = {
        {"1,333,333,333 triangles in 900 bytes",
         edit([](json& g) { g["accessors"][2]["count"] = 4000000000u; }), "l'accesseur annonce 4000000000"},
        {"a 900 MiB buffer in a small file", edit([](json& g) { g["buffers"][0]["byteLength"] = 943718400; }),
         "le tampon annonce 943718400 octets"},
        {"a view past its buffer", edit([](json& g) { g["bufferViews"][0]["byteLength"] = 4000; }), "hors du tampon"},
        {"an absolute file as buffer", edit([](json& g) { g["buffers"][0]["uri"] = "/etc/passwd"; }), "extérieur"},
        {"a relative file as buffer", edit([](json& g) { g["buffers"][0]["uri"] = "../secret.bin"; }), "extérieur"},
        {"a second buffer", edit([](json& g) {
             // The binary chunk can back only the first buffer. The second states a plausible
             // length but has neither a URI nor bytes, and a view has to point at it for the fault
             // to matter.
             g["buffers"].push_back({{"byteLength", 78}});
             g["bufferViews"][0]["buffer"] = 1;
         }), "sans données"},
        {"a stride making elements overlap the end", edit([](json& g) { g["bufferViews"][0]["byteStride"] = 32; }),
         "sa vue en contient moins"},
        {"the file's length stated wrong", short_header, "le fichier annonce"},
        {"a JSON chunk longer than the file", long_json, "bloc JSON"},
        {"a binary chunk longer than the file", long_bin, "le bloc binaire annonce"},
        {"extras nested 16,000 deep", deep, "imbriqué"},
        {"not a GLB", "glTF is a format", "GLB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const package::GlbFacts f = package::glb_facts(c.file, c.file.size());
        EXPECT_FALSE(f.ok);
        // A refused file must also report zero triangles, so that a false claim cannot reach a
        // total through the count.
        EXPECT_EQ(f.triangles, 0u);
        EXPECT_NE(f.problem.find(c.reason), std::string::npos) << f.problem;
        // Unlike the facts, which report a problem in a field, the drawing reports it by throwing.
        // ADD_FAILURE is not fatal, so the remaining cases still run.
        try {
            package::read_glb(c.file);
            ADD_FAILURE() << "drawn";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

// Indices naming corners that do not exist drop their triangle, not the program.
TEST(GlbReader, OutOfRangeIndicesDropTheirTriangle)
{
    std::string bin = BIN;
    // Offset 72 is where the indices start. The third now names corner 60000 of a mesh with three,
    // while all counts and lengths stay valid.
    bin.replace(72, 6, bytes_of<std::uint16_t>({0, 1, 60000}));
    const std::string file = glb(triangle_gltf().dump(), bin);
    EXPECT_TRUE(package::glb_facts(file, file.size()).ok);  // the declared counts fit
    try {
        package::read_glb(file);
        ADD_FAILURE() << "drawn";
    } catch (const std::runtime_error& e) {
        // Both nodes draw the same single triangle, so dropping it leaves nothing, and an empty
        // drawing is an error rather than an empty result.
        EXPECT_STREQ(e.what(), "Ce GLB ne contient aucun triangle à afficher.");
    }
}

// ---- packages ---------------------------------------------------------------------------

void write_zip(const fs::path& path, const std::vector<RawEntry>& items) { write_raw_zip(path, items); }

// Covers the ways a model can appear: textured, untextured with a reason given in a separate list,
// without a nickname, and skipped before any GLB existed. The entry names must match those the
// test writes under models/.
std::string faction_manifest()
{
    return R"({"faction": "forceorg_Gros_modeles", "system": "wh40k-10e",
      "models": [{"glb": "000_A.glb", "nickname": "A", "textured": true},
                 {"glb": "001_B.glb", "nickname": "B", "textured": false},
                 {"glb": "002_Lie.glb", "nickname": "", "textured": true},
                 {"glb": "003_Link.glb", "nickname": "Link", "textured": true}],
      "mapping": [{"unit": "U", "model": "000_A.glb", "confidence": "high", "allModels": ["000_A.glb", "001_B.glb"]}],
      "skipped": [{"nickname": "C", "stage": "download", "error": "HTTP 404", "mesh": "http://x/c.obj"}],
      "untextured": [{"nickname": "B", "glb": "001_B.glb", "reason": "no-diffuse-url"}]})";
}

TEST(PackageReader, ListsAFactionWithEveryModelsFacts)
{
    TempDir dir;
    json lie = triangle_gltf();
    lie["accessors"][2]["count"] = 4000000000u;
    // The last entry carries the Unix mode of a symbolic link (0120777), and its content is the
    // link's target.
    write_zip(dir / "f.zip", {{"manifest.json", faction_manifest()},
                              {"models/000_A.glb", triangle_glb()},
                              {"models/001_B.glb", triangle_glb()},
                              {"models/002_Lie.glb", triangle_glb(lie)},
                              {"models/003_Link.glb", "/etc/passwd", 0120777}});
    const package::Package p = package::read_package(dir / "f.zip");
    EXPECT_EQ(p.kind, package::Kind::faction);
    EXPECT_EQ(p.title, "forceorg_Gros_modeles");
    // Four models come from "models" and the fifth from "skipped", which is placed after them.
    ASSERT_EQ(p.models.size(), 5u);
    using package::Status;
    EXPECT_EQ(p.models[0].status, Status::converted);
    EXPECT_TRUE(p.models[0].facts.ok);
    EXPECT_EQ(p.models[0].facts.triangles, 2u);
    EXPECT_EQ(p.models[1].status, Status::untextured);
    // The manifest's "untextured" list gives the reason, matched to the model by its GLB name.
    EXPECT_EQ(p.models[1].reason, common::UntexturedReason::no_diffuse_url);
    // An empty nickname falls back to the GLB's file name, so the row still has a label.
    EXPECT_EQ(p.models[2].label, "002_Lie.glb");
    // One false GLB marks its own model only. The package still opens, and the models around it
    // keep their facts.
    EXPECT_FALSE(p.models[2].facts.ok);
    EXPECT_EQ(p.models[2].facts.triangles, 0u);
    // A link stored in the ZIP is listed, never followed nor read.
    EXPECT_FALSE(p.models[3].facts.ok);
    EXPECT_NE(p.models[3].facts.problem.find("pas un fichier ordinaire"), std::string::npos) << p.models[3].facts.problem;
    EXPECT_THROW(package::read_entry(p.path, p.models[3].entry), std::runtime_error);
    EXPECT_EQ(p.models[4].status, Status::skipped);
    EXPECT_EQ(p.models[4].stage, common::Stage::download);
    EXPECT_EQ(p.models[4].error, "HTTP 404");
    ASSERT_EQ(p.mapping.size(), 1u);
    // The two variants are the entries of "allModels", which include the chosen model itself.
    EXPECT_EQ(p.mapping[0].variants, 2u);
    EXPECT_EQ(package::read_entry(p.path, "models/000_A.glb"), triangle_glb());
}

TEST(PackageReader, RefusesWhatIsNoPackageInFrench)
{
    TempDir dir;
    write_zip(dir / "photos.zip", {{"a.txt", "x"}});
    // One byte over the limit, so the refusal must come from the size. The spaces would otherwise
    // fail later as JSON, with another message.
    write_zip(dir / "big.zip", {{"manifest.json", std::string(package::MAX_MANIFEST + 1, ' ')}});
    // The mode 040755 marks the entry as a directory although its name is the manifest's and its
    // content is valid JSON.
    write_zip(dir / "folder.zip", {{"manifest.json", "{}", 040755}});
    spit(dir / "text.zip", "pas un zip");
    fs::create_directory(dir / "dossier.zip");
    struct Case {
        const char* file;
        const char* message;
    };
    const Case cases[] = {
        {"absent.zip", "Fichier introuvable : "},
        {"text.zip", "ce n'est pas un fichier ZIP"},
        {"dossier.zip", "Ce n'est pas un fichier"},
        {"photos.zip", "il n'a pas de manifest.json"},
        {"big.zip", "Entrée trop grande pour être lue (manifest.json, 64 Mo)"},
        {"folder.zip", "n'est pas un fichier ordinaire"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            package::read_package(dir / c.file);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// ---- image heads --------------------------------------------------------------------------

TEST(ImageHead, SizeAndCodingWithoutDecoding)
{
    // The two fixtures are whole files, while the progressive image is a head only. The same
    // function must read both.
    const std::string jpg = slurp(fixtures_dir() / "assimp" / "SpiderTex.jpg");
    const std::string png = slurp(fixtures_dir() / "obj" / "two-hexes-example.png");
    // A progressive JPEG's head: SOI, then SOF2 of 46,000 x 46,000 with 3 components.
    const std::string progressive("\xFF\xD8\xFF\xC2\x00\x11\x08\xB3\xB0\xB3\xB0\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01",
                                  21);
    struct Case {
        const char* name;
        std::string bytes;
        package::ImageFormat format;
        // A zero width means the size is not compared. The baseline JPEG uses this and is checked
        // with known() after the loop instead.
        std::uint32_t width, height;
        bool progressive;
    };
    const Case cases[] = {
        {"png", png, package::ImageFormat::png, 2048, 2048, false},
        {"baseline jpeg", jpg, package::ImageFormat::jpeg, 0, 0, false},
        {"progressive jpeg", progressive, package::ImageFormat::jpeg, 46000, 46000, true},
        {"text", "hello, world", package::ImageFormat::unknown, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const package::ImageHead h = package::image_head(c.bytes);
        EXPECT_EQ(h.format, c.format);
        EXPECT_EQ(h.progressive, c.progressive);
        if (c.width) {
            EXPECT_EQ(h.width, c.width);
            EXPECT_EQ(h.height, c.height);
        }
    }
    EXPECT_TRUE(package::image_head(jpg).known());
    // Scaling does not shrink what a progressive JPEG's decoder holds: all its coefficients.
    const package::ImageHead big = package::image_head(progressive);
    EXPECT_GT(package::decode_bytes(big, 8), 12000000000u);  // about 12.9 GB
    package::ImageHead baseline = big;
    // The same dimensions with only the coding changed must fit under 200 MiB at the same second
    // argument, so the large figure above comes from the progressive coding and not from the
    // image's size.
    baseline.progressive = false;
    EXPECT_LT(package::decode_bytes(baseline, 8), std::uint64_t(200) << 20);
}

}  // namespace

namespace {

// A model too big for the view is drawn lighter: within the triangles asked, same bounds,
// every index naming a corner; one small enough stays as it is.
TEST(Simplify, KeepsShapeWithinTheTrianglesAsked)
{
    package::Drawing d;
    d.materials.resize(1);
    package::Drawing::Batch b;
    const std::uint32_t side = 300;
    // Builds 301 × 301 corners of eight floats each, position first and normal next. The heights
    // repeat through 0, 0.2, 0.4, 0.6 and 0.8, so the sheet is bumpy and not a plane that could
    // collapse to a few triangles.
    for (std::uint32_t z = 0; z <= side; ++z)
        for (std::uint32_t x = 0; x <= side; ++x)
            b.vertices.insert(b.vertices.end(), {float(x), float((x * 7 + z * 3) % 5) * 0.2f, float(z), 0, 1, 0, 0, 0});
    for (std::uint32_t z = 0; z < side; ++z)
        for (std::uint32_t x = 0; x < side; ++x) {
            // Corners are numbered row by row, so c lies one row below a. The first cell has a = 0
            // and c = 301, giving triangles 0, 301, 1 and 1, 301, 302. In all, 300 × 300 × 2 =
            // 180,000 triangles.
            const std::uint32_t a = z * (side + 1) + x, c = a + side + 1;
            b.indices.insert(b.indices.end(), {a, c, a + 1, a + 1, c, c + 1});
        }
    d.triangles = b.indices.size() / 3;
    d.batches.push_back(b);
    d.min[0] = d.min[1] = d.min[2] = 0;
    d.max[0] = d.max[2] = float(side);
    d.max[1] = 0.8f;

    package::Drawing same = d;
    // simplify changes its argument in place, so it gets a copy. A limit equal to the count must
    // leave the indices untouched, order included.
    EXPECT_EQ(package::simplify(same, d.triangles), d.triangles);
    EXPECT_EQ(same.batches[0].indices, b.indices);

    const std::uint64_t drawn = package::simplify(d, 20000);
    EXPECT_LE(drawn, 20000u);
    // The lower bound catches a result that meets the limit by throwing away far more of the shape
    // than was asked.
    EXPECT_GT(drawn, 5000u);
    EXPECT_EQ(d.triangles, 180000u);  // the model's own count stays
    ASSERT_EQ(d.batches.size(), 1u);
    const auto& v = d.batches[0].vertices;
    float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f};
    // Steps over whole corners of eight floats and reads the first three, the position.
    for (std::size_t i = 0; i < v.size(); i += 8)
        for (int c = 0; c < 3; ++c) lo[c] = std::min(lo[c], v[i + std::size_t(c)]), hi[c] = std::max(hi[c], v[i + std::size_t(c)]);
    EXPECT_FLOAT_EQ(lo[0], 0);
    // Edges may move inward a little as corners merge: 2 percent of 300, so at least 294 must
    // remain.
    EXPECT_GT(hi[0], float(side) * 0.98f);
    EXPECT_GT(hi[2], float(side) * 0.98f);
    // An index counts corners and v.size() counts floats, hence the factor of eight.
    for (std::uint32_t i : d.batches[0].indices) ASSERT_LT(std::size_t(i) * 8, v.size());
}

}  // namespace

#include "support/images.h"

namespace {

// A PNG read row by row at a fraction of its size: each block averaged, halves kept apart.
TEST(PngScaled, AveragesBlocksRowByRow)
{
    const int w = 300, h = 200;
    std::vector<std::uint8_t> px(std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t(y) * w + std::size_t(x)) * 3];
            p[0] = x < w / 2 ? 240 : 10;                       // red on the left
            p[2] = x < w / 2 ? 10 : 230;                       // blue on the right
            p[1] = std::uint8_t((x + y) % 2 ? 200 : 100);      // a checker that averages to 150
        }
    const std::string file = testing_support::png(px, w, h, PNG_FORMAT_RGB);
    const package::Pixels p = package::png_scaled(file, 64);
    // Blocks of 4 would give 75 columns, above the 64 asked, so 5 is the smallest whole block that
    // fits. The same block applies to the height: 200 / 5 = 40.
    EXPECT_EQ(p.width, 60u);  // 300 / 5: blocks of 5 × 5
    EXPECT_EQ(p.height, 40u);
    ASSERT_EQ(p.rgba.size(), std::size_t(60) * 40 * 4);
    // Output column 5 averages source columns 25 to 29, and column 55 averages 275 to 279. The
    // colour edge at 150 falls between two blocks, so red and blue are expected exactly.
    const unsigned char* left = &p.rgba[(20 * 60 + 5) * 4];
    const unsigned char* right = &p.rgba[(20 * 60 + 55) * 4];
    EXPECT_EQ(left[0], 240);
    EXPECT_EQ(right[2], 230);
    // A 5 × 5 block has 25 pixels, so the checker splits 13 to 12 and averages 152 or 148. The
    // wide tolerance still rejects a single sampled pixel of 100 or 200.
    EXPECT_NEAR(left[1], 150, 25);
    // The source has no alpha channel, so the reader must fill in an opaque one.
    EXPECT_EQ(left[3], 255);
    // The PNG signature is right but no valid chunk follows, so the error has to come from
    // decoding and surface as an exception.
    EXPECT_THROW(package::png_scaled("\x89PNG\r\n\x1a\n broken", 64), std::runtime_error);
}

}  // namespace
