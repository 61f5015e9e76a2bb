// An object's bytes read through its type tree into an ordered value tree; loading a bundle
// file into its objects; following references between objects.
#include "assetbundle/assetbundle.h"

#include <unordered_map>

namespace assetbundle {

namespace {

// Decodes objects by walking their type tree and the bytes in step, and keeps the loaded files
// together in a LoadedBundle. Loading appends files, names and objects to its lists, and a file's
// position there identifies it everywhere else. Objects are decoded when first read, then served
// from a cache keyed by file and path id. follow resolves a reference to a file and an id, finds
// the object in an index, and reads it through that same cache. Raw resources are looked up by
// path, in the main bundle first and then in the shared ones.
constexpr std::uint32_t ALIGN_AFTER = 0x4000;

// none stands for every type name missing from the table, composite types included.
enum class Prim { none, i8, u8, boolean, i16, u16, i32, u32, i64, u64, f32, f64 };

Prim prim_of(const std::string& t)
{
    static const std::unordered_map<std::string, Prim> table = {
        {"SInt8", Prim::i8},          {"UInt8", Prim::u8},         {"char", Prim::u8},
        {"bool", Prim::boolean},      {"SInt16", Prim::i16},       {"short", Prim::i16},
        {"UInt16", Prim::u16},        {"unsigned short", Prim::u16}, {"SInt32", Prim::i32},
        {"int", Prim::i32},           {"UInt32", Prim::u32},       {"unsigned int", Prim::u32},
        {"Type*", Prim::u32},         {"SInt64", Prim::i64},       {"long long", Prim::i64},
        {"FileSize", Prim::u64},      {"UInt64", Prim::u64},       {"unsigned long long", Prim::u64},
        {"float", Prim::f32},         {"double", Prim::f64}};
    auto it = table.find(t);
    return it == table.end() ? Prim::none : it->second;
}

// The 0 for none is no usable item size: array() replaces it with 1 before bounding a count.
std::size_t prim_size(Prim p)
{
    switch (p) {
    case Prim::i8:
    case Prim::u8:
    case Prim::boolean: return 1;
    case Prim::i16:
    case Prim::u16: return 2;
    case Prim::i32:
    case Prim::u32:
    case Prim::f32: return 4;
    case Prim::i64:
    case Prim::u64:
    case Prim::f64: return 8;
    default: return 0;
    }
}

// Each case must consume exactly prim_size(p) bytes, because array() checks its count against that
// size before reading.
json read_prim(Cursor& c, Prim p)
{
    switch (p) {
    case Prim::i8: return c.get<std::int8_t>();
    case Prim::u8: return c.get<std::uint8_t>();
    case Prim::boolean: return c.get<std::uint8_t>() != 0;
    case Prim::i16: return c.get<std::int16_t>();
    case Prim::u16: return c.get<std::uint16_t>();
    case Prim::i32: return c.get<std::int32_t>();
    case Prim::u32: return c.get<std::uint32_t>();
    case Prim::i64: return c.get<std::int64_t>();
    case Prim::u64: return c.get<std::uint64_t>();
    case Prim::f32: return c.get<float>();
    case Prim::f64: return c.get<double>();
    default: corrupt("type primitif inconnu");
    }
}

// The tree is flat: the children of node i start at i + 1, and end is the index just past its
// subtree. So t[k].end is the next sibling, and end == i + 1 marks a leaf. A parent at 0 with
// leaves 1 and 2 has end 3. The tree is held by reference and must outlive the reader.
struct TreeReader {
    Cursor c;
    const std::vector<TypeNode>& t;
    std::uint64_t items = 0;

    // The total runs over the whole object, so nested arrays share one limit.
    void count(std::uint64_t n)
    {
        items += n;
        if (items > MAX_VALUE_ITEMS) corrupt("trop d'éléments dans un objet");
    }

    // Reads a count and refuses one that the remaining bytes cannot hold: with 10 bytes left and
    // 4-byte items, 2 passes and 3 does not. The product is taken in 64 bits, where it cannot
    // overflow.
    std::int32_t length(std::uint64_t min_item)
    {
        const std::int32_t n = c.get<std::int32_t>();
        if (n < 0 || std::uint64_t(n) * min_item > c.left()) corrupt("taille de tableau invalide");
        count(std::uint64_t(n));
        return n;
    }

    // Copies the bytes, so the value does not depend on the file's buffer. n has already passed
    // through length(), so it is not negative.
    json bytes(std::int32_t n)
    {
        const std::string_view s = c.take(std::uint64_t(n));
        return json::binary(std::vector<std::uint8_t>(s.begin(), s.end()));
    }

    // The items of an "Array" node (its children: size, data).
    json array(std::size_t i)
    {
        // The size node comes first, and its end is where the element type starts.
        const std::size_t data = t[i + 1].end;
        if (t[i + 1].end >= t[i].end) corrupt("tableau sans type d'élément");
        // Only a leaf element can be read directly as a primitive; a structure goes through node()
        // for each item.
        const Prim p = t[data].end == data + 1 ? prim_of(t[data].type) : Prim::none;
        const bool pairs = t[data].type == "pair";
        // Every item takes at least one byte: a count cannot claim more items than there are bytes.
        const std::int32_t n = length(p == Prim::none ? 1 : prim_size(p));
        // Arrays of one-byte integers become a single binary value, the form decode_texture
        // expects for inline image data. Booleans stay a list.
        if (prim_size(p) == 1 && p != Prim::boolean) return bytes(n);
        json out = json::array();
        // The reservation stops at 65536 items; a longer array grows as its items are really read.
        out.get_ref<json::array_t&>().reserve(std::size_t(std::min<std::int32_t>(n, 1 << 16)));
        for (std::int32_t k = 0; k < n; ++k) {
            if (p != Prim::none) {
                out.push_back(read_prim(c, p));
                if (t[data].meta & ALIGN_AFTER) c.align(4);
            } else if (pairs) {
                // A pair loses its field names: {first: 7, second: "a"} becomes [7, "a"].
                json v = node(data);
                json pair = json::array();
                for (auto& [key, item] : v.items()) pair.push_back(std::move(item));
                out.push_back(std::move(pair));
            } else {
                out.push_back(node(data));
            }
        }
        return out;
    }

    // The order of the tests matters. Leaves go first because the later tests look at t[i + 1].
    // Strings go before arrays because a string's child is itself an array of characters, which
    // would come out as binary.
    json node(std::size_t i)
    {
        const TypeNode& n = t[i];
        json v;
        if (n.end == i + 1) {
            const Prim p = prim_of(n.type);
            if (p == Prim::none) {
                v = json::object();  // an empty structure
            } else {
                v = read_prim(c, p);
            }
        } else if (n.type == "string") {
            const std::int32_t len = length(1);
            v = std::string(c.take(std::uint64_t(len)));
            // The flag may sit on the inner array or on the node itself, tested at the end.
            // Aligning twice is harmless: 4 + 5 bytes go to 12, and 12 stays.
            if (t[i + 1].meta & ALIGN_AFTER) c.align(4);
        } else if (n.type == "TypelessData") {
            v = bytes(length(1));
        } else if ((t[i + 1].flags & 1) || t[i + 1].type == "Array") {
            // The node around the array adds no level of its own: its value is the list itself.
            v = array(i + 1);
            if (t[i + 1].meta & ALIGN_AFTER) c.align(4);
        } else if (n.flags & 1) {
            v = array(i);
        } else {
            v = json::object();
            // Steps from sibling to sibling, node() having consumed each subtree. If a name comes
            // twice, the later value replaces the earlier.
            for (std::size_t k = i + 1; k < n.end; k = t[k].end) v[t[k].name] = node(k);
        }
        if (n.meta & ALIGN_AFTER) c.align(4);
        return v;
    }
};

bool is_serialized(const BundleNode& n)
{
    return (n.flags & 4) != 0 && !n.path.ends_with(".resS") && !n.path.ends_with(".resource");
}

// Drops the directory and the case, so that a reference and a bundle path can be compared:
// "a/b/CAB-1" gives "cab-1".
std::string base_name(std::string_view p)
{
    const std::size_t slash = p.rfind('/');
    return common::lower_ascii(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

json read_value(const SerializedFile& file, const ObjectInfo& object)
{
    if (object.type < 0 || std::size_t(object.type) >= file.types.size() ||
        file.types[std::size_t(object.type)].tree.empty())
        corrupt("objet sans arbre de types");
    // The reader gets this object's slice alone, so array counts are measured against what is left
    // of the object, not of the file.
    TreeReader r{Cursor{file.bytes.substr(object.offset, object.size), 0, file.big_endian},
                 file.types[std::size_t(object.type)].tree};
    json v = r.node(0);
    if (!v.is_object()) corrupt("objet qui n'est pas une structure");
    return v;
}

namespace {

// Appends the serialized files of `bundle` (which must outlive lb's use of them) and their objects.
void add_files(LoadedBundle& lb, const Bundle& bundle)
{
    for (const BundleNode& n : bundle.nodes) {
        if (!is_serialized(n)) continue;
        // Taken before the push, so it is the new file's index. files and file_names must grow
        // together: file_of searches the names and its result is used on the files.
        const int fi = int(lb.files.size());
        lb.files.push_back(read_serialized(bundle.bytes_of(n)));
        lb.file_names.push_back(n.path);
        const SerializedFile& f = lb.files.back();
        for (std::size_t k = 0; k < f.objects.size(); ++k) {
            const ObjectInfo& o = f.objects[k];
            std::string type;
            // The root of the type tree names the object; without a tree the name comes from the
            // class id.
            if (o.type >= 0 && std::size_t(o.type) < f.types.size() && !f.types[std::size_t(o.type)].tree.empty())
                type = f.types[std::size_t(o.type)].tree[0].type;
            if (type.empty()) type = class_name(o.class_id);
            lb.objects.push_back(Asset{o.path_id, std::move(type), fi, k});
        }
    }
}

}  // namespace

LoadedBundle load_bundle_bytes(std::string bytes)
{
    LoadedBundle lb;
    lb.bundle = read_bundle(std::move(bytes));
    add_files(lb, lb.bundle);
    if (lb.files.empty()) throw std::runtime_error("AssetBundle sans fichier sérialisé");
    return lb;
}

// New files go after those already there, so the file numbers in existing Assets stay valid. The
// Bundle is on the heap, so its address holds when the shared list grows.
void add_shared(LoadedBundle& lb, std::string bytes)
{
    auto bundle = std::make_unique<Bundle>(read_bundle(std::move(bytes)));
    add_files(lb, *bundle);
    lb.shared.push_back(std::move(bundle));
}

LoadedBundle load_bundle(const fs::path& path) { return load_bundle_bytes(common::read_file(path)); }

// The result points at the caller's asset and at the value cached in lb; both must outlive it.
ReadObject read_object(LoadedBundle& lb, const Asset& asset)
{
    const auto key = std::make_pair(asset.file, asset.path_id);
    auto it = lb.values.find(key);
    if (it == lb.values.end()) {
        if (asset.file < 0 || std::size_t(asset.file) >= lb.files.size()) corrupt("objet sans données");
        const SerializedFile& f = lb.files[std::size_t(asset.file)];
        if (asset.index >= f.objects.size()) corrupt("objet sans données");
        // The object is decoded before anything is inserted, so a failed read leaves no entry
        // behind.
        it = lb.values.emplace(key, read_value(f, f.objects[asset.index])).first;
    }
    return ReadObject{&asset, &it->second};
}

// 0 means a null reference, and a malformed one is treated the same; follow refuses both.
std::int64_t path_id_of(const json& pptr)
{
    if (!pptr.is_object()) return 0;
    auto it = pptr.find("m_PathID");
    return it != pptr.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string external_of(const LoadedBundle& lb, int from_file, const json& pptr)
{
    const auto fid = pptr.is_object() ? pptr.find("m_FileID") : pptr.end();
    if (!pptr.is_object() || fid == pptr.end() || !fid->is_number_integer()) return "";
    const std::int64_t file_id = fid->get<std::int64_t>();
    if (file_id == 0) return "";
    // Not empty on purpose: file_of takes an empty name to mean the referring file itself.
    const std::string unlisted = "(fichier n°" + std::to_string(file_id) + " non listé)";
    if (from_file < 0 || std::size_t(from_file) >= lb.files.size()) return unlisted;
    const auto& ext = lb.files[std::size_t(from_file)].externals;
    if (file_id < 0 || std::uint64_t(file_id) > ext.size()) return unlisted;
    // File ids count from 1 because 0 is the file itself, so id 1 is ext[0].
    return common::lower_ascii(ext[std::size_t(file_id - 1)]);
}

int file_of(const LoadedBundle& lb, int from_file, const json& pptr)
{
    const std::string name = external_of(lb, from_file, pptr);
    if (name.empty()) return from_file;
    const std::string want = base_name(name);
    int file = -1;
    // Runs to the end without stopping at a match: of several files with the same name, the last
    // loaded is taken. -1 is left when none matches.
    for (std::size_t k = 0; k < lb.file_names.size(); ++k)
        if (base_name(lb.file_names[k]) == want) file = int(k);
    return file;
}

ReadObject follow(LoadedBundle& lb, int from_file, const json& pptr)
{
    const std::int64_t id = path_id_of(pptr);
    if (id == 0) throw std::runtime_error("Référence nulle");
    // A nonzero id proves that pptr is an object, so it can be searched without another test.
    const auto fid = pptr.find("m_FileID");
    const std::int64_t file_id = fid != pptr.end() && fid->is_number_integer() ? fid->get<std::int64_t>() : 0;
    const int file = file_id == 0 ? from_file : file_of(lb, from_file, pptr);
    if (file < 0) throw std::runtime_error("Référence vers un fichier hors de l'AssetBundle");
    // A changed object count, as after add_shared, means the index is out of date. This relies on
    // objects only being appended. For a duplicate key, emplace keeps the first.
    if (lb.indexed != lb.objects.size()) {
        lb.index.clear();
        lb.indexed = lb.objects.size();
        for (std::size_t k = 0; k < lb.objects.size(); ++k)
            lb.index.emplace(std::make_pair(lb.objects[k].file, lb.objects[k].path_id), k);
    }
    if (auto it = lb.index.find({file, id}); it != lb.index.end()) return read_object(lb, lb.objects[it->second]);
    throw std::runtime_error("Objet introuvable : " + std::to_string(id));
}

std::string_view resource_bytes(const LoadedBundle& lb, const std::string& path, std::uint64_t offset,
                                std::uint64_t size)
{
    const Bundle* in = &lb.bundle;
    const BundleNode* n = in->find(path);
    // in moves along with n, since the bytes must come from the bundle where the node was found.
    for (std::size_t k = 0; !n && k < lb.shared.size(); ++k) n = (in = lb.shared[k].get())->find(path);
    if (!n) throw std::runtime_error("Ressource introuvable dans l'AssetBundle : " + path);
    // Subtracting avoids the wrap that offset + size could have, and the first test keeps the
    // difference from going below zero. In a 100-byte resource, offset 90 with size 20 fails, as
    // 20 > 10.
    if (offset > n->size || size > n->size - offset) corrupt("données hors de la ressource " + path);
    return in->bytes_of(*n).substr(offset, size);
}

}  // namespace assetbundle
