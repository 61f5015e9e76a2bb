/*
 * Runs the HTTP content cache against a local server, after checking the digest, size and address
 * helpers it sits beside. The cache tests take their settings and folder from a `CacheGuard` and
 * their answers from a `TestServer`. A body alone cannot show whether it was reused, so the tests
 * also compare the server's hit counts and the reported `BodyOrigin`. Order matters inside a test:
 * early gets fill the cache, and later ones depend on what those left on disk. Gets into a file
 * and into memory are both exercised, as they are separate entry points to the same cache.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/common.h"
#include "support/support.h"

using namespace testing_support;
using ::testing::HasSubstr;

TEST(ContentCache, Sha256KnownVectors)
{
    EXPECT_EQ(common::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(common::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes long: with the padding byte and the 8-byte length that makes 65, one more than a
    // 64-byte block, so the padding spills into a second block.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(common::sha256_hex(two_blocks), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // Fed in uneven pieces, the same digest.
    const std::string million(1000000, 'a');
    common::Sha256 pieces;
    // 777 is 12 blocks of 64 plus 9 bytes, so pieces start and end inside blocks and the partial
    // block must carry over between calls. 1287 pieces cover 999,999 bytes; `substr` clamps the
    // last one to the single byte left.
    for (std::size_t at = 0; at < million.size(); at += 777) pieces.add(std::string_view(million).substr(at, 777));
    EXPECT_EQ(pieces.hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(ContentCache, SizesAndAddresses)
{
    // A number without a unit counts in mebibytes, so "300" equals "300M". Units work in either
    // case and take fractions: "1.5g" is 3 << 29, one and a half times 2^30. Zero is a valid size,
    // distinct from the empty result that unreadable, negative or exponent forms give.
    const std::pair<const char*, std::optional<std::uint64_t>> sizes[] = {
        {"500M", 500ull << 20}, {"2G", 2ull << 30}, {"1.5g", 3ull << 29}, {"300", 300ull << 20},
        {"64K", 64ull << 10},   {"0", 0},           {"", std::nullopt},    {"-1G", std::nullopt},
        {"lots", std::nullopt}, {"1e9", std::nullopt},
    };
    for (const auto& [text, want] : sizes) EXPECT_EQ(common::parse_size(text), want) << text;

    const std::pair<const char*, bool> addresses[] = {
        {"127.0.0.1", true},  {"127.0.0.2", true},     {"10.1.2.3", true},  {"172.16.0.1", true},
        {"172.32.0.1", false}, {"192.168.1.1", true},  {"169.254.169.254", true}, {"100.64.0.1", true},
        {"0.0.0.0", true},    {"8.8.8.8", false},      {"::1", true},       {"fe80::1", true},
        {"fd00::1", true},    {"::ffff:127.0.0.1", true}, {"2001:4860::8888", false}, {"not an ip", true},
    };
    for (const auto& [ip, priv] : addresses) EXPECT_EQ(common::is_private_address(ip), priv) << ip;
}

namespace {

// A server whose routes answer as caching servers do, counting conditional requests.
struct CachingServer {
    TestServer srv;
    // Atomic because the handlers run on the server's threads while the test reads the count.
    std::atomic<int> not_modified{0};
    // Read by the /etag handler without a lock, so change it only between requests.
    std::string changing = "first body";

    CachingServer()
    {
        auto& s = srv.server();
        s.Get("/fresh", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "public, max-age=3600");
            res.set_content("fresh body", "text/plain");
        });
        s.Get("/expires", [this](const httplib::Request& req, httplib::Response& res) {
            // Matches only the exact date sent as Last-Modified below, so a 304 shows that the
            // client stored that header and gave it back unchanged.
            if (req.get_header_value("If-Modified-Since") == "Mon, 01 Jan 2024 00:00:00 GMT") {
                ++not_modified;
                res.status = 304;
                return;
            }
            // Expires lies an hour before the answer's own Date, which makes its lifetime negative
            // whatever the clock of the machine running the test says.
            res.set_header("Date", "Sat, 19 Dec 2026 10:00:00 GMT");
            res.set_header("Expires", "Sat, 19 Dec 2026 09:00:00 GMT");  // already past: stale
            res.set_header("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT");
            res.set_content("expired body", "text/plain");
        });
        s.Get("/old", [](const httplib::Request&, httplib::Response& res) {
            // Unchanged for years: fresh for a tenth of that (a week at most).
            res.set_header("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT");
            res.set_content("old body", "text/plain");
        });
        s.Get("/nostore", [](const httplib::Request&, httplib::Response& res) {
            // The two directives conflict on purpose: no-store has to win over an hour of
            // freshness.
            res.set_header("Cache-Control", "no-store, max-age=3600");
            res.set_content("secret", "text/plain");
        });
        // Sends no caching header at all, yet the table below expects a single request for it:
        // here the form of the URL alone makes the body reusable.
        s.Get("/ugc/123456/0123456789ABCDEF0123/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("content named by its URL", "text/plain");
        });
        s.Get("/etag", [this](const httplib::Request& req, httplib::Response& res) {
            // The tag is derived from the body, so assigning `changing` is enough to make a stored
            // tag stop matching.
            const std::string tag = "\"" + common::sha256_hex(changing).substr(0, 8) + "\"";
            res.set_header("ETag", tag);
            // Despite its name, no-cache allows storing; it demands that the server be asked
            // before each reuse. That is why /etag costs a request every time while /nostore also
            // costs a body.
            res.set_header("Cache-Control", "no-cache");
            if (req.get_header_value("If-None-Match") == tag) {
                ++not_modified;
                res.status = 304;
                return;
            }
            res.set_content(changing, "text/plain");
        });
    }
};

}  // namespace

// Each kind of answer is reused as a browser would: without a request while fresh, after a
// 304 when stale, never when it said no-store; a changed body is fetched again. Into a file
// and into memory alike.
TEST(ContentCache, FreshStaleAndUnstorableAnswers)
{
    CacheGuard cache;
    CachingServer cs;
    TestServer& srv = cs.srv;
    TempDir dir;
    struct Case {
        const char* path;
        const char* body;
        int hits_after_two;  // requests seen after two gets
        // Where the second get's body came from; the first necessarily comes from the network.
        common::BodyOrigin second;
    };
    const Case cases[] = {
        {"/fresh", "fresh body", 1, common::BodyOrigin::cache},
        {"/old", "old body", 1, common::BodyOrigin::cache},
        {"/ugc/123456/0123456789ABCDEF0123/", "content named by its URL", 1, common::BodyOrigin::cache},
        {"/expires", "expired body", 2, common::BodyOrigin::revalidated},
        {"/etag", "first body", 2, common::BodyOrigin::revalidated},
        {"/nostore", "secret", 2, common::BodyOrigin::network},
    };
    for (const Case& c : cases) {
        for (bool to_file : {true, false}) {
            // The query makes a separate cache entry, so the memory pass starts cold instead of
            // finding what the file pass stored. The server counts both under one path, which is
            // why hits are measured from `before`.
            const std::string url = srv.url(c.path) + (to_file ? "" : "?mem");
            const int before = srv.hits(c.path);
            common::BodyOrigin origin{};
            std::string got[2];
            for (int round = 0; round < 2; ++round) {
                if (to_file) {
                    // One file per round, so the second round cannot pass by reading what the
                    // first one wrote.
                    const fs::path file = dir / ("body" + std::to_string(round));
                    common::cached_get_to_file(url, file, 1 << 20, cache.config, &origin);
                    got[round] = slurp(file);
                } else {
                    got[round] = common::cached_get(url, 1 << 20, cache.config, nullptr, &origin);
                }
                EXPECT_EQ(got[round], c.body) << c.path << " round " << round;
            }
            EXPECT_EQ(srv.hits(c.path) - before, c.hits_after_two) << c.path << (to_file ? " file" : " memory");
            // Both rounds write to `origin`, so after the loop it describes the second get.
            EXPECT_EQ(origin, c.second) << c.path;
        }
    }
    // Two routes revalidate, /expires and /etag, each once into a file and once into memory: 2 x
    // 2.
    EXPECT_EQ(cs.not_modified, 4);

    // Changed on the server: the conditional request gets the new body.
    cs.changing = "second body";
    common::BodyOrigin origin{};
    // The plain URL was stored by the file pass, so this get sends the old tag. It no longer
    // matches and a full answer comes back, which counts as network. The next get sends the new
    // tag and receives a 304.
    EXPECT_EQ(common::cached_get(srv.url("/etag"), 1 << 20, cache.config, nullptr, &origin), "second body");
    EXPECT_EQ(origin, common::BodyOrigin::network);
    EXPECT_EQ(common::cached_get(srv.url("/etag"), 1 << 20, cache.config, nullptr, &origin), "second body");
    EXPECT_EQ(origin, common::BodyOrigin::revalidated);
    // Whatever the gets into memory claimed from the shared budget has been given back by now.
    EXPECT_EQ(common::memory_claimed(), 0u);
}

// Failures are not kept; a damaged entry is dropped and fetched again; an entry whose bytes
// went is fetched again; what is stored lies whole under its name (no temporary file left).
TEST(ContentCache, FailuresAndDamagedEntries)
{
    CacheGuard cache;
    TestServer srv;
    std::atomic<int> calls{0};
    srv.server().Get("/flaky", [&](const httplib::Request&, httplib::Response& res) {
        // Set before the failure too, so the 500 itself claims an hour of freshness and must still
        // not be stored.
        res.set_header("Cache-Control", "max-age=3600");
        if (calls++ == 0) {
            res.status = 500;
            res.set_content("oops", "text/plain");
            return;
        }
        res.set_content("good", "text/plain");
    });
    srv.server().Get("/keep", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "max-age=3600");
        res.set_content("kept bytes", "text/plain");
    });
    EXPECT_THAT(failure_of([&] { common::cached_get(srv.url("/flaky"), 1 << 20, cache.config); }), HasSubstr("500"));
    EXPECT_EQ(common::cached_get(srv.url("/flaky"), 1 << 20, cache.config), "good");
    EXPECT_EQ(common::cached_get(srv.url("/flaky"), 1 << 20, cache.config), "good");
    // The 500, then the good answer; the third get came from the cache. It also shows that a 500
    // is not retried within one get.
    EXPECT_EQ(srv.hits("/flaky"), 2);

    EXPECT_EQ(common::cached_get(srv.url("/keep"), 1 << 20, cache.config), "kept bytes");
    // Bodies are stored under their own digest, in a folder named by its first two hex digits. The
    // path follows from the content, not from the URL.
    const fs::path blob = cache.folder() / "blobs" / common::sha256_hex("kept bytes").substr(0, 2) /
                          common::sha256_hex("kept bytes");
    ASSERT_TRUE(fs::exists(blob));
    // Same length as the real body, so a size check would not notice; only the digest tells them
    // apart.
    spit(blob, "kept bytez");  // damaged on disk
    EXPECT_EQ(common::cached_get(srv.url("/keep"), 1 << 20, cache.config), "kept bytes");
    EXPECT_EQ(srv.hits("/keep"), 2);
    // The new fetch has the same digest, so it must replace the damaged file under the same name
    // rather than treat it as already stored.
    EXPECT_EQ(slurp(blob), "kept bytes");
    // Only the body goes; the record for the URL stays and still says fresh, so the cache must
    // cope with a record that points at nothing.
    fs::remove(blob);  // gone (evicted by another process)
    TempDir dir;
    common::cached_get_to_file(srv.url("/keep"), dir / "k", 1 << 20, cache.config);
    EXPECT_EQ(slurp(dir / "k"), "kept bytes");
    EXPECT_EQ(srv.hits("/keep"), 3);
    EXPECT_TRUE(fs::is_empty(cache.folder() / "tmp"));

    // A cache that cannot be written (here its folder is a file) costs only itself.
    {
        spit(dir / "not-a-folder", "x");
        common::Config unusable;
        // The parent is a regular file, so creating this folder fails whatever rights the user
        // has.
        unusable.cache_dir = dir / "not-a-folder" / "tesselbox";
        common::cached_get_to_file(srv.url("/keep"), dir / "k2", 1 << 20, unusable);
        EXPECT_EQ(slurp(dir / "k2"), "kept bytes");
        EXPECT_EQ(common::cached_get(srv.url("/keep"), 1 << 20, unusable), "kept bytes");
    }

    const common::CacheStats stats = common::cache_stats(cache.folder());
    // "good" and "kept bytes". The body of the 500 is not among them, and the fetches with the
    // unusable configuration added nothing here.
    EXPECT_EQ(stats.bodies, 2u);
    EXPECT_EQ(stats.results, 0u);
    common::clear_cache(cache.folder());
    EXPECT_EQ(common::cache_stats(cache.folder()).bytes, 0u);
}

// Past its limit the cache drops its least recently used bodies: a body just read stays,
// the oldest goes first.
TEST(ContentCache, SizeLimitDropsLeastRecentlyUsed)
{
    CacheGuard cache;
    // Three bodies take 300 KiB and fit; a fourth makes 400 KiB and does not.
    cache.config.cache_limit = 350 << 10;  // three bodies and a half
    TestServer srv;
    for (int i = 0; i < 6; ++i) {
        // `i` is captured by value because the handler runs long after the loop has ended.
        srv.server().Get("/b" + std::to_string(i), [i](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "max-age=3600");
            // Each body has its own letter: bodies are stored by digest, so identical ones would
            // share one file and the counts below would be wrong.
            res.set_content(std::string(100 << 10, char('a' + i)), "application/octet-stream");
        });
    }
    for (int i = 0; i < 4; ++i) {
        common::cached_get(srv.url("/b" + std::to_string(i)), 1 << 20, cache.config);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // distinct use times
    }
    // From oldest to newest use, the order becomes b1, b2, b3, b0, and then b4 and b5 after the
    // next loop. Dropping from the front until three remain leaves b0, b4 and b5. Eviction by age
    // of storage would have dropped b0 first.
    common::cached_get(srv.url("/b0"), 1 << 20, cache.config);  // used again: now the most recent
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 4; i < 6; ++i) {
        common::cached_get(srv.url("/b" + std::to_string(i)), 1 << 20, cache.config);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    common::trim_cache(cache.config);
    const common::CacheStats stats = common::cache_stats(cache.folder());
    EXPECT_LE(stats.bytes, std::uint64_t(350 << 10) + (16 << 10));  // bodies plus their small records
    EXPECT_EQ(stats.bodies, 3u);
    // Checked before b1 is asked for again, because that get stores another body and could push
    // one of these out.
    for (int i : {0, 4, 5}) {
        const int before = srv.hits("/b" + std::to_string(i));
        common::cached_get(srv.url("/b" + std::to_string(i)), 1 << 20, cache.config);
        EXPECT_EQ(srv.hits("/b" + std::to_string(i)), before) << "b" << i << " should have stayed";
    }
    common::cached_get(srv.url("/b1"), 1 << 20, cache.config);
    // One request to fill the cache and one now, since b1 was evicted.
    EXPECT_EQ(srv.hits("/b1"), 2);
}

// A stale body stands in for an answer the server cannot give (a 5xx, a refused connection),
// into a file and into memory alike; never for a 404 (the file is gone, and forgotten), never
// when the server said it must be revalidated, never for a body not kept.
TEST(ContentCache, StaleBodyWhenTheServerCannotBeReached)
{
    CacheGuard cache;
    TestServer srv;
    std::mutex mutex;
    // Shared with the server's threads, so it is touched only under `mutex`.
    std::map<std::string, int> failing;  // path -> status answered instead of the file
    for (const auto& [path, cache_control] : std::map<std::string, std::string>{
             {"/tagged", ""}, {"/gone", ""}, {"/strict", "must-revalidate"}, {"/nocache", "no-cache"}})
        srv.server().Get(path, [&, cache_control](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex);
                // Tested before any header is set, so a failing answer carries neither tag nor
                // Cache-Control, and the decision to serve stale rests on what was stored with the
                // body.
                if (failing.count(req.path)) {
                    res.status = failing[req.path];
                    return;
                }
            }
            res.set_header("ETag", "\"v1\"");
            if (!cache_control.empty()) res.set_header("Cache-Control", cache_control);
            if (req.get_header_value("If-None-Match") == "\"v1\"") {
                res.status = 304;
                return;
            }
            res.set_content("body of " + req.path, "text/plain");
        });
    TempDir dir;
    // A get of `path` into a file or into memory: its body, or the failure's text.
    const auto get = [&](const std::string& path, bool to_file, common::BodyOrigin& origin) -> std::string {
        origin = common::BodyOrigin::network;
        try {
            const std::string url = srv.url(path) + (to_file ? "" : "?mem");
            if (!to_file) return common::cached_get(url, 1 << 20, cache.config, nullptr, &origin);
            common::cached_get_to_file(url, dir / "body", 1 << 20, cache.config, &origin);
            return slurp(dir / "body");
        } catch (const common::HttpError& e) {
            return std::string("échec : ") + e.what();
        }
    };
    common::BodyOrigin origin{};
    for (bool to_file : {true, false})
        for (const char* path : {"/tagged", "/gone", "/strict", "/nocache"})
            ASSERT_EQ(get(path, to_file, origin), std::string("body of ") + path);

    {
        std::lock_guard lock(mutex);
        failing = {{"/tagged", 503}, {"/gone", 404}, {"/strict", 503}, {"/nocache", 502}};
    }
    for (bool to_file : {true, false}) {
        EXPECT_EQ(get("/tagged", to_file, origin), "body of /tagged");
        EXPECT_EQ(origin, common::BodyOrigin::stale);
        EXPECT_THAT(get("/gone", to_file, origin), HasSubstr("échec : Erreur HTTP 404"));
        EXPECT_THAT(get("/strict", to_file, origin), HasSubstr("échec : Erreur HTTP 503"));
        EXPECT_THAT(get("/nocache", to_file, origin), HasSubstr("échec : Erreur HTTP 502"));
    }

    srv.stop();
    for (bool to_file : {true, false}) {
        EXPECT_EQ(get("/tagged", to_file, origin), "body of /tagged") << to_file;
        EXPECT_EQ(origin, common::BodyOrigin::stale);
        // /gone now fails like /never, which was not fetched before: the 404 above removed its
        // entry, so there is no old body to fall back on.
        for (const char* path : {"/gone", "/strict", "/nocache", "/never"})
            EXPECT_THAT(get(path, to_file, origin), HasSubstr("échec : Connexion impossible")) << path;
    }
    // Failed transfers leave no partial file behind either.
    EXPECT_TRUE(fs::is_empty(cache.folder() / "tmp"));
    EXPECT_EQ(common::memory_claimed(), 0u);
}
