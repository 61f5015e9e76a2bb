// The configuration as the environment gives it: each variable read, a value that cannot be
// read left at its default.
#include <gtest/gtest.h>

#include "common/common.h"
#include "support/support.h"

namespace {

using namespace testing_support;

// Shows the two ways a value can be too large: "500" is readable and is brought down to
// `MAX_JOBS`, while "99999999999" does not fit an int and gives the default. Zero and negative
// numbers also give the default, not 1, and trailing text as in "4x" spoils the whole value
// instead of being read as 4.
TEST(ReadConfig, JobsFromTheEnvironment)
{
    struct Case {
        const char* setting;  // nullptr: unset
        int expected;
    };
    const Case cases[] = {
        {nullptr, common::DEFAULT_JOBS}, {"5", 5}, {"1", 1}, {"0", common::DEFAULT_JOBS}, {"-2", common::DEFAULT_JOBS},
        {"abc", common::DEFAULT_JOBS},   {"4x", common::DEFAULT_JOBS}, {"99999999999", common::DEFAULT_JOBS},
        {"500", common::MAX_JOBS},       {"", common::DEFAULT_JOBS},
    };
    for (const Case& c : cases) {
        // Made anew for each row, so each configuration is read under its own setting.
        const EnvGuard jobs("TESSELBOX_JOBS", c.setting);
        EXPECT_EQ(common::read_config().jobs, c.expected) << (c.setting ? c.setting : "-");
    }
}

TEST(ReadConfig, GameFolderFromTheEnvironmentElseTheHome)
{
    {
        const EnvGuard tts("TESSELBOX_TTS_DIR", "/srv/tts");
        EXPECT_EQ(common::read_config().tts_dir, fs::path("/srv/tts"));
    }
    // Unset explicitly, because a value inherited from the environment running the tests would win
    // over HOME.
    const EnvGuard tts("TESSELBOX_TTS_DIR", nullptr);
    const EnvGuard home("HOME", "/home/ana");
    EXPECT_EQ(common::read_config().tts_dir, fs::path("/home/ana/.local/share/Tabletop Simulator"));
}

TEST(ReadConfig, HomeAndTemporaryFolderFromTheEnvironment)
{
    {
        const EnvGuard home("HOME", "/home/ana");
        const EnvGuard tmp("TMPDIR", "/scratch/ana");
        const common::Config config = common::read_config();
        EXPECT_EQ(config.home, fs::path("/home/ana"));
        EXPECT_EQ(config.temp_dir, fs::path("/scratch/ana"));
    }
    const EnvGuard home("HOME", nullptr);  // the password database's
    // Set but empty counts as unset: the result is /tmp, not an empty path.
    const EnvGuard tmp("TMPDIR", "");
    const common::Config config = common::read_config();
    // The folder depends on the account running the test, so only its presence can be checked.
    EXPECT_FALSE(config.home.empty());
    EXPECT_EQ(config.temp_dir, fs::path("/tmp"));
}

// The data folders, the settings folder, the code-hosting service's hosts (a trailing "/"
// tolerated) and the memory budget (a whole number of Mo; anything else: the default).
TEST(ReadConfig, FoldersHostsAndBudgetFromTheEnvironment)
{
    const EnvGuard home("HOME", "/home/ana");
    {
        const EnvGuard data("TESSELBOX_DATA_DIR", "/srv/data");
        const EnvGuard xdg_data("XDG_DATA_HOME", "/xdg/data");
        const EnvGuard xdg_config("XDG_CONFIG_HOME", "/xdg/config");
        const EnvGuard api("TESSELBOX_REPO_API_BASE", "http://127.0.0.1:8080/");
        // Two slashes here against one above: all trailing slashes go, not just the last.
        const EnvGuard raw("TESSELBOX_RAW_BASE", "http://127.0.0.1:8081//");
        const EnvGuard budget("TESSELBOX_MEMORY_MB", "300");
        const common::Config c = common::read_config();
        EXPECT_EQ(c.data_dir, fs::path("/srv/data"));
        // The XDG folders are shared between programs, so the application's name is appended to
        // them; TESSELBOX_DATA_DIR is taken as it stands.
        EXPECT_EQ(c.user_data_dir, fs::path("/xdg/data/tesselbox"));
        EXPECT_EQ(c.settings_dir, fs::path("/xdg/config/tesselbox"));
        EXPECT_EQ(c.repo_api_base, "http://127.0.0.1:8080");
        EXPECT_EQ(c.raw_base, "http://127.0.0.1:8081");
        // 300 << 20 is 314,572,800 bytes.
        EXPECT_EQ(c.memory_budget, std::uint64_t(300) << 20);
    }
    // The HOME guard above is still in force, so the fallbacks below are built from /home/ana. The
    // data folder has no fallback and stays empty, and the unreadable "12x" leaves the budget at
    // 0, not 12.
    const EnvGuard data("TESSELBOX_DATA_DIR", nullptr), xdg_data("XDG_DATA_HOME", nullptr),
        xdg_config("XDG_CONFIG_HOME", nullptr), api("TESSELBOX_REPO_API_BASE", nullptr), raw("TESSELBOX_RAW_BASE", nullptr),
        budget("TESSELBOX_MEMORY_MB", "12x");
    const common::Config c = common::read_config();
    EXPECT_EQ(c.data_dir, fs::path());
    EXPECT_EQ(c.user_data_dir, fs::path("/home/ana/.local/share/tesselbox"));
    EXPECT_EQ(c.settings_dir, fs::path("/home/ana/.config/tesselbox"));
    EXPECT_EQ(c.repo_api_base, "https://api.github.com");
    EXPECT_EQ(c.raw_base, "https://raw.githubusercontent.com");
    EXPECT_EQ(c.memory_budget, 0u);
}

TEST(ReadConfig, CacheFirstOnlyWhenSetToOne)
{
    // Only the exact text "1" turns it on; "yes" does not.
    const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"1", true}, {"0", false}, {"yes", false}, {"", false}};
    for (const auto& [setting, expected] : cases) {
        const EnvGuard first("TESSELBOX_CACHE_FIRST", setting);
        EXPECT_EQ(common::read_config().cache_first, expected) << (setting ? setting : "-");
    }
}

// The cache's folder: an absolute XDG_CACHE_HOME, else the home's .cache; off only for
// TESSELBOX_NO_CACHE=1, the folder still known (the `cache` command shows it); its limit from
// TESSELBOX_CACHE_SIZE when readable.
TEST(ReadConfig, ContentCacheFromTheEnvironment)
{
    const EnvGuard home("HOME", "/home/ana");
    struct Case {
        const char* xdg;
        const char* off;
        const char* size;
        // Expected folder, given even for the row where the cache is off.
        const char* folder;
        bool on;
        std::uint64_t limit;
    };
    // The third row has a relative XDG_CACHE_HOME, which is ignored in favour of the home's
    // folder, and shows that "0" leaves the cache on. The last one switches the cache off and
    // gives an unreadable size, which falls back to the default limit.
    const Case cases[] = {
        {"/var/cache/ana", nullptr, nullptr, "/var/cache/ana/tesselbox", true, common::DEFAULT_CACHE_LIMIT},
        {nullptr, nullptr, "500M", "/home/ana/.cache/tesselbox", true, std::uint64_t(500) << 20},
        {"relative/cache", "0", "2G", "/home/ana/.cache/tesselbox", true, std::uint64_t(2) << 30},
        {"/var/cache/ana", "1", "lots", "/var/cache/ana/tesselbox", false, common::DEFAULT_CACHE_LIMIT},
    };
    for (const Case& c : cases) {
        const EnvGuard xdg("XDG_CACHE_HOME", c.xdg);
        const EnvGuard off("TESSELBOX_NO_CACHE", c.off);
        const EnvGuard size("TESSELBOX_CACHE_SIZE", c.size);
        const common::Config config = common::read_config();
        EXPECT_EQ(config.cache_dir, fs::path(c.folder)) << c.folder;
        // The field keeps the folder in both states, while the function returns an empty path when
        // the cache is off. Code about to use the cache should therefore ask the function, not
        // read the field.
        EXPECT_EQ(common::cache_dir(config), c.on ? fs::path(c.folder) : fs::path()) << c.folder;
        EXPECT_EQ(config.cache_limit, c.limit) << c.folder;
        EXPECT_EQ(config.http_timeout, common::DEFAULT_HTTP_TIMEOUT);
    }
}

}  // namespace
