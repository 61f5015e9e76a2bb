// Save scanner: any bytes as a save file; the URLs found go through the image naming.
#include "environment/environment.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path file = fuzzing::as_file(fuzzing::text(data, size), ".json");
    for (const build_environment::EnvironmentItem& item : build_environment::scan_saves({file}, {})) {
        build_environment::_ext(item.url, item.url);
        build_environment::normalize_url(item.url, common::Config{});
        build_environment::_safe(item.name);
    }
    return 0;
}
