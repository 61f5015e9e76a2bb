// The file formats of the records: what is written reads back the same, whoever wrote it.
#include <gtest/gtest.h>

#include "common/records.h"

using common::json;

namespace {

common::FactionManifest faction()
{
    common::FactionManifest f;
    f.faction = "forceorg_S_urs";
    f.system = "wh40k-10e";
    f.faction_name = "Sœurs de Bataille";
    f.models.push_back({"000_A.glb", "Canoness", true, "a.blend", {"a.mtl", "b.mtl"}, {1, 2, 3}, -0.5, {"child0", "child3"}});
    f.models.push_back({"001_B.glb", "", false, "", {}, {}, 0, {}});
    f.mapping = std::vector<common::MappingEntry>{{"Canoness", "000_A.glb", "high", {"000_A.glb"}},
                                                  {"Seraphim", std::nullopt, "none", {}}};
    f.skipped.push_back({"Rhino", common::Stage::convert, "OBJ sans géométrie", "http://h/r.obj"});
    f.skipped.push_back({"model003", common::Stage::download, "HTTP 404", std::nullopt});
    f.untextured.push_back({"model001", "001_B.glb", common::UntexturedReason::diffuse_unavailable});
    return f;
}

}  // namespace

// The manifest that `text` gives back once read, written again; its kind must be `kind`.
static std::string rewritten(const std::string& text, common::PackageKind kind)
{
    const auto read = common::read_manifest(json::parse(text));
    if (!read || read->kind != kind) return "<not read as its kind>";
    switch (kind) {
    case common::PackageKind::faction: return common::faction_manifest_text(read->faction);
    case common::PackageKind::map_bundle: return common::map_bundle_manifest_text(read->maps);
    default: return common::environment_manifest_text(read->environment);
    }
}

// Every field of the three manifests survives writing and reading (compared as the text
// written again); the map bundle and the faction write their SkipRecords in their own orders.
TEST(Manifests, ReadBackWhatWasWritten)
{
    common::MapBundleManifest b;
    common::ModelEntry hill{"000_Hill.glb", "Hill", true, "", {}, {10.5, 1, 8}, 0.25, {}};
    b.models.push_back({hill, "http://h/hill.obj", "General"});
    b.maps.push_back({"Colline", "General", {{"000_Hill.glb", "hill", 12, -4, 0, 30, 2, 1, 2, "Hill"}}, 60.12, 44.04, "mats/000.png"});
    b.maps.push_back({"Sans tapis", "Thematic", {}, 44, 30, std::nullopt});
    b.skipped.push_back({"Ruin", common::Stage::download, "HTTP 500", "http://h/ruin.obj"});
    common::EnvironmentManifest env;
    env.skyboxes.push_back({"skyboxes/000_Nuit.png", "Nuit", "http://h/sky.png"});
    env.mats.push_back({"mats/001_Table.jpg", "Table", "http://h/mat.jpg"});

    const std::string texts[] = {common::faction_manifest_text(faction()), common::map_bundle_manifest_text(b),
                                 common::environment_manifest_text(env)};
    const common::PackageKind kinds[] = {common::PackageKind::faction, common::PackageKind::map_bundle,
                                         common::PackageKind::environment};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rewritten(texts[i], kinds[i]), texts[i]);
    EXPECT_EQ(common::dump_json(json::parse(texts[0])["skipped"][0], -1),
              R"({"nickname": "Rhino", "stage": "convert", "error": "OBJ sans géométrie", "mesh": "http://h/r.obj"})");
    EXPECT_EQ(common::dump_json(json::parse(texts[1])["skipped"][0], -1),
              R"({"nickname": "Ruin", "mesh": "http://h/ruin.obj", "stage": "download", "error": "HTTP 500"})");
}

// Older packages and other writers: what is missing or of another type takes its default,
// an unknown code reads as unknown, and a value that is no manifest reads as none.
TEST(Manifests, ReadWhateverTheFileHolds)
{
    const auto old = common::read_manifest(json::parse(R"({"faction": "forceorg_X", "system": "wh40k-10e",
        "models": [{"glb": "000_A.glb", "nickname": 7}, {"glb": "001_B.glb", "textured": false, "missingParts": [1, "child1"]}],
        "mapping": null, "skipped": [{"nickname": "C", "stage": "", "error": "x", "mesh": 12}],
        "untextured": [{"glb": "001_B.glb", "reason": "bientôt"}]})"));
    ASSERT_TRUE(old);
    const common::FactionManifest& f = old->faction;
    EXPECT_EQ(f.faction_name, "");
    ASSERT_EQ(f.models.size(), 2u);
    EXPECT_EQ(f.models[0].nickname, "");
    EXPECT_TRUE(f.models[0].textured);  // taken as textured unless it says otherwise
    EXPECT_TRUE(f.models[0].missing_parts.empty());
    EXPECT_FALSE(f.models[1].textured);
    EXPECT_EQ(f.models[1].missing_parts, std::vector<std::string>{"child1"});
    EXPECT_FALSE(f.mapping);
    ASSERT_EQ(f.skipped.size(), 1u);
    EXPECT_EQ(f.skipped[0].stage, common::Stage::download);  // an empty stage is a download
    EXPECT_FALSE(f.skipped[0].mesh);
    EXPECT_EQ(f.untextured.at(0).reason, common::UntexturedReason::unknown);

    for (const char* text : {"[]", "{}", R"({"type": "faction", "faction": "x", "models": []})",
                             R"({"faction": 3, "models": []})", R"({"faction": "x", "models": {}})"})
        EXPECT_FALSE(common::read_manifest(json::parse(text))) << text;
}

// A catalogue's ModelSpec, in either form, is written back as it was read; a partial one takes
// its defaults and is written whole.
TEST(ModelSpecs, CatalogueFormRoundTrip)
{
    const char* mesh = R"({"nickname": "Rhino", "mesh": "http://h/r.obj", "collider": "", "diffuse": "http://h/r.png", )"
                       R"("normal": "", "color": {"r": 1, "g": 0.5, "b": 0, "a": 1}, "children": [{"mesh": "http://h/c.obj", )"
                       R"("collider": "", "diffuse": "", "normal": "", "color": null, "transform": {"posX": 1, "rotY": 90.0}}]})";
    const char* bundle = R"({"nickname": "Tower", "assetbundle": "http://h/t.unity3d", "assetbundleSecondary": "http://h/s.unity3d"})";
    for (const char* text : {mesh, bundle})
        EXPECT_EQ(common::dump_json(common::model_spec_json(common::model_spec_from_json(json::parse(text))), -1), text);

    const common::ModelSpec partial = common::model_spec_from_json(json::parse(R"({"mesh": 5, "children": [7]})"));
    EXPECT_FALSE(partial.mesh);
    ASSERT_EQ(partial.children.size(), 1u);
    EXPECT_EQ(partial.children[0].mesh, "");
    EXPECT_EQ(common::dump_json(common::model_spec_json(partial), -1),
              R"({"nickname": "", "mesh": null, "collider": "", "diffuse": "", "normal": "", "color": null, )"
              R"("children": [{"mesh": "", "collider": "", "diffuse": "", "normal": "", "color": null, "transform": {}}]})");
}
