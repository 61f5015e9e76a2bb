// Model assembly: child placement, tilt, measures, node naming, meta.json, staged failures,
// and real OBJ files converted end to end.
#include <cmath>

#include "convert/convert_util.h"
#include "support/support.h"

using namespace convert_test;
using namespace pipeline;
using testing_support::slurp;
using testing_support::model_from;
using testing_support::spit;
using testing_support::TempDir;
using testing_support::fixtures_dir;
using testing_support::TestServer;
using testing_support::validate_glb;

namespace {

// The point gets w = 1 so that the matrix's translation counts. The resulting w is dropped without
// a division, which is right for affine matrices such as placement and tilt.
glm::dvec3 apply(const glm::dmat4& m, glm::dvec3 p)
{
    const glm::dvec4 r = m * glm::dvec4(p, 1.0);
    return {r.x, r.y, r.z};
}

// Compares with a tolerance because the cosine of 90° is not exactly zero in doubles. The checks
// are not fatal, so all three axes are reported, each with the case's text.
void expect_near(glm::dvec3 a, glm::dvec3 b, const std::string& what)
{
    EXPECT_NEAR(a.x, b.x, 1e-12) << what;
    EXPECT_NEAR(a.y, b.y, 1e-12) << what;
    EXPECT_NEAR(a.z, b.z, 1e-12) << what;
}

tinygltf::Model read_glb(const fs::path& path) { return load_glb(slurp(path)); }

// Names of the nodes directly under the first root of the first scene, in file order. A file whose
// root is the mesh itself gives an empty list, and at() throws if the scene or node is absent.
std::vector<std::string> root_children(const tinygltf::Model& m)
{
    std::vector<std::string> names;
    const tinygltf::Node& root = m.nodes.at(std::size_t(m.scenes.at(0).nodes.at(0)));
    for (int c : root.children) names.push_back(m.nodes.at(std::size_t(c)).name);
    return names;
}

}  // namespace

// Pins the order in which a child's transform acts: scale, turn about Z, then X, then Y, then
// move. Keys left out of the JSON mean no change, so {} must act like the transform with every
// neutral value spelled out.
TEST(Placement, UnityMatrixOrderIsScaleZXYThenMove)
{
    struct Case {
        const char* transform;
        glm::dvec3 in, out;
    };
    // The third case tells the turn orders apart: Z first takes (1, 0, 0) to (0, 1, 0), then X
    // takes that to (0, 0, 1). With X first the point would end at (0, 1, 0). In the first case
    // the point turns to (0, 0, -1) and only then moves to (1, 0, -1).
    const Case cases[] = {
        {R"({"posX": 1, "rotY": 90})", {1, 0, 0}, {1, 0, -1}},
        {R"({"scaleX": 2, "rotZ": 90})", {1, 0, 0}, {0, 2, 0}},
        {R"({"rotX": 90, "rotZ": 90})", {1, 0, 0}, {0, 0, 1}},
        {R"({})", {1, 2, 3}, {1, 2, 3}},
        {R"({"posX": 0.0, "posY": 0.0, "posZ": 0.0, "rotX": 0.0, "rotY": 0.0, "rotZ": 0.0, "scaleX": 1.0,
             "scaleY": 1.0, "scaleZ": 1.0})",
         {-4, 5, 6},
         {-4, 5, 6}},
    };
    for (const Case& c : cases) expect_near(apply(_unity_matrix(common::parse_json(c.transform)), c.in), c.out, c.transform);
    // A number given as text is an error; it is neither converted nor replaced by the default.
    EXPECT_THROW(_unity_matrix(common::parse_json(R"({"rotY": "90"})")), std::runtime_error);

    // Tilt: Z first, then X, no Y.
    expect_near(apply(_bake_matrix(90, 90), {1, 0, 0}), {0, 0, 1}, "bake 90 90");
    // Exact equality, not a tolerance: an untilted model must keep its coordinates bit for bit,
    // which the flat.glb check below relies on.
    EXPECT_EQ(_bake_matrix(0, 0), glm::dmat4(1.0));
}

// The tests below read OBJ files and so go through the whole conversion.

class Assembly : public ::testing::Test {
protected:
    // Must stay declared before folder, whose initializer uses it: members are initialized in
    // declaration order.
    TempDir dir;
    fs::path folder = dir / "007_Tank";
    void SetUp() override { fs::create_directories(folder); }
    // Goes through OBJ text rather than handing over the ObjData, so the parser is part of what
    // each test covers.
    void write_obj(const std::string& name, const ObjData& o) { spit(folder / name, obj_text(o)); }
    // Runs the GLB validator on the file and shows its report when it refuses. The check is not
    // fatal, so the test goes on.
    void expect_valid(const fs::path& glb)
    {
        auto report = validate_glb(glb);
        EXPECT_TRUE(report.ok) << report.text;
    }
};

// The tilt must show up both in the returned measures and in the vertex positions of the file. The
// box is 1 wide, 2 high and 1 deep and stands on Y = 0, so a turn about X or Z changes its height
// or its lowest point.
TEST_F(Assembly, TiltIsBakedAndMeasured)
{
    write_obj("model.obj", box(-0.5, 0.5, 0, 2, -0.5, 0.5));
    struct Case {
        double rx, rz;
        std::array<double, 3> bbox;
        double miny;
    };
    // A turn of 90 about X maps (x, y, z) to (x, -z, y): Y now runs over -0.5..0.5 and Z over
    // 0..2, hence {1, 1, 2} and a lowest point of -0.5. A half turn about Z maps Y 0..2 to -2..0.
    // A full turn must come back to the start, up to rounding.
    const Case cases[] = {
        {0, 0, {1, 2, 1}, 0},
        {90, 0, {1, 1, 2}, -0.5},
        {0, 180, {1, 2, 1}, -2},
        {360, 0, {1, 2, 1}, 0},
    };
    for (const Case& c : cases) {
        const fs::path out = dir / "tilt.glb";
        ConvertResult r = convert_to_glb(folder, out, {}, nullptr, c.rx, c.rz);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.bbox[i], c.bbox[i], 1e-9) << c.rx << " " << c.rz;
        EXPECT_NEAR(r.miny, c.miny, 1e-9) << c.rx << " " << c.rz;
        EXPECT_FALSE(r.textured);
        // The file's geometry is the tilted one too.
        tinygltf::Model m = read_glb(out);
        // Without children the file has a single node. The bounds are then read from the POSITION
        // accessor, which ignores node transforms, so they match only if the vertices themselves
        // were turned.
        ASSERT_EQ(m.nodes.size(), 1u);
        const auto& pos = m.accessors.at(std::size_t(m.meshes.at(0).primitives.at(0).attributes.at("POSITION")));
        // Looser than the 1e-9 used for the measures, because the file stores positions as 32-bit
        // floats.
        EXPECT_NEAR(pos.minValues[1], c.miny, 1e-6);
        EXPECT_NEAR(pos.maxValues[1] - pos.minValues[1], c.bbox[1], 1e-6);
    }
    // Angles of exactly zero leave the coordinates bit for bit as read.
    expect_valid(dir / "tilt.glb");
    // Accessor 0 is taken to be the positions, compared component by component with what the
    // parser read. The parser holds doubles, so each is narrowed to float first; after that the
    // match must be exact.
    convert_to_glb(folder, dir / "flat.glb", {}, nullptr, 0.0, 0.0);
    auto flat = read_accessor(read_glb(dir / "flat.glb"), 0);
    ObjData read = _parse_obj(folder / "model.obj");
    ASSERT_EQ(flat.size(), read.vertices.size());
    for (std::size_t i = 0; i < flat.size(); ++i) EXPECT_EQ(flat[i], double(float(read.vertices[i]))) << i;
}

// Three children are declared but child1.obj is never written. The conversion must skip it without
// failing, and the later part must keep its own number instead of moving up.
TEST_F(Assembly, ChildrenBecomeNamedNodesWithGapsKept)
{
    write_obj("model.obj", box(0, 1, 0, 1, 0, 1));
    write_obj("child0.obj", box(0, 1, 0, 1, 0, 1));
    write_obj("child2.obj", quad());
    spit(folder / "child2_diffuse.png", png(std::vector<std::uint8_t>(4 * 4 * 3, 9), 4, 4, PNG_FORMAT_RGB));
    std::vector<ChildEntry> children(3);
    // idx gives the number in the node's name, and part_file points to a file for all three,
    // including the one that does not exist.
    for (int i = 0; i < 3; ++i) {
        children[std::size_t(i)].idx = i;
        children[std::size_t(i)].part_file = folder / ("child" + std::to_string(i) + ".obj");
    }
    children[0].transform = common::parse_json(R"({"posX": 10, "rotY": 90, "scaleY": 3})");
    children[0].color = common::parse_json(R"({"r": 0.5, "g": 0.5, "b": 0.5})");
    children[2].diffuse = folder / "child2_diffuse.png";
    children[2].transform = common::parse_json(R"({"posY": -5})");

    // The tilt of 90 about X applies to the whole scene after each child has been placed, not to
    // the body alone.
    ConvertResult r = convert_to_glb(folder, dir / "scene.glb", children, nullptr, 90, 0);
    EXPECT_TRUE(r.textured);  // the only texture is a child's
    expect_valid(dir / "scene.glb");
    tinygltf::Model m = read_glb(dir / "scene.glb");
    // part1 is left out and part2 is not renumbered, so a node name still leads back to the
    // child's position in the list.
    EXPECT_EQ(root_children(m), (std::vector<std::string>{"body", "part0", "part2"}));

    // Measures cover every part under placement and tilt: child0 spans X 10..11,
    // Y 0..3 (Z -1..0 after yaw 90), child2 sits at Y -5; the tilt (X 90) then maps
    // (x, y, z) to (x, -z, y).
    EXPECT_NEAR(r.bbox[0], 11.0, 1e-9);
    EXPECT_NEAR(r.bbox[1], 2.0, 1e-9);  // -z over [-1, 1]
    EXPECT_NEAR(r.bbox[2], 8.0, 1e-9);  // y over [-5, 3]
    // Height is -z after the tilt, so the lowest point comes from z = 1, which the body reaches.
    // The -5 of child2 now lies along Z and no longer counts as height.
    EXPECT_NEAR(r.miny, -1.0, 1e-9);

    // Every child missing: the scene holds the body alone.
    std::vector<ChildEntry> gone(2);
    gone[0].part_file = folder / "nope0.obj";
    gone[1].idx = 1;
    gone[1].part_file = folder / "nope1.obj";
    r = convert_to_glb(folder, dir / "alone.glb", gone, nullptr);
    // Here the body still hangs under a root node, unlike a conversion with an empty child list,
    // where the file has one node in all.
    EXPECT_EQ(root_children(read_glb(dir / "alone.glb")), std::vector<std::string>{"body"});
    EXPECT_FALSE(r.textured);
}

// Separates what a model survives from what fails it: an image that cannot be mapped is ignored,
// while a broken child image or a body without faces throws.
TEST_F(Assembly, BodyFailuresAndTextureRules)
{
    // Diffuse image but no texture coordinates: not textured.
    write_obj("model.obj", quad(false, false));
    // The body's image is not passed as an argument: the conversion finds it in the folder by its
    // name, whereas a child's image comes as a path in its ChildEntry.
    spit(folder / "diffuse.png", png(std::vector<std::uint8_t>(4 * 4 * 3, 9), 4, 4, PNG_FORMAT_RGB));
    EXPECT_FALSE(convert_to_glb(folder, dir / "a.glb", {}, nullptr).textured);

    // A child with a corrupt diffuse fails the whole model.
    write_obj("child0.obj", quad());
    spit(folder / "child0_diffuse.png", "garbage");
    std::vector<ChildEntry> kids(1);
    kids[0].part_file = folder / "child0.obj";
    kids[0].diffuse = folder / "child0_diffuse.png";
    // Compare with a child whose OBJ is absent, which is just skipped: once the part is there, an
    // unreadable image is an error for the whole model.
    EXPECT_THROW(convert_to_glb(folder, dir / "b.glb", kids, nullptr), std::runtime_error);

    // Positions only, no face.
    spit(folder / "model.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\n");
    // Three positions are valid OBJ lines, so the failure comes from having no face to draw. The
    // message is compared in full, and no output file may remain.
    try {
        convert_to_glb(folder, dir / "c.glb", {}, nullptr);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "OBJ sans géométrie");
    }
    EXPECT_FALSE(fs::exists(dir / "c.glb"));
}

// An export deflates the GLB from memory while the file is written: the sink sees the file's
// bytes, and a file that cannot be written still fails the model.
TEST_F(Assembly, SinkHasTheBytesOfTheFile)
{
    write_obj("model.obj", quad());
    std::string seen;
    // Copies the bytes, because a string_view does not own them and the comparison happens after
    // the conversion has returned.
    const GlbSink sink = [&](std::string_view glb) { seen = std::string(glb); };
    convert_to_glb(folder, dir / "s.glb", {}, nullptr, 0.0, 0.0, sink);
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(seen, testing_support::slurp(dir / "s.glb"));
    // The sink comes in addition to the file and does not replace it: the target folder does not
    // exist, so the conversion must still throw.
    EXPECT_THROW(convert_to_glb(folder, dir / "missing" / "s.glb", {}, nullptr, 0.0, 0.0, sink), std::runtime_error);
}

// Follows one catalogue entry from its URLs to the GLB, the returned ModelEntry and meta.json.
// Three failing entries then check that the StagedFailure names the step that broke.
TEST_F(Assembly, DownloadAndConvertEndToEnd)
{
    TestServer server;
    server.serve("/m.obj", obj_text(quad()));
    server.serve("/d.png", png(rgba_with_alpha(10, 10, 50, 0), 10, 10, PNG_FORMAT_RGBA));
    server.serve("/c.obj", obj_text(box(0, 1, 0, 1, 0, 1)));
    server.serve("/empty.obj", "# nothing\nv 0 0 0\n");
    const fs::path glb_dir = dir / "glb";
    fs::create_directories(glb_dir);

    // The child has an empty diffuse and a null color, which must both be accepted as "none". The
    // nickname carries an apostrophe and an accent to test the text of meta.json.
    json model = {{"nickname", "Char d'assaut Éclaireur"},
                 {"mesh", server.url("/m.obj")},
                 {"diffuse", server.url("/d.png")},
                 {"color", nullptr},
                 {"children", json::array({{{"mesh", server.url("/c.obj")}, {"diffuse", ""}, {"color", nullptr},
                                            {"transform", {{"posX", 2.0}}}}})}};
    const common::ModelEntry entry = download_and_convert_mesh(model_from(model), folder, glb_dir, testing_support::quiet_job());
    // The GLB takes its name from the model's folder, not from the nickname.
    EXPECT_EQ(entry.glb, "007_Tank.glb");
    EXPECT_EQ(entry.nickname, "Char d'assaut Éclaireur");
    EXPECT_TRUE(entry.textured);
    // The child's unit cube is moved by 2 and spans X 2..3, so the whole model is 3 wide from the
    // body's edge at 0. These values are exact in doubles, so plain equality works.
    EXPECT_EQ(entry.bbox, (std::array<double, 3>{3.0, 1.0, 1.0}));
    EXPECT_TRUE(entry.missing_parts.empty());
    // Compared as text, so the spacing and the unescaped UTF-8 accent matter too.
    EXPECT_EQ(slurp(folder / "meta.json"), "{\"nicknames\": [\"Char d'assaut Éclaireur\"]}");
    expect_valid(glb_dir / "007_Tank.glb");
    EXPECT_EQ(root_children(read_glb(glb_dir / "007_Tank.glb")), (std::vector<std::string>{"body", "part0"}));

    // No geometry: stage "convert", and meta.json is there all the same.
    const fs::path empty = dir / "008_Empty";
    try {
        download_and_convert_mesh(model_from({{"mesh", server.url("/empty.obj")}}), empty, glb_dir, testing_support::quiet_job());
        FAIL() << "no error";
    } catch (const common::StagedFailure& e) {
        EXPECT_EQ(e.stage, common::Stage::convert);
        EXPECT_STREQ(e.what(), "OBJ sans géométrie");
    }
    // The test never creates this folder: the call does, and it writes meta.json before
    // converting. A model without a nickname gets an empty string in the list.
    EXPECT_EQ(slurp(empty / "meta.json"), "{\"nicknames\": [\"\"]}");

    // A mesh that cannot be fetched: stage "download".
    server.status("/gone.obj", 404);
    try {
        download_and_convert_mesh(model_from({{"mesh", server.url("/gone.obj")}}), dir / "009_Gone", glb_dir, testing_support::quiet_job());
        FAIL() << "no error";
    } catch (const common::StagedFailure& e) {
        EXPECT_EQ(e.stage, common::Stage::download);
    }
    // An empty mesh URL downloads nothing; the missing model.obj fails the conversion.
    try {
        // No request can fail here, so the error is expected from the conversion stage and not
        // from the download.
        download_and_convert_mesh(model_from({{"mesh", ""}}), dir / "010_None", glb_dir, testing_support::quiet_job());
        FAIL() << "no error";
    } catch (const common::StagedFailure& e) {
        EXPECT_EQ(e.stage, common::Stage::convert);
    }
}

// Converts OBJ files from the fixtures and compares each GLB with what _parse_obj reads from the
// same source, so no vertex count or size has to be written down here.
TEST(RealObj, TestDataModelsConvertAndValidate)
{
    TempDir dir;
    struct Case {
        fs::path obj;
        std::optional<fs::path> diffuse;
        bool textured;
    };
    const fs::path objdir = fixtures_dir() / "obj";
    const Case cases[] = {
        {objdir / "two-hexes-model.obj", objdir / "two-hexes-example.png", true},
        {objdir / "terrain_hill_gentle_large.obj", std::nullopt, false},
        {objdir / "two-hexes-collision.obj", std::nullopt, false},
        {fixtures_dir() / "assimp" / "spider.obj", fixtures_dir() / "assimp" / "SpiderTex.jpg", true},
    };
    for (const Case& c : cases) {
        // An absent fixture counts as a failure, not as a skip, and the loop goes on to the other
        // models.
        if (!fs::exists(c.obj)) {
            ADD_FAILURE() << "missing " << c.obj;
            continue;
        }
        const fs::path folder = dir / c.obj.stem();
        fs::create_directories(folder);
        // The conversion receives only the folder, so the copies must bear the names it looks for:
        // model.obj, and diffuse with the image's own extension.
        fs::copy_file(c.obj, folder / "model.obj");
        if (c.diffuse) fs::copy_file(*c.diffuse, folder / ("diffuse" + c.diffuse->extension().string()));
        const fs::path out = dir / (c.obj.stem().string() + ".glb");
        ConvertResult r = convert_to_glb(folder, out, {}, nullptr);
        EXPECT_EQ(r.textured, c.textured) << c.obj;
        auto report = validate_glb(out);
        EXPECT_TRUE(report.ok) << c.obj << ": " << report.text;

        // Counts and bounds agree with the reader's own view of the file.
        ObjData o = _parse_obj(c.obj);
        tinygltf::Model m = load_glb(slurp(out));
        const auto& prim = m.meshes.at(0).primitives.at(0);
        const auto& pos = m.accessors.at(std::size_t(prim.attributes.at("POSITION")));
        EXPECT_EQ(pos.count, o.vertex_count()) << c.obj;
        EXPECT_EQ(m.accessors.at(std::size_t(prim.indices)).count, o.faces.size()) << c.obj;
        // The limits start far outside any real coordinate so that the first vertex replaces both.
        // Coordinates are stored flat as x, y, z, so starting at 1 and stepping by 3 visits the Y
        // values.
        double lo = 1e300, hi = -1e300;
        for (std::size_t i = 1; i < o.vertices.size(); i += 3) {
            lo = std::min(lo, o.vertices[i]);
            hi = std::max(hi, o.vertices[i]);
        }
        EXPECT_NEAR(r.miny, lo, 1e-9) << c.obj;
        EXPECT_NEAR(r.bbox[1], hi - lo, 1e-9) << c.obj;
        EXPECT_NEAR(pos.minValues[1], float(lo), 1e-6) << c.obj;
        EXPECT_EQ(prim.attributes.count("TEXCOORD_0"), c.textured ? 1u : 0u) << c.obj;
    }
}

// A whole faction export over real OBJ and image files served on the loopback: every GLB of
// the ZIP passes the validator, and child parts are nodes named after their position.
TEST(FactionExport, RealModelsZipValidGlbs)
{
    TempDir dir;
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "tmp");
    TestServer srv;
    const fs::path objdir = fixtures_dir() / "obj";
    const fs::path assimp = fixtures_dir() / "assimp";
    srv.serve("/hexes.obj", slurp(objdir / "two-hexes-model.obj"), "text/plain");
    srv.serve("/hexes.png", slurp(objdir / "two-hexes-example.png"), "image/png");
    srv.serve("/hill.obj", slurp(objdir / "terrain_hill_gentle_large.obj"), "text/plain");
    srv.serve("/spider.obj", slurp(assimp / "spider.obj"), "text/plain");
    srv.serve("/spider.jpg", slurp(assimp / "SpiderTex.jpg"), "image/jpeg");
    srv.status("/gone.obj", 404);

    // An empty diffuse stays empty instead of becoming the server's base URL, so the child has no
    // image. Every child made here has a color, with or without an image.
    auto child = [&](const std::string& mesh, const std::string& diffuse, const json& transform) {
        return json{{"mesh", srv.url(mesh)}, {"collider", ""}, {"diffuse", diffuse.empty() ? "" : srv.url(diffuse)},
                    {"normal", ""}, {"color", {{"r", 0.2}, {"g", 0.4}, {"b", 0.6}}}, {"transform", transform}};
    };
    // The second child of Hexes answers 404, so the export meets a missing part in the middle of
    // the list.
    json models = json::array({
        {{"nickname", "Hexes"}, {"mesh", srv.url("/hexes.obj")}, {"diffuse", srv.url("/hexes.png")},
         {"children", json::array({child("/spider.obj", "/spider.jpg", {{"posY", 1.0}, {"rotY", 90.0}}),
                                   child("/gone.obj", "", json::object()),
                                   child("/hill.obj", "", {{"scaleX", 2.0}, {"rotZ", 45.0}})})}},
        {{"nickname", "Spider"}, {"mesh", srv.url("/spider.obj")}, {"diffuse", srv.url("/spider.jpg")}},
        {{"nickname", "Hill"}, {"mesh", srv.url("/hill.obj")}, {"color", {{"r", 0.5}, {"g", 0.5}, {"b", 0.5}}}},
    });
    spit(dir / "data" / "forceorg_catalogue.json",
         json{{"system", "wh40k-10e"}, {"factions", {{"Terrain", {{"models", models}}}}}}.dump());
    const fs::path zip = dir / "terrain.zip";
    // Runs the command-line program as its own process. The environment points its catalogue and
    // temporary files into the test's folder, away from the user's.
    auto r = testing_support::run_command(
        {testing_support::cli_path(), "models", "forceorg", "Terrain", "-o", zip.string(), "--workdir", (dir / "w").string()},
        {{"TESSELBOX_DATA_DIR", (dir / "data").string()}, {"TMPDIR", (dir / "tmp").string()}}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    auto entries = testing_support::read_zip(zip);
    // The manifest comes first, then one GLB per model in catalogue order. Entry i therefore
    // matches manifest["models"][i - 1].
    ASSERT_EQ(entries.size(), 4u);
    json manifest = json::parse(entries[0].data);
    // A part that could not be fetched does not count as a skipped model: Hexes is still exported,
    // without that part.
    EXPECT_TRUE(manifest["skipped"].empty()) << manifest.dump(1);
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const fs::path glb = dir / ("e" + std::to_string(i) + ".glb");
        spit(glb, entries[i].data);
        auto report = validate_glb(glb);
        EXPECT_TRUE(report.ok) << entries[i].name << ": " << report.text;
    }
    EXPECT_EQ(entries[1].name, "models/000_Hexes.glb");
    tinygltf::Model hexes = load_glb(entries[1].data);
    EXPECT_EQ(root_children(hexes), (std::vector<std::string>{"body", "part0", "part2"}));
    EXPECT_EQ(hexes.images.size(), 2u);  // the hexes' PNG and the spider's JPEG
    EXPECT_EQ(manifest["models"][0]["textured"], true);
    EXPECT_EQ(manifest["models"][0]["blend"].get<std::string>().empty(), false);
    EXPECT_EQ(manifest["models"][2]["textured"], false);
    tinygltf::Model hill = load_glb(entries[3].data);
    // Hill has a color and no image: the color is written as a vertex attribute, and the manifest
    // reports the model as untextured.
    EXPECT_EQ(hill.meshes.at(0).primitives.at(0).attributes.count("COLOR_0"), 1u);
}
