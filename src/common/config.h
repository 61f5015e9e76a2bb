// What the library is told by the program that runs it: the game's folder, the number of
// workers, the order of the game's cache and the network, the CDN's hosts. Read from the environment once by each program (read_config), changed there by its
// options, and passed to the jobs.
#pragma once

#include <filesystem>
#include <string>

#include "common/report.h"

namespace common {

namespace fs = std::filesystem;

// Workers of an export when neither --jobs nor TESSELBOX_JOBS says otherwise: enough to
// hide the network's latency; the ceiling keeps memory and connections reasonable.
constexpr int DEFAULT_JOBS = 8;
constexpr int MAX_JOBS = 64;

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
