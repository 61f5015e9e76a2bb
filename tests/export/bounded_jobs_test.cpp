// Jobs that meet failing servers, a failing disk and inputs claiming more than they hold: the
// older package is never lost, the job ends at once when the machine itself fails, and memory
// stays within the job's budget.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assetbundle/assetbundle.h"
#include "convert/convert.h"
#include "environment/environment.h"
#include "support/support.h"

using namespace testing_support;
using common::json;
using ::testing::HasSubstr;

namespace {

const char* TEXTURED = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nf 1/1 2/2 3/3\n";

struct BoundedJob : ::testing::Test {
    TempDir dir;
    TestServer srv;

    void SetUp() override
    {
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "tmp");
        srv.serve("/tri.obj", TEXTURED, "text/plain");
        srv.status("/500.obj", 500);
    }

    void faction(const json& models)
    {
        spit(dir / "data" / "forceorg_catalogue.json",
             json{{"system", "wh40k-10e"}, {"factions", {{"F", {{"models", models}}}}}}.dump());
    }

    CommandResult models(std::vector<std::string> args, std::map<std::string, std::string> env = {})
    {
        args.insert(args.begin(), {cli_path(), "models", "forceorg", "F", "-o", (dir / "F.zip").string()});
        env["TESSELBOX_DATA_DIR"] = (dir / "data").string();
        env["TMPDIR"] = (dir / "tmp").string();
        return run_command(args, env, dir.path);
    }
};

template <class T>
void put_be(std::string& s, T v)
{
    for (int i = int(sizeof(T)) - 1; i >= 0; --i) s.push_back(char((std::uint64_t(v) >> (8 * i)) & 0xff));
}

// A UnityFS file of a few hundred bytes whose one LZMA block claims 1 GiB.
std::string lzma_claim()
{
    std::string table(16, '\0');
    put_be<std::int32_t>(table, 1);
    put_be<std::uint32_t>(table, 1u << 30);
    put_be<std::uint32_t>(table, 200);
    put_be<std::uint16_t>(table, 1);
    put_be<std::int32_t>(table, 1);
    put_be<std::int64_t>(table, 0);
    put_be<std::int64_t>(table, std::int64_t(1) << 30);
    put_be<std::uint32_t>(table, 4);
    table += std::string("CAB-x\0", 6);
    std::string out("UnityFS\0", 8);
    put_be<std::uint32_t>(out, 6);
    out += std::string("5.x.x\0", 6) + std::string("2018.4.0f1\0", 11);
    put_be<std::int64_t>(out, 0);
    put_be<std::uint32_t>(out, std::uint32_t(table.size()));
    put_be<std::uint32_t>(out, std::uint32_t(table.size()));
    put_be<std::uint32_t>(out, 0x40);
    std::string block = {char(0x5d), 0, 0, 0x10, 0};
    for (int i = 0; block.size() < 200; ++i) block.push_back(char(i * 37 + 11));
    return out + table + block;
}

}  // namespace

// No model of a non-empty faction converted: exit 1 with a French message, and the older
// package stays as it was. Every model failing alike through a full disk or an unwritable
// work folder ends the job at the first failure, without three passes per model.
TEST_F(BoundedJob, OlderPackageIsNeverLost)
{
    spit(dir / "F.zip", "OLDER");
    faction(json::array({{{"nickname", "A"}, {"mesh", srv.url("/500.obj")}},
                         {{"nickname", "B"}, {"mesh", "http://127.0.0.1:1/refused.obj"}}}));
    CommandResult r = models({"--jobs", "2"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr("Aucun modèle converti sur 2 : ZIP non écrit (2 échecs, le premier : Erreur HTTP 500"));
    EXPECT_EQ(slurp(dir / "F.zip"), "OLDER");
    EXPECT_EQ(srv.hits("/500.obj"), 3);

    // The work folder cannot take the mesh's file: the job ends at once.
    faction(json::array({{{"nickname", "A"}, {"mesh", srv.url("/tri.obj")}},
                         {{"nickname", "B"}, {"mesh", srv.url("/tri.obj")}}}));
    fs::create_directories(dir / "work" / "extract" / "000_A" / ".model.part");  // not a file
    r = models({"--jobs", "1", "--workdir", (dir / "work").string()});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr("Écriture impossible"));
    EXPECT_EQ(srv.hits("/tri.obj"), 0);
    EXPECT_FALSE(fs::exists(dir / "work" / "extract" / "001_B"));
    EXPECT_EQ(slurp(dir / "F.zip"), "OLDER");

    // One model converted is a package; an empty faction keeps its manifest-only package.
    faction(json::array({{{"nickname", "A"}, {"mesh", srv.url("/500.obj")}},
                         {{"nickname", "B"}, {"mesh", srv.url("/tri.obj")}}}));
    r = models({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_zip(dir / "F.zip").size(), 2u);
    faction(json::array());
    r = models({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_zip(dir / "F.zip").size(), 1u);
}

// An optional file that could not be had makes a line saying so; an image larger than the
// job's memory budget fails its model with a French message while the others go on.
TEST_F(BoundedJob, OptionalFileLinesAndImagesBeyondTheBudget)
{
    const std::vector<std::uint8_t> pixels(std::size_t(1024) * 1024 * 3, 40);
    srv.serve("/big.png", pipeline::encode_png(pixels.data(), 1024, 1024, 3), "image/png");
    faction(json::array({{{"nickname", "Missing"}, {"mesh", srv.url("/tri.obj")}, {"diffuse", srv.url("/gone.png")}},
                         {{"nickname", "Big"}, {"mesh", srv.url("/tri.obj")}, {"diffuse", srv.url("/big.png")}}}));
    // 2 Mo: room for both small meshes read at once (each reader claims about half a Mo ahead
    // of its arrays), not for the 3 Mo image.
    CommandResult r = models({}, {{"TESSELBOX_MEMORY_MB", "2"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("⚠ diffuse non téléchargé : Erreur HTTP 404 (introuvable)"));
    json man = json::parse(read_zip(dir / "F.zip").at(0).data);
    ASSERT_EQ(man["skipped"].size(), 1u) << man.dump(1);
    EXPECT_EQ(man["skipped"][0]["nickname"], "Big");
    EXPECT_EQ(man["skipped"][0]["stage"], "convert");
    EXPECT_EQ(man["skipped"][0]["error"],
              "Mémoire insuffisante : une image de 1024×1024 pixels demande 3 Mo, au-delà du budget de 2 Mo");
    EXPECT_EQ(man["untextured"][0]["reason"], "diffuse-unavailable");
}

// A bundle of a few hundred bytes claiming a 1 GiB block: the claim is counted in the budget
// (refused when beyond it), and otherwise the block is decoded into storage that grows with
// what the data really gives, so it fails as unreadable without taking the gigabyte.
TEST(BoundedBundle, ClaimedBlockSizeIsGrownIntoNotAllocated)
{
    const std::string bytes = lzma_claim();
    ASSERT_LT(bytes.size(), 400u);
    try {
        assetbundle::read_bundle(bytes);
        ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AssetBundle corrompu : bloc LZMA illisible");
    }
    BudgetGuard budget(std::uint64_t(512) << 20);
    try {
        assetbundle::read_bundle(bytes);
        ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Mémoire insuffisante : un AssetBundle de 1,0 Go décompressé demande 1,0 Go, au-delà du budget de 512 Mo");
    }
    EXPECT_EQ(common::memory_claimed(), 0u);
}

// Environment images are checked to be images before they are stored: a page of text served
// as a skybox is a failure line, not a "sky.jpg".
TEST(BoundedEnvironment, OnlyImagesAreStored)
{
    TestServer srv;
    srv.serve("/sky.jpg", "<html>not found</html>", "text/html");
    const std::vector<std::uint8_t> pixels(12, 200);
    srv.serve("/mat", pipeline::encode_png(pixels.data(), 2, 2, 3), "image/png");
    TempDir dir;
    spit(dir / "s.json", json{{"SaveName", "S"}, {"SkyURL", srv.url("/sky.jpg")}, {"TableURL", srv.url("/mat")}}.dump());
    Heard heard;
    common::Config one_worker;
    one_worker.jobs = 1;
    const auto result = build_environment::build_assets(one_worker, {dir / "s.json"}, dir / "env.zip", heard.reporter());
    const std::string out = heard.text();
    EXPECT_EQ(result.skyboxes, 0);
    EXPECT_EQ(result.mats, 1);
    EXPECT_THAT(out, HasSubstr("⚠ échec " + srv.url("/sky.jpg").substr(0, 50) +
                                   " : Ce n'est pas une image (JPEG, PNG ou WebP attendu)"));
}
