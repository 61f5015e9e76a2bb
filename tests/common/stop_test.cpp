// Stopping a job: the flag reaches every thread working for the job, a transfer ends mid-body,
// and nothing half-written stays beside the output or in the temporary folder.
#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/common.h"
#include "convert/convert.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// The id of a process that has ended (and been reaped): no process has it for now.
long dead_pid()
{
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace

TEST(Stop, FlagReachesEveryWorkerAndEndsTheJobAtItsCheckPoints)
{
    const common::StopFlag flag = common::make_stop_flag();
    EXPECT_NO_THROW(common::check_stop());  // outside a job
    {
        const common::StopScope job(flag);
        // Workers of both pools see the job's flag.
        std::vector<common::StopFlag> seen(8);
        common::run_ordered(seen.size(), 4, [&](std::size_t i, const common::Reporter&) { seen[i] = common::current_stop(); }, {});
        for (const auto& s : seen) EXPECT_EQ(s, flag);
        std::fill(seen.begin(), seen.end(), nullptr);
        common::parallel_for(seen.size(), [&](std::size_t i) { seen[i] = common::current_stop(); });
        for (const auto& s : seen) EXPECT_EQ(s, flag);

        // Once set: no task starts, no piece runs, no request leaves, no OBJ is read.
        flag->store(true);
        int ran = 0;
        for (int workers : {1, 4}) {
            EXPECT_THROW(common::run_ordered(8, workers, [&](std::size_t, const common::Reporter&) { ++ran; }, {}),
                         common::Cancelled);
        }
        EXPECT_THROW(common::parallel_for(8, [&](std::size_t) { ++ran; }), common::Cancelled);
        EXPECT_EQ(ran, 0);
        TestServer srv;
        srv.serve("/x", "x");
        EXPECT_THROW(common::http_get(srv.url("/x"), plain_config()), common::Cancelled);
        EXPECT_EQ(srv.hits("/x"), 0);
        EXPECT_THROW(pipeline::_parse_obj(fixtures_dir() / "assimp" / "box.obj"), common::Cancelled);
        try {
            common::check_stop();
            ADD_FAILURE() << "not stopped";
        } catch (const common::Cancelled& e) {
            EXPECT_STREQ(e.what(), "Annulé");
        }
    }
    EXPECT_NO_THROW(common::check_stop());  // the job's flag went with its scope
}

// A download that would never end stops within a second of the request, and its partial
// file goes with it.
TEST(Stop, DownloadEndsMidBodyWithoutPartialFile)
{
    TestServer srv;
    srv.trickle("/big.obj");
    TempDir dir;
    const common::StopFlag flag = common::make_stop_flag();
    std::chrono::steady_clock::time_point asked;
    std::thread stopper([&] {
        while (srv.trickled() < 64 * 1024) std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(names_in(dir.path).empty());  // the partial download is there
        asked = std::chrono::steady_clock::now();
        flag->store(true);
    });
    {
        const common::StopScope job(flag);
        EXPECT_THROW(pipeline::fetch(srv.url("/big.obj"), dir / "model", "obj", testing_support::plain_config()), common::Cancelled);
    }
    const auto took = std::chrono::steady_clock::now() - asked;
    stopper.join();
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(names_in(dir.path).empty());
}

// The archive is written as a hidden part file named after the process; a stop while it is
// written removes it and keeps the older ZIP; a writer removes the part files of dead runs,
// and only those.
TEST(Stop, ZipPartFileRemovedOnStopAndLeftoversOfDeadRunsSwept)
{
    TempDir dir;
    spit(dir / "out.zip", "old content");
    const std::string dead = std::to_string(dead_pid());
    const std::string mine = ".out.zip.part-" + std::to_string(getpid());
    const std::vector<std::string> swept = {".out.zip.part-" + dead, ".out.zip.part-" + dead + ".aB3xYz",
                                            ".out.zip.part-" + dead + ".aB3xYz.Qw3rTy", ".Other.map.zip.part-" + dead};
    const std::vector<std::string> kept = {
        "out.zip",
        ".out.zip.part-1",                       // a live process
        ".out.zip.part-" + dead + ".toolong1",   // not a temporary file's name
        "notes.part-" + dead,                    // not hidden
        ".out.zip.part-" + dead + "x",
    };
    for (const auto& n : swept) spit(dir / n, "left by a killed run");
    for (const auto& n : kept)
        if (n != "out.zip") spit(dir / n, "someone's");

    std::string random(3 << 20, '\0');
    std::uint32_t x = 99;
    for (char& c : random) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    const common::StopFlag flag = common::make_stop_flag();
    {
        const common::StopScope job(flag);
        common::ZipWriter zip(dir / "out.zip");
        // The writer's own part file: its name, a dot and six random letters or digits.
        std::set<std::string> names = names_in(dir.path);
        const auto own = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
            return n.starts_with(mine + ".") && n.size() == mine.size() + 7;
        });
        ASSERT_NE(own, names.end());
        names.erase(own);
        EXPECT_EQ(names, std::set<std::string>(kept.begin(), kept.end()));
        zip.add_bytes("big.bin", random);
        flag->store(true);
        EXPECT_THROW(zip.close(), common::Cancelled);
    }
    EXPECT_EQ(names_in(dir.path), std::set<std::string>(kept.begin(), kept.end()));
    EXPECT_EQ(slurp(dir / "out.zip"), "old content");

    // Not stopped: the part file becomes the ZIP, with the mode of a new file.
    const mode_t mask = umask(022);
    {
        common::ZipWriter zip(dir / "out.zip");
        zip.add_bytes("big.bin", random);
        zip.close();
    }
    umask(mask);
    EXPECT_EQ(names_in(dir.path), std::set<std::string>(kept.begin(), kept.end()));
    EXPECT_EQ(read_zip(dir / "out.zip").at(0).data.size(), random.size());
    struct stat st {};
    ASSERT_EQ(stat((dir / "out.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Temporary folders carry their process id; a new one removes those of dead processes.
TEST(Stop, TempFoldersOfDeadRunsSwept)
{
    TempDir tmp;
    common::Config config;
    config.temp_dir = tmp.path;
    const std::string dead = std::to_string(dead_pid());
    for (const std::string& n : std::vector<std::string>{"tts_zip_" + dead + "_Ab12Cd", "tts_zip_1_Ab12Cd", "tts_zip_" + dead, "tts_Ab12Cd",
                                "tts_env_" + dead + "_Ab12Cd"})
        fs::create_directories(tmp / n / "inside");
    {
        common::Spool spool("tts_zip_", config);
        const std::string made = spool.folder.dir.filename().string();
        EXPECT_EQ(made.rfind("tts_zip_" + std::to_string(getpid()) + "_", 0), 0u) << made;
        EXPECT_EQ(names_in(tmp.path),
                  (std::set<std::string>{made, "tts_zip_1_Ab12Cd", "tts_zip_" + dead, "tts_Ab12Cd",
                                         "tts_env_" + dead + "_Ab12Cd"}));
    }
    EXPECT_EQ(names_in(tmp.path),
              (std::set<std::string>{"tts_zip_1_Ab12Cd", "tts_zip_" + dead, "tts_Ab12Cd", "tts_env_" + dead + "_Ab12Cd"}));
}
