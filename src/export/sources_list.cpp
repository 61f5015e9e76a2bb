// Thin calls over the source registry for the window and the command line.
#include "export/pipeline.h"
#include "sources/sources.h"

namespace pipeline {

std::vector<std::pair<std::string, std::string>> list_sources()
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const sources::Source* s : sources::all_sources()) out.emplace_back(s->key, s->label);
    return out;
}

std::vector<std::string> list_factions(const std::string& source_key)
{
    return sources::get_source(source_key).list_factions();
}

std::string _safe(std::string_view name) { return common::safe_name(name, 40); }

}  // namespace pipeline
