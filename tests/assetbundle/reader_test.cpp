// The bundle reader and the conversion over four real Tabletop Simulator bundles (Unity 2019.1
// and Unity 6000.3): container, objects, meshes, textures, and the GLB of each.
#include <algorithm>
#include <cmath>

#include "assetbundle/bundle_util.h"
#include "convert/convert.h"
#include "convert/convert_util.h"
#include "support/support.h"

using namespace assetbundle;
using testing_support::fixtures_dir;
using testing_support::slurp;
using testing_support::TempDir;

namespace {

fs::path bundle(const std::string& name) { return fixtures_dir() / "bundles" / (name + ".unity3d"); }

// Expected numbers of "v", "vt" and "f" lines in the mesh's OBJ text. Normals have no field
// because the test expects as many as v.
struct MeshCounts {
    std::string name;
    std::size_t v, vt, f;
};

// The mean runs over raw channel values from 0 to 255, so a wrong decoder or swapped channels show
// up without a reference image being stored.
struct TextureFacts {
    std::string name;
    int format, width, height;
    std::array<double, 4> mean;  // mean R, G, B, A over the image
};

// With parts at 0, the fields textured, lo and hi are not consulted.
struct RealBundle {
    std::string file;
    std::uint32_t format;
    std::string revision;
    std::size_t objects;
    std::vector<MeshCounts> meshes;
    std::vector<TextureFacts> textures;
    int parts;                 // parts of the GLB; 0: the conversion fails
    bool textured;
    std::array<double, 3> lo;  // GLB bounds, to 0.01
    std::array<double, 3> hi;
};

const std::vector<RealBundle>& real_bundles()
{
    // Parts do not follow from the number of meshes: two meshes give four parts in the lancer
    // bundle and one in roughgrass. The first bundle holds a texture but its mesh has no
    // coordinates (vt is 0), hence textured is false.
    static const std::vector<RealBundle> all = {
        {"terrain_hill_gentle_large", 8, "6000.3.3f1", 12,
         {{"terrain_hill_gentle_large", 48, 0, 46}},
         {{"HillGentle", 10, 256, 256, {99.5, 159.5, 78.6, 255}}},
         1, false, {-0.265, -0.010, -0.258}, {0.243, 0.006, 0.236}},
        {"english_subgeneral_lancer_02", 8, "6000.3.3f1", 34,
         {{"Subgeneral_Lancer_1", 7018, 7018, 10000}, {"Base", 24, 24, 12}},
         {{"MetallicLead", 10, 256, 256, {148.1, 148.2, 155.9, 255}}, {"BaseFlock", 10, 256, 256, {68.0, 105.9, 54.9, 255}}},
         4, true, {-20.619, -2, -15}, {20.294, 16, 15}},
        {"roughgrass", 6, "2019.1.0f2", 23,
         {{"Rough_Grass_Desktop_Cluster_LOD1", 200, 200, 120}, {"Rough_Grass_Desktop_Cluster_LOD0", 720, 720, 720}},
         {{"Rough_Grass_Desktop_Cluster_Atlas", 12, 1024, 2048, {122.2, 131.4, 84.9, 32.4}}},
         1, true, {-1.812, -0.020, -1.792}, {1.816, 1.233, 1.604}},  // its LOD 0 only, at the root's place
        {"stars", 6, "2019.1.0f2", 8, {}, {{"AS_star", 12, 64, 64, {41.2, 39.0, 38.9, 253.9}}}, 0, false, {}, {}},
    };
    return all;
}

// Returns the first match in object order; a missing m_Name counts as empty. *file is written only
// on a match, and callers need it because the exporters take the file index along with the value.
const json* find_named(LoadedBundle& lb, const std::string& type, const std::string& name, int* file)
{
    for (const Asset& a : lb.objects) {
        if (a.type != type) continue;
        const ReadObject r = read_object(lb, a);
        if (r.value->value("m_Name", "") == name) {
            *file = a.file;
            return r.value;
        }
    }
    return nullptr;
}

// Tags carry their trailing space, so "v " does not count "vt " or "vn " lines.
std::size_t lines_starting(const std::string& text, std::string_view tag)
{
    std::size_t n = 0, p = 0;
    while (p < text.size()) {
        // The last line may lack a newline: find then gives npos, min turns it into the text's
        // size, and p = e + 1 ends the loop. For "v 1\nvt 0", e is 3 and then 8.
        const std::size_t e = std::min(text.find('\n', p), text.size());
        if (std::string_view(text).substr(p, e - p).starts_with(tag)) ++n;
        p = e + 1;
    }
    return n;
}

}  // namespace

TEST(BundleReader, RealBundlesReadAndConvert)
{
    for (const RealBundle& rb : real_bundles()) {
        SCOPED_TRACE(rb.file);
        LoadedBundle lb = load_bundle(bundle(rb.file));

        // Container: one serialized file and its .resS resource.
        EXPECT_EQ(lb.bundle.format, rb.format);
        EXPECT_EQ(lb.bundle.unity_revision, rb.revision);
        // Fatal, because the next line indexes both nodes.
        ASSERT_EQ(lb.bundle.nodes.size(), 2u);
        EXPECT_EQ(lb.bundle.nodes[1].path, lb.bundle.nodes[0].path + ".resS");
        ASSERT_EQ(lb.files.size(), 1u);
        EXPECT_EQ(lb.files[0].unity_version, rb.revision);

        // Objects: every one is read through its type tree; path ids are unique.
        EXPECT_EQ(lb.objects.size(), rb.objects);
        std::vector<std::int64_t> ids;
        for (const Asset& a : lb.objects) {
            EXPECT_FALSE(a.type.empty());
            EXPECT_TRUE(read_object(lb, a).value->is_object()) << a.type;
            ids.push_back(a.path_id);
        }
        // Sorting brings equal ids side by side, which is the only kind of duplicate adjacent_find
        // can see.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());

        for (const MeshCounts& mc : rb.meshes) {
            int file = 0;
            const json* mesh = find_named(lb, "Mesh", mc.name, &file);
            ASSERT_NE(mesh, nullptr) << mc.name;
            const std::string obj = export_obj(lb, file, *mesh);
            EXPECT_EQ(lines_starting(obj, "v "), mc.v) << mc.name;
            EXPECT_EQ(lines_starting(obj, "vt "), mc.vt) << mc.name;
            EXPECT_EQ(lines_starting(obj, "vn "), mc.v) << mc.name;
            EXPECT_EQ(lines_starting(obj, "f "), mc.f) << mc.name;
        }
        for (const TextureFacts& tf : rb.textures) {
            int file = 0;
            const json* tex = find_named(lb, "Texture2D", tf.name, &file);
            ASSERT_NE(tex, nullptr) << tf.name;
            EXPECT_EQ(tex->value("m_TextureFormat", 0), tf.format);
            const pipeline::Image img = decode_texture(lb, file, *tex);
            EXPECT_EQ(img.width, tf.width);
            EXPECT_EQ(img.height, tf.height);
            // Fatal, since the sums below step through the pixels four bytes at a time.
            ASSERT_EQ(img.channels, 4);
            std::array<double, 4> mean{};
            const std::size_t n = img.pixels.size() / 4;
            for (std::size_t i = 0; i < n; ++i)
                for (int c = 0; c < 4; ++c) mean[std::size_t(c)] += img.pixels[4 * i + std::size_t(c)];
            for (int c = 0; c < 4; ++c) EXPECT_NEAR(mean[std::size_t(c)] / double(n), tf.mean[std::size_t(c)], 0.2) << c;
        }

        TempDir dir;
        const fs::path out = dir / "out.glb";
        // Such a bundle still had its container, objects and textures checked above; only the
        // conversion must fail.
        if (rb.parts == 0) {
            try {
                bundle_to_glb(bundle(rb.file), out);
                ADD_FAILURE() << "conversion expected to fail";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "AssetBundle sans maillage exploitable");
            }
            continue;
        }
        EXPECT_EQ(bundle_to_glb(bundle(rb.file), out), rb.textured);
        const auto report = testing_support::validate_glb(out);
        EXPECT_TRUE(report.ok) << report.text;
        const tinygltf::Model m = convert_test::load_glb(slurp(out));
        EXPECT_EQ(m.meshes.size(), std::size_t(rb.parts));
        // Starting values lie far outside any expected coordinate, so the first part replaces them
        // all.
        std::array<double, 3> lo{1e30, 1e30, 1e30}, hi{-1e30, -1e30, -1e30};
        int textured_parts = 0;
        for (const auto& mesh : m.meshes) {
            const auto& p = mesh.primitives.at(0);
            // Bounds are those the accessors declare, with no node transform applied. They match
            // only if the vertices themselves are already in their final place.
            const auto& acc = m.accessors.at(std::size_t(p.attributes.at("POSITION")));
            for (int d = 0; d < 3; ++d) {
                lo[std::size_t(d)] = std::min(lo[std::size_t(d)], acc.minValues.at(std::size_t(d)));
                hi[std::size_t(d)] = std::max(hi[std::size_t(d)], acc.maxValues.at(std::size_t(d)));
            }
            if (p.attributes.count("TEXCOORD_0")) ++textured_parts;
        }
        for (int d = 0; d < 3; ++d) {
            EXPECT_NEAR(lo[std::size_t(d)], rb.lo[std::size_t(d)], 0.01) << d;
            EXPECT_NEAR(hi[std::size_t(d)], rb.hi[std::size_t(d)], 0.01) << d;
        }
        // Texture coordinates in the GLB must go together with the returned flag: at least one
        // part has them when a texture was used, none otherwise.
        EXPECT_EQ(textured_parts > 0, rb.textured);
    }
}

TEST(BundleReader, MeshesFromMemoryEqualTheirOBJTextRead)
{
    // Every mesh of every real bundle: the arrays built straight from the vertex and index data
    // are what the OBJ reader makes of the mesh's OBJ text, vertex for vertex, to the float.
    TempDir dir;
    std::size_t meshes = 0;
    for (const RealBundle& rb : real_bundles()) {
        LoadedBundle lb = load_bundle(bundle(rb.file));
        for (const Asset& a : lb.objects) {
            if (a.type != "Mesh") continue;
            const ReadObject r = read_object(lb, a);
            SCOPED_TRACE(rb.file + " / " + r.value->value("m_Name", ""));
            // One file serves for all meshes, so each comparison has to follow its own export
            // directly.
            testing_support::spit(dir / "mesh.obj", export_obj(lb, a.file, *r.value));
            const pipeline::ObjData mem = mesh_obj(lb, a.file, *r.value);
            // Without this, two empty results would compare as equal.
            EXPECT_FALSE(mem.empty());
            bundle_test::expect_same_obj(mem, dir / "mesh.obj");
            ++meshes;
        }
    }
    // Guards against a loop that finds nothing and passes. It counts every Mesh object in the
    // bundles, so it is higher than the five meshes named in the table.
    EXPECT_EQ(meshes, 7u);
}
