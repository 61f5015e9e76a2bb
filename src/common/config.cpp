// Reading the configuration from the environment, once per program.
#include "common/config.h"

#include "common/common.h"

namespace common {

Config read_config()
{
    Config c;
    c.home = home_dir();
    c.temp_dir = env_or("TMPDIR", "/tmp");
    c.tts_dir = tts_dir(c.home);
    const std::string jobs = env_or("TESSELBOX_JOBS", "");
    if (!jobs.empty() && jobs.size() <= 4 && jobs.find_first_not_of("0123456789") == std::string::npos) {
        const int n = std::stoi(jobs);
        if (n > 0) c.jobs = std::min(n, MAX_JOBS);
    }
    c.cache_first = env_or("TESSELBOX_CACHE_FIRST", "") == "1";
    c.cdn_cloud_domain = env_or("TESSELBOX_CDN_CLOUD_DOMAIN", c.cdn_cloud_domain);
    c.cdn_canonical_host = env_or("TESSELBOX_CDN_CANONICAL_HOST", c.cdn_canonical_host);
    const std::string xdg_cache = env_or("XDG_CACHE_HOME", "");
    c.cache_dir = (!xdg_cache.empty() && fs::path(xdg_cache).is_absolute() ? fs::path(xdg_cache)
                                                                           : c.home / ".cache") /
                  "tesselbox";
    c.no_cache = env_or("TESSELBOX_NO_CACHE", "") == "1";
    if (auto size = parse_size(env_or("TESSELBOX_CACHE_SIZE", ""))) c.cache_limit = *size;
    return c;
}

}  // namespace common
