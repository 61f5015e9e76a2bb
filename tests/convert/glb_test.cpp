// GLB export: every file passes the Khronos validator and reads back with the geometry,
// surfaces and nodes it was given.
#include <cmath>

#include "convert/convert_util.h"
#include "support/support.h"

using namespace convert_test;
using namespace pipeline;
using testing_support::spit;
using testing_support::TempDir;
using testing_support::validate_glb;

namespace {

void expect_valid(const TempDir& dir, const std::string& name, const std::string& glb)
{
    // The validator works on a file, so the bytes are written first. Its report goes into the
    // failure message, and the check is non-fatal so that the test can go on to read the same
    // bytes back.
    spit(dir / name, glb);
    auto report = validate_glb(dir / name);
    EXPECT_TRUE(report.ok) << name << ": " << report.text;
}

// Finds the first primitive of the mesh a named node points to. The node must exist. One without a
// mesh has index -1, which turns into a huge size_t and makes at() throw. The result refers into
// m, so m has to outlive it.
const tinygltf::Primitive& primitive(const tinygltf::Model& m, const std::string& node)
{
    const tinygltf::Node* n = node_named(m, node);
    EXPECT_NE(n, nullptr) << node;
    return m.meshes.at(std::size_t(n->mesh)).primitives.at(0);
}

}  // namespace

TEST(GlbExport, SurfacesAndSceneReadBack)
{
    TempDir dir;
    // A large-ish body (uint32 indices) textured with a cut-out and a normal map.
    ObjData big;
    const int side = 260;  // 67 600 vertices > 65 535
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // Vertices are stored row by row, so vertex (x, y) has index y * side + x. z cycles
            // through 0, 0.25 and 0.5, which a float holds exactly, as it does the whole numbers
            // up to 259; the bounds can therefore be compared for equality later.
            big.vertices.insert(big.vertices.end(), {double(x), double(y), 0.25 * ((x + y) % 3)});
            big.uv.insert(big.uv.end(), {x / double(side - 1), y / double(side - 1)});
        }
    big.has_uv = true;
    for (int y = 0; y + 1 < side; ++y)
        for (int x = 0; x + 1 < side; ++x) {
            const std::uint32_t a = std::uint32_t(y * side + x);
            // Two triangles per grid cell, sharing the diagonal from a. For a = 0 and side = 260
            // they are 0, 1, 261 and 0, 261, 260.
            big.faces.insert(big.faces.end(), {a, a + 1, a + std::uint32_t(side) + 1, a, a + std::uint32_t(side) + 1,
                                               a + std::uint32_t(side)});
        }
    auto cut = rgba_with_alpha(32, 32, 100, 0);
    spit(dir / "diffuse.png", png(cut, 32, 32, PNG_FORMAT_RGBA));
    spit(dir / "normal.png", png(std::vector<std::uint8_t>(32 * 32 * 3, 128), 32, 32, PNG_FORMAT_RGB));
    // _make_part gets a copy because big is needed again below, to compare the indices read back.
    auto body = _make_part(copied(big), dir / "diffuse.png", nullptr, dir / "normal.png");
    ASSERT_TRUE(body && body->cutout && body->normal_map);

    // A tinted child and a plain child, placed by nodes.
    auto tinted = _make_part(quad(), std::nullopt, common::parse_json(R"({"r": 0.3, "g": 1.5, "b": -0.2})"));
    auto plain = _make_part(quad(true, false), std::nullopt);
    spit(dir / "child.jpg", jpeg(std::vector<std::uint8_t>(8 * 8 * 3, 60), 8, 8));
    auto jpeg_child = _make_part(quad(), dir / "child.jpg");

    Model model;
    // Asks for a root node with one child per part, even where a part has no transform of its own.
    model.scene = true;
    model.parts.push_back(PlacedPart{"body", std::move(*body)});
    PlacedPart p0{"part0", std::move(*tinted)};
    p0.translation = {1, 2, 3};
    p0.scale = {-2, 1, 1};  // a mirror stays a valid node transform
    model.parts.push_back(std::move(p0));
    PlacedPart p2{"part2", std::move(*plain)};
    // Only rotation and scale are taken over. The zero scaleY is a degenerate input, and the
    // exported file still has to pass the validator with it.
    const Trs t = _unity_trs(common::parse_json(R"({"rotX": 30, "rotY": 45, "rotZ": 60, "scaleY": 0})"));
    p2.rotation = t.rotation;
    p2.scale = t.scale;
    model.parts.push_back(std::move(p2));
    // part1 is left out of the names: they are plain labels that the exporter keeps, not positions
    // it recomputes.
    model.parts.push_back(PlacedPart{"part3", std::move(*jpeg_child)});

    // The model is moved into the export, so later checks use only the source data and the bytes
    // returned.
    const std::string glb(export_glb(std::move(model)));
    expect_valid(dir, "scene.glb", glb);

    tinygltf::Model m = load_glb(glb);
    ASSERT_EQ(m.scenes.size(), 1u);
    ASSERT_EQ(m.scenes[0].nodes.size(), 1u);
    const tinygltf::Node& root = m.nodes.at(std::size_t(m.scenes[0].nodes[0]));
    std::vector<std::string> names;
    for (int c : root.children) names.push_back(m.nodes.at(std::size_t(c)).name);
    EXPECT_EQ(names, (std::vector<std::string>{"body", "part0", "part2", "part3"}));
    // The root carries no mesh and has index -1, hence the test. Nodes and meshes share the part's
    // name, which lets primitive() look a mesh up by its node.
    for (const auto& n : m.nodes)
        if (n.mesh >= 0) EXPECT_EQ(m.meshes.at(std::size_t(n.mesh)).name, n.name);

    // Body: counts, bounds, indices in order, v flipped, unit normals, cut-out material.
    const auto& bp = primitive(m, "body");
    const auto& pos = m.accessors.at(std::size_t(bp.attributes.at("POSITION")));
    EXPECT_EQ(pos.count, std::size_t(side * side));
    EXPECT_EQ(pos.minValues, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(pos.maxValues, (std::vector<double>{side - 1.0, side - 1.0, 0.5}));
    EXPECT_EQ(m.accessors.at(std::size_t(bp.indices)).componentType, TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT);
    auto idx = read_accessor(m, bp.indices);
    ASSERT_EQ(idx.size(), big.faces.size());
    // The mesh has 259 × 259 × 6 = 402,486 indices; a sample every 997 is enough. As 997 leaves
    // remainder 1 when divided by 6, the samples step through all six corners of the cell pattern.
    for (std::size_t i = 0; i < idx.size(); i += 997) EXPECT_EQ(idx[i], big.faces[i]);
    auto uv = read_accessor(m, bp.attributes.at("TEXCOORD_0"));
    // uv[1] is the v of the first vertex and the last element that of the last one. The export
    // stores 1 - v because glTF counts v from the top of the image, OBJ from the bottom.
    EXPECT_FLOAT_EQ(float(uv[1]), 1.0f);                   // v 0 -> 1
    EXPECT_FLOAT_EQ(float(uv[uv.size() - 1]), 0.0f);       // v 1 -> 0
    auto nrm = read_accessor(m, bp.attributes.at("NORMAL"));
    for (std::size_t i = 0; i < nrm.size(); i += 3 * 101)
        EXPECT_NEAR(std::sqrt(nrm[i] * nrm[i] + nrm[i + 1] * nrm[i + 1] + nrm[i + 2] * nrm[i + 2]), 1.0, 1e-6);
    EXPECT_EQ(bp.attributes.count("COLOR_0"), 0u);
    const auto& mat = m.materials.at(std::size_t(bp.material));
    // The transparent pixels of the diffuse lead to a masked, double-sided material, unlike the
    // opaque, single-sided one of the JPEG child further down.
    EXPECT_EQ(mat.alphaMode, "MASK");
    EXPECT_EQ(mat.alphaCutoff, 0.5);
    EXPECT_TRUE(mat.doubleSided);
    EXPECT_EQ(mat.pbrMetallicRoughness.metallicFactor, 0.0);
    EXPECT_EQ(mat.pbrMetallicRoughness.roughnessFactor, 0.9);
    EXPECT_EQ(mat.pbrMetallicRoughness.baseColorFactor, (std::vector<double>{1, 1, 1, 1}));
    ASSERT_GE(mat.pbrMetallicRoughness.baseColorTexture.index, 0);
    ASSERT_GE(mat.normalTexture.index, 0);
    Image base = decode_image(image_bytes(m, mat.pbrMetallicRoughness.baseColorTexture.index));
    // PNG loses nothing, so the embedded image must decode to exactly the pixels it was made from,
    // alpha included.
    EXPECT_EQ(base.pixels, cut);

    // Tinted child: COLOR_0 on every vertex, no texture; mirrored TRS node.
    const auto& tp = primitive(m, "part0");
    auto col = read_accessor(m, tp.attributes.at("COLOR_0"));
    EXPECT_TRUE(m.accessors.at(std::size_t(tp.attributes.at("COLOR_0"))).normalized);
    // Four vertices with four components each. read_accessor returns the stored integers, while
    // the normalized flag tells a glTF reader to take 0..255 as 0..1.
    ASSERT_EQ(col.size(), 16u);
    for (std::size_t i = 0; i < 16; i += 4) EXPECT_EQ(std::vector<double>(col.begin() + long(i), col.begin() + long(i) + 4),
                                                     (std::vector<double>{76, 255, 0, 255}));
    EXPECT_EQ(tp.attributes.count("TEXCOORD_0"), 0u);
    EXPECT_EQ(node_named(m, "part0")->translation, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(node_named(m, "part0")->scale, (std::vector<double>{-2, 1, 1}));

    // Plain child: normals computed, no colour, no texture coordinates.
    const auto& pp = primitive(m, "part2");
    EXPECT_EQ(pp.attributes.count("COLOR_0") + pp.attributes.count("TEXCOORD_0"), 0u);
    EXPECT_EQ(pp.attributes.count("NORMAL"), 1u);
    EXPECT_EQ(m.accessors.at(std::size_t(pp.indices)).componentType, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT);
    // An absent rotation is an empty vector in tinygltf, so four components show that the
    // quaternion was written.
    EXPECT_EQ(node_named(m, "part2")->rotation.size(), 4u);

    // JPEG child: embedded as JPEG, opaque material.
    const auto& jp = primitive(m, "part3");
    const auto& jmat = m.materials.at(std::size_t(jp.material));
    EXPECT_EQ(jmat.alphaMode, "OPAQUE");
    EXPECT_FALSE(jmat.doubleSided);
    // Goes from the material to a texture and from there to its image. The type shows that the
    // JPEG was not turned into a PNG on the way.
    EXPECT_EQ(m.images.at(std::size_t(m.textures.at(std::size_t(jmat.pbrMetallicRoughness.baseColorTexture.index)).source))
                  .mimeType,
              "image/jpeg");
}

TEST(GlbExport, SingleMeshIsOneNodeAndSharedImagesAreStoredOnce)
{
    TempDir dir;
    auto part = _make_part(box(-0.5, 0.5, 0, 2, -0.5, 0.5), std::nullopt);
    Model single;
    // scene is left unset here, so the lone part is the scene's node 0 itself, with no root above
    // it.
    single.parts.push_back(PlacedPart{"body", std::move(*part)});
    const std::string glb(export_glb(std::move(single)));
    expect_valid(dir, "single.glb", glb);
    tinygltf::Model m = load_glb(glb);
    ASSERT_EQ(m.nodes.size(), 1u);
    EXPECT_EQ(m.scenes.at(0).nodes, std::vector<int>{0});
    EXPECT_GE(m.nodes[0].mesh, 0);
    // A box has 12 triangles, hence 36 indices, but only 8 positions: corners are shared between
    // faces and not split for normals.
    EXPECT_EQ(m.accessors.at(std::size_t(m.meshes[0].primitives[0].indices)).count, 36u);
    EXPECT_EQ(m.accessors.at(std::size_t(m.meshes[0].primitives[0].attributes.at("POSITION"))).count, 8u);
    EXPECT_TRUE(m.images.empty());

    // Two parts whose diffuse files hold the same bytes share one embedded image.
    spit(dir / "a.jpg", jpeg(std::vector<std::uint8_t>(8 * 8 * 3, 60), 8, 8));
    // Equal pixels and settings give equal JPEG bytes under a different file name, so the sharing
    // has to go by content and not by path.
    spit(dir / "b.jpg", jpeg(std::vector<std::uint8_t>(8 * 8 * 3, 60), 8, 8));
    Model two;
    two.scene = true;
    two.parts.push_back(PlacedPart{"body", std::move(*_make_part(quad(), dir / "a.jpg"))});
    two.parts.push_back(PlacedPart{"part0", std::move(*_make_part(quad(), dir / "b.jpg"))});
    const std::string glb2(export_glb(std::move(two)));
    expect_valid(dir, "shared.glb", glb2);
    tinygltf::Model m2 = load_glb(glb2);
    EXPECT_EQ(m2.images.size(), 1u);
}

// The file image is built in memory that is not cleared first: the same model gives the same
// bytes even in memory full of other data, with zeros between a view and the next 4-byte
// boundary (odd-sized images, 16-bit indices of a triangle).
TEST(GlbExport, EveryByteIsWrittenPaddingIncluded)
{
    TempDir dir;
    spit(dir / "a.jpg", jpeg(std::vector<std::uint8_t>(9 * 7 * 3, 60), 9, 7));
    // Builds a new model for each export, since the export consumes the one it is given.
    auto make = [&] {
        Model m;
        m.scene = true;
        ObjData tri;
        tri.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
        tri.faces = {0, 1, 2};
        m.parts.push_back(PlacedPart{"body", std::move(*_make_part(quad(), dir / "a.jpg"))});
        m.parts.push_back(PlacedPart{"part0", std::move(*_make_part(copied(tri), std::nullopt))});
        return m;
    };
    const std::string first(export_glb(make()));
    {
        // Same size as the output, so the allocator may well hand this block on to the next
        // export. A byte the exporter forgot to write could then show up as 0xAA.
        std::vector<char> dirty(first.size(), '\xAA');  // freed just before the second export
        EXPECT_EQ(dirty[first.size() / 2], '\xAA');
    }
    const std::string glb(export_glb(make()));
    // Compared through a bool so that a mismatch does not print two binary files.
    EXPECT_TRUE(glb == first);
    const tinygltf::Model m = load_glb(glb);
    std::uint32_t json_len = 0;
    // A GLB begins with a 12-byte header, then the JSON chunk: its length at byte 12, its type at
    // 16, its text from 20. The binary chunk's own 8-byte header follows the text, so a JSON of
    // 800 bytes puts the data at 20 + 800 + 8 = 828.
    std::memcpy(&json_len, glb.data() + 12, 4);
    const std::size_t bin = 20 + json_len + 8;
    bool padded = false;
    for (const tinygltf::BufferView& v : m.bufferViews)
        for (std::size_t b = v.byteOffset + v.byteLength; b % 4; ++b, padded = true)
            EXPECT_EQ(glb.at(bin + b), '\0') << "view at " << v.byteOffset;
    // Without a single padded view the loop above would have checked nothing.
    EXPECT_TRUE(padded);
}

TEST(GlbExport, NonFiniteCoordinatesFail)
{
    ObjData o = quad();
    // Element 4 is the y of the second vertex. The part is built outside the EXPECT_THROW, so the
    // error has to come from the export.
    o.vertices[4] = std::numeric_limits<double>::infinity();
    Model model;
    model.parts.push_back(PlacedPart{"body", std::move(*_make_part(copied(o), std::nullopt))});
    EXPECT_THROW(export_glb(std::move(model)), std::runtime_error);
}

// Meshes of more vertices than one slice of work: bounds, accessor ranges, attributes and
// repaired normals come out as a plain loop over every vertex gives them.
TEST(GlbExport, BigMeshesSpanManySlices)
{
    const std::size_t k = 200003;
    ObjData o;
    o.has_normals = true;
    for (std::size_t i = 0; i < k; ++i) {
        const double t = double(i);
        // The amplitude of x grows with the index and z rises steadily, so their extremes lie late
        // in the mesh. The dip of 7 at vertex 131072 is the lowest y by far: a slice that was
        // skipped or merged wrongly would change the bounds.
        o.vertices.insert(o.vertices.end(), {std::sin(t) * (1 + t / 1e5), std::cos(t * 0.5) - (i == 131072 ? 7 : 0), t / 1e4});
        // A few zero normals, far apart: those come from the faces.
        o.normals.insert(o.normals.end(), {0.0, i % 70001 == 5 ? 0.0 : 2.0, 0.0});
    }
    // A fan around vertex 0 that touches every vertex, so that each zero normal has faces to be
    // rebuilt from.
    for (std::uint32_t i = 1; i + 1 < k; ++i) o.faces.insert(o.faces.end(), {0, i, i + 1});
    const ObjData copy = copied(o);
    std::optional<Part> part = _make_part(copied(o), std::nullopt);
    ASSERT_TRUE(part);

    // Two sets of bounds: the float ones round each coordinate first, as the accessor's range must
    // match the stored values, and the double ones are for _extents and _min_y, which work on the
    // unrounded data.
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    double dlo[3] = {INFINITY, INFINITY, INFINITY}, dhi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t i = 0; i < 3 * k; ++i) {
        lo[i % 3] = std::min(lo[i % 3], float(copy.vertices[i]));
        hi[i % 3] = std::max(hi[i % 3], float(copy.vertices[i]));
        dlo[i % 3] = std::min(dlo[i % 3], copy.vertices[i]);
        dhi[i % 3] = std::max(dhi[i % 3], copy.vertices[i]);
        // Where the source normal was zero the value is compared with itself, which leaves those
        // vertices to the loop below.
        if (i % 3 == 1) EXPECT_EQ(part->obj.normals[i], copy.normals[i] == 0.0 ? part->obj.normals[i] : 1.0);
    }
    for (std::size_t i : {std::size_t(5), std::size_t(70006), std::size_t(140007)}) {
        // Points into the part's own storage, so it must not be used once the part has been moved
        // into the model.
        const double* n = &part->obj.normals[3 * i];
        EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0, 1e-12) << i;
        EXPECT_NE(n[1], 1.0) << i;  // from the faces, which are not flat
    }

    Model model;
    model.parts.push_back(PlacedPart{"body", std::move(*part)});
    // Both measurements are taken before the export, which consumes the model.
    const auto extents = _extents(model);
    EXPECT_EQ(_min_y(model), dlo[1]);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(extents[std::size_t(c)], dhi[c] - dlo[c]);
    tinygltf::Model m = load_glb(std::string(export_glb(std::move(model))));
    const tinygltf::Primitive& p = primitive(m, "body");
    const tinygltf::Accessor& pos = m.accessors.at(std::size_t(p.attributes.at("POSITION")));
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(pos.minValues.at(std::size_t(c)), double(lo[c]));
        EXPECT_EQ(pos.maxValues.at(std::size_t(c)), double(hi[c]));
    }
    const std::vector<double> back = read_accessor(m, p.attributes.at("POSITION"));
    ASSERT_EQ(back.size(), 3 * k);
    // Fatal on purpose: 600,009 values are compared, and a shift by one vertex would otherwise
    // print a failure for nearly every one.
    for (std::size_t i = 0; i < 3 * k; ++i) ASSERT_EQ(back[i], double(float(copy.vertices[i]))) << i;
    const std::vector<double> indices = read_accessor(m, p.indices);
    ASSERT_EQ(indices.size(), copy.faces.size());
    for (std::size_t i = 0; i < indices.size(); ++i) ASSERT_EQ(indices[i], double(copy.faces[i])) << i;

    // A coordinate too large for a float, far into the mesh, is found.
    ObjData bad = copied(copy);
    // The z of vertex 150001. 1e300 is finite as a double but far above the float limit of about
    // 3.4e38, so a check on the double alone would let it through.
    bad.vertices[3 * 150001 + 2] = 1e300;
    Model bad_model;
    bad_model.parts.push_back(PlacedPart{"body", std::move(*_make_part(copied(bad), std::nullopt))});
    EXPECT_THROW(export_glb(std::move(bad_model)), std::runtime_error);
}
