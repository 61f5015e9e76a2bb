// manifest.json of the three packages: written by the jobs, read back by the package browser.
// Keys are written in each format's order, one space of indent per level.
#include "common/records.h"

#include "common/fields.h"

namespace common {

using namespace fields;

namespace {

// Items that aren't strings are dropped without a trace, so the result can be shorter than the
// array and its indexes need not match: ["a", 3, "b"] gives {"a", "b"}.
std::vector<std::string> texts(const json& record, const char* key)
{
    std::vector<std::string> out;
    for (const json& v : array(record, key))
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// The faction's skip record: nickname, stage, error, mesh; the map bundle's: nickname, mesh,
// stage, error.
json skip_json(const SkipRecord& s, bool mesh_second)
{
    // Members are written out in the order they are first assigned, so the order of these
    // statements is the order in the file. The two tests on mesh_second are exclusive: mesh is
    // added exactly once.
    json r = json::object();
    r["nickname"] = s.nickname;
    if (mesh_second) r["mesh"] = text_or_null(s.mesh);
    r["stage"] = stage_code(s.stage);
    r["error"] = s.error;
    if (!mesh_second) r["mesh"] = text_or_null(s.mesh);
    return r;
}

json skipped_json(const std::vector<SkipRecord>& skipped, bool mesh_second)
{
    // Made an array up front, because a default json is null: with nothing skipped the file gets
    // [] and not null.
    json out = json::array();
    for (const SkipRecord& s : skipped) out.push_back(skip_json(s, mesh_second));
    return out;
}

// Members are found by key, so one reader serves both orders that skip_json writes. The braces
// fill SkipRecord by position, so they must follow the order of its fields.
SkipRecord read_skip(const json& s)
{
    return {text(s, "nickname"), stage_from_code(text(s, "stage")), text(s, "error"), optional_text(s, "mesh")};
}

std::vector<SkipRecord> read_skipped(const json& m)
{
    std::vector<SkipRecord> out;
    for (const json& s : array(m, "skipped")) out.push_back(read_skip(s));
    return out;
}

// The members every model entry has: glb, nickname and whether it is textured (a reader
// takes a model as textured unless the entry says false).
ModelEntry read_entry(const json& e)
{
    ModelEntry r;
    r.glb = text(e, "glb");
    r.nickname = text(e, "nickname");
    // The comparison covers the type as well as the value: 0, null or the string "false" differ
    // from the boolean false and leave the model textured.
    r.textured = member(e, "textured") != json(false);
    return r;
}

}  // namespace

// Each inner list of key and value pairs becomes an object whose members keep the order given
// here. An empty mapping gives [], which read_manifest tells apart from null.
json mapping_json(const std::vector<MappingEntry>& mapping)
{
    json out = json::array();
    for (const MappingEntry& u : mapping)
        out.push_back({{"unit", u.unit}, {"model", text_or_null(u.model)}, {"confidence", u.confidence},
                       {"allModels", u.all_models}});
    return out;
}

// The manifest has no "type" member, and read_manifest relies on that: it takes a manifest for a
// faction's only when the type is empty, "faction" is a string and "models" is an array. Adding a
// type here would make the package unreadable there.
std::string faction_manifest_text(const FactionManifest& f)
{
    json models = json::array();
    for (const ModelEntry& e : f.models) {
        json entry = json::object();
        entry["glb"] = e.glb;
        entry["nickname"] = e.nickname;
        entry["textured"] = e.textured;
        entry["blend"] = e.blend;
        entry["mtllibs"] = e.mtllibs;
        // Left out altogether when the list is empty, unlike mtllibs, which is written even then.
        if (!e.missing_parts.empty()) entry["missingParts"] = e.missing_parts;
        models.push_back(std::move(entry));
    }
    json untextured = json::array();
    for (const UntexturedRecord& u : f.untextured)
        untextured.push_back({{"nickname", u.nickname}, {"glb", u.glb}, {"reason", reason_code(u.reason)}});
    json manifest = json::object();
    manifest["faction"] = f.faction;
    manifest["system"] = f.system;
    manifest["models"] = std::move(models);
    // An unset mapping is written as null and an empty one as [], so the difference survives being
    // read back.
    manifest["mapping"] = f.mapping ? mapping_json(*f.mapping) : json(nullptr);
    manifest["skipped"] = skipped_json(f.skipped, false);
    manifest["untextured"] = std::move(untextured);
    manifest["factionName"] = f.faction_name;
    return dump_json(manifest, 1);
}

std::string environment_manifest_text(const EnvironmentManifest& env)
{
    auto images = [](const std::vector<EnvironmentImage>& list) {
        json out = json::array();
        for (const EnvironmentImage& i : list) out.push_back({{"file", i.file}, {"name", i.name}, {"sourceUrl", i.source_url}});
        return out;
    };
    json manifest = json::object();
    // Must stay the exact string that read_manifest compares with, as must "map-bundle" below.
    manifest["type"] = "environment";
    manifest["skyboxes"] = images(env.skyboxes);
    manifest["mats"] = images(env.mats);
    return dump_json(manifest, 1);
}

// Of each model's shared entry only glb, nickname, textured, bbox and miny are written; blend,
// mtllibs and missing_parts don't survive a round trip through this format.
std::string map_bundle_manifest_text(const MapBundleManifest& b)
{
    json models = json::array();
    for (const TerrainModel& t : b.models) {
        json tm = json::object();
        tm["glb"] = t.entry.glb;
        tm["mesh"] = text_or_null(t.mesh);
        tm["nickname"] = t.entry.nickname;
        tm["textured"] = t.entry.textured;
        tm["bbox"] = json::array({t.entry.bbox[0], t.entry.bbox[1], t.entry.bbox[2]});
        tm["miny"] = t.entry.miny;
        tm["style"] = t.style;
        models.push_back(std::move(tm));
    }
    json maps = json::array();
    for (const BundleMap& map : b.maps) {
        json pieces = json::array();
        for (const MapPiece& p : map.pieces)
            pieces.push_back({{"glb", p.glb}, {"terrainType", p.terrain_type}, {"x", p.x}, {"y", p.y}, {"z", p.z},
                              {"rotation", p.rotation}, {"scale", p.scale}, {"scaleY", p.scale_y},
                              {"scaleZ", p.scale_z}, {"nickname", p.nickname}});
        json bm = json::object();
        bm["name"] = map.name;
        bm["style"] = map.style;
        bm["pieces"] = std::move(pieces);
        bm["tableX"] = map.table_x;
        bm["tableZ"] = map.table_z;
        // Present only when the map has a mat; no null is written in its place.
        if (map.mat) bm["mat"] = *map.mat;
        maps.push_back(std::move(bm));
    }
    json manifest = json::object();
    manifest["type"] = "map-bundle";
    manifest["system"] = b.system;
    manifest["source"] = b.source;
    manifest["models"] = std::move(models);
    manifest["maps"] = std::move(maps);
    manifest["skipped"] = skipped_json(b.skipped, true);
    return dump_json(manifest, 1);
}

// The type picks the format, and each branch fills only the part of Manifest that matches the kind
// it sets, so a caller must look at kind before using the contents. A manifest of no known format
// gives nullopt.
std::optional<Manifest> read_manifest(const json& m)
{
    Manifest out;
    const std::string type = text(m, "type");
    if (type == "environment") {
        out.kind = PackageKind::environment;
        // One loop reads both lists: kind chooses the key to read and, with the same test, the
        // vector to fill, so the two choices must stay in step.
        for (ImageKind kind : {ImageKind::skybox, ImageKind::mat})
            for (const json& e : array(m, kind == ImageKind::skybox ? "skyboxes" : "mats"))
                (kind == ImageKind::skybox ? out.environment.skyboxes : out.environment.mats)
                    .push_back({text(e, "file"), text(e, "name"), text(e, "sourceUrl")});
        return out;
    }
    if (type == "map-bundle") {
        out.kind = PackageKind::map_bundle;
        MapBundleManifest& b = out.maps;
        b.system = text(m, "system");
        b.source = text(m, "source");
        for (const json& e : array(m, "models")) {
            TerrainModel t{read_entry(e), optional_text(e, "mesh"), text(e, "style")};
            const json& box = array(e, "bbox");
            // Takes at most three items and tolerates a shorter array. dump_json writes a
            // non-finite number as null, which isn't a number here and so becomes 0.0. For [2.5,
            // null], the first place gets 2.5, the second 0.0, and the third keeps its initial
            // value.
            for (std::size_t a = 0; a < 3 && a < box.size(); ++a)
                t.entry.bbox[a] = box[a].is_number() && std::isfinite(box[a].get<double>()) ? box[a].get<double>() : 0.0;
            t.entry.miny = number(e, "miny", 0);
            b.models.push_back(std::move(t));
        }
        for (const json& e : array(m, "maps")) {
            BundleMap map;
            map.name = text(e, "name");
            map.style = text(e, "style");
            map.mat = optional_text(e, "mat");
            map.table_x = number(e, "tableX", 0);
            map.table_z = number(e, "tableZ", 0);
            // Position and rotation are given 0 and the three scales 1, the neutral value for
            // each. The braces fill MapPiece by position, so a field added in its middle would
            // shift the values after it.
            for (const json& p : array(e, "pieces"))
                map.pieces.push_back({text(p, "glb"), text(p, "terrainType"), number(p, "x", 0), number(p, "y", 0),
                                      number(p, "z", 0), number(p, "rotation", 0), number(p, "scale", 1),
                                      number(p, "scaleY", 1), number(p, "scaleZ", 1), text(p, "nickname")});
            b.maps.push_back(std::move(map));
        }
        b.skipped = read_skipped(m);
        return out;
    }
    // Any other non-empty type is refused, even if the rest looks like a faction. {"faction": "X",
    // "models": []} passes, with no models.
    if (!type.empty() || !member(m, "faction").is_string() || !member(m, "models").is_array()) return std::nullopt;
    out.kind = PackageKind::faction;
    FactionManifest& f = out.faction;
    f.faction = text(m, "faction");
    f.system = text(m, "system");
    for (const json& e : array(m, "models")) {
        // read_entry covers only what both formats share; the three members added below belong to
        // the faction format alone.
        ModelEntry entry = read_entry(e);
        entry.blend = text(e, "blend");
        entry.mtllibs = texts(e, "mtllibs");
        entry.missing_parts = texts(e, "missingParts");
        f.models.push_back(std::move(entry));
    }
    // The optional is set before the loop, so [] yields an empty mapping, while null or any other
    // non-array leaves it unset.
    if (member(m, "mapping").is_array()) {
        f.mapping.emplace();
        for (const json& u : array(m, "mapping"))
            f.mapping->push_back({text(u, "unit"), optional_text(u, "model"), text(u, "confidence"), texts(u, "allModels")});
    }
    f.skipped = read_skipped(m);
    for (const json& u : array(m, "untextured"))
        f.untextured.push_back({text(u, "nickname"), text(u, "glb"), reason_from_code(text(u, "reason"))});
    f.faction_name = text(m, "factionName");
    return out;
}

}  // namespace common
