// The Stormvault repository (one Tabletop Simulator file per Age of Sigmar faction, read over
// the web) and the Workshop asset-bundle mods (read from the local game folder).
#include "sources/sources.h"

#include <algorithm>
#include <unordered_map>

namespace sources {

namespace {

// "Order/Fyreslayers.json" -> "Fyreslayers": last component without its last extension
// (a dot with only dots before it does not start one: "..json" stays as it is).
std::string faction_name(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    // Cuts at the last dot only when a non-dot character comes before it: "a.b.json" gives "a.b",
    // while ".json" stays whole because its first non-dot character is at 1 and its last dot at 0.
    if (dot != std::string::npos && name.find_first_not_of('.') < dot) name.erase(dot);
    return name;
}

bool ends_with_json(const std::string& path)
{
    // The length test must come first: on a shorter path size() - 5 would wrap around and substr
    // would throw. Lower-casing lets ".JSON" match too.
    return path.size() >= 5 && common::lower_ascii(path.substr(path.size() - 5)) == ".json";
}

}  // namespace

json _http_json(const std::string& url, const common::Config& config)
{
    std::string body;
    try {
        body = common::http_get(url, config);
    } catch (const common::HttpError& e) {
        // Rethrown as the same type so that a caller can still read the status; the URL is added
        // to the text. Exceptions of other types pass through unchanged.
        throw common::HttpError(std::string(e.what()) + " : " + url, e.status);
    }
    try {
        return common::parse_json(body);
    } catch (const std::exception& e) {
        throw std::runtime_error("Réponse illisible de " + url + " : " + e.what());
    }
}

std::string _quote_path(std::string_view path)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII text: "é"
    // in UTF-8 (C3 A9) becomes "%C3%A9", and a space becomes "%20". The slash is kept so that
    // folders remain separate path components.
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// ---- Stormvault --------------------------------------------------------------------------

StormvaultSource::StormvaultSource(common::Config config_)
    : Source("stormvault", "Stormvault (Age of Sigmar)", "aos", SourceKind::mesh, false), config(std::move(config_))
{
}

std::shared_ptr<const StormvaultSource::FileMap> StormvaultSource::_tree()
{
    std::lock_guard lock(mutex_);  // one thread loads, the other waits and reads the result
    if (tree_) return tree_;
    json listing = _http_json(config.repo_api_base + "/repos/" + REPO + "/git/trees/" + BRANCH + "?recursive=1", config);
    auto map = std::make_shared<FileMap>();
    // Position in the map of each name already met, so that a duplicate is found without a scan
    // and the map keeps its listing order.
    std::unordered_map<std::string, std::size_t> index;
    if (!listing.is_object())
        throw std::runtime_error("Liste du dépôt " + std::string(REPO) + " illisible : objet JSON attendu");
    const json* entries = nullptr;
    // A listing without "tree" is not an error: it gives an empty map, which is stored like a full
    // one.
    if (auto it = listing.find("tree"); it != listing.end()) entries = &*it;
    if (entries && !entries->is_array())
        throw std::runtime_error("Liste du dépôt " + std::string(REPO) + " illisible : \"tree\" n'est pas un tableau");
    if (entries) {
        for (const json& entry : *entries) {
            if (!entry.is_object()) continue;
            auto path_it = entry.find("path");
            auto type_it = entry.find("type");
            std::string path = path_it != entry.end() && path_it->is_string() ? path_it->get<std::string>() : "";
            // The type decides as well as the name, so an entry that merely has a path ending in
            // .json, such as a folder, is not taken for a faction file.
            bool blob = type_it != entry.end() && type_it->is_string() && *type_it == "blob";
            if (!blob || !ends_with_json(path)) continue;
            std::string name = faction_name(path);
            // With "Order/X.json" and then "Chaos/X.json", the second emplace fails and returns
            // the position of the first, whose path is replaced: one faction "X" remains, read
            // from "Chaos/X.json".
            auto [it, fresh] = index.emplace(name, map->size());
            if (fresh) map->emplace_back(name, path);
            else (*map)[it->second].second = path;  // a later file of that name wins, in place
        }
    }
    // Stored only once the whole listing has been read; an exception thrown above leaves tree_
    // null, so the next call downloads again.
    tree_ = std::move(map);
    return tree_;
}

std::vector<std::string> StormvaultSource::list_factions()
{
    auto tree = _tree();
    std::vector<std::string> names;
    for (const auto& [name, path] : *tree) names.push_back(name);
    std::sort(names.begin(), names.end());  // UTF-8 byte order is code point order
    return names;
}

ModelList StormvaultSource::get_models(const std::string& faction)
{
    auto tree = _tree();
    auto it = std::find_if(tree->begin(), tree->end(), [&](const auto& entry) { return entry.first == faction; });
    if (it == tree->end()) throw std::runtime_error("Faction inconnue: " + faction);
    // Only the path is quoted, since it comes from the listing and may hold spaces or accents. The
    // local tree pointer keeps the entry behind it alive during the download.
    json file = _http_json(config.raw_base + "/" + REPO + "/" + BRANCH + "/" + _quote_path(it->second), config);
    return std::make_shared<const std::vector<ModelSpec>>(walk_meshes(file));
}

// ---- Workshop asset-bundle mods ------------------------------------------------------------

fs::path AssetBundleModSource::TTS_MODS(const common::Config& config) { return config.tts_dir / "Mods" / "Workshop"; }

// The path is built from the member item_id, not from the parameter, which has been moved from by
// then. Members are initialised in declaration order, so item_id must stay declared before path.
AssetBundleModSource::AssetBundleModSource(std::string key, std::string label, std::string item_id_,
                                           const common::Config& config)
    : Source(std::move(key), std::move(label), "fantasy", SourceKind::assetbundle, false), item_id(std::move(item_id_)),
      path(TTS_MODS(config) / (item_id + ".json"))
{
}

bool AssetBundleModSource::available() const
{
    // With an error_code, a file system error counts as "not available" instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::shared_ptr<const json> AssetBundleModSource::_mod()
{
    std::lock_guard lock(mutex_);
    if (!mod_) mod_ = std::make_shared<const json>(common::read_json_file(path, common::MAX_MOD_FILE));  // throws: nothing stored
    return mod_;
}

std::vector<std::string> AssetBundleModSource::list_factions()
{
    auto mod = _mod();
    if (mod->is_object()) {
        auto it = mod->find("SaveName");
        if (it != mod->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return {it->get<std::string>()};
    }
    // A missing, empty or non-text "SaveName", or a root that is not an object, falls back to the
    // source's label, so the list holds exactly one name.
    return {label};
}

ModelList AssetBundleModSource::get_models(const std::string&)
{
    return std::make_shared<const std::vector<ModelSpec>>(_bundles());
}

// Walks the tree with an explicit stack, so deep nesting cannot exhaust the call stack. The last
// child pushed is taken first: bundles A, B, C side by side in an array come out as C, B, A, and
// if A and C share a URL, C's nickname is the one kept.
std::vector<ModelSpec> AssetBundleModSource::_bundles()
{
    auto mod = _mod();
    std::vector<ModelSpec> models;
    std::unordered_map<std::string, std::size_t> seen;
    // The stack holds bare pointers into the parsed file; the local mod pointer keeps them valid
    // for the whole walk.
    std::vector<const json*> stack{mod.get()};
    while (!stack.empty()) {
        const json& v = *stack.back();
        stack.pop_back();
        if (v.is_object()) {
            auto cab = v.find("CustomAssetbundle");
            if (cab != v.end() && cab->is_object()) {
                auto url = cab->find("AssetbundleURL");
                // The emplace stands last in the condition so that only a non-empty text URL is
                // recorded, and its result rejects a URL already met.
                if (url != cab->end() && url->is_string() && !url->get_ref<const std::string&>().empty() &&
                    seen.emplace(url->get<std::string>(), models.size()).second) {
                    auto nick = v.find("Nickname");
                    std::string name = nick != v.end() && nick->is_string() ? common::trim(nick->get<std::string>()) : "";
                    ModelSpec model;
                    model.nickname = name;
                    model.assetbundle = url->get<std::string>();
                    auto shared = cab->find("AssetbundleSecondaryURL");
                    // Trimming serves only to detect a blank value; the URL is stored untrimmed.
                    if (shared != cab->end() && shared->is_string() && !common::trim(shared->get<std::string>()).empty())
                        model.assetbundle_secondary = shared->get<std::string>();
                    models.push_back(std::move(model));
                }
            }
            // Runs for an object that gave a bundle too, so that bundles nested inside it are also
            // found.
            for (auto it = v.begin(); it != v.end(); ++it)
                if (it->is_object() || it->is_array()) stack.push_back(&*it);
        } else if (v.is_array()) {
            for (const json& item : v)
                if (item.is_object() || item.is_array()) stack.push_back(&item);
        }
    }
    return models;
}

}  // namespace sources
