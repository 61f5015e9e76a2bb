/*
 * Registers handlers on a local TestServer and checks what the HTTP client makes of their answers.
 * http_get returns the body, while http_get_to_file writes it to a path and returns its first
 * bytes; both report a failed transfer as HttpError. That error carries the server's status for
 * 404 and 500, and 0 when the scheme is refused or the body stops short. A route has to be
 * registered before the request that needs it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/common.h"
#include "support/support.h"

using namespace testing_support;

TEST(Http, BodyStatusRedirectAndUserAgent)
{
    TestServer srv;
    std::string agent;
    // The handler fills agent by reference, so the User-Agent check is only meaningful after a
    // request to /ok.
    srv.server().Get("/ok", [&](const httplib::Request& req, httplib::Response& res) {
        agent = req.get_header_value("User-Agent");
        res.set_content("hello", "text/plain");
    });
    srv.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    srv.status("/missing", 404);
    srv.status("/broken", 500);

    EXPECT_EQ(common::http_get(srv.url("/ok"), plain_config()), "hello");
    EXPECT_EQ(agent, "Mozilla/5.0");
    EXPECT_EQ(common::http_get(srv.url("/moved"), plain_config()), "hello");

    const std::pair<const char*, long> failures[] = {{"/missing", 404}, {"/broken", 500}};
    for (auto [path, code] : failures) {
        try {
            common::http_get(srv.url(path), plain_config());
            // FAIL() returns from the test at once, so a path that does not throw leaves the
            // remaining ones untried.
            FAIL() << path;
        } catch (const common::HttpError& e) {
            EXPECT_EQ(e.status, code);
            EXPECT_NE(std::string(e.what()).find(std::to_string(code)), std::string::npos);
        }
    }
}

TEST(Http, OnlyHttpAndHttpsEvenAcrossRedirects)
{
    TestServer srv;
    srv.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd");
    });
    // The first three URLs are refused as given. The last one starts as plain HTTP and only its
    // redirect target is a file, so the scheme has to be checked again at the hop.
    for (std::string url : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"),
                            std::string("gopher://127.0.0.1/x"), srv.url("/to-file")}) {
        try {
            std::string body = common::http_get(url, plain_config());
            FAIL() << url << " gave " << body.substr(0, 40);
        } catch (const common::HttpError& e) {
            EXPECT_EQ(e.status, 0) << url;
        }
    }
}

TEST(Http, StalledResponseTimesOut)
{
    TestServer srv;
    srv.server().Get("/stall", [](const httplib::Request&, httplib::Response& res) {
        // The first call sends one byte and the second arrives with offset 1 and sleeps, so the
        // stall falls in the middle of a body. The sleep must outlast the client's timeout, or the
        // body would end normally as "a" and nothing would throw.
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) {
                sink.write("a", 1);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3500));
            sink.done();
            return true;
        });
    });
    const TimeoutGuard timeout(1);
    EXPECT_THROW(common::http_get(srv.url("/stall"), timeout.config), common::HttpError);
}

// A body is taken as its Content-Length says, into memory or straight into a file: longer
// than claimed is cut at the claim, shorter is a failure (nothing kept), none is read to the
// end; a huge false claim costs nothing.
TEST(Http, BodyAgainstItsContentLength)
{
    TestServer srv;
    std::string big(5 << 20, '\0');
    // The values repeat every 251 bytes, out of step with power-of-two buffers, so a lost or
    // misplaced block shows in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    // Serves `claim` as Content-Length, then `body`; stops the connection when the body is short.
    auto provide = [&](const std::string& path, std::size_t claim, std::string body) {
        // Captured by value because the handler runs after provide has returned.
        srv.server().Get(path, [claim, body](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(claim, "application/octet-stream",
                                     [body](size_t offset, size_t, httplib::DataSink& sink) {
                                         // For /shorter, the first call writes 10 of the 1000
                                         // bytes and the second comes with offset 10. /exact and
                                         // /longer reach their claim in the first call.
                                         if (offset > 0) return false;  // short: end the connection
                                         sink.write(body.data(), body.size());
                                         return true;
                                     });
        });
    };
    provide("/exact", big.size(), big);
    provide("/longer", 10, "0123456789EXTRA BYTES");
    provide("/shorter", 1000, "0123456789");
    // The claim is 1 TiB; the cast comes before the shift because 1 << 40 does not fit an int.
    provide("/false-claim", std::size_t(1) << 40, "0123456789");
    srv.server().Get("/no-length", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            if (offset < 30) {
                sink.write("0123456789", 10);
            } else {
                sink.done();
            }
            return true;
        });
    });
    srv.serve("/empty", "");

    struct Case {
        const char* path;
        std::string body;  // expected
        bool fails;
    };
    const Case cases[] = {
        {"/exact", big, false},
        {"/longer", "0123456789", false},
        {"/shorter", "", true},
        {"/false-claim", "", true},
        {"/no-length", "012345678901234567890123456789", false},
        {"/empty", "", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const fs::path file = dir / "body";
        // Old content makes a stale file visible: /empty must leave "" here, not "older".
        spit(file, "older");
        for (bool to_file : {false, true}) {
            std::string got, head;
            try {
                if (to_file) {
                    head = common::http_get_to_file(srv.url(c.path), file, plain_config());
                    got = slurp(file);
                } else {
                    got = common::http_get(srv.url(c.path), plain_config());
                }
                EXPECT_FALSE(c.fails) << c.path << (to_file ? " to file" : "");
            } catch (const common::HttpError& e) {
                EXPECT_TRUE(c.fails) << c.path << ": " << e.what();
                EXPECT_EQ(e.status, 0);
                // A failed transfer returned nothing, so there is no body or head to compare.
                continue;
            }
            EXPECT_EQ(got.size(), c.body.size()) << c.path;
            // A plain comparison keeps a mismatch on /exact from printing two 5 MiB strings.
            EXPECT_TRUE(got == c.body) << c.path << (to_file ? " to file" : "");
            // A body shorter than HTTP_HEAD_BYTES is its own head, since substr stops at the end.
            if (to_file) EXPECT_EQ(head, c.body.substr(0, common::HTTP_HEAD_BYTES)) << c.path;
        }
    }
    // The connection is not misread later.
    EXPECT_EQ(common::http_get(srv.url("/longer"), plain_config()), "0123456789");

    // A file that cannot be created or written is not an HTTP failure; a full disk is found out
    // whether the body fills the writes (big) or stays waiting for the last one (small).
    EXPECT_THROW(common::http_get_to_file(srv.url("/exact"), dir / "no-such-folder" / "body", plain_config()),
                 std::runtime_error);
    // Writes to this Linux device fail as on a full disk; systems without it skip the check.
    if (fs::exists("/dev/full")) {
        for (const char* path : {"/exact", "/longer"}) {
            try {
                common::http_get_to_file(srv.url(path), "/dev/full", plain_config());
                ADD_FAILURE() << path << " written to a full disk";
            } catch (const common::HttpError& e) {
                ADD_FAILURE() << path << ": " << e.what();
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("Écriture impossible"), std::string::npos) << e.what();
            }
        }
    }
}
