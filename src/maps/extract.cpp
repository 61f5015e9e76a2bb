// Reading the maps out of the plugin mod: the three bags, the map cards in them, the object
// blocks embedded in each card's script and the placed pieces of every block.
#include "maps/maps.h"

#include "common/fields.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace build_maps {

fs::path MOD_DEFAULT(const common::Config& config) { return config.tts_dir / "Mods" / "Workshop" / "3137407072.json"; }

const std::array<Bag, 3> BAGS = {{
    {"General Balanced Maps", "General"},
    {"Competitive Format Maps", "Competitive"},
    {"Thematic Maps", "Thematic"},
}};

// Captures x and z; y must be present but is not captured. The match is anchored to the start of a
// line, so "local scale = ..." does not count. [\d.]+ also lets "1.2.3" through, which decimal()
// then rejects.
const common::Regex _TABLE_RE(R"((?m)^\s*scale\s*=\s*\{x=([\d.]+),\s*y=[\d.]+,\s*z=([\d.]+)\})");
// Stops at the first closing bracket, so "[b]Ruin[/b]" loses two tags and keeps "Ruin". A "[" that
// is not closed stays in the text.
const common::Regex _BBCODE_RE(R"(\[[^\]]*\])");
const std::array<const char*, 2> _SKIP_KEYS = {"ChildObjects", "States"};

namespace {

using sources::_member;
namespace fields = common::fields;

// Accepts a null o, which lets make_piece read a missing transform without testing each field. A
// number stored as a string also gives the fallback.
double number_of(const json* o, const char* key, double fallback)
{
    const json* v = o ? _member(*o, key) : nullptr;
    return v && v->is_number() ? v->get<double>() : fallback;
}

bool is_container(const json& v) { return v.is_object() || v.is_array(); }

bool skipped_key(const std::string& key)
{
    for (const char* k : _SKIP_KEYS)
        if (key == k) return true;
    return false;
}

json colour_of(const json& o)
{
    const json* c = _member(o, "ColorDiffuse");
    return c ? _shallow(*c) : json(nullptr);
}

// cm is the "CustomMesh" of o and mesh its non-empty "MeshURL", both already checked by
// placed_pieces.
PlacedPiece make_piece(const json& o, const json& cm, const std::string& mesh)
{
    PlacedPiece p;
    p.mesh = mesh;
    p.diffuse = fields::text(cm, "DiffuseURL");
    p.collider = fields::text(cm, "ColliderURL");
    p.normal = fields::text(cm, "NormalURL");
    p.color = colour_of(o);
    // Child objects travel with their parent here, which is why the walk in placed_pieces skips
    // "ChildObjects": descending there would place them a second time.
    p.children = sources::_child_parts(o);
    p.nickname = common::trim(sources::_object_nickname(o));
    const json* t = _member(o, "Transform");
    // A transform of the wrong type is treated as missing, giving position and rotation 0 and
    // scale 1.
    if (t && !t->is_object()) t = nullptr;
    p.x = number_of(t, "posX", 0.0);
    // Only the position swaps its axes. Further down scale_y still comes from "scaleY", the
    // height, although y here is the depth.
    p.y = number_of(t, "posZ", 0.0);
    p.z = number_of(t, "posY", 0.0);
    p.rotation = number_of(t, "rotY", 0.0);
    p.rot_x = number_of(t, "rotX", 0.0);
    p.rot_z = number_of(t, "rotZ", 0.0);
    p.scale = number_of(t, "scaleX", 1.0);
    p.scale_y = number_of(t, "scaleY", 1.0);
    p.scale_z = number_of(t, "scaleZ", 1.0);
    return p;
}

// A decimal written only with digits and dots, read whole; nothing when malformed ("." or
// "1.2.3") or out of range.
std::optional<double> decimal(std::string_view text)
{
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    // from_chars stops at the first character it cannot use: "1.2.3" reads as 1.2 and leaves ".3",
    // so the end must be checked as well as the error code.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

json _shallow(const json& v)
{
    if (!is_container(v)) return v;
    json out = v.is_object() ? json::object() : json::array();
    if (v.is_object()) {
        // Keys of an object are already distinct: appended as they come, without the ordered
        // object's lookup of each one (quadratic on a wide object).
        auto& members = static_cast<json::object_t::Container&>(out.get_ref<json::object_t&>());
        for (auto it = v.begin(); it != v.end(); ++it)
            if (!is_container(it.value())) members.emplace_back(it.key(), it.value());
        return out;
    }
    // Nested items are dropped without leaving a gap, so later ones shift: [1, [2], 3] becomes [1,
    // 3].
    for (const json& item : v)
        if (!is_container(item)) out.push_back(item);
    return out;
}

std::string clean_nick(std::string_view s)
{
    // Tags go first, so a line break inside a tag does not cut the name. "[b]Ruins, [/b]" followed
    // by a second line becomes "Ruins, " after the cut and "Ruins" after the trim.
    std::string text = _BBCODE_RE.replace_all(s, "");
    std::size_t cut = text.find_first_of("\r\n");
    if (cut != std::string::npos) text.resize(cut);
    std::size_t first = text.find_first_not_of(" ,");
    // A name of only spaces and commas ends here, so the search for the last character below is
    // sure to find one.
    if (first == std::string::npos) return "";
    std::size_t last = text.find_last_not_of(" ,");
    return text.substr(first, last - first + 1);
}

std::pair<double, double> extract_table_size(std::string_view lua)
{
    const std::pair<double, double> fallback{60.12, 44.04};
    auto m = _TABLE_RE.search(lua);
    if (!m) return fallback;
    auto x = decimal(m->group(1));
    auto z = decimal(m->group(2));
    // Both numbers or neither: one malformed value discards the other too, so a read size is not
    // mixed with a default one.
    if (!x || !z) return fallback;
    return {*x, *z};
}

std::vector<PlacedPiece> placed_pieces(const json& obj)
{
    std::vector<PlacedPiece> pieces;
    std::vector<const json*> stack{&obj};
    while (!stack.empty()) {
        const json& v = *stack.back();
        stack.pop_back();
        if (v.is_object()) {
            const json* cm = _member(v, "CustomMesh");
            if (cm && cm->is_object()) {
                std::string mesh = fields::text(*cm, "MeshURL");
                // A piece does not end the walk: its other members are still searched, and pieces
                // found inside it are added separately.
                if (!mesh.empty()) pieces.push_back(make_piece(v, *cm, mesh));
            }
            for (auto it = v.begin(); it != v.end(); ++it)
                if (is_container(it.value()) && !skipped_key(it.key())) stack.push_back(&it.value());
        } else if (v.is_array()) {
            // Pushed in order and popped from the end, so items A, B, C give pieces C, B, A.
            // _map_cards reverses its children to avoid this; here the order is left as it falls.
            for (const json& item : v)
                if (is_container(item)) stack.push_back(&item);
        }
    }
    return pieces;
}

void _map_cards(const json& node, const std::string& style, std::vector<MapLayout>& out)
{
    // Document order: children are pushed last-first so that the first is taken first.
    std::vector<const json*> stack{&node};
    while (!stack.empty()) {
        const json& v = *stack.back();
        stack.pop_back();
        if (v.is_object()) {
            std::string lua = fields::text(v, "LuaScript");
            // This word marks a map card. It is only a cheap first test, since the object still
            // needs at least one piece from its blocks to count as a map.
            if (lua.find("objectJSONs") != std::string::npos) {
                MapLayout map;
                for (const json& block : sources::_embedded_blocks(lua)) {
                    std::vector<PlacedPiece> pieces = placed_pieces(block);
                    for (PlacedPiece& p : pieces) map.pieces.push_back(std::move(p));
                }
                if (!map.pieces.empty()) {
                    map.name = clean_nick(fields::text(v, "Nickname"));
                    // Numbered by the maps already in out, which extract_maps shares between the
                    // bags: with two maps found so far, in whichever bags, an unnamed card becomes
                    // "Map 3".
                    if (map.name.empty()) map.name = "Map " + std::to_string(out.size() + 1);
                    map.style = style;
                    std::tie(map.table_x, map.table_z) = extract_table_size(lua);
                    out.push_back(std::move(map));
                }
            }
            // Members are searched even when the object was itself a card, so cards nested in it
            // are found after it.
            std::size_t mark = stack.size();
            for (auto it = v.begin(); it != v.end(); ++it)
                if (is_container(it.value())) stack.push_back(&it.value());
            std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
        } else if (v.is_array()) {
            for (auto it = v.rbegin(); it != v.rend(); ++it)
                if (is_container(*it)) stack.push_back(&*it);
        }
    }
}

fs::path _expand_home(const std::string& path, const fs::path& home)
{
    if (path == "~") return home;
    // Dropping both characters keeps the rest relative, so that it is joined to home; a leading
    // slash would make it replace home. Other forms, such as "~name/x", are returned unchanged.
    if (path.starts_with("~/")) return home / path.substr(2);
    return path;
}

std::vector<MapLayout> extract_maps(const common::Config& config, const std::string& mod_path,
                                    const std::vector<std::string>& styles, const std::string& name)
{
    const json mod = common::read_json_file(_expand_home(mod_path, config.home), common::MAX_MOD_FILE);

    static const json no_objects = json::array();
    const json* objects = _member(mod, "ObjectStates");
    if (!objects || !objects->is_array()) objects = &no_objects;

    std::vector<MapLayout> maps;
    for (const Bag& bag : BAGS) {
        // Style words must match exactly, including case, unlike the name filter below.
        if (!styles.empty() && std::find(styles.begin(), styles.end(), bag.style) == styles.end()) continue;
        for (const json& o : *objects) {
            if (common::trim(fields::text(o, "Nickname")) != bag.nickname) continue;
            _map_cards(o, bag.style, maps);
            // Only the first object with the bag's nickname is read; a second one of the same name
            // is ignored.
            break;
        }
    }
    // The name filter runs after the extraction, so it does not change the "Map n" numbers.
    // Skipping a bag by style does, because its maps are not counted.
    if (name.empty()) return maps;
    const std::string wanted = common::lower_text(name);
    std::vector<MapLayout> kept;
    // A substring is enough: "map 1" keeps "Map 1" and also "Map 12".
    for (MapLayout& m : maps)
        if (common::lower_text(m.name).find(wanted) != std::string::npos) kept.push_back(std::move(m));
    return kept;
}

}  // namespace build_maps
