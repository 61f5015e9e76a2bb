// What a slow, dripping or silent server costs: the floor rate over the whole body, the
// dead-host rule under the address connected to (redirects included), and a slow URL that
// does not condemn its host. 127.0.0.2 is loopback too: a second host on the same machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/common.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// A host at 127.0.0.2 that takes connections (the kernel does) and never answers; counts them.
struct SilentHost {
    int fd = -1;
    int port = 0;
    SilentHost()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 64), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentHost() { ::close(fd); }
    std::string url(const std::string& path) const { return "http://127.0.0.2:" + std::to_string(port) + path; }
    int connections()
    {
        // Taken one by one from the backlog, without answering.
        int n = 0;
        for (;;) {
            timeval none{0, 0};
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            if (::select(fd + 1, &set, nullptr, nullptr, &none) <= 0) break;
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            accepted.push_back(c);
            ++n;
        }
        taken += n;
        return taken;
    }
    int taken = 0;
    std::vector<int> accepted;
};

// A body sent as `piece` bytes every `every_ms` milliseconds, `total` in all.
void bursts(TestServer& srv, const std::string& path, std::size_t piece, int every_ms, std::size_t total,
            std::atomic<bool>& stop)
{
    srv.server().Get(path, [&stop, piece, every_ms, total](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(total, "application/octet-stream",
                                 [&stop, piece, every_ms](size_t, size_t, httplib::DataSink& sink) {
                                     if (stop) return false;
                                     std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
                                     const std::string bytes(piece, 'x');
                                     sink.write(bytes.data(), bytes.size());
                                     return true;
                                 });
    });
}

}  // namespace

// Bursts between pauses shorter than the time-out keep the transfer from stalling; what
// counts is the average since the first byte: under the floor it ends soon after the
// time-out, above it the body comes whole.
TEST(HttpHosts, FloorRateOverTheWholeBody)
{
    TestServer srv;
    std::atomic<bool> stop{false};
    bursts(srv, "/drip", 400, 500, 100000, stop);  // ~800 B/s, a burst every 0.5 s
    bursts(srv, "/steady", 3000, 150, 30000, stop);  // ~20 KB/s for 1.5 s
    TimeoutGuard timeout(2);  // pauses of a quarter of it: never a stall
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(failure_of([&] { common::http_get(srv.url("/drip"), timeout.config); }),
                HasSubstr("Transfert trop lent depuis 127.0.0.1 : moins de 1 Ko/s en moyenne"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // the whole body would take 2 minutes
    EXPECT_EQ(common::http_get(srv.url("/steady"), timeout.config).size(), 30000u);
    stop = true;
}

// A silent host reached through a redirect is given up under its own address: after two
// time-outs, neither the redirect nor its direct URL reach it again; the host that redirects
// is not blamed, and a slow URL (answered, then stalled) never condemns its host.
TEST(HttpHosts, DeadHostUnderTheAddressReached)
{
    SilentHost silent;
    TestServer srv;
    srv.server().Get("/to-silent", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(silent.url("/x.obj"));
    });
    std::atomic<bool> release{false};
    srv.server().Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) return sink.write("v 0 0 0\n", 8);
            for (int i = 0; i < 60 && !release; ++i) std::this_thread::sleep_for(50ms);
            return false;
        });
    });
    srv.serve("/ok", "ok");
    TimeoutGuard timeout(1);

    for (int i = 0; i < 2; ++i)
        EXPECT_THAT(failure_of([&] { common::http_get(srv.url("/to-silent"), timeout.config); }),
                    HasSubstr("Délai dépassé"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of([&] { common::http_get(srv.url("/to-silent"), timeout.config); }),
              "127.0.0.2 : hôte injoignable (délai dépassé deux fois)");
    EXPECT_THAT(failure_of([&] { common::http_get(silent.url("/y.obj"), timeout.config); }),
                HasSubstr("hôte injoignable"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(silent.connections(), 2);
    EXPECT_EQ(srv.hits("/to-silent"), 3);

    for (int i = 0; i < 3; ++i) {
        const std::string failure = failure_of([&] { common::http_get(srv.url("/stalls"), timeout.config); });
        EXPECT_THAT(failure, HasSubstr("depuis 127.0.0.1"));  // too slow, or nothing more for the time-out
        EXPECT_THAT(failure, ::testing::Not(HasSubstr("injoignable")));
    }
    release = true;
    EXPECT_EQ(common::http_get(srv.url("/ok"), timeout.config), "ok");
}

// Redirects between loopback hosts are followed (the first URL was itself loopback); a
// header too long for the client is said as such, not as a lack of memory.
TEST(HttpHosts, RedirectsAndOverlongHeaders)
{
    httplib::Server second;
    second.Get("/there", [](const httplib::Request&, httplib::Response& res) { res.set_content("there", "text/plain"); });
    second.set_keep_alive_max_count(1);  // no connection kept open to wait for at the end
    const int port = second.bind_to_any_port("127.0.0.2");
    std::thread running([&] { second.listen_after_bind(); });
    while (!second.is_running()) std::this_thread::sleep_for(1ms);
    TestServer srv;
    srv.server().Get("/hop", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://127.0.0.2:" + std::to_string(port) + "/there");
    });
    srv.server().Get("/huge-header", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Padding", std::string(300 << 10, 'a'));
        res.set_content("body", "text/plain");
    });
    common::HttpExchange x;
    EXPECT_EQ(common::http_get(srv.url("/hop"), plain_config(), 1 << 20, nullptr, &x), "there");
    EXPECT_EQ(x.final_url, "http://127.0.0.2:" + std::to_string(port) + "/there");
    EXPECT_THAT(failure_of([&] { common::http_get(srv.url("/huge-header"), plain_config()); }),
                HasSubstr("En-tête de réponse trop long du serveur 127.0.0.1"));
    second.stop();
    running.join();
}
