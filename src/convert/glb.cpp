// GLB writing: one buffer holding every attribute, index list and embedded image.
#include "convert/convert.h"

#define TINYGLTF_IMPLEMENTATION
#include "convert/gltf.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <tuple>
#include <limits>
#include <streambuf>

#include <glm/gtc/quaternion.hpp>

namespace pipeline {

namespace {

constexpr int FLOAT = TINYGLTF_COMPONENT_TYPE_FLOAT;

std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Appends bytes to a string reserved once to the final size.
struct StringSink : std::streambuf {
    std::string& out;
    explicit StringSink(std::string& s) : out(s) {}
    std::streamsize xsputn(const char* p, std::streamsize n) override
    {
        out.append(p, std::size_t(n));
        return n;
    }
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) out.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
};

struct Writer {
    tinygltf::Model g;
    std::vector<unsigned char>& buf;

    explicit Writer(std::vector<unsigned char>& b) : buf(b) {}

    // A buffer view over `size` bytes appended to the buffer (4-byte aligned); returns its
    // index and a pointer to the bytes to fill.
    std::pair<int, unsigned char*> view(std::size_t size, int target)
    {
        const std::size_t offset = buf.size();
        buf.resize(offset + align4(size));
        tinygltf::BufferView bv;
        bv.buffer = 0;
        bv.byteOffset = offset;
        bv.byteLength = size;
        bv.target = target;
        g.bufferViews.push_back(bv);
        return {int(g.bufferViews.size()) - 1, buf.data() + offset};
    }

    int accessor(int view, int component, int type, std::size_t count, bool normalized = false)
    {
        tinygltf::Accessor a;
        a.bufferView = view;
        a.componentType = component;
        a.type = type;
        a.count = count;
        a.normalized = normalized;
        g.accessors.push_back(a);
        return int(g.accessors.size()) - 1;
    }
};

[[noreturn]] void non_finite(const std::string& part)
{
    throw std::runtime_error("Coordonnées non finies dans le maillage « " + part + " »");
}

std::size_t part_bytes(const Part& p)
{
    const std::size_t k = p.obj.vertex_count();
    std::size_t n = align4(k * 12) * 2 + align4(p.obj.faces.size() * (k <= 65535 ? 2 : 4));
    if (p.textured()) n += align4(k * 8);
    if (p.surface == Surface::tinted) n += align4(k * 4);
    return n;
}

tinygltf::Primitive write_geometry(Writer& w, const PlacedPart& pp)
{
    const Part& p = pp.part;
    const ObjData& o = p.obj;
    const std::size_t k = o.vertex_count();
    tinygltf::Primitive prim;
    prim.mode = TINYGLTF_MODE_TRIANGLES;

    {  // positions, with exact float bounds
        auto [bv, dst] = w.view(k * 12, TINYGLTF_TARGET_ARRAY_BUFFER);
        float lo[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                       std::numeric_limits<float>::max()};
        float hi[3] = {-lo[0], -lo[1], -lo[2]};
        float* f = reinterpret_cast<float*>(dst);
        for (std::size_t i = 0; i < 3 * k; ++i) {
            const float x = float(o.vertices[i]);
            if (!std::isfinite(x)) non_finite(pp.name);
            f[i] = x;
            const int c = int(i % 3);
            lo[c] = std::min(lo[c], x);
            hi[c] = std::max(hi[c], x);
        }
        const int acc = w.accessor(bv, FLOAT, TINYGLTF_TYPE_VEC3, k);
        w.g.accessors[acc].minValues = {lo[0], lo[1], lo[2]};
        w.g.accessors[acc].maxValues = {hi[0], hi[1], hi[2]};
        prim.attributes["POSITION"] = acc;
    }
    if (o.has_normals && o.normals.size() == 3 * k) {
        auto [bv, dst] = w.view(k * 12, TINYGLTF_TARGET_ARRAY_BUFFER);
        float* f = reinterpret_cast<float*>(dst);
        for (std::size_t i = 0; i < 3 * k; ++i) f[i] = float(o.normals[i]);
        prim.attributes["NORMAL"] = w.accessor(bv, FLOAT, TINYGLTF_TYPE_VEC3, k);
    }
    if (p.textured() && o.has_uv && o.uv.size() == 2 * k) {
        auto [bv, dst] = w.view(k * 8, TINYGLTF_TARGET_ARRAY_BUFFER);
        float* f = reinterpret_cast<float*>(dst);
        // OBJ puts the texture origin at the bottom left, glTF at the top left.
        for (std::size_t i = 0; i < k; ++i) {
            const float u = float(o.uv[2 * i]), v = float(1.0 - o.uv[2 * i + 1]);
            f[2 * i] = std::isfinite(u) ? u : 0.0f;
            f[2 * i + 1] = std::isfinite(v) ? v : 0.0f;
        }
        prim.attributes["TEXCOORD_0"] = w.accessor(bv, FLOAT, TINYGLTF_TYPE_VEC2, k);
    }
    if (p.surface == Surface::tinted) {
        auto [bv, dst] = w.view(k * 4, TINYGLTF_TARGET_ARRAY_BUFFER);
        for (std::size_t i = 0; i < k; ++i) std::memcpy(dst + 4 * i, p.color.data(), 4);
        prim.attributes["COLOR_0"] =
            w.accessor(bv, TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE, TINYGLTF_TYPE_VEC4, k, true);
    }
    {  // indices in the loaded order; 16 bits when every index fits below the restart value
        const std::size_t n = o.faces.size();
        if (k <= 65535) {
            auto [bv, dst] = w.view(n * 2, TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER);
            auto* d = reinterpret_cast<std::uint16_t*>(dst);
            for (std::size_t i = 0; i < n; ++i) d[i] = std::uint16_t(o.faces[i]);
            prim.indices = w.accessor(bv, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT, TINYGLTF_TYPE_SCALAR, n);
        } else {
            auto [bv, dst] = w.view(n * 4, TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER);
            std::memcpy(dst, o.faces.data(), n * 4);
            prim.indices = w.accessor(bv, TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT, TINYGLTF_TYPE_SCALAR, n);
        }
    }
    return prim;
}

struct Materials {
    std::vector<const EmbeddedImage*> images;  // distinct by content, in image order
    std::vector<std::pair<std::tuple<int, int, bool>, int>> keys;  // (base, normal, cutout) -> material
    int untextured = -1;
};

int texture_of(Writer& w, Materials& m, const EmbeddedImage& img)
{
    for (std::size_t i = 0; i < m.images.size(); ++i)
        if (m.images[i] == &img || (m.images[i]->mime == img.mime && m.images[i]->bytes == img.bytes)) return int(i);
    auto [bv, dst] = w.view(img.bytes.size(), 0);
    std::memcpy(dst, img.bytes.data(), img.bytes.size());
    tinygltf::Image gi;
    gi.bufferView = bv;
    gi.mimeType = img.mime;
    w.g.images.push_back(gi);
    if (w.g.samplers.empty()) {
        tinygltf::Sampler s;
        s.magFilter = TINYGLTF_TEXTURE_FILTER_LINEAR;
        s.minFilter = TINYGLTF_TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR;
        s.wrapS = s.wrapT = TINYGLTF_TEXTURE_WRAP_REPEAT;
        w.g.samplers.push_back(s);
    }
    tinygltf::Texture t;
    t.sampler = 0;
    t.source = int(w.g.images.size()) - 1;
    w.g.textures.push_back(t);
    m.images.push_back(&img);
    return int(m.images.size()) - 1;
}

tinygltf::Material base_material()
{
    tinygltf::Material mat;
    mat.pbrMetallicRoughness.baseColorFactor = {1.0, 1.0, 1.0, 1.0};
    mat.pbrMetallicRoughness.metallicFactor = 0.0;
    mat.pbrMetallicRoughness.roughnessFactor = 0.9;
    return mat;
}

int material_of(Writer& w, Materials& m, const Part& p)
{
    if (!p.textured() || !p.base_color) {
        // glTF's default material is fully metallic, which renders tints and plain parts
        // nearly black; they share one matte white material instead.
        if (m.untextured < 0) {
            w.g.materials.push_back(base_material());
            m.untextured = int(w.g.materials.size()) - 1;
        }
        return m.untextured;
    }
    const int base = texture_of(w, m, *p.base_color);
    const int normal = p.normal_map ? texture_of(w, m, *p.normal_map) : -1;
    const auto key = std::make_tuple(base, normal, p.cutout);
    for (const auto& [k, index] : m.keys)
        if (k == key) return index;
    tinygltf::Material mat = base_material();
    mat.pbrMetallicRoughness.baseColorTexture.index = base;
    if (normal >= 0) mat.normalTexture.index = normal;
    if (p.cutout) {
        mat.alphaMode = "MASK";
        mat.alphaCutoff = 0.5;
        mat.doubleSided = true;
    }
    w.g.materials.push_back(mat);
    m.keys.emplace_back(key, int(w.g.materials.size()) - 1);
    return int(w.g.materials.size()) - 1;
}

void set_trs(tinygltf::Node& node, const PlacedPart& pp)
{
    if (pp.translation != glm::dvec3(0.0)) node.translation = {pp.translation.x, pp.translation.y, pp.translation.z};
    if (pp.rotation != glm::dmat3(1.0)) {
        glm::dquat q = glm::normalize(glm::quat_cast(pp.rotation));
        node.rotation = {q.x, q.y, q.z, q.w};
    }
    if (pp.scale != glm::dvec3(1.0)) node.scale = {pp.scale.x, pp.scale.y, pp.scale.z};
}

}  // namespace

std::string export_glb(Model&& model)
{
    std::size_t total = 0;
    for (const PlacedPart& pp : model.parts) total += part_bytes(pp.part);
    std::vector<const EmbeddedImage*> seen;
    for (const PlacedPart& pp : model.parts)
        for (const auto* img : {pp.part.base_color.get(), pp.part.normal_map.get()})
            if (img && std::find(seen.begin(), seen.end(), img) == seen.end()) {
                seen.push_back(img);
                total += align4(img->bytes.size());
            }
    if (total > std::numeric_limits<std::uint32_t>::max() - (std::size_t(1) << 24))
        throw std::runtime_error("Modèle trop volumineux pour un fichier GLB");

    tinygltf::Model* g = nullptr;
    std::vector<unsigned char> bin;
    bin.reserve(total);
    Writer w(bin);
    g = &w.g;
    g->asset.version = "2.0";
    g->asset.generator = "Tesselbox";
    Materials mats;

    tinygltf::Scene scene;
    if (model.scene) {
        tinygltf::Node root;
        root.name = "root";
        g->nodes.push_back(root);
        scene.nodes.push_back(0);
    }
    for (PlacedPart& pp : model.parts) {
        tinygltf::Mesh mesh;
        mesh.name = pp.name;
        tinygltf::Primitive prim = write_geometry(w, pp);
        prim.material = material_of(w, mats, pp.part);
        mesh.primitives.push_back(std::move(prim));
        g->meshes.push_back(std::move(mesh));

        tinygltf::Node node;
        node.name = pp.name;
        node.mesh = int(g->meshes.size()) - 1;
        set_trs(node, pp);
        g->nodes.push_back(std::move(node));
        const int idx = int(g->nodes.size()) - 1;
        if (model.scene)
            g->nodes[0].children.push_back(idx);
        else
            scene.nodes.push_back(idx);
        // The geometry is in the buffer now; give its memory back before the next part.
        pp.part.obj = ObjData{};
    }
    g->scenes.push_back(std::move(scene));
    g->defaultScene = 0;

    tinygltf::Buffer buffer;
    buffer.data = std::move(bin);
    g->buffers.push_back(std::move(buffer));

    std::string out;
    out.reserve(g->buffers[0].data.size() + 64 * 1024);
    StringSink sink(out);
    std::ostream os(&sink);
    tinygltf::TinyGLTF writer;
    if (!writer.WriteGltfSceneToStream(g, os, false, true)) throw std::runtime_error("Écriture GLB impossible");
    return out;
}

}  // namespace pipeline
