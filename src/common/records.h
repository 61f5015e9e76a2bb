// The records that pass between the stages: what a source hands the export (ModelSpec), what
// a conversion gives back (ModelEntry) or why it failed (SkipRecord), and the three manifests
// a package holds. Plain structs; JSON appears only in the functions at the bottom, which read
// and write the files (the catalogue's model lists, the manifests, meta.json, the content
// cache's small record), each format in one place.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"

namespace common {

// ---- codes --------------------------------------------------------------------------

// Where a model's files come from: OBJ meshes and images, or Unity asset bundles.
enum class SourceKind { mesh, assetbundle };

// What a package is, by its manifest.
enum class PackageKind { faction, map_bundle, environment };

// Why a converted model has no texture.
enum class UntexturedReason {
    unknown,               // a code this program does not know (read from another file)
    no_diffuse_url,        // the model names no diffuse image
    diffuse_unavailable,   // it names one that could not be had or read
    no_texture_in_bundle,  // its asset bundle holds no texture
};

// The kinds of an environment package's images.
enum class ImageKind { skybox, mat };

// The codes the manifests write: "download", "convert"; "no-diffuse-url", …; "skybox", "mat".
const char* stage_code(Stage stage);
Stage stage_from_code(std::string_view code);  // "convert", else download (an empty stage too)
const char* reason_code(UntexturedReason reason);
UntexturedReason reason_from_code(std::string_view code);
const char* image_kind_code(ImageKind kind);

// ---- what a source gives --------------------------------------------------------------

// One extra part of a model, attached to it in the game ("ChildObjects").
struct ChildPart {
    std::string mesh, collider, diffuse, normal;  // URLs, "" when none
    json color;      // its "ColorDiffuse" as the game stored it, null when none (read by the conversion)
    json transform;  // its "Transform": posX … scaleZ, values as stored (read by the conversion)
};

// One model to fetch and convert: a mesh (with its images and child parts) or an asset bundle.
struct ModelSpec {
    std::string nickname;             // as the source names it, "" when none
    std::optional<std::string> mesh;  // mesh form: the OBJ's URL (none when the source gave none)
    std::string collider, diffuse, normal;
    json color;                       // "ColorDiffuse" as stored, null when none (read by the conversion)
    std::vector<ChildPart> children;
    std::optional<std::string> assetbundle;            // asset-bundle form: the bundle's URL
    std::optional<std::string> assetbundle_secondary;  // the bundle the game loads beside it
};

// ---- what an export makes ---------------------------------------------------------------

// One converted model.
struct ModelEntry {
    std::string glb;                     // file name under models/
    std::string nickname;
    bool textured = false;
    std::string blend;                   // .blend name of its OBJ, "" when none
    std::vector<std::string> mtllibs;    // distinct, in order of first appearance
    std::array<double, 3> bbox{0, 0, 0};  // size along X, Y, Z (map bundles write it)
    double miny = 0;                     // lowest Y (map bundles write it)
    std::vector<std::string> missing_parts;  // child parts that could not be had ("child0", …)
    bool operator==(const ModelEntry&) const = default;
};

// A model that could not be converted.
struct SkipRecord {
    std::string nickname;  // its label
    Stage stage = Stage::download;
    std::string error;
    std::optional<std::string> mesh;  // its mesh (or bundle) URL, none when it had none
};

// A converted model without a texture, and why.
struct UntexturedRecord {
    std::string nickname, glb;
    UntexturedReason reason = UntexturedReason::unknown;
};

// One unit's line of a faction's mapping.
struct MappingEntry {
    std::string unit;
    std::optional<std::string> model;  // GLB name, none when no model shows the unit
    std::string confidence;            // "high", "medium", "proxy", "none"
    std::vector<std::string> all_models;
};

struct FactionManifest {
    std::string faction;  // the file-safe label of the ZIP
    std::string system;
    std::vector<ModelEntry> models;
    std::optional<std::vector<MappingEntry>> mapping;  // none: the source has no unit list for it
    std::vector<SkipRecord> skipped;
    std::vector<UntexturedRecord> untextured;
    std::string faction_name;  // the faction as its source names it ("" in older packages)
};

struct EnvironmentImage {
    std::string file;  // ZIP entry
    std::string name;  // save name
    std::string source_url;
};

struct EnvironmentManifest {
    std::vector<EnvironmentImage> skyboxes, mats;
};

// A terrain model of a map bundle: the converted piece, its mesh and the style it came with.
struct TerrainModel {
    ModelEntry entry;  // glb, nickname, textured, bbox, miny
    std::optional<std::string> mesh;
    std::string style;
};

// A piece as the tabletop application places it (position in inches, yaw in degrees,
// scale along the world axes).
struct MapPiece {
    std::string glb, terrain_type;
    double x = 0, y = 0, z = 0, rotation = 0;
    double scale = 1, scale_y = 1, scale_z = 1;
    std::string nickname;
};

struct BundleMap {
    std::string name, style;
    std::vector<MapPiece> pieces;
    double table_x = 0, table_z = 0;
    std::optional<std::string> mat;  // ZIP entry of its table mat
};

struct MapBundleManifest {
    std::string system = "wh40k-10e";
    std::string source = "ForceOrg";
    std::vector<TerrainModel> models;
    std::vector<BundleMap> maps;
    std::vector<SkipRecord> skipped;
};

// ---- the file formats -------------------------------------------------------------------

// manifest.json of each package, as written (one space per level, keys in the format's order).
std::string faction_manifest_text(const FactionManifest& manifest);
std::string environment_manifest_text(const EnvironmentManifest& manifest);
std::string map_bundle_manifest_text(const MapBundleManifest& manifest);

// A manifest read back, whatever wrote it: a missing or mistyped member takes its default
// (numbers must be finite), never an error. Nothing when the value describes none of the
// three packages.
struct Manifest {
    PackageKind kind = PackageKind::faction;
    FactionManifest faction;
    MapBundleManifest maps;
    EnvironmentManifest environment;
};
std::optional<Manifest> read_manifest(const json& value);

// A faction's mapping as its JSON array (the manifest's "mapping"; also what tests compare).
json mapping_json(const std::vector<MappingEntry>& mapping);

// A ModelSpec of the catalogue file: mesh form {"nickname", "mesh", "collider", "diffuse",
// "normal", "color", "children"?} (children only when there are some), ChildPart {"mesh",
// "collider", "diffuse", "normal", "color", "transform"}; asset-bundle form {"nickname",
// "assetbundle", "assetbundleSecondary"?} when it has a bundle.
json model_spec_json(const ModelSpec& model);
json model_specs_json(const std::vector<ModelSpec>& models);
// And read back from any JSON value: string members as stored ("" when missing or not a
// string), colours and transforms copied without recursion.
ModelSpec model_spec_from_json(const json& value);
std::vector<ModelSpec> model_specs_from_json(const json& array);

// The local catalogue, forceorg_catalogue.json: {"system", "factions": {name: {"models":
// [ModelSpec, …]}}}, one space per level.
struct CatalogueFaction {
    std::string name;
    std::vector<ModelSpec> models;  // mesh form
    bool listed = true;             // read back: false when the file gives it no "models" list
};
std::string catalogue_text(const std::vector<CatalogueFaction>& factions, const std::string& system);  // names distinct
// Its factions in file order; none when the value has no "factions" object.
std::optional<std::vector<CatalogueFaction>> read_catalogue(const json& value);

// meta.json of a model folder: {"nicknames": [nick]} on one line; and its first nickname
// read back ("" when missing, unreadable or of another shape).
std::string meta_text(const std::string& nickname);
std::string meta_nickname(const fs::path& file);

// What the content cache keeps beside a converted model's bytes: {"textured"} for an asset
// bundle, {"textured", "bbox", "miny"} for a mesh.
struct ConversionRecord {
    bool textured = false;
    std::optional<std::array<double, 3>> bbox;
    double miny = 0;
};
json conversion_record_json(const ConversionRecord& record);
ConversionRecord conversion_record_from_json(const json& record);

// What it keeps beside a whole model (its GLB deflated for a ZIP): the entry but for the GLB's
// and the model's names, {"textured", "bbox", "miny", "blend", "mtllibs", "missingParts"}.
// Read back only when every member is there with its type (else none: converted again).
json model_record_json(const ModelEntry& entry);
std::optional<ModelEntry> model_record_from_json(const json& record);

}  // namespace common
