// Name matching: tokens, nickname cores, similarity, the identification of one model and the
// choice of the model that stands for a unit. Pure text work, no files.
#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "mapping/mapping.h"

namespace mapping {

// norm_tokens looks its words up here after lowering them, so an entry with a capital would match
// nothing.
const std::vector<std::string> STOPWORDS = {"a", "of", "on", "and", "the", "with", "necron", "necrons"};

// parse_nickname compares a single lowered word with these, so an entry must be one lowercase
// word.
const std::vector<std::string> DYNASTIES = {"thokt",    "novokh",    "mephrit",  "oruscar",   "sautekh",   "maynarkh",
                                            "nephrekh", "nihilakh",  "ogdobekh", "lovecrons", "szarekhan", "charnovokh"};

// identify_model passes both the alias and the nickname core through flat and compares them whole.
// So "c tan" also meets "C'tan", and "destroyer" does not catch "destroyer lord". The first equal
// alias wins, ahead of the unit list.
const std::vector<std::pair<std::string, std::string>> NAME_ALIASES = {
    {"ccb", "Catacomb Command Barge"},
    {"destroyer lord", "Lokhust Lord"},
    {"kutlakh the world killer", "Lokhust Lord"},
    {"kutlakh", "Lokhust Lord"},
    {"void dragon shard", "C'tan Shard of the Void Dragon"},
    {"viktor szazrekh the big silent crowned boi", "Illuminor Szeras"},
    {"vargard obyron", "Varguard Obyron"},
    {"triarchal menhirs left", "Convergence of Dominion"},
    {"starstele a", "Convergence of Dominion"},
    {"starstele b", "Convergence of Dominion"},
    {"tomb citadel", "Tomb Citadel Walls"},
    {"transcendent c tan", "Transcendant C'tan"},
    {"deathmark", "Deathmarks"},
    {"warrior", "Necron Warriors"},
    {"immortal", "Immortals"},
    {"cryptek", "Technomancer"},
    {"seraptek construct", "Seraptek Heavy Construct"},
    {"night scythe", "Doom Scythe"},
    {"flayed one", "Flayed Ones"},
    {"destroyer", "Lokhust Destroyers"},
};

const std::vector<std::pair<std::string, std::string>> UNIT_PROXY = {
    {"Chronomancer", "Technomancer"},
    {"Psychomancer", "Technomancer"},
    {"Overlord with Translocation Shroud", "Overlord"},
    {"Gauss Pylon", "Sentry Pylon"},
};

// Fragments are searched inside lowered text, so they must be lowercase. The order is a priority:
// a text holding both "overlord" and "plasmancer" gives Overlord.
const std::vector<std::pair<std::string, std::string>> HINT_ALIASES = {
    {"illuminor_szeras", "Illuminor Szeras"},
    {"skorpekhlord", "Skorpekh Lord"},
    {"skorpekhdestro", "Skorpekh Destroyers"},
    {"plasmacyte", "Skorpekh Destroyers"},
    {"overlord", "Overlord"},
    {"plasmancer", "Plasmancer"},
    {"cryptot", "Cryptothralls"},
    {"royalwarden", "Royal Warden"},
    {"renimator", "Canoptek Reanimator"},
    {"reanimator", "Canoptek Reanimator"},
    {"voiddragon", "C'tan Shard of the Void Dragon"},
    {"hexmark", "Hexmark Destroyer"},
    {"silentking", "The Silent King"},
    {"ophidian", "Ophidian Destroyers"},
    {"doomstalker", "Canoptek Doomstalker"},
};

namespace {

// ASCII ranges only: a byte of a multi-byte UTF-8 character is neither lower nor upper.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

std::vector<std::string> split_ws(std::string_view text)
{
    // With dotall the dot takes line breaks too, so the lookahead alone decides where a word ends.
    static const common::Regex WORD("(?:(?!" + WHITE_SPACE + ").)+", common::Regex::dotall);
    std::vector<std::string> words;
    for (const auto& m : WORD.find_all(text)) words.emplace_back(m.group(0));
    return words;
}

// Two decimals of the exact double, ties to even.
std::string two_decimals(double value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", common::round_to(value, 2));
    return buf;
}

}  // namespace

std::optional<std::string> proxy_of(const std::string& unit)
{
    for (const auto& [from, to] : UNIT_PROXY)
        if (from == unit) return to;
    return std::nullopt;
}

// "NecronWarriors_01.obj" is split at the capital, loses ".obj", has "_01" turned into a space and
// is lowered to "necron warriors "; the stopword goes and {"warriors"} remains. Order and
// duplicates are kept.
std::vector<std::string> norm_tokens(std::string_view text)
{
    // Not anchored at the end, so each file name in a joined list loses its extension.
    static const common::Regex EXTENSION(R"(\.(?:mtl|obj|blend|png|jpg))", common::Regex::icase);
    static const common::Regex NOT_LETTERS("[^A-Za-z]+");
    if (text.empty()) return {};
    std::string split;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // This has to run before lowering, which erases the capitals that mark the word boundary.
        // "CCB" stays whole, as no lowercase letter precedes its capitals.
        if (i > 0 && is_lower(text[i - 1]) && is_upper(text[i])) split += ' ';
        split += text[i];
    }
    std::string letters = common::lower_ascii(NOT_LETTERS.replace_all(EXTENSION.replace_all(split, " "), " "));
    std::vector<std::string> tokens;
    std::size_t start = 0;
    // The bound is inclusive so that the text after the last space is read too. At start == size
    // the token is empty and the length test drops it.
    while (start <= letters.size()) {
        std::size_t end = std::min(letters.find(' ', start), letters.size());
        std::string token = letters.substr(start, end - start);
        // Single letters go as well: "C'tan" leaves only "tan".
        if (token.size() > 1 && std::find(STOPWORDS.begin(), STOPWORDS.end(), token) == STOPWORDS.end())
            tokens.push_back(std::move(token));
        start = end + 1;
    }
    return tokens;
}

// "10/10 Thokt Immortal #3 (Gauss)" loses "10/10 ", then " #3", then " (Gauss)", is lowered, and
// loses its leading dynasty word: the core is "immortal". The result can be empty, and
// identify_model then goes on to the file hints.
std::string parse_nickname(std::string_view nickname)
{
    const std::string& ws = WHITE_SPACE;
    static const common::Regex SPACES(ws + "+");
    static const common::Regex BASE_SIZE("^\\d+" + ws + "*/" + ws + "*\\d+" + ws + "*");
    static const common::Regex NUMBER_SIGN(ws + "*#\\d+");
    static const common::Regex PARENS(ws + "*\\([^)]*\\)");
    static const common::Regex BRACKETS(ws + "*\\[[^\\]]*\\]");
    static const common::Regex TRAILING_NUMBER(ws + "+\\d+$");

    std::string s(nickname);
    // The curly apostrophe takes three bytes in UTF-8, hence the 3. Each pass removes one, so the
    // loop ends.
    for (std::size_t at; (at = s.find("\u2019")) != std::string::npos;) s.replace(at, 3, "'");
    s = common::trim(s);
    s = SPACES.replace_all(s, " ");  // line breaks included
    if (auto m = BASE_SIZE.search(s)) s.erase(0, m->end());
    s = NUMBER_SIGN.replace_all(s, "");
    s = PARENS.replace_all(s, "");
    s = BRACKETS.replace_all(s, "");
    // Comes after the tags are cut, so that "Immortal 2 (Gauss)" loses its number too. The pattern
    // wants white space before the digits, so a nickname that is just a number survives.
    if (auto m = TRAILING_NUMBER.search(s)) s.erase(m->begin());
    std::vector<std::string> words = split_ws(common::lower_text(common::trim(s)));
    // Only the first word is tested; a dynasty name further on stays in the core.
    if (!words.empty() && std::find(DYNASTIES.begin(), DYNASTIES.end(), words.front()) != DYNASTIES.end())
        words.erase(words.begin());
    return join_words(words);
}

// Builds the comparison form: each run of other characters becomes one space, with none at either
// end, so "C'tan  Shard!" gives "c tan shard".
std::string flat(std::string_view text)
{
    std::string lower = common::lower_text(text);
    std::string out;
    bool gap = false;
    for (char c : lower) {
        if (is_lower(c) || (c >= '0' && c <= '9')) {
            // The space is written only once another letter or digit follows, which is what keeps
            // the ends bare.
            if (gap && !out.empty()) out += ' ';
            gap = false;
            out += c;
        } else {
            gap = true;
        }
    }
    return out;
}

std::string join_words(const std::vector<std::string>& words)
{
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
    return out;
}

std::set<std::string> singular_tokens(std::string_view text)
{
    std::set<std::string> out;
    for (const std::string& t : norm_tokens(text)) out.insert(_depl(t));
    return out;
}

// Cuts one final "s" from words longer than three letters, so "warriors" gives "warrior" and "gas"
// stays. Names that merely end in "s" are cut as well, which does no harm as long as both sides of
// a comparison pass through here.
std::string _depl(std::string_view token)
{
    if (token.size() > 3 && token.back() == 's') token.remove_suffix(1);
    return std::string(token);
}

// Shared words divided by the words of both sets together. "skorpekh destroyer plasmacyte" against
// "Skorpekh Destroyers" shares 2 of 3 words and scores 0.67.
double tokens_match(std::string_view core, std::string_view unit)
{
    std::set<std::string> a = singular_tokens(core), b = singular_tokens(unit);
    // Two empty sets would otherwise divide zero by zero.
    if (a.empty() || b.empty()) return 0.0;
    std::size_t common_count = 0;
    for (const std::string& t : a) common_count += b.count(t);
    return static_cast<double>(common_count) / static_cast<double>(a.size() + b.size() - common_count);
}

bool generic_nick(std::string_view nickname)
{
    std::string n = common::lower_text(common::trim(nickname));
    return n.empty() || n == "custom_model" || n == "custom model";
}

// Tries the strongest evidence first and stops at the first hit: alias, equal flat name, word
// overlap, then fragments of the file and object names. Alias and fragment hits are not checked
// against `units`, so they can name a unit that is not in the list.
Identification identify_model(const ScannedModel& model, const std::vector<std::string>& units)
{
    std::unordered_map<std::string, const std::string*> by_flat;
    for (const std::string& u : units) by_flat[flat(u)] = &u;  // a later unit owns a shared form

    const std::string core = model.generic_nick ? std::string() : parse_nickname(model.nickname);
    const std::string core_flat = flat(core);
    if (!core_flat.empty())
        for (const auto& [alias, unit] : NAME_ALIASES)
            if (flat(alias) == core_flat) return {unit, "high", "nameAlias:" + core};
    if (!core.empty()) {
        if (auto it = by_flat.find(core_flat); it != by_flat.end()) return {*it->second, "high", "nick:" + core};
        const std::string* best = nullptr;
        double best_score = 0.0;
        for (const std::string& u : units) {
            double score = tokens_match(core, u);
            // Strictly greater, so a tie keeps the earlier unit and a score of zero never selects
            // one.
            if (score > best_score) {
                best = &u;
                best_score = score;
            }
        }
        // One shared word out of two (0.5) is not enough, while two out of three gives "medium".
        // "high" needs the same set of words after the plural cut.
        if (best && best_score >= 0.6)
            return {*best, best_score >= 0.99 ? "high" : "medium",
                    "nickToken:" + core + "~" + *best + "(" + two_decimals(best_score) + ")"};
    }

    // The fragments contain no space, so joining with spaces keeps one from matching across two
    // names.
    const std::string hints =
        common::lower_text(join_words(model.mtllibs) + " " + model.blend + " " + join_words(model.objects));
    for (const auto& [fragment, unit] : HINT_ALIASES)
        if (hints.find(fragment) != std::string::npos) return {unit, "high", "objHint:" + fragment};
    return {std::nullopt, "none", ""};
}

// Textured models sort first because false < true, then the smallest folder decides, and equal
// keys keep the earlier glb. `glbs` must not be empty, since the result of min_element is
// dereferenced, and each glb must be in `index`.
std::string representative(const std::vector<std::string>& glbs, const ModelIndex& index)
{
    auto key = [&index](const std::string& glb) {
        const ScannedModel& m = index.at(glb);
        return std::make_pair(!m.textured, m.folder);
    };
    return *std::min_element(glbs.begin(), glbs.end(),
                             [&key](const std::string& a, const std::string& b) { return key(a) < key(b); });
}

}  // namespace mapping
