// JSON reader: any text; what is read is copied and written back, and written text reads back.
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<common::json> read = fuzzing::json_of(data, size);
    if (!read) return 0;
    const common::json& value = *read;
    const common::json copy = common::copy_json(value);
    const std::string written = common::dump_json(copy, -1);
    common::dump_json(value, 1);
    if (common::dump_json(common::parse_json(written), -1) != written) __builtin_trap();
    return 0;
}
