// The standalone mapping file: units and model profiles from an army-list catalogue, the
// models of an export's folders, one entry per unit with its variants and the best model of
// each profile, and the console overview of the result.
#include <algorithm>
#include <cstdio>
#include <set>

#include "mapping/mapping.h"

namespace mapping {

// Written unchanged as the "note" member by mapping_file_text.
const char* const MAPPING_NOTE =
    "Mapping best-guess généré par tools/build_model_mapping (à relire). Double niveau : par unité "
    "(model=représentatif, allModels=toutes les variantes) et par profil de modèle RW (modelProfiles[].glb). "
    "Auto-attribution : préférer modelProfiles si présent, sinon allModels.";

namespace {

// Compared with a std::string, so the text counts and not the pointer. The match is exact and
// comes after the legends marker is cut.
const char* const SKIPPED_LINKS[] = {"Detachment Choice", "Show/Hide Options"};

// Builds the error and leaves the throw to the caller.
std::runtime_error bad_catalogue(const fs::path& file, const std::string& what)
{
    return std::runtime_error("Catalogue invalide (" + file.string() + ") : " + what);
}

// The catalogue object: the root's "catalogue" member when there is one, else the root.
json read_catalogue(const fs::path& file)
{
    json root = common::read_json_file(file);
    if (!root.is_object()) throw bad_catalogue(file, "le contenu doit être un objet JSON");
    // A "catalogue" member that is present but null does not fall back to the root: it fails the
    // object test below.
    if (!root.contains("catalogue")) return root;
    json cat = std::move(root["catalogue"]);
    if (!cat.is_object()) throw bad_catalogue(file, "\"catalogue\" doit être un objet");
    return cat;
}

// A member that holds a list: absent and null are an empty list.
const json& list_member(const json& cat, const char* key, const fs::path& file)
{
    // Static because a reference to it is returned. In the other case the reference points into
    // `cat`, which the caller must keep alive while it loops.
    static const json EMPTY = json::array();
    auto it = cat.find(key);
    if (it == cat.end() || it->is_null()) return EMPTY;
    if (!it->is_array()) throw bad_catalogue(file, std::string("\"") + key + "\" doit être un tableau");
    return *it;
}

// Cuts the marker only at the end of the name, along with the white space around it: "Overlord
// [Legends] " gives "Overlord". Both loaders use it, so units and profile rows meet under the same
// key.
std::string without_legends(const std::string& name)
{
    static const common::Regex LEGENDS(WHITE_SPACE + "*\\[Legends\\]" + WHITE_SPACE + "*$");
    auto m = LEGENDS.search(name);
    return m ? name.substr(0, m->begin()) : name;
}

// Padded with spaces to `width` characters; longer texts stay whole.
std::string pad(const std::string& text, std::size_t width)
{
    // Counts characters, not bytes, so that accented names still line up in the console.
    std::size_t n = common::count_chars(text);
    return n >= width ? text : text + std::string(width - n, ' ');
}

// `s` must be exactly one UTF-8 character, since its length selects the mask for the lead byte:
// 0x1F for two bytes, 0x0F for three, 0x07 for four. The bytes C2 A0 give 2, then (2 << 6) | 0x20
// = 0xA0.
std::uint32_t code_point(std::string_view s)
{
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (s.size() == 1) return c;
    std::uint32_t cp = c & (0x7F >> s.size());
    for (std::size_t k = 1; k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return cp;
}

}  // namespace

// The set drops duplicates and sorts by bytes, so a unit listed with and without the marker
// appears once. Malformed links raise an error here, whereas load_unit_model_profiles passes over
// malformed entries.
std::vector<std::string> load_rw_units(const fs::path& catalogue)
{
    const json cat = read_catalogue(catalogue);
    std::set<std::string> units;
    for (const json& link : list_member(cat, "entryLinks", catalogue)) {
        if (!link.is_object()) throw bad_catalogue(catalogue, "un élément de \"entryLinks\" n'est pas un objet");
        auto it = link.find("name");
        // A missing or null name is passed over further down; a name of another type stops the
        // load.
        if (it != link.end() && !it->is_null() && !it->is_string())
            throw bad_catalogue(catalogue, "un nom de \"entryLinks\" n'est pas un texte");
        std::string name = common::trim(it != link.end() && it->is_string() ? it->get<std::string>() : "");
        if (name.empty()) continue;
        name = without_legends(name);
        // A name that was only the marker names no unit.
        if (name.empty() || std::find(std::begin(SKIPPED_LINKS), std::end(SKIPPED_LINKS), name) != std::end(SKIPPED_LINKS))
            continue;
        units.insert(std::move(name));
    }
    return {units.begin(), units.end()};
}

// Collects for each shared entry the names of the objects of type "model" nested anywhere below
// it, sorted and without duplicates. When two entries end up with the same name, the later one
// that has models replaces the earlier row.
std::map<std::string, std::vector<std::string>> load_unit_model_profiles(const fs::path& catalogue)
{
    const json cat = read_catalogue(catalogue);
    std::map<std::string, std::vector<std::string>> table;
    for (const json& entry : list_member(cat, "sharedSelectionEntries", catalogue)) {
        if (!entry.is_object()) continue;
        auto name = entry.find("name");
        if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;

        // The stack holds pointers into `cat`, which must therefore stay unchanged during the
        // walk.
        std::set<std::string> profiles;
        std::vector<const json*> stack;  // every value below the entry, depth first
        // Starts from the members and not from the entry itself, so an entry that is a model does
        // not list itself as its own profile.
        for (const auto& [key, value] : entry.items()) stack.push_back(&value);
        while (!stack.empty()) {
            const json& v = *stack.back();
            stack.pop_back();
            if (v.is_object()) {
                auto type = v.find("type"), pname = v.find("name");
                if (type != v.end() && *type == "model" && pname != v.end() && pname->is_string() &&
                    !pname->get_ref<const std::string&>().empty())
                    profiles.insert(pname->get<std::string>());
                // The search goes on below an object that was itself a model, since models can be
                // nested.
                for (const auto& [key, value] : v.items()) stack.push_back(&value);
            } else if (v.is_array()) {
                for (const json& item : v) stack.push_back(&item);
            }
        }
        // An entry without models gets no row, and build_mapping_file then leaves the unit's
        // profiles unset.
        if (!profiles.empty()) table[without_legends(name->get<std::string>())] = {profiles.begin(), profiles.end()};
    }
    return table;
}

// Ranks all of a unit's models for each profile by the words they share outside the unit's own
// name. For "Immortals", a profile "Immortal (Gauss Blaster)" keeps {gauss, blaster}, so a model
// whose texts hold both words goes ahead of one with only "gauss". No model is dropped, even at
// zero shared words.
std::vector<ProfileMatch> match_profiles(const std::string& unit, const std::vector<std::string>& profiles,
                                         const std::vector<std::string>& glbs, const ModelIndex& index)
{
    const std::set<std::string> unit_tokens = singular_tokens(unit);
    // The unit's words occur in nearly any of its models and would not tell them apart, so they
    // are taken out on both sides.
    auto wargear = [&unit_tokens](std::string_view text) {
        std::set<std::string> out;
        for (const std::string& t : singular_tokens(text))
            if (!unit_tokens.count(t)) out.insert(t);
        return out;
    };
    // Runs parallel to `glbs`: position i holds the words of glbs[i].
    std::vector<std::set<std::string>> glb_words;
    for (const std::string& glb : glbs) {
        const ScannedModel& m = index.at(glb);
        std::vector<std::string> parts = {m.nickname};
        parts.insert(parts.end(), m.mtllibs.begin(), m.mtllibs.end());
        parts.insert(parts.end(), m.objects.begin(), m.objects.end());
        glb_words.push_back(wargear(join_words(parts)));
    }

    std::vector<ProfileMatch> entries;
    for (const std::string& profile : profiles) {
        const std::set<std::string> words = wargear(profile);
        std::vector<std::pair<std::size_t, std::size_t>> ranked;  // (shared words, position in glbs)
        for (std::size_t i = 0; i < glbs.size(); ++i) {
            std::size_t shared = 0;
            for (const std::string& w : words) shared += glb_words[i].count(w);
            ranked.emplace_back(shared, i);
        }
        // Most shared words first, then the smaller folder. When no word is shared, the folder
        // alone decides the order.
        std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first > b.first;
            return index.at(glbs[a.second]).folder < index.at(glbs[b.second]).folder;
        });
        // The first candidate is the one mapping_file_text writes as the profile's glb.
        ProfileMatch e{profile, {}};
        for (const auto& r : ranked) e.candidates.push_back(glbs[r.second]);
        entries.push_back(std::move(e));
    }
    return entries;
}

// Loads the catalogue, scans and groups the models, then writes one entry per unit in the order of
// `units`, matched or not. A malformed catalogue fails before the folders are scanned.
MappingFile build_mapping_file(const fs::path& models_dir, const fs::path& catalogue, const std::string& faction,
                               const std::string& system)
{
    const std::vector<std::string> units = load_rw_units(catalogue);
    const auto profiles = load_unit_model_profiles(catalogue);
    const std::vector<ScannedModel> models = collect_models(models_dir);
    const ModelIndex index = index_models(models);
    std::vector<const ScannedModel*> unidentified;
    const Groups groups = group_models(models, units, &unidentified);

    MappingFile out;
    out.faction = faction;
    out.system = system;
    out.models = models.size();
    out.units = units.size();
    for (const std::string& unit : units) {
        UnitMatch match = match_unit(unit, groups, index);
        UnitMapping e;
        e.unit = unit;
        e.confidence = "none";
        // Without a group the entry keeps no model and the confidence "none", but it is still
        // added, so the file also shows what is missing.
        if (match.group) {
            ++out.mapped;
            const ScannedModel& rep = index.at(match.model);
            e.model = match.model;
            e.confidence = match.proxy ? std::string("proxy") : match.chosen->id.confidence;
            e.matched_via = match.proxy ? "proxy:" + *match.proxy : match.chosen->id.via;
            e.model_nickname = rep.nickname;
            e.textured = rep.textured;
            // Has to stay ahead of the move below, because match_profiles still reads
            // match.all_models.
            if (auto p = profiles.find(unit); p != profiles.end())
                e.profiles = match_profiles(unit, p->second, match.all_models, index);
            e.all_models = std::move(match.all_models);
        }
        out.mappings.push_back(std::move(e));
    }

    // Sorted by glb, so the order of the list does not depend on how the scan met the folders.
    std::sort(unidentified.begin(), unidentified.end(),
              [](const ScannedModel* a, const ScannedModel* b) { return a->glb < b->glb; });
    // The fields are copied, as `models` ends with this function and the result outlives it.
    for (const ScannedModel* m : unidentified) out.unidentified.push_back({m->glb, m->nickname, m->blend, m->mtllibs});

    // An empty path names no folder to scan, and reads as the current folder.
    std::string dir = (models_dir.empty() ? fs::current_path() : fs::absolute(models_dir)).lexically_normal().string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Absolute, without dot segments or a trailing slash: "models/../models/" read from /srv gives
    // "/srv/models". The root alone keeps its slash.
    out.models_dir = dir;
    return out;
}

// Turns the result into JSON text and writes nothing to disk.
std::string mapping_file_text(const MappingFile& file)
{
    json mappings = json::array();
    for (const UnitMapping& u : file.mappings) {
        json e = json::object();
        e["unit"] = u.unit;
        // A unit without a model gets a short entry: "matchedVia", "modelNickname", "textured" and
        // "modelProfiles" are absent, so a reader must test "model" for null first.
        if (!u.model) {
            e["model"] = nullptr;
            e["confidence"] = u.confidence;
            e["modelCount"] = 0;
            e["allModels"] = json::array();
            mappings.push_back(std::move(e));
            continue;
        }
        e["model"] = *u.model;
        e["confidence"] = u.confidence;
        e["matchedVia"] = u.matched_via;
        e["modelNickname"] = u.model_nickname;
        e["textured"] = u.textured;
        e["modelCount"] = u.all_models.size();
        e["allModels"] = u.all_models;
        // The key is left out when the catalogue gave no profiles for the unit; it is not written
        // as an empty list.
        if (u.profiles) {
            json profiles = json::array();
            for (const ProfileMatch& p : *u.profiles) {
                json m = json::object();
                m["model"] = p.model;
                // The best-ranked candidate, or null when there is none.
                m["glb"] = p.candidates.empty() ? json(nullptr) : json(p.candidates.front());
                m["candidates"] = p.candidates;
                profiles.push_back(std::move(m));
            }
            e["modelProfiles"] = std::move(profiles);
        }
        mappings.push_back(std::move(e));
    }
    json lost = json::array();
    for (const LostModel& m : file.unidentified)
        lost.push_back({{"glb", m.glb}, {"nickname", m.nickname}, {"blend", m.blend}, {"mtllibs", m.mtllibs}});
    json stats = json::object();
    stats["units"] = file.units;
    stats["mapped"] = file.mapped;
    // Unsigned subtraction, so `mapped` must not exceed `units`. build_mapping_file keeps to this
    // by counting each unit once at most.
    stats["unmappedUnits"] = file.units - file.mapped;
    stats["models"] = file.models;
    stats["unidentifiedModels"] = file.unidentified.size();

    json c = json::object();
    c["faction"] = file.faction;
    c["system"] = file.system;
    c["note"] = MAPPING_NOTE;
    c["modelsDir"] = file.models_dir;
    c["stats"] = std::move(stats);
    c["mappings"] = std::move(mappings);
    c["unidentifiedModels"] = std::move(lost);
    return common::dump_json(c, 2);
}

// Only returns the text. `out` is shown as given and not opened.
std::string mapping_summary(const MappingFile& file, const std::string& out)
{
    std::string text = "\n-> " + out + "\n";
    text += "   unités mappées : " + std::to_string(file.mapped) + "/" + std::to_string(file.units) + "\n";
    text += "   non mappées    : " + std::to_string(file.units - file.mapped) + "\n";
    text += "   modèles non identifiés : " + std::to_string(file.unidentified.size()) + "\n";
    text += "\n=== aperçu ===\n";
    for (const UnitMapping& e : file.mappings) {
        const std::size_t count = e.all_models.size();
        // Six characters fit "medium", the longest of the confidences set in these files, so
        // "high" is shown as "[high  ]". A unit name beyond 40 characters stays whole and pushes
        // its arrow to the right. The variant count appears from two models on.
        text += "  [" + pad(e.confidence, 6) + "] " + pad(e.unit, 40) + " -> " + e.model.value_or("— (aucun modèle)") +
                (count > 1 ? " [" + std::to_string(count) + " variantes]" : std::string()) + "\n";
    }
    if (!file.unidentified.empty()) {
        text += "\n=== modèles non identifiés ===\n";
        for (const LostModel& m : file.unidentified) text += "  " + m.glb + "  (nick=" + mapping::quoted(m.nickname) + ")\n";
    }
    return text;
}

// Makes a nickname printable on one line: quotes it, puts a backslash before backslashes and the
// chosen quote, and writes unprintable characters as escapes. Other characters, accented ones
// included, pass through unchanged.
std::string quoted(std::string_view text)
{
    // Control, format, surrogate, private-use, unassigned and separator characters but the space.
    static const common::Regex UNPRINTABLE(R"((?! )[\p{C}\p{Z}])");
    const bool has_single = text.find('\'') != std::string_view::npos;
    // Double quotes are used only when the text has a single quote and no double one, so it's
    // becomes "it's" without a backslash. With both kinds present, single quotes enclose the text
    // and the inner ones are escaped.
    const char quote = has_single && text.find('"') == std::string_view::npos ? '"' : '\'';
    std::string out(1, quote);
    // Byte position of the first character not yet written. Each match copies the text before it,
    // then moves `i` past itself.
    std::size_t i = 0;
    for (const auto& m : UNPRINTABLE.find_all(text)) {
        for (; i < m.begin(); ++i) {
            if (text[i] == '\\' || text[i] == quote) out += '\\';
            out += text[i];
        }
        const std::uint32_t cp = code_point(m.group(0));
        // The longest form, \U with eight digits, takes ten characters and the terminating zero.
        char buf[16];
        if (cp == '\t') std::snprintf(buf, sizeof buf, "\\t");
        else if (cp == '\n') std::snprintf(buf, sizeof buf, "\\n");
        else if (cp == '\r') std::snprintf(buf, sizeof buf, "\\r");
        else if (cp < 0x100) std::snprintf(buf, sizeof buf, "\\x%02x", cp);
        else if (cp < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        else std::snprintf(buf, sizeof buf, "\\U%08x", cp);
        out += buf;
        i = m.end();
    }
    // Copies what follows the last match, or the whole text when nothing matched.
    for (; i < text.size(); ++i) {
        if (text[i] == '\\' || text[i] == quote) out += '\\';
        out += text[i];
    }
    return out + quote;
}

}  // namespace mapping
