/*
 * Checks the exact French sentences a failed HTTP get reports, and the address forms it accepts or
 * refuses. A small helper turns each failure into text, which is compared whole, so any change of
 * wording shows here. Local servers supply the failures.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "common/common.h"
#include "support/support.h"

using namespace testing_support;

namespace {

// Returns a marker instead of throwing when the get succeeds, so an unexpected success shows up in
// the comparison. `status` is written only on failure.
std::string failure_of(const std::string& url, long* status = nullptr, const common::Config& config = plain_config())
{
    try {
        common::http_get(url, config);
    } catch (const common::HttpError& e) {
        if (status) *status = e.status;
        return e.what();
    }
    return "(no failure)";
}

}  // namespace

TEST(HttpMessages, FailuresAreReadableFrenchSentences)
{
    std::string closed_url;
    {
        // Lives only for this block: afterwards nothing listens on its port, and the saved URL is
        // refused.
        TestServer gone;
        closed_url = gone.url("/x");
    }
    TestServer srv;
    srv.status("/missing", 404);
    srv.status("/broken", 500);
    // Redirects to itself, so only the client's limit on redirects ends it.
    srv.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });

    const std::pair<std::string, std::string> cases[] = {
        {srv.url("/missing"), "Erreur HTTP 404 (introuvable)"},
        {srv.url("/broken"), "Erreur HTTP 500 (erreur interne du serveur)"},
        {srv.url("/loop"), "Trop de redirections"},
        {closed_url, "Connexion impossible au serveur 127.0.0.1"},
        {"ftp://127.0.0.1/x", "Adresse refusée (seuls http et https sont permis) : ftp://127.0.0.1/x"},
        {"127.0.0.1/x", "Adresse mal formée : 127.0.0.1/x"},
    };
    for (const auto& [url, message] : cases) EXPECT_EQ(failure_of(url), message) << url;
}

// libcurl reads an address as a C string: one holding a NUL is refused whole rather than asked
// cut short, and the message shows all of it.
TEST(HttpMessages, AddressWithANulRefusedAndShownWhole)
{
    TestServer srv;
    srv.serve("/a", "wrong file");
    // The length is explicit because a literal starting with NUL would otherwise give an empty
    // string.
    const std::string url = srv.url("/a") + std::string("\0.png", 5);
    EXPECT_EQ(failure_of(url), "Adresse mal formée : " + srv.url("/a") + "\\x00.png");
    // /a exists, so an address cut at the NUL would have fetched it.
    EXPECT_EQ(srv.hits("/a"), 0);
}

TEST(HttpMessages, SchemeCaseAndSpacesInPaths)
{
    TestServer srv;
    srv.serve("/my file.obj", "v 1 2 3\n");
    EXPECT_EQ(common::http_get(srv.url("/my file.obj"), plain_config()), "v 1 2 3\n");
    // Skips "http" and keeps the rest from "://" on.
    std::string upper = "HTTP" + srv.url("/my file.obj").substr(4);
    EXPECT_EQ(common::http_get(upper, plain_config()), "v 1 2 3\n");
}

TEST(HttpMessages, WaitForTheAnswerTimesOut)
{
    // The server holds its answer until the client gave up (or 10 s passed).
    std::atomic<bool> released{false};
    TestServer srv;
    srv.server().Get("/late", [&](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 1000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.set_content("late", "text/plain");
    });
    const TimeoutGuard timeout(1);
    // Starts at -1 so that the 0 expected below must come from the error: no HTTP status was
    // received.
    long status = -1;
    std::string msg = failure_of(srv.url("/late"), &status, timeout.config);
    // Set before the checks so that the waiting handler ends promptly.
    released = true;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(msg, "Délai dépassé : aucune réponse du serveur 127.0.0.1 pendant 1 s");
}
