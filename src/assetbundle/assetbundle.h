// Unity asset bundle -> GLB, and the bundle reader beneath it, layer by layer:
// container.cpp (UnityFS blocks and nodes), serialized.cpp (serialized file, type trees, object
// table), values.cpp (an object's bytes as an ordered value tree, references), mesh.cpp (Mesh as
// arrays and OBJ), texture.cpp (Texture2D as an RGBA image), convert.cpp (the GLB).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glm/mat4x4.hpp>

#include "common/common.h"

namespace pipeline {
struct Image;
struct ObjData;
}

namespace assetbundle {

namespace fs = std::filesystem;
using common::json;

// Limits that no real bundle comes near; past them the input is refused, never allocated.
constexpr std::uint64_t MAX_BUNDLE_BYTES = std::uint64_t(1) << 30;  // decompressed size of all blocks
constexpr std::uint32_t MAX_BLOCK_INFO_BYTES = 64u << 20;           // decompressed block and node table
constexpr int MAX_TYPE_DEPTH = 64;                                  // nesting of a type tree
constexpr std::uint64_t MAX_VALUE_ITEMS = std::uint64_t(1) << 22;   // array items read into one value tree
constexpr int MAX_TEXTURE_SIDE = 16384;

// ---- bounded reading ----------------------------------------------------------------------

// "AssetBundle corrompu : {what}".
[[noreturn]] void corrupt(const std::string& what);

// Reads numbers and strings from a byte range; every read is checked against its end.
struct Cursor {
    std::string_view bytes;
    std::size_t pos = 0;
    bool big_endian = false;

    std::size_t left() const { return bytes.size() - pos; }
    void need(std::uint64_t n) const
    {
        if (n > left()) corrupt("lecture hors des données");
    }
    void skip(std::uint64_t n)
    {
        need(n);
        pos += std::size_t(n);
    }
    void align(std::size_t to)
    {
        const std::size_t p = (pos + to - 1) / to * to;
        pos = p <= bytes.size() ? p : bytes.size();
    }
    std::string_view take(std::uint64_t n)
    {
        need(n);
        std::string_view s = bytes.substr(pos, std::size_t(n));
        pos += std::size_t(n);
        return s;
    }
    template <class T>
    T get()
    {
        need(sizeof(T));
        unsigned char b[sizeof(T)];
        std::memcpy(b, bytes.data() + pos, sizeof(T));
        pos += sizeof(T);
        if (big_endian)
            for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
        T v;
        std::memcpy(&v, b, sizeof(T));
        return v;
    }
    std::string cstring(std::size_t limit = 4096);  // up to a NUL byte, which is skipped
};

// ---- container ----------------------------------------------------------------------------

struct BundleNode {
    std::string path;
    std::uint64_t offset = 0, size = 0;  // within Bundle::data
    std::uint32_t flags = 0;             // 4: a serialized file
};

struct Bundle {
    std::uint32_t format = 0;
    std::string unity_version, unity_revision;
    std::string data;  // every block decompressed, end to end
    std::vector<BundleNode> nodes;
    common::MemoryClaim claim;  // data's share of the memory budget

    std::string_view bytes_of(const BundleNode& n) const { return std::string_view(data).substr(n.offset, n.size); }
    const BundleNode* find(std::string_view path) const;  // by path, or by the last part of it
};

// The UnityFS container in `bytes`. Throws with a French message on anything malformed.
Bundle read_bundle(std::string_view bytes);
// The same, taking over `bytes`: a bundle of stored blocks keeps them where they are.
Bundle read_bundle(std::string&& bytes);

// ---- serialized file ---------------------------------------------------------------------

struct TypeNode {
    std::string type, name;
    std::int32_t byte_size = 0;
    std::uint8_t level = 0;
    std::uint8_t flags = 0;      // 1: array
    std::uint32_t meta = 0;      // 0x4000: aligned to 4 bytes after the value
    std::uint32_t end = 0;       // index one past the node's last descendant
};

struct SerializedType {
    std::int32_t class_id = 0;
    std::vector<TypeNode> tree;  // pre-order; empty when the file carries no type tree
};

struct ObjectInfo {
    std::int64_t path_id = 0;
    std::uint64_t offset = 0, size = 0;  // within SerializedFile::bytes
    std::int32_t type = 0;               // index into types
    std::int32_t class_id = 0;
};

struct SerializedFile {
    std::uint32_t version = 0;
    bool big_endian = false;
    std::string unity_version;
    std::vector<SerializedType> types;
    std::vector<ObjectInfo> objects;
    std::vector<std::string> externals;  // file names referenced by m_FileID 1, 2, ...
    std::string_view bytes;              // the whole file
};

SerializedFile read_serialized(std::string_view bytes);

// Unity's class names of the classes this program meets ("Mesh" for 43); "" when unknown.
std::string class_name(std::int32_t class_id);

// ---- value trees and references ----------------------------------------------------------

// One object of a loaded bundle.
struct Asset {
    std::int64_t path_id = 0;
    std::string type;       // type name ("MeshFilter")
    int file = 0;           // index into LoadedBundle::files
    std::size_t index = 0;  // index into that file's objects
};

// A bundle ready to be read: its objects in stored order, with value trees read on demand.
// Value trees may also be placed in `values` directly (objects that have no file behind them).
// Bundles loaded beside it (a mod's shared material bundle) add their serialized files and
// objects after its own, so that references by file name reach them.
struct LoadedBundle {
    Bundle bundle;
    std::vector<std::unique_ptr<Bundle>> shared;  // the bundles added by add_shared, in order
    std::vector<SerializedFile> files;
    std::vector<std::string> file_names;  // node path of each file
    std::vector<Asset> objects;
    std::map<std::pair<int, std::int64_t>, json> values;  // (file, path id) -> value tree
    std::map<std::pair<int, std::int64_t>, std::size_t> index;  // (file, path id) -> objects[i], built on use
    std::size_t indexed = 0;                                       // objects.size() when index was built
};

LoadedBundle load_bundle(const fs::path& path);
LoadedBundle load_bundle_bytes(std::string bytes);
// Loads a second bundle beside lb (the game loads a mod's "secondary" bundle so): its files
// and objects come after lb's own.
void add_shared(LoadedBundle& lb, std::string bytes);

// Unity's file of built-in resources, where its built-in meshes (cube, sphere...) live.
constexpr std::string_view BUILTIN_RESOURCES = "library/unity default resources";

// The value tree of an object: a JSON object of its fields in stored order. Numbers are
// numbers, strings strings, byte arrays and typeless data binary, other arrays arrays, maps
// arrays of [key, value] pairs. References are {"m_FileID", "m_PathID"}.
json read_value(const SerializedFile& file, const ObjectInfo& object);

// The object behind a reference {"m_FileID", "m_PathID"} seen in an object of `from_file`,
// with its value tree; fails when the reference is null or leads outside the bundle.
struct ReadObject {
    const Asset* asset = nullptr;
    const json* value = nullptr;
};
ReadObject read_object(LoadedBundle& lb, const Asset& asset);
ReadObject follow(LoadedBundle& lb, int from_file, const json& pptr);
std::int64_t path_id_of(const json& pptr);  // 0 when the field is not a reference
// The name of the external file a reference seen in `from_file` leads into, lower-cased as
// listed ("library/unity default resources"); "" for a reference within that file.
std::string external_of(const LoadedBundle& lb, int from_file, const json& pptr);
// The loaded file a reference seen in `from_file` leads into, -1 when that file is not loaded.
int file_of(const LoadedBundle& lb, int from_file, const json& pptr);

// Bytes of a resource node ("archive:/CAB-.../CAB-....resS") at offset, size.
std::string_view resource_bytes(const LoadedBundle& lb, const std::string& path, std::uint64_t offset,
                                std::uint64_t size);

// ---- exporters ---------------------------------------------------------------------------

// A Mesh decoded, in Unity's own local frame. Every number is the vertex format's value rounded
// to a float, 0 when that is not finite.
struct MeshArrays {
    std::size_t vertex_count = 0;
    common::RawVector<float> positions;    // 3 per vertex
    common::RawVector<float> uv;           // 2 per vertex: the first texture coordinates; empty when absent
    common::RawVector<float> normals;      // 3 per vertex; empty when absent
    std::vector<std::uint32_t> triangles;  // 3 per triangle; a quad (a, b, c, d) gives (a, b, c), (a, c, d)
};
MeshArrays decode_mesh(const LoadedBundle& lb, int file, const json& mesh);

// The Mesh as Wavefront OBJ text: "v", "vt" (when present), "vn" (when present) and one "f" per
// triangle, every number written as the shortest text of its float.
std::string export_obj(const LoadedBundle& lb, int file, const json& mesh);

// The Mesh as the OBJ reader reads its OBJ text, without the text: one vertex per index that a
// triangle uses, in first-use order, with the same triangles; the numbers are the floats that
// the text spells out. Empty when the mesh has no triangle.
pipeline::ObjData mesh_obj(const LoadedBundle& lb, int file, const json& mesh);

// Unity's built-in mesh of that path id in its built-in resources (cube, sphere, cylinder,
// capsule, plane, quad) with Unity's sizes, normals and texture coordinates, in Unity's frame
// and windings like a Mesh of a bundle; nothing for another path id.
std::optional<pipeline::ObjData> builtin_mesh(std::int64_t path_id);

// The Texture2D as an RGBA image (rows top to bottom). Throws with a French message for a
// format this reader does not decode.
pipeline::Image decode_texture(const LoadedBundle& lb, int file, const json& texture);

// ---- conversion ---------------------------------------------------------------------------

// Writes out_glb from the bundle; returns true when some part got a texture. Throws on failure.
// `shared`, when given, is the bundle the mod loads beside it (its materials, textures, meshes).
bool bundle_to_glb(const fs::path& bundle_path, const fs::path& out_glb, const fs::path& shared = {});
// The same over a bundle already loaded (or built by hand).
bool bundle_to_glb(LoadedBundle& lb, const fs::path& out_glb);

glm::dmat4 _quat_to_mat(const json& q);
glm::dmat4 _local_trs(const json& tr);
glm::dmat4 _world(LoadedBundle& lb, const ReadObject& tr, std::map<std::pair<int, std::int64_t>, glm::dmat4>& cache);
std::int64_t _pid(const ReadObject& obj);
std::optional<ReadObject> _transform_of(LoadedBundle& lb, const ReadObject& go);
std::optional<pipeline::Image> _main_texture(LoadedBundle& lb, const ReadObject& go);

}  // namespace assetbundle
