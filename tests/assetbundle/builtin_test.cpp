// Unity's built-in meshes referenced from a bundle: built with Unity's shapes and sizes, facing
// outwards, placed like any part; a mesh in an external file that is not there names that file.
#include <cmath>

#include "assetbundle/bundle_util.h"
#include "convert/convert_util.h"
#include "support/support.h"

using namespace bundle_test;
using convert_test::load_glb;
using convert_test::node_named;
using convert_test::read_accessor;
using testing_support::failure_of;
using testing_support::slurp;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

json external_ref(int file, std::int64_t id) { return json{{"m_FileID", file}, {"m_PathID", id}}; }

// GameObject 10 with Transform 11 (at `pos` below root 30, so that its place shows) and a
// MeshFilter whose mesh is `mesh`; the file lists the external files Unity's bundles list.
Built filter_of(json mesh, json pos = vec3(0, 0, 0))
{
    Built b;
    b.lb.files.emplace_back();
    b.lb.files[0].externals = {"archive:/CAB-0123/CAB-0123", std::string(assetbundle::BUILTIN_RESOURCES)};
    b.lb.file_names = {"CAB-main"};
    const json one = vec3(1, 1, 1), none = quat(0, 0, 0, 1);
    b.add(10, "GameObject", game_object({11, 12}))
        .add(11, "Transform", transform_value(std::move(pos), none, one, 30))
        .add(12, "MeshFilter", {{"m_GameObject", ref(10)}, {"m_Mesh", std::move(mesh)}})
        .add(30, "Transform", transform_value(vec3(7, 7, 7), none, one));
    return b;
}

}  // namespace

TEST(BundleBuiltIns, UnityShapesWithUnitySizesFacingOutwards)
{
    struct Case {
        const char* shape;
        std::int64_t id;
        std::array<double, 3> size;
        int faces;  // 0: closed around its centre; else the one direction every face looks
    };
    const std::vector<Case> cases = {
        {"cube", 10202, {1, 1, 1}, 0},     {"cylinder", 10206, {1, 2, 1}, 0}, {"sphere", 10207, {1, 1, 1}, 0},
        {"capsule", 10208, {1, 2, 1}, 0},  {"plane", 10209, {10, 0, 10}, 2},  {"quad", 10210, {1, 1, 0}, -3},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        Built b = filter_of(external_ref(2, c.id), vec3(3, 0, 0));
        assetbundle::bundle_to_glb(b.lb, dir / "shape.glb");
        const auto report = testing_support::validate_glb(dir / "shape.glb");
        EXPECT_TRUE(report.ok) << report.text;
        const tinygltf::Model m = load_glb(slurp(dir / "shape.glb"));
        const tinygltf::Node* n = node_named(m, "part0");
        ASSERT_NE(n, nullptr);
        const tinygltf::Primitive& p = m.meshes.at(std::size_t(n->mesh)).primitives.at(0);
        const std::vector<double> pos = read_accessor(m, p.attributes.at("POSITION"));
        const std::vector<double> idx = read_accessor(m, p.indices);
        ASSERT_FALSE(idx.empty());
        // Centred on its GameObject, which stands at x = 3, mirrored to x = -3.
        const std::array<double, 3> centre = {-3, 0, 0};
        std::array<double, 3> lo{1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9};
        for (std::size_t i = 0; i < pos.size(); ++i) {
            lo[i % 3] = std::min(lo[i % 3], pos[i]);
            hi[i % 3] = std::max(hi[i % 3], pos[i]);
        }
        for (std::size_t d = 0; d < 3; ++d) {
            EXPECT_NEAR(hi[d] - lo[d], c.size[d], 1e-9) << "axis " << d;
            EXPECT_NEAR((hi[d] + lo[d]) / 2, centre[d], 1e-9) << "axis " << d;
        }
        // Every triangle, counter-clockwise as glTF reads it, faces away from the centre (or
        // the shape's one direction).
        std::size_t inward = 0;
        for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
            std::array<std::array<double, 3>, 3> v;
            for (std::size_t k = 0; k < 3; ++k)
                for (std::size_t d = 0; d < 3; ++d) v[k][d] = pos.at(std::size_t(idx[t + k]) * 3 + d);
            std::array<double, 3> e1, e2, nrm, away;
            for (std::size_t d = 0; d < 3; ++d) {
                e1[d] = v[1][d] - v[0][d], e2[d] = v[2][d] - v[0][d];
                away[d] = (v[0][d] + v[1][d] + v[2][d]) / 3 - centre[d];
            }
            if (c.faces != 0) {
                away = {0, 0, 0};
                away[std::size_t(std::abs(c.faces) - 1)] = c.faces > 0 ? 1 : -1;
            }
            nrm = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
            if (nrm[0] * away[0] + nrm[1] * away[1] + nrm[2] * away[2] <= 0) ++inward;
        }
        EXPECT_EQ(inward, 0u);
        // The image laid over it once: texture coordinates from 0 to 1, one pair per vertex.
        const auto shape = assetbundle::builtin_mesh(c.id);
        ASSERT_TRUE(shape && shape->has_uv);
        ASSERT_EQ(shape->uv.size(), 2 * shape->vertex_count());
        EXPECT_NEAR(*std::min_element(shape->uv.begin(), shape->uv.end()), 0.0, 1e-9);
        EXPECT_NEAR(*std::max_element(shape->uv.begin(), shape->uv.end()), 1.0, 1e-9);
    }
}

TEST(BundleBuiltIns, MeshesOutsideTheLoadedFilesFailNamingWhatIsMissing)
{
    TempDir dir;
    struct Case {
        json mesh;
        const char* error;
    };
    const std::vector<Case> cases = {
        {external_ref(1, 42), "maillage d'un fichier externe absent : archive:/cab-0123/cab-0123"},
        {external_ref(2, 10211), "maillage intégré de Unity inconnu : 10211"},
        {external_ref(5, 42), "maillage d'un fichier externe absent : (fichier n°5 non listé)"},
    };
    for (const Case& c : cases) {
        Built b = filter_of(c.mesh);
        EXPECT_EQ(failure_of([&] { assetbundle::bundle_to_glb(b.lb, dir / "out.glb"); }), c.error);
        EXPECT_FALSE(fs::exists(dir / "out.glb"));
    }
}
