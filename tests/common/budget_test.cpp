// The job's memory budget shared by the workers, and the bounds of a download: its size
// ceiling, its floor rate, and the host that stops being asked once it timed out twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/common.h"
#include "support/support.h"

using namespace testing_support;
using ::testing::HasSubstr;

// A claim that does not fit waits for room, one larger than the whole budget fails at once
// with its French message, and a worker already holding memory never waits (two of them
// cannot wait on each other).
TEST(MemoryBudget, ClaimsWaitForRoomAndFailBeyondTheWhole)
{
    BudgetGuard budget(100);
    auto first = std::make_unique<common::MemoryClaim>(60, "a");
    std::atomic<bool> got{false};
    std::thread second([&] {
        common::MemoryClaim b(60, "b");
        got = true;
    });
    while (common::memory_waiting() == 0) std::this_thread::yield();
    EXPECT_FALSE(got);
    EXPECT_EQ(common::memory_claimed(), 60u);
    first.reset();
    second.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(common::memory_claimed(), 0u);

    EXPECT_EQ(failure_of([] { common::MemoryClaim c(std::uint64_t(4) << 20, "une image de 1024×1024 pixels"); }),
              "Mémoire insuffisante : une image de 1024×1024 pixels demande 4 Mo, au-delà du budget de 1 Ko");

    common::MemoryClaim held(60, "held");
    common::MemoryClaim nested(60, "nested");  // same worker: taken at once
    nested.grow_to(80, "nested");
    EXPECT_EQ(common::memory_claimed(), 140u);
    EXPECT_THAT(failure_of([&] { nested.grow_to(101, "une réponse"); }), HasSubstr("Mémoire insuffisante : une réponse"));
    common::MemoryClaim moved = std::move(nested);
    EXPECT_EQ(common::memory_claimed(), 140u);
}

// A worker waiting for room gives up as soon as its job is stopped, without the memory held
// elsewhere being released.
TEST(MemoryBudget, StoppedJobStopsWaiting)
{
    BudgetGuard budget(100);
    common::MemoryClaim held(60, "held");
    const common::StopFlag flag = common::make_stop_flag();
    std::string failure;
    std::thread waiter([&] {
        common::StopScope scope(flag);
        failure = failure_of([] { common::MemoryClaim c(60, "c"); });
    });
    while (common::memory_waiting() == 0) std::this_thread::yield();
    flag->store(true);
    waiter.join();
    EXPECT_EQ(failure, "Annulé");
    EXPECT_EQ(common::memory_waiting(), 0u);
    EXPECT_EQ(common::memory_claimed(), 60u);
}

TEST(MemoryBudget, SizesInFrenchUnits)
{
    EXPECT_EQ(common::size_text(1000), "1 Ko");
    EXPECT_EQ(common::size_text(std::uint64_t(64) << 20), "64 Mo");
    EXPECT_EQ(common::size_text(std::uint64_t(3) << 29), "1,5 Go");
}

// Past the ceiling a body fails whether its Content-Length says so or it just keeps coming,
// into memory or into a file; at the ceiling it is whole.
TEST(HttpBounds, SizeCeiling)
{
    TestServer srv;
    srv.serve("/claimed", std::string(2000, 'a'));
    srv.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset > (std::size_t(64) << 20)) return false;  // the client gave up long before
            const std::string block(4096, 'x');
            sink.write(block.data(), block.size());
            return true;
        });
    });
    TempDir dir;
    for (const char* path : {"/claimed", "/endless"}) {
        EXPECT_EQ(failure_of([&] { common::http_get(srv.url(path), plain_config(), 1500); }),
                  "Fichier trop volumineux (plus de 2 Ko)")
            << path;
        EXPECT_EQ(failure_of([&] { common::http_get_to_file(srv.url(path), dir / "body", plain_config(), 1500); }),
                  "Fichier trop volumineux (plus de 2 Ko)")
            << path;
    }
    EXPECT_EQ(common::http_get(srv.url("/claimed"), plain_config(), 2000).size(), 2000u);
    EXPECT_EQ(common::memory_claimed(), 0u);
}

// A server dripping a few bytes at a time keeps the transfer below the floor rate: it is given
// up after the time-out instead of lasting for ever.
TEST(HttpBounds, DripFeedingServerIsGivenUp)
{
    TestServer srv;
    std::atomic<bool> stop{false};
    srv.server().Get("/drip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(100000, "text/plain", [&](size_t, size_t, httplib::DataSink& sink) {
            if (stop) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sink.write("v ", 2);
            return true;
        });
    });
    TimeoutGuard timeout(1);
    EXPECT_THAT(failure_of([&] { common::http_get(srv.url("/drip"), timeout.config); }),
                HasSubstr("Transfert trop lent depuis 127.0.0.1"));
    stop = true;
}

// A host that timed out twice in a job is not asked again in that job: "hôte injoignable" at
// once. Another port of the same machine, and the next job, still reach it.
TEST(HttpBounds, HostTimedOutTwiceIsUnreachableForTheJob)
{
    TestServer stalled, alive;
    std::atomic<bool> release{false};
    stalled.server().Get("/m.obj", [&](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 40 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        res.set_content("late", "text/plain");
    });
    alive.serve("/ok", "ok");
    TimeoutGuard timeout(1);
    for (int i = 0; i < 2; ++i)
        EXPECT_THAT(failure_of([&] { common::http_get(stalled.url("/m.obj"), timeout.config); }),
                    HasSubstr("Délai dépassé"));
    EXPECT_EQ(failure_of([&] { common::http_get(stalled.url("/m.obj"), timeout.config); }),
              "127.0.0.1 : hôte injoignable (délai dépassé deux fois)");
    TempDir dir;
    EXPECT_THAT(failure_of([&] { common::http_get_to_file(stalled.url("/m.obj"), dir / "m.obj", timeout.config); }),
                HasSubstr("hôte injoignable"));
    EXPECT_EQ(stalled.hits("/m.obj"), 2);
    EXPECT_EQ(common::http_get(alive.url("/ok"), timeout.config), "ok");
    release = true;
    common::forget_dead_hosts();  // a new job
    EXPECT_EQ(common::http_get(stalled.url("/m.obj"), timeout.config), "late");
}

// A reader growing as it goes takes no more than the others leave (grow_within), where a
// buffer filling in place may pass the budget (grow_to); shrinking gives the rest back.
TEST(MemoryBudget, GrowingReadersStayWithinWhatIsLeft)
{
    BudgetGuard budget(100 << 20);
    common::MemoryClaim other(60 << 20, "un autre");
    common::MemoryClaim reader;
    reader.grow_within(30 << 20, "la lecture d'un OBJ");
    EXPECT_EQ(common::memory_claimed(), std::uint64_t(90) << 20);
    try {
        reader.grow_within(50 << 20, "la lecture d'un OBJ");
        ADD_FAILURE() << "grew past the budget";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Mémoire insuffisante : la lecture d'un OBJ demande 50 Mo, au-delà de ce qui reste du budget de 100 Mo");
    }
    EXPECT_EQ(reader.bytes(), std::uint64_t(30) << 20);
    reader.grow_to(50 << 20, "une image");  // a buffer already being filled goes on
    EXPECT_EQ(common::memory_claimed(), std::uint64_t(110) << 20);
    reader.shrink_to(10 << 20);
    EXPECT_EQ(common::memory_claimed(), std::uint64_t(70) << 20);
}
