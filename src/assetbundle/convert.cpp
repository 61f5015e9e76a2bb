// Asset bundle to GLB: every mesh of a MeshFilter or a SkinnedMeshRenderer becomes one part,
// placed by the matrix of its GameObject's Transform relative to the prefab's root, mirrored in
// X (Unity is left-handed) with its windings reversed, and textured with the main texture of its
// renderer's first material. Of a LODGroup only the first level's renderers make parts;
// GameObjects switched off (or under one switched off) make none, as the game shows none.
//
// A skinned mesh is taken in its bind pose: its vertices as stored, placed by its renderer's
// Transform. The bind poses are the bones' world-to-local matrices times the renderer's
// local-to-world one at binding time, so as long as the bones stand where they were bound
// (as prefabs store them) skinning puts every vertex exactly there.
#include "assetbundle/assetbundle.h"
#include "common/transform.h"
#include "convert/convert.h"

#include <set>

namespace assetbundle {

namespace {

// Depth at which a chain of parent transforms stops (a loop, or a hostile chain).
constexpr int MAX_PARENT_DEPTH = 256;

double num(const json& v, const char* key, double fallback)
{
    if (!v.is_object()) return fallback;
    auto it = v.find(key);
    return it != v.end() && it->is_number() ? it->get<double>() : fallback;
}

const json& field(const json& v, const char* key)
{
    static const json null;
    if (!v.is_object()) return null;
    auto it = v.find(key);
    return it == v.end() ? null : *it;
}

// The references of a GameObject's components, in stored order: items are {"component": ref}
// or, in older files, [class id, ref] pairs. Unity names the list "m_Component".
std::vector<const json*> components_of(const json& go)
{
    std::vector<const json*> out;
    const json& list = field(go, "m_Component").is_array() ? field(go, "m_Component") : field(go, "m_Components");
    if (!list.is_array()) return out;
    for (const json& item : list) {
        if (item.is_object() && item.contains("component")) out.push_back(&item["component"]);
        else if (item.is_array() && item.size() == 2) out.push_back(&item[1]);
        else if (item.is_object() && item.contains("m_PathID")) out.push_back(&item);
    }
    return out;
}

// Texture slots of a material as (name, environment); names may be plain strings or
// {"name": string} records.
std::vector<std::pair<std::string, const json*>> slots_of(const json& material)
{
    std::vector<std::pair<std::string, const json*>> out;
    const json& envs = field(field(material, "m_SavedProperties"), "m_TexEnvs");
    auto name_of = [](const json& n) -> std::string {
        if (n.is_string()) return n.get<std::string>();
        const json& inner = field(n, "name");
        return inner.is_string() ? inner.get<std::string>() : std::string();
    };
    if (envs.is_object()) {
        for (auto it = envs.begin(); it != envs.end(); ++it) out.emplace_back(it.key(), &it.value());
    } else if (envs.is_array()) {
        for (const json& pair : envs)
            if (pair.is_array() && pair.size() == 2) out.emplace_back(name_of(pair[0]), &pair[1]);
    }
    return out;
}

// The texture object that gives a GameObject its base colour, if any.
std::optional<ReadObject> main_texture_ref(LoadedBundle& lb, const ReadObject& go)
{
    try {
        for (const json* ref : components_of(*go.value)) {
            const ReadObject comp = follow(lb, go.asset->file, *ref);
            if (comp.asset->type != "MeshRenderer" && comp.asset->type != "SkinnedMeshRenderer") continue;
            const json& mats = field(*comp.value, "m_Materials");
            if (!mats.is_array() || mats.empty()) return std::nullopt;
            const ReadObject mat = follow(lb, comp.asset->file, mats[0]);
            const json* other = nullptr;
            for (const auto& [name, env] : slots_of(*mat.value)) {
                const json& tex = field(*env, "m_Texture");
                if (path_id_of(tex) == 0) continue;
                if (name == "_MainTex" || name == "_BaseMap") return follow(lb, mat.asset->file, tex);
                if (!other) other = &tex;
            }
            if (other) return follow(lb, mat.asset->file, *other);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<pipeline::Image> decode_rgb(const LoadedBundle& lb, const ReadObject& tex)
{
    try {
        pipeline::Image img = decode_texture(lb, tex.asset->file, *tex.value);
        pipeline::to_rgb(img);
        return img;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

glm::dmat4 world(LoadedBundle& lb, const ReadObject& tr, std::map<std::pair<int, std::int64_t>, glm::dmat4>& cache,
                 int depth)
{
    const std::int64_t pid = _pid(tr);
    const std::pair<int, std::int64_t> key(tr.asset ? tr.asset->file : -1, pid);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    glm::dmat4 m = _local_trs(*tr.value);
    const json& father = field(*tr.value, "m_Father");
    if (path_id_of(father) == 0) {
        // The prefab's root: where it stands is the placing object's business, not the model's;
        // its rotation and scale stay (they turn a Blender export upright, at its size).
        m[3] = glm::dvec4(0.0, 0.0, 0.0, 1.0);
    } else {
        try {
            if (depth >= MAX_PARENT_DEPTH) throw std::runtime_error("chaîne de parents trop longue");
            const ReadObject parent = follow(lb, tr.asset->file, father);
            if (_pid(parent) == pid) throw std::runtime_error("transformation parente d'elle-même");
            m = world(lb, parent, cache, depth + 1) * m;
        } catch (const std::exception&) {
        }
    }
    cache[key] = m;
    return m;
}

// The renderers that LODGroups list only past their first level: the lower-detail copies of a
// model, which are left out. (file, path id) of each.
std::set<std::pair<int, std::int64_t>> later_lod_renderers(LoadedBundle& lb)
{
    std::set<std::pair<int, std::int64_t>> first, later;
    for (std::size_t i = 0; i < lb.objects.size(); ++i) {
        if (lb.objects[i].type != "LODGroup") continue;
        ReadObject group;
        try {
            group = read_object(lb, lb.objects[i]);
        } catch (const std::exception&) {  // unreadable: every level stays, as without a group
            continue;
        }
        const json& lods = field(*group.value, "m_LODs");
        if (!lods.is_array()) continue;
        for (std::size_t level = 0; level < lods.size(); ++level) {
            const json& renderers = field(lods[level], "renderers");
            if (!renderers.is_array()) continue;
            for (const json& r : renderers) {
                try {
                    const ReadObject renderer = follow(lb, group.asset->file, field(r, "renderer"));
                    (level == 0 ? first : later).emplace(renderer.asset->file, renderer.asset->path_id);
                } catch (const std::exception&) {  // an empty or dangling slot hides nothing
                }
            }
        }
    }
    for (const auto& key : first) later.erase(key);
    return later;
}

// Whether one of the GameObject's components is in `renderers`.
bool has_one_of(LoadedBundle& lb, const ReadObject& go, const std::set<std::pair<int, std::int64_t>>& renderers)
{
    for (const json* ref : components_of(*go.value)) {
        const ReadObject comp = follow(lb, go.asset->file, *ref);
        if (renderers.count({comp.asset->file, comp.asset->path_id})) return true;
    }
    return false;
}

// Whether the GameObject and every one above it are switched on. The prefab's root does not
// count: whoever places the model switches it on. An unreadable level counts as switched on, as
// an unreadable parent counts as no parent in placing.
bool active(LoadedBundle& lb, const ReadObject& go)
{
    ReadObject at = go;
    for (int depth = 0; depth < MAX_PARENT_DEPTH; ++depth) {
        try {
            const auto tr = _transform_of(lb, at);
            if (!tr || path_id_of(field(*tr->value, "m_Father")) == 0) return true;
            const json& on = field(*at.value, "m_IsActive");
            if ((on.is_boolean() && !on.get<bool>()) || (on.is_number() && on.get<double>() == 0)) return false;
            const ReadObject father = follow(lb, tr->asset->file, field(*tr->value, "m_Father"));
            at = follow(lb, father.asset->file, field(*father.value, "m_GameObject"));
        } catch (const std::exception&) {
            return true;
        }
    }
    return true;
}

// A mesh to turn into a part: where its value tree is (or which built-in mesh it is), how it is
// placed, what textures it.
struct MeshItem {
    int file = 0;
    const json* mesh = nullptr;
    std::int64_t builtin = 0;  // path id in Unity's built-in resources, when mesh is null
    glm::dmat4 place{1.0};
    int texture = -1;  // index in the textures found, or none
};

// The mesh a renderer's reference names: in a loaded file, or one of Unity's built-in meshes.
// A mesh in a file that is not loaded fails, naming that file.
MeshItem mesh_of(LoadedBundle& lb, int from_file, const json& ref)
{
    const std::string external = external_of(lb, from_file, ref);
    if (external == BUILTIN_RESOURCES) {
        const std::int64_t id = path_id_of(ref);
        if (!builtin_mesh(id)) throw std::runtime_error("maillage intégré de Unity inconnu : " + std::to_string(id));
        MeshItem item;
        item.builtin = id;
        return item;
    }
    if (!external.empty() && file_of(lb, from_file, ref) < 0)
        throw std::runtime_error("maillage d'un fichier externe absent : " + external);
    const ReadObject mesh = follow(lb, from_file, ref);
    return MeshItem{mesh.asset->file, mesh.value};
}

// The part of one mesh: placed, mirrored, its windings reversed, its normals made from its faces.
pipeline::ObjData placed_mesh(const LoadedBundle& lb, const MeshItem& item)
{
    pipeline::ObjData obj = item.mesh ? mesh_obj(lb, item.file, *item.mesh) : *builtin_mesh(item.builtin);
    if (obj.empty()) return obj;
    const glm::dmat4& m = item.place;
    auto& v = obj.vertices;
    for (std::size_t k = 0; k + 2 < v.size(); k += 3) {
        const glm::dvec4 p = m * glm::dvec4(v[k], v[k + 1], v[k + 2], 1.0);
        v[k] = -p.x;
        v[k + 1] = p.y;
        v[k + 2] = p.z;
    }
    for (std::size_t k = 0; k + 2 < obj.faces.size(); k += 3) std::swap(obj.faces[k], obj.faces[k + 2]);
    obj.normals.clear();
    obj.has_normals = false;
    pipeline::_fill_normals(obj);
    return obj;
}

bool convert(LoadedBundle& lb, const fs::path& out_glb)
{
    // First the object graph, which reads value trees into the bundle as it goes: the meshes,
    // their placement and their textures.
    std::map<std::pair<int, std::int64_t>, glm::dmat4> cache;
    std::vector<MeshItem> meshes;
    std::vector<ReadObject> textures;
    std::map<std::pair<int, std::int64_t>, int> texture_index;
    const auto lower_lods = later_lod_renderers(lb);
    for (std::size_t i = 0; i < lb.objects.size(); ++i) {
        // A MeshFilter names its mesh for the GameObject's MeshRenderer; a SkinnedMeshRenderer
        // names its own.
        const std::string& type = lb.objects[i].type;
        if (type != "MeshFilter" && type != "SkinnedMeshRenderer") continue;
        const ReadObject holder = read_object(lb, lb.objects[i]);
        const json& mesh_ref = field(*holder.value, "m_Mesh");
        if (path_id_of(mesh_ref) == 0) continue;
        const int file = holder.asset->file;
        const ReadObject go = follow(lb, file, field(*holder.value, "m_GameObject"));
        if (!lower_lods.empty() && has_one_of(lb, go, lower_lods)) continue;
        if (!active(lb, go)) continue;
        MeshItem item = mesh_of(lb, file, mesh_ref);
        if (const auto tr = _transform_of(lb, go)) item.place = world(lb, *tr, cache, 0);
        if (const auto tex = main_texture_ref(lb, go)) {
            const auto [it, fresh] =
                texture_index.emplace(std::make_pair(tex->asset->file, tex->asset->path_id), int(textures.size()));
            if (fresh) textures.push_back(*tex);
            item.texture = it->second;
        }
        meshes.push_back(item);
    }

    // Then the work proper on all cores: each mesh, then each texture that a mesh with texture
    // coordinates uses.
    std::vector<pipeline::ObjData> objs(meshes.size());
    common::parallel_for(meshes.size(), [&](std::size_t i) { objs[i] = placed_mesh(lb, meshes[i]); });
    const auto wants_texture = [&](std::size_t i) {
        return meshes[i].texture >= 0 && objs[i].has_uv && objs[i].uv.size() / 2 == objs[i].vertex_count() &&
               !objs[i].empty();
    };
    std::vector<char> used(textures.size(), 0);
    for (std::size_t i = 0; i < meshes.size(); ++i)
        if (wants_texture(i)) used[std::size_t(meshes[i].texture)] = 1;
    std::vector<std::shared_ptr<const pipeline::EmbeddedImage>> encoded(textures.size());
    common::parallel_for(textures.size(), [&](std::size_t t) {
        if (!used[t]) return;
        if (const auto img = decode_rgb(lb, textures[t]))
            encoded[t] = std::make_shared<const pipeline::EmbeddedImage>(pipeline::EmbeddedImage{
                pipeline::encode_png(img->pixels.data(), img->width, img->height, 3), "image/png"});
    });

    pipeline::Model model;
    model.scene = true;
    bool textured = false;
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        pipeline::ObjData& obj = objs[i];
        if (obj.empty()) continue;
        pipeline::Part part;
        const int t = meshes[i].texture;
        if (wants_texture(i) && encoded[std::size_t(t)]) {
            part.surface = pipeline::Surface::textured;
            part.base_color = encoded[std::size_t(t)];
            textured = true;
        } else {
            obj.uv.clear();
            obj.has_uv = false;
        }
        part.obj = std::move(obj);
        const std::string name = "part" + std::to_string(model.parts.size());
        model.parts.push_back(pipeline::PlacedPart{name, std::move(part)});
    }
    if (model.parts.empty()) throw std::runtime_error("AssetBundle sans maillage exploitable");
    common::write_file(out_glb, pipeline::export_glb(std::move(model)));
    return textured;
}

}  // namespace

glm::dmat4 _quat_to_mat(const json& q)
{
    return glm::dmat4(common::rotation_matrix(num(q, "x", 0), num(q, "y", 0), num(q, "z", 0), num(q, "w", 1)));
}

glm::dmat4 _local_trs(const json& tr)
{
    const json& q = field(tr, "m_LocalRotation");
    const json& s = field(tr, "m_LocalScale");
    const json& t = field(tr, "m_LocalPosition");
    return common::trs_matrix({num(t, "x", 0), num(t, "y", 0), num(t, "z", 0)},
                              common::rotation_matrix(num(q, "x", 0), num(q, "y", 0), num(q, "z", 0), num(q, "w", 1)),
                              {num(s, "x", 1), num(s, "y", 1), num(s, "z", 1)});
}

glm::dmat4 _world(LoadedBundle& lb, const ReadObject& tr, std::map<std::pair<int, std::int64_t>, glm::dmat4>& cache)
{
    return world(lb, tr, cache, 0);
}

std::int64_t _pid(const ReadObject& obj) { return obj.asset ? obj.asset->path_id : 0; }

std::optional<ReadObject> _transform_of(LoadedBundle& lb, const ReadObject& go)
{
    for (const json* ref : components_of(*go.value)) {
        const ReadObject comp = follow(lb, go.asset->file, *ref);
        if (comp.asset->type == "Transform") return comp;
    }
    return std::nullopt;
}

std::optional<pipeline::Image> _main_texture(LoadedBundle& lb, const ReadObject& go)
{
    const auto tex = main_texture_ref(lb, go);
    return tex ? decode_rgb(lb, *tex) : std::nullopt;
}

bool bundle_to_glb(LoadedBundle& lb, const fs::path& out_glb)
{
    try {
        return convert(lb, out_glb);
    } catch (const common::json::exception&) {
        corrupt("champ d'objet inattendu");
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("AssetBundle trop grand pour la mémoire disponible");
    }
}

bool bundle_to_glb(const fs::path& bundle_path, const fs::path& out_glb, const fs::path& shared)
{
    LoadedBundle lb = [&] {
        try {
            LoadedBundle loaded = load_bundle(bundle_path);
            if (!shared.empty()) {
                try {
                    add_shared(loaded, common::read_file(shared));
                } catch (const std::bad_alloc&) {
                    throw;
                } catch (const std::exception& e) {
                    throw std::runtime_error(std::string("Bundle secondaire illisible : ") + e.what());
                }
            }
            return loaded;
        } catch (const std::bad_alloc&) {
            throw std::runtime_error("AssetBundle trop grand pour la mémoire disponible");
        }
    }();
    return bundle_to_glb(lb, out_glb);
}

}  // namespace assetbundle
