// Real bundles of a public mod as the game shows them: buildings whose materials live in the
// mod's shared bundle, a banner drawn by skinned meshes, a wall effect with a Unity built-in cube.
#include <algorithm>
#include <array>

#include "assetbundle/bundle_util.h"
#include "convert/convert.h"
#include "convert/convert_util.h"
#include "support/support.h"

using namespace assetbundle;
using convert_test::image_bytes;
using convert_test::load_glb;
using convert_test::node_named;
using convert_test::read_accessor;
using testing_support::fixtures_dir;
using testing_support::slurp;
using testing_support::TempDir;

namespace {

fs::path mod_bundle(const std::string& name) { return fixtures_dir() / "bundles" / "secondary" / (name + ".unity3d"); }

struct Box {
    std::array<double, 3> lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    double size(int d) const { return hi[std::size_t(d)] - lo[std::size_t(d)]; }
    double mid(int d) const { return (hi[std::size_t(d)] + lo[std::size_t(d)]) / 2; }
};

struct Part {
    std::size_t vertices = 0;
    Box box;
    std::optional<pipeline::Image> texture;
};

std::vector<Part> parts_of(const fs::path& glb)
{
    const tinygltf::Model m = load_glb(slurp(glb));
    std::vector<Part> out;
    for (std::size_t k = 0;; ++k) {
        const tinygltf::Node* n = node_named(m, "part" + std::to_string(k));
        if (!n) break;
        const tinygltf::Primitive& p = m.meshes.at(std::size_t(n->mesh)).primitives.at(0);
        const std::vector<double> pos = read_accessor(m, p.attributes.at("POSITION"));
        Part part;
        part.vertices = pos.size() / 3;
        for (std::size_t i = 0; i < pos.size(); ++i) {
            part.box.lo[i % 3] = std::min(part.box.lo[i % 3], pos[i]);
            part.box.hi[i % 3] = std::max(part.box.hi[i % 3], pos[i]);
        }
        if (p.material >= 0) {
            const int tex = m.materials.at(std::size_t(p.material)).pbrMetallicRoughness.baseColorTexture.index;
            if (tex >= 0) part.texture = pipeline::decode_image(image_bytes(m, tex));
        }
        out.push_back(std::move(part));
    }
    return out;
}

// The texture of that name in the shared bundle, as RGB: what the game draws the part with.
pipeline::Image shared_texture(const std::string& name)
{
    LoadedBundle lb = load_bundle(mod_bundle("materials"));
    for (const Asset& a : lb.objects) {
        if (a.type != "Texture2D") continue;
        const ReadObject t = read_object(lb, a);
        if (t.value->value("m_Name", "") != name) continue;
        pipeline::Image img = decode_texture(lb, a.file, *t.value);
        pipeline::to_rgb(img);
        return img;
    }
    ADD_FAILURE() << "no texture " << name;
    return {};
}

void expect_same_pixels(const std::optional<pipeline::Image>& got, const pipeline::Image& want, const char* what)
{
    ASSERT_TRUE(got.has_value()) << what << ": untextured";
    ASSERT_EQ(got->width, want.width) << what;
    ASSERT_EQ(got->height, want.height) << what;
    ASSERT_EQ(got->channels, 3) << what;
    EXPECT_TRUE(std::equal(got->pixels.begin(), got->pixels.end(), want.pixels.begin())) << what;
}

}  // namespace

TEST(BundleShared, BuildingsAreTexturedFromTheSharedBundleOnly)
{
    TempDir dir;
    const pipeline::Image blue = shared_texture("TT_RTS_Buildings_blue");
    for (const std::string name : {"blue_barracks", "blue_tower"}) {
        SCOPED_TRACE(name);
        // Alone, as before: the geometry without its materials.
        EXPECT_FALSE(bundle_to_glb(mod_bundle(name), dir / "alone.glb"));
        const std::vector<Part> alone = parts_of(dir / "alone.glb");
        ASSERT_EQ(alone.size(), 1u);
        EXPECT_FALSE(alone[0].texture.has_value());

        ASSERT_TRUE(bundle_to_glb(mod_bundle(name), dir / "with.glb", mod_bundle("materials")));
        const auto report = testing_support::validate_glb(dir / "with.glb");
        EXPECT_TRUE(report.ok) << report.text;
        const std::vector<Part> with = parts_of(dir / "with.glb");
        ASSERT_EQ(with.size(), 1u);
        EXPECT_EQ(with[0].vertices, alone[0].vertices);
        expect_same_pixels(with[0].texture, blue, "building");
        // The same building: a few units high on a footprint of 6 to 7 units.
        for (std::size_t d = 0; d < 3; ++d) {
            EXPECT_EQ(with[0].box.lo[d], alone[0].box.lo[d]);
            EXPECT_EQ(with[0].box.hi[d], alone[0].box.hi[d]);
        }
        EXPECT_GT(with[0].box.size(1), 4.0);
        EXPECT_GT(with[0].box.size(0), 6.0);
        EXPECT_LT(with[0].box.size(0), 7.0);
    }
}

TEST(BundleShared, SkinnedBannerStandsInItsBindPoseWithItsSwitchedOnParts)
{
    TempDir dir;
    ASSERT_TRUE(bundle_to_glb(mod_bundle("blue_banner"), dir / "banner.glb", mod_bundle("materials")));
    const auto report = testing_support::validate_glb(dir / "banner.glb");
    EXPECT_TRUE(report.ok) << report.text;
    // Seven skinned meshes, of which the game shows one pole and one flag (the other variants
    // are switched off in the prefab).
    const std::vector<Part> parts = parts_of(dir / "banner.glb");
    ASSERT_EQ(parts.size(), 2u);
    const Part& pole = parts[0].box.size(1) > parts[1].box.size(1) ? parts[0] : parts[1];
    const Part& flag = &pole == &parts[0] ? parts[1] : parts[0];
    // The pole upright from the ground, the flag hanging from it, flat across it.
    EXPECT_NEAR(pole.box.lo[1], -0.3, 0.05);
    EXPECT_GT(pole.box.size(1), 5.0);
    EXPECT_LT(pole.box.size(0), 3.0);
    EXPECT_GT(flag.box.lo[1], pole.box.lo[1] + 1.0);
    EXPECT_LT(flag.box.hi[1], pole.box.hi[1]);
    EXPECT_NEAR(flag.box.mid(0), pole.box.mid(0), 0.01);
    EXPECT_LT(flag.box.size(2), 0.05);
    EXPECT_GT(flag.box.size(0), 1.5);  // 1.72 wide, its bone stretched 1.0557 times
    expect_same_pixels(flag.texture, shared_texture("TT_RTS_Banner_Blue_A"), "flag");
}

TEST(BundleShared, WallEffectKeepsItsBuiltInCubeInPlace)
{
    TempDir dir;
    for (const bool with_shared : {false, true}) {
        SCOPED_TRACE(with_shared ? "with the shared bundle" : "alone");
        const bool textured = bundle_to_glb(mod_bundle("effects_wall"), dir / "wall.glb",
                                            with_shared ? mod_bundle("materials") : fs::path());
        EXPECT_EQ(textured, with_shared);
        const auto report = testing_support::validate_glb(dir / "wall.glb");
        EXPECT_TRUE(report.ok) << report.text;
        const std::vector<Part> parts = parts_of(dir / "wall.glb");
        ASSERT_EQ(parts.size(), 2u);
        // Unity's cube (side 1) one unit below the prefab's root, in its default material.
        EXPECT_EQ(parts[0].vertices, 24u);
        for (int d = 0; d < 3; ++d) {
            EXPECT_NEAR(parts[0].box.lo[std::size_t(d)], d == 1 ? -1.5 : -0.5, 1e-6) << d;
            EXPECT_NEAR(parts[0].box.hi[std::size_t(d)], d == 1 ? -0.5 : 0.5, 1e-6) << d;
        }
        EXPECT_FALSE(parts[0].texture.has_value());
        // The effect's collision plane, an upright mesh of 4.002 × 4.088 (its stored bounds)
        // turned flat onto the ground at height 0.
        EXPECT_NEAR(parts[1].box.size(0), 4.0018, 1e-3);
        EXPECT_NEAR(parts[1].box.size(1), 0.0, 1e-6);
        EXPECT_NEAR(parts[1].box.size(2), 4.0884, 1e-3);
        if (with_shared) expect_same_pixels(parts[1].texture, shared_texture("FX_MeshParts"), "plane");
    }
}

TEST(BundleShared, UnreadableSharedBundleFailsNamingIt)
{
    TempDir dir;
    const std::string whole = slurp(mod_bundle("materials"));
    testing_support::spit(dir / "cut.unity3d", whole.substr(0, whole.size() / 2));
    testing_support::spit(dir / "text.unity3d", "<html>not found</html>");
    for (const char* name : {"cut.unity3d", "text.unity3d"}) {
        const std::string error = testing_support::failure_of(
            [&] { bundle_to_glb(mod_bundle("blue_barracks"), dir / "out.glb", dir / name); });
        EXPECT_EQ(error.rfind("Bundle secondaire illisible : ", 0), 0u) << error;
        EXPECT_FALSE(fs::exists(dir / "out.glb"));
    }
}
