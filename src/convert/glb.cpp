// GLB writing. tinygltf describes the scene (nodes, meshes, accessors, materials, images);
// the binary chunk is laid out first and filled straight into the output bytes afterwards,
// so the geometry is copied once, from the parts into the file image.
#include "convert/convert.h"

#define TINYGLTF_IMPLEMENTATION
#include "convert/gltf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <tuple>

#include <glm/gtc/quaternion.hpp>

namespace pipeline {

namespace {

constexpr int FLOAT = TINYGLTF_COMPONENT_TYPE_FLOAT;
constexpr std::size_t SLICE = 1 << 16;  // vertices per slice of work spread over the cores

// Rounds up to the next multiple of 4, leaving multiples as they are: 5 gives 8, 8 gives 8.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Where one part's arrays go in the binary chunk (offsets from its start).
struct PartLayout {
    // Offset 0 is a real place in the chunk, so an absent array cannot be told by its offset; the
    // flags below say which offsets mean something.
    std::size_t pos = 0, normal = 0, uv = 0, color = 0, index = 0;
    bool has_normal = false, has_uv = false, has_color = false, wide = false;
};

// The glTF document under construction together with the running length of its binary chunk. Space
// is reserved by view() before any byte exists, so the two must grow together.
struct Layout {
    tinygltf::Model g;
    std::size_t size = 0;  // bytes of the binary chunk so far

    // Reserves room at the end of the chunk and returns the view's index and offset. byteLength
    // stays exact while the running size is padded, so each view starts on a multiple of 4: 6
    // bytes reserved at offset 100 put the next view at 108.
    std::pair<int, std::size_t> view(std::size_t bytes, int target)
    {
        tinygltf::BufferView bv;
        bv.buffer = 0;
        bv.byteOffset = size;
        bv.byteLength = bytes;
        bv.target = target;
        g.bufferViews.push_back(bv);
        const std::size_t offset = size;
        size += align4(bytes);
        return {int(g.bufferViews.size()) - 1, offset};
    }

    // Types the whole of one view, from its first byte. With normalized set, integer components
    // are read as fractions, a byte of 255 meaning 1.0.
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
    throw std::runtime_error("Coordonnées non finies dans le maillage « " + common::printable(part) + " »");
}

// Reserves the part's arrays and records their places in pl without copying geometry.
// fill_geometry later trusts pl, so the part must not change between the two calls. A part without
// vertices or faces throws, since an empty accessor is not valid glTF.
tinygltf::Primitive lay_out_geometry(Layout& L, const PlacedPart& pp, PartLayout& pl)
{
    const Part& p = pp.part;
    const ObjData& o = p.obj;
    const std::size_t k = o.vertex_count();
    if (k == 0 || o.faces.empty()) throw std::runtime_error("Maillage sans géométrie : « " + common::printable(pp.name) + " »");
    tinygltf::Primitive prim;
    prim.mode = TINYGLTF_MODE_TRIANGLES;

    // Exact float bounds of the positions, which also rejects coordinates a float cannot hold.
    struct Range {
        // The bounds start inverted, so the first coordinate replaces both, and merging an
        // untouched Range changes nothing.
        float lo[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                       std::numeric_limits<float>::max()};
        float hi[3] = {-std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                       -std::numeric_limits<float>::max()};
    };
    // One Range per slice lets the workers record bounds without a lock. 70000 vertices make
    // (70000 + 65535) / 65536 = 2 slices, and begin / SLICE below finds the slot.
    std::vector<Range> slices((k + SLICE - 1) / SLICE);
    common::parallel_slices(k, SLICE, [&](std::size_t begin, std::size_t end) {
        Range& r = slices[begin / SLICE];
        for (std::size_t i = begin; i < end; ++i)
            for (int c = 0; c < 3; ++c) {
                // Narrowed by the same conversion as in fill_geometry, so the declared bounds
                // equal the smallest and largest values stored. Bounds taken on the doubles could
                // differ from them by a rounding.
                const float x = float(o.vertices[3 * i + std::size_t(c)]);
                if (!std::isfinite(x)) non_finite(pp.name);
                r.lo[c] = std::min(r.lo[c], x);
                r.hi[c] = std::max(r.hi[c], x);
            }
    });
    Range all;
    for (const Range& r : slices)
        for (int c = 0; c < 3; ++c) {
            all.lo[c] = std::min(all.lo[c], r.lo[c]);
            all.hi[c] = std::max(all.hi[c], r.hi[c]);
        }
    const float* lo = all.lo;
    const float* hi = all.hi;
    auto [pv, poff] = L.view(k * 12, TINYGLTF_TARGET_ARRAY_BUFFER);
    pl.pos = poff;
    const int pa = L.accessor(pv, FLOAT, TINYGLTF_TYPE_VEC3, k);
    // glTF requires min and max on the POSITION accessor; viewers use them to frame and cull the
    // mesh.
    L.g.accessors[std::size_t(pa)].minValues = {lo[0], lo[1], lo[2]};
    L.g.accessors[std::size_t(pa)].maxValues = {hi[0], hi[1], hi[2]};
    prim.attributes["POSITION"] = pa;

    // An array whose length does not match the vertex count is left out, because the attributes of
    // a primitive must all have the same count.
    if (o.has_normals && o.normals.size() == 3 * k) {
        auto [v, off] = L.view(k * 12, TINYGLTF_TARGET_ARRAY_BUFFER);
        pl.normal = off;
        pl.has_normal = true;
        prim.attributes["NORMAL"] = L.accessor(v, FLOAT, TINYGLTF_TYPE_VEC3, k);
    }
    // Coordinates are written for textured parts alone; without a texture nothing would sample
    // them.
    if (p.textured() && o.has_uv && o.uv.size() == 2 * k) {
        auto [v, off] = L.view(k * 8, TINYGLTF_TARGET_ARRAY_BUFFER);
        pl.uv = off;
        pl.has_uv = true;
        prim.attributes["TEXCOORD_0"] = L.accessor(v, FLOAT, TINYGLTF_TYPE_VEC2, k);
    }
    // The tint travels as one RGBA colour per vertex, which is what lets tinted parts of different
    // colours share the single material of material_of.
    if (p.surface == Surface::tinted) {
        auto [v, off] = L.view(k * 4, TINYGLTF_TARGET_ARRAY_BUFFER);
        pl.color = off;
        pl.has_color = true;
        prim.attributes["COLOR_0"] = L.accessor(v, TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE, TINYGLTF_TYPE_VEC4, k, true);
    }
    // 16-bit indices when every index stays below the primitive-restart value 65535.
    const std::size_t n = o.faces.size();
    // 65535 vertices have 65534 as their highest index and stay narrow; one vertex more makes
    // 65535 a possible index and needs 32 bits.
    pl.wide = k > 65535;
    auto [iv, ioff] = L.view(n * (pl.wide ? 4 : 2), TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER);
    pl.index = ioff;
    prim.indices = L.accessor(
        iv, pl.wide ? TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT : TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT,
        TINYGLTF_TYPE_SCALAR, n);
    return prim;
}

// Writes one part's arrays at the places lay_out_geometry reserved. Slices cover disjoint ranges
// of vertices or indices, so they run in parallel without a lock.
void fill_geometry(unsigned char* bin, const Part& p, const PartLayout& pl)
{
    const ObjData& o = p.obj;
    const std::size_t k = o.vertex_count(), n = o.faces.size();
    auto* pos = reinterpret_cast<float*>(bin + pl.pos);
    // When normals or coordinates are absent, this pointer and the next merely point at the
    // chunk's start, where positions may lie; they must not be written through unless the matching
    // flag is set.
    auto* nrm = reinterpret_cast<float*>(bin + pl.normal);
    auto* uv = reinterpret_cast<float*>(bin + pl.uv);
    common::parallel_slices(k, SLICE, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = 3 * begin; i < 3 * end; ++i) pos[i] = float(o.vertices[i]);
        if (pl.has_normal)
            for (std::size_t i = 3 * begin; i < 3 * end; ++i) nrm[i] = float(o.normals[i]);
        // OBJ puts the texture origin at the bottom left, glTF at the top left.
        if (pl.has_uv)
            for (std::size_t i = begin; i < end; ++i) {
                // The flip is done in double before narrowing: 0.25 becomes 0.75. A value that is
                // not finite becomes 0 here, whereas a position of that kind fails the export.
                const float u = float(o.uv[2 * i]), v = float(1.0 - o.uv[2 * i + 1]);
                uv[2 * i] = std::isfinite(u) ? u : 0.0f;
                uv[2 * i + 1] = std::isfinite(v) ? v : 0.0f;
            }
        if (pl.has_color)
            for (std::size_t i = begin; i < end; ++i) std::memcpy(bin + pl.color + 4 * i, p.color.data(), 4);
    });
    // Cut by 3 * SLICE indices, that is SLICE triangles.
    common::parallel_slices(n, 3 * SLICE, [&](std::size_t begin, std::size_t end) {
        if (pl.wide) {
            std::memcpy(bin + pl.index + 4 * begin, o.faces.data() + begin, (end - begin) * 4);
        } else {
            auto* d = reinterpret_cast<std::uint16_t*>(bin + pl.index);
            // The narrowing loses nothing as long as indices lie below the vertex count, which is
            // at most 65535 in this branch.
            for (std::size_t i = begin; i < end; ++i) d[i] = std::uint16_t(o.faces[i]);
        }
    });
}

// What the parts processed so far have already put in the document, so that later parts reuse it.
// The images are borrowed from the parts, which must keep them until their bytes are copied.
struct Materials {
    std::vector<std::pair<const EmbeddedImage*, std::size_t>> images;  // distinct by content, with offsets
    std::vector<std::pair<std::tuple<int, int, bool>, int>> keys;      // (base, normal, cutout) -> material
    int untextured = -1;
};

int texture_of(Layout& L, Materials& m, const EmbeddedImage& img)
{
    for (std::size_t i = 0; i < m.images.size(); ++i) {
        const EmbeddedImage* e = m.images[i].first;
        if (e == &img || (e->mime == img.mime && e->bytes == img.bytes)) return int(i);
    }
    // Target 0 marks a view that holds neither vertex attributes nor indices.
    auto [bv, offset] = L.view(img.bytes.size(), 0);
    tinygltf::Image gi;
    gi.bufferView = bv;
    gi.mimeType = img.mime;
    L.g.images.push_back(gi);
    // All textures share sampler 0, created with the first image so that an untextured model has
    // none.
    if (L.g.samplers.empty()) {
        tinygltf::Sampler s;
        s.magFilter = TINYGLTF_TEXTURE_FILTER_LINEAR;
        s.minFilter = TINYGLTF_TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR;
        s.wrapS = s.wrapT = TINYGLTF_TEXTURE_WRAP_REPEAT;
        L.g.samplers.push_back(s);
    }
    tinygltf::Texture t;
    t.sampler = 0;
    t.source = int(L.g.images.size()) - 1;
    L.g.textures.push_back(t);
    m.images.emplace_back(&img, offset);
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

int material_of(Layout& L, Materials& m, const Part& p)
{
    // A part marked textured but lacking its base image also lands here, and its normal map and
    // cutout flag are then ignored.
    if (!p.textured() || !p.base_color) {
        // glTF's default material is fully metallic, which renders tints and plain parts
        // nearly black; they share one matte white material instead.
        if (m.untextured < 0) {
            L.g.materials.push_back(base_material());
            m.untextured = int(L.g.materials.size()) - 1;
        }
        return m.untextured;
    }
    const int base = texture_of(L, m, *p.base_color);
    const int normal = p.normal_map ? texture_of(L, m, *p.normal_map) : -1;
    // The cutout flag is part of the key: two parts with the same diffuse, one of them masked,
    // share a texture but get two materials.
    const auto key = std::make_tuple(base, normal, p.cutout);
    for (const auto& [k, index] : m.keys)
        if (k == key) return index;
    tinygltf::Material mat = base_material();
    mat.pbrMetallicRoughness.baseColorTexture.index = base;
    if (normal >= 0) mat.normalTexture.index = normal;
    if (p.cutout) {
        mat.alphaMode = "MASK";
        // Texels below the cutoff are discarded: alpha 127 (0.498) disappears, alpha 128 (0.502)
        // is drawn fully opaque.
        mat.alphaCutoff = 0.5;
        mat.doubleSided = true;
    }
    L.g.materials.push_back(mat);
    m.keys.emplace_back(key, int(L.g.materials.size()) - 1);
    return int(L.g.materials.size()) - 1;
}

// Fields equal to the identity are omitted, as glTF assumes the same defaults. The rotation must
// be pure, since a quaternion cannot carry scale or reflection.
void set_trs(tinygltf::Node& node, const PlacedPart& pp)
{
    if (pp.translation != glm::dvec3(0.0)) node.translation = {pp.translation.x, pp.translation.y, pp.translation.z};
    if (pp.rotation != glm::dmat3(1.0)) {
        const glm::dquat q = glm::normalize(glm::quat_cast(pp.rotation));
        // glTF orders a quaternion x, y, z, w, and requires unit length, hence the normalisation
        // above.
        node.rotation = {q.x, q.y, q.z, q.w};
    }
    if (pp.scale != glm::dvec3(1.0)) node.scale = {pp.scale.x, pp.scale.y, pp.scale.z};
}

// Writes the low byte first whatever the machine's own order, as GLB integers are little-endian.
// The caller guarantees four bytes at that position.
void put_u32(common::Bytes& out, std::size_t at, std::uint32_t v)
{
    const unsigned char b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    std::memcpy(out.data() + at, b, 4);
}

}  // namespace

// Works in two passes because the JSON precedes the binary chunk in the file yet must state the
// offsets and sizes inside it. The model is consumed: its parts are left without geometry.
common::Bytes export_glb(Model&& model)
{
    Layout L;
    tinygltf::Model& g = L.g;
    g.asset.version = "2.0";
    g.asset.generator = "Tesselbox";
    Materials mats;
    std::vector<PartLayout> layouts(model.parts.size());

    // Pass 1: the document, with every array's place in the binary chunk.
    tinygltf::Scene scene;
    // The root must be pushed before any part, as the scene and the loop below refer to it as node
    // 0.
    if (model.scene) {
        tinygltf::Node root;
        root.name = "root";
        g.nodes.push_back(root);
        scene.nodes.push_back(0);
    }
    for (std::size_t i = 0; i < model.parts.size(); ++i) {
        const PlacedPart& pp = model.parts[i];
        tinygltf::Mesh mesh;
        mesh.name = pp.name;
        tinygltf::Primitive prim = lay_out_geometry(L, pp, layouts[i]);
        prim.material = material_of(L, mats, pp.part);
        mesh.primitives.push_back(std::move(prim));
        g.meshes.push_back(std::move(mesh));

        tinygltf::Node node;
        node.name = pp.name;
        node.mesh = int(g.meshes.size()) - 1;
        set_trs(node, pp);
        g.nodes.push_back(std::move(node));
        const int idx = int(g.nodes.size()) - 1;
        // Under a root, part i is node i + 1 and hangs from node 0; without one, part i is node i
        // and is listed in the scene itself.
        if (model.scene)
            g.nodes[0].children.push_back(idx);
        else
            scene.nodes.push_back(idx);
    }
    g.scenes.push_back(std::move(scene));
    g.defaultScene = 0;

    // The JSON chunk: tinygltf writes the document; the one buffer, which lives in the
    // binary chunk, is declared here since tinygltf only sizes buffers from data it holds.
    std::string json_text;
    {
        std::ostringstream os;
        tinygltf::TinyGLTF writer;
        // The last two arguments ask for compact text and for plain JSON rather than a GLB
        // container, so the stream can be parsed again just below.
        if (!writer.WriteGltfSceneToStream(&g, os, false, false)) throw std::runtime_error("Écriture GLB impossible");
        nlohmann::json doc = nlohmann::json::parse(os.str());
        // Views refer to buffer 0, so exactly one buffer is declared. It has no uri, which in a
        // GLB means the binary chunk. A model without parts has no buffer and no such chunk.
        if (L.size > 0) doc["buffers"] = nlohmann::json::array({{{"byteLength", L.size}}});
        json_text = doc.dump();
    }
    const std::size_t json_len = align4(json_text.size());
    // A 12-byte file header, then 8 bytes of header before each chunk. With 1004 bytes of JSON and
    // 5000 of binary data: 12 + 8 + 1004 + 8 + 5000 = 6032.
    const std::size_t total = 12 + 8 + json_len + (L.size > 0 ? 8 + L.size : 0);
    // GLB lengths are 32-bit. Checking the total before allocating also covers both chunk lengths,
    // which are smaller.
    if (total > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("Modèle trop volumineux pour un fichier GLB");

    // Pass 2: the file image, every byte written: padding is zero in the binary chunk and
    // spaces in the JSON.
    common::Bytes out(total);
    common::prefault(out.data(), total);  // written whole below: one call instead of a fault per page
    std::memcpy(out.data(), "glTF", 4);
    put_u32(out, 4, 2);
    put_u32(out, 8, std::uint32_t(total));
    // A chunk's length counts its padding but not its own 8-byte header.
    put_u32(out, 12, std::uint32_t(json_len));
    std::memcpy(out.data() + 16, "JSON", 4);
    std::memcpy(out.data() + 20, json_text.data(), json_text.size());
    std::fill(out.begin() + long(20 + json_text.size()), out.begin() + long(20 + json_len), ' ');
    if (L.size > 0) {
        const std::size_t at = 20 + json_len;
        put_u32(out, at, std::uint32_t(L.size));
        std::memcpy(out.data() + at + 4, "BIN\0", 4);
        auto* bin = reinterpret_cast<unsigned char*>(out.data() + at + 8);
        // Clears the gap between a view's exact end and the next view, such as the 2 bytes after a
        // single triangle's 6 bytes of 16-bit indices. The copies below do not touch these gaps.
        for (const tinygltf::BufferView& v : g.bufferViews)
            std::memset(bin + v.byteOffset + v.byteLength, 0, align4(v.byteLength) - v.byteLength);
        for (const auto& [img, offset] : mats.images) std::memcpy(bin + offset, img->bytes.data(), img->bytes.size());
        for (std::size_t i = 0; i < model.parts.size(); ++i) {
            fill_geometry(bin, model.parts[i].part, layouts[i]);
            // The geometry is in the file image now; give its memory back before the next part.
            model.parts[i].part.obj = ObjData{};
        }
    }
    return out;
}

}  // namespace pipeline
