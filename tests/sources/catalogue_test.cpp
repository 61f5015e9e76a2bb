#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "sources/sources.h"
#include "support/support.h"

using namespace testing_support;
using common::json;

namespace {

const char* CATALOGUE = R"({
  "system": "wh40k-10e",
  "factions": {
    "orks": {"models": []},
    "Space Marines": {"models": [
      {"nickname": "Intercessor", "mesh": "http://h/a.obj", "collider": "", "diffuse": "http://h/a.png",
       "normal": "", "color": {"r": 1, "g": 0.5, "b": 0},
       "children": [{"mesh": "http://h/c.obj", "collider": "", "diffuse": "", "normal": "", "color": null,
                     "transform": {"posX": 1, "posY": 2, "posZ": 3, "rotX": 0, "rotY": 90, "rotZ": 0,
                                   "scaleX": 1, "scaleY": 1, "scaleZ": 1}}]},
      {"nickname": "", "mesh": "http://h/b.obj", "collider": "", "diffuse": "", "normal": "", "color": null}
    ]},
    "Édouard": {"models": []},
    "Aeldari": {"models": []},
    "Sans modèles": {}
  }
})";

}  // namespace

TEST(CatalogueSource, ListsSortedAndReturnsModelsAsStored)
{
    TempDir dir;
    spit(dir / "cat.json", CATALOGUE);
    sources::ForceOrgCatalogueSource src(dir / "cat.json");
    EXPECT_EQ(src.key, "forceorg");
    EXPECT_EQ(src.system, "wh40k-10e");
    EXPECT_EQ(src.kind, common::SourceKind::mesh);
    EXPECT_TRUE(src.has_mapping);

    EXPECT_EQ(src.list_factions(),
              (std::vector<std::string>{"Aeldari", "Sans modèles", "Space Marines", "orks", "Édouard"}));

    sources::ModelList models = src.get_models("Space Marines");
    json expected = json::parse(CATALOGUE)["factions"]["Space Marines"]["models"];
    EXPECT_EQ(common::dump_json(common::model_specs_json(*models), 1), common::dump_json(expected, 1));  // all kept, in order
    EXPECT_EQ(src.get_models("Space Marines").get(), models.get());           // the stored list, not a copy

    EXPECT_EQ(failure_of([&] { src.get_models("space marines"); }), "Faction inconnue: space marines");
    EXPECT_EQ(failure_of([&] { src.get_models("Nope"); }), "Faction inconnue: Nope");
    EXPECT_NE(failure_of([&] { src.get_models("Sans modèles"); }), "<no failure>");
}

// A missing catalogue lists nothing, and is read once it exists (the window builds it while
// running, then lists its factions without a restart).
TEST(CatalogueSource, MissingFileIsEmptyUntilItIsWritten)
{
    TempDir dir;
    sources::ForceOrgCatalogueSource src(dir / "forceorg_catalogue.json");
    EXPECT_TRUE(src.list_factions().empty());
    EXPECT_EQ(failure_of([&] { src.get_models("orks"); }), "Faction inconnue: orks");

    spit(dir / "forceorg_catalogue.json", CATALOGUE);
    EXPECT_FALSE(src.list_factions().empty());
    EXPECT_NE(src.get_models("Space Marines"), nullptr);
}

TEST(CatalogueSource, FailedLoadStoresNothingAndRetries)
{
    TempDir dir;
    const fs::path path = dir / "cat.json";
    spit(path, R"({"factions": {"orks": )");
    sources::ForceOrgCatalogueSource src(path);
    std::string first = failure_of([&] { src.list_factions(); });
    EXPECT_NE(first.find(path.string()), std::string::npos) << first;
    EXPECT_EQ(failure_of([&] { src.get_models("orks"); }), first);  // read again, same reader message

    spit(path, CATALOGUE);  // no failed attempt was kept: the fixed file is read now
    EXPECT_EQ(src.list_factions().size(), 5u);
}

TEST(CatalogueSource, CatalogueWithoutFactionsFailsEveryLookup)
{
    TempDir dir;
    for (const char* text : {R"({"system": "wh40k-10e", "models": []})", R"({"factions": []})", "[]"}) {
        spit(dir / "cat.json", text);
        sources::ForceOrgCatalogueSource src(dir / "cat.json");
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_NE(failure_of([&] { src.list_factions(); }).find("factions"), std::string::npos) << text;
            EXPECT_NE(failure_of([&] { src.get_models("orks"); }).find("factions"), std::string::npos) << text;
        }
    }
}

// Two threads reach an unloaded catalogue together; the catalogue is a FIFO so that every
// open for reading is seen by the writer here. A second read would either split the text
// between two readers (a parse failure) or wait for a writer, which the loop below detects.
TEST(CatalogueSource, TwoThreadsReadTheFileOnce)
{
    TempDir dir;
    const fs::path fifo = dir / "cat.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    sources::ForceOrgCatalogueSource src(fifo);

    auto lister = std::async(std::launch::async, [&] { return src.list_factions().size(); });
    auto getter = std::async(std::launch::async, [&] { return src.get_models("Space Marines")->size(); });
    auto ready = [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };

    const std::string text = CATALOGUE;
    auto serve_one_reader = [&]() -> bool {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // fails while no reader is waiting
        if (fd < 0) return false;
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        return true;
    };

    int reads = 0;
    // First reader: keep offering until one thread opens the file.
    while (!ready(lister) && !ready(getter)) {
        if (serve_one_reader()) {
            ++reads;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The reader closes the file before its call returns; from then on any open is a second read.
    while (!ready(lister) && !ready(getter)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (!ready(lister) || !ready(getter)) {
        if (serve_one_reader()) ++reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    EXPECT_EQ(reads, 1);
    EXPECT_EQ(lister.get(), 5u);
    EXPECT_EQ(getter.get(), 2u);
}
