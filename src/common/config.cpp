// Reading the configuration from the environment, once per program.
#include "common/config.h"

#include "common/common.h"

namespace common {

Config read_config()
{
    Config c;
    c.tts_dir = tts_dir();
    const std::string jobs = env_or("TESSELBOX_JOBS", "");
    if (!jobs.empty() && jobs.size() <= 4 && jobs.find_first_not_of("0123456789") == std::string::npos) {
        const int n = std::stoi(jobs);
        if (n > 0) c.jobs = std::min(n, MAX_JOBS);
    }
    c.cache_first = env_or("TESSELBOX_CACHE_FIRST", "") == "1";
    c.cdn_cloud_domain = env_or("TESSELBOX_CDN_CLOUD_DOMAIN", c.cdn_cloud_domain);
    c.cdn_canonical_host = env_or("TESSELBOX_CDN_CANONICAL_HOST", c.cdn_canonical_host);
    return c;
}

}  // namespace common
