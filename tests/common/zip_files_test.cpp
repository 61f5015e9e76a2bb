#include <gtest/gtest.h>

#include "common/common.h"
#include "support/support.h"

using namespace testing_support;

TEST(ZipWriter, EntriesInOrderDeflatedAndReplacing)
{
    TempDir dir;
    spit(dir / "out.zip", "old content");
    spit(dir / "model.glb", std::string(1000, 'g'));
    {
        common::ZipWriter zip(dir / "out.zip");
        zip.add_bytes("manifest.json", "{}");
        zip.add_file("models/model.glb", dir / "model.glb");
        zip.add_bytes("empty.txt", "");
        zip.close();
    }
    auto entries = read_zip(dir / "out.zip");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "manifest.json");
    EXPECT_EQ(entries[0].data, "{}");
    EXPECT_EQ(entries[1].name, "models/model.glb");
    EXPECT_EQ(entries[1].data, std::string(1000, 'g'));
    EXPECT_EQ(entries[2].name, "empty.txt");
    for (const auto& e : entries) EXPECT_EQ(e.method, 8) << e.name;  // deflate
}

TEST(ZipWriter, FailureLeavesOlderFileAndNamesThePath)
{
    TempDir dir;
    spit(dir / "out.zip", "old content");
    {
        common::ZipWriter zip(dir / "out.zip");
        zip.add_bytes("manifest.json", "{}");
        // destroyed without close(): abandoned
    }
    EXPECT_EQ(slurp(dir / "out.zip"), "old content");

    try {
        common::ZipWriter zip(dir / "missing" / "out.zip");
        zip.add_bytes("manifest.json", "{}");
        zip.close();
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("missing/out.zip"), std::string::npos) << e.what();
    }
}

TEST(Files, TempDirHonoursTmpdirAndDataDirSetting)
{
    TempDir dir;
    setenv("TMPDIR", dir.path.c_str(), 1);
    auto made = common::make_temp_dir();
    unsetenv("TMPDIR");
    EXPECT_EQ(made.parent_path(), dir.path);
    EXPECT_EQ(made.filename().string().rfind("tts_", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(made));

    setenv("TESSELBOX_DATA_DIR", "/some/where", 1);
    EXPECT_EQ(common::data_dir(), "/some/where");
    unsetenv("TESSELBOX_DATA_DIR");
}

TEST(Files, ReadAndWriteFailuresNameTheFile)
{
    TempDir dir;
    EXPECT_THROW(common::read_file(dir / "nope.json"), std::runtime_error);
    EXPECT_THROW(common::write_file(dir / "no" / "x.txt", "x"), std::runtime_error);
    spit(dir / "bad.json", "{ not json");
    try {
        common::read_json_file(dir / "bad.json");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("bad.json"), std::string::npos);
    }
}
