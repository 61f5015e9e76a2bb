/*
 * Pins down the exact results of the shared text helpers: JSON output, number formatting and
 * rounding, name and encoding functions, and the Regex wrapper. The tests share no state and
 * compare against literal strings, so a change of spacing or rounding shows at once.
 */
#include <gtest/gtest.h>

#include "common/common.h"

using common::json;

TEST(JsonOutput, IndentedKeepsOrderAndUnicode)
{
    json v = json::object();
    v["faction"] = "Fyreslayers ✓ é";
    v["models"] = json::array();
    v["mapping"] = nullptr;
    // "b" is put before "a" so that sorting the keys would fail the comparison.
    v["list"] = json::array({1, json{{"b", true}, {"a", 0.5}}});
    EXPECT_EQ(common::dump_json(v, 1),
              "{\n \"faction\": \"Fyreslayers ✓ é\",\n \"models\": [],\n \"mapping\": null,\n"
              " \"list\": [\n  1,\n  {\n   \"b\": true,\n   \"a\": 0.5\n  }\n ]\n}");
    // A negative indent gives a single line, still with a space after each comma and colon.
    EXPECT_EQ(common::dump_json(json{{"nicknames", json::array({"Gotrek", "x\"y\n"})}}, -1),
              "{\"nicknames\": [\"Gotrek\", \"x\\\"y\\n\"]}");
    EXPECT_EQ(common::dump_json(json{{"k", json::array({1, 2})}}, 2), "{\n  \"k\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonOutput, ShortestRoundTripDoubles)
{
    // Fixed notation holds from 0.0001 up to 1e15; 1e-05 and 1e16 switch to an exponent. Whole
    // values keep ".0".
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},        {0.1, "0.1"},       {-2.5, "-2.5"},      {1e-05, "1e-05"},
        {0.0001, "0.0001"},  {1e16, "1e+16"},    {1e15, "1000000000000000.0"},
        {123.456, "123.456"}, {0.30000000000000004, "0.30000000000000004"}, {1.5e-300, "1.5e-300"},
        {0.0, "0.0"},
    };
    for (auto [value, text] : cases) EXPECT_EQ(common::format_double(value), text) << text;
}

TEST(JsonOutput, RoundingOnExactValueTiesToEven)
{
    // 2.675 is stored slightly below the tie and gives 2.67, while 0.125 is an exact tie and goes
    // to the even 0.12.
    const std::tuple<double, int, double> cases[] = {
        {2.675, 2, 2.67}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {2.5, 0, 2.0},
        {3.5, 0, 4.0},    {-0.125, 2, -0.12}, {1.0005, 3, 1.0}, {76.5, 0, 76.0},
    };
    for (auto [value, digits, expected] : cases) EXPECT_EQ(common::round_to(value, digits), expected) << value;
}

TEST(Text, SafeNameReplacesEachCodePointAndCuts)
{
    EXPECT_EQ(common::safe_name("Space Marines", 40), "Space_Marines");
    // É takes two bytes but becomes one underscore; the comma and the space after it give one
    // each.
    EXPECT_EQ(common::safe_name("Élite, chef: ok", 40), "_lite__chef__ok");
    EXPECT_EQ(common::safe_name(std::string(50, 'a') + "é", 40), std::string(40, 'a'));
    EXPECT_EQ(common::safe_name("a.b_c-d/e", 48), "a.b_c-d_e");
}

TEST(Text, CutTrimAndEncodings)
{
    EXPECT_EQ(common::cut_chars("éàüabc", 2), "éà");
    EXPECT_EQ(common::count_chars("éàü"), 3u);
    // The no-break space is trimmed along with ASCII blanks.
    EXPECT_EQ(common::trim("\u00a0 \t Gotrek \n"), "Gotrek");
    EXPECT_EQ(common::latin1_to_utf8("caf\xe9"), "café");
    EXPECT_TRUE(common::is_valid_utf8("café ✓"));
    EXPECT_FALSE(common::is_valid_utf8("caf\xe9"));
    EXPECT_FALSE(common::is_valid_utf8("\xc0\xaf"));  // overlong
}

TEST(Regex, SearchFindAllReplace)
{
    // The extension must end the text or be followed by ? or #, which is why "a.png/" is refused
    // below.
    static const common::Regex ext("\\.(obj|png|jpg|jpeg|webp)(?:$|[?#])", common::Regex::icase);
    auto m = ext.search("http://x/a.JPEG?size=2");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(1), "JPEG");
    EXPECT_FALSE(ext.search("http://x/a.png/"));

    // dotall lets the group cross the newline, and the lazy .*? stops at the first "]]". The
    // unclosed "[[" at the end yields no match.
    static const common::Regex blocks("\\[\\[(.*?)\\]\\]", common::Regex::dotall);
    auto all = blocks.find_all("x [[a\nb]] y [[c]] [[");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].group(1), "a\nb");
    EXPECT_EQ(all[1].group(1), "c");

    static const common::Regex word("ab");
    EXPECT_EQ(word.replace_all("abcab", "X"), "XcX");
    // Invalid UTF-8 in the subject does not stop matching.
    EXPECT_TRUE(word.search("\xff\xfe ab"));
}
