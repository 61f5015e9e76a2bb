// Object-tree walk: a save or mod as JSON, then the same text as a Lua script with embedded
// object blocks; every mesh URL found goes through the URL rewriting.
#include "convert/convert.h"
#include "fuzz.h"
#include "sources/sources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzzing::text(data, size);
    common::json models = common::json::array();
    try {
        models = sources::walk_meshes(common::parse_json(text));
    } catch (const std::exception&) {
    }
    for (common::json& m : sources::parse_embedded_models(text)) models.push_back(std::move(m));
    for (const common::json& m : models) {
        pipeline::normalize_url(m["mesh"].get<std::string>(), common::Config{});
        if (m.contains("children"))
            for (const common::json& c : m["children"]) pipeline::normalize_url(c["mesh"].get<std::string>(), common::Config{});
    }
    return 0;
}
