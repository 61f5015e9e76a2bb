/*
 * Checks how a model's files are downloaded, using an HTTP server run inside the test process.
 * normalize_url and sniff_ext are tested as plain functions on tables of inputs; fetch, the
 * callers that retry it and the conversion entry are then run against routes registered
 * beforehand. Results are judged by what is left behind: the server's log and hit counts, the
 * names in a temporary folder and the bytes of the files. Hit counts add up for as long as a
 * server lives, so blocks sharing one server depend on what ran before them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>

#include "convert/convert.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::string_literals;
using pipeline::json;

namespace {

// The s suffix keeps the embedded NUL bytes, which a plain char pointer conversion would cut at.
// These samples carry a real signature followed by filler, so they serve for type detection and
// byte comparison but cannot be decoded as images.
const std::string PNG_BYTES = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s + std::string(20, 'p');
const std::string JPG_BYTES = "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s + std::string(20, 'j');
const std::string GIF_BYTES = "GIF89a\x01\0\x01\0"s + std::string(20, 'g');
// Starts with "# ", one of the openings sniff_ext takes for an OBJ, so this text gets the obj
// extension even from a URL without one.
const std::string OBJ_TEXT = "# cube\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

std::set<std::string> files_in(const fs::path& folder)
{
    // Directory iteration has no defined order; the sorted set lets a test compare the whole
    // folder with a literal list, which also exposes leftover or partial files.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Answers the given statuses in turn (the last one repeats); 200 serves `body`.
void sequence(TestServer& srv, const std::string& path, std::vector<int> codes, std::string body = OBJ_TEXT)
{
    // The handler is stored by the server and runs after this function has returned, so the
    // counter is shared rather than local. It is atomic because requests may be answered on other
    // threads than the test's.
    auto calls = std::make_shared<std::atomic<int>>(0);
    srv.server().Get(path, [=](const httplib::Request&, httplib::Response& res) {
        int i = (*calls)++;
        // The index is clamped to the last entry: with {500, 502, 200} the fourth request has i =
        // 3, min(3, 2) = 2, and gets 200 again. codes must not be empty, since size() - 1 would
        // wrap around and the clamp would no longer hold.
        int code = codes[std::min<std::size_t>(i, codes.size() - 1)];
        res.status = code;
        res.set_content(code == 200 ? body : "status " + std::to_string(code), "application/octet-stream");
    });
}

}  // namespace

// ---- URL rewriting ------------------------------------------------------------------

TEST(NormalizeUrl, RewritesNumberedCloudHostsOfRealSaves)
{
    // Every numbered-host URL of a real faction file lands on the canonical host, path kept.
    static const common::Regex cloud("https?://cloud-[0-9]+\\.steamusercontent\\.com(/[^\"\\\\]*)");
    // A path relative to the fixtures folder; the text is searched raw, without parsing the JSON,
    // which is why the pattern stops a URL at a quote or a backslash.
    std::string text = common::read_file(fixtures_dir() / "stormvault" / "Fyreslayers.json");
    auto found = cloud.find_all(text);
    // Keeps the loop from passing on nothing: if the pattern or the fixture changed so that no URL
    // matched, the test stops here.
    ASSERT_GT(found.size(), 10u);
    for (const auto& m : found) {
        std::string url(m.group(0));
        // Group 1 is the part from the first slash on, so the expected value is the canonical host
        // plus an untouched path. The scheme becomes https whatever it was.
        EXPECT_EQ(pipeline::normalize_url(url, plain_config()), "https://steamusercontent-a.akamaihd.net" + std::string(m.group(1)));
    }
    EXPECT_EQ(pipeline::normalize_url(
                  "http://cloud-3.steamusercontent.com/ugc/1666858152071990826/9AD455F2CBAEC01B2CBCDDB8B6DC4CE48D14B545/", plain_config()),
              "https://steamusercontent-a.akamaihd.net/ugc/1666858152071990826/9AD455F2CBAEC01B2CBCDDB8B6DC4CE48D14B545/");
}

TEST(NormalizeUrl, ShapesThatAreAndAreNotRewritten)
{
    // The pairs fix the limits of the rewrite. A port, query and fragment survive, and a URL
    // nested inside another one's query is rewritten too, so the match is not tied to the start of
    // the string. Matching is case-sensitive, needs at least one digit after "cloud-", and treats
    // the dots of the host names as literal dots, as the two X entries show. The canonical host
    // itself only changes from http to https.
    const std::pair<std::string, std::string> cases[] = {
        {"http://cloud-12.steamusercontent.com/ugc/1/ABC/", "https://steamusercontent-a.akamaihd.net/ugc/1/ABC/"},
        {"https://cloud-3.steamusercontent.com:8080/a?b=c#d", "https://steamusercontent-a.akamaihd.net:8080/a?b=c#d"},
        {"http://steamusercontent-a.akamaihd.net/ugc/2/", "https://steamusercontent-a.akamaihd.net/ugc/2/"},
        {"https://proxy.test/?u=http://cloud-3.steamusercontent.com/ugc/3/",
         "https://proxy.test/?u=https://steamusercontent-a.akamaihd.net/ugc/3/"},
        {"HTTP://cloud-12.steamusercontent.com/ugc/1/ABC/", "HTTP://cloud-12.steamusercontent.com/ugc/1/ABC/"},
        {"http://CLOUD-3.steamusercontent.com/x", "http://CLOUD-3.steamusercontent.com/x"},
        {"http://cloud-.steamusercontent.com/x", "http://cloud-.steamusercontent.com/x"},
        {"http://cloud-3Xsteamusercontent.com/x", "http://cloud-3Xsteamusercontent.com/x"},
        {"http://steamusercontent-aXakamaihd.net/x", "http://steamusercontent-aXakamaihd.net/x"},
        {"https://i.imgur.com/eHXDjyy.jpg", "https://i.imgur.com/eHXDjyy.jpg"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(pipeline::normalize_url(in, plain_config()), out) << in;
}

TEST(NormalizeUrl, HostsComeFromTheConfiguration)
{
    {
        // Both host names are configurable, and the dot in a configured name still has to match
        // literally: mainXexample.test stays as it is. With these settings the default cloud host
        // is no longer recognised and passes through unchanged.
        common::Config other;
        other.cdn_cloud_domain = "cdn.example.test";
        other.cdn_canonical_host = "main.example.test";
        EXPECT_EQ(pipeline::normalize_url("http://cloud-7.cdn.example.test/a", other), "https://main.example.test/a");
        EXPECT_EQ(pipeline::normalize_url("http://main.example.test/b", other), "https://main.example.test/b");
        EXPECT_EQ(pipeline::normalize_url("http://mainXexample.test/b", other), "http://mainXexample.test/b");
        EXPECT_EQ(pipeline::normalize_url("http://cloud-3.steamusercontent.com/c", other),
                  "http://cloud-3.steamusercontent.com/c");
    }
    // Called after a different configuration was in use, so a pattern remembered from the first
    // call and reused for this one would fail here.
    EXPECT_EQ(pipeline::normalize_url("http://cloud-3.steamusercontent.com/c", plain_config()),
              "https://steamusercontent-a.akamaihd.net/c");
    // Read from the environment with the rest of the configuration.
    EnvGuard domain("TESSELBOX_CDN_CLOUD_DOMAIN", "cdn.example.test");
    // Both guards are named locals so that the variables are still set when read_config runs in
    // the expectation below.
    EnvGuard canonical("TESSELBOX_CDN_CANONICAL_HOST", "main.example.test");
    EXPECT_EQ(pipeline::normalize_url("http://cloud-7.cdn.example.test/a", common::read_config()),
              "https://main.example.test/a");
}

// ---- content sniffing ---------------------------------------------------------------

TEST(SniffExt, FirstMatchingRuleDecides)
{
    // With 1022 spaces, "v " fills bytes 1023 and 1024 and is still seen. One more space leaves a
    // lone "v" at the end of the window, without the space the rule needs, and two more leave
    // nothing but blanks.
    const std::string spaces1022(1022, ' ');
    // Signatures must be complete: two JPEG bytes or seven PNG bytes give nothing, and RIFF counts
    // only with WEBP at offset 8. They are tested at the very start, before the OBJ rules, which
    // first skip white space. An OBJ keyword must be lower case and followed by a space, so "vt "
    // and "v" plus a tab do not match, and a leading NUL is not white space.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", std::nullopt},
        {"\xFF\xD8\xFF", "jpg"},
        {"\xFF\xD8", std::nullopt},
        {"\x89PNG\r\n\x1A\n", "png"},
        {"\x89PNG\r\n\x1A", std::nullopt},
        {"RIFF", std::nullopt},
        {"RIFF\x10\0\0\0WEBP"s, "webp"},
        {"RIFF\x10\0\0\0WEBPVP8 "s, "webp"},
        {"RIFF\x10\0\0\0WAVE"s, std::nullopt},
        {"\xFF\xD8\xFF# v 1 2 3", "jpg"},
        {"\n\nv 1.0 2.0 3.0\n", "obj"},
        {" \t\r\n\v\fo Cube\n", "obj"},
        {"# Blender OBJ\n", "obj"},
        {"g group\n", "obj"},
        {"f 1 2 3\n", "obj"},
        {"mtllib model.mtl\n", "obj"},
        {"usemtl Material\n", "obj"},
        {"vt 0.5 0.5\n", std::nullopt},
        {"vn 0 0 1\n", std::nullopt},
        {"s 1\n", std::nullopt},
        {"l 1 2\n", std::nullopt},
        {"v\t1 2 3\n", std::nullopt},
        {"V 1 2 3\n", std::nullopt},
        {"\0v 1 2 3\n"s, std::nullopt},
        {GIF_BYTES, std::nullopt},
        // The 1024-byte window is cut before leading white space is dropped.
        {spaces1022 + "v 1 2 3", "obj"},
        {spaces1022 + " v 1 2 3", std::nullopt},
        {spaces1022 + "  v 1 2 3", std::nullopt},
    };
    // The kind is compared as an optional, so "no type found" is a distinct result and not an
    // empty string. The message gives the size because many heads are blank or binary.
    for (const auto& [head, kind] : cases)
        EXPECT_EQ(pipeline::sniff_ext(head), kind) << "head of " << head.size() << " bytes: " << head.substr(0, 16);
}

// ---- fetching one URL ---------------------------------------------------------------

TEST(Fetch, ExtensionFromUrlThenContentThenFallback)
{
    TestServer srv;
    struct Case {
        std::string path;     // route on the server
        std::string suffix;   // extra text of the URL (query, fragment)
        std::string body;
        std::string fallback;
        std::string file;     // expected file name
    };
    // A known extension at the end of the path or of the query wins over the content, in any case,
    // and jpeg is written as jpg: shield.JPEG holding PNG bytes becomes f.jpg. A trailing slash or
    // an unknown ending such as .txt hides the extension, so the body is sniffed, and only when
    // that finds nothing is the fallback used.
    const Case cases[] = {
        {"/a/shield.JPEG", "?size=2", PNG_BYTES, "bin", "f.jpg"},
        {"/b/tex.png/", "", JPG_BYTES, "bin", "f.jpg"},
        {"/c/tex.png/", "", GIF_BYTES, "bin", "f.bin"},
        {"/d/mesh.obj", "#part", PNG_BYTES, "bin", "f.obj"},
        {"/e/Photo.Webp", "", JPG_BYTES, "bin", "f.webp"},
        {"/f/picture.png.txt", "", JPG_BYTES, "bin", "f.jpg"},
        {"/g/img", "?name=a.jpeg", GIF_BYTES, "bin", "f.jpg"},
        {"/ugc/1/ABC/", "", "\n\nv 1 2 3\n", "bin", "f.obj"},
        {"/ugc/2/DEF/", "", "vt 0 0\n", "bin", "f.bin"},
        {"/ugc/3/GHI/", "", "vt 0 0\n", "obj", "f.obj"},
        {"/ugc/4/JKL/", "", "RIFF\x10\0\0\0WEBPVP8 "s, "bin", "f.webp"},
        {"/ugc/5/MNO/", "", "", "obj", "f.obj"},  // an empty body is a success
    };
    for (const Case& c : cases) {
        srv.serve(c.path, c.body);
        // A new folder for each case, so that the directory listing can be required to hold
        // exactly the one expected file.
        TempDir dir;
        // The route is registered without the suffix; query and fragment exist only in the URL
        // passed to fetch, where they can influence the choice of extension.
        auto written = pipeline::fetch(srv.url(c.path) + c.suffix, dir / "f", c.fallback, plain_config());
        // Must be fatal, because the next line dereferences the optional.
        ASSERT_TRUE(written) << c.path;
        EXPECT_EQ(*written, dir / c.file) << c.path;
        EXPECT_EQ(files_in(dir.path), std::set<std::string>{c.file}) << c.path;
        EXPECT_EQ(slurp(dir / c.file), c.body) << c.path;
    }
    // A later fetch of the same base name and extension replaces the file.
    TempDir dir;
    srv.serve("/h/one.obj", "v 1 1 1\n");
    srv.serve("/h/two.obj", "v 2 2 2\n");
    // Both URLs end up as model.obj: the name comes from the destination and only the extension
    // from the URL. The second call overwrites the first file without an error.
    pipeline::fetch(srv.url("/h/one.obj"), dir / "model", "obj", plain_config());
    pipeline::fetch(srv.url("/h/two.obj"), dir / "model", "obj", plain_config());
    EXPECT_EQ(slurp(dir / "model.obj"), "v 2 2 2\n");
}

TEST(Fetch, FailuresWriteNothing)
{
    TestServer srv;
    srv.status("/missing.obj", 404);
    srv.status("/broken.obj", 500);
    // The answer is a redirect to a local file. It has to end as an error with status 0 and no
    // file, not as a copy of that file's contents.
    srv.server().Get("/to-file.png", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd");
    });
    // Ten bytes of the thousand announced, then the connection ends: the part received so
    // far is not kept.
    srv.server().Get("/cut.obj", [](const httplib::Request&, httplib::Response& res) {
        // The provider is called again with the offset reached so far. At offset 0 it sends 10
        // bytes; at offset 10 it returns false, which drops the connection 990 bytes short of the
        // announced length.
        res.set_content_provider(1000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset > 0) return false;
            sink.write("v 1 2 3\nf ", 10);
            return true;
        });
    });
    // The second value is the status expected in the exception. It is 0 where no HTTP error status
    // explains the failure: a body cut short, a refused redirect, an unsupported scheme or text
    // that is no URL.
    const std::pair<std::string, long> cases[] = {
        {srv.url("/missing.obj"), 404},
        {srv.url("/broken.obj"), 500},
        {srv.url("/cut.obj"), 0},
        {srv.url("/to-file.png"), 0},
        {"ftp://127.0.0.1/x.obj", 0},
        {"not a url.obj", 0},
    };
    for (const auto& [url, status] : cases) {
        TempDir dir;
        try {
            pipeline::fetch(url, dir / "model", "obj", plain_config());
            // FAIL() returns from the test rather than throwing, so the handler below cannot
            // swallow it. An exception of another type also escapes and fails the test.
            FAIL() << url;
        } catch (const common::HttpError& e) {
            EXPECT_EQ(e.status, status) << url;
            if (status) EXPECT_NE(std::string(e.what()).find(std::to_string(status)), std::string::npos);
        }
        EXPECT_TRUE(files_in(dir.path).empty()) << url;
    }
    // fetch makes a single attempt; repeating is left to its callers.
    EXPECT_EQ(srv.hits("/missing.obj"), 1);

    // Empty URL: nothing asked, nothing written.
    TempDir dir;
    EXPECT_EQ(pipeline::fetch("", dir / "model", "obj", plain_config()), std::nullopt);
    EXPECT_TRUE(files_in(dir.path).empty());
    // One request each for the two status routes, the cut body and the redirect. The ftp URL, the
    // malformed one and the empty one never reached the server.
    EXPECT_EQ(srv.log().size(), 4u);

    // A destination that cannot be written is a failure too (not an HTTP one).
    srv.serve("/ok.obj", OBJ_TEXT);
    // fetch does not create the parent folder; the caller has to provide it.
    EXPECT_THROW(pipeline::fetch(srv.url("/ok.obj"), dir / "no-such-folder" / "model", "obj", plain_config()), std::runtime_error);
}

TEST(Fetch, RequestsTheRewrittenUrl)
{
    // With the loopback server as canonical host, its own http URL is upgraded to https,
    // which the plain-text server cannot answer.
    TestServer srv;
    srv.serve("/plain.obj", OBJ_TEXT);
    std::string hostport = srv.url("").substr(std::string("http://").size());
    TempDir dir;
    {
        common::Config canonical;
        canonical.cdn_canonical_host = hostport;
        EXPECT_THROW(pipeline::fetch(srv.url("/plain.obj"), dir / "model", "obj", canonical), common::HttpError);
        EXPECT_TRUE(files_in(dir.path).empty());
    }
    // The same URL works with the ordinary configuration, so the failure above comes from the
    // rewrite and not from the route.
    EXPECT_TRUE(pipeline::fetch(srv.url("/plain.obj"), dir / "model", "obj", plain_config()));
}

TEST(Fetch, StalledAnswerTimesOut)
{
    // The server holds its answer until the client gave up (or 10 s passed).
    std::atomic<bool> released{false};
    TestServer srv;
    srv.server().Get("/slow.obj", [&](const httplib::Request&, httplib::Response& res) {
        // Polls every 10 ms, at most 1000 times, so that a client without a time-out would still
        // get an answer and the test would fail instead of hanging.
        for (int i = 0; i < 1000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.set_content(OBJ_TEXT, "text/plain");
    });
    TempDir dir;
    {
        // The shortened time-out reaches fetch through the guard's own config, which is why that
        // one is passed instead of plain_config().
        TimeoutGuard timeout(1);
        try {
            pipeline::fetch(srv.url("/slow.obj"), dir / "model", "obj", timeout.config);
            ADD_FAILURE() << "no time-out";
        } catch (const common::HttpError& e) {
            EXPECT_EQ(e.status, 0);
            EXPECT_NE(std::string(e.what()).find("Délai dépassé"), std::string::npos) << e.what();
        }
    }
    // Lets the waiting handler leave at its next poll instead of sleeping out the rest of its 10
    // s.
    released = true;
    EXPECT_TRUE(files_in(dir.path).empty());
}

// ---- optional files -----------------------------------------------------------------

TEST(OptFetch, RetryRules)
{
    TestServer srv;
    srv.status("/gone.png", 404);
    srv.status("/down.png", 500);
    sequence(srv, "/flaky.png", {503, 200}, PNG_BYTES);
    srv.server().Get("/to-file.png", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd");
    });
    TempDir dir;

    // An optional file that cannot be had must not stop the caller: these three calls return
    // normally, as an exception would fail the test. What differs is the number of requests, one
    // for a 404 and three for a 500.
    pipeline::_opt_fetch(srv.url("/gone.png"), dir.path, "diffuse", "bin", quiet_job());
    EXPECT_EQ(srv.hits("/gone.png"), 1);
    pipeline::_opt_fetch(srv.url("/down.png"), dir.path, "normal", "bin", quiet_job());
    EXPECT_EQ(srv.hits("/down.png"), 3);
    pipeline::_opt_fetch(srv.url("/to-file.png"), dir.path, "collider", "obj", quiet_job());
    EXPECT_EQ(srv.hits("/to-file.png"), 1);  // a refused redirect is permanent
    EXPECT_TRUE(files_in(dir.path).empty());

    pipeline::_opt_fetch(srv.url("/flaky.png"), dir.path, "diffuse", "bin", quiet_job());
    // The 503 costs one attempt and the 200 ends the loop, so the third attempt is not used.
    EXPECT_EQ(srv.hits("/flaky.png"), 2);
    EXPECT_EQ(slurp(dir / "diffuse.png"), PNG_BYTES);

    // The log length is compared before and after, since earlier calls have already filled the
    // log.
    size_t before = srv.log().size();
    pipeline::_opt_fetch("", dir.path, "normal", "bin", quiet_job());
    EXPECT_EQ(srv.log().size(), before);
}

// ---- the download set ---------------------------------------------------------------

TEST(DownloadMeshAssets, OrderOfTheDownloadSet)
{
    TestServer srv;
    // These routes have no extension, so the names expected at the end rest on sniffing the
    // bodies.
    for (const char* p : {"/model", "/collider", "/c0", "/c1"}) srv.serve(p, OBJ_TEXT);
    for (const char* p : {"/diffuse", "/normal", "/c0d", "/c1d"}) srv.serve(p, PNG_BYTES);
    // Served successfully on purpose: if a child's collider or normal were requested, it would
    // show up in the log and in the folder instead of failing quietly.
    srv.serve("/unused", "x");
    json m = {{"nickname", "Tank"},
              {"mesh", srv.url("/model")},
              {"collider", srv.url("/collider")},
              {"diffuse", srv.url("/diffuse")},
              {"normal", srv.url("/normal")},
              {"color", nullptr},
              {"children",
               {{{"mesh", srv.url("/c0")}, {"collider", srv.url("/unused")}, {"diffuse", srv.url("/c0d")},
                 {"normal", srv.url("/unused")}},
                {{"mesh", srv.url("/c1")}, {"diffuse", srv.url("/c1d")}}}}};
    TempDir dir;
    pipeline::_download_mesh_assets(model_from(m), dir.path, quiet_job());
    // The log is an ordered list, so this fixes the sequence as well as the set: the model's mesh
    // first, then its optional files, then for each child its mesh and its diffuse. Of a child's
    // other URLs none is asked for.
    EXPECT_EQ(srv.log(), (std::vector<std::string>{"/model", "/collider", "/diffuse", "/normal", "/c0", "/c0d", "/c1",
                                                   "/c1d"}));
    // Children are numbered by their position in the array, starting from 0.
    EXPECT_EQ(files_in(dir.path), (std::set<std::string>{"model.obj", "collider.obj", "diffuse.png", "normal.png",
                                                         "child0.obj", "child0_diffuse.png", "child1.obj",
                                                         "child1_diffuse.png"}));
}

TEST(DownloadMeshAssets, MeshFailuresAndRetries)
{
    TestServer srv;
    srv.status("/gone.obj", 404);
    sequence(srv, "/flaky.obj", {500, 502, 200});
    srv.serve("/diffuse.png", PNG_BYTES);

    // A mesh that answers 404 is asked three times; the optional files are never reached.
    {
        TempDir dir;
        // The diffuse would download without trouble, so zero hits on it show that the failed mesh
        // ended the call before the optional files.
        json m = {{"mesh", srv.url("/gone.obj")}, {"diffuse", srv.url("/diffuse.png")}};
        try {
            pipeline::_download_mesh_assets(model_from(m), dir.path, quiet_job());
            FAIL();
        } catch (const common::HttpError& e) {
            EXPECT_EQ(e.status, 404);
        }
        EXPECT_EQ(srv.hits("/gone.obj"), 1);  // permanently missing: asked once
        EXPECT_EQ(srv.hits("/diffuse.png"), 0);
        EXPECT_TRUE(files_in(dir.path).empty());
    }
    // Two failed passes then a good one: optional files are fetched once, in the good pass.
    {
        TempDir dir;
        json m = {{"mesh", srv.url("/flaky.obj")}, {"diffuse", srv.url("/diffuse.png")}};
        pipeline::_download_mesh_assets(model_from(m), dir.path, quiet_job());
        // 500, 502 and 200 use up the three attempts exactly; one more failure in front would make
        // the call throw.
        EXPECT_EQ(srv.hits("/flaky.obj"), 3);
        // The counter covers both blocks, so this 1 also relies on the first block having made no
        // request for the diffuse.
        EXPECT_EQ(srv.hits("/diffuse.png"), 1);
        EXPECT_EQ(files_in(dir.path), (std::set<std::string>{"model.obj", "diffuse.png"}));
    }
}

TEST(DownloadMeshAssets, OptionalFailuresAndMissingFields)
{
    TestServer srv;
    srv.serve("/model.obj", OBJ_TEXT);
    srv.status("/d404.png", 404);
    srv.status("/n500.png", 500);
    srv.serve("/gif", GIF_BYTES);
    srv.serve("/c0.obj", OBJ_TEXT);

    TempDir dir;
    // Mixes a null collider, two failing images, a child with a texture of unknown type and a
    // child that has nothing to download. The null fields cause neither a request nor a warning.
    json m = {{"mesh", srv.url("/model.obj")},
              {"collider", nullptr},
              {"diffuse", srv.url("/d404.png")},
              {"normal", srv.url("/n500.png")},
              {"children", {{{"mesh", srv.url("/c0.obj")}, {"diffuse", srv.url("/gif")}}, {{"diffuse", nullptr}}}}};
    Heard heard;
    pipeline::_download_mesh_assets(model_from(m), dir.path, {plain_config(), heard.reporter()});
    EXPECT_EQ(srv.hits("/d404.png"), 1);
    EXPECT_EQ(srv.hits("/n500.png"), 3);
    // Each optional file not had is a warning of its own; the model goes on.
    ASSERT_EQ(heard.lines.size(), 2u);
    EXPECT_TRUE(heard.lines[0].starts_with("⚠ diffuse non téléchargé : ")) << heard.lines[0];
    EXPECT_TRUE(heard.lines[1].starts_with("⚠ normal non téléchargé : ")) << heard.lines[1];
    EXPECT_EQ(heard.kinds, (std::vector{common::ReportKind::warning, common::ReportKind::warning}));
    // The GIF has no usable extension in its URL and is none of the sniffed kinds.
    EXPECT_EQ(files_in(dir.path), (std::set<std::string>{"model.obj", "child0.obj", "child0_diffuse.bin"}));

    // No mesh URL: a successful pass without any mesh request or mesh file.
    for (json model : {json{{"mesh", ""}, {"diffuse", srv.url("/gif")}},
                       json{{"mesh", nullptr}, {"diffuse", srv.url("/gif")}}, json{{"diffuse", srv.url("/gif")}}}) {
        TempDir empty;
        // The server is shared with the call above and with earlier turns of this loop, so the
        // check is on the difference: mesh unchanged, texture one more.
        size_t model_hits = srv.hits("/model.obj"), gif_hits = srv.hits("/gif");
        EXPECT_NO_THROW(pipeline::_download_mesh_assets(model_from(model), empty.path, quiet_job()));
        EXPECT_EQ(srv.hits("/model.obj"), static_cast<int>(model_hits));
        EXPECT_EQ(srv.hits("/gif"), static_cast<int>(gif_hits) + 1);
        EXPECT_EQ(files_in(empty.path), std::set<std::string>{"diffuse.bin"});
    }
}

TEST(DownloadMeshAssets, ImagesUnderObjUrlsAreRenamed)
{
    TestServer srv;
    srv.serve("/model.obj", OBJ_TEXT);
    // The .obj ending of the URL decides the first file name, so PNG bytes arrive as diffuse.obj.
    // The name is corrected afterwards from the content, which also works for the upper-case .OBJ
    // below.
    srv.serve("/tex/diffuse.obj", PNG_BYTES);
    srv.serve("/tex/normal.obj", OBJ_TEXT);  // really an OBJ: left alone
    srv.serve("/tex/c0.obj", OBJ_TEXT);
    srv.serve("/tex/c0d.obj", JPG_BYTES);
    srv.serve("/tex/c1d.OBJ", "RIFF\x10\0\0\0WEBPVP8 "s);
    TempDir dir;
    // The target of the rename already exists; it has to be replaced, and no diffuse.obj may
    // remain beside it.
    spit(dir / "diffuse.png", "older file");
    json m = {{"mesh", srv.url("/model.obj")},
              {"diffuse", srv.url("/tex/diffuse.obj")},
              {"normal", srv.url("/tex/normal.obj")},
              {"children",
               {{{"mesh", srv.url("/tex/c0.obj")}, {"diffuse", srv.url("/tex/c0d.obj")}},
                {{"mesh", ""}, {"diffuse", srv.url("/tex/c1d.OBJ")}}}}};
    pipeline::_download_mesh_assets(model_from(m), dir.path, quiet_job());
    EXPECT_EQ(files_in(dir.path), (std::set<std::string>{"model.obj", "diffuse.png", "normal.obj", "child0.obj",
                                                         "child0_diffuse.jpg", "child1_diffuse.webp"}));
    EXPECT_EQ(slurp(dir / "diffuse.png"), PNG_BYTES);
    EXPECT_EQ(slurp(dir / "child0_diffuse.jpg"), JPG_BYTES);
}

TEST(DownloadMeshAssets, ConversionEntryTagsDownloadFailures)
{
    // Three different failures: the last one is the one reported.
    TestServer srv;
    sequence(srv, "/mesh.obj", {500, 503, 404});
    TempDir dir;
    fs::path folder = dir / "extract" / "000_Tank";  // created by the call
    try {
        // The HttpError of the mesh is expected to come out as a StagedFailure carrying the
        // download stage, with the status still readable in its text.
        pipeline::download_and_convert_mesh(model_from({{"nickname", "Tank"}, {"mesh", srv.url("/mesh.obj")}}), folder,
                                            dir / "glb", quiet_job());
        FAIL();
    } catch (const common::StagedFailure& e) {
        EXPECT_EQ(e.stage, common::Stage::download);
        std::string msg = e.what();
        EXPECT_NE(msg.find("404"), std::string::npos) << msg;
        EXPECT_EQ(msg.find("503"), std::string::npos) << msg;
    }
    EXPECT_EQ(srv.hits("/mesh.obj"), 3);
    // The folder and its missing parent were created before the download, and the failure does not
    // remove them.
    EXPECT_TRUE(fs::is_directory(folder));
}

// Failures that asking again cannot mend are asked once; the others keep their attempts.
TEST(FetchWithAttempts, PermanentFailuresAskedOnce)
{
    TestServer srv;
    srv.server().Get("/huge.obj", [](const httplib::Request&, httplib::Response& res) {
        // Announces 300 MiB, that is 314,572,800 bytes, and delivers 8 per call. Passing on the
        // result of write ends the stream once the client has hung up, so the whole body need not
        // be sent.
        res.set_content_provider(std::size_t(300) << 20, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
            return sink.write("v 0 0 0\n", 8);
        });
    });
    srv.status("/gone.obj", 410);
    srv.status("/busy.obj", 503);
    srv.status("/limited.obj", 429);
    // The number is how often each URL is asked when 3 attempts are allowed. 503 and 429 describe
    // a passing state and use all three; 410 and the oversized body are final after one.
    const std::pair<const char*, int> cases[] = {
        {"/huge.obj", 1}, {"/gone.obj", 1}, {"/busy.obj", 3}, {"/limited.obj", 3},
    };
    TempDir dir;
    for (const auto& [path, asked] : cases) {
        // Every case aims at the same base name in one folder, so the emptiness check after the
        // loop covers the four failures together.
        EXPECT_THROW(pipeline::fetch_with_attempts(srv.url(path), dir / "model", "obj", 3, quiet_job()), std::runtime_error) << path;
        EXPECT_EQ(srv.hits(path), asked) << path;
    }
    EXPECT_TRUE(fs::is_empty(dir.path));
}
