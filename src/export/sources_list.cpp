// Thin calls over the source registry for the window and the command line.
#include "export/pipeline.h"
#include "sources/sources.h"

namespace pipeline {

std::vector<std::pair<std::string, std::string>> list_sources(const sources::Registry& registry)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : registry.sources) out.emplace_back(s->key, s->label);
    return out;
}

std::vector<std::string> list_factions(const sources::Registry& registry, const std::string& source_key)
{
    return registry.get(source_key).list_factions();
}

std::string _safe(std::string_view name) { return common::safe_name(name, 40); }

}  // namespace pipeline
