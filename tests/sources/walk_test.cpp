// Object-tree walking: de-duplication, nickname choice, child parts, mirror order, embedded
// object blocks, and trees nested far deeper than the call stack would allow.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/common.h"
#include "sources/sources.h"

namespace {

using common::json;

std::string compact(const json& v) { return common::dump_json(v, -1); }
std::string compact(const std::vector<common::ModelSpec>& v) { return compact(common::model_specs_json(v)); }

// A mesh object (only the members given).
std::string mesh(const std::string& url, const std::string& extra = "")
{
    return R"({"Name":"Custom_Model",)" + (extra.empty() ? "" : extra + ",") + R"("CustomMesh":{"MeshURL":")" + url +
           R"("}})";
}

struct WalkCase {
    const char* name;
    std::string input;
    std::string expected;  // compact JSON of the ModelSpec list
};

// Shown by name in test lists and failures, not as the bytes of the record.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class WalkTable : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkTable, GivesTheExpectedModelSpecs)
{
    const WalkCase& c = GetParam();
    EXPECT_EQ(compact(sources::walk_meshes(common::parse_json(c.input))), c.expected);
}

// The ModelSpec of a mesh object with no nickname, no extras, white colour absent.
std::string plain(const std::string& nick, const std::string& url, const std::string& tail = R"("color": null)")
{
    return R"({"nickname": ")" + nick + R"(", "mesh": ")" + url + R"(", "collider": "", "diffuse": "", "normal": "", )" +
           tail + "}";
}

const std::string kTransform1 =
    R"({"posX": 1, "posY": 0.0, "posZ": 0.0, "rotX": 0.0, "rotY": 90, "rotZ": 0.0, "scaleX": 2, "scaleY": 1.0, "scaleZ": 0.5})";

INSTANTIATE_TEST_SUITE_P(
    Cases, WalkTable,
    ::testing::Values(
        WalkCase{"FullRecordAndKeyOrder",
                 R"({"ObjectStates":[{"Nickname":"Liberators","Name":"Custom_Model","ColorDiffuse":{"r":0.5,"g":1,"b":0},
                     "CustomMesh":{"NormalURL":"n","DiffuseURL":"d","ColliderURL":"c","MeshURL":"u1"}}]})",
                 R"([{"nickname": "Liberators", "mesh": "u1", "collider": "c", "diffuse": "d", "normal": "n", "color": {"r": 0.5, "g": 1, "b": 0}}])"},
        WalkCase{"ScalarRootHasNoModels", "42", "[]"},
        WalkCase{"EmptyMeshUrlIsNotAMeshObjectAndItsChildrenAreWalked",
                 R"({"Nickname":"Base","CustomMesh":{"MeshURL":""},"ChildObjects":[)" + mesh("u1") + "]}",
                 "[" + plain("Custom_Model", "u1") + "]"},
        WalkCase{"NicknameFallsBackToNameThenEmpty",
                 R"([{"Nickname":"","Name":"Gor","CustomMesh":{"MeshURL":"u1"}},{"CustomMesh":{"MeshURL":"u2"}}])",
                 "[" + plain("", "u2") + ", " + plain("Gor", "u1") + "]"},
        // ObjectStates is walked last element first: the generic one is met first.
        WalkCase{"GenericFirstThenNamedKeepsPlaceUrlsAndColour",
                 R"({"ObjectStates":[
                     {"Nickname":"Liberators","ColorDiffuse":{"r":0},"CustomMesh":{"MeshURL":"u1","DiffuseURL":"d2"}},
                     {"Nickname":"","Name":"u0 first","CustomMesh":{"MeshURL":"u0"}},
                     {"Name":"Custom_Model","ColorDiffuse":{"r":1},"CustomMesh":{"MeshURL":"u1","DiffuseURL":"d1"}}]})",
                 R"([{"nickname": "Liberators", "mesh": "u1", "collider": "", "diffuse": "d1", "normal": "", "color": {"r": 1}}, )" +
                     plain("u0 first", "u0") + "]"},
        WalkCase{"LongerNameWinsWhenMetSecond",
                 "[" + mesh("u1", R"("Nickname":"Vindictor Prime")") + "," + mesh("u1", R"("Nickname":"Vindictor")") + "]",
                 "[" + plain("Vindictor Prime", "u1") + "]"},
        WalkCase{"LongerNameWinsWhenMetFirst",
                 "[" + mesh("u1", R"("Nickname":"Vindictor")") + "," + mesh("u1", R"("Nickname":"Vindictor Prime")") + "]",
                 "[" + plain("Vindictor Prime", "u1") + "]"},
        // Lengths count characters: "Éléphant" is 8 characters in 10 bytes.
        WalkCase{"LengthsCountCharactersNotBytes",
                 "[" + mesh("u1", R"("Nickname":"Elephants")") + "," + mesh("u1", R"("Nickname":"Éléphant")") + "]",
                 "[" + plain("Elephants", "u1") + "]"},
        WalkCase{"EqualLengthsKeepTheFirstMet",
                 "[" + mesh("u1", R"("Nickname":"Ébènesxyz")") + "," + mesh("u1", R"("Nickname":"Abcdefghi")") + "]",
                 "[" + plain("Abcdefghi", "u1") + "]"},
        WalkCase{"LaterPartsGoToAnEarlierSpecWithout",
                 "[" + mesh("u1", R"("ChildObjects":[)" + mesh("p1") + "]") + "," + mesh("u1") + "]",
                 "[" + plain("Custom_Model", "u1", R"("color": null, "children": [{"mesh": "p1", "collider": "", "diffuse": "", "normal": "", "color": null, "transform": {"posX": 0.0, "posY": 0.0, "posZ": 0.0, "rotX": 0.0, "rotY": 0.0, "rotZ": 0.0, "scaleX": 1.0, "scaleY": 1.0, "scaleZ": 1.0}}])") + "]"},
        WalkCase{"AnEarlierSpecWithPartsKeepsItsOwn",
                 "[" + mesh("u1", R"("ChildObjects":[)" + mesh("p2") + "]") + "," + mesh("u1", R"("ChildObjects":[)" + mesh("p1") + "]") + "]",
                 "[" + plain("Custom_Model", "u1", R"("color": null, "children": [{"mesh": "p1", "collider": "", "diffuse": "", "normal": "", "color": null, "transform": {"posX": 0.0, "posY": 0.0, "posZ": 0.0, "rotX": 0.0, "rotY": 0.0, "rotZ": 0.0, "scaleX": 1.0, "scaleY": 1.0, "scaleZ": 1.0}}])") + "]"},
        // The child becomes a part with its transform (stored values kept as they are,
        // scaleY missing -> 1.0); the grandchild and the non-mesh child's contents are
        // neither parts nor models.
        WalkCase{"ChildPartsOnlyDirectMeshChildren",
                 R"({"Nickname":"Hero","CustomMesh":{"MeshURL":"u1"},"ChildObjects":[
                     {"CustomMesh":{"MeshURL":"p1","DiffuseURL":"pd","ColliderURL":"pc","NormalURL":"pn"},"ColorDiffuse":{"r":0.2},
                      "Transform":{"scaleZ":0.5,"posX":1,"rotY":90,"scaleX":2,"extra":7},
                      "ChildObjects":[)" + mesh("grandchild") + R"(]},
                     {"Name":"Bag","ContainedObjects":[)" + mesh("in-bag") + R"(]}]})",
                 "[" + plain("Hero", "u1", R"("color": null, "children": [{"mesh": "p1", "collider": "pc", "diffuse": "pd", "normal": "pn", "color": {"r": 0.2}, "transform": )" + kTransform1 + "}]") + "]"},
        WalkCase{"ChildTransformNotAnObjectTakesDefaults",
                 R"({"CustomMesh":{"MeshURL":"u1"},"ChildObjects":[{"Transform":null,"CustomMesh":{"MeshURL":"p1"}}, 5]})",
                 "[" + plain("", "u1", R"("color": null, "children": [{"mesh": "p1", "collider": "", "diffuse": "", "normal": "", "color": null, "transform": {"posX": 0.0, "posY": 0.0, "posZ": 0.0, "rotX": 0.0, "rotY": 0.0, "rotZ": 0.0, "scaleX": 1.0, "scaleY": 1.0, "scaleZ": 1.0}}])") + "]"},
        WalkCase{"ChildObjectsNotAnArrayGiveNoParts",
                 R"({"CustomMesh":{"MeshURL":"u1"},"ChildObjects":{"a":)" + mesh("p1") + "}}",
                 "[" + plain("", "u1") + "]"},
        WalkCase{"MeshInsideStatesIsFound",
                 R"({"Name":"Card","States":{"2":)" + mesh("u1", R"("Nickname":"Alt")") + "}}",
                 "[" + plain("Alt", "u1") + "]"},
        // A mesh object's other members are still walked (its States, for instance).
        WalkCase{"MeshObjectStatesWalkedButNotItsChildObjects",
                 "{\"States\":{\"2\":" + mesh("u2") + "},\"ChildObjects\":[{\"Name\":\"x\",\"States\":{\"1\":" + mesh("hidden") +
                     "}}],\"CustomMesh\":{\"MeshURL\":\"u1\"}}",
                 "[" + plain("", "u1") + ", " + plain("Custom_Model", "u2") + "]"},
        WalkCase{"ArrayRootLastObjectFirst", "[" + mesh("u1") + "," + mesh("u2") + "," + mesh("u3") + "]",
                 "[" + plain("Custom_Model", "u3") + ", " + plain("Custom_Model", "u2") + ", " + plain("Custom_Model", "u1") + "]"},
        // A (u1), then bag B with C (u2), D (u1): met D, C, A.
        WalkCase{"BagExampleMirrorOrder",
                 R"({"ObjectStates":[)" + mesh("u1", R"("Nickname":"A long name")") + R"(,{"Name":"Bag","ContainedObjects":[)" +
                     mesh("u2", R"("Nickname":"C")") + "," + mesh("u1", R"("Nickname":"D")") + "]}]}",
                 "[" + plain("A long name", "u1") + ", " + plain("C", "u2") + "]"}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

TEST(BetterNick, GenericTestAndLengths)
{
    struct Case {
        std::string a, b, keep;
    };
    const Case cases[] = {
        {"Custom_Model", "Liberators", "Liberators"},
        {"Liberators", "", "Liberators"},
        {"  CUSTOM MODEL\t", "X", "X"},
        {"X", "\u00a0CustomMesh ", "X"},      // Unicode space trimmed as well
        {"Custom_Model!", "X", "Custom_Model!"},  // any other character: not generic, longer wins
        {"Custom Model", "custommesh", "Custom Model"},  // both generic: longer
        {"custommesh", "Custom Model", "Custom Model"},
        {"Custom Model", "\tcustommesh\n", "Custom Model"},  // both generic, 12 and 12: the first
        {"", "", ""},
        {"Vindictor", "Vindictor Pr", "Vindictor Pr"},  // 9 vs 12
        {"Vindictor Pr", "Vindictor", "Vindictor Pr"},
        {"Knight-Vexillor", "Knight-Incantor", "Knight-Vexillor"},  // tie: the first
    };
    for (const Case& c : cases) EXPECT_EQ(sources::_better_nick(c.a, c.b), c.keep) << c.a << " | " << c.b;
}

TEST(EmbeddedModels, Blocks)
{
    const std::string a = R"({"Nickname":"  Liberators ","CustomMesh":{"MeshURL":"base"}})";
    const std::string b = R"({"Nickname":"Judicators","CustomMesh":{"MeshURL":"base"}})";
    const std::string a_case = R"({"Nickname":"LIBERATORS","CustomMesh":{"MeshURL":"base"},"ChildObjects":[)" + mesh("p") + "]}";
    struct Case {
        const char* name;
        std::string lua;
        std::string expected;  // "nickname|mesh;..." in order
    };
    const Case cases[] = {
        {"NoTableName", "local t = {[[" + a + "]]}", ""},
        {"Empty", "", ""},
        {"TwoNamesOneParentMesh", "objectJSONs = {\n[[" + a + "]],\n[[\n" + b + "\n]]}", "  Liberators |base;Judicators|base"},
        {"CaseAndSpacesGiveOneTheFirst", "objectJSONs = {[[" + a + "]], [[" + a_case + "]]}", "  Liberators |base"},
        {"UnicodeCaseGivesOne",
         R"(objectJSONs = {[[{"Nickname":"Élite","CustomMesh":{"MeshURL":"m"}}]], [[{"Nickname":"éLITE","CustomMesh":{"MeshURL":"m"}}]]})",
         "Élite|m"},
        {"ArrayOrTextBlocksSkipped", "objectJSONs = {[[ [" + a + "] ]], [[  text " + a + "]], [[" + b + "]]}", "Judicators|base"},
        {"InvalidJsonSkipped", "objectJSONs = {[[{not json}]], [[" + b + "]]}", "Judicators|base"},
        // The "]]" inside the JSON ends the block early: the cut text is not JSON.
        {"BlockCutShortSkipped",
         R"(objectJSONs = {[[{"Nickname":"Cut","LuaScript":"x = t[a[1]]","CustomMesh":{"MeshURL":"cut"}}]], [[)" + b + "]]}",
         "Judicators|base"},
        {"WalkedModelsOfOneBlock",
         "objectJSONs = {[[{\"ContainedObjects\":[" + mesh("m1", R"("Nickname":"One")") + "," + mesh("m2", R"("Nickname":"Two")") + "]}]]}",
         "Two|m2;One|m1"},
    };
    for (const Case& c : cases) {
        std::string got;
        for (const auto& model : sources::parse_embedded_models(c.lua)) {
            if (!got.empty()) got += ";";
            got += model.nickname + "|" + *model.mesh;
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // Whole records are kept from the first block, parts included.
    json two = common::model_specs_json(sources::parse_embedded_models("objectJSONs = {[[" + a_case + "]], [[" + a + "]]}"));
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0]["nickname"], "LIBERATORS");
    EXPECT_EQ(two[0]["children"][0]["mesh"], "p");
}

// ---- depth ---------------------------------------------------------------------------

constexpr int kDepth = 100000;

// kDepth levels of {"ContainedObjects":[ ... ],"Name":"Bag"} around `inner`: every deep
// member is followed by another one.
std::string nested(const std::string& inner)
{
    std::string open, close;
    for (int i = 0; i < kDepth; ++i) {
        open += R"({"ContainedObjects":[)";
        close += R"(],"Name":"Bag"})";
    }
    return open + inner + close;
}

std::string nested_arrays(const std::string& inner)
{
    return std::string(kDepth, '[') + inner + std::string(kDepth, ']');
}

// Runs on a thread with the default stack (8 MiB on Linux), as the export job does.
template <class F>
void on_thread(F f)
{
    std::thread t(f);
    t.join();
}

TEST(DeepTrees, ParseWalkAndFreeWithoutRecursion)
{
    on_thread([] {
        // Parsing: a recursive reader would need far more than the stack holds.
        json tree = common::parse_json(nested(mesh("deep", R"("Nickname":"Deep")")));
        json listed_models = common::model_specs_json(sources::walk_meshes(tree));
        ASSERT_EQ(listed_models.size(), 1u);
        EXPECT_EQ(listed_models[0]["nickname"], "Deep");

        json arrays = common::parse_json(nested_arrays(mesh("a")));
        EXPECT_EQ(sources::walk_meshes(arrays).size(), 1u);
        // Both trees are freed here, at the end of the scope.
    });
}

TEST(DeepTrees, DeepValuesCopiedIntoSpecsAndParts)
{
    on_thread([] {
        // A colour and a transform value nested to the same depth are copied into the
        // records without recursion, and the records free without it.
        std::string deep = nested_arrays("1");
        std::string text = R"({"ColorDiffuse":)" + deep + R"(,"CustomMesh":{"MeshURL":"u1"},"ChildObjects":[)" +
                           R"({"CustomMesh":{"MeshURL":"p1"},"Transform":{"posX":)" + deep + "}}]}";
        json listed_models = common::model_specs_json(sources::walk_meshes(common::parse_json(text)));
        ASSERT_EQ(listed_models.size(), 1u);
        const json* v = &listed_models[0]["color"];
        int depth = 0;
        while (v->is_array()) {
            v = &(*v)[0];
            ++depth;
        }
        EXPECT_EQ(depth, kDepth);
        EXPECT_EQ(*v, 1);
        EXPECT_TRUE(listed_models[0]["children"][0]["transform"]["posX"].is_array());
    });
}

TEST(DeepTrees, EmbeddedBlockAndBadJsonAtDepth)
{
    on_thread([] {
        json listed_models = common::model_specs_json(sources::parse_embedded_models("objectJSONs = {[[" + nested(mesh("u1")) + "]]}"));
        EXPECT_EQ(listed_models.size(), 1u);
        // A parse failure deep down frees the partial tree without recursion.
        EXPECT_THROW(common::parse_json(nested_arrays("{")), std::runtime_error);
    });
}

}  // namespace
