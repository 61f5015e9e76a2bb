// Walking Tabletop Simulator object trees: the distinct mesh models of a save, a Workshop mod
// or a Lua script's embedded object blocks.
#include "sources/sources.h"

#include <unordered_map>

#include "common/fields.h"

namespace sources {

const std::set<std::string> GENERIC_NICKS = {"custom model", "", "custommesh", "custom_model"};

const std::array<std::pair<const char*, double>, 9> _TRANSFORM_KEYS = {{
    {"posX", 0.0},
    {"posY", 0.0},
    {"posZ", 0.0},
    {"rotX", 0.0},
    {"rotY", 0.0},
    {"rotZ", 0.0},
    {"scaleX", 1.0},
    {"scaleY", 1.0},
    {"scaleZ", 1.0},
}};

const common::Regex _OBJECT_JSON_RE(R"(\[\[(.*?)\]\])", common::Regex::dotall);

const json* _member(const json& o, const char* key)
{
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

std::string _object_nickname(const json& o)
{
    std::string nick = common::fields::text(o, "Nickname");
    if (nick.empty()) nick = common::fields::text(o, "Name");
    return nick;
}

namespace {

using common::ChildPart;
using common::fields::text;

// The mesh URL of a mesh object, or nullptr when o is not one.
const std::string* mesh_url(const json& o)
{
    const json* cm = _member(o, "CustomMesh");
    if (!cm || !cm->is_object()) return nullptr;
    const json* url = _member(*cm, "MeshURL");
    if (!url || !url->is_string() || url->get_ref<const std::string&>().empty()) return nullptr;
    return &url->get_ref<const std::string&>();
}

bool is_container(const json& v) { return v.is_object() || v.is_array(); }

// An empty object with room for n members. Growing an ordered object deep-copies the members
// already in it (recursively), so values that may be deeply nested are built in storage of
// their final size.
json object_with_room(std::size_t n)
{
    json o = json::object();
    o.get_ref<json::object_t&>().reserve(n);
    return o;
}

// The object's "ColorDiffuse" as stored, null when missing.
json color_of(const json& o)
{
    const json* c = _member(o, "ColorDiffuse");
    return c ? common::copy_json(*c) : json(nullptr);
}

bool is_generic(std::string_view nick) { return GENERIC_NICKS.count(common::lower_text(common::trim(nick))) > 0; }

// Pushes the object- and array-valued members of an object in member order (skipping
// `except` when given), or the container elements of an array in order. Scalars would be
// dropped when taken, so they are never pushed.
void push_children(std::vector<const json*>& stack, const json& v, const char* except = nullptr)
{
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it)
            if (is_container(it.value()) && !(except && it.key() == except)) stack.push_back(&it.value());
    } else if (v.is_array()) {
        for (const json& item : v)
            if (is_container(item)) stack.push_back(&item);
    }
}

}  // namespace

std::string _better_nick(std::string_view a, std::string_view b)
{
    bool a_generic = is_generic(a), b_generic = is_generic(b);
    if (a_generic && !b_generic) return std::string(b);
    if (b_generic && !a_generic) return std::string(a);
    return std::string(common::count_chars(a) >= common::count_chars(b) ? a : b);
}

std::vector<ChildPart> _child_parts(const json& o)
{
    std::vector<ChildPart> parts;
    const json* children = _member(o, "ChildObjects");
    if (!children || !children->is_array()) return parts;
    for (const json& child : *children) {
        const std::string* url = mesh_url(child);
        if (!url) continue;
        const json& cm = child["CustomMesh"];
        const json* tr = _member(child, "Transform");
        json transform = object_with_room(_TRANSFORM_KEYS.size());
        for (const auto& [key, fallback] : _TRANSFORM_KEYS) {
            const json* v = tr && tr->is_object() ? _member(*tr, key) : nullptr;
            transform[key] = v ? common::copy_json(*v) : json(fallback);
        }
        parts.push_back({*url, text(cm, "ColliderURL"), text(cm, "DiffuseURL"), text(cm, "NormalURL"), color_of(child),
                         std::move(transform)});
    }
    return parts;
}

namespace {

std::string look_key(const std::string& mesh, const std::string& diffuse, const std::string& normal, const json* color)
{
    std::string key = mesh + '\n' + diffuse + '\n' + normal;
    // Colours compare by their numbers: 1 and 1.0 are one colour.
    for (const char* part : {"r", "g", "b"}) {
        const json* v = color ? _member(*color, part) : nullptr;
        key += '\n';
        if (v && v->is_number()) key += common::format_double(v->get<double>());
    }
    return key;
}

}  // namespace

std::string _look_key(const ModelSpec& model)
{
    return look_key(model.mesh.value_or(""), model.diffuse, model.normal, &model.color);
}

std::vector<ModelSpec> walk_meshes(const json& node, ModelKey key)
{
    std::vector<ModelSpec> models;
    std::unordered_map<std::string, std::size_t> index;  // key -> position in models
    std::vector<const json*> stack{&node};
    while (!stack.empty()) {
        const json& v = *stack.back();
        stack.pop_back();
        const std::string* url = v.is_object() ? mesh_url(v) : nullptr;
        if (!url) {
            push_children(stack, v);
            continue;
        }
        std::string nick = _object_nickname(v);
        std::vector<ChildPart> parts = _child_parts(v);
        const json& cm = v["CustomMesh"];
        std::string id = key == ModelKey::look ? look_key(*url, text(cm, "DiffuseURL"), text(cm, "NormalURL"),
                                                          _member(v, "ColorDiffuse"))
                                               : *url;
        auto found = index.find(id);
        if (found != index.end()) {
            ModelSpec& stored = models[found->second];
            stored.nickname = _better_nick(stored.nickname, nick);
            if (!parts.empty() && stored.children.empty()) stored.children = std::move(parts);
        } else {
            ModelSpec model;
            model.nickname = nick;
            model.mesh = *url;
            model.collider = text(cm, "ColliderURL");
            model.diffuse = text(cm, "DiffuseURL");
            model.normal = text(cm, "NormalURL");
            model.color = color_of(v);
            model.children = std::move(parts);
            index.emplace(std::move(id), models.size());
            models.push_back(std::move(model));
        }
        // Its attached sub-objects are its parts (or nothing of ours): never walked.
        push_children(stack, v, "ChildObjects");
    }
    return models;
}

std::vector<json> _embedded_blocks(std::string_view lua)
{
    std::vector<json> blocks;
    for (const auto& m : _OBJECT_JSON_RE.find_all(lua)) {
        std::string block = common::trim(m.group(1));
        if (block.empty() || block[0] != '{') continue;
        try {
            blocks.push_back(common::parse_json(block));
        } catch (const std::exception&) {
            // not an object block, or cut short by a "]]" inside it
        }
    }
    return blocks;
}

std::vector<ModelSpec> parse_embedded_models(std::string_view lua)
{
    std::vector<ModelSpec> kept;
    if (lua.empty() || lua.find("objectJSONs") == std::string_view::npos) return kept;
    std::set<std::pair<std::string, std::string>> keys;
    for (const json& parsed : _embedded_blocks(lua)) {
        for (ModelSpec& model : walk_meshes(parsed)) {
            auto key = std::make_pair(common::lower_text(common::trim(model.nickname)), *model.mesh);
            if (keys.insert(std::move(key)).second) kept.push_back(std::move(model));
        }
    }
    return kept;
}

}  // namespace sources
