// Faction names taken from the repository's file names, dots included.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sources/sources.h"
#include "support/support.h"

using common::json;
using namespace testing_support;

// The suffix is matched without regard to case and cut only when something other than dots
// precedes it: "x.y.JSON" gives "x.y" and ".hidden.json" gives ".hidden", while "..json" has only
// dots before it and stays whole. Folders are dropped and names sorted by byte.
TEST(FactionNames, OnlyADotAfterSomethingElseStartsTheExtension)
{
    TestServer srv;
    json tree = json::array();
    for (const char* path : {"..json", ".json", "Order/...json", "Chaos/.hidden.json", "x.y.JSON", "a/Fyreslayers.json"})
        tree.push_back({{"path", path}, {"type", "blob"}});
    srv.serve("/repos/AoS-TTS/Stormvault/git/trees/main", json{{"tree", tree}}.dump(), "application/json");
    common::Config config;
    config.repo_api_base = srv.url("");
    std::vector<std::string> names = sources::StormvaultSource(config).list_factions();
    EXPECT_EQ(names, (std::vector<std::string>{"...json", "..json", ".hidden", ".json", "Fyreslayers", "x.y"}));
}
