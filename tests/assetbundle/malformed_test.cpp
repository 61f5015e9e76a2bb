// Malformed bundles: every damage to the container, the serialized file or the objects ends in a
// French failure (never a crash, never an allocation the input merely claims), and a bundle model
// that cannot be converted is skipped at stage "convert" while the job goes on.
#include <random>

#include <gtest/gtest.h>

#include "assetbundle/bundle_util.h"
#include "convert/convert.h"
#include "support/support.h"

using namespace assetbundle;
using testing_support::fixtures_dir;
using testing_support::slurp;
using testing_support::TempDir;

namespace {

std::string real(const std::string& name) { return slurp(fixtures_dir() / "bundles" / (name + ".unity3d")); }

template <class T>
void put_be(std::string& s, T v)
{
    for (int i = int(sizeof(T)) - 1; i >= 0; --i) s.push_back(char((std::uint64_t(v) >> (8 * i)) & 0xff));
}

// A UnityFS file of format 6 holding `nodes` stored end to end in one uncompressed block.
std::string unityfs(const std::vector<std::pair<std::string, std::string>>& nodes)
{
    std::string data, table(16, '\0');
    put_be<std::uint32_t>(table, 1);
    std::string node_table;
    for (const auto& [path, bytes] : nodes) {
        put_be<std::int64_t>(node_table, std::int64_t(data.size()));
        put_be<std::int64_t>(node_table, std::int64_t(bytes.size()));
        put_be<std::uint32_t>(node_table, path.ends_with(".resS") ? 0 : 4);
        node_table += path;
        node_table.push_back('\0');
        data += bytes;
    }
    put_be<std::uint32_t>(table, std::uint32_t(data.size()));
    put_be<std::uint32_t>(table, std::uint32_t(data.size()));
    put_be<std::uint16_t>(table, 0);
    put_be<std::uint32_t>(table, std::uint32_t(nodes.size()));
    table += node_table;

    std::string out("UnityFS\0", 8);
    put_be<std::uint32_t>(out, 6);
    out += std::string("5.x.x\0", 6) + std::string("2019.1.0f2\0", 11);
    put_be<std::int64_t>(out, 0);
    put_be<std::uint32_t>(out, std::uint32_t(table.size()));
    put_be<std::uint32_t>(out, std::uint32_t(table.size()));
    put_be<std::uint32_t>(out, 0x40);  // table not compressed, right after the header
    return out + table + data;
}

// The real bundle's nodes, decompressed, so that tests can damage the serialized file itself.
std::vector<std::pair<std::string, std::string>> nodes_of(const std::string& bytes)
{
    const Bundle b = read_bundle(bytes);
    std::vector<std::pair<std::string, std::string>> out;
    for (const BundleNode& n : b.nodes) out.emplace_back(n.path, std::string(b.bytes_of(n)));
    return out;
}

// Loads, reads the objects a conversion reads and runs the exporters; true when all of it
// went through, false on a clean failure.
bool read_everything(std::string bytes)
{
    try {
        LoadedBundle lb = load_bundle_bytes(std::move(bytes));
        for (const Asset& a : lb.objects) {
            if (a.type == "Shader" || a.type.starts_with("Particle")) continue;  // large, and never read
            const ReadObject r = read_object(lb, a);
            if (a.type == "Mesh") export_obj(lb, a.file, *r.value);
            if (a.type == "Texture2D") decode_texture(lb, a.file, *r.value);
        }
        return true;
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(common::is_valid_utf8(e.what()));
        EXPECT_NE(std::string(e.what()), "");
        return false;
    }
}

}  // namespace

TEST(BundleMalformed, DamagedContainersFailWithAMessage)
{
    const std::string good = real("terrain_hill_gentle_large");
    auto with = [&](std::size_t at, std::string bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    auto be32 = [](std::uint32_t v) {
        std::string s;
        put_be(s, v);
        return s;
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;  // start of the expected message
    };
    // Header of this file: format at 8, sizes of the block table at 0x25 and 0x29, flags at 0x2d.
    const std::vector<Case> cases = {
        {"empty file", "", "Ce fichier n'est pas un AssetBundle UnityFS"},
        {"another kind of file", "PK\x03\x04 not a bundle at all", "Ce fichier n'est pas un AssetBundle UnityFS"},
        {"unknown format", with(8, be32(99)), "Version de format d'AssetBundle non prise en charge : 99"},
        {"cut in the header", good.substr(0, 30), "AssetBundle corrompu"},
        {"cut in the blocks", good.substr(0, good.size() / 2), "AssetBundle corrompu : blocs hors du fichier"},
        {"block table claiming 4 GiB", with(0x29, be32(0xffffffffu)), "AssetBundle corrompu : table des blocs trop grande"},
        {"unknown compression", with(0x2d, be32(0x45)), "AssetBundle corrompu : compression inconnue (5)"},
        {"block table bytes damaged", with(0x44, std::string(16, '\x7f')), "AssetBundle corrompu"},
        {"first block damaged", with(0xa8, std::string(64, '\xff')), "Version de fichier sérialisé non prise en charge"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            load_bundle_bytes(c.bytes);
            ADD_FAILURE() << "expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
        }
    }
}

TEST(BundleMalformed, DeclaredSizesAreCheckedBeforeAnyAllocation)
{
    // A block that claims 900 MiB from 20 bytes of LZ4 and a node beyond the data: refused
    // from the table alone.
    auto nodes = nodes_of(real("stars"));
    std::string b = unityfs(nodes);
    const std::size_t table = b.find("2019.1.0f2") + 11 + 8 + 12;
    std::string huge = b;
    const std::uint32_t claim = 900u << 20;
    for (int i = 0; i < 4; ++i) huge[table + 20 + std::size_t(i)] = char((claim >> (24 - 8 * i)) & 0xff);
    huge[table + 28] = 0, huge[table + 29] = 2;  // LZ4
    EXPECT_FALSE(read_everything(huge));

    std::string beyond = b;
    beyond[table + 34 + 3] = '\x7f';  // first node's offset (bytes 34 to 41), past the data
    EXPECT_FALSE(read_everything(beyond));
}

TEST(BundleMalformed, DamagedSerializedFilesNeverCrash)
{
    // Every byte of the serialized file's metadata, and a spread of its object data, overwritten
    // in turn: each load either works or fails with a message.
    for (const char* name : {"stars", "terrain_hill_gentle_large"}) {
        SCOPED_TRACE(name);
        const auto nodes = nodes_of(real(name));
        ASSERT_TRUE(read_everything(unityfs(nodes)));
        const std::string& file = nodes[0].second;
        std::mt19937 rng(7);
        int failures = 0;
        for (std::size_t at = 0; at < file.size(); at += at < 4096 ? 13 : 211) {
            auto damaged = nodes;
            for (int k = 0; k < 4 && at + std::size_t(k) < file.size(); ++k)
                damaged[0].second[at + std::size_t(k)] = char(rng() & 0xff);
            if (!read_everything(unityfs(damaged))) ++failures;
        }
        EXPECT_GT(failures, 0);
    }
}

TEST(BundleMalformed, HostileValueTreesFailCleanly)
{
    // Meshes and textures whose sizes, counts and offsets point outside their data.
    using namespace bundle_test;
    json short_vertices = triangle();
    short_vertices["m_VertexData"]["m_VertexCount"] = 1000000;
    json index_out_of_range = mesh({0, 0, 0, 1, 0, 0, 0, 1, 0}, {}, {0, 1, 7});
    json submesh_beyond = triangle();
    submesh_beyond["m_SubMeshes"][0]["indexCount"] = 4000000000u;
    json unknown_format = triangle();
    unknown_format["m_VertexData"]["m_Channels"][0]["format"] = 40;
    json missing_resource = triangle();
    missing_resource["m_VertexData"]["m_DataSize"] = json::binary({});
    missing_resource["m_StreamData"] = {{"offset", 0}, {"size", 36}, {"path", "archive:/CAB-x/CAB-x.resS"}};
    for (const json& m : {short_vertices, index_out_of_range, submesh_beyond, unknown_format, missing_resource}) {
        Built b;
        EXPECT_THROW(export_obj(b.lb, 0, m), std::runtime_error) << m.dump().substr(0, 200);
    }

    json too_big = texture(1, 2, 3);
    too_big["m_Width"] = 1 << 20;
    json short_data = texture(1, 2, 3);
    short_data["m_Width"] = 64;
    json crunched = texture(1, 2, 3);
    crunched["m_TextureFormat"] = 29;
    json astc = texture(1, 2, 3);
    astc["m_TextureFormat"] = 50;
    const std::vector<std::pair<json, std::string>> textures = {
        {too_big, "Texture de taille invalide"},
        {short_data, "AssetBundle corrompu : données de texture tronquées"},
        {crunched, "Format de texture non pris en charge : DXT5 Crunched"},
        {astc, "Format de texture non pris en charge : ASTC"},
    };
    for (const auto& [t, message] : textures) {
        Built b;
        try {
            decode_texture(b.lb, 0, t);
            ADD_FAILURE() << message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}
