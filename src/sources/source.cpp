// The base source and the registry of all sources.
#include "sources/sources.h"

namespace sources {

std::vector<std::string> Source::list_factions()
{
    throw std::logic_error("list_factions non implémenté pour " + key);
}

ModelList Source::get_models(const std::string&)
{
    throw std::logic_error("get_models non implémenté pour " + key);
}

const Registry& _registry()
{
    // A function-local static is built exactly once, even when two threads arrive together.
    static const Registry registry = [] {
        Registry r;
        r.sources.push_back(std::make_unique<ForceOrgCatalogueSource>());
        r.sources.push_back(std::make_unique<StormvaultSource>());
        // Registered only when the mod is subscribed now; a later subscription needs a restart.
        auto fantasy = std::make_unique<AssetBundleModSource>("fantasy_chars", "Fantasy Character Models (Workshop)",
                                                              "2649936271");
        if (fantasy->available()) r.sources.push_back(std::move(fantasy));
        return r;
    }();
    return registry;
}

std::vector<Source*> all_sources()
{
    std::vector<Source*> out;
    for (const auto& s : _registry().sources) out.push_back(s.get());
    return out;
}

Source& get_source(const std::string& key)
{
    for (const auto& s : _registry().sources)
        if (s->key == key) return *s;
    throw std::runtime_error("Source inconnue: " + key);
}

}  // namespace sources
