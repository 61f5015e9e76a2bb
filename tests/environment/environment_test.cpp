// Environment export: save scanning and collection, image naming, the package and its
// command line, against a loopback server serving real JPEG, PNG and WebP images.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "environment/environment.h"
#include "support/images.h"
#include "support/support.h"

namespace {

namespace be = build_environment;
namespace fs = std::filesystem;
using common::json;
using namespace testing_support;

// ---- real images -------------------------------------------------------------------------

std::vector<std::uint8_t> noise_rgb(int w, int h, unsigned seed)
{
    // The C++ standard fixes the number sequence of mt19937, so one seed gives the same bytes on
    // every run. Noise also compresses badly, which keeps the larger test images above a few Ko
    // and makes the sizes in the printed lines worth checking.
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h * 3));
    // The cast keeps the low 8 bits of each 32-bit draw.
    for (auto& p : px) p = static_cast<unsigned char>(rng());
    return px;
}

// JPEG is lossy, so the tests compare the encoded file bytes that were served with those found in
// the ZIP, not with the noise they came from.
std::string make_jpeg(int w, int h, unsigned seed) { return jpeg(noise_rgb(w, h, seed), w, h); }
std::string make_png(int w, int h, unsigned seed) { return png(noise_rgb(w, h, seed), w, h, PNG_FORMAT_RGB); }
std::string make_webp(int w, int h, unsigned seed) { return webp_lossless_rgb(noise_rgb(w, h, seed), w, h); }

fs::path real_save()
{
    fs::path p = fixtures_dir() / "saves" / "DBR_Grass_Table.json";
    EXPECT_TRUE(fs::is_regular_file(p)) << p;  // a missing file would be skipped silently
    return p;
}

// Values may be of any JSON type, which lets a test write a numeric SaveName or SkyURL. Members go
// in one after the other, so a repeated key would keep its last value.
json save(std::initializer_list<std::pair<const std::string, json>> members)
{
    json j = json::object();
    for (const auto& [k, v] : members) j[k] = v;
    return j;
}

// Takes a JSON value, so it can only write well-formed saves. Damaged ones (an unclosed brace,
// bytes that are not UTF-8) are written as raw text with spit instead. Missing parent folders are
// made on the way, so nested saves need no preparation.
void write_save(const fs::path& path, const json& j)
{
    fs::create_directories(path.parent_path());
    spit(path, j.dump());
}

// Also checks the position: the manifest has to be the last entry of the package, after the
// images.
std::string manifest_of(const std::vector<ZipEntry>& entries)
{
    EXPECT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().name, "manifest.json");
    return entries.empty() ? "" : entries.back().data;
}

// ---- naming --------------------------------------------------------------------------------

TEST(EnvironmentNames, ExtFollowsContentThenUrl)
{
    // From here to the end of the test, png and jpeg are these strings and hide the encoder
    // helpers of the same names.
    const std::string png = make_png(2, 2, 1), jpeg = make_jpeg(8, 8, 1), webp = make_webp(2, 2, 1);
    const std::string unknown = "<html>not an image</html>";
    struct Case {
        std::string url, data, ext;
    } cases[] = {
        {"http://h/a.jpg", png, "png"},                // content beats the URL
        {"http://h/a.png", jpeg, "jpg"},
        {"http://h/a", webp, "webp"},
        {"http://h/a.JPEG?x=1", unknown, "jpg"},       // URL extension, lower-cased, jpeg -> jpg
        {"http://h/a.PnG#frag", unknown, "png"},
        {"http://h/a.webp", unknown, "webp"},
        {"http://h/a", unknown, "jpg"},                 // nothing known: jpg
        {"http://h/a.png/raw", unknown, "jpg"},         // extension not at the end of the path
        {"http://h/a.png", "RIFF\0\0\0\0WAVE", "png"},  // RIFF but not WebP
        {"", "", "jpg"},
        {"http://h/a.gif?b.webp", "\xFF\xD8", "webp"},  // two bytes are not a JPEG signature
    };
    // In the last row the data decides nothing and .gif is not among the accepted extensions, so
    // the .webp that ends the query string is what counts.
    for (const auto& c : cases) EXPECT_EQ(be::_ext(c.url, c.data), c.ext) << c.url;
}

TEST(EnvironmentNames, SafeKeepsPortableCharactersAndCutsAt48)
{
    // A replaced character leaves one underscore, so the length in code points stays the same up
    // to the cut.
    EXPECT_EQ(be::_safe("Night Raid"), "Night_Raid");
    EXPECT_EQ(be::_safe("TS_Save_3.json"), "TS_Save_3.json");
    // The é, the space, the slash and the next space give the four underscores in a row. Working
    // on bytes would give two for each accented letter, as they take two bytes in UTF-8.
    EXPECT_EQ(be::_safe("Été / n°7"), "_t____n_7");  // one "_" per code point
    // The cut is a plain one, with no ellipsis and no hash, so two long names may end up equal. In
    // the package the number in front keeps the entries apart.
    EXPECT_EQ(be::_safe(std::string(60, 'a')), std::string(48, 'a'));
    EXPECT_EQ(be::_safe(""), "");
}

// ---- scanning ------------------------------------------------------------------------------

TEST(EnvironmentScan, FirstSightingFixesKindAndName)
{
    TempDir tmp;
    // The spaces around the name are trimmed: the expected name is "Night Raid".
    write_save(tmp / "one.json", save({{"SaveName", " Night Raid "}, {"SkyURL", "u/sky"}, {"TableURL", "u/mat"}}));
    // The same two URLs with their roles swapped and another name. Both are known by then, so this
    // save adds no row and changes none.
    write_save(tmp / "two.json", save({{"SaveName", "Later"}, {"SkyURL", "u/mat"}, {"TableURL", "u/sky"}}));
    // One URL in both fields gives a single row, a skybox, because SkyURL is looked at before
    // TableURL. Without a SaveName the file name stands in.
    write_save(tmp / "TS_Save_3.json", save({{"SkyURL", "u/same"}, {"TableURL", "u/same"}}));
    // A name of spaces only is not replaced by the file name: it is present, then trimmed to
    // nothing. The next save, whose name is the empty string, does get its file name.
    write_save(tmp / "blank.json", save({{"SaveName", "   "}, {"TableURL", "u/blank"}}));
    write_save(tmp / "empty_name.json", save({{"SaveName", ""}, {"SkyURL", ""}, {"TableURL", "u/t2"}}));
    // A SaveName that is not a string counts as absent and gives way to the file name, and a
    // numeric SkyURL is passed over. The valid TableURL of the same save is still collected.
    write_save(tmp / "odd_types.json", save({{"SaveName", 12}, {"SkyURL", 3}, {"TableURL", "u/t3"}}));
    spit(tmp / "array.json", R"([{"SkyURL": "u/array"}])");
    spit(tmp / "broken.json", R"({"SkyURL": "u/broken")");
    // The escape \xE9 is a lone Latin-1 byte, which is not valid UTF-8. The compiler ends the
    // escape before the "t" because that is no hexadecimal digit.
    spit(tmp / "latin1.json", "{\"SaveName\": \"\xE9t\xE9\", \"SkyURL\": \"u/latin1\"}");
    std::vector<fs::path> paths = {
        real_save(),  // a real save without images
        tmp / "one.json", tmp / "two.json", tmp / "array.json", tmp / "missing.json", tmp / "broken.json",
        tmp / "latin1.json", tmp / "TS_Save_3.json", tmp / "blank.json", tmp / "empty_name.json",
        tmp / "odd_types.json", tmp.path,  // a folder is no save
    };
    // Keeps each reported line together with its kind, so that both the wording and the severity
    // can be checked below.
    Heard heard;
    auto table = be::scan_saves(paths, heard.reporter());
    std::vector<std::tuple<std::string, std::string, std::string>> got;
    for (const auto& it : table) got.emplace_back(it.url, common::image_kind_code(it.kind), it.name);
    std::vector<std::tuple<std::string, std::string, std::string>> want = {
        {"u/sky", "skybox", "Night Raid"},     {"u/mat", "mat", "Night Raid"},
        {"u/same", "skybox", "TS_Save_3.json"}, {"u/blank", "mat", ""},
        {"u/t2", "mat", "empty_name.json"},     {"u/t3", "mat", "odd_types.json"},
    };
    // Compares order as well as content: rows come in the order in which the URLs were first met,
    // going through the paths as given.
    EXPECT_EQ(got, want);
    // Each file that could be a save but cannot be read is a warning line; another JSON file
    // of the folder (the array) is passed over in silence.
    const std::string unreadable = "  ⚠ save illisible : ";
    // Fatal on a mismatch, since the checks below index the four lines directly. They follow the
    // order of the paths: missing, broken, latin1, then the folder itself.
    ASSERT_EQ(heard.lines.size(), 4u) << heard.text();
    EXPECT_TRUE(heard.lines[0].starts_with(unreadable + "Lecture impossible de " + (tmp / "missing.json").string() + " : "))
        << heard.lines[0];
    EXPECT_TRUE(heard.lines[1].starts_with(unreadable + (tmp / "broken.json").string() + " : ")) << heard.lines[1];
    EXPECT_EQ(heard.lines[2], unreadable + (tmp / "latin1.json").string() + " : texte non UTF-8");
    EXPECT_EQ(heard.lines[3], unreadable + tmp.path.string() + " n'est pas un fichier ordinaire");
    EXPECT_EQ(heard.kinds, std::vector<common::ReportKind>(4, common::ReportKind::warning));
    // A readable save without images gives no row and no warning, so the empty reporter has
    // nothing to pass on here.
    EXPECT_TRUE(be::scan_saves({real_save()}, {}).empty());
}

// ---- collecting ----------------------------------------------------------------------------

// A saves folder with nested folders, names to skip and folder links, two of them looping.
// Each walked folder holds at most one walked sub-folder, so the order is fixed whatever the
// file system's listing order; the root's own files contribute no image.
struct SavesTree {
    fs::path saves, outside;
    // Filled by build with server paths, not full URLs. They belong to files that the walk must
    // skip or that the scan must reject, so none of them may be requested.
    std::vector<std::string> root_ignored_urls;
    // The url function turns a server path into the address written in the saves: the collecting
    // test gives a dummy address, the command line test a live server. The home folder must be
    // fresh, as copying the save and making the links fail when the targets exist.
    void build(const fs::path& home, const std::function<std::string(const std::string&)>& url)
    {
        // This is where the program looks for saves under HOME, so the command line test finds the
        // tree by setting that variable alone.
        saves = home / ".local" / "share" / "Tabletop Simulator" / "Saves";
        outside = home / "elsewhere";
        fs::create_directories(saves);
        fs::copy_file(real_save(), saves / "DBR_Grass_Table.json");
        // "/s0.jpg" is a skybox here and a table in A/deep/x.json. The root is scanned first, so
        // it stays a skybox and is downloaded once.
        write_save(saves / "TS_Save_3.json", save({{"SkyURL", url("/s0.jpg")}, {"TableURL", url("/m0")}}));
        // The closing brace is left out on purpose. The file is still collected, as the walk goes
        // by name, and is only rejected when the scan parses it.
        spit(saves / "broken.json", "{\"SkyURL\": \"" + url("/broken") + "\"");
        spit(saves / "list.json", "[{\"SkyURL\": \"" + url("/list") + "\"}]");
        spit(saves / "latin.json", "{\"SaveName\": \"\xE9\", \"SkyURL\": \"" + url("/latin") + "\"}");
        // This save and the next two are left out by name alone: a leading dot on a file, an
        // extension in capitals, and a leading dot on a folder.
        write_save(saves / ".hidden.json", save({{"SkyURL", url("/hidden")}}));
        write_save(saves / "UPPER.JSON", save({{"SkyURL", url("/upper")}}));
        write_save(saves / ".dot" / "x.json", save({{"SkyURL", url("/dot")}}));
        spit(saves / "notes.txt", "{}");
        root_ignored_urls = {"/broken", "/list", "/latin", "/hidden", "/upper", "/dot"};

        // The name is long enough to be cut in the printed line and in the ZIP entry, and has
        // outer spaces to trim. The sky URL does not go through url: it is a CDN address, there to
        // test the rewriting of the host.
        write_save(saves / "A" / "save.json",
                   save({{"SaveName", "  Nuit d'été sur la très longue table de jeu numéro 7 (copie) "},
                         {"SkyURL", "http://cloud-3.steamusercontent.com/ugc/1234567890/ABCDEF0123456789ABCDEF/"},
                         {"TableURL", url("/m1")}}));
        // Points back to an ancestor. Following it would list the root's saves a second time and
        // go round for ever.
        fs::create_directory_symlink(saves, saves / "A" / "up");
        write_save(saves / "A" / "deep" / "x.json", save({{"SkyURL", url("/s2")}, {"TableURL", url("/s0.jpg")}}));
        fs::create_directory_symlink(saves / "A", saves / "A" / "deep" / "loop");
        // This link leaves the tree without looping, so it has to be followed. The target folder
        // may not exist yet at this point: a symbolic link can be made before its target, and the
        // next line creates it.
        fs::create_directory_symlink(outside, saves / "A" / "deep" / "linked");
        // The table URL is served with an empty body in the command line test: it counts among the
        // images to download but adds nothing to the package.
        write_save(outside / "y.json", save({{"SaveName", "Désert"}, {"SkyURL", url("/s3.png")}, {"TableURL", url("/empty")}}));
    }
};

TEST(EnvironmentCollect, WalksDepthFirstSkippingDotNamesAndLoops)
{
    TempDir tmp;
    SavesTree tree;
    // Collecting only lists files and sends no request, so the address need not answer.
    tree.build(tmp.path, [](const std::string& p) { return "http://127.0.0.1:9" + p; });
    auto found = be::collect_saves(tree.saves);
    // Five files in the root and three below. The broken, list and latin files are among the five
    // because nothing is opened yet.
    ASSERT_EQ(found.size(), 8u);
    // The root's own matches first, in listing order (not fixed), then the sub-folders.
    std::vector<std::string> root_files;
    for (std::size_t i = 0; i < 5; ++i) root_files.push_back(found[i].filename().string());
    std::sort(root_files.begin(), root_files.end());
    EXPECT_EQ(root_files, (std::vector<std::string>{"DBR_Grass_Table.json", "TS_Save_3.json", "broken.json",
                                                    "latin.json", "list.json"}));
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(found[i].parent_path(), tree.saves);
    EXPECT_EQ(found[5], tree.saves / "A" / "save.json");
    EXPECT_EQ(found[6], tree.saves / "A" / "deep" / "x.json");
    EXPECT_EQ(found[7], tree.saves / "A" / "deep" / "linked" / "y.json");  // through the followed link

    // A missing folder, and on the next line a plain file given as the folder, both give an empty
    // list and no exception.
    EXPECT_TRUE(be::collect_saves(tmp / "nowhere").empty());
    EXPECT_TRUE(be::collect_saves(tree.saves / "TS_Save_3.json").empty());
}

// ---- the package ---------------------------------------------------------------------------

TEST(EnvironmentBuild, FailedDownloadLeavesAGapAndIsLeftOut)
{
    TestServer srv;
    srv.server().set_keep_alive_max_count(1);  // our reused connection would hold up the server's stop
    const std::string a = make_jpeg(64, 64, 7), c = make_png(4, 4, 8);
    srv.serve("/a.jpg", a, "image/jpeg");
    srv.status("/failing/0123456789012345678901234567890123456789", 404);
    srv.serve("/c", c, "image/png");
    // Longer than 50 characters, so the failure line has to show it cut.
    const std::string bad = srv.url("/failing/0123456789012345678901234567890123456789");
    TempDir tmp;
    write_save(tmp / "1.json", save({{"SaveName", "Night Raid"}, {"SkyURL", srv.url("/a.jpg")}}));
    write_save(tmp / "2.json", save({{"SaveName", "Lost"}, {"SkyURL", bad}}));
    write_save(tmp / "3.json", save({{"SaveName", "Été"}, {"SkyURL", srv.url("/c")}}));
    const fs::path out = tmp / "env.zip";

    Heard heard;
    be::EnvironmentResult r = be::build_assets(plain_config(), {tmp / "1.json", tmp / "2.json", tmp / "3.json"}, out, heard.reporter());
    std::string printed = heard.text();

    EXPECT_EQ(r.skyboxes, 2);
    EXPECT_EQ(r.mats, 0);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.out, out);
    // The failure line shows the first 50 characters of the URL, where a success line shows the
    // kind and the name.
    const std::string fail_prefix = "  ⚠ échec " + bad.substr(0, 50) + " : ";
    std::size_t f = printed.find(fail_prefix);
    ASSERT_NE(f, std::string::npos) << printed;
    std::size_t f_end = printed.find('\n', f);
    // Only the status code is looked for, which leaves the rest of the reason free to change.
    EXPECT_NE(printed.substr(f, f_end - f).find("404"), std::string::npos);
    // Sizes are whole Ko, rounded down by the integer division. The 4 by 4 PNG is far below 1024
    // bytes and so shows as 0 Ko further on.
    EXPECT_EQ(printed.substr(0, f), "3 skybox, 0 tapis distincts à télécharger.\n  ✔ skybox: Night Raid (" +
                                        std::to_string(a.size() / 1024) + " Ko)\n");
    EXPECT_EQ(printed.substr(f_end + 1),
              "  ✔ skybox: Été (0 Ko)\n\nEnvironment : 2 skybox + 0 tapis -> " + out.string() + "\n");
    EXPECT_EQ(srv.hits("/failing/0123456789012345678901234567890123456789"), 1);  // one attempt

    auto entries = read_zip(out);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "skyboxes/000_Night_Raid.jpg");
    EXPECT_EQ(entries[0].data, a);
    // The number is the image's place in the list of skyboxes, not a count of successes: 001
    // belonged to the failed download and is not given to another. "Été" becomes "_t_", hence the
    // double underscore. The URL has no extension, so .png comes from the content.
    EXPECT_EQ(entries[1].name, "skyboxes/002__t_.png");
    EXPECT_EQ(entries[1].data, c);
    // Method 8 is deflate in the ZIP format. It is used even for images, which are already
    // compressed.
    for (const auto& e : entries) EXPECT_EQ(e.method, 8) << e.name;
    // Compared as exact text, which fixes the key order, the indent of one space, the accents
    // written as they are and the absence of a final newline.
    EXPECT_EQ(manifest_of(entries), "{\n \"type\": \"environment\",\n \"skyboxes\": [\n  {\n"
                                    "   \"file\": \"skyboxes/000_Night_Raid.jpg\",\n   \"name\": \"Night Raid\",\n"
                                    "   \"sourceUrl\": \"" + srv.url("/a.jpg") + "\"\n  },\n  {\n"
                                    "   \"file\": \"skyboxes/002__t_.png\",\n   \"name\": \"Été\",\n"
                                    "   \"sourceUrl\": \"" + srv.url("/c") + "\"\n  }\n ],\n \"mats\": []\n}");
}

// Every image failing is no package: the job fails and an older ZIP stays. The export prints
// nothing: every line goes to its reporter, each failure as one.
TEST(EnvironmentBuild, EveryImageFailedWritesNoZip)
{
    TestServer srv;
    srv.status("/gone.png", 404);
    srv.status("/broken.png", 500);
    TempDir tmp;
    write_save(tmp / "1.json", save({{"SaveName", "A"}, {"SkyURL", srv.url("/gone.png")}, {"TableURL", srv.url("/broken.png")}}));
    spit(tmp / "env.zip", "older");
    Heard heard;
    // A reference, so the lines reported later are visible through it.
    const std::vector<std::string>& lines = heard.lines;
    // Must be paired with GetCapturedStdout below. ADD_FAILURE does not leave the test and the
    // expected exception is caught, so that call is reached whether the export throws or not.
    testing::internal::CaptureStdout();
    try {
        be::build_assets(plain_config(), {tmp / "1.json"}, tmp / "env.zip", heard.reporter());
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Aucune image téléchargée : 2 échec(s), ZIP non écrit.");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "1 skybox, 1 tapis distincts à télécharger.");
    // Searching backwards from position 0 can only match at the start, so this tests the prefix.
    // What follows the status code is left open.
    EXPECT_EQ(lines[1].rfind("  ⚠ échec " + srv.url("/gone.png") + " : Erreur HTTP 404", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("  ⚠ échec " + srv.url("/broken.png") + " : Erreur HTTP 500", 0), 0u) << lines[2];
    EXPECT_EQ(heard.kinds, (std::vector{common::ReportKind::line, common::ReportKind::failure, common::ReportKind::failure}));
    // The earlier content is intact, so the ZIP is not opened for writing before at least one
    // image has arrived.
    EXPECT_EQ(slurp(tmp / "env.zip"), "older");
}

TEST(EnvironmentBuild, NoSavesGivesTheManifestAlone)
{
    TempDir tmp;
    Heard heard;
    // An empty list of saves is no error at this level: it writes a valid package with empty
    // lists. Refusing to export when no save is found belongs to the command line.
    be::EnvironmentResult r = be::build_assets(plain_config(), {}, tmp / "e.zip", heard.reporter());
    EXPECT_EQ(heard.text(),
              "0 skybox, 0 tapis distincts à télécharger.\n\nEnvironment : 0 skybox + 0 tapis -> " +
                  (tmp / "e.zip").string() + "\n");
    EXPECT_EQ(r.skyboxes + r.mats, 0);
    auto entries = read_zip(tmp / "e.zip");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].data, "{\n \"type\": \"environment\",\n \"skyboxes\": [],\n \"mats\": []\n}");
}

// ---- command line --------------------------------------------------------------------------

TEST(EnvironmentCli, AllSavesOfTheHomeFolder)
{
    TestServer srv;
    const std::string s0 = make_jpeg(64, 64, 1), m0 = make_png(4, 4, 2), m1 = make_png(40, 40, 3),
                      s2 = make_webp(32, 32, 4), s3 = make_jpeg(48, 48, 5);
    srv.serve("/s0.jpg", s0, "image/jpeg");
    srv.serve("/m0", m0, "image/png");
    srv.serve("/m1", m1, "image/png");
    srv.serve("/s2", s2, "image/webp");
    srv.serve("/s3.png", s3, "image/jpeg");  // says png, is a JPEG
    srv.serve("/empty", "");
    TempDir tmp;
    SavesTree tree;
    tree.build(tmp / "home", [&](const std::string& p) { return srv.url(p); });
    // Each of these answers with a valid image, so a wrong request would succeed and show up as an
    // extra line, an extra entry and a hit.
    for (const auto& p : tree.root_ignored_urls) srv.serve(p, make_png(2, 2, 9));
    const fs::path out = tmp / "out.zip";

    // The CDN URL is rewritten onto a canonical host that refuses at once; the failure line
    // still shows the URL as the save wrote it.
    auto r = run_command({cli_path(), "environment", "-o", out.string()},
                         {{"HOME", (tmp / "home").string()}, {"TESSELBOX_CDN_CANONICAL_HOST", "127.0.0.1:1"}});
    // One failed download among several does not change the exit status, and the failure is told
    // on standard output with the other lines.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string fail = "  ⚠ échec http://cloud-3.steamusercontent.com/ugc/1234567890 : ";  // 50 characters
    std::size_t f = r.out.find(fail);
    ASSERT_NE(f, std::string::npos) << r.out;
    std::size_t f_end = r.out.find('\n', f);
    // The address in the reason shows that the request went to the replacement host, although the
    // start of the line keeps the original URL.
    EXPECT_NE(r.out.substr(f, f_end - f).find("127.0.0.1"), std::string::npos) << r.out;
    auto ko = [](const std::string& d) { return std::to_string(d.size() / 1024); };
    // The damaged saves of the tree are told first, in the order the scan meets them.
    const std::string saves = (tmp / "home" / ".local" / "share" / "Tabletop Simulator" / "Saves").string();
    // The opening text before the URL takes 12 characters and the closing quote 1, so column 43,
    // just past the end of the text, goes with a URL of 29 characters. Renaming "/broken" or a
    // port with another number of digits would move the column.
    const std::string broken = "  ⚠ save illisible : " + saves + "/broken.json : JSON illisible : ligne 1, colonne 43\n";
    const std::string latin = "  ⚠ save illisible : " + saves + "/latin.json : texte non UTF-8\n";
    const std::string first = r.out.substr(0, f);
    const std::string opening =
        "4 skybox, 3 tapis distincts à télécharger.\n  ✔ skybox: TS_Save_3.json (" + ko(s0) + " Ko)\n";
    // Both damaged files are in the root folder, whose listing order is not fixed, so either may
    // be told first.
    EXPECT_TRUE(first == broken + latin + opening || first == latin + broken + opening) << first;
    // All skyboxes come before the mats. The long name is cut to its first 34 characters here. The
    // empty answer has no line at all, neither success nor failure, though it was one of the 3
    // mats announced.
    EXPECT_EQ(r.out.substr(f_end + 1), "  ✔ skybox: x.json (" + ko(s2) + " Ko)\n"
                                       "  ✔ skybox: Désert (" + ko(s3) + " Ko)\n"
                                       "  ✔ mat: TS_Save_3.json (0 Ko)\n"
                                       "  ✔ mat: Nuit d'été sur la très longue tabl (" + ko(m1) + " Ko)\n"
                                       "\nEnvironment : 3 skybox + 2 tapis -> " + out.string() + "\n");

    auto entries = read_zip(out);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : entries) got.emplace_back(e.name, e.data);
    // Exactly 48 characters after replacement, which ends the name inside "numéro".
    const std::string long_safe = "Nuit_d__t__sur_la_tr_s_longue_table_de_jeu_num_r";
    ASSERT_EQ(got.size(), 6u);
    // Drops the manifest, which is compared by itself below, so that only the images remain.
    got.pop_back();
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"skyboxes/000_TS_Save_3.json.jpg", s0},
                       {"skyboxes/002_x.json.webp", s2},
                       {"skyboxes/003_D_sert.jpg", s3},
                       {"mats/000_TS_Save_3.json.png", m0},
                       {"mats/001_" + long_safe + ".png", m1},
                   }));
    // Builds one manifest item as text without any JSON escaping, so it only suits names and URLs
    // free of quotes and backslashes.
    auto entry = [](const std::string& file, const std::string& name, const std::string& url) {
        return "  {\n   \"file\": \"" + file + "\",\n   \"name\": \"" + name + "\",\n   \"sourceUrl\": \"" + url +
               "\"\n  }";
    };
    // The manifest keeps the full trimmed name, uncut and with its accents, and the URL as the
    // save wrote it, whereas the entry name carries the shortened form.
    EXPECT_EQ(manifest_of(entries),
              "{\n \"type\": \"environment\",\n \"skyboxes\": [\n" +
                  entry("skyboxes/000_TS_Save_3.json.jpg", "TS_Save_3.json", srv.url("/s0.jpg")) + ",\n" +
                  entry("skyboxes/002_x.json.webp", "x.json", srv.url("/s2")) + ",\n" +
                  entry("skyboxes/003_D_sert.jpg", "Désert", srv.url("/s3.png")) + "\n ],\n \"mats\": [\n" +
                  entry("mats/000_TS_Save_3.json.png", "TS_Save_3.json", srv.url("/m0")) + ",\n" +
                  entry("mats/001_" + long_safe + ".png", "Nuit d'été sur la très longue table de jeu numéro 7 (copie)",
                        srv.url("/m1")) +
                  "\n ]\n}");

    EXPECT_EQ(srv.hits("/s0.jpg"), 1);  // skybox of one save, table of another: fetched once
    EXPECT_EQ(srv.hits("/empty"), 1);
    for (const auto& p : tree.root_ignored_urls) EXPECT_EQ(srv.hits(p), 0) << p;
}

TEST(EnvironmentCli, DefaultsAndFailures)
{
    TempDir tmp;
    // The home folder exists but holds no saves folder. A separate working folder shows where a
    // ZIP with the default name would land.
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "cwd");
    const std::map<std::string, std::string> env = {{"HOME", (tmp / "home").string()}};
    const std::string only_manifest = "{\n \"type\": \"environment\",\n \"skyboxes\": [],\n \"mats\": []\n}";

    // No saves folder at all (the alias; -o given empty): said, and no ZIP written.
    const std::string none = "Aucun save trouvé dans " +
                             (tmp / "home" / ".local" / "share" / "Tabletop Simulator" / "Saves").string() +
                             " : rien à exporter.\n";
    for (const auto& argv : std::vector<std::vector<std::string>>{{cli_path(), "build_environment"},
                                                                   {cli_path(), "environment", "-o", ""}}) {
        auto r = run_command(argv, env, tmp / "cwd");
        // Status 1 is a failure of the export itself; a wrong option gives 2, as checked at the
        // end of this test.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, none);
        // An empty -o counts as no name given, so Environment.zip in the working folder is the
        // file that would have appeared.
        EXPECT_FALSE(fs::exists(tmp / "cwd" / "Environment.zip"));
    }
    // The default name in the current folder; saves without images give the manifest alone.
    auto defaulted = run_command({cli_path(), "environment", real_save().string(), "-o", ""}, env, tmp / "cwd");
    ASSERT_EQ(defaulted.status, 0) << defaulted.err;
    // The path is printed as it was used, relative and without the working folder.
    EXPECT_EQ(defaulted.out, "0 skybox, 0 tapis distincts à télécharger.\n\nEnvironment : 0 skybox + 0 tapis -> "
                             "Environment.zip\n");
    auto entries = read_zip(tmp / "cwd" / "Environment.zip");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "manifest.json");
    EXPECT_EQ(entries[0].data, only_manifest);

    // Paths given: only those are read (the real save has no image).
    auto given = run_command({cli_path(), "environment", (real_save()).string(),
                              "-o", (tmp / "given.zip").string()},
                             env);
    EXPECT_EQ(given.status, 0) << given.err;
    EXPECT_EQ(read_zip(tmp / "given.zip").size(), 1u);

    // The parent folder is missing and the export does not create it, so opening the ZIP fails.
    const fs::path unwritable = tmp / "no_such_folder" / "x.zip";
    auto failed = run_command({cli_path(), "environment", real_save().string(), "-o", unwritable.string()}, env);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("Écriture du ZIP " + unwritable.string() + " impossible"), std::string::npos)
        << failed.err;
    EXPECT_FALSE(fs::exists(unwritable));

    auto usage = run_command({cli_path(), "environment", "--bogus"}, env);
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("save(s) ; vide = tous les saves TTS"), std::string::npos) << usage.err;
}

}  // namespace

// Images downloaded side by side give the lines and the ZIP of one worker, whatever order the
// server answers in.
TEST(EnvironmentBuild, WorkersGiveWhatOneWorkerGives)
{
    TestServer srv;
    srv.shuffle(20);
    TempDir tmp;
    std::vector<fs::path> saves;
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        // Skies 3, 7 and 11 fail, which leaves the 9 skyboxes expected below.
        if (i % 4 == 3)
            srv.status("/sky" + n, 404);
        else
            srv.serve("/sky" + n, i % 2 ? make_png(8 + i, 8, unsigned(i)) : make_jpeg(64, 16 + i, unsigned(i)));
        srv.serve("/mat" + n, make_webp(4, 4 + i, unsigned(i)));
        saves.push_back(tmp / ("s" + n + ".json"));
        // For i = 0, 3, 6 and 9 the table points to a path that was not registered on the server,
        // so 8 of the 12 mats arrive. Save 3 and save 9 differ in that only the former loses both
        // images.
        write_save(saves.back(), save({{"SaveName", "Table " + n}, {"SkyURL", srv.url("/sky" + n)},
                                       {"TableURL", i % 3 ? srv.url("/mat" + n) : srv.url("/gone" + n)}}));
    }
    std::string expected, expected_zip;
    // One worker has to come first: its output and ZIP are the reference for the run with eight.
    for (int jobs : {1, 8}) {
        const fs::path out = tmp / ("env" + std::to_string(jobs) + ".zip");
        Heard heard;
        common::Config config;
        config.jobs = jobs;
        // Both runs write to the same path because the last printed line contains it. The rename
        // afterwards sets the result aside, so the second run starts without a file there.
        be::EnvironmentResult r = be::build_assets(config, saves, tmp / "env.zip", heard.reporter());
        const std::string printed = heard.text();
        fs::rename(tmp / "env.zip", out);
        EXPECT_EQ(r.skyboxes, 9);
        EXPECT_EQ(r.mats, 8);
        EXPECT_EQ(read_zip(out).size(), 1u + 9 + 8);  // the manifest, every image
        if (jobs == 1) {
            expected = printed;
            expected_zip = slurp(out);
            continue;
        }
        EXPECT_EQ(printed, expected);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binary files.
        EXPECT_TRUE(slurp(out) == expected_zip);  // byte for byte
    }
    // One opening line, 24 image lines (17 successes and 7 failures), then the blank line and the
    // summary, which makes 27 line ends.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 1 + 24 + 2);  // one line per image
}
