#include <gtest/gtest.h>

#include <chrono>

#include "common/common.h"
#include "support/support.h"

using namespace testing_support;

TEST(Http, BodyStatusRedirectAndUserAgent)
{
    TestServer srv;
    std::string agent;
    srv.server().Get("/ok", [&](const httplib::Request& req, httplib::Response& res) {
        agent = req.get_header_value("User-Agent");
        res.set_content("hello", "text/plain");
    });
    srv.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    srv.status("/missing", 404);
    srv.status("/broken", 500);

    EXPECT_EQ(common::http_get(srv.url("/ok")), "hello");
    EXPECT_EQ(agent, "Mozilla/5.0");
    EXPECT_EQ(common::http_get(srv.url("/moved")), "hello");

    const std::pair<const char*, long> failures[] = {{"/missing", 404}, {"/broken", 500}};
    for (auto [path, code] : failures) {
        try {
            common::http_get(srv.url(path));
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
    for (std::string url : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"),
                            std::string("gopher://127.0.0.1/x"), srv.url("/to-file")}) {
        try {
            std::string body = common::http_get(url);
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
    common::set_http_timeout(1);
    EXPECT_THROW(common::http_get(srv.url("/stall")), common::HttpError);
    common::set_http_timeout(60);
}
