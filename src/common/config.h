// What the library is told by the program that runs it: the game's folder, the number of
// workers, the order of the game's cache and the network, the CDN's hosts, the content cache,
// the HTTP time-out. Read from the environment once by each program (read_config), changed
// there by its options, and passed to the jobs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/report.h"

namespace common {

namespace fs = std::filesystem;

// Workers of an export when neither --jobs nor TESSELBOX_JOBS says otherwise: enough to
// hide the network's latency; the ceiling keeps memory and connections reasonable.
constexpr int DEFAULT_JOBS = 8;
constexpr int MAX_JOBS = 64;

// Size limit of the content cache when none is chosen: 2 Go keeps about a dozen armies'
// downloads and models, or a few asset-bundle factions, and stays a small share of a laptop's disk.
constexpr std::uint64_t DEFAULT_CACHE_LIMIT = std::uint64_t(2) << 30;
// Time-out of every request in seconds.
constexpr long DEFAULT_HTTP_TIMEOUT = 60;

struct Config {
    // The game's data folder (Saves, Mods): TESSELBOX_TTS_DIR, else
    // {home}/.local/share/Tabletop Simulator, home being HOME, else the password database's.
    fs::path tts_dir;
    int jobs = DEFAULT_JOBS;  // workers of an export: TESSELBOX_JOBS when a whole number from 1, at most MAX_JOBS
    // The game's own cache looked at before the network, not only after it fails:
    // TESSELBOX_CACHE_FIRST=1 (or --cache-first).
    bool cache_first = false;
    // Steam's user-content CDN: the domain of its numbered cloud hosts and the host their URLs
    // are rewritten onto.
    std::string cdn_cloud_domain = "steamusercontent.com";               // TESSELBOX_CDN_CLOUD_DOMAIN
    std::string cdn_canonical_host = "steamusercontent-a.akamaihd.net";  // TESSELBOX_CDN_CANONICAL_HOST
    // The content cache's folder: $XDG_CACHE_HOME/tesselbox (an absolute XDG_CACHE_HOME),
    // else {home}/.cache/tesselbox. None (the default): no cache.
    fs::path cache_dir;
    bool no_cache = false;  // neither read nor fill the cache: TESSELBOX_NO_CACHE=1 (or --no-cache)
    // The cache's size limit in bytes: TESSELBOX_CACHE_SIZE ("500M", "2G", a number of Mo), or
    // the window's setting, or --cache-size.
    std::uint64_t cache_limit = DEFAULT_CACHE_LIMIT;
    long http_timeout = DEFAULT_HTTP_TIMEOUT;  // seconds
    fs::path home;               // the user's home folder: HOME, else the password database's
    fs::path temp_dir = "/tmp";  // where jobs make their temporary folders: TMPDIR, else /tmp
    // The data files' folder (forceorg_catalogue.json, rw_units.json) when one is imposed:
    // TESSELBOX_DATA_DIR, then read and written there only (data_file).
    fs::path data_dir;
    // The user's own data folder: $XDG_DATA_HOME/tesselbox, else {home}/.local/share/tesselbox.
    fs::path user_data_dir;
    // The code-hosting service, each a base URL with scheme and no trailing "/":
    // TESSELBOX_REPO_API_BASE and TESSELBOX_RAW_BASE.
    std::string repo_api_base = "https://api.github.com";
    std::string raw_base = "https://raw.githubusercontent.com";
    // The memory budget of the process's jobs in bytes: TESSELBOX_MEMORY_MB; 0: the default
    // (use_memory_budget).
    std::uint64_t memory_budget = 0;
    // The window's settings folder: $XDG_CONFIG_HOME/tesselbox, else {home}/.config/tesselbox
    // (on Windows %APPDATA%\tesselbox, else {home}\tesselbox).
    fs::path settings_dir;
};

// What the stages of a job are handed: the job's configuration and its reporter.
struct JobContext {
    const Config& config;
    Reporter report;
    // The same with every message said at done of total (Reporter::at).
    JobContext at(int done, int total) const { return {config, report.at(done, total)}; }
};

// The configuration the environment gives this process. A value that cannot be read (a job
// count that is no whole number from 1) is left at its default.
Config read_config();

}  // namespace common
