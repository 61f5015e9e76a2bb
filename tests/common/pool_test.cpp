#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <sched.h>

#include "common/common.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// Task i says "i:a" with done = i, sleeps a little (a shuffled amount, so later tasks often end
// first), then the warning "i:b" outside the count: every message keeps its kind and counts.
Lines run_shuffled(int workers, std::size_t n, int* most_at_once)
{
    std::vector<int> pause(n);
    std::mt19937 rng(42);
    for (int& p : pause) p = std::uniform_int_distribution<int>(0, 8)(rng);
    std::atomic<int> running{0}, most{0};
    Lines out;
    common::run_ordered(
        n, workers,
        [&](std::size_t i, const common::Reporter& report) {
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            report.progress(int(i), int(n), std::to_string(i) + ":a");
            std::this_thread::sleep_for(std::chrono::milliseconds(pause[i]));
            report.warning(std::to_string(i) + ":b");
            --running;
        },
        {[&](const common::Report& r) {
            const char* kind = r.kind == common::ReportKind::warning ? "warning " : "";
            out.push_back(kind + (r.counted ? std::to_string(r.done) + "/" + std::to_string(r.total) + " " : "") + r.text);
        }});
    *most_at_once = most;
    return out;
}

}  // namespace

TEST(RunOrdered, SameMessagesInTaskOrderWhateverTheWorkers)
{
    int most = 0;
    const Lines expected = run_shuffled(1, 40, &most);
    ASSERT_EQ(expected.size(), 80u);
    EXPECT_EQ(expected[0], "0/40 0:a");
    EXPECT_EQ(expected[79], "warning 39:b");
    EXPECT_EQ(most, 1);
    for (int workers : {2, 8, 64}) {
        EXPECT_EQ(run_shuffled(workers, 40, &most), expected) << workers;
        EXPECT_LE(most, workers);
        EXPECT_GE(most, 2) << workers;  // tasks did overlap
    }
    EXPECT_TRUE(run_shuffled(8, 0, &most).empty());
}

// Four workers really run four tasks at once: each waits for the other three to start.
TEST(RunOrdered, WorkersRunAtTheSameTime)
{
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    std::atomic<int> met{0};
    common::run_ordered(
        4, 4,
        [&](std::size_t, const common::Reporter&) {
            std::unique_lock lock(m);
            ++started;
            cv.notify_all();
            if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == 4; })) ++met;
        },
        {});
    EXPECT_EQ(met, 4);
}

// A failure ends the run as one worker would: the messages up to the failing task, none
// after it, and the failure itself rethrown on the calling thread once every worker is done.
TEST(RunOrdered, FailuresStopInTaskOrder)
{
    struct Case {
        const char* what;
        std::size_t failing;  // task that throws, or whose message the sink refuses
        bool in_sink;
        bool standard;        // a std::exception, else an int
    };
    const Case cases[] = {
        {"task, std::exception", 5, false, true},
        {"task, other type", 5, false, false},
        {"first task", 0, false, true},
        {"sink", 5, true, true},
    };
    for (const Case& c : cases) {
        for (int workers : {1, 3, 8}) {
            std::atomic<int> ran{0};
            Lines out;
            bool caught = false;
            try {
                common::run_ordered(
                    20, workers,
                    [&](std::size_t i, const common::Reporter& report) {
                        ++ran;
                        report.progress(int(i), 20, "start " + std::to_string(i));
                        if (!c.in_sink && i == c.failing) {
                            if (c.standard) throw std::runtime_error("boom");
                            throw 7;
                        }
                        // Tasks after the failing one end late, so they are still running.
                        if (i > c.failing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        report.progress(int(i), 20, "end " + std::to_string(i));
                    },
                    {[&](const common::Report& r) {
                        if (c.in_sink && r.text == "end " + std::to_string(c.failing)) throw std::runtime_error("sink");
                        out.push_back(r.text);
                    }});
            } catch (const std::runtime_error&) {
                caught = c.standard;
            } catch (int) {
                caught = !c.standard;
            }
            EXPECT_TRUE(caught) << c.what << " " << workers;
            Lines expected;
            for (std::size_t i = 0; i < c.failing; ++i) expected.insert(expected.end(), {"start " + std::to_string(i), "end " + std::to_string(i)});
            expected.push_back("start " + std::to_string(c.failing));
            EXPECT_EQ(out, expected) << c.what << " " << workers;
            EXPECT_LE(ran, int(c.failing) + 1 + workers) << c.what;  // nothing more handed out
        }
    }
}

// Every index runs once, failing ones included; the lowest failure comes out.
TEST(ParallelFor, EveryIndexOnceAndTheFirstFailure)
{
    for (std::size_t n : {0u, 1u, 2u, 37u}) {
        std::vector<std::atomic<int>> runs(n);
        common::parallel_for(n, [&](std::size_t i) { ++runs[i]; });
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i], 1) << n << " " << i;
    }
    std::vector<std::atomic<int>> runs(40);
    try {
        common::parallel_for(runs.size(), [&](std::size_t i) {
            ++runs[i];
            if (i == 39 || i == 7 || i == 21) throw std::runtime_error(std::to_string(i));
        });
        ADD_FAILURE() << "no failure came out";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "7");
    }
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1) << i;
}

// Loops started inside the tasks of other loops share the pool's compute threads: the calls
// running at once never exceed the threads that started loops plus the pool's share, where a
// thread per loop would have reached workers x processors.
TEST(Pool, NestedLoopsShareTheComputeThreads)
{
    const int share = common::usable_cpus() - 1;
    std::mutex m;
    std::set<std::thread::id> callers;
    std::atomic<int> running{0}, most{0};
    std::atomic<std::size_t> calls{0};
    auto inner = [&](std::size_t) {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A third level: one more loop from inside a pool thread's call.
        common::parallel_for(2, [&](std::size_t) { ++calls; });
        --running;
    };
    common::run_ordered(
        8, 8,
        [&](std::size_t, const common::Reporter&) {
            {
                std::lock_guard lock(m);
                callers.insert(std::this_thread::get_id());
            }
            common::parallel_for(24, inner);
        },
        {});
    EXPECT_EQ(calls, 8u * 24u * 2u);
    EXPECT_LE(most, int(callers.size()) + share);
    EXPECT_GE(callers.size(), 2u);  // the models did run side by side
}

// A call handed to the pool starts beside its caller, which meanwhile does other work (the
// texture made while the OBJ is read, the GLB written while the ZIP takes it); with no processor
// to spare it runs on the caller when it waits.
TEST(Pool, ACallRunsBesideItsCaller)
{
    const bool spare = common::usable_cpus() > 1;
    std::atomic<bool> started{false};
    std::thread::id ran_on;
    common::Batch batch(1, [&](std::size_t) {
        ran_on = std::this_thread::get_id();
        started = true;
    });
    for (int i = 0; i < (spare ? 2000 : 10) && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(started, spare);
    batch.wait(0);
    EXPECT_EQ(ran_on == std::this_thread::get_id(), !spare);
}

// The processors a process may use: those of its affinity mask (here a thread's), capped by
// the CPU quota of its cgroup and of every cgroup above it.
TEST(Pool, ProcessorsFromTheAffinityAndTheCgroupQuota)
{
    int pinned = 0;
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        int first = 0;
        while (!CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        pinned = common::usable_cpus();
    }).join();
    EXPECT_EQ(pinned, 1);
    EXPECT_GE(common::usable_cpus(), 1);

    const testing_support::TempDir tmp;
    const fs::path root = tmp.path / "cgroup";
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> files;  // folder under the root, cpu.max
        const char* self;                                         // /proc/self/cgroup
        std::optional<int> expected;
    };
    const Case cases[] = {
        {"no quota anywhere", {{"a/b", "max 100000"}}, "0::/a/b\n", std::nullopt},
        {"two and a half processors", {{"a/b", "250000 100000"}}, "0::/a/b\n", 3},
        {"a parent's quota holds", {{"a", "100000 100000"}, {"a/b", "max 100000"}}, "0::/a/b\n", 1},
        {"the smallest level holds", {{"a", "800000 100000"}, {"a/b", "200000 100000"}}, "0::/a/b\n", 2},
        {"the root of a namespace", {{"", "400000 100000"}}, "0::/\n", 4},
        {"cgroup v1 only", {{"a/b", "100000 100000"}}, "12:cpu,cpuacct:/a/b\n", std::nullopt},
        {"not numbers", {{"a/b", "lots 100000"}}, "0::/a/b\n", std::nullopt},
        {"no cgroup file", {}, "", std::nullopt},
        {"a path climbing out", {{"", "100000 100000"}}, "0::/../..\n", std::nullopt},
    };
    for (const Case& c : cases) {
        fs::remove_all(root);
        fs::create_directories(root);
        for (const auto& [dir, text] : c.files) {
            fs::create_directories(root / dir);
            testing_support::spit(root / dir / "cpu.max", std::string(text) + "\n");
        }
        EXPECT_EQ(common::_cpu_quota(root, c.self), c.expected) << c.what;
    }
}

TEST(JobCount, ArgumentThenDefault)
{
    // The count asked for, else the default; never past the ceiling (the environment's
    // TESSELBOX_JOBS is read with the rest of the configuration).
    const std::pair<int, int> cases[] = {{0, common::DEFAULT_JOBS}, {-3, common::DEFAULT_JOBS}, {1, 1}, {3, 3},
                                         {common::MAX_JOBS, common::MAX_JOBS}, {1000, common::MAX_JOBS}};
    for (const auto& [requested, expected] : cases) EXPECT_EQ(common::job_count(requested), expected) << requested;
}
