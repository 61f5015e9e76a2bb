// The Stormvault source against a fake repository on 127.0.0.1 serving the real faction
// files, and the Workshop asset-bundle source over a real save installed as a mod.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <chrono>
#include <thread>

#include "common/common.h"
#include "sources/sources.h"
#include "support/support.h"

namespace {

using common::json;
namespace ts = testing_support;
namespace fs = std::filesystem;

// Also the key under which the test server counts listing requests, so it carries no query string.
const std::string kListing = "/repos/AoS-TTS/Stormvault/git/trees/main";
const std::string kRaw = "/AoS-TTS/Stormvault/main/";

// Repository paths as listed; the raw server answers only the percent-encoded targets below.
const std::string kSonsPath = "Déstruction/Géants & Co/Sons of Behemat.json";
// The percent-encoded UTF-8 form of kSonsPath: é becomes %C3%A9, a space %20 and & %26, while the
// slashes between folders stay as they are.
const std::string kSonsTarget = kRaw + "D%C3%A9struction/G%C3%A9ants%20%26%20Co/Sons%20of%20Behemat.json";

// The smallest faction file that yields a model, for tests that need a successful download but not
// its content.
std::string small_faction()
{
    return R"({"SaveName":"Slaves","ObjectStates":[{"Nickname":"Chaos Warriors","CustomMesh":{"MeshURL":"http://x/cw.obj"}}]})";
}

// Runs a local server that plays both the listing API and the raw file host. The handlers read the
// fixture's members at the time of each request, so a test can change the listing, the delay or
// the failures after SetUp, even between two calls on one source.
class FakeRepo : public ::testing::Test {
protected:
    // Declared before config, whose initializer asks this server for its URL. Members are
    // initialized in declaration order, so swapping them would use a server that does not exist
    // yet.
    ts::TestServer server;
    const common::Config config = [this] {
        common::Config c;
        c.repo_api_base = c.raw_base = server.url("");
        return c;
    }();
    // Atomic because the test's thread sets it while the server's threads read it and count it
    // down.
    std::atomic<int> listing_failures{0};  // answers 503 this many times first
    std::atomic<int> listing_delay_ms{0};
    // Keyed by the target as sent, still percent-encoded, so a wrongly quoted path finds nothing
    // and gets a 404.
    std::map<std::string, std::string> files;  // raw request target -> body
    std::atomic<int> raw_requests{0};

    // Five names should survive. Folders (even "Folder.json"), the entry without a path and the
    // files not ending in .json are to be ignored. "Sons of Behemat" is listed twice, and the
    // later path replaces the "Archive" one. "Missing.json" is listed but has no body in files, so
    // its download fails.
    json listing = {
        {"sha", "abc"},
        {"tree",
         {
             {{"path", "README.md"}, {"type", "blob"}},
             {{"path", "Archive/Sons of Behemat.json"}, {"type", "blob"}},
             {{"path", "Order"}, {"type", "tree"}},
             {{"path", "Order/Fyreslayers.json"}, {"type", "blob"}, {"mode", "100644"}},
             {{"path", "Chaos/Slaves to Darkness.JSON"}, {"type", "blob"}},
             {{"path", "Folder.json"}, {"type", "tree"}},
             {{"type", "blob"}},
             {{"path", "notes.json.txt"}, {"type", "blob"}},
             {{"path", "Broken.json"}, {"type", "blob"}},
             {{"path", "Missing.json"}, {"type", "blob"}},
             {{"path", kSonsPath}, {"type", "blob"}},
         }},
    };

    void SetUp() override
    {
        server.server().set_keep_alive_max_count(1);  // no idle connection delays the shutdown
        fs::path sv = ts::fixtures_dir() / "stormvault";
        files[kRaw + "Order/Fyreslayers.json"] = ts::slurp(sv / "Fyreslayers.json");
        files[kSonsTarget] = ts::slurp(sv / "Sons of Behemat.json");
        files[kRaw + "Chaos/Slaves%20to%20Darkness.JSON"] = small_faction();
        // Served with status 200, so the failure comes from parsing and not from HTTP.
        files[kRaw + "Broken.json"] = "<html>not json</html>";
        server.server().Get(kListing, [this](const httplib::Request& req, httplib::Response& res) {
            // A request without the recursive flag or the expected User-Agent gets a 400, which
            // makes any test that needs the listing fail. No test has to check these two itself.
            if (req.get_param_value("recursive") != "1" || req.get_header_value("User-Agent") != "Mozilla/5.0") {
                res.status = 400;
                return;
            }
            // The wait comes before the answer is chosen, so a second caller can arrive while the
            // first request is still open.
            if (listing_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(listing_delay_ms));
            if (listing_failures > 0) {
                --listing_failures;
                res.status = 503;
                return;
            }
            res.set_content(listing.dump(), "application/json");
        });
        server.server().Get(kRaw + ".*", [this](const httplib::Request& req, httplib::Response& res) {
            ++raw_requests;
            // Looks up the raw target and not the decoded path, which would hide a missing or
            // wrong encoding.
            auto it = files.find(req.target);
            if (it == files.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "text/plain");
        });
    }
};

TEST_F(FakeRepo, ListingGivesFactionsByFileNameLaterPathWinsInPlace)
{
    sources::StormvaultSource sv(config);
    EXPECT_EQ(sv.key, "stormvault");
    EXPECT_EQ(sv.label, "Stormvault (Age of Sigmar)");
    EXPECT_EQ(sv.system, "aos");
    EXPECT_EQ(sv.kind, common::SourceKind::mesh);
    EXPECT_FALSE(sv.has_mapping);

    // list_factions returns the names sorted, while the map below follows the order of the
    // listing: "Sons of Behemat" comes first, where its "Archive" path stood, but holds the later
    // path.
    std::vector<std::string> expected = {"Broken", "Fyreslayers", "Missing", "Slaves to Darkness", "Sons of Behemat"};
    EXPECT_EQ(sv.list_factions(), expected);
    sources::StormvaultSource::FileMap map = {
        {"Sons of Behemat", kSonsPath},
        {"Fyreslayers", "Order/Fyreslayers.json"},
        {"Slaves to Darkness", "Chaos/Slaves to Darkness.JSON"},
        {"Broken", "Broken.json"},
        {"Missing", "Missing.json"},
    };
    EXPECT_EQ(*sv._tree(), map);
    // A download that needs the path map must take it from the stored listing, which the hit count
    // confirms.
    sv.get_models("Slaves to Darkness");
    EXPECT_EQ(server.hits(kListing), 1);  // listed once, then kept
}

// Every mesh object reachable without entering a mesh object's "ChildObjects", found by a
// plain recursive scan: URL -> what each object carrying it offers.
struct Seen {
    // The three lists grow together, one entry per object found with this URL, so the same
    // position in each describes the same object.
    std::vector<std::string> names;
    std::vector<json> colors;
    std::vector<std::vector<std::string>> part_meshes;
};

// A deliberately simple second implementation to compare the source with. It records each object
// that offers a value instead of choosing one, which leaves the choice between duplicates to the
// checks in expect_consistent_with_scan.
void scan(const json& v, std::map<std::string, Seen>& out)
{
    if (v.is_object()) {
        bool is_mesh = v.contains("CustomMesh") && v["CustomMesh"].is_object() &&
                       v["CustomMesh"].value("MeshURL", "") != "";
        if (is_mesh) {
            Seen& s = out[v["CustomMesh"]["MeshURL"].get<std::string>()];
            // An object without a nickname is known by its "Name", which is how type names such as
            // "Custom_Model" end up in the lists.
            std::string name = v.value("Nickname", "");
            s.names.push_back(name.empty() ? v.value("Name", "") : name);
            s.colors.push_back(v.value("ColorDiffuse", json()));
            std::vector<std::string> parts;
            // Only direct children with a mesh URL of their own count as parts, in stored order.
            // Deeper descendants are not collected.
            if (v.contains("ChildObjects") && v["ChildObjects"].is_array())
                for (const json& c : v["ChildObjects"])
                    if (c.is_object() && c.contains("CustomMesh") && c["CustomMesh"].value("MeshURL", "") != "")
                        parts.push_back(c["CustomMesh"]["MeshURL"]);
            s.part_meshes.push_back(parts);
        }
        // Children of a mesh object are its parts and not models of their own, so they are not
        // entered. Its other fields still are, and a container without a mesh has its children
        // searched as usual.
        for (auto it = v.begin(); it != v.end(); ++it)
            if (!(is_mesh && it.key() == "ChildObjects")) scan(it.value(), out);
    } else if (v.is_array()) {
        for (const json& item : v) scan(item, out);
    }
}

// Tells names that say nothing about the model from real ones, ignoring case and outer spaces: "
// Custom_Model " and an empty name are both generic.
bool generic(const std::string& n)
{
    std::string t = common::lower_ascii(common::trim(n));
    return t.empty() || t == "custom model" || t == "custommesh" || t == "custom_model";
}

// Checks the listed models against the scan without fixing which duplicate wins: one model per
// URL, with a name, a colour and a list of parts that some object with that URL really has. A
// failed ASSERT here leaves this helper only, and the calling test goes on.
void expect_consistent_with_scan(const json& listed_models, const fs::path& file)
{
    std::map<std::string, Seen> seen;
    scan(common::read_json_file(file), seen);
    ASSERT_EQ(listed_models.size(), seen.size());
    std::set<std::string> urls;
    for (const json& model : listed_models) {
        const std::string url = model["mesh"];
        ASSERT_TRUE(urls.insert(url).second) << "duplicate " << url;
        ASSERT_TRUE(seen.count(url)) << url;
        const Seen& s = seen[url];
        const std::string nick = model["nickname"];
        EXPECT_NE(std::find(s.names.begin(), s.names.end(), nick), s.names.end()) << url;
        bool any_named = std::any_of(s.names.begin(), s.names.end(), [](const auto& n) { return !generic(n); });
        // Must hold in both directions: a real name is used if any object with this URL has one,
        // and a generic name is accepted only when none has.
        EXPECT_EQ(!generic(nick), any_named) << url;
        EXPECT_NE(std::find(s.colors.begin(), s.colors.end(), model["color"]), s.colors.end()) << url;
        bool any_parts = std::any_of(s.part_meshes.begin(), s.part_meshes.end(), [](const auto& p) { return !p.empty(); });
        // The "children" key must be absent when no object has parts, so an empty list would fail
        // here.
        ASSERT_EQ(model.contains("children"), any_parts) << url;
        if (any_parts) {
            std::vector<std::string> got;
            for (const json& c : model["children"]) got.push_back(c["mesh"]);
            // The whole list must equal that of one object, order included. Parts merged from
            // several duplicates would not match.
            EXPECT_NE(std::find(s.part_meshes.begin(), s.part_meshes.end(), got), s.part_meshes.end()) << url;
        }
    }
}

std::vector<std::string> nicknames(const json& listed_models)
{
    std::vector<std::string> out;
    for (const json& s : listed_models) out.push_back(s["nickname"]);
    return out;
}

// A model without "children" counts as zero, which keeps the result aligned with nicknames() by
// position.
std::vector<std::size_t> part_counts(const json& listed_models)
{
    std::vector<std::size_t> out;
    for (const json& s : listed_models) out.push_back(s.contains("children") ? s["children"].size() : 0);
    return out;
}

TEST_F(FakeRepo, FyreslayersModels)
{
    sources::StormvaultSource sv(config);
    auto listed_models = ts::listed(sv.get_models("Fyreslayers"));
    expect_consistent_with_scan(*listed_models, ts::fixtures_dir() / "stormvault" / "Fyreslayers.json");
    // A name may repeat, as "Auric Runesmiter on Magmadroth" does, because models are told apart
    // by mesh URL and not by nickname.
    std::vector<std::string> names = {"Auric Flamekeeper", "Auric Runesmiter on Magmadroth", "Custom_Model",
                                      "Custom_Model", "Custom_Model", "Custom_Model", "Custom_Model",
                                      "Custom_Model", "Auric Runesmiter on Magmadroth", "Hearthguard Berzerker",
                                      "Magmic Battleforge", "Auric Runefather", "Runic Fyrewall",
                                      "Zharrgron Flamespitter", "Molten Infernoth", "ARTILLERY"};
    EXPECT_EQ(nicknames(*listed_models), names);
    std::vector<std::size_t> parts = {1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0};
    EXPECT_EQ(part_counts(*listed_models), parts);

    const json& first = (*listed_models)[0];
    EXPECT_EQ(first["mesh"], "http://cloud-3.steamusercontent.com/ugc/1886458507205190655/2AE581B0BE485651AA256C15AFFBD24D2536C703/");
    // The colour is compared as text to pin down the number format and the key order: 0.0 stays a
    // float, and "a" appears only where the save has it, as in the second model below.
    EXPECT_EQ(common::dump_json(first["color"], -1), R"({"r": 0.0, "g": 0.0, "b": 0.0})");
    EXPECT_EQ(first["children"][0]["mesh"],
              "http://cloud-3.steamusercontent.com/ugc/1886458507205191189/3460D8BBAD2BD9201C6E11727FDC10C7F6DD4DD4/");
    // The transform must hold exactly these nine keys in this order, so an extra field carried
    // over from the save would fail.
    std::vector<std::string> keys;
    for (auto it = first["children"][0]["transform"].begin(); it != first["children"][0]["transform"].end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"posX", "posY", "posZ", "rotX", "rotY", "rotZ", "scaleX", "scaleY", "scaleZ"}));
    EXPECT_EQ(common::dump_json((*listed_models)[1]["color"], -1), R"({"r": 1.0, "g": 1.0, "b": 1.0, "a": 0.0})");

    // The faction file is fetched again on every call; the listing is not.
    sv.get_models("Fyreslayers");
    EXPECT_EQ(server.hits(kRaw + "Order/Fyreslayers.json"), 2);
    EXPECT_EQ(server.hits(kListing), 1);
}

// The handler answers only the encoded target, so getting any models at all shows that the
// accents, spaces and ampersand were quoted correctly.
TEST_F(FakeRepo, SonsOfBehematThroughAnEncodedPath)
{
    sources::StormvaultSource sv(config);
    auto listed_models = ts::listed(sv.get_models("Sons of Behemat"));
    expect_consistent_with_scan(*listed_models, ts::fixtures_dir() / "stormvault" / "Sons of Behemat.json");
    std::vector<std::string> names = {"Beast-Smasher Mega-Gargant", "Kragnos, the End of Empires", "Custom_Model",
                                      "Custom_Model", "Custom_Model", "Custom_Model", "Custom_Model",
                                      "Kragnos, The End of Empires", "Custom_Model", "Mancrusher Gargants",
                                      "Bonegrinder Mega=Gargant", "Text Tool"};
    EXPECT_EQ(nicknames(*listed_models), names);
    EXPECT_EQ(part_counts(*listed_models), (std::vector<std::size_t>{1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(raw_requests, 1);  // the earlier "Archive" path of that name is never asked for
}

TEST_F(FakeRepo, ListingFailureStoresNothingAndIsRetried)
{
    // One failure is queued: the first request gets a 503 and the second succeeds on the same
    // source object.
    listing_failures = 1;
    sources::StormvaultSource sv(config);
    try {
        sv.list_factions();
        FAIL() << "no failure";
    } catch (const common::HttpError& e) {
        EXPECT_EQ(e.status, 503);
        EXPECT_NE(std::string(e.what()).find("503"), std::string::npos) << e.what();
    }
    EXPECT_EQ(sv.list_factions().size(), 5u);
    // Two hits, the failed request included, show that the error was not kept as an empty or
    // broken listing.
    EXPECT_EQ(server.hits(kListing), 2);
}

TEST_F(FakeRepo, TwoThreadsShareOneListing)
{
    // Holds the first request open for 300 ms, long enough for the other thread to need the
    // listing as well. Without the delay the calls could simply run one after the other and prove
    // nothing.
    listing_delay_ms = 300;
    sources::StormvaultSource sv(config);
    std::vector<std::string> a, b;
    std::thread t1([&] { a = sv.list_factions(); });
    // This thread reaches the listing through get_models, so both entry points must share the same
    // load.
    std::thread t2([&] {
        sv.get_models("Slaves to Darkness");
        b = sv.list_factions();
    });
    t1.join();
    t2.join();
    EXPECT_EQ(a.size(), 5u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(server.hits(kListing), 1);
}

TEST_F(FakeRepo, MalformedListingsAndAnswerWithoutTree)
{
    sources::StormvaultSource sv(config);
    // The listing changes under one source object. Had either of the first two failures been kept,
    // the later calls would not see the new answer.
    listing = json::array();
    EXPECT_THROW(sv.list_factions(), std::runtime_error);
    listing = {{"tree", "nope"}};
    EXPECT_THROW(sv.list_factions(), std::runtime_error);
    listing = {{"sha", "abc"}, {"truncated", false}};
    // An object with no "tree" at all counts as an empty repository, while a "tree" of the wrong
    // type is an error.
    EXPECT_TRUE(sv.list_factions().empty());
    EXPECT_EQ(server.hits(kListing), 3);
}

TEST_F(FakeRepo, FactionFailures)
{
    sources::StormvaultSource sv(config);
    // Names must match exactly: another case or an added extension is unknown, even though the
    // listing has "Fyreslayers".
    for (const char* name : {"Nope", "fyreslayers", "Fyreslayers.json"}) {
        try {
            sv.get_models(name);
            FAIL() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Faction inconnue: ") + name);
        }
    }
    EXPECT_EQ(raw_requests, 0);  // unknown names fail before any download

    try {
        sv.get_models("Missing");
        FAIL();
    } catch (const common::HttpError& e) {
        // The listing has this file but the raw host does not, so the server's status must reach
        // the caller.
        EXPECT_EQ(e.status, 404);
    }
    try {
        sv.get_models("Broken");
        FAIL();
    } catch (const common::HttpError&) {
        // This handler comes before the runtime_error one so that an HTTP failure cannot pass for
        // the parsing error expected here.
        FAIL() << "not an HTTP failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Broken.json"), std::string::npos) << e.what();
    }
}

TEST(HttpJson, UnreachableHostAndPathQuoting)
{
    ts::TestServer server;
    // The URL is taken while the server runs, because it needs the port. After the stop, the
    // connection itself fails, and that too must arrive as an HttpError although there is no
    // status from a server.
    std::string url = server.url("/x.json");
    server.server().stop();  // nothing listens there any more
    EXPECT_THROW(sources::_http_json(url, testing_support::plain_config()), common::HttpError);

    EXPECT_EQ(sources::_quote_path("Déstruction/Géants & Co/Sons of Behemat.json"),
              "D%C3%A9struction/G%C3%A9ants%20%26%20Co/Sons%20of%20Behemat.json");
    // Letters, digits and the four marks - . _ ~ need no quoting in a URL, and slashes stay
    // because the whole path is passed at once.
    EXPECT_EQ(sources::_quote_path("a-b_c.d~e/F9"), "a-b_c.d~e/F9");
    // Left as they are, ? and # would end the path early, and % would be read as the start of an
    // escape.
    EXPECT_EQ(sources::_quote_path("x+y?z#%"), "x%2By%3Fz%23%25");
}

// ---- Workshop asset-bundle mods ---------------------------------------------------------

class WorkshopMod : public ::testing::Test {
protected:
    // Declared before config and mods, which both build their paths from it. Each test gets its
    // own folder, so no installed game is touched.
    ts::TempDir home;
    const common::Config config = [this] {
        common::Config c;
        c.tts_dir = home.path / ".local/share/Tabletop Simulator";
        return c;
    }();
    fs::path mods = home.path / ".local/share/Tabletop Simulator/Mods/Workshop";

    // Writes the mod where the game would keep it, replacing an earlier one. A test that does not
    // call this has no mod and no Workshop folder.
    void install(const std::string& text)
    {
        fs::create_directories(mods);
        ts::spit(mods / "2649936271.json", text);
    }
    // Builds a new source each time, with nothing read yet. The third argument is the mod's
    // identifier, which gives the file name that install() writes.
    sources::AssetBundleModSource make() const
    {
        return sources::AssetBundleModSource("fantasy_chars", "Fantasy Character Models (Workshop)", "2649936271", config);
    }
};

// Asset-bundle URLs of every object, found by a plain recursive scan.
void scan_bundles(const json& v, std::set<std::string>& out)
{
    if (v.is_object()) {
        if (v.contains("CustomAssetbundle") && v["CustomAssetbundle"].is_object() &&
            v["CustomAssetbundle"].value("AssetbundleURL", "") != "")
            out.insert(v["CustomAssetbundle"]["AssetbundleURL"].get<std::string>());
        for (const auto& item : v.items()) scan_bundles(item.value(), out);
    } else if (v.is_array()) {
        for (const json& item : v) scan_bundles(item, out);
    }
}

TEST_F(WorkshopMod, RealSaveAsMod)
{
    fs::path save = ts::fixtures_dir() / "saves" / "DBR_Grass_Table.json";
    install(ts::slurp(save));
    auto src = make();
    EXPECT_EQ(src.path, mods / "2649936271.json");
    EXPECT_EQ(src.kind, common::SourceKind::assetbundle);
    EXPECT_EQ(src.system, "fantasy");
    EXPECT_FALSE(src.has_mapping);
    ASSERT_TRUE(src.available());
    // A mod is a single faction, named after the save's "SaveName".
    EXPECT_EQ(src.list_factions(), std::vector<std::string>{"DBR - Scots Common - Early Tudor English"});

    // The faction name is ignored, since a mod has only one: this call and the one with an empty
    // name below must give the same models.
    auto listed_models = ts::listed(src.get_models("whatever faction"));
    std::set<std::string> expected;
    scan_bundles(common::read_json_file(save), expected);
    std::set<std::string> got;
    for (const json& s : *listed_models) {
        EXPECT_EQ(s.size(), 2u);
        // The key order matters because the models are later compared as text, and "nickname" has
        // to come first.
        EXPECT_EQ(s.begin().key(), "nickname");
        EXPECT_EQ(common::trim(s["nickname"].get<std::string>()), s["nickname"]);
        got.insert(s["assetbundle"].get<std::string>());
    }
    // Equal sizes together with equal URL sets mean that no bundle is listed twice.
    EXPECT_EQ(listed_models->size(), expected.size());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(listed_models->size(), 69u);
    EXPECT_EQ(common::dump_json((*listed_models)[0], -1),
              R"({"nickname": "Tool Measure Stick 40mm", "assetbundle": "http://localhost:8080/tool_measure_stick_40mm.unity3d"})");
    EXPECT_EQ((*listed_models)[1]["nickname"], "Scottish Pikeman 15mm 4up 40x20mm");
    EXPECT_EQ((*listed_models)[2]["nickname"], "Scottish Gentry Pikeman 15mm 4up 40x20mm");
    EXPECT_EQ(*ts::listed(src.get_models("")), *listed_models);
}

TEST_F(WorkshopMod, FirstMetWinsAndChildObjectsAreSearched)
{
    // Walked last element first: the bundle of "b" is met without a nickname first.
    install(R"({"ObjectStates":[
        {"Nickname":"Named","CustomAssetbundle":{"AssetbundleURL":"b"}},
        {"Nickname":"  Knight ","CustomAssetbundle":{"AssetbundleURL":"a"},
         "ChildObjects":[{"Nickname":"Horse","CustomAssetbundle":{"AssetbundleURL":"c"}}]},
        {"Nickname":"Empty","CustomAssetbundle":{"AssetbundleURL":""}},
        {"CustomAssetbundle":{"AssetbundleURL":"b"}}]})");
    auto src = make();
    // Without a "SaveName", the label given to the source serves as the faction name.
    EXPECT_EQ(src.list_factions(), std::vector<std::string>{"Fantasy Character Models (Workshop)"});
    // From the end: "b" without a nickname, then the empty URL is skipped, then "Knight" trimmed
    // of its spaces, then its child "Horse". "Named" comes last and is dropped because "b" is
    // already listed, even though it has the better name.
    EXPECT_EQ(common::dump_json(*ts::listed(src.get_models("x")), -1),
              R"([{"nickname": "", "assetbundle": "b"}, {"nickname": "Knight", "assetbundle": "a"}, )"
              R"({"nickname": "Horse", "assetbundle": "c"}])");
}

TEST_F(WorkshopMod, MissingOrBrokenFileFailsUntilFixed)
{
    auto src = make();
    EXPECT_FALSE(src.available());
    EXPECT_THROW(src.list_factions(), std::runtime_error);
    install("{\"SaveName\": ");
    // available() looks only for the file, so a broken mod counts as present and fails when it is
    // read.
    EXPECT_TRUE(src.available());
    EXPECT_THROW(src.get_models("x"), std::runtime_error);
    // The same source object must recover once the file is valid, so a failed read may not be
    // stored.
    install(R"({"SaveName":"Fantasy"})");
    EXPECT_EQ(src.list_factions(), std::vector<std::string>{"Fantasy"});
    // A save without "ObjectStates" has no models, which is a valid, empty result.
    EXPECT_TRUE(src.get_models("x")->empty());
    // Once read, the mod stays as it was.
    install(R"({"SaveName":"Changed"})");
    EXPECT_EQ(src.list_factions(), std::vector<std::string>{"Fantasy"});
    fs::create_directories(mods / "dir.json");
    // A directory with the right name is not a mod, so mere existence of the path is not enough.
    EXPECT_FALSE(sources::AssetBundleModSource("k", "l", "dir", config).available());
}

TEST_F(WorkshopMod, DeepModIsWalkedWithoutRecursion)
{
    std::string open, close;
    for (int i = 0; i < 100000; ++i) {
        // Each step adds an object and an array, 200,000 levels in all, with the only bundle at
        // the centre. One stack frame per level could exhaust the stack.
        open += R"({"ChildObjects":[)";
        close += "]}";
    }
    install(open + R"({"Nickname":"Deep","CustomAssetbundle":{"AssetbundleURL":"deep"}})" + close);
    // A failed ASSERT_EQ returns from the lambda only, and the join makes the test wait for the
    // result.
    std::thread([&] {
        auto src = make();
        auto listed_models = ts::listed(src.get_models("x"));
        ASSERT_EQ(listed_models->size(), 1u);
        EXPECT_EQ((*listed_models)[0]["nickname"], "Deep");
    }).join();
}

// The registry of a configuration: the catalogue, Stormvault, and the Workshop mod only when
// it is subscribed in that configuration's game folder.
TEST_F(WorkshopMod, RegistryInOrderWithTheModWhenSubscribed)
{
    const auto keys = [](const sources::Registry& r) {
        std::vector<std::string> out;
        for (const auto& s : r.sources) out.push_back(s->key);
        return out;
    };
    const sources::Registry without(config);
    EXPECT_EQ(keys(without), (std::vector<std::string>{"forceorg", "stormvault"}));
    // get() must return the very object held in sources and not a copy, hence the comparison of
    // addresses.
    EXPECT_EQ(&without.get("stormvault"), without.sources[1].get());
    EXPECT_EQ(ts::failure_of([&] { without.get("nope"); }), "Source inconnue: nope");
    install(R"({"SaveName":"Fantasy"})");
    // A new registry is built after the install, and the mod's source comes after the two fixed
    // ones.
    EXPECT_EQ(keys(sources::Registry(config)), (std::vector<std::string>{"forceorg", "stormvault", "fantasy_chars"}));
}

}  // namespace

// The key "assetbundleSecondary" appears only for a usable URL: blank text and the number 7 are
// dropped without failing the model, just like a missing field. The models come out last element
// first, so "Keep" leads.
TEST_F(WorkshopMod, SecondaryBundleIsCarriedWhenTheModNamesOne)
{
    install(R"({"ObjectStates":[
        {"Nickname":"Tower","CustomAssetbundle":{"AssetbundleURL":"t","AssetbundleSecondaryURL":"shared"}},
        {"Nickname":"Wall","CustomAssetbundle":{"AssetbundleURL":"w","AssetbundleSecondaryURL":"  "}},
        {"Nickname":"Gate","CustomAssetbundle":{"AssetbundleURL":"g","AssetbundleSecondaryURL":7}},
        {"Nickname":"Keep","CustomAssetbundle":{"AssetbundleURL":"k"}}]})");
    auto src = make();
    EXPECT_EQ(common::dump_json(*ts::listed(src.get_models("x")), -1),
              R"([{"nickname": "Keep", "assetbundle": "k"}, {"nickname": "Gate", "assetbundle": "g"}, )"
              R"({"nickname": "Wall", "assetbundle": "w"}, )"
              R"({"nickname": "Tower", "assetbundle": "t", "assetbundleSecondary": "shared"}])");
}
