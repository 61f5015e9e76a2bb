// The settings store: where the file lives, its exact text, and every kind of bad file.
#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

#include "app/settings.h"
#include "support/support.h"

namespace {

using namespace testing_support;
using common::json;

struct Settings : ::testing::Test {
    TempDir dir;
    std::optional<EnvGuard> home, xdg;
    fs::path file() const { return dir / "config" / "tesselbox" / "settings.json"; }
    void SetUp() override
    {
        home.emplace("HOME", (dir / "home").c_str());
        xdg.emplace("XDG_CONFIG_HOME", (dir / "config").c_str());
    }
    void write(const std::string& text)
    {
        fs::create_directories(file().parent_path());
        spit(file(), text);
    }
};

}  // namespace

TEST_F(Settings, FolderFromXdgConfigHomeElseHomeConfig)
{
    const std::string set_to = (dir / "config").string();
    const std::pair<const char*, fs::path> cases[] = {
        {set_to.c_str(), dir / "config" / "tesselbox"},
        {"", dir / "home" / ".config" / "tesselbox"},
        {nullptr, dir / "home" / ".config" / "tesselbox"},
    };
    for (const auto& [value, expected] : cases) {
        EnvGuard env("XDG_CONFIG_HOME", value);
        EXPECT_EQ(settings::_config_dir(), expected) << (value ? value : "unset");
        EXPECT_EQ(settings::_path(), expected / "settings.json");
    }
    // The empty variable counts as unset for writing too.
    EnvGuard env("XDG_CONFIG_HOME", "");
    settings::set("outdir", "/x");
    EXPECT_EQ(slurp(dir / "home" / ".config" / "tesselbox" / "settings.json"), "{\n \"outdir\": \"/x\"\n}");
}

TEST_F(Settings, ExactTextAndNonAsciiReadBackUnchanged)
{
    settings::set("outdir", "/home/user/exports");
    EXPECT_EQ(slurp(file()), "{\n \"outdir\": \"/home/user/exports\"\n}");

    const std::string path = "/home/zoé/Exports — été ✓/数据";
    settings::set("outdir", path);
    EXPECT_EQ(slurp(file()), "{\n \"outdir\": \"" + path + "\"\n}");
    EXPECT_EQ(settings::get("outdir"), json(path));
    EXPECT_EQ(settings::get("missing", "fallback"), json("fallback"));
    EXPECT_TRUE(settings::get("missing").is_null());
    // Written through a temporary file renamed into place: nothing else is left in the folder.
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(Settings, OtherKeysKeepTheirPlaceAndNewKeysGoLast)
{
    write(R"({"zeta": 1, "outdir": "/old", "nested": {"a": [1, 2]}, "flag": true})");
    settings::set("outdir", "/new");
    settings::set("added", "x");
    EXPECT_EQ(slurp(file()),
              "{\n \"zeta\": 1,\n \"outdir\": \"/new\",\n \"nested\": {\n  \"a\": [\n   1,\n   2\n  ]\n },\n"
              " \"flag\": true,\n \"added\": \"x\"\n}");
    json all = settings::load();
    std::vector<std::string> keys;
    for (auto it = all.begin(); it != all.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "outdir", "nested", "flag", "added"}));
}

TEST_F(Settings, UnusableFilesReadEmptyAndAreReplacedByTheNewKey)
{
    const std::pair<const char*, std::string> cases[] = {
        {"array", R"(["outdir", "/x"])"},
        {"text", R"("outdir")"},
        {"number", "42"},
        {"null", "null"},
        {"invalid JSON", R"({"outdir": "/x",)"},
        {"not UTF-8", "{\"outdir\": \"/d\xe9j\xe0\"}"},
        {"empty file", ""},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
    };
    for (const auto& [what, text] : cases) {
        write(text);
        EXPECT_EQ(settings::load(), json::object()) << what;
        EXPECT_EQ(settings::get("outdir", "home"), json("home")) << what;
        settings::set("outdir", "/y");
        EXPECT_EQ(slurp(file()), "{\n \"outdir\": \"/y\"\n}") << what;
    }
    fs::remove(file());
    EXPECT_EQ(settings::load(), json::object());
}

// What stands in place of the file is only read when it is a regular file of sane size: a
// FIFO would block the window before it shows, a link to /dev/zero would fill the memory. A
// value nested far deeper than the call stack allows is read and handed over without a copy.
TEST_F(Settings, SpecialFilesAreIgnoredAndDeepValuesReadWithoutRecursion)
{
    fs::create_directories(file().parent_path());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    EXPECT_EQ(settings::get("outdir", "home"), json("home")) << "FIFO";
    fs::remove(file());
    fs::create_symlink("/dev/zero", file());
    EXPECT_EQ(settings::get("outdir", "home"), json("home")) << "link to /dev/zero";
    fs::remove(file());
    write("{\"outdir\": \"" + std::string(settings::MAX_SETTINGS_BYTES, 'x') + "\"}");
    EXPECT_EQ(settings::get("outdir", "home"), json("home")) << "too large";

    const std::size_t depth = 100000;
    write("{\"outdir\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"other\": 1}");
    const json deep = settings::get("outdir", "home");
    EXPECT_TRUE(deep.is_array());
    EXPECT_EQ(settings::get("other"), json(1));
    settings::set("outdir", "/y");  // the other key is kept, the deep value replaced
    EXPECT_EQ(slurp(file()), "{\n \"outdir\": \"/y\",\n \"other\": 1\n}");
}

TEST_F(Settings, WriteFailuresAreSilent)
{
    // The configuration "folder" is a file: nothing can be created under it.
    spit(dir / "blocker", "x");
    EnvGuard env("XDG_CONFIG_HOME", (dir / "blocker").c_str());
    EXPECT_NO_THROW(settings::set("outdir", "/x"));
    EXPECT_EQ(settings::load(), json::object());
    EXPECT_EQ(slurp(dir / "blocker"), "x");

    // The settings file's place is taken by a folder: the rename fails, the folder stays.
    EnvGuard back("XDG_CONFIG_HOME", (dir / "config").c_str());
    fs::create_directories(file());
    EXPECT_NO_THROW(settings::set("outdir", "/x"));
    EXPECT_TRUE(fs::is_directory(file()));
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) ++files;
    EXPECT_EQ(files, 1);  // no temporary file left behind
}
