// Every text of the command line is French: the help of the root and of every command it
// lists (commands added later are checked too), and the parser's own error messages.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/support.h"

namespace {

using namespace testing_support;

// The parser's English words and sentences; empty when there is none in `text`.
std::string english_in(const std::string& text)
{
    // Matching is case-sensitive, and the word boundaries keep a short type name such as INT from
    // matching inside a longer word. The adjacent literals join into one pattern, so the first two
    // must end with a bar and the last must not: an empty alternative would match at the start of
    // nearly any text and return "", hiding the English words.
    static const std::regex english(
        R"(Print this help|and exit|Usage|OPTIONS|POSITIONALS|Positionals|SUBCOMMAND|Subcommands|is required|)"
        R"(REQUIRED|not expected|Expected|At least|At Most|Exactly|Could not convert|not readable|requires|)"
        R"(excludes|missing|ERROR|Run with|\b(TEXT|INT|UINT|FLOAT|BOOLEAN|FILE|DIR|PATH)\b)");
    std::smatch m;
    // Returning the matched words rather than a bool lets a failed comparison with "" print what
    // was found.
    return std::regex_search(text, m, english) ? m.str() : "";
}

// Names of the commands listed by the root's help.
std::vector<std::string> listed_commands(const std::string& help)
{
    std::vector<std::string> names;
    std::istringstream in(help);
    bool inside = false;
    // Names are read only between the exact heading and the first line not indented by two spaces,
    // a blank one included. A name ends at a comma or space: in "  models  text" the search from
    // index 2 stops at 8, giving substr(2, 6), "models". With no separator, the oversized count
    // from npos is cut to the rest of the line.
    for (std::string line; std::getline(in, line);) {
        if (line == "Commandes:") inside = true;
        else if (inside && line.starts_with("  ")) names.push_back(line.substr(2, line.find_first_of(", ", 2) - 2));
        else if (inside) inside = false;
    }
    return names;
}

TEST(CommandLineTexts, HelpOfRootAndEveryCommandIsFrench)
{
    CommandResult root = run_command({cli_path(), "--help"});
    ASSERT_EQ(root.status, 0) << root.err;
    EXPECT_EQ(english_in(root.out), "") << root.out;
    EXPECT_NE(root.out.find("Utilisation: tesselbox-cli"), std::string::npos) << root.out;
    EXPECT_NE(root.out.find("affiche cette aide et quitte"), std::string::npos) << root.out;

    const std::vector<std::string> names = listed_commands(root.out);
    // These known names also guard the loop that follows: if the heading changed and the list came
    // back empty, that loop would check nothing and still pass.
    for (const char* expected : {"sources", "factions", "models", "environment"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected << "\n" << root.out;
    for (const std::string& name : names) {
        CommandResult r = run_command({cli_path(), name, "--help"});
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(r.err, "") << name;
        EXPECT_EQ(english_in(r.out), "") << name << ":\n" << r.out;
        // Including the command's name proves that its own help was printed, not the root's.
        EXPECT_NE(r.out.find("Utilisation: tesselbox-cli " + name), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("affiche cette aide et quitte"), std::string::npos) << r.out;
    }
}

// Argument errors: the usage of the command being parsed, then the error in French, exit 2.
TEST(CommandLineTexts, ArgumentErrorsAreFrench)
{
    // The usage field names the command whose usage is expected, which can differ from the word
    // typed: "pipeline" must answer with the usage of "models". In the same way, an error about -o
    // names the option as --out.
    struct Case {
        std::vector<std::string> args;
        std::string usage, error;
    } cases[] = {
        {{}, "tesselbox-cli", "une commande est obligatoire"},
        {{"nope"}, "tesselbox-cli", "commande inconnue : nope"},
        {{"sources", "x", "y"}, "tesselbox-cli sources", "arguments inattendus : x y"},
        {{"factions"}, "tesselbox-cli factions", "source est obligatoire"},
        {{"models", "forceorg"}, "tesselbox-cli models", "faction est obligatoire (ou --all)"},
        {{"pipeline", "a", "b", "--all"}, "tesselbox-cli models", "--all ou des noms de factions, pas les deux"},
        {{"models", "a", "b", "--cache-size", "lots"}, "tesselbox-cli models",
         "--cache-size : taille illisible : lots (p. ex. 500M, 2G)"},
        {{"models", "a", "b", "--bogus"}, "tesselbox-cli models", "argument inattendu : --bogus"},
        {{"models", "a", "b", "-o"}, "tesselbox-cli models", "--out : valeur manquante"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {cli_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandResult r = run_command(argv);
        const std::string what = c.args.empty() ? "(rien)" : c.args[0];
        EXPECT_EQ(r.status, 2) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(english_in(r.err), "") << r.err;
        // The closing space makes the last word of the expected usage match whole, not as the
        // beginning of a longer name.
        EXPECT_NE(r.err.find("Utilisation: " + c.usage + " "), std::string::npos) << r.err;
        // The leading line feed requires the error to start a line of its own, and ends_with
        // requires it to be the last thing printed, after the usage.
        EXPECT_TRUE(r.err.ends_with("\nerreur : " + c.error + "\n")) << r.err;
    }
}

}  // namespace
