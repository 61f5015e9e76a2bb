// The configuration as the environment gives it: each variable read, a value that cannot be
// read left at its default.
#include <gtest/gtest.h>

#include "common/config.h"
#include "support/support.h"

namespace {

using namespace testing_support;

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
    const EnvGuard tts("TESSELBOX_TTS_DIR", nullptr);
    const EnvGuard home("HOME", "/home/ana");
    EXPECT_EQ(common::read_config().tts_dir, fs::path("/home/ana/.local/share/Tabletop Simulator"));
}

TEST(ReadConfig, CacheFirstOnlyWhenSetToOne)
{
    const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"1", true}, {"0", false}, {"yes", false}, {"", false}};
    for (const auto& [setting, expected] : cases) {
        const EnvGuard first("TESSELBOX_CACHE_FIRST", setting);
        EXPECT_EQ(common::read_config().cache_first, expected) << (setting ? setting : "-");
    }
}

}  // namespace
