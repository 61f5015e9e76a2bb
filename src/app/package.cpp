/*
 * Opens a package ZIP read-only and turns its manifest into a Package. read_package lists the
 * entries, parses manifest.json, then fills the rows for one of three kinds: environment, map
 * bundle or faction. JSON fields go through member, text, number and array, which give a default
 * for a missing or mistyped field, while an unreadable archive or an unrecognised manifest throws.
 * Facts about a GLB come from its JSON chunk alone, so listing a package does not read the
 * geometry. read_entry opens the archive anew for each call and shares no handle with
 * read_package.
 */
#include "app/package.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <zip.h>

#define GLM_FORCE_RADIANS
#include <glm/glm.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "common/transform.h"

namespace package {

namespace {

using common::parse_json;

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }  // read-only: nothing to write back
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Returns the exception instead of throwing it, so that the `throw` stays visible at each call.
std::runtime_error damaged(const fs::path& path, const std::string& why)
{
    return std::runtime_error("Paquet illisible (" + path.filename().string() + ") : " + why);
}

Zip open_zip(const fs::path& path)
{
    // The error_code overloads keep a filesystem failure from throwing its own exception; it ends
    // in one of these messages instead.
    std::error_code ec;
    if (!fs::exists(path, ec)) throw std::runtime_error("Fichier introuvable : " + path.string());
    if (!fs::is_regular_file(path, ec)) throw std::runtime_error("Ce n'est pas un fichier : " + path.string());
    int err = 0;
    // ZIP_CHECKCONS makes libzip run stricter consistency checks, so a malformed archive is
    // refused here rather than halfway through a read.
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!z) {
        if (err == ZIP_ER_NOZIP) throw damaged(path, "ce n'est pas un fichier ZIP");
        if (err == ZIP_ER_OPEN || err == ZIP_ER_READ)
            throw std::runtime_error("Impossible de lire " + path.string() + " : " + std::strerror(errno));
        // The text belongs to the zip_error_t, so it is copied into `why` before zip_error_fini
        // releases it.
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        std::string why = std::string("ZIP endommagé (") + zip_error_strerror(&e) + ")";
        zip_error_fini(&e);
        throw damaged(path, why);
    }
    return Zip(z);
}

// Reads at most `limit` bytes of an entry; `whole` demands the entry end within them.
std::string read_from(zip_t* z, const fs::path& path, const std::string& name, std::uint64_t limit, bool whole)
{
    zip_stat_t st;
    if (zip_stat(z, name.c_str(), 0, &st) != 0) throw damaged(path, "entrée absente : " + name);
    // Checked against the declared size before the buffer is allocated. With `whole` false a
    // bigger entry is simply cut at `limit`.
    if (whole && st.size > limit)
        throw std::runtime_error("Entrée trop grande pour être lue (" + name + ", " + common::size_text(st.size) + ")");
    std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen(z, name.c_str(), 0));
    if (!f) throw damaged(path, "entrée illisible : " + name + " (" + zip_strerror(z) + ")");
    std::string data(std::size_t(std::min<std::uint64_t>(st.size, limit)), '\0');
    std::size_t got = 0;
    // zip_fread may return fewer bytes than asked for, so it is called until the buffer is full or
    // the entry ends.
    while (got < data.size()) {
        zip_int64_t n = zip_fread(f.get(), data.data() + got, data.size() - got);
        if (n < 0) throw damaged(path, "entrée endommagée : " + name + " (" + zip_file_strerror(f.get()) + ")");
        if (n == 0) break;
        got += std::size_t(n);
    }
    // A whole read must match the declared size; a partial one returns what it got, which may be
    // shorter than `limit`.
    if (whole && got != st.size) throw damaged(path, "entrée tronquée : " + name);
    data.resize(got);
    return data;
}

std::uint32_t u32(std::string_view b, std::size_t at)
{
    // Copied with memcpy because the offset need not be aligned. The caller must make sure that at
    // + 4 bytes exist.
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;  // little-endian hosts
}

// The JSON chunk of a GLB, or nothing when the bytes do not start like one.
std::optional<json> glb_json(std::string_view glb)
{
    // A GLB has a 12-byte header, then its first chunk: length at 12, type at 16, data from 20.
    // With fewer than 20 bytes these fields could not be read.
    if (glb.size() < 20 || glb.substr(0, 4) != "glTF" || u32(glb, 12 + 4) != 0x4E4F534Au) return std::nullopt;
    // Held in 64 bits so that 20 + length cannot wrap around: a declared length near 4 GiB fails
    // the size test instead of passing it.
    const std::uint64_t length = u32(glb, 12);
    if (20 + length > glb.size()) return std::nullopt;
    try {
        json j = parse_json(glb.substr(20, length));
        if (j.is_object()) return j;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The GLB's first bytes up to the end of its JSON chunk.
std::string glb_head(zip_t* z, const fs::path& path, const std::string& name)
{
    // Two reads, each from the entry's start: the first 20 bytes give the chunk's length, the
    // second takes the chunk too. A length of 1000 means 1020 bytes. When MAX_MANIFEST cuts the
    // chunk short, glb_json sees the missing bytes and returns nothing.
    std::string head = read_from(z, path, name, 20, false);
    if (head.size() < 20 || head.substr(0, 4) != "glTF") return head;
    const std::uint64_t length = u32(head, 12);
    return read_from(z, path, name, std::min<std::uint64_t>(20 + length, MAX_MANIFEST), false);
}

const json& member(const json& j, const char* key)
{
    // Returning a shared null instead of failing lets lookups be chained, as in member(member(p,
    // "attributes"), "POSITION"). The reference points into `j`, so `j` must outlive it.
    static const json null;
    if (!j.is_object()) return null;
    auto it = j.find(key);
    return it == j.end() ? null : *it;
}

std::string text(const json& j, const char* key)
{
    const json& v = member(j, key);
    return v.is_string() ? v.get<std::string>() : "";
}

double number(const json& j, const char* key, double fallback)
{
    const json& v = member(j, key);
    return v.is_number() ? v.get<double>() : fallback;
}

const json& array(const json& j, const char* key)
{
    // With a shared empty array, a loop over a missing or mistyped field runs zero times.
    static const json empty = json::array();
    const json& v = member(j, key);
    return v.is_array() ? v : empty;
}

// The node's own transform (matrix, or translation-rotation-scale).
glm::dmat4 local_matrix(const json& node)
{
    const json& m = member(node, "matrix");
    // A full 16-value matrix takes precedence over the separate parts. glTF and glm both store it
    // by columns, so the values are copied in order.
    if (m.is_array() && m.size() == 16) {
        glm::dmat4 r(1.0);
        for (int i = 0; i < 16; ++i) glm::value_ptr(r)[i] = m[std::size_t(i)].is_number() ? m[std::size_t(i)].get<double>() : 0.0;
        return r;
    }
    // Starts from the default `v` and replaces it number by number; an array of the wrong length
    // is ignored altogether. The defaults amount to no move, no turn and scale 1. The fourth value
    // is filler for translation and scale.
    auto vec = [&](const char* key, std::size_t n, std::array<double, 4> v) {
        const json& a = member(node, key);
        if (a.is_array() && a.size() == n)
            for (std::size_t i = 0; i < n; ++i)
                if (a[i].is_number()) v[i] = a[i].get<double>();
        return v;
    };
    auto t = vec("translation", 3, {0, 0, 0, 0});
    auto q = vec("rotation", 4, {0, 0, 0, 1});
    auto s = vec("scale", 3, {1, 1, 1, 0});
    return common::trs_matrix({t[0], t[1], t[2]}, common::rotation_matrix(q[0], q[1], q[2], q[3]), {s[0], s[1], s[2]});
}

// Calls fn(mesh index, world matrix) for every node with a mesh under the default scene (or
// under every root when there is no scene); a cycle or absurd depth stops the walk.
template <class Fn>
void each_mesh_node(const json& g, Fn fn)
{
    const json& nodes = array(g, "nodes");
    std::vector<std::pair<std::size_t, glm::dmat4>> stack;
    const json& scenes = array(g, "scenes");
    std::size_t scene = std::size_t(number(g, "scene", 0));
    if (scene < scenes.size()) {
        for (const json& n : array(scenes[scene], "nodes"))
            if (n.is_number_unsigned()) stack.emplace_back(n.get<std::size_t>(), glm::dmat4(1.0));
    } else {
        for (std::size_t i = 0; i < nodes.size(); ++i) stack.emplace_back(i, glm::dmat4(1.0));
    }
    std::size_t visits = 0;
    // The walk keeps no record of nodes seen, so this cap is what ends a cycle.
    while (!stack.empty() && visits++ < 100000) {
        // Copied, not referenced: pop_back destroys the element, and the pushes below may move the
        // stack's storage.
        auto [i, parent] = stack.back();
        stack.pop_back();
        if (i >= nodes.size()) continue;
        // The parent's matrix is on the left, so a vertex goes through the node's own transform
        // first, then its ancestors'.
        const glm::dmat4 world = parent * local_matrix(nodes[i]);
        const json& mesh = member(nodes[i], "mesh");
        if (mesh.is_number_unsigned()) fn(mesh.get<std::size_t>(), world);
        for (const json& c : array(nodes[i], "children"))
            if (c.is_number_unsigned()) stack.emplace_back(c.get<std::size_t>(), world);
    }
}

}  // namespace

GlbFacts glb_facts(std::string_view glb)
{
    GlbFacts f;
    auto g = glb_json(glb);
    if (!g) return f;
    // Set once the JSON chunk is readable, so a valid model without triangles differs from an
    // unreadable one.
    f.ok = true;
    const json& meshes = array(*g, "meshes");
    const json& accessors = array(*g, "accessors");
    // Called per node, so a mesh is counted each time it is placed: 100 triangles used by three
    // nodes make 300.
    each_mesh_node(*g, [&](std::size_t mesh, const glm::dmat4&) {
        if (mesh >= meshes.size()) return;
        for (const json& p : array(meshes[mesh], "primitives")) {
            // Mode 4 is a plain triangle list, and glTF's default when the field is absent. Other
            // modes are left out, since their count is not three per triangle.
            if (number(p, "mode", 4) != 4) continue;
            const json& idx = member(p, "indices");
            const json& pos = member(member(p, "attributes"), "POSITION");
            // Without indices the vertices are drawn in order, so the position count is used: 36
            // either way makes 12 triangles.
            const json& acc = idx.is_number_unsigned() ? idx : pos;
            if (acc.is_number_unsigned() && acc.get<std::size_t>() < accessors.size())
                f.triangles += std::uint64_t(number(accessors[acc.get<std::size_t>()], "count", 0)) / 3;
        }
    });
    return f;
}

Footprint glb_footprint(std::string_view glb)
{
    Footprint fp;
    auto g = glb_json(glb);
    if (!g) return fp;
    const json& meshes = array(*g, "meshes");
    const json& accessors = array(*g, "accessors");
    each_mesh_node(*g, [&](std::size_t mesh, const glm::dmat4& world) {
        if (mesh >= meshes.size()) return;
        for (const json& p : array(meshes[mesh], "primitives")) {
            // The bounds come from the position accessor's min and max, so the vertices themselves
            // are not needed. A primitive without both is passed over.
            const json& pos = member(member(p, "attributes"), "POSITION");
            if (!pos.is_number_unsigned() || pos.get<std::size_t>() >= accessors.size()) continue;
            const json& lo = member(accessors[pos.get<std::size_t>()], "min");
            const json& hi = member(accessors[pos.get<std::size_t>()], "max");
            if (!lo.is_array() || !hi.is_array() || lo.size() != 3 || hi.size() != 3) continue;
            // Tries all eight corners of the box, because a rotation can make any of them the
            // outermost. Bit k of `c` picks max or min on axis k: c = 5 (binary 101) takes max x,
            // min y, max z.
            for (int c = 0; c < 8; ++c) {
                // The fourth component is 1 so that the world matrix's translation applies.
                glm::dvec4 v(0, 0, 0, 1);
                for (int k = 0; k < 3; ++k) {
                    const json& b = (c >> k) & 1 ? hi[std::size_t(k)] : lo[std::size_t(k)];
                    v[k] = b.is_number() ? b.get<double>() : 0.0;
                }
                v = world * v;
                // The first corner seeds the box; otherwise its initial values would count as a
                // point of the model.
                if (!fp.known) fp = {v.x, v.x, v.z, v.z, true};
                fp.min_x = std::min(fp.min_x, v.x);
                fp.max_x = std::max(fp.max_x, v.x);
                fp.min_z = std::min(fp.min_z, v.z);
                fp.max_z = std::max(fp.max_z, v.z);
            }
        }
    });
    return fp;
}

std::string read_entry(const fs::path& zip, const std::string& name)
{
    Zip z = open_zip(zip);
    return read_from(z.get(), zip, name, MAX_ENTRY, true);
}

Package read_package(const fs::path& path)
{
    Zip z = open_zip(path);
    Package pkg;
    pkg.path = path;
    const zip_int64_t n = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z.get(), zip_uint64_t(i), 0, &st) != 0 || !st.name) continue;
        pkg.entries.push_back({st.name, st.size});
    }
    // Returns a pointer into pkg.entries, valid only as long as that vector does not grow, so the
    // listing must be finished first. With duplicate names the first entry wins.
    auto find = [&](const std::string& name) -> const Entry* {
        for (const Entry& e : pkg.entries)
            if (e.name == name) return &e;
        return nullptr;
    };
    if (!find("manifest.json"))
        throw std::runtime_error("Ce ZIP n'est pas un paquet Tesselbox : il n'a pas de manifest.json (" +
                                 path.filename().string() + ").");
    json m;
    try {
        m = parse_json(read_from(z.get(), path, "manifest.json", MAX_MANIFEST, true));
    } catch (const std::exception& e) {
        throw damaged(path, std::string("manifest.json n'est pas un JSON valide (") + e.what() + ")");
    }
    if (!m.is_object()) throw damaged(path, "manifest.json n'est pas un objet JSON");

    // A faction manifest is the one without a type: text gives "" for it, which the last accepted
    // branch below tests for.
    const std::string type = text(m, "type");
    auto model_row = [&](const json& e, const std::string& status, const std::string& detail) {
        ModelRow r;
        r.glb = text(e, "glb");
        r.label = text(e, "nickname").empty() ? r.glb : text(e, "nickname");
        r.status = status;
        r.detail = detail;
        // A model whose GLB is not in the archive still gets a row, with `entry` left empty;
        // callers can tell by that.
        if (const Entry* en = r.glb.empty() ? nullptr : find("models/" + r.glb)) {
            r.entry = en->name;
            r.size = en->size;
            r.facts = glb_facts(glb_head(z.get(), path, en->name));
        }
        return r;
    };
    // A skipped model has no GLB, so only its label and the stage and error that stopped it are
    // filled in.
    auto skipped = [&](const json& s) {
        ModelRow r;
        r.label = text(s, "nickname");
        r.status = "skipped";
        r.detail = text(s, "stage") + " : " + text(s, "error");
        return r;
    };

    if (type == "environment") {
        pkg.kind = "environment";
        pkg.title = "Environment";
        for (const char* kind : {"skyboxes", "mats"})
            for (const json& e : array(m, kind)) {
                ImageRow r{std::string(kind) == "skyboxes" ? "skybox" : "mat", text(e, "file"), text(e, "name"),
                           text(e, "sourceUrl"), 0};
                // An image listed in the manifest but absent from the archive keeps the size 0
                // given above.
                if (const Entry* en = find(r.entry)) r.size = en->size;
                pkg.images.push_back(std::move(r));
            }
    } else if (type == "map-bundle") {
        pkg.kind = "map-bundle";
        pkg.title = text(m, "source");
        for (const json& e : array(m, "models")) {
            // Only an explicit false marks a model untextured; a missing field reads as null,
            // which is not equal to false.
            ModelRow r = model_row(e, member(e, "textured") == json(false) ? "untextured" : "converted", "");
            // Keyed by the GLB name, which is how pieces refer to their model, so one footprint
            // serves every piece that uses it.
            if (!r.entry.empty()) pkg.footprints.emplace_back(r.glb, glb_footprint(glb_head(z.get(), path, r.entry)));
            pkg.models.push_back(std::move(r));
        }
        for (const json& s : array(m, "skipped")) pkg.models.push_back(skipped(s));
        for (const json& e : array(m, "maps")) {
            MapRow r;
            r.name = text(e, "name");
            r.style = text(e, "style");
            r.mat = text(e, "mat");
            r.table_x = number(e, "tableX", 0);
            r.table_z = number(e, "tableZ", 0);
            for (const json& p : array(e, "pieces")) {
                Piece pc{text(p, "glb"), text(p, "terrainType"), text(p, "nickname"),
                         number(p, "x", 0), number(p, "y", 0), number(p, "z", 0), number(p, "rotation", 0),
                         number(p, "scale", 1), number(p, "scaleY", 1), number(p, "scaleZ", 1)};
                // Counts terrain types in the order they first appear: ruins, woods, ruins gives
                // ruins 2, woods 1.
                auto it = std::find_if(r.terrains.begin(), r.terrains.end(), [&](auto& t) { return t.first == pc.terrain; });
                if (it == r.terrains.end()) r.terrains.emplace_back(pc.terrain, 1);
                else ++it->second;
                r.pieces.push_back(std::move(pc));
            }
            pkg.maps.push_back(std::move(r));
        }
    } else if (type.empty() && member(m, "faction").is_string() && member(m, "models").is_array()) {
        pkg.kind = "faction";
        pkg.title = text(m, "faction");
        // Untextured entries name their GLB: the model keeps its place, with the reason.
        std::vector<std::pair<std::string, std::string>> reasons;
        for (const json& u : array(m, "untextured")) reasons.emplace_back(text(u, "glb"), text(u, "reason"));
        for (const json& e : array(m, "models")) {
            std::string reason;
            for (const auto& [glb, why] : reasons)
                if (glb == text(e, "glb")) reason = why;
            // A listed reason is enough to mark the model untextured, even when its own entry does
            // not say so.
            const bool untextured = !reason.empty() || member(e, "textured") == json(false);
            pkg.models.push_back(model_row(e, untextured ? "untextured" : "converted", reason));
        }
        for (const json& s : array(m, "skipped")) pkg.models.push_back(skipped(s));
        const json& mapping = member(m, "mapping");
        // Tells a manifest with an empty mapping from one with none; both leave pkg.mapping empty.
        pkg.has_mapping = mapping.is_array();
        for (const json& u : array(m, "mapping"))
            pkg.mapping.push_back({text(u, "unit"), text(u, "model"), text(u, "confidence"), array(u, "allModels").size()});
    } else {
        throw std::runtime_error("Ce ZIP n'est pas un paquet Tesselbox reconnu : son manifest.json ne décrit ni "
                                 "une faction, ni des maps, ni un environnement (" +
                                 path.filename().string() + ").");
    }
    return pkg;
}

}  // namespace package
