// Mesh conversion: download a model's files, read OBJ, build surfaces, assemble the parts and
// write one GLB. Model folder layout: model.<ext>, collider.<ext>, diffuse.<ext>, normal.<ext>,
// child{idx}.<ext>, child{idx}_diffuse.<ext>, bundle.<ext>, meta.json.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "common/common.h"
#include "common/records.h"

namespace pipeline {

namespace fs = std::filesystem;
using common::json;
using common::ModelEntry;
using common::ModelSpec;

// ---- download ---------------------------------------------------------------------------

// Rewrites every numbered cloud host of config.cdn_cloud_domain (and http on the canonical
// host) to https://{config.cdn_canonical_host}.
std::string normalize_url(const std::string& url, const common::Config& config);

// "jpg", "png", "webp", "obj" from a file's first bytes, or nothing.
std::optional<std::string> sniff_ext(std::string_view head);

// Whether bytes begin as a JPEG, PNG or WebP image does.
bool sniff_image(std::string_view head);

// Which witness of a downloaded file decides its extension first.
enum class ExtRule {
    url_first,            // a model's files: the URL's obj/png/jpg/jpeg/webp, else the sniffed kind
    image_content_first,  // images only: the image kind of the bytes, else the URL's png/jpg/jpeg/webp
};

// The extension a downloaded file is stored under by `rule`, else `fallback`; always lower
// case, "jpeg" never.
std::string choose_ext(std::string_view url, std::string_view head, ExtRule rule, const std::string& fallback);

// Downloads url (rewritten by normalize_url) into dest_noext + "." + ext; nothing for an empty
// url. Throws common::HttpError (status kept) or std::runtime_error. `origin`, when given, says
// where the body came from (the content cache, a stale copy of it…).
std::optional<fs::path> fetch(const std::string& url, const fs::path& dest_noext, const std::string& fallback_ext,
                              const common::Config& config, common::BodyOrigin* origin = nullptr);

// One file by the retry rule: the game's cache first with the job's cache_first, else after
// the attempts; up to `attempts` fetches, a permanent failure (404, 410, too big, a refused
// address) ending them at once. Nothing for an empty URL; throws the last failure. A file
// taken from the game's cache is told to the job ("cache local : {url}"), and so is a stale copy
// of the content cache used because the server could not be reached (_report_origin).
std::optional<fs::path> fetch_with_attempts(const std::string& url, const fs::path& dest_noext,
                                            const std::string& fallback_ext, int attempts,
                                            const common::JobContext& job);

// One optional file: up to three attempts, a permanent failure stops at once. A file not had
// makes the warning "⚠ {base} non téléchargé : {error}"; only a LocalFailure is thrown.
void _opt_fetch(const std::string& url, const fs::path& folder, const std::string& base, const std::string& fallback_ext,
                const common::JobContext& job);

// The model's download set (three passes) and the repair of misnamed images. Throws the last
// failure when every mesh attempt failed.
void _download_mesh_assets(const ModelSpec& m, const fs::path& folder, const common::JobContext& job);

// One file of a model's download set: its URL as the ModelSpec writes it ("" when none), its
// name in the model folder without extension, its fallback extension.
struct AssetSlot {
    std::string url, base, fallback_ext;
};
// The files _download_mesh_assets fetches, in its order: mesh, collider, diffuse, normal, then
// each child's mesh and diffuse.
std::vector<AssetSlot> _asset_slots(const ModelSpec& m);

// The line "{url} : serveur injoignable, copie du cache utilisée" for a body the content cache
// gave in place of a server that could not be reached (BodyOrigin::stale); nothing otherwise.
void _report_origin(const std::string& url, common::BodyOrigin origin, const common::Reporter& report);

// Extension of a fetched file: the URL's own (".jpeg" read as "jpg"), else the sniffed kind of
// its first bytes, else the fallback.
std::string _fetch_ext(const std::string& url, std::string_view head, const std::string& fallback_ext);

// ---- the game's own cache ------------------------------------------------------------------
// Tabletop Simulator keeps every file it has loaded under Mods/Models, Mods/Images and
// Mods/Assetbundles of its data folder, named after the URL. Downloads use it when the network
// fails, or before the network with the configuration's cache_first. It is only ever read.

// A URL's cached name without extension: its letters and digits (Unicode ones included) in
// order, every other character dropped.
std::string cache_name(const std::string& url);

// The cached file of a URL in the game's folder of `config`, named after the URL as written or
// as rewritten: a non-empty regular file whose real path lies in one of the cache folders, or
// nothing (always, without a game folder).
std::optional<fs::path> cache_lookup(const std::string& url, const common::Config& config);

// The cached file copied to dest_noext.<ext>, the extension chosen as for a download; nothing
// when the cache has no such file or the copy fails. Reports the line "cache local : {url}".
std::optional<fs::path> _fetch_cached(const std::string& url, const fs::path& dest_noext,
                                      const std::string& fallback_ext, const common::JobContext& job);

// The bytes of the cached file, or nothing. Reports the line "cache local : {url}".
std::optional<std::string> _read_cached(const std::string& url, const common::JobContext& job);

// ---- OBJ reader ---------------------------------------------------------------------------

// Indexed triangles: one output vertex per distinct corner triple, in first-use order.
struct ObjData {
    common::RawVector<double> vertices;  // 3 per vertex
    std::vector<std::uint32_t> faces;    // 3 per triangle, 0-based, file winding
    common::RawVector<double> uv;        // 2 per vertex (OBJ convention) when has_uv
    common::RawVector<double> normals;   // 3 per vertex, as written, when has_normals
    bool has_uv = false;
    bool has_normals = false;
    common::MemoryClaim claim;  // the budget's share for the arrays, as long as they live (read files)
    bool empty() const { return faces.empty(); }  // no triangle: "none" for all four values
    std::size_t vertex_count() const { return vertices.size() / 3; }
    std::uint64_t bytes() const
    {
        return (vertices.size() + uv.size() + normals.size()) * sizeof(double) + faces.size() * sizeof(std::uint32_t);
    }
};

// Throws std::runtime_error naming the problem. What the reading holds is claimed in the
// memory budget as it grows (three times the file's size ahead, waiting for room), and the
// result's arrays stay claimed while it lives; a file needing more than the whole budget fails. A big file is read in pieces of about `piece`
// bytes on all cores (0: chosen from the file's size); the result is the same for any cut.
ObjData _parse_obj(const fs::path& path, std::size_t piece = 0);

// The names at the head of an OBJ file (lines 0 to last_line, ends LF, CRLF or CR), each byte
// read as one Latin-1 character: the .blend name of the last "# ... OBJ File: '...'" comment,
// and every "mtllib " and "o "/"g " name, trimmed, in file order (repeats and empty names
// kept). Never fails: a missing or unreadable file gives what was read before.
struct ObjHead {
    std::string blend;
    std::vector<std::string> mtllibs;
    std::vector<std::string> objects;
};
ObjHead _read_obj_head(const fs::path& path, std::uint64_t last_line);

struct ObjMeta {
    std::string blend;                 // source .blend name, "" when none
    std::vector<std::string> mtllibs;  // distinct, in order of first appearance
};
ObjMeta _obj_meta(const fs::path& path);  // never fails

// File name (not path) of base + one of .png .jpg .jpeg .webp, in that order, or nothing.
std::optional<std::string> _find(const fs::path& folder, const std::string& base);

// ---- images -------------------------------------------------------------------------------

enum class ImageFormat { jpeg, png, webp };

// A decoded image, 8 bits per channel, rows top to bottom. channels is 3 (the source has no
// transparency) or 4 (RGBA, alpha 255 where the source is opaque).
struct Image {
    int width = 0, height = 0, channels = 0;
    common::RawVector<std::uint8_t> pixels;  // big ones on huge pages, given back when freed
    ImageFormat format = ImageFormat::png;
    bool cmyk = false;         // JPEG stored as CMYK/YCCK (converted here to RGB)
    int png_color_type = -1;   // PNG colour type of the source, -1 for other formats
    bool png_trns = false;     // PNG with a tRNS chunk
    common::MemoryClaim claim;  // the pixels' share of the memory budget
};

// Decodes JPEG, PNG or WebP by content (the file name plays no part). The pixels are claimed
// in the memory budget once the header is read (the decoding may wait for room), and stored
// as the decoder produces them. Throws std::runtime_error with a French message on anything
// else, on corrupt data, or on an image larger than the whole budget.
Image decode_image(std::string_view bytes);

// Whether a JPEG is stored as CMYK or YCCK. Checks it as decode_image does, every byte read,
// at a fraction of the cost: it is decoded at an eighth of its size.
bool _jpeg_is_cmyk(std::string_view bytes);

// Image as RGB (alpha dropped) or RGBA (alpha 255 added), in place.
void to_rgb(Image& img);
void to_rgba(Image& img);

// PNG of 3 (RGB) or 4 (RGBA) channel pixels, tuned for speed over size.
std::string encode_png(const std::uint8_t* pixels, int width, int height, int channels);

// Encoded bytes ready to embed in a GLB.
struct EmbeddedImage {
    std::string bytes;
    std::string mime;  // "image/png" or "image/jpeg"
};

// ---- parts and surfaces ------------------------------------------------------------------

enum class Surface { plain, tinted, textured };

// One loaded part: geometry exactly as read, one unit normal per vertex, one surface.
struct Part {
    ObjData obj;                                      // obj.normals always filled (unit length)
    Surface surface = Surface::plain;
    std::array<std::uint8_t, 4> color{255, 255, 255, 255};  // tinted: the colour of every vertex
    bool cutout = false;                              // textured: alpha-masked, double-sided
    std::shared_ptr<const EmbeddedImage> base_color;  // textured
    std::shared_ptr<const EmbeddedImage> normal_map;  // textured, optional
    bool textured() const { return surface == Surface::textured; }
};

// Decoded diffuse images by file content, so that parts sharing a texture decode it once.
struct TextureCache {
    struct Entry {
        bool cutout = false;
        std::shared_ptr<const EmbeddedImage> image;
    };
    std::vector<std::pair<std::string, Entry>> entries;  // (source bytes, result)
};

// Unit vertex normals: the file's normals normalised; where absent, zero or not finite, the
// area-weighted normal of the adjacent faces (0, 1, 0 when that is zero too).
void _fill_normals(ObjData& obj);

// One part from its OBJ file (nothing when the file holds no triangle), with its optional
// diffuse image, tint (raw ColorDiffuse value) and normal map.
std::optional<Part> _load_part(const fs::path& obj_path, const std::optional<fs::path>& diffuse,
                               const json& color = nullptr, const std::optional<fs::path>& normal_map = std::nullopt,
                               TextureCache* cache = nullptr);
// The same from geometry already read.
std::optional<Part> _make_part(ObjData obj, const std::optional<fs::path>& diffuse, const json& color = nullptr,
                               const std::optional<fs::path>& normal_map = std::nullopt,
                               TextureCache* cache = nullptr);

// ---- GLB -----------------------------------------------------------------------------------

// A part placed in the model: p -> translation + rotation * (scale * p).
struct PlacedPart {
    std::string name;  // node and mesh name
    Part part;
    glm::dvec3 translation{0.0};
    glm::dmat3 rotation{1.0};  // a pure rotation
    glm::dvec3 scale{1.0};
};

// A single mesh (one part, one node) or a scene (a root node holding one node per part).
struct Model {
    std::vector<PlacedPart> parts;
    bool scene = false;
};

// Size along X, Y, Z and lowest Y over every vertex under its placement; zeros when the
// model has no vertex.
std::array<double, 3> _extents(const Model& model);
double _min_y(const Model& model);

// The model as GLB bytes. Geometry is released part by part while the buffer is filled.
// Throws std::runtime_error (non-finite coordinates, model too large for a GLB).
common::Bytes export_glb(Model&& model);

// ---- assembly -----------------------------------------------------------------------------

// Characters of a nickname kept in a package: far beyond any real name, short enough that a
// file whose names are megabytes long still makes a manifest every reader takes.
constexpr std::size_t MAX_NICKNAME = 1000;

// The ModelSpec's nickname as a package keeps it: cut to MAX_NICKNAME characters.
std::string nickname_of(const ModelSpec& m);

struct ChildEntry {
    fs::path part_file;                // child{idx}.obj
    std::optional<fs::path> diffuse;   // image lookup of child{idx}_diffuse
    json color;                        // raw ColorDiffuse (null when none)
    json transform = json::object();   // ChildPart transform record
    int idx = 0;                       // position in the ModelSpec's children
};

struct ConvertResult {
    bool textured = false;
    std::array<double, 3> bbox{0, 0, 0};
    double miny = 0;
};

// Has the GLB's bytes while its file is being written: an export deflates them for its ZIP
// meanwhile, rather than reading the file back.
using GlbSink = std::function<void(std::string_view glb)>;

// One model: downloads, writes meta.json, converts. Returns its ModelEntry (with its measures
// and the child parts it lost) or throws common::StagedFailure (download / convert); other
// failures leave without a stage.
// With the content cache on, a model whose files, fields and bake rotation were converted
// before is taken from the cache (same bytes) instead of converted; `from_cache` says so.
// What the downloads have to say goes to the job's reporter. `whole_key`, when given, receives
// the key under which the model may be kept whole (_remember_whole_model): "" unless each of
// its files is the body the cache keeps fresh for its URL and none failed.
ModelEntry download_and_convert_mesh(const ModelSpec& m, const fs::path& folder, const fs::path& glb_dir,
                                     const common::JobContext& job, double bake_rx = 0.0, double bake_rz = 0.0,
                                     const GlbSink& on_glb = {}, bool* from_cache = nullptr,
                                     std::string* whole_key = nullptr);

// Version of the conversion: change it whenever a GLB made from the same inputs would differ,
// so that models kept in the cache are made again.
constexpr const char* CONVERTER_VERSION = "2026.12.19-1";

// The cache key of a model's conversion: the converter's version, the bake rotation, the
// ModelSpec fields the conversion reads, and the name and bytes of every file of its folder
// (whose SHA-256 go to `file_hashes`, by name without extension, when given).
std::string _conversion_key(const ModelSpec& m, const fs::path& folder, double bake_rx, double bake_rz,
                            std::map<std::string, std::string>* file_hashes = nullptr);

// A model taken whole from the content cache, before anything is downloaded: when the cache
// holds every file of its download set fresh (nothing to ask) and the model made from those
// files, kept by _remember_whole_model. Its ModelEntry (as download_and_convert_mesh gives it,
// `glb` its GLB's name) and its GLB deflated for a ZIP as it was then; no folder and no file
// is made, nothing is converted or compressed. Nothing otherwise (the cache off, a file to
// download or revalidate, not kept before), and with the job's cache_first, whose files come
// from the game's cache.
struct WholeModel {
    ModelEntry entry;
    common::Deflated glb;
};
std::optional<WholeModel> _model_from_cache(const ModelSpec& m, const std::string& glb, const common::Config& config,
                                            double bake_rx = 0.0, double bake_rz = 0.0);
// Keeps a model whole under the key download_and_convert_mesh gave for it ("": nothing kept):
// its entry and its GLB deflated. Never fails.
void _remember_whole_model(const std::string& key, const ModelEntry& entry, const common::Deflated& glb,
                           const common::Config& config);

ConvertResult convert_to_glb(const fs::path& folder, const fs::path& out_glb, const std::vector<ChildEntry>& children,
                             const json& color, double bake_rx = 0.0, double bake_rz = 0.0,
                             const GlbSink& on_glb = {});

glm::dmat4 _unity_matrix(const json& transform);   // T * Ry * Rx * Rz * S
glm::dmat4 _bake_matrix(double rot_x, double rot_z);  // Rx * Rz

// The placement of a transform record as translation, rotation (Ry * Rx * Rz) and scale.
struct Trs {
    glm::dvec3 translation{0.0};
    glm::dmat3 rotation{1.0};
    glm::dvec3 scale{1.0};
};
Trs _unity_trs(const json& transform);

}  // namespace pipeline
