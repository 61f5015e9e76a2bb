// Shared by the fuzz targets: input as text and as a file, found exceptions ignored (a
// thrown std::exception is the program refusing bad input, which is fine; a crash, a
// sanitizer report, a hang or a blow-up of memory is not).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "common/common.h"

namespace fuzzing {

// A memory budget of 64 MiB for the whole run: a few bytes declaring a huge image or block
// fail at once instead of spending the run's time filling hundreds of megabytes.
inline void small_budget()
{
    static const bool set = [] {
        common::Config config = common::read_config();
        config.memory_budget = std::uint64_t(64) << 20;
        common::use_memory_budget(config);
        return true;
    }();
    (void)set;
}

inline std::string_view text(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// The input read as JSON; none when it is not JSON (refused, which is fine).
inline std::optional<common::json> json_of(const std::uint8_t* data, std::size_t size)
{
    try {
        return common::parse_json(text(data, size));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The input written to a file of this process (readers that take a path).
inline std::filesystem::path as_file(std::string_view bytes, const char* ext)
{
    static const common::TempFolder folder("tesselbox_fuzz_", common::read_config());  // removed at exit
    std::filesystem::path file = folder.dir / (std::to_string(getpid()) + ext);
    common::write_file(file, bytes);
    return file;
}

}  // namespace fuzzing
