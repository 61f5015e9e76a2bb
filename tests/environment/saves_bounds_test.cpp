// The saves folder as it may really be: special files named like saves, links to devices,
// folders linked many times over, a save too large to read, an output that cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "environment/environment.h"
#include "support/support.h"

namespace {

namespace be = build_environment;
using namespace testing_support;

void write_save(const fs::path& path, const std::string& sky)
{
    fs::create_directories(path.parent_path());
    spit(path, "{\"SaveName\": \"" + path.stem().string() + "\", \"SkyURL\": \"" + sky + "\"}");
}

}  // namespace

// Only regular files are collected; every real folder is walked once however many links
// lead to it (here each level links twice to the next: 2^3 ways down to the last save).
TEST(SavesBounds, CollectTakesRegularFilesAndEachFolderOnce)
{
    TempDir tmp;
    const fs::path root = tmp / "Saves";
    write_save(root / "a.json", "http://h/a.jpg");
    ASSERT_EQ(mkfifo((root / "pipe.json").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root / "zero.json");
    fs::create_directories(root / "chain");
    for (int level = 0; level < 3; ++level) {
        const fs::path here = tmp / ("level" + std::to_string(level));
        const fs::path next = tmp / ("level" + std::to_string(level + 1));
        fs::create_directories(next);
        write_save(next / ("s" + std::to_string(level + 1) + ".json"), "http://h/s.jpg");
        const fs::path from = level == 0 ? root / "chain" : here;
        fs::create_directory_symlink(next, from / "left");
        fs::create_directory_symlink(next, from / "right");
    }
    std::vector<fs::path> found = be::collect_saves(root);
    std::vector<std::string> names;
    for (const fs::path& p : found) names.push_back(p.filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.json", "s1.json", "s2.json", "s3.json"}));
}

// Files named on the command line go through the same checks when they are read.
TEST(SavesBounds, ScanSkipsSpecialAndOversizedFiles)
{
    TempDir tmp;
    write_save(tmp / "good.json", "http://h/good.jpg");
    ASSERT_EQ(mkfifo((tmp / "pipe.json").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", tmp / "zero.json");
    {
        // Sparse: weighs nothing on disk.
        spit(tmp / "big.json", "{\"SkyURL\": \"http://h/big.jpg\"}");
        fs::resize_file(tmp / "big.json", be::MAX_SAVE_BYTES + 1);
    }
    Heard heard;
    auto table = be::scan_saves({tmp / "pipe.json", tmp / "zero.json", tmp / "big.json", tmp / "good.json", tmp / "gone.json"},
                                heard.reporter());
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].url, "http://h/good.jpg");
    ASSERT_EQ(heard.lines.size(), 4u) << heard.text();
    EXPECT_EQ(heard.lines[0], "  ⚠ save illisible : " + (tmp / "pipe.json").string() + " n'est pas un fichier ordinaire");
    EXPECT_EQ(heard.lines[1], "  ⚠ save illisible : " + (tmp / "zero.json").string() + " n'est pas un fichier ordinaire");
    EXPECT_EQ(heard.lines[2], "  ⚠ save ignoré : " + (tmp / "big.json").string() + " pèse plus de 256 Mo");
    EXPECT_TRUE(heard.lines[3].starts_with("  ⚠ save illisible : Lecture impossible de " + (tmp / "gone.json").string()))
        << heard.lines[3];

    EXPECT_THROW(common::read_regular_file(tmp / "pipe.json", 100), std::runtime_error);
    EXPECT_THROW(common::read_regular_file(tmp / "zero.json", 100), std::runtime_error);
    EXPECT_THROW(common::read_regular_file(tmp / "good.json", 10), std::runtime_error);
    EXPECT_EQ(common::read_regular_file(tmp / "good.json", 1000), slurp(tmp / "good.json"));
}

// An output that cannot be written is found out before any image is downloaded.
TEST(SavesBounds, UnwritableOutputFailsBeforeDownloads)
{
    TempDir tmp;
    TestServer srv;
    srv.serve("/sky.jpg", "\xFF\xD8\xFF image", "image/jpeg");
    write_save(tmp / "one.json", srv.url("/sky.jpg"));
    for (const fs::path& out : {tmp / "no_such_folder" / "x.zip", tmp.path}) {
        auto r = run_command({cli_path(), "environment", (tmp / "one.json").string(), "-o", out.string()});
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_NE(r.err.find("Écriture du ZIP " + out.string() + " impossible"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("✔"), std::string::npos) << r.out;
    }
    EXPECT_EQ(srv.hits("/sky.jpg"), 0);
}
