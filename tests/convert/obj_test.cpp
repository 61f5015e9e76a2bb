// OBJ reader: triangulation, de-duplication, index resolution, attributes present, number
// syntax, failures with their line, identity hints and image lookup.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "convert/convert.h"
#include "support/support.h"

namespace {

using pipeline::ObjData;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing_support::TempDir;

namespace fs = std::filesystem;

// The real OBJ samples.
fs::path obj_dir() { return testing_support::fixtures_dir() / "obj"; }

// A file is read in pieces of about `piece` bytes (0: as an export reads it). The results must
// not depend on the cut: 1 puts every line in a piece of its own.
constexpr std::size_t CUTS[] = {0, 1, 13};

ObjData parse_text(const std::string& text, std::size_t piece = 0)
{
    TempDir dir;
    testing_support::spit(dir / "m.obj", text);
    return pipeline::_parse_obj(dir / "m.obj", piece);
}

std::string parse_error(const std::string& text, std::size_t piece = 0)
{
    try {
        parse_text(text, piece);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no failure)";
}

// The x coordinate of every output vertex: the tests write "v k ..." on the k-th position line.
std::vector<double> xs(const ObjData& d)
{
    std::vector<double> out;
    for (std::size_t i = 0; i < d.vertex_count(); ++i) out.push_back(d.vertices[3 * i]);
    return out;
}

const std::string V4 = "v 1 0 0\nv 2 0 0\nv 3 0 0\nv 4 0 0\n";
const std::string V5 = V4 + "v 5 0 0\n";

struct Case {
    const char* name;
    std::string text;
    std::vector<double> xs;               // x of each output vertex
    std::vector<std::uint32_t> faces;
    std::vector<double> uv;               // empty: no texture coordinates
    std::vector<double> normals;          // empty: no normals
};

TEST(ObjParse, TableOfShapes)
{
    const std::vector<Case> cases = {
        {"quad", V4 + "f 1 2 3 4\n", {1, 2, 3, 4}, {0, 1, 2, 0, 2, 3}, {}, {}},
        {"five corners", V5 + "f 1 2 3 4 5\n", {1, 2, 3, 4, 5}, {0, 1, 2, 0, 2, 3, 0, 3, 4}, {}, {}},
        {"two-corner face adds no vertex", V4 + "f 1 2\nf 3 2 1\n", {3, 2, 1}, {0, 1, 2}, {}, {}},
        {"shared triples", V4 + "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n", {1, 2, 3, 4},
         {0, 1, 2, 0, 2, 3}, {0, 0, 1, 0, 1, 1, 0, 1}, {}},
        {"seam splits a position", V4 + "vt 0 0\nvt 1 0\nf 1/1 2/1 3/1\nf 1/2 3/1 4/1\n", {1, 2, 3, 1, 4},
         {0, 1, 2, 3, 2, 4}, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, {}},
        {"negative indices count from the end of the file", "v 1 0 0\nv 2 0 0\nv 3 0 0\nv 4 0 0\nf -3 -2 -1\nv 5 0 0\nv 6 0 0\n",
         {4, 5, 6}, {0, 1, 2}, {}, {}},
        {"same position written two ways stays two vertices", V4 + "f 1 2 3\nf -4 3 2\n", {1, 2, 3, 1}, {0, 1, 2, 3, 2, 1},
         {}, {}},
        {"texture on some corners, others (0, 0)", V4 + "vt 0.5 0.25\nvt 0.75 1\nf 1/1 2 3/2\nf 2/0 3/2 4\n",
         {1, 2, 3, 4}, {0, 1, 2, 1, 2, 3}, {0.5, 0.25, 0, 0, 0.75, 1, 0, 0}, {}},
        {"one face without normals drops them all", V4 + "vn 0 0 1\nf 1//1 2//1 3//1\nf 1 3 4\n", {1, 2, 3, 1, 3, 4},
         {0, 1, 2, 3, 4, 5}, {}, {}},
        {"normals on every corner", V4 + "vn 0 0 1\nvn 0 1 0\nf 1//1 2//2 3//-1\n", {1, 2, 3}, {0, 1, 2}, {},
         {0, 0, 1, 0, 1, 0, 0, 1, 0}},
        {"texture indices without vt lines are never resolved", V4 + "f 1/7 2/-8 3/9\n", {1, 2, 3}, {0, 1, 2}, {}, {}},
        {"normal indices are not resolved when one corner lacks one", V4 + "vn 0 0 1\nf 1//9 2//9 3\n", {1, 2, 3}, {0, 1, 2}, {},
         {}},
        {"keyword followed by a tab is no keyword", "v\t9 9 9\n" + V4 + "f\t1 2 3\nf 1 2 3\n", {1, 2, 3}, {0, 1, 2},
         {}, {}},
        {"indented keyword is no keyword", V4 + " f 1 2 3\nf 2 3 4\n", {2, 3, 4}, {0, 1, 2}, {}, {}},
        {"comment after a position", "v 1 0 0 # first\nv 2 0 0 1 0.5 0.5 0.5\nv 3 0 0\nf 1 2 3\n", {1, 2, 3},
         {0, 1, 2}, {}, {}},
        {"carriage returns only", "v 1 0 0\rv 2 0 0\rv 3 0 0\rf 1 2 3", {1, 2, 3}, {0, 1, 2}, {}, {}},
        {"mixed line ends", "v 1 0 0\r\nv 2 0 0\rv 3 0 0\n\r\nf 1 2 3\r", {1, 2, 3}, {0, 1, 2}, {}, {}},
        {"runs of white space", "v  1\t0 \x0b 0\nv\xa0" "5 5 5\nv 2\xa0" "0\x85" "0\nv 3 0 0\nf  1 \t 2\f3   \n",
         {1, 2, 3}, {0, 1, 2}, {}, {}},
        {"corner forms and ignored fourth part", V4 + "vt 0 0\nvn 0 0 1\nf 1/1/1 2/1/1/junk 3/+1/01\nf 1/+1/01 2/1/1 3/1/1\n",
         {1, 2, 3}, {0, 1, 2, 0, 1, 2}, {0, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 1, 0, 0, 1}},
        {"short position line not used", "v 1 2\n" + V4 + "f 2 3 4\n", {1, 2, 3}, {0, 1, 2}, {}, {}},
        {"huge texture index without vt lines", V4 + "f 1/99999999999 2/99999999999999999999999 3\n", {1, 2, 3},
         {0, 1, 2}, {}, {}},
        {"no face at all", V4 + "vt 0 0\nvn 0 0 1\n", {}, {}, {}, {}},
        {"empty file", "", {}, {}, {}, {}},
    };
    for (const Case& c : cases)
    for (std::size_t piece : CUTS) {
        SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
        ObjData d;
        ASSERT_NO_THROW(d = parse_text(c.text, piece));
        EXPECT_THAT(xs(d), ElementsAreArray(c.xs));
        EXPECT_THAT(d.faces, ElementsAreArray(c.faces));
        EXPECT_EQ(d.has_uv, !c.uv.empty());
        EXPECT_THAT(d.uv, ElementsAreArray(c.uv));
        EXPECT_EQ(d.has_normals, !c.normals.empty());
        EXPECT_THAT(d.normals, ElementsAreArray(c.normals));
        EXPECT_EQ(d.empty(), c.faces.empty());
    }
}

TEST(ObjParse, NumberSyntax)
{
    ObjData d = parse_text(
        "v 1e-3 -.5 +2\n"
        "v 0.1 2.345678 -0.000000\n"
        "v 1_000.5 1E+2 5.\n"
        "v 0.30000000000000004441 123456789012345678901234567890 9007199254740993\n"
        "v 1e400 -1e400 1e-400\n"
        "v 4.9e-324 2e-324 -1.7976931348623157e308\n"
        "v inf -Infinity NaN\n"
        "f 1 2 3\nf 4 5 6\nf 7 1 2\n");
    ASSERT_EQ(d.vertex_count(), 7u);
    const double inf = std::numeric_limits<double>::infinity();
    auto v = [&](int i) { return std::vector<double>(d.vertices.begin() + 3 * i, d.vertices.begin() + 3 * i + 3); };
    EXPECT_THAT(v(0), ElementsAre(1e-3, -0.5, 2.0));
    EXPECT_THAT(v(1), ElementsAre(0.1, 2.345678, 0.0));
    EXPECT_TRUE(std::signbit(d.vertices[5]));  // "-0.000000" keeps its sign
    EXPECT_THAT(v(2), ElementsAre(1000.5, 100.0, 5.0));
    EXPECT_THAT(v(3), ElementsAre(0.30000000000000004441, 123456789012345678901234567890.0, 9007199254740992.0));
    EXPECT_THAT(v(4), ElementsAre(inf, -inf, 0.0));
    EXPECT_THAT(v(5), ElementsAre(4.9e-324, 0.0, -1.7976931348623157e308));
    EXPECT_EQ(d.vertices[18], inf);
    EXPECT_EQ(d.vertices[19], -inf);
    EXPECT_TRUE(std::isnan(d.vertices[20]));
}

TEST(ObjParse, FailuresNameTheProblemAndLine)
{
    const std::string V3 = "v 1 0 0\nv 2 0 0\nv 3 0 0\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"v 1 abc 3\n", "OBJ invalide ligne 1 : nombre illisible « abc »"},
        {"v 1 2 3 4 abc\nv 1 2 abc 4\n", "ligne 2 : nombre illisible « abc »"},
        {"vt 0.5 0.5 z\nvt 0.5 z\n", "ligne 2 : nombre illisible « z »"},  // third coordinate never read
        {"vn 1 2 3e\n", "ligne 1 : nombre illisible « 3e »"},
        {"v 1 2 0x10\n", "nombre illisible « 0x10 »"},
        {"v 1 2 nan(1)\n", "nombre illisible « nan(1) »"},
        {"v 1 2 --3\n", "nombre illisible « --3 »"},
        {"v 1 2 1__0\n", "nombre illisible « 1__0 »"},
        // A NUL in a field is shown, not taken for the end of the message.
        {std::string("v 1 2 3\0" "4\n", 10), "ligne 1 : nombre illisible « 3\\x004 »"},
        {V3 + "f 1 2 x\n", "OBJ invalide ligne 4 : indice illisible « x »"},
        {V3 + "f 1 2 3 # comment\n", "ligne 4 : indice illisible « # »"},
        {V3 + "f 1 2 3.0\n", "indice illisible « 3.0 »"},
        {V3 + "f 1/a/1 2 3\n", "indice illisible « a »"},
        {V3 + "f 1/1/1/x 2 3x/1\n", "indice illisible « 3x »"},
        {V3 + "f 1 2 /1/1\n", "ligne 4 : coin sans indice de position « /1/1 »"},
        {V3 + "f 1 2 3\n\nf 0 1 2\n", "ligne 6 : indice de position 0 hors limites (le fichier a 3 positions)"},
        {V3 + "f 1 2 4\n", "ligne 4 : indice de position 4 hors limites"},
        {V3 + "f -4 2 3\n", "indice de position -4 hors limites"},
        {"f 1 2 3\nv 1 0 0\n", "ligne 1 : indice de position 2 hors limites (le fichier a 1 position)"},
        {V3 + "f 1 2 99999999999999999999\n", "indice de position 9223372036854775807 hors limites"},
        {V3 + "vt 0 0\nf 1/1 2/1 3/2\n", "ligne 5 : indice de coordonnée de texture 2 hors limites"},
        {V3 + "vn 0 0 1\nf 1//1 2//1 3//-2\n", "ligne 5 : indice de normale -2 hors limites"},
        {"v 1 2\n" + V3 + "f 1 2 3\n", "ligne 1 : position incomplète (2 nombres au lieu de 3)"},
        {V3 + "vt 0.5\nf 1/1 2 3\n", "ligne 4 : coordonnée de texture incomplète (1 nombre au lieu de 2)"},
        {V3 + "vn \nf 1//1 2//1 3//1\n", "ligne 4 : normale incomplète (0 nombre au lieu de 3)"},
        // Every line is read before any index is resolved.
        {"f 9 9 9\nv 1 x 3\n", "ligne 2 : nombre illisible « x »"},
        {"v 1 0 0\r\nv 2 0 0\rv x 0 0\n", "ligne 3 : nombre illisible"},
    };
    for (const auto& [text, message] : cases)
        for (std::size_t piece : CUTS) EXPECT_THAT(parse_error(text, piece), HasSubstr(message)) << text << piece;
}

TEST(ObjParse, ShortLinesOnlyFailWhenUsed)
{
    // A short texture line with no texture coordinates present, a short normal line with normals
    // dropped: both unused.
    ObjData d = parse_text("v 1 0 0\nv 2 0 0\nv 3 0 0\nvt 0.5\nvn 1\nf 1 2 3//1\n");
    EXPECT_EQ(d.vertex_count(), 3u);
    EXPECT_FALSE(d.has_uv);
    EXPECT_FALSE(d.has_normals);
}

TEST(ObjParse, MissingFileNamesIt)
{
    TempDir dir;
    try {
        pipeline::_parse_obj(dir / "absent.obj");
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("absent.obj"));
        EXPECT_THAT(e.what(), HasSubstr("Impossible d'ouvrir"));
    }
    try {
        pipeline::_parse_obj(dir.path);  // a folder opens but cannot be read
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(dir.path.string()));
    }
}

TEST(ObjParse, LongLinesAndManyPieces)
{
    // Lines longer than a piece and a file of many pieces, with a "\r\n" falling on every
    // possible cut somewhere.
    std::string text = "# " + std::string(3 << 20, 'x') + "\r\n";
    std::size_t n = 40000;
    for (std::size_t i = 1; i <= n; ++i) text += "v " + std::to_string(i) + " 0.5 -0.25\r\n";
    for (std::size_t i = 1; i + 2 <= n; i += 2)
        text += "f " + std::to_string(i) + " " + std::to_string(i + 1) + " " + std::to_string(i + 2) + "\r\n";
    text += "f 1 2 x";
    for (std::size_t piece : {std::size_t(0), std::size_t(4093)}) {
        EXPECT_THAT(parse_error(text, piece),
                    HasSubstr("ligne " + std::to_string(n + n / 2 + 1) + " : indice illisible"));
        ObjData d = parse_text(text.substr(0, text.size() - 7), piece);
        ASSERT_EQ(d.faces.size(), 3 * (n / 2 - 1));
        EXPECT_EQ(d.vertex_count(), n - 1);  // the last position is never used
        for (std::size_t i = 0; i < d.vertex_count(); ++i) ASSERT_EQ(d.vertices[3 * i], double(i + 1));
    }
}

TEST(ObjParse, DeduplicationOffTheUsualPath)
{
    // Faces far ahead of the positions read so far, met again once the positions are known.
    std::string text = "f 70000 69999 -1\n";
    for (int i = 1; i <= 70000; ++i) text += "v " + std::to_string(i) + " 0 0\n";
    text += "f 70000 69999 -1\nf -1 69999 70000\n";
    ObjData d = parse_text(text);
    EXPECT_THAT(xs(d), ElementsAre(70000, 69999, 70000));  // "-1" and "70000" stay apart
    EXPECT_THAT(d.faces, ElementsAre(0, 1, 2, 0, 1, 2, 2, 1, 0));

    // One position with many texture coordinates, every face written twice.
    text = "v 1 0 0\nv 2 0 0\nv 3 0 0\n";
    for (int k = 0; k < 150; ++k) text += "vt " + std::to_string(k) + " 0\n";
    for (int pass = 0; pass < 2; ++pass)
        for (int k = 1; k <= 150; ++k) text += "f 1/" + std::to_string(k) + " 2/1 3/1\n";
    d = parse_text(text);
    ASSERT_EQ(d.vertex_count(), 152u);
    ASSERT_EQ(d.faces.size(), 900u);
    for (std::size_t f = 0; f < 300; ++f) {
        std::size_t k = f % 150;
        std::uint32_t a = d.faces[3 * f];
        ASSERT_EQ(a, k == 0 ? 0u : k + 2);
        ASSERT_EQ(d.uv[2 * a], double(k));
    }
}

struct RealFile {
    fs::path path;
    std::size_t vertices, triangles;  // counted from the file with awk: distinct corners, fan triangles
    bool uv, normals;
};

TEST(ObjParse, RealFiles)
{
    const std::vector<RealFile> files = {
        {obj_dir() / "two-hexes-model.obj", 60, 36, true, true},
        {obj_dir() / "two-hexes-collision.obj", 72, 40, true, true},
        {obj_dir() / "terrain_hill_gentle_large.obj", 48, 46, false, true},
        {testing_support::fixtures_dir() / "assimp" / "spider.obj", 974, 1368, true, true},
    };
    for (const RealFile& f : files) {
        SCOPED_TRACE(f.path.string());
        ObjData d = pipeline::_parse_obj(f.path);
        EXPECT_EQ(d.vertex_count(), f.vertices);
        EXPECT_EQ(d.faces.size(), 3 * f.triangles);
        EXPECT_EQ(d.has_uv, f.uv);
        EXPECT_EQ(d.has_normals, f.normals);
        EXPECT_EQ(d.uv.size(), f.uv ? 2 * f.vertices : 0);
        EXPECT_EQ(d.normals.size(), f.normals ? 3 * f.vertices : 0);
        for (std::uint32_t i : d.faces) ASSERT_LT(i, d.vertex_count());
        const ObjData cut = pipeline::_parse_obj(f.path, 997);  // read in pieces: the same
        EXPECT_TRUE(cut.vertices == d.vertices && cut.faces == d.faces && cut.uv == d.uv && cut.normals == d.normals);
    }

    // Blender's first and last face: f 3/1/1 ... and f 18/19/7 1/26/7 14/44/7.
    ObjData d = pipeline::_parse_obj(obj_dir() / "two-hexes-model.obj");
    EXPECT_THAT(std::vector<double>(d.vertices.begin(), d.vertices.begin() + 3), ElementsAre(0.866025, 0.049547, 0.726819));
    EXPECT_THAT(std::vector<double>(d.uv.begin(), d.uv.begin() + 2), ElementsAre(0.921547, 0.769620));
    EXPECT_THAT(std::vector<double>(d.normals.begin(), d.normals.begin() + 3), ElementsAre(1.0, -0.0, 0.0));
    std::size_t last = d.faces.size() - 3;
    std::uint32_t a = d.faces[last], c = d.faces[last + 2];
    EXPECT_THAT(std::vector<double>(d.vertices.begin() + 3 * a, d.vertices.begin() + 3 * a + 3),
                ElementsAre(0.866025, -0.049547, 0.726819));
    EXPECT_THAT(std::vector<double>(d.uv.begin() + 2 * c, d.uv.begin() + 2 * c + 2), ElementsAre(0.992685, 0.389221));
    EXPECT_THAT(std::vector<double>(d.normals.begin() + 3 * c, d.normals.begin() + 3 * c + 3), ElementsAre(0.0, -1.0, 0.0));
}

// ---- identity hints ---------------------------------------------------------------------

pipeline::ObjMeta meta_of(const std::string& text)
{
    TempDir dir;
    testing_support::spit(dir / "m.obj", text);
    return pipeline::_obj_meta(dir / "m.obj");
}

TEST(ObjMeta, BlenderExport)
{
    pipeline::ObjMeta m = pipeline::_obj_meta(obj_dir() / "two-hexes-model.obj");
    EXPECT_EQ(m.blend, "two-hexes-model.blend");
    EXPECT_THAT(m.mtllibs, ElementsAre("two-hexes-model.mtl"));
}

TEST(ObjMeta, Lines)
{
    pipeline::ObjMeta m = meta_of(
        "# Blender v2.91 OBJ File: 'first.blend'\r\n"
        "mtllib a.mtl\r"
        "mtllib    \n"
        "mtllib\tb.mtl\n"
        "mtllib  a.mtl  \n"
        "mtllib c.mtl d.mtl\n"
        " mtllib e.mtl\n"
        "mtllib caf\xe9.mtl\xa0\n"
        "# OBJ File: \x1f\t'second.blend'\n"
        "# OBJ File: ''\n"
        "o OBJ File: 'not a comment.blend'\n");
    EXPECT_EQ(m.blend, "second.blend");
    EXPECT_THAT(m.mtllibs, ElementsAre("a.mtl", "c.mtl d.mtl", "café.mtl"));

    m = meta_of("# OBJ File: 'caf\xe9.blend'\n");
    EXPECT_EQ(m.blend, "café.blend");
}

TEST(ObjMeta, OnlyTheFirst3001LinesAreExamined)
{
    std::string filler;
    for (int i = 0; i < 3000; ++i) filler += "v 0 0 0\n";
    pipeline::ObjMeta m = meta_of(filler + "# OBJ File: 'late.blend'\nmtllib late.mtl\n");
    EXPECT_EQ(m.blend, "late.blend");  // the 3001st line
    EXPECT_TRUE(m.mtllibs.empty());    // the 3002nd
    m = meta_of(filler + "v 0 0 0\n# OBJ File: 'late.blend'\n");
    EXPECT_EQ(m.blend, "");
}

TEST(ObjMeta, MissingFileGivesNothing)
{
    TempDir dir;
    pipeline::ObjMeta m = pipeline::_obj_meta(dir / "absent.obj");
    EXPECT_EQ(m.blend, "");
    EXPECT_TRUE(m.mtllibs.empty());
}

// ---- image lookup -----------------------------------------------------------------------

TEST(ObjFind, ExtensionOrderAndRegularFilesOnly)
{
    TempDir dir;
    testing_support::spit(dir / "diffuse.jpg", "x");
    testing_support::spit(dir / "diffuse.png", "x");
    testing_support::spit(dir / "normal.bin", "x");
    fs::create_directory(dir / "child0_diffuse.png");
    testing_support::spit(dir / "child0_diffuse.webp", "x");
    testing_support::spit(dir / "child1_diffuse.jpeg", "x");
    testing_support::spit(dir / "child1_diffuse.webp", "x");
    EXPECT_EQ(pipeline::_find(dir.path, "diffuse"), "diffuse.png");
    EXPECT_EQ(pipeline::_find(dir.path, "normal"), std::nullopt);
    EXPECT_EQ(pipeline::_find(dir.path, "child0_diffuse"), "child0_diffuse.webp");
    EXPECT_EQ(pipeline::_find(dir.path, "child1_diffuse"), "child1_diffuse.jpeg");
    EXPECT_EQ(pipeline::_find(dir / "absent", "diffuse"), std::nullopt);
}

}  // namespace

namespace {

// Every corner a distinct (position, texture, normal) triple, over n lines of each: about 100
// bytes of arrays per corner of 9 bytes of text.
std::string distinct_corners(int n)
{
    std::string text;
    for (int i = 0; i < n; ++i) text += "v " + std::to_string(i) + " 0 0\nvt 0 0\nvn 0 0 1\n";
    std::string face;
    int corners = 0;
    for (int v = 1; v <= n; ++v)
        for (int t = 1; t <= n; ++t)
            for (int m = 1; m <= n; ++m) {
                face += " " + std::to_string(v) + "/" + std::to_string(t) + "/" + std::to_string(m);
                if (++corners % 3 == 0) text += "f" + face + "\n", face.clear();
            }
    return text;
}

}  // namespace

// What the reader holds is claimed as it grows, whatever the cut into pieces: a file of many
// distinct corners fails once it would pass the budget, although three times its size fits;
// a result keeps the claim of its own arrays as long as it lives.
TEST(ObjParse, ArraysClaimedInTheBudgetWhileTheyLive)
{
    const std::string text = distinct_corners(40);  // 64,000 corners in 563 KB
    testing_support::BudgetGuard budget(std::uint64_t(4) << 20);
    for (std::size_t piece : {std::size_t(0), std::size_t(65536)}) {
        EXPECT_THAT(parse_error(text, piece), testing::StartsWith("Mémoire insuffisante : la lecture d'un OBJ de 563 Ko demande "));
        EXPECT_EQ(common::memory_claimed(), 0u);
    }
    budget.resize(std::uint64_t(64) << 20);
    {
        ObjData d = parse_text(text, 65536);
        EXPECT_EQ(d.vertex_count(), 63999u);  // the last corner makes no face
        EXPECT_EQ(d.claim.bytes(), d.bytes());
        EXPECT_EQ(common::memory_claimed(), d.bytes());
    }
    EXPECT_EQ(common::memory_claimed(), 0u);
}

// A reader claims each growth before it happens, the hash table of its spilled corners and the
// copies of growing arrays included, and never past what the other claims leave: the budget's
// claims never pass the budget, and a read that does not fit beside another claim fails.
TEST(ObjParse, GrowthClaimedWithinWhatOtherClaimsLeave)
{
    const std::string text = distinct_corners(50);  // 125,000 corners, most found by hash
    testing_support::BudgetGuard budget(std::uint64_t(1) << 30);
    std::atomic<bool> reading{true};
    std::atomic<std::uint64_t> peak{0};
    auto watch = [&] {
        peak = 0;
        reading = true;
        return std::thread([&] {
            while (reading) {
                peak = std::max<std::uint64_t>(peak, common::memory_claimed());
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    };
    std::thread watcher = watch();
    const std::size_t vertices = parse_text(text, 65536).vertex_count();
    reading = false;
    watcher.join();
    const std::uint64_t one = peak;
    ASSERT_GT(one, std::uint64_t(4) << 20);

    budget.resize(one * 3 / 2);
    {
        common::MemoryClaim other(one * 3 / 4, "une autre lecture");
        watcher = watch();
        EXPECT_THAT(parse_error(text, 65536), HasSubstr("au-delà de ce qui reste du budget"));
        reading = false;
        watcher.join();
        EXPECT_LE(peak, one * 3 / 2);
    }
    EXPECT_EQ(parse_text(text, 65536).vertex_count(), vertices);
    EXPECT_EQ(common::memory_claimed(), 0u);

    // Two such files read by two workers that hold nothing else: the one that finds the rest
    // taken lets go, waits for the other and reads its file again, so both are read, within
    // the budget.
    std::size_t got[2] = {0, 0};
    watcher = watch();
    {
        std::thread a([&] { got[0] = parse_text(text, 65536).vertex_count(); });
        std::thread b([&] { got[1] = parse_text(text, 65536).vertex_count(); });
        a.join();
        b.join();
    }
    reading = false;
    watcher.join();
    EXPECT_EQ(got[0], vertices);
    EXPECT_EQ(got[1], vertices);
    EXPECT_LE(peak, one * 3 / 2);
    EXPECT_EQ(common::memory_claimed(), 0u);
}
