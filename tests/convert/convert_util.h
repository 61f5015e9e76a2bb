// Helpers of the mesh conversion tests: small images encoded with the reference libraries,
// geometry built in memory, and GLB files read back with tinygltf.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/convert.h"
#include "convert/gltf.h"
#include "support/images.h"

namespace convert_test {

using pipeline::ObjData;

// The arrays and flags of a mesh (a mesh's claim on the budget is not copied).
inline ObjData copied(const ObjData& o)
{
    ObjData c;
    c.vertices = o.vertices;
    c.faces = o.faces;
    c.uv = o.uv;
    c.normals = o.normals;
    c.has_uv = o.has_uv;
    c.has_normals = o.has_normals;
    return c;
}

using testing_support::jpeg;
using testing_support::palette_png;
using testing_support::pixels;
using testing_support::png;
using testing_support::webp_lossless_rgb;
using testing_support::webp_lossless_rgba;

// A w*h RGBA image, opaque grey, whose first `transparent` pixels have alpha `alpha`.
inline std::vector<std::uint8_t> rgba_with_alpha(int w, int h, int transparent, std::uint8_t alpha)
{
    int seen = 0;
    return pixels(w, h, 4, [&](int x, int y, std::uint8_t* p) {
        p[0] = std::uint8_t(x);
        p[1] = std::uint8_t(y);
        p[2] = 100;
        p[3] = seen++ < transparent ? alpha : 255;
    });
}

// A unit quad in the XY plane: 4 vertices, 2 triangles, UVs and (optionally) normals.
inline ObjData quad(bool uv = true, bool normals = true)
{
    ObjData o;
    o.vertices = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    o.faces = {0, 1, 2, 0, 2, 3};
    if (uv) {
        o.uv = {0, 0, 1, 0, 1, 1, 0, 1};
        o.has_uv = true;
    }
    if (normals) {
        o.normals = {0, 0, 2, 0, 0, 1, 0, 0, 1, 0, 0, 1};
        o.has_normals = true;
    }
    return o;
}

// The box [x0,x1]×[y0,y1]×[z0,z1] as 8 shared corners and 12 triangles.
inline ObjData box(double x0, double x1, double y0, double y1, double z0, double z1)
{
    ObjData o;
    for (int i = 0; i < 8; ++i) {
        o.vertices.push_back(i & 1 ? x1 : x0);
        o.vertices.push_back(i & 2 ? y1 : y0);
        o.vertices.push_back(i & 4 ? z1 : z0);
    }
    o.faces = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
               2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    return o;
}

// Writes an ObjData as OBJ text (v, vt, vn and f with matching indices).
inline std::string obj_text(const ObjData& o)
{
    std::string s;
    char line[160];
    for (std::size_t i = 0; i < o.vertex_count(); ++i) {
        std::snprintf(line, sizeof line, "v %.17g %.17g %.17g\n", o.vertices[3 * i], o.vertices[3 * i + 1],
                      o.vertices[3 * i + 2]);
        s += line;
    }
    if (o.has_uv)
        for (std::size_t i = 0; i < o.vertex_count(); ++i) {
            std::snprintf(line, sizeof line, "vt %.17g %.17g\n", o.uv[2 * i], o.uv[2 * i + 1]);
            s += line;
        }
    if (o.has_normals)
        for (std::size_t i = 0; i < o.vertex_count(); ++i) {
            std::snprintf(line, sizeof line, "vn %.17g %.17g %.17g\n", o.normals[3 * i], o.normals[3 * i + 1],
                          o.normals[3 * i + 2]);
            s += line;
        }
    for (std::size_t f = 0; f < o.faces.size(); f += 3) {
        s += "f";
        for (int c = 0; c < 3; ++c) {
            const std::string i = std::to_string(o.faces[f + c] + 1);
            s += " " + i;
            if (o.has_uv || o.has_normals) s += "/" + (o.has_uv ? i : "");
            if (o.has_normals) s += "/" + i;
        }
        s += "\n";
    }
    return s;
}

// ---- reading GLB files back ----

struct LoadedImage {
    std::string mime;
    std::string bytes;
};

inline bool keep_image_bytes(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
                             const unsigned char* bytes, int size, void*)
{
    image->image.assign(bytes, bytes + size);  // encoded bytes, kept as they are
    image->width = image->height = 1;
    return true;
}

inline tinygltf::Model load_glb(const std::string& bytes)
{
    tinygltf::TinyGLTF loader;
    loader.SetImageLoader(keep_image_bytes, nullptr);
    tinygltf::Model model;
    std::string err, warn;
    bool ok = loader.LoadBinaryFromMemory(&model, &err, &warn, reinterpret_cast<const unsigned char*>(bytes.data()),
                                          unsigned(bytes.size()));
    EXPECT_TRUE(ok) << err;
    return model;
}

// Accessor values as doubles (normalised integers divided out only when asked not to).
inline std::vector<double> read_accessor(const tinygltf::Model& m, int index)
{
    const tinygltf::Accessor& a = m.accessors.at(std::size_t(index));
    const tinygltf::BufferView& bv = m.bufferViews.at(std::size_t(a.bufferView));
    const unsigned char* p = m.buffers.at(std::size_t(bv.buffer)).data.data() + bv.byteOffset + a.byteOffset;
    const int comps = tinygltf::GetNumComponentsInType(std::uint32_t(a.type));
    std::vector<double> out;
    for (std::size_t i = 0; i < a.count * std::size_t(comps); ++i) {
        switch (a.componentType) {
        case TINYGLTF_COMPONENT_TYPE_FLOAT: {
            float f;
            std::memcpy(&f, p + 4 * i, 4);
            out.push_back(f);
            break;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: out.push_back(p[i]); break;
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
            std::uint16_t v;
            std::memcpy(&v, p + 2 * i, 2);
            out.push_back(v);
            break;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
            std::uint32_t v;
            std::memcpy(&v, p + 4 * i, 4);
            out.push_back(v);
            break;
        }
        default: ADD_FAILURE() << "unexpected component type " << a.componentType;
        }
    }
    return out;
}

inline const tinygltf::Node* node_named(const tinygltf::Model& m, const std::string& name)
{
    for (const auto& n : m.nodes)
        if (n.name == name) return &n;
    return nullptr;
}

inline std::string image_bytes(const tinygltf::Model& m, int texture)
{
    const tinygltf::Image& img = m.images.at(std::size_t(m.textures.at(std::size_t(texture)).source));
    return std::string(img.image.begin(), img.image.end());
}

}  // namespace convert_test
