// Object-tree walk: a save or mod as JSON, then the same text as a Lua script with embedded
// object blocks; every mesh URL found goes through the URL rewriting.
#include "convert/convert.h"
#include "fuzz.h"
#include "sources/sources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzzing::text(data, size);
    std::vector<common::ModelSpec> models;
    try {
        models = sources::walk_meshes(common::parse_json(text));
    } catch (const std::exception&) {
    }
    for (common::ModelSpec& m : sources::parse_embedded_models(text)) models.push_back(std::move(m));
    for (const common::ModelSpec& m : models) {
        pipeline::normalize_url(m.mesh.value_or(""), common::Config{});
        for (const common::ChildPart& c : m.children) pipeline::normalize_url(c.mesh, common::Config{});
    }
    return 0;
}
