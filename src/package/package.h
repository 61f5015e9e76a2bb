// Reading a package back: a faction ZIP, a map bundle or an environment ZIP, opened read-only.
// Nothing here includes Qt; the browser window shows what it gives. Whatever a package
// declares is checked against the bytes it holds before anything is believed or allocated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "common/records.h"

namespace package {

namespace fs = std::filesystem;

// Largest entries read whole: a manifest, a GLB for the preview, an image for display.
// A bigger entry is refused with a message instead of filling the memory.
constexpr std::uint64_t MAX_MANIFEST = std::uint64_t(64) << 20;
constexpr std::uint64_t MAX_ENTRY = std::uint64_t(1) << 30;
// A GLB's JSON chunk: at most this long and nested this deep, checked before it is parsed.
constexpr std::uint64_t MAX_GLB_JSON = std::uint64_t(64) << 20;
constexpr int MAX_GLB_DEPTH = 64;
// All the GLB heads one package's list reads, together.
constexpr std::uint64_t MAX_HEADS = std::uint64_t(256) << 20;
// What the 3D view draws at most: vertices and indices of one model (GL's counts are 32-bit
// signed, and the view keeps its vertex arrays in memory).
constexpr std::uint64_t MAX_DRAW_VERTICES = std::uint64_t(1) << 25;
constexpr std::uint64_t MAX_DRAW_INDICES = std::uint64_t(3) << 25;

using Kind = common::PackageKind;
using ImageKind = common::ImageKind;
// What a model row shows.
enum class Status { converted, untextured, skipped };

struct Entry {
    std::string name;
    std::uint64_t size = 0;  // uncompressed
    bool regular = true;     // a plain file (not a link, a device, a pipe or a folder)
};

// What a GLB tells of itself, each count checked against the bytes present.
struct GlbFacts {
    bool ok = false;             // a GLB whose every drawn accessor fits in its bytes
    std::uint64_t triangles = 0;
    std::string problem;         // French, when !ok
};

// One model of a faction ZIP or a map bundle, whatever became of it.
struct ModelRow {
    std::string label;   // nickname, or the GLB name when it has none
    std::string glb;     // "" for a skipped model
    Status status = Status::converted;
    common::UntexturedReason reason = common::UntexturedReason::unknown;  // untextured
    common::Stage stage = common::Stage::download;                       // skipped
    std::string error;                                                   // skipped: the manifest's message
    std::string entry;   // "models/{glb}" when the ZIP holds it, else ""
    std::uint64_t size = 0;
    std::vector<std::string> missing_parts;  // child parts the conversion could not have ("child0", …)
    GlbFacts facts;
};

struct MappingRow {
    std::string unit, model, confidence;  // model "" when none
    std::size_t variants = 0;
};

struct Piece {
    std::string glb, terrain, nickname;
    double x = 0, y = 0, z = 0, rotation = 0, scale = 1, scale_y = 1, scale_z = 1;
};

struct MapRow {
    std::string name, style, mat;
    double table_x = 0, table_z = 0;
    std::vector<Piece> pieces;
    std::vector<std::pair<std::string, int>> terrains;  // type and count, in order of first piece
};

struct Footprint {  // a terrain model's extent seen from above, in its own frame
    double min_x = 0, max_x = 0, min_z = 0, max_z = 0;
    bool known = false;
};

struct ImageRow {
    ImageKind kind = ImageKind::skybox;
    std::string entry, name, source;
    std::uint64_t size = 0;
};

struct Package {
    fs::path path;
    Kind kind = Kind::faction;
    std::string title;  // the faction's name (its label in older packages), the maps' source, or "Environment"
    std::vector<Entry> entries;
    std::vector<ModelRow> models;
    std::vector<MappingRow> mapping;
    bool has_mapping = false;
    std::vector<MapRow> maps;
    std::vector<std::pair<std::string, Footprint>> footprints;  // GLB name -> footprint (map bundles)
    std::vector<ImageRow> images;
};

// Opens the ZIP read-only and reads its manifest and the heads of its GLB files. Throws
// std::runtime_error with a French message for a missing, damaged or foreign file.
Package read_package(const fs::path& path);

// The whole of one regular entry (at most `limit` bytes). Throws std::runtime_error in French.
std::string read_entry(const fs::path& zip, const std::string& name, std::uint64_t limit = MAX_ENTRY);

// ---- GLB --------------------------------------------------------------------------------

// A GLB flattened for drawing: every triangle primitive placed by its node's world transform.
struct Drawing {
    struct Material {
        float color[4] = {1, 1, 1, 1};
        int image = -1;     // index into images, -1 for none
        float cutoff = -1;  // alpha mask threshold, negative when the material is opaque
        bool double_sided = false;
    };
    struct Batch {
        int material = 0;
        std::vector<float> vertices;  // x y z, nx ny nz, u v
        std::vector<std::uint32_t> indices;
        bool normals = false;  // false: the view computes flat ones
    };
    std::vector<Material> materials;  // the GLB's, then glTF's default material last
    std::vector<std::string> images;  // encoded bytes (PNG, JPEG), "" when not held by the GLB
    std::vector<Batch> batches;
    float min[3] = {0, 0, 0}, max[3] = {0, 0, 0};
    std::uint64_t triangles = 0;
    bool empty() const { return batches.empty(); }
};

// Facts from a GLB's head: its bytes up to and including the binary chunk's header (or the
// whole GLB), `total` being the size of the whole file.
GlbFacts glb_facts(std::string_view head, std::uint64_t total);

// How many bytes of a GLB glb_facts needs, from its first 20 bytes (0 when it is no GLB).
std::uint64_t glb_head_size(std::string_view first20, std::uint64_t total);

// Footprint of a terrain from a GLB's head: node transforms applied to the position bounds
// of its meshes.
Footprint glb_footprint(std::string_view head, std::uint64_t total);

// The whole GLB read for drawing. Buffers and images must live in the GLB itself: a file or
// address named inside it is never opened. Throws std::runtime_error in French.
Drawing read_glb(std::string_view glb);

// Makes a drawing of more than `max_triangles` lighter for display (the model's shape and
// bounds kept); gives the number of triangles now drawn. `triangles` still counts the GLB's.
std::uint64_t simplify(Drawing& drawing, std::uint64_t max_triangles);

// ---- images -------------------------------------------------------------------------------

enum class ImageFormat { unknown, png, jpeg, webp };

// An image's size and coding from its first bytes, without decoding it.
struct ImageHead {
    ImageFormat format = ImageFormat::unknown;
    std::uint32_t width = 0, height = 0;
    bool progressive = false;  // a progressive JPEG: decoders hold all of its coefficients
    bool lossless = false;     // a lossless WebP: decoders hold all of its pixels
    bool alpha = false;        // a lossy WebP with an alpha plane, held whole by decoders
    int components = 0;
    bool known() const { return format != ImageFormat::unknown && width > 0 && height > 0; }
};
ImageHead image_head(std::string_view bytes);

// The memory a decoder needs for the image at 1/`scale` of its size: JPEG decoders scale
// by 1/2, 1/4 or 1/8 while decoding, WebP's by any factor (webp_scaled), PNG's decode
// whole first (but png_scaled).
std::uint64_t decode_bytes(const ImageHead& head, int scale);

// Pixels decoded for display: RGBA, 8 bits a channel, rows top to bottom.
struct Pixels {
    std::uint32_t width = 0, height = 0;
    std::vector<unsigned char> rgba;
};

// A PNG decoded row by row to at most `side` pixels across (each block of f × f pixels
// averaged into one; an interlaced one from its odd rows, f ≥ 2), holding one row of the
// full image at a time. Throws std::runtime_error in French.
Pixels png_scaled(std::string_view bytes, std::uint32_t side);

// A WebP decoded straight to `width` × `height` pixels (libwebp scales while decoding: a lossy
// image costs a few of its rows, a lossless one its whole size). Throws std::runtime_error in
// French.
Pixels webp_scaled(std::string_view bytes, std::uint32_t width, std::uint32_t height);

}  // namespace package
