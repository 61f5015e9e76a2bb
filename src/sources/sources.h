// Model sources: where a faction's models come from. A source lists factions and, for one
// faction, its distinct models as ModelSpecs (common/records.h): the mesh form (mesh, images,
// colour, child parts) or the asset-bundle form (a bundle and the bundle the game loads
// beside it). Sources read their files and outside trees as JSON and hand out typed records.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "common/records.h"

namespace sources {

namespace fs = std::filesystem;
using common::json;
using common::ModelSpec;
using common::SourceKind;

// A faction's ModelSpecs, shared read-only (the catalogue hands out its stored list).
using ModelList = std::shared_ptr<const std::vector<ModelSpec>>;

class Source {
public:
    Source(std::string key_, std::string label_, std::string system_, SourceKind kind_ = SourceKind::mesh,
           bool has_mapping_ = false)
        : key(std::move(key_)), label(std::move(label_)), system(std::move(system_)), kind(kind_),
          has_mapping(has_mapping_) {}
    virtual ~Source() = default;

    const std::string key;     // registry key (command line, window)
    const std::string label;   // shown in the window's source list
    const std::string system;  // manifest "system"
    const SourceKind kind;
    const bool has_mapping;    // the export builds the unit-to-model mapping

    // Sorted faction names; may block on file or network access.
    virtual std::vector<std::string> list_factions();
    // The faction's distinct models, in the order that numbers them.
    virtual ModelList get_models(const std::string& faction);
    // Drops what was loaded, so that the next use reads its data afresh.
    virtual void forget() {}
};

// The local ForceOrg catalogue: forceorg_catalogue.json in the data folder of a configuration
// (looked up by common::data_file at each load), or the file given.
class ForceOrgCatalogueSource : public Source {
public:
    explicit ForceOrgCatalogueSource(const common::Config& config);
    explicit ForceOrgCatalogueSource(fs::path catalogue);
    std::vector<std::string> list_factions() override;
    ModelList get_models(const std::string& faction) override;
    void forget() override;

    // The catalogue as read: each faction's models (null for a faction without a "models"
    // list); has_factions false when the file has no "factions" object.
    struct Data {
        bool has_factions = false;
        std::map<std::string, ModelList> factions;  // byte order of the names
    };

private:
    std::shared_ptr<const Data> _load();  // loads once; a failed or missing load stores nothing
    common::Config config_;
    fs::path path_;
    std::mutex mutex_;
    std::shared_ptr<const Data> data_;
};

// ---- walking Tabletop Simulator object trees ---------------------------------------------

// Nicknames that say nothing about a model (compared trimmed and lower-cased).
extern const std::set<std::string> GENERIC_NICKS;
// Keys of a ChildPart "transform", in order, with the value a missing key takes.
extern const std::array<std::pair<const char*, double>, 9> _TRANSFORM_KEYS;
// One embedded object block of a Lua script: the text between "[[" and the next "]]".
extern const common::Regex _OBJECT_JSON_RE;

// The member `key` of an object, or nullptr (also when o is not an object).
const json* _member(const json& o, const char* key);
// The nickname of an object: "Nickname", else "Name", else "", as stored.
std::string _object_nickname(const json& o);
// How a walk tells models apart: by mesh URL alone (objects of one mesh are one model, their
// nicknames settled between them), or by their look (mesh, diffuse, normal map and colour), so
// that texture variants of one mesh stay distinct models.
enum class ModelKey { mesh, look };

// The distinct mesh models of any JSON value, de-duplicated by `key`, in the order each key is
// first met by a depth-first walk in mirror order (last member or element first).
// Iterative: the nesting depth of the tree does not matter.
std::vector<ModelSpec> walk_meshes(const json& node, ModelKey key = ModelKey::mesh);
// The look of a mesh ModelSpec as one text: mesh, diffuse, normal and colour.
std::string _look_key(const ModelSpec& model);
// The ChildParts of the mesh objects among o's direct "ChildObjects", in order.
std::vector<common::ChildPart> _child_parts(const json& o);
// The nickname to keep of two met for one mesh: a non-generic one over a generic one, else
// the longer, the first on a tie.
std::string _better_nick(std::string_view a, std::string_view b);
// The object blocks of a Lua script that parse as JSON, in order: each text between "[[" and
// the next "]]" that, trimmed, begins with "{". A block that is not JSON (one cut short by a
// "]]" inside it included) is skipped.
std::vector<json> _embedded_blocks(std::string_view lua);
// The distinct models of the object blocks a Lua script embeds in its objectJSONs table,
// de-duplicated by (nickname trimmed and lower-cased, mesh).
std::vector<ModelSpec> parse_embedded_models(std::string_view lua);

// ---- online and Workshop sources ----------------------------------------------------------

// One GET (User-Agent Mozilla/5.0, the configuration's HTTP time-out), body parsed as JSON.
// No retry. Throws common::HttpError (status kept) or std::runtime_error for a body that is
// not JSON.
json _http_json(const std::string& url, const common::Config& config);

// Repository path with every byte outside A-Z a-z 0-9 _ . - ~ / written as %XX.
std::string _quote_path(std::string_view path);

// One faction file per JSON file of the Stormvault repository.
class StormvaultSource : public Source {
public:
    static constexpr const char* REPO = "AoS-TTS/Stormvault";
    static constexpr const char* BRANCH = "main";
    // Faction name -> repository path, in listing order.
    using FileMap = std::vector<std::pair<std::string, std::string>>;

    explicit StormvaultSource(common::Config config = {});
    const common::Config config;  // its hosts (repo_api_base, raw_base) and its requests' time-out
    std::vector<std::string> list_factions() override;
    // Downloads the faction file afresh on every call.
    ModelList get_models(const std::string& faction) override;
    // The file map, loaded from the repository listing on first use; a failed load stores
    // nothing.
    std::shared_ptr<const FileMap> _tree();

private:
    std::mutex mutex_;
    std::shared_ptr<const FileMap> tree_;
};

// A subscribed Workshop mod whose models are Unity asset bundles; the whole mod is one faction.
class AssetBundleModSource : public Source {
public:
    // Folder of the subscribed Workshop mods: Mods/Workshop in the game's data folder.
    static fs::path TTS_MODS(const common::Config& config);

    AssetBundleModSource(std::string key, std::string label, std::string item_id, const common::Config& config);
    const std::string item_id;
    const fs::path path;  // TTS_MODS / "{item_id}.json", fixed at construction

    bool available() const;  // path names an existing regular file
    std::vector<std::string> list_factions() override;
    // Any faction name: the whole mod's bundles.
    ModelList get_models(const std::string& faction) override;
    // The parsed mod file, read on first use; a failed read stores nothing.
    std::shared_ptr<const json> _mod();
    // The bundle ModelSpecs (nickname trimmed, bundle, the shared bundle when the mod names
    // one), first object met per URL.
    std::vector<ModelSpec> _bundles();

private:
    std::mutex mutex_;
    std::shared_ptr<const json> mod_;
};

// ---- registry -------------------------------------------------------------------------

// The sources a configuration offers, made once by each program when it starts: a Workshop
// mod is offered only when it is subscribed then (a later subscription needs a restart).
struct Registry {
    explicit Registry(const common::Config& config);
    std::vector<std::unique_ptr<Source>> sources;  // registration order
    Source& get(const std::string& key) const;      // throws "Source inconnue: {key}"
};

}  // namespace sources
