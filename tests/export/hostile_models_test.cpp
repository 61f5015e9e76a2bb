// The models command fed with ModelSpecs as a hostile catalogue or faction file can hold them.
#include <gtest/gtest.h>

#include "common/common.h"
#include "support/support.h"

using namespace testing_support;
using common::json;

namespace {

const char* TRIANGLE = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

// A data folder, a work folder and a server of one triangle; the catalogue's faction "F" and
// `models` run on it.
struct Setting {
    TempDir dir;
    TestServer srv;
    Setting()
    {
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "tmp");
        srv.serve("/tri.obj", TRIANGLE, "text/plain");
    }
    void faction(const json& models)
    {
        spit(dir / "data" / "forceorg_catalogue.json",
             json{{"system", "wh40k-10e"}, {"factions", {{"F", {{"models", models}}}}}}.dump());
    }
    CommandResult models(const fs::path& out)
    {
        return run_command({cli_path(), "models", "forceorg", "F", "-o", out.string()},
                           {{"TESSELBOX_DATA_DIR", (dir / "data").string()}, {"TMPDIR", (dir / "tmp").string()}}, dir.path);
    }
};

// A JSON array nested `depth` levels deep around one number, as text.
std::string deep_array(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

}  // namespace

// Values nested far deeper than any call stack allows, in each place a ModelSpec can carry
// one: only the models that cannot be converted are skipped, and the export goes on.
TEST(HostileModels, DeeplyNestedValuesFailOnlyTheirModel)
{
    TempDir dir;
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "tmp");
    TestServer srv;
    srv.serve("/tri.obj", TRIANGLE, "text/plain");
    const std::string deep = deep_array(200000);
    const std::string tri = "\"" + srv.url("/tri.obj") + "\"";
    spit(dir / "data" / "forceorg_catalogue.json",
         R"({"system": "wh40k-10e", "factions": {"F": {"models": [)"
         R"({"nickname": "Colour", "mesh": )" + tri + R"(, "color": )" + deep + "},"
         R"({"nickname": "Child", "mesh": )" + tri + R"(, "children": [{"mesh": )" + tri + R"(, "color": )" + deep +
             R"(, "transform": {"posX": )" + deep + "}}]},"
         R"({"nickname": "Mesh", "mesh": )" + deep + "},"
         R"({"nickname": "Fine", "mesh": " )" + srv.url("/tri.obj") + " \\t\"}]}}}");

    CommandResult r = run_command({cli_path(), "models", "forceorg", "F", "-o", (dir / "f.zip").string()},
                                  {{"TESSELBOX_DATA_DIR", (dir / "data").string()}, {"TMPDIR", (dir / "tmp").string()}},
                                  dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    json man = json::parse(read_zip(dir / "f.zip").at(0).data);
    ASSERT_EQ(man["models"].size(), 2u) << man.dump(1);
    EXPECT_EQ(man["models"][0]["nickname"], "Colour");
    EXPECT_EQ(man["models"][1]["nickname"], "Fine");  // its URL written with spaces around
    ASSERT_EQ(man["skipped"].size(), 2u) << man.dump(1);
    EXPECT_EQ(man["skipped"][0]["nickname"], "Child");
    EXPECT_EQ(man["skipped"][0]["stage"], "convert");
    EXPECT_EQ(man["skipped"][0]["mesh"], srv.url("/tri.obj"));
    EXPECT_EQ(man["skipped"][1]["nickname"], "Mesh");
    EXPECT_EQ(man["skipped"][1]["mesh"], nullptr);  // an array is no URL
}

// Nothing is created on disk before the source and the faction are found.
TEST(HostileModels, NoWorkFolderBeforeTheLookups)
{
    TempDir dir;
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "tmp");
    spit(dir / "data" / "forceorg_catalogue.json", R"({"system": "wh40k-10e", "factions": {}})");
    for (const auto& [source, faction] : {std::pair{"nowhere", "F"}, std::pair{"forceorg", "Unknown"}}) {
        CommandResult r = run_command({cli_path(), "models", source, faction},
                                      {{"TESSELBOX_DATA_DIR", (dir / "data").string()}, {"TMPDIR", (dir / "tmp").string()}},
                                      dir.path);
        EXPECT_EQ(r.status, 1) << source << " " << faction;
        EXPECT_TRUE(fs::is_empty(dir / "tmp")) << source << " " << faction;
    }
}

// An output folder that cannot take the ZIP fails the job before any download; a nickname
// megabytes long is cut in the manifest, which stays small enough for any reader.
TEST(HostileModels, OutputCheckedFirstAndLongNicknamesCut)
{
    Setting s;
    std::string name;
    while (name.size() < (4 << 20)) name += "Capitaine é ";
    s.faction(json::array({{{"nickname", name}, {"mesh", s.srv.url("/tri.obj")}}}));

    const fs::path nowhere = s.dir / "missing" / "f.zip";
    CommandResult r = s.models(nowhere);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Écriture du ZIP " + nowhere.string() + " impossible : fichier ou dossier introuvable"), std::string::npos)
        << r.err;
    EXPECT_EQ(s.srv.hits("/tri.obj"), 0);

    r = s.models(s.dir / "f.zip");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string manifest = read_zip(s.dir / "f.zip").at(0).data;
    EXPECT_LT(manifest.size(), 8192u);
    EXPECT_EQ(json::parse(manifest)["models"][0]["nickname"], common::cut_chars(name, 1000));
}

// A mesh URL that answers with an image: the model is skipped saying so, not as a missing file.
TEST(HostileModels, MeshThatIsAnImageSaysSo)
{
    Setting s;
    s.srv.serve("/mesh", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(64, '\0'), "image/png");
    s.faction(json::array({{{"nickname", "Picture"}, {"mesh", s.srv.url("/mesh")}},
                           {{"nickname", "Fine"}, {"mesh", s.srv.url("/tri.obj")}}}));
    CommandResult r = s.models(s.dir / "f.zip");
    ASSERT_EQ(r.status, 0) << r.err;
    json man = json::parse(read_zip(s.dir / "f.zip").at(0).data);
    ASSERT_EQ(man["skipped"].size(), 1u) << man.dump(1);
    EXPECT_EQ(man["skipped"][0]["error"], "Le maillage reçu est une image (model.png), pas un OBJ");
    EXPECT_EQ(man["skipped"][0]["stage"], "convert");
}
