// Ctrl-C and SIGTERM stop an export in the middle of a download that would never end: the
// process ends by that signal within 2 seconds, the older ZIP is untouched and nothing it made
// is left. A run killed outright leaves its part files, which the next run removes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/common.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using common::json;

namespace {

// A user with a catalogue, a save and a ForceOrg mod whose every download is `url`.
struct User {
    TempDir root;
    fs::path out = root / "out", tmp = root / "tmp", work = root / "work", data = root / "data";
    fs::path save = root / "save.json", mod = root / "mod.json";
    std::map<std::string, std::string> env;

    explicit User(const std::string& url)
    {
        for (const fs::path& p : {out, tmp, data, root / "home"}) fs::create_directories(p);
        env = {{"TESSELBOX_DATA_DIR", data.string()}, {"TMPDIR", tmp.string()}, {"HOME", (root / "home").string()},
               {"TESSELBOX_TTS_DIR", (root / "tts").string()}, {"TESSELBOX_JOBS", "2"}};
        json models = json::array({{{"nickname", "Big"}, {"mesh", url}}});
        spit(data / "forceorg_catalogue.json",
             json{{"system", "wh40k-10e"}, {"factions", {{"Lente", {{"models", models}}}}}}.dump());
        spit(save, json{{"SaveName", "Table"}, {"SkyURL", url}}.dump());
        const std::string piece =
            json{{"Nickname", "Hill"}, {"Transform", {{"posX", 4.0}}}, {"CustomMesh", {{"MeshURL", url}}}}.dump();
        json card = {{"Name", "Card"}, {"Nickname", "Colline"}, {"LuaScript", "local objectJSONs = {\n[[" + piece + "]],\n}\n"}};
        json bag = {{"Name", "Bag"}, {"Nickname", "General Balanced Maps"}, {"ContainedObjects", {card}}};
        spit(mod, json{{"SaveName", "ForceOrg"}, {"ObjectStates", {bag}}}.dump());
    }

    std::vector<std::string> command(const std::string& which, const fs::path& zip) const
    {
        if (which == "models") return {cli_path(), "models", "forceorg", "Lente", "-o", zip, "--workdir", work};
        if (which == "environment") return {cli_path(), "environment", save, "-o", zip};
        return {cli_path(), "maps", mod, "-o", zip};
    }

    // Every file and folder left under the root but the given ones.
    std::vector<std::string> leftovers(const std::set<fs::path>& expected) const
    {
        std::vector<std::string> found;
        for (auto it = fs::recursive_directory_iterator(root.path); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path& p = it->path();
            const std::string name = p.filename().string();
            if (expected.count(p)) continue;
            // What a job keeps on purpose: its work folder with its model folders.
            if (name.ends_with(".part") || name.find(".part-") != std::string::npos || name.starts_with("tts_zip_") ||
                name.starts_with("tts_env_") || name.starts_with("tts_bundle_") || p.parent_path() == out)
                found.push_back(p.string());
        }
        return found;
    }
};

struct Case {
    const char* command;
    int signal;
};

}  // namespace

TEST(CommandLineStop, SignalStopsExportMidDownloadAndLeavesNothing)
{
    for (const Case c : {Case{"models", SIGINT}, Case{"environment", SIGTERM}, Case{"maps", SIGINT}}) {
        SCOPED_TRACE(c.command);
        TestServer srv;
        srv.trickle("/big.obj");
        User s(srv.url("/big.obj"));
        const fs::path zip = s.out / "old.zip";
        spit(zip, "older package");

        Child child = spawn_command(s.command(c.command, zip), s.env);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (srv.trickled() < 64 * 1024 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(srv.trickled(), 64u * 1024) << "the download never started";
        const auto asked = std::chrono::steady_clock::now();
        kill(child.pid, c.signal);
        const ChildEnd end = wait_command(child);
        const auto took = std::chrono::steady_clock::now() - asked;

        EXPECT_TRUE(WIFSIGNALED(end.wait_status) && WTERMSIG(end.wait_status) == c.signal)
            << end.wait_status << "\n" << end.out << end.err;
        EXPECT_LT(took, 2s);
        EXPECT_NE(end.err.find("Annulé"), std::string::npos) << end.err;
        EXPECT_EQ(end.err.find("échec"), std::string::npos) << end.err;
        EXPECT_EQ(slurp(zip), "older package");
        EXPECT_EQ(s.leftovers({zip}), std::vector<std::string>{});
    }
}

// SIGKILL while libzip writes the archive: inotify tells the moment its temporary file
// appears beside the output. A small archive can be complete before the signal lands, so the
// run is tried again then, with up to 5 tries.
TEST(CommandLineStop, RunKilledMidZipLeavesPartFilesTheNextRunRemoves)
{
    std::string image(24 << 20, '\0');
    std::uint32_t x = 5;
    for (char& c : image) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    image.replace(0, 8, "\x89PNG\r\n\x1A\n");
    TestServer srv;
    std::vector<std::string> urls;
    for (int i = 0; i < 4; ++i) {
        urls.push_back(srv.url("/sky" + std::to_string(i) + ".png"));
        srv.serve("/sky" + std::to_string(i) + ".png", image, "image/png");
    }
    User s(urls[0]);
    std::vector<fs::path> saves;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        saves.push_back(s.root / ("save" + std::to_string(i) + ".json"));
        spit(saves.back(), json{{"SaveName", "T" + std::to_string(i)}, {"SkyURL", urls[i]}}.dump());
    }
    const fs::path zip = s.out / "Environment.zip";
    std::vector<std::string> argv = {cli_path(), "environment", "-o", zip};
    for (const fs::path& p : saves) argv.push_back(p);

    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(inotify_add_watch(watch, s.out.c_str(), IN_CREATE), 0);
        Child child = spawn_command(argv, s.env);
        // The part file ".….part-PID.XXXXXX" comes first, libzip's temporary file
        // "<part>.YYYYYY" beside it when the archive is written.
        const std::string temp_prefix = ".Environment.zip.part-" + std::to_string(child.pid) + ".";
        const auto libzip_temp = [&](const std::string& name) {
            return name.starts_with(temp_prefix) && name.size() == temp_prefix.size() + 13;
        };
        for (bool seen = false; !seen;) {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) break;
            alignas(inotify_event) char buf[4096];
            const ssize_t n = read(watch, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->len && libzip_temp(e->name)) seen = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        kill(child.pid, SIGKILL);
        const ChildEnd end = wait_command(child);
        close(watch);
        caught = WIFSIGNALED(end.wait_status);
        if (!caught) continue;  // the archive was complete first
        EXPECT_FALSE(s.leftovers({}).empty()) << "a killed run leaves its part files";
    }
    ASSERT_TRUE(caught) << "never killed while the archive was written";

    const ChildEnd next = [&] {
        Child c = spawn_command(argv, s.env);
        return wait_command(c);
    }();
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(s.leftovers({zip}), std::vector<std::string>{});
    EXPECT_EQ(read_zip(zip).size(), saves.size() + 1);
}
