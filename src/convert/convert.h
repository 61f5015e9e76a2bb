// Mesh conversion: download a model's files, read OBJ, build surfaces, assemble the parts and
// write one GLB. Model folder layout: model.<ext>, collider.<ext>, diffuse.<ext>, normal.<ext>,
// child{idx}.<ext>, child{idx}_diffuse.<ext>, bundle.<ext>, meta.json.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "common/common.h"

namespace pipeline {

namespace fs = std::filesystem;
using common::json;

// ---- download ---------------------------------------------------------------------------

// CDN hosts recognised by the URL rewriting (environment: TESSELBOX_CDN_CLOUD_DOMAIN,
// TESSELBOX_CDN_CANONICAL_HOST).
std::string CDN_CLOUD_DOMAIN();
std::string CDN_CANONICAL_HOST();

// Rewrites every numbered cloud host (and http on the canonical host) to https://canonical.
std::string normalize_url(const std::string& url);

// "jpg", "png", "webp", "obj" from a file's first bytes, or nothing.
std::optional<std::string> sniff_ext(std::string_view head);

// Downloads url into dest_noext + "." + ext; nothing for an empty url. Throws common::HttpError
// (status kept) or std::runtime_error.
std::optional<fs::path> fetch(const std::string& url, const fs::path& dest_noext, const std::string& fallback_ext);

// One optional file: up to three attempts, a 404 stops at once; never fails.
void _opt_fetch(const std::string& url, const fs::path& folder, const std::string& base, const std::string& fallback_ext);

// The model's download set (three passes) and the repair of misnamed images. Throws the last
// failure when every mesh attempt failed.
void _download_mesh_assets(const json& m, const fs::path& folder);

// ---- OBJ reader ---------------------------------------------------------------------------

// Indexed triangles: one output vertex per distinct corner triple, in first-use order.
struct ObjData {
    std::vector<double> vertices;   // 3 per vertex
    std::vector<std::uint32_t> faces;  // 3 per triangle, 0-based, file winding
    std::vector<double> uv;         // 2 per vertex (OBJ convention) when has_uv
    std::vector<double> normals;    // 3 per vertex, as written, when has_normals
    bool has_uv = false;
    bool has_normals = false;
    bool empty() const { return faces.empty(); }  // no triangle: "none" for all four values
    std::size_t vertex_count() const { return vertices.size() / 3; }
};

ObjData _parse_obj(const fs::path& path);  // throws std::runtime_error naming the problem

struct ObjMeta {
    std::string blend;                 // source .blend name, "" when none
    std::vector<std::string> mtllibs;  // distinct, in order of first appearance
};
ObjMeta _obj_meta(const fs::path& path);  // never fails

// File name (not path) of base + one of .png .jpg .jpeg .webp, in that order, or nothing.
std::optional<std::string> _find(const fs::path& folder, const std::string& base);

// ---- assembly -----------------------------------------------------------------------------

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

// One model: downloads, writes meta.json, converts. Returns the ModelEntry
// {"glb", "nickname", "textured", "blend", "mtllibs", "bbox", "miny"} or throws
// common::StagedFailure ("download" / "convert"); other failures leave without a stage.
json download_and_convert_mesh(const json& m, const fs::path& folder, const fs::path& glb_dir,
                               double bake_rx = 0.0, double bake_rz = 0.0);

ConvertResult convert_to_glb(const fs::path& folder, const fs::path& out_glb, const std::vector<ChildEntry>& children,
                             const json& color, double bake_rx = 0.0, double bake_rz = 0.0);

glm::dmat4 _unity_matrix(const json& transform);   // T * Ry * Rx * Rz * S
glm::dmat4 _bake_matrix(double rot_x, double rot_z);  // Rx * Rz

}  // namespace pipeline
