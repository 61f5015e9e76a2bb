// The local ForceOrg catalogue: faction name -> ModelSpecs, read once per source.
#include "sources/sources.h"

namespace sources {

ForceOrgCatalogueSource::ForceOrgCatalogueSource(const common::Config& config)
    : Source("forceorg", "ForceOrg (catalogue local de tiles)", "wh40k-10e", SourceKind::mesh, true), config_(config)
{
}

ForceOrgCatalogueSource::ForceOrgCatalogueSource(fs::path catalogue)
    : Source("forceorg", "ForceOrg (catalogue local de tiles)", "wh40k-10e", SourceKind::mesh, true),
      path_(std::move(catalogue))
{
}

std::shared_ptr<const ForceOrgCatalogueSource::Data> ForceOrgCatalogueSource::_load()
{
    std::lock_guard lock(mutex_);
    if (data_) return data_;
    // Looked up at each load until one succeeds: a catalogue built meanwhile is found.
    const fs::path path = path_.empty() ? common::data_file("forceorg_catalogue.json", config_) : path_;
    std::error_code ec;
    auto data = std::make_shared<Data>();
    if (!fs::exists(path, ec)) {  // no catalogue yet: no faction, and nothing stored
        data->has_factions = true;
        return data;
    }
    std::optional<std::vector<common::CatalogueFaction>> factions =
        common::read_catalogue(common::read_json_file(path));  // throws: nothing stored
    data->has_factions = factions.has_value();
    if (factions)
        for (common::CatalogueFaction& f : *factions)
            data->factions.emplace(std::move(f.name), f.listed ? std::make_shared<const std::vector<ModelSpec>>(
                                                                     std::move(f.models))
                                                               : nullptr);
    data_ = std::move(data);
    return data_;
}

void ForceOrgCatalogueSource::forget()
{
    std::lock_guard lock(mutex_);
    data_.reset();
}

namespace {

const std::map<std::string, ModelList>& factions_of(const ForceOrgCatalogueSource::Data& data)
{
    if (!data.has_factions) throw std::runtime_error("Catalogue sans \"factions\"");
    return data.factions;
}

}  // namespace

std::vector<std::string> ForceOrgCatalogueSource::list_factions()
{
    auto data = _load();
    std::vector<std::string> names;
    for (const auto& [name, models] : factions_of(*data)) names.push_back(name);  // UTF-8 byte order is code point order
    return names;
}

ModelList ForceOrgCatalogueSource::get_models(const std::string& faction)
{
    auto data = _load();
    const auto& factions = factions_of(*data);
    auto it = factions.find(faction);
    if (it == factions.end()) throw std::runtime_error("Faction inconnue: " + faction);
    if (!it->second) throw std::runtime_error("Faction sans \"models\" : " + faction);
    return it->second;  // the stored list, kept alive by the catalogue data
}

}  // namespace sources
