// Reading JSON as remote files can shape it: lone surrogates, repeated keys in wide objects,
// nesting deeper than any call stack.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/common.h"
#include "support/support.h"

using common::json;
namespace fs = std::filesystem;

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

// The tree is claimed in the budget as it grows: a save nested deep (some 160 bytes a byte)
// fails with the budget's message, while an ordinary text of the same size reads.
TEST(JsonReader, TreeBeyondTheBudgetFailsAsItGrows)
{
    testing_support::TempDir dir;
    const std::size_t depth = 400000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    std::string ordinary = "[";
    while (ordinary.size() < 2 * depth) ordinary += R"({"Nickname": "Intercessor", "Transform": {"posX": 1.5, "posY": 0.0}},)";
    ordinary += "{}]";
    testing_support::spit(dir / "deep.json", deep);
    testing_support::BudgetGuard budget(std::uint64_t(24) << 20);
    EXPECT_EQ(common::parse_json(ordinary).back(), json::object());
    const std::pair<std::function<json()>, std::string> cases[] = {
        {[&] { return common::parse_json(deep); }, "Mémoire insuffisante : la lecture d'un JSON de 782 Ko demande "},
        {[&] { return common::read_json_file(dir / "deep.json"); },
         "Mémoire insuffisante : la lecture de " + (dir / "deep.json").string() + " (782 Ko) demande "},
    };
    for (const auto& [read, message] : cases) {
        try {
            read();
            ADD_FAILURE() << "read beyond the budget";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
        }
        EXPECT_EQ(common::memory_claimed(), 0u);
    }
    // Whatever the budget, no text builds more than 32 bytes a byte past the first 256 MB.
    budget.resize(0);
    const std::size_t deeper = 4000000;
    try {
        common::parse_json(std::string(deeper, '[') + std::string(deeper, ']'));
        ADD_FAILURE() << "read at 160 bytes a byte";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Mémoire insuffisante : la lecture d'un JSON de 7 Mo demande plus de 500 Mo (32 octets par octet de texte)");
    }
}

// A mod or save a user names is a regular file of bounded size: a FIFO, a device or a folder
// is refused at once with a French message (no wait for a writer, no endless read).
TEST(JsonReader, FileMustBeRegular)
{
    testing_support::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    const std::pair<fs::path, std::string> cases[] = {
        {dir / "fifo", (dir / "fifo").string() + " n'est pas un fichier ordinaire"},
        {dir / "folder", (dir / "folder").string() + " n'est pas un fichier ordinaire"},
        {"/dev/zero", "/dev/zero n'est pas un fichier ordinaire"},
        {dir / "missing.json", "Lecture impossible de " + (dir / "missing.json").string() + " : fichier ou dossier introuvable"},
    };
    for (const auto& [path, message] : cases) {
        try {
            common::read_json_file(path, common::MAX_MOD_FILE);
            ADD_FAILURE() << path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}
