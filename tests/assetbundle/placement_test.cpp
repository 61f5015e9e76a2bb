// Bundle conversion over hand-built value trees: which MeshFilters make parts (LOD groups
// included), where their vertices land relative to the prefab's root, and which texture each
// part gets.
#include <cmath>

#include "assetbundle/bundle_util.h"
#include "convert/convert_util.h"
#include "support/support.h"

using namespace bundle_test;
using convert_test::image_bytes;
using convert_test::load_glb;
using convert_test::node_named;
using convert_test::read_accessor;
using testing_support::slurp;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Sine and cosine of 45° are equal, so quat(0, S, 0, S) is a turn of twice that, 90° about Y. It
// takes (1, 0, 0) to (0, 0, -1), which is where the negative z values in the expected corners come
// from.
constexpr double S = 0.70710678118654752;  // sin 45°

// Holds two separate answers of one conversion: the model parsed back from the written file, and
// the flag the converter returned. Keeping them apart lets a test check that the flag agrees with
// the file.
struct Glb {
    tinygltf::Model model;
    bool textured = false;
};

// The file stays in dir as out.glb after the return, because several tests go on to validate it
// there. Objects must be added to b before this call.
Glb convert(Built& b, const TempDir& dir)
{
    Glb g;
    g.textured = assetbundle::bundle_to_glb(b.lb, dir / "out.glb");
    g.model = load_glb(slurp(dir / "out.glb"));
    return g;
}

// The reference points into m, so the model has to outlive it. Only the first primitive is looked
// at. A node without a mesh has index -1, which turns into a huge size_t and makes at() throw
// instead of reading out of range.
const tinygltf::Primitive& prim(const tinygltf::Model& m, const std::string& node)
{
    const tinygltf::Node* n = node_named(m, node);
    EXPECT_NE(n, nullptr) << node;
    return m.meshes.at(std::size_t(n->mesh)).primitives.at(0);
}

std::vector<double> positions(const tinygltf::Model& m, const std::string& node)
{
    return read_accessor(m, prim(m, node).attributes.at("POSITION"));
}

// Red, green, blue of the part's base colour texture, or nothing when untextured.
std::optional<std::array<int, 3>> colour(const tinygltf::Model& m, const std::string& node)
{
    // tinygltf marks an absent material or texture with index -1. Both levels are tested, since a
    // part may have a material that carries no base colour texture.
    const int mat = prim(m, node).material;
    if (mat < 0) return std::nullopt;
    const int tex = m.materials.at(std::size_t(mat)).pbrMetallicRoughness.baseColorTexture.index;
    if (tex < 0) return std::nullopt;
    // Only the first pixel is compared, which is enough for the plain red and green textures these
    // tests build. A patterned image would need more than this.
    const pipeline::Image img = pipeline::decode_image(image_bytes(m, tex));
    return std::array<int, 3>{img.pixels[0], img.pixels[1], img.pixels[2]};
}

// The corners of the part's triangles in the mesh's own order: the GLB holds each triangle
// reversed, (a, b, c) as (c, b, a).
std::vector<double> corners(const tinygltf::Model& m, const std::string& node)
{
    // Positions are looked up through the indices, so the result depends on the triangles alone
    // and not on how the GLB orders or shares its vertices.
    const std::vector<double> pos = positions(m, node);
    const std::vector<double> idx = read_accessor(m, prim(m, node).indices);
    std::vector<double> out;
    // Condition t + 2 < size leaves out an incomplete last triangle. The unsigned k is tested
    // before it is decremented, so the body sees 2, 1, 0 and never a wrapped value. Indices (2, 1,
    // 0) therefore give the corners 0, 1, 2 again.
    for (std::size_t t = 0; t + 2 < idx.size(); t += 3)
        for (std::size_t k = 3; k-- > 0;)
            for (std::size_t d = 0; d < 3; ++d) out.push_back(pos.at(std::size_t(idx[t + k]) * 3 + d));
    return out;
}

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want)
{
    // A fatal assertion in a helper leaves only the helper: the calling test goes on. Here it
    // keeps the loop from reading past the end of the shorter list.
    ASSERT_EQ(got.size(), want.size());
    // Exact equality would be too strict: the GLB stores single floats, and a turn built from S
    // can leave a tiny remainder where the expected value is 0.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << "index " << i;
}

// A GameObject 10 with Transform 11, MeshFilter 12 (mesh 1) and MeshRenderer 13 (material 20).
Built one_object(json tr, json mesh_value = triangle())
{
    // MeshRenderer 13 is only named in the component list. A test that wants a texture adds 13 and
    // material 20 itself; without them the reference leads nowhere and the part must still be
    // made.
    Built b;
    b.add(1, "Mesh", std::move(mesh_value))
        .add(10, "GameObject", game_object({11, 12, 13}))
        .add(11, "Transform", std::move(tr))
        .add(12, "MeshFilter", {{"m_GameObject", ref(10)}, {"m_Mesh", ref(1)}});
    return b;
}

}  // namespace

TEST(BundleParts, MeshFiltersMakeConsecutivePartsAndNoFilterFails)
{
    TempDir dir;
    // A mesh that no filter refers to is not a part. The conversion must then throw, and must not
    // leave a GLB behind.
    Built none;
    none.add(1, "Mesh", triangle());
    try {
        assetbundle::bundle_to_glb(none.lb, dir / "none.glb");
        FAIL() << "no part expected";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AssetBundle sans maillage exploitable");
    }
    EXPECT_FALSE(fs::exists(dir / "none.glb"));

    // A null mesh between two filters of the same mesh; a filter whose mesh has no face.
    Built b;
    // Filters 20 and 23 share mesh 1 and each make a part, while 21 (null mesh) and 22 (one
    // vertex, no face) make none. Numbers go to the parts kept, not to the filters, so 23 becomes
    // part1 and part2 must not exist. GameObject 10 lists no components: the filters point to it,
    // not the other way round.
    b.add(1, "Mesh", triangle())
        .add(2, "Mesh", mesh({0, 0, 0}, {}, {}))
        .add(10, "GameObject", game_object({}))
        .add(20, "MeshFilter", {{"m_GameObject", ref(10)}, {"m_Mesh", ref(1)}})
        .add(21, "MeshFilter", {{"m_GameObject", ref(10)}, {"m_Mesh", ref(0)}})
        .add(22, "MeshFilter", {{"m_GameObject", ref(10)}, {"m_Mesh", ref(2)}})
        .add(23, "MeshFilter", {{"m_GameObject", ref(10)}, {"m_Mesh", ref(1)}});
    const Glb g = convert(b, dir);
    std::vector<std::string> names;
    for (const auto& n : g.model.nodes) names.push_back(n.name);
    EXPECT_NE(node_named(g.model, "part0"), nullptr);
    EXPECT_NE(node_named(g.model, "part1"), nullptr);
    EXPECT_EQ(node_named(g.model, "part2"), nullptr);
    EXPECT_FALSE(g.textured);
    EXPECT_TRUE(testing_support::validate_glb(dir / "out.glb").ok);
}

TEST(BundleParts, PlacementMirrorsXAndReversesWindings)
{
    // Here none is the identity rotation, not an absent value.
    const json one = vec3(1, 1, 1), none = quat(0, 0, 0, 1);
    struct Case {
        const char* what;
        json tr;                                // Transform 11 of the part's GameObject
        // Ancestors by path id, added beside Transform 11. The last argument of transform_value in
        // tr names the one directly above it.
        std::vector<std::pair<std::int64_t, json>> parents;
        bool without_transform;
        std::vector<double> want;               // the three corners, in file order
    };
    // Child below the turned root, second corner: (1, 0, 0) plus the child's offset (1, 0, 0) is
    // (2, 0, 0), scaled by 2 it is (4, 0, 0), turned it is (0, 0, -4), and the root's (5, 6, 7) is
    // left out. Only a null parent reference makes a root: with parent 999 unreadable, Transform
    // 30 keeps its y = 10, and the Transform naming itself keeps its x = 1, counted once. Scaling
    // after the turn would give z = -1 instead of -2 in the (2, 1, 1) case.
    const std::vector<Case> cases = {
        {"no Transform: only mirrored", transform_value(vec3(5, 5, 5), none, one), {}, true, {0, 0, 0, -1, 0, 0, 0, 1, 0}},
        {"the root's own position is dropped", transform_value(vec3(1, 2, 3), none, one), {}, false,
         {0, 0, 0, -1, 0, 0, 0, 1, 0}},
        {"a root placed, turned 90° about Y and scaled 2: turned and scaled in place",
         transform_value(vec3(5, 6, 7), quat(0, S, 0, S), vec3(2, 2, 2)), {}, false, {0, 0, 0, 0, 0, -2, 0, 2, 0}},
        {"a child at x = 1 below that root: its offset turned and scaled with it",
         transform_value(vec3(1, 0, 0), none, one, 30),
         {{30, transform_value(vec3(5, 6, 7), quat(0, S, 0, S), vec3(2, 2, 2))}},
         false,
         {0, 0, -2, 0, 0, -4, 0, 2, -2}},
        {"scale (2,1,1) under a parent turned 90° about Y acts along the child's X first",
         transform_value(vec3(0, 0, 0), none, vec3(2, 1, 1), 30),
         {{30, transform_value(vec3(0, 0, 0), quat(0, S, 0, S), one)}},
         false,
         {0, 0, 0, 0, 0, -2, 0, 1, 0}},
        {"unreadable grandparent: the chain stops at the parent",
         transform_value(vec3(1, 0, 0), none, one, 30),
         {{30, transform_value(vec3(0, 10, 0), none, one, 999)}},
         false,
         {-1, 10, 0, -2, 10, 0, -1, 11, 0}},
        {"a Transform that is its own parent", transform_value(vec3(1, 0, 0), none, one, 11), {}, false,
         {-1, 0, 0, -2, 0, 0, -1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Built b = one_object(c.tr);
        // Transform 11 stays in the bundle but GameObject 10 no longer lists it, so its position
        // (5, 5, 5) must have no effect on the corners.
        if (c.without_transform) b.lb.values[{0, 10}] = game_object({12});
        for (const auto& [id, value] : c.parents) b.add(id, "Transform", value);
        const Glb g = convert(b, dir);
        expect_near_all(corners(g.model, "part0"), c.want);
    }
}

TEST(BundleParts, SeveralRootsEachLoseTheirOwnPosition)
{
    // Two prefab roots, each holding a mesh: each keeps its turn and size, neither its place.
    TempDir dir;
    // Both roots use mesh 1, so any difference between the parts comes from the Transforms.
    // Subtracting one common origin, say (10, 20, 30), would leave the second part displaced; its
    // expected first corner is 0, 0, 0.
    Built b;
    b.add(1, "Mesh", triangle(false))
        .add(10, "GameObject", game_object({11, 12}))
        .add(11, "Transform", transform_value(vec3(10, 20, 30), quat(0, 0, 0, 1), vec3(1, 1, 1)))
        .add(12, "MeshFilter", {{"m_GameObject", ref(10)}, {"m_Mesh", ref(1)}})
        .add(20, "GameObject", game_object({21, 22}))
        .add(21, "Transform", transform_value(vec3(-4, 0, 50), quat(0, S, 0, S), vec3(3, 3, 3)))
        .add(22, "MeshFilter", {{"m_GameObject", ref(20)}, {"m_Mesh", ref(1)}});
    const Glb g = convert(b, dir);
    expect_near_all(corners(g.model, "part0"), {0, 0, 0, -1, 0, 0, 0, 1, 0});
    expect_near_all(corners(g.model, "part1"), {0, 0, 0, 0, 0, -3, 0, 3, 0});
}

TEST(BundleParts, OnlyTheFirstLevelOfALodGroupMakesParts)
{
    // Root 40 holds LODGroup 42. Children, one mesh each at x = 1, 2, 3, 4: 10 in level 0 only,
    // 20 in level 1 only, 30 in both levels, 50 in no level. A level slot may be empty.
    TempDir dir;
    Built b;
    b.add(1, "Mesh", triangle(false))
        .add(40, "GameObject", game_object({41, 42}))
        .add(41, "Transform", transform_value(vec3(100, 0, 0), quat(0, 0, 0, 1), vec3(1, 1, 1)));
    // Each object takes four ids: 10 is the GameObject, 11 its Transform, 12 its filter, 13 its
    // renderer. The integer division id / 10 gives x = 1, 2, 3 and 5, so the first corner of a
    // part tells which object made it.
    for (std::int64_t id : {10, 20, 30, 50})
        b.add(id, "GameObject", game_object({id + 1, id + 2, id + 3}))
            .add(id + 1, "Transform", transform_value(vec3(double(id / 10), 0, 0), quat(0, 0, 0, 1), vec3(1, 1, 1), 41))
            .add(id + 2, "MeshFilter", {{"m_GameObject", ref(id)}, {"m_Mesh", ref(1)}})
            .add(id + 3, "MeshRenderer", {{"m_Materials", json::array()}});
    // A level names renderers, whereas parts come from filters; the two are linked only through
    // the GameObject they share. ref(0) stands for the empty slot.
    auto level = [](std::vector<std::int64_t> renderers) {
        json list = json::array();
        for (std::int64_t r : renderers) list.push_back({{"renderer", ref(r)}});
        return json{{"screenRelativeHeight", 0.5}, {"fadeTransitionWidth", 0}, {"renderers", list}};
    };
    // Renderer 23 appears in level 1 alone, so object 20 is dropped. Renderer 33 is in level 0 too
    // and stays, and 53 is in no level, so the group has no say over object 50.
    b.add(42, "LODGroup", {{"m_GameObject", ref(40)}, {"m_LODs", json::array({level({13, 33, 0}), level({23, 33})})}});
    const Glb g = convert(b, dir);
    ASSERT_EQ(g.model.meshes.size(), 3u);
    expect_near_all(corners(g.model, "part0"), {-1, 0, 0, -2, 0, 0, -1, 1, 0});
    expect_near_all(corners(g.model, "part1"), {-3, 0, 0, -4, 0, 0, -3, 1, 0});
    expect_near_all(corners(g.model, "part2"), {-5, 0, 0, -6, 0, 0, -5, 1, 0});
    EXPECT_TRUE(testing_support::validate_glb(dir / "out.glb").ok);
}

TEST(BundleParts, SkinnedRenderersMakePartsAndSwitchedOffObjectsNone)
{
    // Below root 40: a MeshFilter at x = 1 (10), a SkinnedMeshRenderer at x = 2 (20, its bones
    // not read), a MeshFilter switched off (30), one below a switched-off parent (50 under 60),
    // and a skinned renderer without mesh (70).
    TempDir dir;
    Built b;
    // Sets the GameObject's own switch only; whether an ancestor is off has to be found by
    // climbing the Transforms.
    auto go = [](std::vector<std::int64_t> components, bool on) {
        json g = game_object(components);
        g["m_IsActive"] = on;
        return g;
    };
    b.add(1, "Mesh", triangle(false))
        .add(40, "GameObject", go({41}, false))  // the root's own switch does not count
        .add(41, "Transform", transform_value(vec3(100, 0, 0), quat(0, 0, 0, 1), vec3(1, 1, 1)))
        .add(60, "GameObject", go({61}, false))
        .add(61, "Transform", [] {
            json t = transform_value(vec3(0, 5, 0), quat(0, 0, 0, 1), vec3(1, 1, 1), 41);
            // Leads from Transform 61 to the GameObject holding the switch. Object 50 is itself
            // on, so only this link to the switched-off 60 can rule it out.
            t["m_GameObject"] = ref(60);
            return t;
        }());
    for (std::int64_t id : {10, 20, 30, 50, 70}) {
        const bool skinned = id == 20 || id == 70;
        b.add(id, "GameObject", go({id + 1, id + 2}, id != 30))
            .add(id + 1, "Transform",
                 transform_value(vec3(double(id / 10), 0, 0), quat(0, 0, 0, 1), vec3(1, 1, 1), id == 50 ? 61 : 41));
        // Bone references to the absent object 999 must not make the conversion fail. Object 70
        // has a null mesh and gives no part, like a filter with a null mesh.
        if (skinned)
            b.add(id + 2, "SkinnedMeshRenderer",
                  {{"m_GameObject", ref(id)}, {"m_Materials", json::array()}, {"m_Mesh", ref(id == 70 ? 0 : 1)},
                   {"m_Bones", json::array({ref(999)})}, {"m_RootBone", ref(999)}});
        else
            b.add(id + 2, "MeshFilter", {{"m_GameObject", ref(id)}, {"m_Mesh", ref(1)}});
    }
    const Glb g = convert(b, dir);
    // Of the five objects only 10 and 20 remain. The fatal check comes first because the lines
    // below look up both parts by name.
    ASSERT_EQ(g.model.meshes.size(), 2u);
    expect_near_all(corners(g.model, "part0"), {-1, 0, 0, -2, 0, 0, -1, 1, 0});
    expect_near_all(corners(g.model, "part1"), {-2, 0, 0, -3, 0, 0, -2, 1, 0});
}

TEST(BundleParts, MainTextureOfTheFirstMaterial)
{
    using Slots = std::vector<std::pair<std::string, std::int64_t>>;
    struct Case {
        const char* what;
        Slots slots;             // material 20's texture slots (textures 40 red, 41 green)
        bool uv;                 // the mesh has texture coordinates
        // Renderer 14 carries material 20 in every case; this flag empties only renderer 13.
        bool no_materials;       // renderer 13 without materials, renderer 14 with material 20
        std::optional<std::array<int, 3>> want;
    };
    // Slot order alone does not decide: _BaseMap wins although _BumpMap comes before it, and an
    // unfamiliar name such as _Detail serves when nothing better is there. A null slot is passed
    // over, but _MainTex pointing at the absent object 77 leaves the part untextured.
    const std::vector<Case> cases = {
        {"_BaseMap after a normal map", {{"_BumpMap", 40}, {"_BaseMap", 41}}, true, false, std::array<int, 3>{0, 255, 0}},
        {"_MainTex decides at once", {{"_MainTex", 40}, {"_BaseMap", 41}}, true, false, std::array<int, 3>{255, 0, 0}},
        {"only texture under another name", {{"_Detail", 41}}, true, false, std::array<int, 3>{0, 255, 0}},
        {"empty slots passed over", {{"_MainTex", 0}, {"_Emission", 40}}, true, false, std::array<int, 3>{255, 0, 0}},
        {"texture that cannot be read", {{"_MainTex", 77}}, true, false, std::nullopt},
        {"renderer without materials", {{"_MainTex", 40}}, true, true, std::nullopt},
        {"mesh without texture coordinates", {{"_MainTex", 40}}, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Built b = one_object(transform_value(vec3(0, 0, 0), quat(0, 0, 0, 1), vec3(1, 1, 1)), triangle(c.uv));
        // Two renderers on one GameObject: when 13 has no materials the expected result is no
        // texture, so 14 must not be used in its place.
        b.lb.values[{0, 10}] = game_object({11, 12, 13, 14});
        const json mats = c.no_materials ? json::array() : json::array({ref(20)});
        b.add(13, "MeshRenderer", {{"m_Materials", mats}})
            .add(14, "MeshRenderer", {{"m_Materials", json::array({ref(20)})}})
            .add(20, "Material", material(c.slots))
            .add(40, "Texture2D", texture(255, 0, 0))
            .add(41, "Texture2D", texture(0, 255, 0));
        const Glb g = convert(b, dir);
        // The returned flag and the file's content are checked separately, so a flag that claims a
        // texture the GLB lacks is caught.
        EXPECT_EQ(g.textured, c.want.has_value());
        EXPECT_EQ(colour(g.model, "part0"), c.want);
        EXPECT_TRUE(testing_support::validate_glb(dir / "out.glb").ok);
    }
}
