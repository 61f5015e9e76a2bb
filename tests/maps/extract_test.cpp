// Map extraction from the plugin mod, terrain typing and the placement maths: bags, cards,
// embedded blocks, piece order, numbering and filters; the tables of types, boards, bake keys
// and world-axis scales; mods nested far deeper than the call stack would allow.
#include <gtest/gtest.h>

#include <cmath>

#include "maps/maps.h"
#include "support/support.h"

namespace {

namespace bm = build_maps;
namespace fs = std::filesystem;
using common::json;
using testing_support::spit;
using testing_support::TempDir;
using testing_support::plain_config;

// A mesh object at (posX, posY, posZ) named nick.
json mesh_obj(const std::string& url, const std::string& nick, double px = 0, double py = 0, double pz = 0)
{
    return json{{"Name", "Custom_Model"},
                {"Nickname", nick},
                {"Transform", {{"posX", px}, {"posY", py}, {"posZ", pz}}},
                {"CustomMesh", {{"MeshURL", url}}}};
}

// A card script embedding the given block texts, with an optional table size line.
std::string script(const std::vector<std::string>& blocks, const std::string& size_line = "")
{
    // The size line gets a line of its own because the table size is only recognised at the start
    // of a line, after optional spaces.
    std::string lua = "-- spawner\n" + size_line + "\nlocal objectJSONs = {\n";
    // Each block goes into a Lua long string, which ends at the first "]]". A block whose JSON
    // contains two closing brackets in a row is therefore cut short.
    for (const auto& b : blocks) lua += "  [[" + b + "]],\n";
    return lua + "}\n";
}

json card(const std::string& nick, const std::string& lua)
{
    json c = json::object();
    // With an empty nick the key is left out, which is how the samples get cards that must be
    // named by number, such as "Map 4".
    if (!nick.empty()) c["Nickname"] = nick;
    c["Name"] = "Card";
    c["LuaScript"] = lua;
    return c;
}

json bag(const std::string& nick, json contents)
{
    return json{{"Name", "Bag"}, {"Nickname", nick}, {"ContainedObjects", std::move(contents)}};
}

fs::path write_mod(const TempDir& dir, const json& objects, const std::string& file = "mod.json")
{
    // The default name matters to the home folder test, which asks for ~/mod.json after calling
    // this without a name.
    fs::path p = dir / file;
    spit(p, json{{"SaveName", "ForceOrg"}, {"ObjectStates", objects}}.dump());
    return p;
}

std::vector<std::string> names(const std::vector<bm::MapLayout>& maps)
{
    std::vector<std::string> out;
    // Joins name and style so that one comparison checks the names, the styles and the order of
    // the maps together.
    for (const auto& m : maps) out.push_back(m.name + "/" + m.style);
    return out;
}

std::vector<std::string> meshes(const std::vector<bm::PlacedPiece>& pieces)
{
    std::vector<std::string> out;
    for (const auto& p : pieces) out.push_back(p.mesh);
    return out;
}

// Three bags (listed out of order, with decoys), cards with several blocks, bad blocks, cards
// without nickname and a card nested in a card.
std::vector<json> sample_objects()
{
    // The mesh names "a" and "b" let a test tell from the extracted pieces which block they came
    // from.
    const std::string a = mesh_obj("a", "Ruin A").dump(), b = mesh_obj("b", "Hill B").dump();
    return {
        bag("Thematic Maps", json::array({card("", script({a})),                               // Map 5
                                          card("[b]Ruins[/b] of Old\nsecond line", script({b}))})),
        json{{"Nickname", "  General Balanced Maps "},  // trimmed match
             {"ContainedObjects",
              json::array({card("Alpha", script({a, R"({"broken": )", b}, "  scale = {x=30.5, y=1, z=22}")),
                           card("", script({"[1, 2]", "{\"cut\": [[1]]}"})),  // no piece: no map, no number
                           json{{"Nickname", "Holder"},
                                {"LuaScript", script({a})},  // a card holding a card: both found, outer first
                                {"ContainedObjects", json::array({card("Inner", script({b}))})}}})}},
        bag("General Balanced Maps", json::array({card("Second bag", script({a}))})),  // not used
        bag("Other", json::array({bag("Competitive Format Maps", json::array({card("Deep", script({a}))}))})),
        bag("Competitive Format Maps", json::array({card("", script({b})),  // Map 4 (maps of earlier bags count)
                                                    card("Script without the word", "[[" + a + "]]")})),
    };
}

// Maps come out as General, Competitive, Thematic, whatever the order of the bags in the mod.
// Alpha, Holder and Inner take numbers 1 to 3 although they have names, so the first unnamed
// Competitive card is Map 4 and the unnamed Thematic one Map 5. The card without pieces takes no
// number. Deep never appears, although its bag inside Other stands before the Competitive bag that
// is used.
TEST(MapExtraction, BagsCardsNumberingAndFilters)
{
    TempDir dir;
    const fs::path mod = write_mod(dir, sample_objects());
    auto all = bm::extract_maps(plain_config(), mod.string());
    EXPECT_EQ(names(all), (std::vector<std::string>{"Alpha/General", "Holder/General", "Inner/General",
                                                     "Map 4/Competitive", "Map 5/Thematic", "Ruins of Old/Thematic"}));
    ASSERT_EQ(all.size(), 6u);
    // The valid blocks of a card, in order, around an invalid one.
    EXPECT_EQ(meshes(all[0].pieces), (std::vector<std::string>{"a", "b"}));
    // Alpha's script has a size line, indented by two spaces. Holder's has none and gets the
    // default table of 60.12 by 44.04.
    EXPECT_EQ(all[0].table_x, 30.5);
    EXPECT_EQ(all[0].table_z, 22);
    EXPECT_EQ(all[1].table_x, 60.12);
    EXPECT_EQ(all[1].table_z, 44.04);

    // The style filter acts before numbering and the name filter after it. With Thematic alone the
    // unnamed card is the first map and becomes Map 1, while filtering by "map" keeps the numbers
    // 4 and 5. The name matches any part of the map's name regardless of case, generated names
    // included.
    struct Case {
        std::vector<std::string> styles;
        std::string name;
        std::vector<std::string> expected;
    } cases[] = {
        {{"Thematic"}, "", {"Map 1/Thematic", "Ruins of Old/Thematic"}},  // numbered within the filter
        {{"Competitive", "Thematic"}, "", {"Map 1/Competitive", "Map 2/Thematic", "Ruins of Old/Thematic"}},
        {{}, "RUINS", {"Ruins of Old/Thematic"}},
        {{}, "map", {"Map 4/Competitive", "Map 5/Thematic"}},  // the name filter never renumbers
        {{"general"}, "", {}},                                  // style words are exact
        {{"Unknown"}, "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(bm::extract_maps(plain_config(), mod.string(), c.styles, c.name)), c.expected) << c.name;
}

TEST(MapExtraction, FailuresAndEmptyMods)
{
    TempDir dir;
    spit(dir / "text.json", "not json at all");
    // The byte E9 announces a multi-byte UTF-8 sequence, but a plain m follows, so the text is
    // invalid UTF-8 and must be refused, not repaired.
    spit(dir / "latin1.json", "{\"ObjectStates\": [{\"Nickname\": \"Th\xe9matic\"}]}");
    spit(dir / "array.json", "[1, 2]");
    spit(dir / "nobags.json", json{{"ObjectStates", json::array({bag("Other", json::array())})}}.dump());
    for (const char* bad : {"missing.json", "text.json", "latin1.json"}) {
        // Uses try and catch instead of EXPECT_THROW because the message has to name the file.
        // ADD_FAILURE does not stop the loop, so the other files are still tried.
        try {
            bm::extract_maps(plain_config(), (dir / bad).string());
            ADD_FAILURE() << bad << " was read";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        }
    }
    // Valid JSON without a usable bag is not an error: an array at the root, or a mod with none of
    // the map bags, gives an empty list.
    EXPECT_TRUE(bm::extract_maps(plain_config(), (dir / "array.json").string()).empty());
    EXPECT_TRUE(bm::extract_maps(plain_config(), (dir / "nobags.json").string()).empty());
}

TEST(MapExtraction, LeadingTildeIsTheHomeFolder)
{
    TempDir dir;
    write_mod(dir, sample_objects());
    common::Config config;
    // The tilde is resolved from the config passed in, so the test can point it at its own folder
    // without changing HOME for the process.
    config.home = dir.path;
    EXPECT_EQ(bm::extract_maps(config, "~/mod.json").size(), 6u);
}

TEST(MapExtraction, PiecesOfABlock)
{
    json root = mesh_obj("root", "  Root  ");
    // All nine numbers differ, so a mix-up of two fields shows. Position is swapped, with posZ 3.5
    // becoming y and posY 2.5 becoming z, but the scales are not: scaleY 5 stays scale_y and
    // scaleZ 6 stays scale_z.
    root["Transform"] = {{"posX", 1.5}, {"posY", 2.5}, {"posZ", 3.5}, {"rotX", 10}, {"rotY", 20},
                         {"rotZ", 30}, {"scaleX", 4}, {"scaleY", 5}, {"scaleZ", 6}};
    root["CustomMesh"]["DiffuseURL"] = "d";
    root["CustomMesh"]["ColliderURL"] = "c";
    root["ColorDiffuse"] = {{"r", 0.5}, {"g", 1}, {"b", 0}};
    // ChildObjects become parts of their parent, not pieces of their own. The Bag has no mesh and
    // is dropped, which leaves one child.
    root["ChildObjects"] = json::array({mesh_obj("child", "Child"), json{{"Name", "Bag"}}});
    root["Contents"] = json::array({mesh_obj("A", ""), mesh_obj("B", "")});
    // Meshes under States are not pieces, and neither are those in the ChildObjects of Holder,
    // which has no mesh itself. Neither "state" nor "hidden" may turn up in the result.
    root["States"] = {{"2", mesh_obj("state", "")}};
    root["Holder"] = {{"ChildObjects", json::array({mesh_obj("hidden", "")})}};
    // An object with the bare minimum: the empty Nickname gives way to Name, the missing colour
    // stays null, and the missing Transform means position and rotation 0 with scale 1.
    json no_transform = {{"Nickname", ""}, {"Name", "Named"}, {"CustomMesh", {{"MeshURL", "bare"}, {"DiffuseURL", ""}}}};
    root["Last"] = no_transform;

    auto pieces = bm::placed_pieces(root);
    // The root comes first, then its contents from the last to the first: the object under Last,
    // then B before A.
    EXPECT_EQ(meshes(pieces), (std::vector<std::string>{"root", "bare", "B", "A"}));
    ASSERT_EQ(pieces.size(), 4u);
    const bm::PlacedPiece& p = pieces[0];
    EXPECT_EQ(p.nickname, "Root");
    EXPECT_EQ(p.diffuse, "d");
    EXPECT_EQ(p.collider, "c");
    EXPECT_EQ(p.normal, "");
    EXPECT_EQ(common::dump_json(p.color, -1), R"({"r": 0.5, "g": 1, "b": 0})");
    // Axes swapped: y is the game's Z (depth), z the game's Y (height).
    EXPECT_EQ((std::vector<double>{p.x, p.y, p.z, p.rotation, p.rot_x, p.rot_z, p.scale, p.scale_y, p.scale_z}),
              (std::vector<double>{1.5, 3.5, 2.5, 20, 10, 30, 4, 5, 6}));
    ASSERT_EQ(p.children.size(), 1u);
    EXPECT_EQ(p.children[0].mesh, "child");
    const bm::PlacedPiece& bare = pieces[1];
    EXPECT_EQ(bare.nickname, "Named");
    EXPECT_TRUE(bare.color.is_null());
    EXPECT_TRUE(bare.children.empty());
    EXPECT_EQ((std::vector<double>{bare.x, bare.y, bare.z, bare.rotation, bare.rot_x, bare.rot_z, bare.scale,
                                   bare.scale_y, bare.scale_z}),
              (std::vector<double>{0, 0, 0, 0, 0, 0, 1, 1, 1}));
    // The same mesh twice is two pieces.
    EXPECT_EQ(bm::placed_pieces(json::array({mesh_obj("m", ""), mesh_obj("m", "")})).size(), 2u);
}

// Tags are removed before the text is cut at the first line break, whether that is a carriage
// return or a line feed. Cut first, "[b\nstill a tag]Crater" would leave only "[b". Spaces and
// commas are trimmed from the ends but a tab is not: "  ,[ff0000]Ruins[-], " becomes "  ,Ruins, "
// and then "Ruins".
TEST(MapExtraction, CleanNick)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"[b]Forest[/b]\r\nsecond line", "Forest"},
        {"  ,[ff0000]Ruins[-], ", "Ruins"},
        {"\tTabbed", "\tTabbed"},
        {"[b\nstill a tag]Crater\nline", "Crater"},  // the tag goes first, across the break
        {"Ruin\rAfter", "Ruin"},
        {"", ""},
        {"[only tag]", ""},
        {"Ruine brûlée", "Ruine brûlée"},
    };
    for (const auto& c : cases) EXPECT_EQ(bm::clean_nick(c.in), c.out) << c.in;
}

// Both sizes come from the script or neither does: with x=. the valid z=22 is dropped too and the
// default 60.12 by 44.04 is returned. Forms like 5. and .5 are accepted. The y value has to be
// present but is not returned.
TEST(MapExtraction, TableSize)
{
    struct Case {
        std::string lua;
        double x, z;
    } cases[] = {
        {"scale = {x=60.12, y=1, z=44.04}", 60.12, 44.04},
        {"foo()\n   scale  =  {x=30, y=1,z=22}\nscale = {x=1, y=1, z=1}", 30, 22},  // the first match
        {"scale = { x=30, y=1, z=22 }", 60.12, 44.04},  // a space after the brace
        {"scale = {x=-30, y=1, z=22}", 60.12, 44.04},
        {"local scale = {x=30, y=1, z=22}", 60.12, 44.04},  // not at the start of the line
        {"scale = {x=30, z=22}", 60.12, 44.04},             // y is required
        {"scale = {x=., y=1, z=22}", 60.12, 44.04},         // malformed numbers fall back
        {"scale = {x=1.2.3, y=1, z=22}", 60.12, 44.04},
        {"scale = {x=5., y=1, z=.5}", 5, 0.5},
        {"", 60.12, 44.04},
    };
    for (const auto& c : cases) {
        auto [x, z] = bm::extract_table_size(c.lua);
        EXPECT_EQ(x, c.x) << c.lua;
        EXPECT_EQ(z, c.z) << c.lua;
    }
}

// A bag nested 100,000 levels deep holds a card; the card's block nests its mesh as deep.
TEST(MapExtraction, DeepNestingDoesNotExhaustTheStack)
{
    // Both nested texts are joined as strings, so the test itself never builds or dumps a json
    // value of this depth.
    constexpr int depth = 100000;
    std::string deep_block;
    // An object sits between every two arrays, so the block never contains "]]", which would end
    // the Lua string early.
    for (int i = 0; i < depth; ++i) deep_block += "{\"a\":[";
    deep_block += mesh_obj("deep", "Deep").dump();
    for (int i = 0; i < depth; ++i) deep_block += "]}";
    std::string contents;
    for (int i = 0; i < depth; ++i) contents += "[{\"x\":";
    // The block is a string inside the card here, so its nesting is not added to that of the mod
    // file. The two are parsed separately, and each has to cope with its own 100,000 levels.
    contents += card("Deep card", script({deep_block})).dump();
    for (int i = 0; i < depth; ++i) contents += "}]";
    TempDir dir;
    const fs::path mod = dir / "deep.json";
    spit(mod, R"({"ObjectStates":[{"Nickname":"Thematic Maps","ContainedObjects":)" + contents + "}]}");
    auto maps = bm::extract_maps(plain_config(), mod.string());
    ASSERT_EQ(maps.size(), 1u);
    // The card lies under keys named "x" and the mesh under keys named "a", so this also shows
    // that both searches go through arbitrary keys, not only ContainedObjects.
    EXPECT_EQ(maps[0].name, "Deep card");
    EXPECT_EQ(meshes(maps[0].pieces), std::vector<std::string>{"deep"});
}

// ---- terrain typing and placement maths ---------------------------------------------------

TEST(TerrainTyping, Rules)
{
    // Matching ignores case and needs the start of a word: the underscore in Sector_Hill is a word
    // character, so Hill does not count there, while Hill_02 does match. Some words must also end
    // there, as GATE matches and Gateway does not. Where several rules fit, their order decides:
    // "Sea wall" is water although a wall alone is a barricade. A nickname that matches nothing is
    // ruins.
    struct Case {
        std::string nick, type;
    } cases[] = {
        {"Ruined Hab Block", "building"},
        {"Armoured Container Ruins", "industrial"},
        {"Tank Trap", "barricade"},
        {"River bed", "river"},
        {"Dry riverbed", "river"},
        {"Waterlogged Crater", "water"},
        {"Rocky Hill", "hill"},
        {"Stone Wall", "barricade"},
        {"Sea wall", "water"},
        {"Mudflats", "swamp"},
        {"Street", "ruins"},
        {"Sector_Hill", "ruins"},
        {"Stonework", "ruins"},
        {"Gateway", "ruins"},
        {"GATE", "barricade"},
        {"Hill_02", "hill"},
        {"Tower_01", "building"},
        {"Rock3", "impassable"},
        {"", "ruins"},
        {"[b][/b]", "ruins"},
        {"éHill", "ruins"},         // a letter of any alphabet is a word character
        {"Forêt\nBunker", "ruins"}, // only the first line counts
        {"[i]Dense Forest[/i]", "woods"},
        {"Promethium Pipes", "industrial"},
        {"Boulder field", "impassable"},
        {"ΩHill", "ruins"},
    };
    for (const auto& c : cases) EXPECT_EQ(bm::infer_terrain_type(c.nick), c.type) << c.nick;
}

TEST(TerrainTyping, Board)
{
    auto piece = [](double x, double y, double s, double sy = 1) {
        bm::PlacedPiece p;
        p.mesh = "m";
        p.x = x;
        p.y = y;
        p.scale = s;
        p.scale_y = sy;
        return p;
    };
    // The bbox is width, height, depth. A board needs a centre less than 4 from the origin on both
    // axes, a height below 12, and the larger of width and depth times scale at 40 or more. With
    // scale 2, a width of 30 counts as 60 and passes; with scale -1, 60 becomes -60 and fails.
    struct Case {
        bm::PlacedPiece p;
        std::array<double, 3> bbox;
        bool board;
    } cases[] = {
        {piece(0, 0, 1), {60, 0.5, 44}, true},
        {piece(4, 0, 1), {60, 0.5, 44}, false},   // the bound is strict
        {piece(0, -3.9, 1), {60, 0.5, 44}, true},
        {piece(0, 0, 2), {30, 0.5, 22}, true},
        {piece(0, 0, 1), {60, 15, 44}, false},    // 15 is not below 12
        {piece(0, 0, 1), {40, 1, 10}, true},      // exactly 40
        {piece(0, 0, 1), {39.9, 1, 10}, false},
        {piece(0, 0, 1), {10, 1, 40}, true},      // depth counts as the footprint too
        {piece(0, 0, 1), {0, 0, 0}, false},       // unmeasured
        {piece(0, 0, 1, 10), {60, 0.5, 44}, true},  // scaleY never enters
        {piece(0, 0, -1), {60, 0.5, 44}, false},
    };
    // The cases have no name, so the index is printed to show which one failed.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(bm::_is_board(cases[i].p, cases[i].bbox), cases[i].board) << i;
}

TEST(TerrainTyping, BakeKeyAndIdentity)
{
    // Angles are rounded to whole degrees with ties going to the even number, then brought into 0
    // to 359. So 2.5 gives 2, 270.5 gives 270, and -1.5 gives -2 and then 358. Rounding has to
    // come first: 359.6 becomes 360 and then 0, where the other order would produce a key of 360.
    struct Case {
        double angle;
        int key;
    } cases[] = {{0.5, 0},    {1.5, 2},     {2.5, 2},     {-0.5, 0},   {-1.5, 358}, {-90, 270},
                 {359.6, 0},  {269.5, 270}, {270.5, 270}, {180.5, 180}, {720, 0},   {-720.4, 0}};
    for (const auto& c : cases) {
        // A fresh piece for each axis, so that rot_x and rot_z are shown to follow the same
        // rounding independently.
        bm::PlacedPiece p;
        p.rot_x = c.angle;
        EXPECT_EQ(bm::_bake_key(p).rot_x, c.key) << c.angle;
        bm::PlacedPiece q;
        q.rot_z = c.angle;
        EXPECT_EQ(bm::_bake_key(q).rot_z, c.key) << c.angle;
    }

    auto piece = [](std::string diffuse, std::vector<common::ChildPart> children = {}) {
        bm::PlacedPiece p;
        p.mesh = "http://steamusercontent-a.akamaihd.net/ugc/1/";
        p.diffuse = std::move(diffuse);
        p.children = std::move(children);
        return p;
    };
    const common::ChildPart c1{"c1", "", "d1", "", nullptr, {{"posX", 1}}};
    const common::ChildPart c2{"c2", "", "", "", nullptr, json::object()};
    bm::PlacedPiece base = piece("d", {c1, c2});
    // Everything changed below must leave both keys equal: colour, collider, normal map, nickname,
    // position and the transform of a part. The angle 0.4 is chosen because it rounds to 0; from
    // 0.6 on the bake key would differ.
    bm::PlacedPiece other_look = base;
    other_look.color = {{"r", 1}};
    other_look.collider = "col";
    other_look.normal = "n";
    other_look.nickname = "Other";
    other_look.x = 12;
    other_look.rot_x = 0.4;
    other_look.children[0].transform = {{"posX", 5}};
    EXPECT_EQ(bm::_identity(base), bm::_identity(other_look));
    EXPECT_EQ(bm::_bake_key(base), bm::_bake_key(other_look));
    EXPECT_EQ(bm::_identity(base).children,
              (std::vector<std::pair<std::string, std::string>>{{"c1", "d1"}, {"c2", ""}}));
    // Texts are compared exactly, so one trailing space makes another identity, and the order of
    // the parts counts as well.
    EXPECT_NE(bm::_identity(base), bm::_identity(piece("d ", {c1, c2})));
    EXPECT_NE(bm::_identity(base), bm::_identity(piece("d", {c2, c1})));
    // The piece helper puts its argument in the diffuse image, so these two differ by the host of
    // that URL only. URLs are compared as written, with no merging of hosts.
    EXPECT_NE(bm::_identity(piece("https://steamusercontent.com/ugc/1/")), bm::_identity(piece("http://steamusercontent-a.akamaihd.net/ugc/1/")));
}

TEST(TerrainTyping, WorldScale)
{
    // Each world axis gets an average of the three scales, weighted by the squares of the
    // rotation's sines and cosines. At 45 degrees about x, scales 1 and 3 mix half and half to 2.
    // For 30 and 60 degrees with scales 2, 3, 4, the x axis is 0.25 * 2 + 0.75 * 3 = 2.75. Signs
    // are dropped, so -1 gives 1.
    struct Case {
        double rx, rz, sx, sy, sz;
        std::array<double, 3> out;
    } cases[] = {
        {0, 0, 1, 0.5, 2, {1, 0.5, 2}},
        {270, 0, 1, 0.5, 2, {1, 2, 0.5}},
        {0, 90, 1, 0.5, 2, {0.5, 1, 2}},
        {90, 90, 1, 0.5, 2, {0.5, 2, 1}},
        {0, 180, 1, 0.5, 2, {1, 0.5, 2}},
        {45, 0, 1, 1, 3, {1, 2, 2}},
        {30, 60, 2, 3, 4, {2.75, 2.6875, 3.5625}},
        {0, 0, -1, 1, 1, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        auto s = bm::_world_scale(c.rx, c.rz, c.sx, c.sy, c.sz);
        // A tolerance is needed because the cosine of 90 degrees is not exactly zero in floating
        // point.
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(s[a], c.out[a], 1e-12) << c.rx << " " << c.rz << " axis " << a;
    }
}

}  // namespace
