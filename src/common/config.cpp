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
    return c;
}

}  // namespace common
