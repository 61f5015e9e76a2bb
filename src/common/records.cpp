// The codes of the records, and the small formats around a model: the catalogue's ModelSpecs,
// meta.json, the content cache's record of a conversion.
#include "common/records.h"

#include <algorithm>

#include "common/fields.h"

namespace common {

using namespace fields;

const char* stage_code(Stage stage) { return stage == Stage::convert ? "convert" : "download"; }

Stage stage_from_code(std::string_view code) { return code == "convert" ? Stage::convert : Stage::download; }

namespace {

// One table serves both directions, so a new reason needs a single row. UntexturedReason::unknown
// has no row on purpose: it is written as "" and, as "" matches no code here, reads back as
// unknown.
constexpr std::pair<UntexturedReason, const char*> REASON_CODES[] = {
    {UntexturedReason::no_diffuse_url, "no-diffuse-url"},
    {UntexturedReason::diffuse_unavailable, "diffuse-unavailable"},
    {UntexturedReason::no_texture_in_bundle, "no-texture-in-bundle"},
};

}  // namespace

const char* reason_code(UntexturedReason reason)
{
    for (const auto& [r, code] : REASON_CODES)
        if (r == reason) return code;
    return "";
}

UntexturedReason reason_from_code(std::string_view code)
{
    for (const auto& [r, c] : REASON_CODES)
        if (code == c) return r;
    return UntexturedReason::unknown;
}

const char* image_kind_code(ImageKind kind) { return kind == ImageKind::skybox ? "skybox" : "mat"; }

// ---- ModelSpecs of the catalogue --------------------------------------------------------------

namespace {

// An empty object with room for n members. Growing an ordered object deep-copies the members
// already in it (recursively), so records that may hold deeply nested values are built in
// storage of their final size.
json object_with_room(std::size_t n)
{
    json o = json::object();
    // json::object() has already made the value an object, which get_ref needs: on another type it
    // would throw.
    o.get_ref<json::object_t&>().reserve(n);
    return o;
}

// A member copied without recursion (values may be nested to any depth); null when missing.
json copied(const json& record, const char* key) { return copy_json(member(record, key)); }

}  // namespace

json model_spec_json(const ModelSpec& m)
{
    // A set assetbundle decides the form, even when the mesh fields are filled too: those are then
    // left out of the output.
    if (m.assetbundle) {
        json out = object_with_room(3);
        out["nickname"] = m.nickname;
        out["assetbundle"] = *m.assetbundle;
        if (m.assetbundle_secondary) out["assetbundleSecondary"] = *m.assetbundle_secondary;
        return out;
    }
    // Six members are always written and "children" may be the seventh. Raise the number with each
    // member added, or the object grows and copies the colour already in it recursively.
    json out = object_with_room(7);
    out["nickname"] = m.nickname;
    out["mesh"] = text_or_null(m.mesh);
    out["collider"] = m.collider;
    out["diffuse"] = m.diffuse;
    out["normal"] = m.normal;
    out["color"] = copy_json(m.color);
    if (!m.children.empty()) {
        json children = json::array();
        for (const ChildPart& c : m.children) {
            json part = object_with_room(6);
            part["mesh"] = c.mesh;
            part["collider"] = c.collider;
            part["diffuse"] = c.diffuse;
            part["normal"] = c.normal;
            part["color"] = copy_json(c.color);
            part["transform"] = copy_json(c.transform);
            // Moved, not copied: a copy would descend recursively into the colour and transform
            // that copy_json has just handled.
            children.push_back(std::move(part));
        }
        out["children"] = std::move(children);
    }
    return out;
}

json model_specs_json(const std::vector<ModelSpec>& models)
{
    json out = json::array();
    for (const ModelSpec& m : models) out.push_back(model_spec_json(m));
    return out;
}

// Reads the members of both forms and refuses nothing. Which form the model has is told afterwards
// by whether assetbundle is set, as in model_spec_json.
ModelSpec model_spec_from_json(const json& value)
{
    ModelSpec m;
    m.nickname = text(value, "nickname");
    m.mesh = optional_text(value, "mesh");
    m.collider = text(value, "collider");
    m.diffuse = text(value, "diffuse");
    m.normal = text(value, "normal");
    m.color = copied(value, "color");
    // The values fill ChildPart by position, so they must follow the order of its fields; two
    // swapped strings would still compile. A transform that is not an object becomes an empty
    // object, while a missing colour stays null.
    for (const json& c : array(value, "children"))
        m.children.push_back({text(c, "mesh"), text(c, "collider"), text(c, "diffuse"), text(c, "normal"),
                              copied(c, "color"),
                              member(c, "transform").is_object() ? copied(c, "transform") : json::object()});
    m.assetbundle = optional_text(value, "assetbundle");
    m.assetbundle_secondary = optional_text(value, "assetbundleSecondary");
    return m;
}

std::vector<ModelSpec> model_specs_from_json(const json& array)
{
    std::vector<ModelSpec> out;
    // Anything but an array gives an empty list, so a caller who must tell the two apart checks
    // the type itself, as read_catalogue does. The parameter hides fields::array within this
    // function.
    if (!array.is_array()) return out;
    out.reserve(array.size());
    // Elements of a wrong shape are not dropped: each gives a ModelSpec, so the result has the
    // length and order of the array.
    for (const json& m : array) out.push_back(model_spec_from_json(m));
    return out;
}

// ---- the local catalogue ------------------------------------------------------------------

std::string catalogue_text(const std::vector<CatalogueFaction>& factions, const std::string& system)
{
    json out = json::object();
    out["system"] = system;
    json by_name = json::object();
    // The names are distinct: appended without the ordered object's lookup of each one.
    auto& members = static_cast<json::object_t::Container&>(by_name.get_ref<json::object_t&>());
    // Without the room, each growth of the object would copy the model lists of the factions
    // already added.
    members.reserve(factions.size());
    for (const CatalogueFaction& f : factions) {
        json faction = json::object();
        faction["models"] = model_specs_json(f.models);
        members.emplace_back(f.name, std::move(faction));
    }
    // Added after "system", so that growing the outer object copies one short string; the factions
    // themselves are moved in.
    out["factions"] = std::move(by_name);
    return dump_json(out, 1);
}

std::optional<std::vector<CatalogueFaction>> read_catalogue(const json& value)
{
    const json& factions = member(value, "factions");
    if (!factions.is_object()) return std::nullopt;
    std::vector<CatalogueFaction> out;
    for (auto it = factions.begin(); it != factions.end(); ++it) {
        const json& models = member(it.value(), "models");
        // The third value is `listed`: {"models": []} gives true with no models, {} gives false
        // with no models.
        out.push_back({it.key(), model_specs_from_json(models), models.is_array()});
    }
    return out;
}

// ---- meta.json ------------------------------------------------------------------------------

std::string meta_text(const std::string& nickname)
{
    return dump_json(json{{"nicknames", json::array({nickname})}}, -1);
}

std::string meta_nickname(const fs::path& file)
{
    std::error_code ec;
    // With the error_code overload a failed look-up does not throw; a missing file or a directory
    // simply gives "".
    if (!fs::is_regular_file(file, ec)) return "";
    json m;
    try {
        m = read_json_file(file);
    } catch (const std::exception&) {
        return "";
    }
    const json& names = array(m, "nicknames");
    // The emptiness test must come first, as indexing past the end of a const array is undefined.
    // Only the first name counts: [5, "a"] gives "".
    return !names.empty() && names[0].is_string() ? names[0].get<std::string>() : "";
}

// ---- the content cache's record ---------------------------------------------------------------

json conversion_record_json(const ConversionRecord& record)
{
    json out = json::object();
    out["textured"] = record.textured;
    // The lowest Y goes with the box: without a box a miny is not written, and reads back as 0.
    if (record.bbox) {
        out["bbox"] = json::array({(*record.bbox)[0], (*record.bbox)[1], (*record.bbox)[2]});
        out["miny"] = record.miny;
    }
    return out;
}

json model_record_json(const ModelEntry& entry)
{
    // An entry always has a box, so "bbox" and "miny" are always written, as
    // model_record_from_json requires.
    json out = conversion_record_json({entry.textured, entry.bbox, entry.miny});
    out["blend"] = entry.blend;
    out["mtllibs"] = entry.mtllibs;
    out["missingParts"] = entry.missing_parts;
    return out;
}

std::optional<ModelEntry> model_record_from_json(const json& record)
{
    const ConversionRecord measures = conversion_record_from_json(record);
    auto all_texts = [&](const char* key) {
        const json& v = member(record, key);
        return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& s) { return s.is_string(); });
    };
    // The types are checked on the raw record because conversion_record_from_json puts defaults in
    // place of bad members: a missing miny would pass as 0. An empty list of texts is accepted.
    if (!measures.bbox || !member(record, "textured").is_boolean() || !member(record, "miny").is_number() ||
        !member(record, "blend").is_string() || !all_texts("mtllibs") || !all_texts("missingParts"))
        return std::nullopt;
    // glb and nickname stay empty, since the record does not hold them.
    ModelEntry entry;
    entry.textured = measures.textured;
    entry.bbox = *measures.bbox;
    entry.miny = measures.miny;
    entry.blend = text(record, "blend");
    for (const json& s : member(record, "mtllibs")) entry.mtllibs.push_back(s.get<std::string>());
    for (const json& s : member(record, "missingParts")) entry.missing_parts.push_back(s.get<std::string>());
    return entry;
}

ConversionRecord conversion_record_from_json(const json& record)
{
    ConversionRecord out;
    // Comparing instead of converting means that only the boolean true counts; 1, "true" or a
    // missing member give false without an exception.
    out.textured = member(record, "textured") == json(true);
    const json& box = member(record, "bbox");
    // The box is taken whole or not at all: [1, 2] or [1, 2, "3"] leaves it unset.
    if (box.is_array() && box.size() == 3 && box[0].is_number() && box[1].is_number() && box[2].is_number())
        out.bbox = std::array<double, 3>{box[0].get<double>(), box[1].get<double>(), box[2].get<double>()};
    out.miny = number(record, "miny", 0.0);
    return out;
}

}  // namespace common
