// Unit-to-model mapping: which converted model shows which army-list unit, guessed from the
// model's nickname and the names inside its OBJ file. Matching is pure text work (match.cpp);
// the scan of model folders and the faction mapping of an export read files (faction.cpp);
// the standalone mapping file reads an army-list catalogue (tool.cpp).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/common.h"
#include "common/records.h"

namespace mapping {

namespace fs = std::filesystem;
using common::json;

// ---- fixed tables (written for the Necrons faction) -------------------------------------

extern const std::vector<std::string> STOPWORDS;  // tokens never used for matching
extern const std::vector<std::string> DYNASTIES;  // words dropped from the front of a nickname
// (flattened nickname core, unit)
extern const std::vector<std::pair<std::string, std::string>> NAME_ALIASES;
// (unit, unit whose models it borrows when it has none of its own)
extern const std::vector<std::pair<std::string, std::string>> UNIT_PROXY;
// (fragment of the OBJ names, unit), in search order
extern const std::vector<std::pair<std::string, std::string>> HINT_ALIASES;

// The unit UNIT_PROXY names for `unit`, if any.
std::optional<std::string> proxy_of(const std::string& unit);

// ---- records ----------------------------------------------------------------------------

// What the matcher knows of one converted model.
struct ScannedModel {
    std::string glb;                   // folder + ".glb"
    std::string folder;                // "007_Label"
    std::string nickname;              // "" when none is known
    std::string blend;                 // .blend name from the OBJ header, ""
    std::vector<std::string> mtllibs;  // sorted, distinct
    std::vector<std::string> objects;  // "o" and "g" names, sorted, distinct
    bool textured = false;             // the folder holds a diffuse download
    bool generic_nick = false;         // nickname empty, "custom_model" or "custom model"
};

struct Identification {
    std::optional<std::string> unit;
    std::string confidence;  // "high", "medium", "none"
    std::string via;         // the rule that decided, "" for none
};

using ModelIndex = std::map<std::string, ScannedModel>;  // by GLB name

// ---- matching ---------------------------------------------------------------------------

// Unicode white space as a pattern class, the separators \x1c-\x1f included (as common::trim).
inline const std::string WHITE_SPACE =
    "[\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}]";

// The texts joined by single spaces.
std::string join_words(const std::vector<std::string>& words);

// Lower-case ASCII words of a text: camel case split, file extensions and everything but
// ASCII letters cut, one-letter words and STOPWORDS dropped. Duplicates kept.
std::vector<std::string> norm_tokens(std::string_view text);

// Core of a nickname: base size, "#n", (…), […], a trailing number and a leading dynasty
// removed, lower-cased.
std::string parse_nickname(std::string_view nickname);

// Lower-cased, runs of characters other than a-z 0-9 turned into one space, trimmed.
std::string flat(std::string_view text);

// Crude singular: a token of more than three letters loses a final "s".
std::string _depl(std::string_view token);

// The distinct singular forms of a text's tokens.
std::set<std::string> singular_tokens(std::string_view text);

// Jaccard index of the singular token sets of a nickname core and a unit name.
double tokens_match(std::string_view core, std::string_view unit);

// True for the nicknames that say nothing about the model.
bool generic_nick(std::string_view nickname);

Identification identify_model(const ScannedModel& model, const std::vector<std::string>& units);

// The model that stands for a unit: textured first, then the lowest folder name.
std::string representative(const std::vector<std::string>& glbs, const ModelIndex& index);

// ---- model folders and the faction mapping ----------------------------------------------

struct ObjHints {
    std::string blend;
    std::vector<std::string> mtllibs;  // sorted, distinct
    std::vector<std::string> objects;  // sorted, distinct
};

// Names at the head (first 5,001 lines) of an OBJ file; never fails.
ObjHints obj_hints(const fs::path& obj);

// The model folders under `dir` (names not starting with "."), in name order, that hold a
// model.obj. A missing folder gives an empty list.
std::vector<ScannedModel> collect_models(const fs::path& dir);

ModelIndex index_models(const std::vector<ScannedModel>& models);

// The unit-list file: rw_units.json in the configuration's data folder.
fs::path RW_UNITS(const common::Config& config);

// One model's identification with the unit it was grouped under.
struct GroupMember {
    std::string glb;
    Identification id;
};
using Groups = std::map<std::string, std::vector<GroupMember>>;  // by unit, scan order kept

// Identifies every model and groups those answered with a unit. Models answered with
// nothing are appended to `unidentified` when given.
Groups group_models(const std::vector<ScannedModel>& models, const std::vector<std::string>& units,
                    std::vector<const ScannedModel*>* unidentified = nullptr);

// How a unit gets its models: its own group, else the group of the unit it borrows from.
struct UnitMatch {
    const std::vector<GroupMember>* group = nullptr;  // null: no model
    std::optional<std::string> proxy;                 // the unit borrowed from
    std::string model;                                // representative GLB name
    std::vector<std::string> all_models;              // sorted
    const GroupMember* chosen = nullptr;              // the representative's identification
};
UnitMatch match_unit(const std::string& unit, const Groups& groups, const ModelIndex& index);

// The mapping of a faction export, one entry per unit of its list; none when the unit-list
// file is missing or unreadable, or has no (or an empty) list for the faction. Throws std::runtime_error with
// a French message when the file is not valid JSON of the expected shape.
std::optional<std::vector<common::MappingEntry>> build_mapping_for(const std::string& faction, const fs::path& extract_dir,
                                                                   const fs::path& units_file);

// Whether build_mapping_for will read the model folders: the unit-list file has a list for
// the faction, or cannot be told not to (its failure is left to build_mapping_for).
bool has_unit_list(const std::string& faction, const fs::path& units_file);

// ---- the mapping file of an army-list catalogue ----------------------------------------

// Unit names of the catalogue's "entryLinks": trimmed, "[Legends]" removed, sorted, distinct.
std::vector<std::string> load_rw_units(const fs::path& catalogue);

// Model profile names (sorted, distinct) of each unit of "sharedSelectionEntries".
std::map<std::string, std::vector<std::string>> load_unit_model_profiles(const fs::path& catalogue);

// One model profile of a unit: every GLB of the unit ranked by the wargear words it shares
// with the profile, best first (the first is the profile's GLB; none when the unit has none).
struct ProfileMatch {
    std::string model;  // the profile's name
    std::vector<std::string> candidates;
};
std::vector<ProfileMatch> match_profiles(const std::string& unit, const std::vector<std::string>& profiles,
                                         const std::vector<std::string>& glbs, const ModelIndex& index);

// One unit of the mapping file. A unit without a model has only unit, model (none),
// confidence "none" and no models.
struct UnitMapping {
    std::string unit;
    std::optional<std::string> model;  // representative GLB
    std::string confidence;
    std::string matched_via;           // the rule that decided, or "proxy:{unit}"
    std::string model_nickname;
    bool textured = false;
    std::vector<std::string> all_models;
    std::optional<std::vector<ProfileMatch>> profiles;  // when the catalogue lists its model profiles
};

// A model folder no unit was found for.
struct LostModel {
    std::string glb, nickname, blend;
    std::vector<std::string> mtllibs;
};

// The mapping file for the model folders under `models_dir`.
struct MappingFile {
    std::string faction, system;
    std::string models_dir;              // absolute, normalised
    std::size_t models = 0, units = 0;   // model folders scanned, units of the catalogue
    std::size_t mapped = 0;              // units with a model
    std::vector<UnitMapping> mappings;   // one per unit, in the catalogue's order
    std::vector<LostModel> unidentified;  // by GLB name
};
// Reads the catalogue first: a catalogue that cannot be read or has the wrong shape throws
// before anything else.
MappingFile build_mapping_file(const fs::path& models_dir, const fs::path& catalogue, const std::string& faction,
                               const std::string& system);

// The file as written: {"faction", "system", "note", "modelsDir", "stats", "mappings",
// "unidentifiedModels"}, two spaces per level.
std::string mapping_file_text(const MappingFile& file);

// Console text of a finished run (after the first line): summary, overview, unidentified.
std::string mapping_summary(const MappingFile& file, const std::string& out);

// A nickname as the overview shows it: in single quotes (double ones when it holds a single
// quote and no double one), with backslash escapes for the quote, the backslash and every
// control, format, private-use, unassigned or separator character but the space.
std::string quoted(std::string_view text);

// The fixed "note" of the mapping file.
extern const char* const MAPPING_NOTE;

}  // namespace mapping
