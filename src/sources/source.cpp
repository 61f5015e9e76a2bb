// The base source and the registry of all sources.
#include "sources/sources.h"

namespace sources {

std::vector<std::string> Source::list_factions()
{
    // A logic_error rather than an empty list, so that a source lacking its override is not
    // mistaken for one without factions.
    throw std::logic_error("list_factions non implémenté pour " + key);
}

ModelList Source::get_models(const std::string&)
{
    throw std::logic_error("get_models non implémenté pour " + key);
}

Registry::Registry(const common::Config& config)
{
    sources.push_back(std::make_unique<ForceOrgCatalogueSource>(config));
    sources.push_back(std::make_unique<StormvaultSource>(config));
    auto fantasy = std::make_unique<AssetBundleModSource>("fantasy_chars", "Fantasy Character Models (Workshop)",
                                                          "2649936271", config);
    // Tested before the move, which leaves fantasy null.
    if (fantasy->available()) sources.push_back(std::move(fantasy));
}

Source& Registry::get(const std::string& key) const
{
    // The reference returned stays valid as long as the registry keeps that source, even if the
    // vector grows.
    for (const auto& s : sources)
        if (s->key == key) return *s;
    throw std::runtime_error("Source inconnue: " + key);
}

}  // namespace sources
