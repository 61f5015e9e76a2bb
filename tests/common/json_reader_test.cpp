// Reading JSON as remote files can shape it: lone surrogates, repeated keys in wide objects,
// nesting deeper than any call stack.
#include <gtest/gtest.h>

#include "common/common.h"

using common::json;

TEST(JsonReader, LoneSurrogateEscapesReadAsReplacementCharacter)
{
    const std::pair<const char*, const char*> cases[] = {
        {R"(["\ud83d"])", "\xEF\xBF\xBD"},                  // high half alone, at the end
        {R"(["a\udc00b"])", "a\xEF\xBF\xBD" "b"},            // low half alone
        {R"(["\ud83d\u0041"])", "\xEF\xBF\xBD" "A"},         // high half before a non-surrogate
        {R"(["\uD83D\uD83D\uDE00"])", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // a lone half, then a pair
        {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},         // a pair is untouched
        {R"(["\\ud83d"])", "\\ud83d"},                       // an escaped backslash, no escape
        {R"(["\\\ud83d"])", "\\\xEF\xBF\xBD"},               // backslash, then a lone half
        {R"(["\ud83"])", nullptr},                           // a broken escape stays an error
    };
    for (const auto& [text, expected] : cases) {
        if (!expected) {
            EXPECT_THROW(common::parse_json(text), std::runtime_error) << text;
            continue;
        }
        json v;
        ASSERT_NO_THROW(v = common::parse_json(text)) << text;
        EXPECT_EQ(v.at(0).get<std::string>(), expected) << text;
    }
}

// A repeated key keeps its first place and takes the last value, in small objects and in
// objects wide enough to be indexed.
TEST(JsonReader, RepeatedKeysInSmallAndWideObjects)
{
    for (int width : {3, 40, 5000}) {
        std::string text = "{";
        for (int i = 0; i < width; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
        text += "\"k1\": \"again\", \"k0\": {\"k0\": 1, \"k0\": 2}}";
        json v = common::parse_json(text);
        ASSERT_EQ(v.size(), std::size_t(width)) << width;
        auto it = v.begin();
        EXPECT_EQ(it.key(), "k0");
        EXPECT_EQ(it.value(), json({{"k0", 2}}));
        ++it;
        EXPECT_EQ(it.key(), "k1");
        EXPECT_EQ(it.value(), "again");
        std::string last;
        for (auto m = v.begin(); m != v.end(); ++m) last = m.key();
        EXPECT_EQ(last, "k" + std::to_string(width - 1));
        EXPECT_EQ(v["k" + std::to_string(width - 1)], width - 1);
    }
}

// Read, copied and written back without recursion, at a depth that would overflow the stack.
TEST(JsonReader, DeepValuesReadCopyAndWrite)
{
    const std::size_t depth = 200000;
    const std::string text = "{\"a\": " + std::string(depth, '[') + "{\"b\": 1}" + std::string(depth, ']') + ", \"c\": 2}";
    json v = common::parse_json(text);
    json copy = common::copy_json(v);
    v = nullptr;  // the copy owns its own storage
    EXPECT_EQ(copy["c"], 2);
    const json* inner = &copy["a"];
    std::size_t levels = 0;
    while (inner->is_array()) {
        inner = &inner->at(0);
        ++levels;
    }
    EXPECT_EQ(levels, depth);
    EXPECT_EQ(*inner, json({{"b", 1}}));
    EXPECT_EQ(common::dump_json(copy, -1), text);
    // Scalars and wide objects copy as they are, member order kept.
    EXPECT_EQ(common::copy_json(json("x")), "x");
    json wide = common::parse_json(R"({"z": 1, "a": [true, null, {"m": 0.5}], "k": {}})");
    EXPECT_EQ(common::dump_json(common::copy_json(wide), -1), common::dump_json(wide, -1));
}
