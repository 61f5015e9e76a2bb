// The local ForceOrg catalogue: faction name -> ModelSpecs, read once per source.
#include "sources/sources.h"

#include <algorithm>

namespace sources {

ForceOrgCatalogueSource::ForceOrgCatalogueSource(const common::Config& config)
    : Source("forceorg", "ForceOrg (catalogue local de tiles)", "wh40k-10e", "mesh", true), config_(config)
{
}

ForceOrgCatalogueSource::ForceOrgCatalogueSource(fs::path catalogue)
    : Source("forceorg", "ForceOrg (catalogue local de tiles)", "wh40k-10e", "mesh", true), path_(std::move(catalogue))
{
}

std::shared_ptr<const json> ForceOrgCatalogueSource::_load()
{
    std::lock_guard lock(mutex_);
    if (data_) return data_;
    // Looked up at each load until one succeeds: a catalogue built meanwhile is found.
    const fs::path path = path_.empty() ? common::data_file("forceorg_catalogue.json", config_) : path_;
    std::error_code ec;
    if (!fs::exists(path, ec))  // no catalogue yet: no faction, and nothing stored
        return std::make_shared<const json>(json{{"system", "wh40k-10e"}, {"factions", json::object()}});
    data_ = std::make_shared<const json>(common::read_json_file(path));  // throws: nothing stored
    return data_;
}

void ForceOrgCatalogueSource::forget()
{
    std::lock_guard lock(mutex_);
    data_.reset();
}

namespace {

const json& factions_of(const json& catalogue)
{
    if (!catalogue.is_object() || !catalogue.contains("factions") || !catalogue["factions"].is_object())
        throw std::runtime_error("Catalogue sans \"factions\"");
    return catalogue["factions"];
}

}  // namespace

std::vector<std::string> ForceOrgCatalogueSource::list_factions()
{
    auto data = _load();
    std::vector<std::string> names;
    for (auto it = factions_of(*data).begin(); it != factions_of(*data).end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());  // UTF-8 byte order is code point order
    return names;
}

ModelList ForceOrgCatalogueSource::get_models(const std::string& faction)
{
    auto data = _load();
    const json& factions = factions_of(*data);
    auto it = factions.find(faction);
    if (it == factions.end()) throw std::runtime_error("Faction inconnue: " + faction);
    if (!it->is_object() || !it->contains("models") || !(*it)["models"].is_array())
        throw std::runtime_error("Faction sans \"models\" : " + faction);
    // Shares the stored list: no copy, kept alive by the catalogue data.
    return ModelList(data, &(*it)["models"]);
}

}  // namespace sources
