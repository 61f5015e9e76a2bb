// The local catalogue built from mods the user owns: one faction per top-level container (the
// map bags aside) and one for the loose objects, each with its distinct models.
#include "maps/maps.h"

#include "common/fields.h"

#include <algorithm>
#include <map>
#include <set>

namespace build_maps {

namespace {

// (nickname trimmed and lower-cased, look: mesh, diffuse, normal map, colour). Variants of one
// mesh in other textures or colours are distinct models, each with its own object's name.
using Key = std::pair<std::string, std::string>;

// Appends the models whose (nickname, look) is not there yet, their colours and transforms
// without nesting.
void add_models(std::vector<common::ModelSpec>& models, std::set<Key>& keys, std::vector<common::ModelSpec> found)
{
    for (common::ModelSpec& m : found) {
        // The nickname and the look form the key together, so one mesh under two nicknames stays
        // two models, while "Ruin " and "ruin" with the same look fall into one.
        Key key{common::lower_text(common::trim(m.nickname)), sources::_look_key(m)};
        // The first model to claim a key wins and a later duplicate is dropped, so the order of
        // calls matters: what an earlier call added takes precedence.
        if (!keys.insert(std::move(key)).second) continue;
        m.color = _shallow(m.color);
        for (common::ChildPart& part : m.children) {
            part.color = _shallow(part.color);
            // Each member is flattened on its own, in place through the reference, so a member
            // {"x": 1, "y": {}} becomes {"x": 1} rather than disappearing from the transform.
            for (auto& [k, v] : part.transform.items()) v = _shallow(v);
        }
        models.push_back(std::move(m));
    }
}

// The "LuaScript" texts of every object under node, in document order.
std::vector<std::string> scripts_under(const json& node)
{
    std::vector<std::string> scripts;
    // An explicit stack replaces recursion, so deep nesting in the file cannot exhaust the call
    // stack. It holds pointers into node, which must stay unchanged during the walk.
    std::vector<const json*> stack{&node};
    while (!stack.empty()) {
        const json& v = *stack.back();
        stack.pop_back();
        if (v.is_object()) {
            std::string lua = common::fields::text(v, "LuaScript");
            // Finding a script does not end the descent: objects nested in this one are still
            // searched.
            if (!lua.empty()) scripts.push_back(std::move(lua));
        }
        if (!v.is_object() && !v.is_array()) continue;
        std::size_t mark = stack.size();
        for (auto it = v.begin(); it != v.end(); ++it)
            if (it->is_object() || it->is_array()) stack.push_back(&*it);
        // Only the children just pushed are reversed. Children a, b, c are stacked as c, b, a, so
        // a is popped first, and entries below the mark keep their place.
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    }
    return scripts;
}

bool is_map_bag(const json& o)
{
    // Trimmed but not stripped of tags or lower-cased, the same comparison extract_maps uses to
    // find the bags.
    const std::string nick = common::trim(common::fields::text(o, "Nickname"));
    for (const Bag& bag : BAGS)
        if (nick == bag.nickname) return true;
    return false;
}

}  // namespace

std::vector<CatalogueFaction> catalogue_factions(const common::Config& config, const std::vector<std::string>& mods,
                                                 const common::Reporter& report)
{
    // Two steps per mod and one for the writing: three mods give 7 steps, of which the loop below
    // reports 0 to 5, and write_catalogue reports the last.
    const int steps = static_cast<int>(mods.size()) * 2 + 1;
    std::vector<CatalogueFaction> factions;
    std::set<std::string> names;
    std::map<std::string, int> next_number;  // per name, the number its next repeat tries first
    auto keep = [&](std::string name, std::vector<common::ModelSpec> models) {
        // Leaving before the name is registered means that an empty faction neither takes a name
        // nor uses up a number.
        if (models.empty()) return;
        std::string unique = name;
        // The counter starts at 2 and moves on with each try. After "Orks" and a container really
        // named "Orks (2)", another "Orks" finds both taken and becomes "Orks (3)".
        int& n = next_number.try_emplace(name, 2).first->second;
        while (names.count(unique)) unique = name + " (" + std::to_string(n++) + ")";
        // The set receives a copy, since the name itself is moved into the faction on the next
        // line.
        names.insert(unique);
        factions.push_back({std::move(unique), std::move(models)});
    };

    for (std::size_t m = 0; m < mods.size(); ++m) {
        const fs::path path = _expand_home(mods[m], config.home);
        report.progress(static_cast<int>(2 * m), steps, "Lecture de " + path.filename().string() + "…");
        const json mod = common::read_json_file(path, common::MAX_MOD_FILE);
        report.progress(static_cast<int>(2 * m + 1), steps, "Recherche des modèles de " + path.filename().string() + "…");
        // This points into mod, which therefore has to live until the end of the iteration.
        const json* objects = sources::_member(mod, "ObjectStates");
        if (!objects || !objects->is_array()) continue;

        std::vector<common::ModelSpec> loose;
        // Shared by all loose objects of this mod, but renewed for the next one, so two mods may
        // each list the same model.
        std::set<Key> loose_keys;
        for (const json& o : *objects) {
            const json* contents = sources::_member(o, "ContainedObjects");
            if (!contents) {
                add_models(loose, loose_keys, sources::walk_meshes(o, sources::ModelKey::look));
                continue;
            }
            if (is_map_bag(o)) continue;
            std::vector<common::ModelSpec> models;
            std::set<Key> keys;
            // The walk starts at the contents, so a mesh on the container itself is not listed.
            // These models go in before the scripted ones and win when both have the same key.
            add_models(models, keys, sources::walk_meshes(*contents, sources::ModelKey::look));
            for (const std::string& lua : scripts_under(*contents))
                add_models(models, keys, sources::parse_embedded_models(lua));
            std::string name = clean_nick(common::fields::text(o, "Nickname"));
            // A nickname made only of tags, such as "[b][/b]", cleans to nothing and falls through
            // to "Name", then to "Faction".
            if (name.empty()) name = clean_nick(common::fields::text(o, "Name"));
            keep(name.empty() ? "Faction" : name, std::move(models));
        }
        // Loose objects come after the containers of their mod. The save name is only trimmed, so
        // formatting tags in it are kept, unlike in container names.
        std::string save_name = common::trim(common::fields::text(mod, "SaveName"));
        keep(save_name.empty() ? path.stem().string() : save_name, std::move(loose));
    }
    return factions;
}

CatalogueResult write_catalogue(const common::Config& config, const std::vector<std::string>& mods,
                                const fs::path& out, const std::string& system, const common::Reporter& report)
{
    std::vector<CatalogueFaction> factions = catalogue_factions(config, mods, report);
    CatalogueResult result;
    result.out = out;
    for (const CatalogueFaction& f : factions) {
        result.counts.emplace_back(f.name, static_cast<int>(f.models.size()));
        result.models += static_cast<int>(f.models.size());
    }
    result.factions = static_cast<int>(factions.size());
    // Checked before the write, so a file already at out is left untouched. An empty list of mods
    // ends here too.
    if (result.models == 0) throw std::runtime_error("Aucun modèle trouvé : catalogue non écrit.");
    // Must stay the same formula as in catalogue_factions, or the progress total would change
    // midway. With two mods the writing is step 4 of 5.
    const int steps = static_cast<int>(mods.size()) * 2 + 1;
    report.progress(steps - 1, steps, "Écriture du catalogue…");
    common::write_file_atomic(out, common::catalogue_text(factions, system));
    return result;
}

}  // namespace build_maps
