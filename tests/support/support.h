// Test helpers shared by every test file: paths, a real loopback HTTP server, ZIP reading,
// the Khronos glTF validator, running the command line.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/common.h"
#include "common/records.h"

namespace testing_support {

namespace fs = std::filesystem;

inline fs::path source_dir() { return TESSELBOX_SOURCE_DIR; }
// Every file a test reads lives here (origins in its README.md).
inline fs::path fixtures_dir() { return source_dir() / "tests" / "fixtures"; }

// A fresh folder under the system temp folder, removed when the object dies.
struct TempDir {
    fs::path path;
    TempDir();
    ~TempDir();
    fs::path operator/(const std::string& name) const { return path / name; }
};

// A real HTTP server on 127.0.0.1 with a free port, counting requests per path.
class TestServer {
public:
    TestServer();
    ~TestServer();
    httplib::Server& server() { return server_; }
    std::string url(const std::string& path) const;  // "http://127.0.0.1:port" + path
    int hits(const std::string& path) const;          // requests seen for that path
    std::vector<std::string> log() const;             // paths in request order
    // Shortcuts: a fixed body (content type optional) or a status for a path.
    void serve(const std::string& path, std::string body, std::string content_type = "application/octet-stream");
    void status(const std::string& path, int code);
    // A body that never ends, `piece` bytes every `every_ms` milliseconds until the client goes
    // away or the server stops: a big download on a slow link. trickled() counts the bytes sent.
    void trickle(const std::string& path, std::size_t piece = 16384, int every_ms = 20);
    std::size_t trickled() const { return trickled_; }
    void start();  // called by the constructor; routes may be added at any time
    void stop();   // stops answering: connections to its port are refused from then on
    // Holds each request for up to `max_ms` milliseconds before its route runs, the pause
    // fixed by its path and its number, so that concurrent requests are answered in a
    // shuffled order (the same one at each run).
    void shuffle(int max_ms) { shuffle_ms_ = max_ms; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, int> hits_;
    std::vector<std::string> log_;
    std::atomic<int> shuffle_ms_{0};
    std::atomic<std::size_t> trickled_{0};
};

// Entries of a ZIP file in stored order: (name, bytes, compression method, Unix mode). Throws
// when an entry cannot be read back whole or fails its CRC check.
struct ZipEntry {
    std::string name;
    std::string data;
    int method = -1;        // 8 = deflate
    unsigned mode = 0;      // type and permissions as unzip restores them, 0 when not Unix
};
std::vector<ZipEntry> read_zip(const fs::path& path);

// Writes a ZIP as other tools may: each entry with the Unix mode given (a link, a pipe, a
// folder…), deflate-compressed. A hostile package in a few bytes.
struct RawEntry {
    std::string name, data;
    unsigned mode = 0100644;
};
void write_raw_zip(const fs::path& path, const std::vector<RawEntry>& entries);

// A GLB file from its JSON text and binary chunk (none when empty), padded as writers pad.
std::string glb_file(std::string json_text, std::string bin);

// Runs the Khronos validator on a GLB; returns its JSON report text. `ok` tells whether it
// found zero errors.
struct ValidatorReport {
    bool ok = false;
    std::string text;
};
ValidatorReport validate_glb(const fs::path& glb);

// Runs a command, capturing stdout and stderr.
struct CommandResult {
    int status = -1;
    std::string out, err;
};
CommandResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                          const fs::path& cwd = {});
// The same in the background: started, then waited for. `wait_status` is the raw status
// (WIFSIGNALED, WTERMSIG…); `status` the exit status, -1 when ended by a signal.
struct Child {
    int pid = -1;
    int out_fd = -1, err_fd = -1;
    std::string out_path, err_path;
};
Child spawn_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                    const fs::path& cwd = {});
struct ChildEnd : CommandResult {
    int wait_status = 0;
};
ChildEnd wait_command(Child& child);
// Runs a command with its standard output on a pseudo-terminal `columns` wide, as a user's
// terminal: `out` holds the bytes written there (no newline translation), `err` standard error.
CommandResult run_on_terminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                              const fs::path& cwd = {}, int columns = 80);
inline std::string cli_path() { return TESSELBOX_CLI; }

// Sets (or clears, with nullptr) an environment variable of this process while it lives.
struct EnvGuard {
    std::string name;
    std::optional<std::string> old;
    EnvGuard(std::string name, const char* value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
};

std::string slurp(const fs::path& path);

// A ModelSpec given as a catalogue would hold it.
inline common::ModelSpec model_from(const common::json& value) { return common::model_spec_from_json(value); }
// A source's model list as the catalogue would write it.
inline std::shared_ptr<const common::json> listed(const std::shared_ptr<const std::vector<common::ModelSpec>>& models)
{
    return std::make_shared<const common::json>(common::model_specs_json(*models));
}

// The message of what `call` throws, or "<no failure>".
std::string failure_of(const std::function<void()>& call);
void spit(const fs::path& path, const std::string& data);

// The test programs run with the content cache off (TESSELBOX_NO_CACHE=1) and
// XDG_CACHE_HOME in a scratch folder of their own, for the commands they start; a default
// configuration has no cache. A test of the cache has one in a fresh folder of its own, in
// `config`, while the object lives.
struct CacheGuard {
    TempDir dir;
    fs::path folder() const { return dir.path / "tesselbox"; }
    common::Config config;
    CacheGuard() { config.cache_dir = folder(); }
};

// A configuration whose requests time out after `seconds`; the hosts found dead meanwhile are
// forgotten when it dies, as when a new job starts.
struct TimeoutGuard {
    common::Config config;
    explicit TimeoutGuard(long seconds)
    {
        config.http_timeout = seconds;
        common::forget_dead_hosts();
    }
    ~TimeoutGuard() { common::forget_dead_hosts(); }
    TimeoutGuard(const TimeoutGuard&) = delete;
    TimeoutGuard& operator=(const TimeoutGuard&) = delete;
};

// A configuration of defaults, as no environment sets it: no game folder, eight workers.
inline const common::Config& plain_config()
{
    static const common::Config config;
    return config;
}
// A job of that configuration whose reports are dropped.
inline common::JobContext quiet_job() { return {plain_config(), {}}; }

// What a job reports, kept as "done/total text" for a counted report, the text alone for
// another; the kind of each beside it.
struct Heard {
    std::vector<std::string> lines;
    std::vector<common::ReportKind> kinds;
    common::Reporter reporter()
    {
        return {[this](const common::Report& r) {
            lines.push_back(r.counted ? std::to_string(r.done) + "/" + std::to_string(r.total) + " " + r.text : r.text);
            kinds.push_back(r.kind);
        }};
    }
    // The lines as a command prints them: each followed by a line break.
    std::string text() const
    {
        std::string out;
        for (const std::string& l : lines) out += l + "\n";
        return out;
    }
};

// A reporter that hands each report's counts and text to `fn` (0 of 0 for one said outside
// the count).
inline common::Reporter counts_reporter(std::function<void(int done, int total, const std::string& text)> fn)
{
    return {[fn = std::move(fn)](const common::Report& r) { fn(r.done, r.total, r.text); }};
}

// The memory budget of a configuration for one test, back to the default afterwards.
struct BudgetGuard {
    explicit BudgetGuard(std::uint64_t bytes) { resize(bytes); }
    void resize(std::uint64_t bytes)  // 0: the default
    {
        common::Config config;
        config.memory_budget = bytes;
        common::use_memory_budget(config);
    }
    ~BudgetGuard() { common::use_memory_budget(common::Config{}); }
    BudgetGuard(const BudgetGuard&) = delete;
    BudgetGuard& operator=(const BudgetGuard&) = delete;
};

}  // namespace testing_support
