// The models export on a real pseudo-terminal: one redrawn progress line that fits the
// terminal, warnings kept on lines of their own, the summary after it.
#include <gtest/gtest.h>

#include <regex>

#include "common/common.h"
#include "support/support.h"

namespace {

using common::json;
using namespace testing_support;

// Pieces of terminal output between carriage returns and line feeds, clear-line codes removed.
std::vector<std::string> pieces_of(std::string text)
{
    // The code is the three bytes ESC, [ and K, so each pass removes exactly one, and the loop
    // ends when find returns npos.
    for (std::size_t at; (at = text.find("\x1b[K")) != std::string::npos;) text.erase(at, 3);
    // Starting with one empty piece keeps out.back() valid from the first character. Separators
    // next to each other give empty pieces: "a\r\nb" becomes "a", "", "b".
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == '\r' || c == '\n') out.emplace_back();
        else out.back() += c;
    }
    return out;
}

TEST(ProgressOnTerminal, OneRedrawnLineWithWarningsAbove)
{
    TempDir dir;
    TestServer srv;
    srv.serve("/hill.obj", slurp(fixtures_dir() / "obj" / "terrain_hill_gentle_large.obj"), "text/plain");
    srv.status("/gone.obj", 404);
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "tmp");
    // Two entries share a mesh that downloads and the one between them gets a 404, so a run must
    // end with two models written, one ignored and exit status 0.
    json models = json::array({{{"nickname", "Colline"}, {"mesh", srv.url("/hill.obj")}},
                               {{"nickname", "Perdu"}, {"mesh", srv.url("/gone.obj")}},
                               {{"nickname", "Colline du nord-ouest, versant boisé"}, {"mesh", srv.url("/hill.obj")}}});
    spit(dir / "data" / "forceorg_catalogue.json",
         json{{"system", "wh40k-10e"}, {"factions", {{"Terrain", {{"models", models}}}}}}.dump());
    const std::map<std::string, std::string> env = {{"TESSELBOX_DATA_DIR", (dir / "data").string()},
                                                    {"TMPDIR", (dir / "tmp").string()}};

    // At 200 columns the longest line fits whole, so its exact ending can be checked further down;
    // at 48 the same text has to be shortened.
    for (int columns : {200, 48}) {
        const fs::path zip = dir / ("t" + std::to_string(columns) + ".zip");
        CommandResult r = run_on_terminal({cli_path(), "models", "forceorg", "Terrain", "-o", zip.string()}, env,
                                          dir.path, columns);
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_zip(zip).size(), 3u);  // manifest and two GLB files

        const std::vector<std::string> pieces = pieces_of(r.out);
        std::vector<std::string> bars;
        for (const std::string& p : pieces) {
            // A bar also opens with a bracket, but a block character follows it, so this pattern
            // catches only counters such as "[2/3] ".
            EXPECT_FALSE(std::regex_search(p, std::regex(R"(^\[\d+/\d+\] )"))) << "plain line on a terminal: " << p;
            if (p.starts_with("[█") || p.starts_with("[░")) bars.push_back(p);
        }
        ASSERT_FALSE(bars.empty()) << r.out;
        // The limit is in characters, not bytes: the bar's 20 blocks alone take 60 bytes in UTF-8,
        // more than the 47 columns allowed on a 48-column terminal.
        for (const std::string& b : bars)
            EXPECT_LE(common::count_chars(b), std::size_t(columns - 1)) << b;
        EXPECT_TRUE(bars.front().starts_with("[░░░░░░░░░░░░░░░░░░░░] 0/3 · ")) << bars.front();
        EXPECT_TRUE(bars.back().starts_with("[████████████████████] 3/3 · ")) << bars.back();

        // The failure stays readable as a whole line, drawn over the bar's place.
        const std::string warning = "⚠ échec téléchargement Perdu: ";
        // The carriage return and clear-line code must come directly before the warning, otherwise
        // remains of a longer bar would show behind it.
        const std::size_t at = r.out.find("\r\x1b[K" + warning);
        ASSERT_NE(at, std::string::npos) << r.out;
        // The warning's line feed must come before the next carriage return, or the next redraw
        // would erase it. Searching from at + 1 skips the return that the match itself starts
        // with; a missing line feed gives npos, the largest value, and fails the check.
        EXPECT_LT(r.out.find('\n', at), r.out.find('\r', at + 1));
        EXPECT_NE(r.out.find("\r\x1b[K⚠ 1 modèle(s) ignoré(s) : Perdu\n"), std::string::npos) << r.out;

        // The bar's line is ended before the summary, which keeps its lines.
        EXPECT_NE(r.out.find("\x1b[K\n\nZip: " + zip.string() + "\nModèles: 2\nMapping: non\nIgnorés: 1\n  [download] Perdu : "),
                  std::string::npos)
            << r.out;
        if (columns == 200) {
            EXPECT_TRUE(bars.back().ends_with(" · reste ~0:00 · Terminé : 2/3 modèles (1 ignorés)")) << bars.back();
            bool current_model_shown = false;
            // Two of three models done fill 13 of the 20 cells (20 × 2 / 3 = 13.3, rounded down),
            // and the failed model counts as done. This state lies somewhere between the first and
            // last bar, so all of them are searched and one match is enough.
            for (const std::string& b : bars)
                current_model_shown |= b.starts_with("[█████████████░░░░░░░] 2/3 · ") &&
                                       b.ends_with(" · Téléchargement 3/3 : Colline du nord-ouest, versant boisé");
            EXPECT_TRUE(current_model_shown) << r.out;
        }
    }
}

}  // namespace
