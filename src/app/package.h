// Reading a package back: a faction ZIP, a map bundle or an environment ZIP, opened read-only.
// Nothing here includes Qt; the browser window shows what it gives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/common.h"

namespace package {

namespace fs = std::filesystem;
using common::json;

// Largest entries read whole: a manifest, a GLB for the preview, an image for a thumbnail.
// A bigger entry is refused with a message instead of filling the memory.
constexpr std::uint64_t MAX_MANIFEST = std::uint64_t(64) << 20;
constexpr std::uint64_t MAX_ENTRY = std::uint64_t(1) << 30;

struct Entry {
    std::string name;
    std::uint64_t size = 0;  // uncompressed
};

// What a GLB's JSON chunk tells without its binary part.
struct GlbFacts {
    bool ok = false;         // a GLB whose JSON chunk could be read
    std::uint64_t triangles = 0;
};

// One model of a faction ZIP or a map bundle, whatever became of it.
struct ModelRow {
    std::string label;   // nickname, or the GLB name when it has none
    std::string glb;     // "" for a skipped model
    std::string status;  // "converted", "untextured" or "skipped"
    std::string detail;  // untextured: the reason code; skipped: "{stage} : {error}"
    std::string entry;   // "models/{glb}" when the ZIP holds it, else ""
    std::uint64_t size = 0;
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
    std::string kind;  // "skybox" or "mat"
    std::string entry, name, source;
    std::uint64_t size = 0;
};

struct Package {
    fs::path path;
    std::string kind;  // "faction", "map-bundle" or "environment"
    std::string title; // faction label, "ForceOrg", or "Environment"
    std::vector<Entry> entries;
    std::vector<ModelRow> models;
    std::vector<MappingRow> mapping;
    bool has_mapping = false;
    std::vector<MapRow> maps;
    std::vector<std::pair<std::string, Footprint>> footprints;  // GLB name -> footprint (map bundles)
    std::vector<ImageRow> images;
};

// Opens the ZIP read-only and reads its manifest and the headers of its GLB files. Throws
// std::runtime_error with a French message for a missing, damaged or foreign file.
Package read_package(const fs::path& path);

// The whole of one entry (at most MAX_ENTRY bytes). Throws std::runtime_error in French.
std::string read_entry(const fs::path& zip, const std::string& name);

// Triangle count from a GLB's bytes (only its JSON chunk is needed).
GlbFacts glb_facts(std::string_view glb);

// Footprint of a terrain from a GLB's JSON chunk: node transforms applied to the position
// bounds of its meshes.
Footprint glb_footprint(std::string_view glb);

}  // namespace package
