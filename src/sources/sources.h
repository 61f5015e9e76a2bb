// Model sources: where a faction's models come from. A source lists factions and, for one
// faction, its distinct models as ModelSpecs (JSON objects, member order as documented):
//   mesh form:        {"nickname", "mesh", "collider", "diffuse", "normal", "color", "children"?}
//   asset-bundle form: {"nickname", "assetbundle"}
//   ChildPart:        {"mesh", "collider", "diffuse", "normal", "color", "transform"}
// Consumers read every optional field with its default; only "mesh"/"assetbundle" is required.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"

namespace sources {

namespace fs = std::filesystem;
using common::json;

// A JSON array of ModelSpecs, shared read-only (the catalogue hands out its stored list).
using ModelList = std::shared_ptr<const json>;

class Source {
public:
    Source(std::string key_, std::string label_, std::string system_, std::string kind_ = "mesh",
           bool has_mapping_ = false)
        : key(std::move(key_)), label(std::move(label_)), system(std::move(system_)), kind(std::move(kind_)),
          has_mapping(has_mapping_) {}
    virtual ~Source() = default;

    const std::string key;     // registry key (command line, window)
    const std::string label;   // shown in the window's source list
    const std::string system;  // manifest "system"
    const std::string kind;    // "mesh" or "assetbundle"
    const bool has_mapping;    // the export builds the unit-to-model mapping

    // Sorted faction names; may block on file or network access.
    virtual std::vector<std::string> list_factions();
    // The faction's distinct models, in the order that numbers them.
    virtual ModelList get_models(const std::string& faction);
};

// The local ForceOrg catalogue (forceorg_catalogue.json in the data folder).
class ForceOrgCatalogueSource : public Source {
public:
    explicit ForceOrgCatalogueSource(fs::path catalogue = {});
    std::vector<std::string> list_factions() override;
    ModelList get_models(const std::string& faction) override;

private:
    std::shared_ptr<const json> _load();  // loads once; a failed load stores nothing
    fs::path path_;
    std::mutex mutex_;
    std::shared_ptr<const json> data_;
};

// ---- registry -------------------------------------------------------------------------

struct Registry {
    std::vector<std::unique_ptr<Source>> sources;  // registration order
};

const Registry& _registry();  // built once per process, thread-safe
std::vector<Source*> all_sources();
Source& get_source(const std::string& key);  // throws "Source inconnue: {key}"

}  // namespace sources
