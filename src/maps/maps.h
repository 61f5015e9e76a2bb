// Battlefield map export: the prefab maps of the ForceOrg plugin mod, read straight from its
// JSON file, each distinct terrain piece converted once with its tilt baked in, and every map
// laid out as references into that shared pool of GLB models, in one ZIP.
#pragma once

#include <array>
#include <compare>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/common.h"
#include "sources/sources.h"

namespace build_maps {

namespace fs = std::filesystem;
using common::json;

// ---- extraction from the mod ----------------------------------------------------------

// The game's local copy of the subscribed plugin mod: Mods/Workshop/3137407072.json in the
// game's data folder of `config`.
fs::path MOD_DEFAULT(const common::Config& config);

// A top-level bag of the mod and the style of the maps it holds.
struct Bag {
    const char* nickname;  // exact, case-sensitive
    const char* style;
};
// "General Balanced Maps", "Competitive Format Maps", "Thematic Maps", in this order (which is
// the order of the maps).
extern const std::array<Bag, 3> BAGS;

// One embedded object block of a card's script (the same rule as the model sources').
using sources::_OBJECT_JSON_RE;
// The table size line of a card's script: scale = {x=…, y=…, z=…}.
extern const common::Regex _TABLE_RE;
// One formatting tag of a nickname: "[" … "]".
extern const common::Regex _BBCODE_RE;
// Members never descended into when collecting the pieces of a block.
extern const std::array<const char*, 2> _SKIP_KEYS;

// One placed object with a custom mesh, in the game's frame as stored, except that the
// position's axes are swapped: x = game X, y = game Z (depth), z = game Y (height); rotation is
// the yaw rotY and scale is scaleX.
struct PlacedPiece {
    std::string mesh;      // never empty
    std::string diffuse;   // "" when missing
    std::string collider;  // "" when missing
    std::string normal;    // "" when missing
    json color;            // "ColorDiffuse" (its scalar members), null when absent
    std::vector<common::ChildPart> children;  // of its direct "ChildObjects"
    std::string nickname;  // "Nickname", else "Name", trimmed; tags and lines kept
    double x = 0.0, y = 0.0, z = 0.0;
    double rotation = 0.0, rot_x = 0.0, rot_z = 0.0;
    double scale = 1.0, scale_y = 1.0, scale_z = 1.0;
};

// One map card.
struct MapLayout {
    std::string name;   // cleaned nickname, or "Map {n}"
    std::string style;  // the style of its bag
    std::vector<PlacedPiece> pieces;  // at least one, every block's pieces in order
    double table_x = 60.12;  // inches
    double table_z = 44.04;
};

// A value without anything nested in it: a scalar as is, an object or array with its scalar
// members only. Colours and transforms are a few numbers; a nested value would be copied and
// written recursively later, and a hostile file could nest it arbitrarily deep.
json _shallow(const json& v);

// A path in which a leading "~" stands for the home folder.
fs::path _expand_home(const std::string& path, const fs::path& home);

// The maps of the mod, in bag order then card order. A leading "~" of mod_path is the
// configuration's home folder. styles: the style words to keep (empty: all); name: kept when the map's name holds
// it, ignoring case (empty: all). Read and JSON failures of the file reach the caller.
std::vector<MapLayout> extract_maps(const common::Config& config, const std::string& mod_path,
                                    const std::vector<std::string>& styles = {}, const std::string& name = {});

// The pieces of one embedded block, by a last-in-first-out walk that skips "ChildObjects"
// and "States". Iterative: nesting depth does not matter.
std::vector<PlacedPiece> placed_pieces(const json& obj);

// Appends the map cards found anywhere under one bag, in document order (a card before the
// cards nested in it). Iterative.
void _map_cards(const json& node, const std::string& style, std::vector<MapLayout>& out);

// (tableX, tableZ) of a card's script; 60.12 by 44.04 without a well-formed size line.
std::pair<double, double> extract_table_size(std::string_view lua);

// A nickname made readable: tags removed, first line only, spaces and commas trimmed.
std::string clean_nick(std::string_view s);

// ---- terrain typing and placement maths ------------------------------------------------

// A terrain type word and the case-insensitive pattern that gives it.
struct TypeRule {
    TypeRule(const char* pattern, const char* type_) : re(pattern, common::Regex::icase), type(type_) {}
    common::Regex re;
    const char* type;
};
// The eleven rules in the order they are tried.
extern const std::array<TypeRule, 11> _TYPE_RULES;

// The terrain type of a raw nickname: the first rule found in its cleaned form, else "ruins".
std::string infer_terrain_type(std::string_view nickname);

// The piece is the table surface: near the origin, flat and at least 40 inches across, judged
// on the converted model's extents (after the bake, before scale) times the piece's X scale.
bool _is_board(const PlacedPiece& piece, const std::array<double, 3>& bbox);

// What makes two pieces look the same: mesh, diffuse and the children's (mesh, diffuse).
struct Identity {
    std::string mesh;
    std::string diffuse;
    std::vector<std::pair<std::string, std::string>> children;
    auto operator<=>(const Identity&) const = default;
};
Identity _identity(const PlacedPiece& p);

// Pieces with equal keys share one GLB: the identity and the tilt in whole degrees 0..359.
struct BakeKey {
    Identity identity;
    int rot_x = 0;
    int rot_z = 0;
    auto operator<=>(const BakeKey&) const = default;
};
BakeKey _bake_key(const PlacedPiece& p);

// Scale along the X, Y (up) and Z (depth) axes of the mesh once its tilt Rx(rot_x)·Rz(rot_z)
// is baked in: the absolute diagonal of R·diag(s)·Rᵀ.
std::array<double, 3> _world_scale(double rot_x, double rot_z, double s_x, double s_y, double s_z);

// ---- the bundle --------------------------------------------------------------------------

// One entry of the terrain pool: the ModelSpec of the first piece of its bake key, the style
// of the map where the key first appeared and the exact tilt baked into its GLB.
struct PoolEntry {
    common::ModelSpec model;  // mesh form
    std::string style;
    double rot_x = 0.0;
    double rot_z = 0.0;
};

// What build wrote.
struct MapBundleResult {
    fs::path out;     // as passed in
    int maps = 0;     // maps written
    int models = 0;   // terrain models written
    int mats = 0;     // mat images written
    int skipped = 0;  // pool entries whose conversion failed
    int dropped = 0;  // pieces of a failed entry (orphans)
    int board = 0;    // table-surface pieces left out
    std::vector<std::string> mat_failures;  // "  ⚠ échec …" line of each failed mat download, also reported
};

// Label of pool entry i: the cleaned nickname, else "terrain" + i on at least 3 digits.
std::string _label(const PoolEntry& entry, std::size_t i);

// Model folder of pool entry i under the work folder's "extract":
// {i on at least 3 digits}_{label made file-safe}.
fs::path _model_folder(const fs::path& workdir, std::size_t i, const std::string& label);

// Downloads and converts one pool entry into its model folder, its GLB into glb_dir, the
// entry's tilt baked in. Returns the ModelEntry or throws (common::StagedFailure when the
// stage is known). Touches nothing shared: entries may be converted in parallel.
common::ModelEntry _convert_entry(const PoolEntry& entry, const fs::path& folder, const fs::path& glb_dir,
                                  const common::JobContext& job);

// The whole export: the maps of the mod (after the filters, then the max_maps limit: the first
// max_maps maps, or all but the last -max_maps when negative, 0 for all), the pool converted in
// a new work folder "forceorg_maps_…" left in place, the mats fetched once each, and the ZIP
// (manifest.json, models/*.glb, mats/*). Throws std::runtime_error with a French message when
// no map is found, no map is left to write (every piece failed), the mod cannot be read or
// the ZIP cannot be written; no ZIP is left then.
// config.jobs workers convert the pool. Setting `stop` ends the
// job with common::Cancelled within about a second: no ZIP is written, an older one stays.
MapBundleResult build(const common::Config& config, const std::string& mod_path, const fs::path& out_zip,
                      const common::Reporter& report = {}, int max_maps = 0, const std::vector<std::string>& styles = {},
                      const std::string& name = {}, const common::StopFlag& stop = {});

// The scan: a summary line ("{maps} maps, {pieces} pièces, {meshes} meshes distincts.") then
// one line per map with its style, name, piece count and count per terrain type.
std::vector<std::string> scan_lines(const std::vector<MapLayout>& maps);

// ---- the local catalogue from mods ------------------------------------------------------

using common::CatalogueFaction;

// The factions of the given mods or saves, in order. Of each mod: every top-level container
// (an object with "ContainedObjects") other than the map bags, named by its cleaned nickname,
// with the models of its contents (walk_meshes, variants of one mesh in other images or
// colours kept apart) then those embedded in the scripts inside it (parse_embedded_models),
// without repeating a (nickname, mesh, diffuse, normal, colour); then the objects outside any
// container as one faction named after the mod's "SaveName" (else the file name). Factions
// without models are left out; a name met again gets " (2)", " (3)"… Read and JSON failures
// of a mod reach the caller.
// `report` hears the progress (2i, 2n + 1, "Lecture de {file}…") before mod i is read and
// (2i + 1, 2n + 1, "Recherche des modèles de {file}…") after.
std::vector<CatalogueFaction> catalogue_factions(const common::Config& config, const std::vector<std::string>& mods,
                                                 const common::Reporter& report = {});

// What write_catalogue wrote.
struct CatalogueResult {
    fs::path out;
    int factions = 0;
    int models = 0;
    std::vector<std::pair<std::string, int>> counts;  // (faction, models) in catalogue order
};

// The catalogue of the mods written to `out` (replaced atomically; its folder created), with
// the progress of catalogue_factions and then (2n, 2n + 1, "Écriture du catalogue…"). Mods
// without any model throw "Aucun modèle trouvé : catalogue non écrit." and write nothing.
CatalogueResult write_catalogue(const common::Config& config, const std::vector<std::string>& mods,
                                const fs::path& out, const std::string& system, const common::Reporter& report = {});

}  // namespace build_maps
