// The model folders of an export as the matcher sees them, the grouping of models under
// units, and the "mapping" array of a faction manifest.
#include <algorithm>

#include "convert/convert.h"
#include "mapping/mapping.h"

namespace mapping {

namespace {

std::vector<std::string> sorted_distinct(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    // std::unique only drops equal neighbours, so the sort has to come first.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// True when an entry's name starts with "diffuse.", dot included: "diffuse.png" counts,
// "diffuse_old.png" does not. A folder that is missing or cannot be listed ends the loop through
// ec and gives false.
bool has_diffuse(const fs::path& folder)
{
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("diffuse.")) return true;
    return false;
}

// The unit list of `faction` in the unit-list file; nothing when the file cannot be read.
std::optional<std::vector<std::string>> read_unit_list(const fs::path& file, const std::string& faction)
{
    std::string text;
    try {
        text = common::read_file(file);
    } catch (const std::exception&) {
        // Only a failed read gives nothing. The parsing and shape checks stay outside this try, so
        // their errors reach the caller.
        return std::nullopt;
    }
    const std::string name = file.string();
    const json data = common::parse_json(text, file);
    if (!data.is_object()) throw std::runtime_error(name + " : le contenu doit être un objet JSON");
    auto factions = data.find("factions");
    if (factions == data.end()) return std::vector<std::string>{};
    if (!factions->is_object()) throw std::runtime_error(name + " : \"factions\" doit être un objet");
    auto list = factions->find(faction);
    // A faction absent from the file is no error: it gives an empty list, which both callers treat
    // like an unreadable file.
    if (list == factions->end()) return std::vector<std::string>{};
    std::vector<std::string> units;
    if (list->is_array())
        for (const json& u : *list) {
            if (!u.is_string()) {
                // Clearing the list makes the size check below fail: ["A", 3] leaves 0 units
                // against 2 elements and throws, while an empty array gives 0 against 0 and
                // passes.
                units.clear();
                break;
            }
            units.push_back(u.get<std::string>());
        }
    if (!list->is_array() || units.size() != list->size())
        throw std::runtime_error(name + " : la liste d'unités de « " + common::printable(faction) + " » doit être un tableau de textes");
    return units;
}

}  // namespace

ObjHints obj_hints(const fs::path& obj)
{
    constexpr std::uint64_t LAST_LINE = 5000;  // 0-based number of the last line read
    pipeline::ObjHead head = pipeline::_read_obj_head(obj, LAST_LINE);
    return {std::move(head.blend), sorted_distinct(std::move(head.mtllibs)), sorted_distinct(std::move(head.objects))};
}

std::vector<ScannedModel> collect_models(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // A separate error code, so that one entry whose type cannot be read is passed over; an
        // error left in ec would end the scan.
        std::error_code ec2;
        if (!name.starts_with(".") && it->is_directory(ec2)) names.push_back(std::move(name));
    }
    // Directory iteration has no set order; sorting here fixes the order of the models and so of
    // the members within each group.
    std::sort(names.begin(), names.end());

    std::vector<ScannedModel> models;
    for (const std::string& name : names) {
        const fs::path folder = dir / name;
        if (!fs::is_regular_file(folder / "model.obj", ec)) continue;
        ScannedModel m;
        // _process_bundle likewise names a GLB after its folder, so "007_Label" gives
        // "007_Label.glb". Index, groups and mapping entries refer to a model by this name.
        m.glb = name + ".glb";
        m.folder = name;
        m.nickname = common::meta_nickname(folder / "meta.json");
        ObjHints hints = obj_hints(folder / "model.obj");
        m.blend = std::move(hints.blend);
        m.mtllibs = std::move(hints.mtllibs);
        m.objects = std::move(hints.objects);
        m.textured = has_diffuse(folder);
        m.generic_nick = generic_nick(m.nickname);
        models.push_back(std::move(m));
    }
    return models;
}

ModelIndex index_models(const std::vector<ScannedModel>& models)
{
    ModelIndex index;
    for (const ScannedModel& m : models) index.emplace(m.glb, m);
    return index;
}

fs::path RW_UNITS(const common::Config& config) { return common::data_file("rw_units.json", config); }

// Groups keep the models in the order given, and a unit without a model gets no key, so a group
// found is never empty. The pointers put in `unidentified` point into `models`, which must outlive
// them.
Groups group_models(const std::vector<ScannedModel>& models, const std::vector<std::string>& units,
                    std::vector<const ScannedModel*>* unidentified)
{
    Groups groups;
    for (const ScannedModel& m : models) {
        Identification id = identify_model(m, units);
        if (id.unit) {
            std::string unit = *id.unit;
            groups[unit].push_back({m.glb, std::move(id)});
        } else if (unidentified) {
            unidentified->push_back(&m);
        }
    }
    return groups;
}

// The result points into `groups`, which must outlive it and stay unchanged. A unit's own group
// wins; borrowing goes one step only, so a target without a group of its own gives no match even
// if it has a proxy itself.
UnitMatch match_unit(const std::string& unit, const Groups& groups, const ModelIndex& index)
{
    UnitMatch r;
    if (auto own = groups.find(unit); own != groups.end()) {
        r.group = &own->second;
    } else if (auto target = proxy_of(unit)) {
        if (auto borrowed = groups.find(*target); borrowed != groups.end()) {
            r.group = &borrowed->second;
            r.proxy = *target;
        }
    }
    if (!r.group) return r;
    for (const GroupMember& g : *r.group) r.all_models.push_back(g.glb);
    r.model = representative(r.all_models, index);
    std::sort(r.all_models.begin(), r.all_models.end());
    // Finds the member behind the representative, since build_mapping_for takes the entry's
    // confidence from it.
    for (const GroupMember& g : *r.group)
        if (g.glb == r.model) {
            r.chosen = &g;
            break;
        }
    return r;
}

bool has_unit_list(const std::string& faction, const fs::path& units_file)
{
    try {
        const std::optional<std::vector<std::string>> units = read_unit_list(units_file, faction);
        return units && !units->empty();
    } catch (const std::exception&) {
        // Answering true makes run keep the model folders and lets build_mapping_for meet the same
        // error and report it.
        return true;
    }
}

std::optional<std::vector<common::MappingEntry>> build_mapping_for(const std::string& faction, const fs::path& extract_dir,
                                                                   const fs::path& units_file)
{
    std::optional<std::vector<std::string>> units = read_unit_list(units_file, faction);
    if (!units || units->empty()) return std::nullopt;

    const std::vector<ScannedModel> models = collect_models(extract_dir);
    const ModelIndex index = index_models(models);
    const Groups groups = group_models(models, *units);

    std::vector<common::MappingEntry> mapping;
    // Entries follow the unit list, repeats included; a unit without a group keeps "none" and no
    // model.
    for (const std::string& unit : *units) {
        UnitMatch match = match_unit(unit, groups, index);
        common::MappingEntry entry{unit, std::nullopt, "none", {}};
        if (match.group) {
            entry.model = match.model;
            // A borrowed model is marked "proxy" whatever its own identification said, even
            // "high".
            entry.confidence = match.proxy ? std::string("proxy") : match.chosen->id.confidence;
            entry.all_models = std::move(match.all_models);
        }
        mapping.push_back(std::move(entry));
    }
    return mapping;
}

}  // namespace mapping
