// Reading the configuration from the environment, once per program.
#include "common/config.h"

#include "common/common.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace common {

namespace {

// Value of an environment variable, or `fallback` when unset or empty.
std::string env_or(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// The password database is asked only when HOME is unset or empty, and "/" serves when it has no
// entry or no folder for the user. getpwuid points into storage that later calls may overwrite, so
// the folder is copied into a path before returning.
fs::path home_of_user()
{
    std::string home = env_or("HOME", "");
    if (!home.empty()) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string base_url(const char* setting, const std::string& fallback)
{
    std::string base = env_or(setting, fallback);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

// The home folder is set first because several later defaults are built on it. Members not
// assigned here, such as http_timeout, keep the initial values of Config.
Config read_config()
{
    Config c;
    c.home = home_of_user();
    c.temp_dir = env_or("TMPDIR", "/tmp");
    const std::string tts = env_or("TESSELBOX_TTS_DIR", "");
    c.tts_dir = !tts.empty() ? fs::path(tts) : c.home / ".local" / "share" / "Tabletop Simulator";
    const std::string jobs = env_or("TESSELBOX_JOBS", "");
    // At most four digits, so stoi can neither throw nor overflow. "-3", "12x" and "10000" leave
    // the default, "0" is dropped by the next test, and "9999" becomes MAX_JOBS, 64.
    if (!jobs.empty() && jobs.size() <= 4 && jobs.find_first_not_of("0123456789") == std::string::npos) {
        const int n = std::stoi(jobs);
        if (n > 0) c.jobs = std::min(n, MAX_JOBS);
    }
    c.cache_first = env_or("TESSELBOX_CACHE_FIRST", "") == "1";
    c.cdn_cloud_domain = env_or("TESSELBOX_CDN_CLOUD_DOMAIN", c.cdn_cloud_domain);
    c.cdn_canonical_host = env_or("TESSELBOX_CDN_CANONICAL_HOST", c.cdn_canonical_host);
    const std::string xdg_cache = env_or("XDG_CACHE_HOME", "");
    // A relative XDG_CACHE_HOME counts as unset, so the cache's place does not depend on the
    // current folder through it.
    c.cache_dir = (!xdg_cache.empty() && fs::path(xdg_cache).is_absolute() ? fs::path(xdg_cache)
                                                                           : c.home / ".cache") /
                  "tesselbox";
    c.no_cache = env_or("TESSELBOX_NO_CACHE", "") == "1";
    if (auto size = parse_size(env_or("TESSELBOX_CACHE_SIZE", ""))) c.cache_limit = *size;
    // Left empty when unset: data_dir, data_file and data_file_to_write take an empty path as "no
    // folder imposed".
    c.data_dir = env_or("TESSELBOX_DATA_DIR", "");
    const std::string xdg_data = env_or("XDG_DATA_HOME", "");
    c.user_data_dir = (xdg_data.empty() ? c.home / ".local" / "share" : fs::path(xdg_data)) / "tesselbox";
    c.repo_api_base = base_url("TESSELBOX_REPO_API_BASE", c.repo_api_base);
    c.raw_base = base_url("TESSELBOX_RAW_BASE", c.raw_base);
#ifdef _WIN32
    const std::string settings_base = env_or("APPDATA", "");
    c.settings_dir = (settings_base.empty() ? c.home : fs::path(settings_base)) / "tesselbox";
#else
    const std::string settings_base = env_or("XDG_CONFIG_HOME", "");
    c.settings_dir = (settings_base.empty() ? c.home / ".config" : fs::path(settings_base)) / "tesselbox";
#endif
    const std::string mb = env_or("TESSELBOX_MEMORY_MB", "");
    // Seven digits fit even a 32-bit unsigned long. The value is widened before the shift, as 4096
    // << 20 is 4294967296, one more than 32 bits hold.
    if (!mb.empty() && mb.size() <= 7 && mb.find_first_not_of("0123456789") == std::string::npos)
        c.memory_budget = std::uint64_t(std::stoul(mb)) << 20;
    return c;
}

}  // namespace common
