// Helpers of the asset-bundle tests: bundles built by hand as value trees (objects with no file
// behind them), in the shapes Unity stores, for the cases the real bundles do not show.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assetbundle/assetbundle.h"
#include "convert/convert.h"

namespace bundle_test {

using assetbundle::json;

inline json ref(std::int64_t id) { return json{{"m_FileID", 0}, {"m_PathID", id}}; }
inline json vec3(double x, double y, double z) { return json{{"x", x}, {"y", y}, {"z", z}}; }
inline json quat(double x, double y, double z, double w) { return json{{"x", x}, {"y", y}, {"z", z}, {"w", w}}; }

template <class T>
void append(std::vector<std::uint8_t>& out, T v)
{
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
}

// A Mesh value tree (Unity 2019 layout, one stream of floats) from positions, optional texture
// coordinates and triangles.
inline json mesh(const std::vector<float>& xyz, const std::vector<float>& uv, const std::vector<std::uint16_t>& tris)
{
    const std::size_t n = xyz.size() / 3;
    json channels = json::array();
    for (int k = 0; k < 14; ++k) {
        int dim = 0, offset = 0;
        if (k == 0) dim = 3;
        if (k == 4 && !uv.empty()) dim = 2, offset = 12;
        channels.push_back({{"stream", 0}, {"offset", offset}, {"format", 0}, {"dimension", dim}});
    }
    std::vector<std::uint8_t> data, index;
    for (std::size_t i = 0; i < n; ++i) {
        for (int d = 0; d < 3; ++d) append(data, xyz[3 * i + std::size_t(d)]);
        if (!uv.empty())
            for (int d = 0; d < 2; ++d) append(data, uv[2 * i + std::size_t(d)]);
    }
    for (std::uint16_t t : tris) append(index, t);
    json sub = {{"firstByte", 0}, {"indexCount", tris.size()}, {"topology", 0}, {"baseVertex", 0},
                {"firstVertex", 0}, {"vertexCount", n}};
    return json{{"m_Name", "mesh"},
                {"m_SubMeshes", json::array({sub})},
                {"m_IndexFormat", 0},
                {"m_IndexBuffer", json::binary(index)},
                {"m_VertexData", {{"m_VertexCount", n}, {"m_Channels", channels}, {"m_DataSize", json::binary(data)}}}};
}

// One triangle in the XY plane, corners (0,0,0), (1,0,0), (0,1,0).
inline json triangle(bool uv = true)
{
    return mesh({0, 0, 0, 1, 0, 0, 0, 1, 0}, uv ? std::vector<float>{0, 0, 1, 0, 0, 1} : std::vector<float>{}, {0, 1, 2});
}

// A 1x1 RGBA32 texture of one colour.
inline json texture(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    return json{{"m_Name", "tex"}, {"m_Width", 1}, {"m_Height", 1}, {"m_TextureFormat", 4},
                {"image data", json::binary({r, g, b, 255})}};
}

inline json transform_value(json pos, json rot, json scale, std::int64_t father = 0)
{
    return json{{"m_LocalRotation", rot}, {"m_LocalPosition", pos}, {"m_LocalScale", scale}, {"m_Father", ref(father)}};
}

inline json game_object(const std::vector<std::int64_t>& components)
{
    json list = json::array();
    for (std::int64_t c : components) list.push_back({{"component", ref(c)}});
    return json{{"m_Component", list}, {"m_Name", "go"}};
}

// Material texture slots as stored: a list of [name, {"m_Texture": ref}] pairs.
inline json material(const std::vector<std::pair<std::string, std::int64_t>>& slots)
{
    json envs = json::array();
    for (const auto& [name, id] : slots) envs.push_back(json::array({name, {{"m_Texture", ref(id)}}}));
    return json{{"m_SavedProperties", {{"m_TexEnvs", envs}}}};
}

// A bundle of hand-made objects, stored in the order added.
struct Built {
    assetbundle::LoadedBundle lb;
    Built() { lb.bundle.unity_revision = "2019.1.0f2"; }
    Built& add(std::int64_t id, const std::string& type, json value)
    {
        lb.objects.push_back(assetbundle::Asset{id, type, 0, 0});
        lb.values[{0, id}] = std::move(value);
        return *this;
    }
};

// The mesh's arrays built in memory against the OBJ reader's reading of `obj_file` (the mesh's
// OBJ text): same triangles, same vertices in the same order, the same numbers to the float.
inline void expect_same_obj(const pipeline::ObjData& mem, const std::filesystem::path& obj_file)
{
    const pipeline::ObjData text = pipeline::_parse_obj(obj_file);
    EXPECT_EQ(mem.faces, text.faces);
    EXPECT_EQ(mem.has_uv, text.has_uv);
    EXPECT_EQ(mem.has_normals, text.has_normals);
    auto floats = [](const common::RawVector<double>& v) { return std::vector<float>(v.begin(), v.end()); };
    EXPECT_EQ(floats(mem.vertices), floats(text.vertices));
    EXPECT_EQ(floats(mem.uv), floats(text.uv));
    EXPECT_EQ(floats(mem.normals), floats(text.normals));
}

}  // namespace bundle_test
