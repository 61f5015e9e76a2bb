/*
 * Tests how a model is tied to a unit name, from the text helpers up to the full decision.
 * norm_tokens, parse_nickname, flat, _depl and tokens_match are checked on literal tables first,
 * because the expectations for identify_model build on their results. identify_model then tries
 * the nickname and falls back on names found in the OBJ. The last test covers the choice of one
 * model when several share a unit.
 */
#include <gtest/gtest.h>

#include "mapping/mapping.h"

using mapping::ScannedModel;

namespace {

using Strings = std::vector<std::string>;

// The generic flag is computed from the nickname by the real function, so the two cannot disagree.
// Folder, GLB name and texture flag keep their defaults.
ScannedModel model(std::string nickname, Strings mtllibs = {}, Strings objects = {}, std::string blend = "")
{
    ScannedModel m;
    m.nickname = std::move(nickname);
    m.mtllibs = std::move(mtllibs);
    m.objects = std::move(objects);
    m.blend = std::move(blend);
    m.generic_nick = mapping::generic_nick(m.nickname);
    return m;
}

}  // namespace

TEST(NameMatching, Tokens)
{
    // Words split at digits, at punctuation and where a lowercase letter meets a capital, so
    // "HTMLParser" stays whole. Extensions vanish even inside a word: "model.objects" loses ".obj"
    // and leaves "ects". Filler words and the lone "v" are dropped, repeats are kept, and É acts
    // as a separator.
    const std::pair<std::string, Strings> cases[] = {
        {"CanoptekWraith3WithClaws", {"canoptek", "wraith", "claws"}},
        {"SkorpekhLord_v2.obj", {"skorpekh", "lord"}},
        {"model.objects", {"model", "ects"}},
        {"Night.blendScythe", {"night", "scythe"}},
        {"HTMLParser", {"htmlparser"}},
        {"Élite_Kriegsmann.PNG x.Jpg", {"lite", "kriegsmann"}},
        {"The Necrons of a Warrior and Warrior", {"warrior", "warrior"}},
        {"", {}},
        {"42 _ -", {}},
    };
    for (const auto& [text, tokens] : cases) EXPECT_EQ(mapping::norm_tokens(text), tokens) << text;
}

TEST(NameMatching, NicknameCores)
{
    // "10/10 Novokh Lychguard #3 [old]" loses its counter, one leading dynasty name, the number
    // and the bracketed tag. Only one such name goes, and only at the front, so "Oruscar Sautekh
    // Warrior" keeps Sautekh. A trailing number needs a space and a word before it, which is why
    // "Wraith2" and "12" survive.
    const std::pair<std::string, std::string> cases[] = {
        {"10/10 Novokh Lychguard #3 [old]", "lychguard"},
        {"Sautekh Immortals (Tesla) 2", "immortals"},
        {"Overlord Mephrit", "overlord mephrit"},
        {"5/5 #2", ""},
        {"Nihilakh", ""},
        {"Transcendent C\u2019tan", "transcendent c'tan"},
        {"  Lokhust\u00a0\u2003Heavy\r\nDestroyer  ", "lokhust heavy destroyer"},
        {"32 / 32mm Ghost Ark", "mm ghost ark"},
        {"Ghost Ark [a] (b) [c] 3", "ghost ark"},
        {"Warriors (unclosed [also", "warriors (unclosed [also"},
        {"Tomb Blade #x", "tomb blade #x"},
        {"Wraith2", "wraith2"},
        {"12", "12"},
        {"ÉLITE Garde", "élite garde"},
        {"Oruscar Sautekh Warrior", "sautekh warrior"},
    };
    for (const auto& [nick, core] : cases) EXPECT_EQ(mapping::parse_nickname(nick), core) << nick;
}

TEST(NameMatching, FlatSingularAndScore)
{
    EXPECT_EQ(mapping::flat("C'tan Shard of the Void Dragon"), "c tan shard of the void dragon");
    EXPECT_EQ(mapping::flat("  --Ab9__ÉC-- "), "ab9 c");
    EXPECT_EQ(mapping::flat(""), "");

    // One final s is removed, and only from words longer than three letters: "ones" becomes "one",
    // "bus" stays, and "class" becomes "clas".
    const std::pair<std::string, std::string> singulars[] = {
        {"claws", "claw"}, {"ones", "one"}, {"bus", "bus"}, {"s", "s"}, {"class", "clas"}, {"lord", "lord"}};
    for (const auto& [token, singular] : singulars) EXPECT_EQ(mapping::_depl(token), singular) << token;

    // The score is the number of shared words over the number of distinct words in both names:
    // "skorpekh destroyer" and "Skorpekh Lord" share 1 of 3. Text without a usable word scores 0.
    const std::tuple<std::string, std::string, double> scores[] = {
        {"canoptek wraith", "Canoptek Wraiths", 1.0},
        {"triarch stalker walker", "Triarch Stalker", 2.0 / 3.0},
        {"skorpekh destroyer", "Skorpekh Lord", 1.0 / 3.0},
        {"", "Ghost Ark", 0.0},
        {"the of", "Ghost Ark", 0.0},
        {"ghost ark", "Monolith", 0.0},
    };
    for (const auto& [core, unit, score] : scores) EXPECT_DOUBLE_EQ(mapping::tokens_match(core, unit), score) << core;
}

TEST(NameMatching, GenericNicknames)
{
    // Case, outer blanks and the choice of space or underscore do not matter, but a hyphen or a
    // plural makes the nickname a real one.
    for (const char* nick : {"Custom_Model", "CUSTOM MODEL", "", "   ", " custom_model\t"})
        EXPECT_TRUE(mapping::generic_nick(nick)) << nick;
    for (const char* nick : {"Custom Models", "custom-model", "Warrior"}) EXPECT_FALSE(mapping::generic_nick(nick)) << nick;
}

TEST(NameMatching, IdentifyEachRule)
{
    // The list holds traps on purpose: "Warrior" competes with an alias, "Custom Model" with the
    // generic nickname, and the two Tomb Blades flatten to the same text.
    const Strings units = {"Triarch Stalker", "Necron Warriors", "Warrior",         "Canoptek Wraiths",
                           "Custom Model",    "Red Blue Green",  "Red Blue Black",  "Alpha Beta Gamma",
                           "Tomb Blades",     "Tomb-Blades",     "One Two Three Four Five"};
    struct Case {
        ScannedModel model;
        std::optional<std::string> unit;
        // Names the rule that decided and the text it matched, which separates rules that give the
        // same unit and confidence, such as nick and nickToken for Canoptek Wraiths.
        std::string confidence, via;
    };
    // A word score of 1.00 is "high" and one from 0.6 up is "medium": 3 of 5 words just passes,
    // while "Tomb Blade Pilot Shield" shares 2 of 4 and fails. Aliases and OBJ hints can return
    // units the list lacks, such as Skorpekh Lord. Hints are not sought in the nickname, so
    // "Overlord Plasmancer" stays unmatched.
    const Case cases[] = {
        {model("Triarch Stalker Walker"), "Triarch Stalker", "medium",
         "nickToken:triarch stalker walker~Triarch Stalker(0.67)"},
        {model("Custom_Model", {"SkorpekhLord_body.mtl"}), "Skorpekh Lord", "high", "objHint:skorpekhlord"},
        // An alias wins over a unit of exactly that name.
        {model("Warrior"), "Necron Warriors", "high", "nameAlias:warrior"},
        {model("Transcendent C\u2019tan"), "Transcendant C'tan", "high", "nameAlias:transcendent c'tan"},
        {model("Novokh Canoptek Wraiths #2"), "Canoptek Wraiths", "high", "nick:canoptek wraiths"},
        {model("Canoptek Wraith"), "Canoptek Wraiths", "high", "nickToken:canoptek wraith~Canoptek Wraiths(1.00)"},
        // Units that flatten alike: the later one owns the name.
        {model("tomb blades"), "Tomb-Blades", "high", "nick:tomb blades"},
        // Equal best scores: the unit listed first.
        {model("Red Blue"), "Red Blue Green", "medium", "nickToken:red blue~Red Blue Green(0.67)"},
        {model("Alpha Beta Gamma Delta Epsilon"), "Alpha Beta Gamma", "medium",
         "nickToken:alpha beta gamma delta epsilon~Alpha Beta Gamma(0.60)"},
        {model("One Two Three Four Five Six Seven Eight"), "One Two Three Four Five", "medium",
         "nickToken:one two three four five six seven eight~One Two Three Four Five(0.62)"},
        // Below 0.6 the OBJ names decide; table order, not position in the text.
        {model("Tomb Blade Pilot Shield", {}, {"Overlord_Body"}), "Overlord", "high", "objHint:overlord"},
        {model("5/5 #2", {"overlord.mtl"}, {"Plasmacyte_01"}), "Skorpekh Destroyers", "high", "objHint:plasmacyte"},
        {model("", {}, {"reanimator"}), "Canoptek Reanimator", "high", "objHint:reanimator"},
        {model("", {}, {}, "HexmarkDestroyer.blend"), "Hexmark Destroyer", "high", "objHint:hexmark"},
        {model("", {"SILENTKING.MTL"}), "The Silent King", "high", "objHint:silentking"},
        // A generic nickname is never parsed, even when a unit has that name.
        {model("CUSTOM MODEL"), std::nullopt, "none", ""},
        {model("Tomb Blade Pilot Shield"), std::nullopt, "none", ""},
        {model("Overlord Plasmancer"), std::nullopt, "none", ""},
    };
    for (const auto& c : cases) {
        mapping::Identification id = mapping::identify_model(c.model, units);
        EXPECT_EQ(id.unit, c.unit) << c.model.nickname;
        EXPECT_EQ(id.confidence, c.confidence) << c.model.nickname;
        EXPECT_EQ(id.via, c.via) << c.model.nickname;
    }
}

TEST(NameMatching, RepresentativePrefersTexturedThenFolder)
{
    // The index is keyed by GLB name, the same names that the lists below hold.
    mapping::ModelIndex index;
    for (auto [folder, textured] : {std::pair{"000_A", false}, {"001_B", true}, {"002_C", true}, {"003_D", false}}) {
        ScannedModel m;
        m.folder = folder;
        m.glb = m.folder + ".glb";
        m.textured = textured;
        index[m.glb] = m;
    }
    // The order within a list must not matter: 001_B wins over 002_C from second place. With no
    // textured model the lowest folder name decides, so 000_A beats 003_D.
    const std::pair<Strings, std::string> cases[] = {
        {{"000_A.glb", "001_B.glb", "002_C.glb"}, "001_B.glb"},
        {{"002_C.glb", "001_B.glb"}, "001_B.glb"},
        {{"003_D.glb", "000_A.glb"}, "000_A.glb"},
        {{"003_D.glb"}, "003_D.glb"},
    };
    for (const auto& [glbs, chosen] : cases) EXPECT_EQ(mapping::representative(glbs, index), chosen) << glbs[0];
}
