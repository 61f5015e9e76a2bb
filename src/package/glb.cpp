// The one GLB reader of the package browser, for its list and its 3D view alike. Nothing a
// GLB declares is believed before it is checked against the bytes present: the JSON chunk's
// size and nesting before it is parsed, every buffer against the binary chunk, every view
// against its buffer, every accessor against its view. A buffer or image named by address
// (a file beside the package, a web address) is never opened.
#include "package/package.h"
#include "common/fields.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#define GLM_FORCE_RADIANS
#include <glm/glm.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "common/transform.h"

namespace package {

namespace {

using common::json;
using namespace common::fields;

// Each constant is the value that u32 gives for the four bytes in file order: 67 6C 54 46 ("glTF")
// read as little-endian make 0x46546C67.
constexpr std::uint32_t MAGIC = 0x46546C67u;      // "glTF"
constexpr std::uint32_t CHUNK_JSON = 0x4E4F534Au;  // "JSON"
constexpr std::uint32_t CHUNK_BIN = 0x004E4942u;   // "BIN\0"
// Also bounds the two bit vectors and the stack growth in each_primitive. Nodes whose index is at
// or above this limit are never walked.
constexpr std::size_t MAX_NODE_VISITS = 100000;  // nodes walked at most
// Primitives drawn, counting each once per node that places it: a graph of nodes sharing
// children can place one mesh far more often than any real model does.
constexpr std::size_t MAX_PRIMITIVE_VISITS = 100000;

// The componentType codes of glTF. All six have a size in component_size, but component() turns
// BYTE, SHORT and UINT into 0, so check_primitive must keep them away from positions, normals and
// texture coordinates.
enum Component : int { BYTE = 5120, UBYTE = 5121, SHORT = 5122, USHORT = 5123, UINT = 5125, FLOAT = 5126 };

// Builds the value byte by byte, so neither the host's byte order nor the alignment of `at`
// matters. Nothing is checked here: the caller must first make sure that at + 4 <= b.size().
std::uint32_t u32(std::string_view b, std::size_t at)
{
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Never returns, which lets callers use it as a guard and go on as if the tested condition held.
[[noreturn]] void fail(const std::string& why) { throw std::runtime_error("GLB illisible : " + why); }

// Whether JSON text nests deeper than `limit` (strings skipped), found without parsing it.
bool too_deep(std::string_view text, int limit)
{
    // A single pass with one counter, using no recursion itself. With limit 2, the text [[{
    // returns true at the brace, when depth reaches 3, while [[]] passes.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Steps over the escaped character, so that \" does not end the string and a bracket
            // after it is not counted as structure.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// A non-negative integer member, or -1.
std::int64_t index(const json& j, const char* key)
{
    const json& v = member(j, key);
    // The bound keeps the conversion to a signed type in range. A negative number, a fraction such
    // as 3.0, a string or a missing member all give -1, so callers have one failure value to test
    // before they index an array.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() < std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::int64_t(v.get<std::uint64_t>());
    return -1;
}

// The fallback decides what a missing or mistyped member means: callers pass 0 where glTF has a
// default (byteOffset), and the largest value for a required length, which then fails the bounds
// test that follows.
std::uint64_t unsigned_or(const json& j, const char* key, std::uint64_t fallback)
{
    const json& v = member(j, key);
    return v.is_number_unsigned() ? v.get<std::uint64_t>() : fallback;
}

// The layout of a GLB: its JSON and where its binary chunk lies in the file.
struct Layout {
    // The spans that Checked computes are made from this JSON and the two numbers below.
    // bin_offset counts from the start of the file, not from the end of the JSON chunk.
    json gltf;
    std::uint64_t bin_offset = 0, bin_length = 0;  // no binary chunk: length 0
};

// Where the JSON chunk ends, or 0 when `head` is under 20 bytes, lacks the magic or announces more
// than the file holds. The sum is done in 64 bits, so a length near 4 GiB cannot wrap round to a
// small end.
std::uint64_t json_end(std::string_view head, std::uint64_t total)
{
    if (head.size() < 20 || u32(head, 0) != MAGIC) return 0;
    const std::uint64_t end = 20 + std::uint64_t(u32(head, 12));
    return end <= total ? end : 0;
}

// Reads the header, the JSON chunk and the binary chunk's header from `head`, the file's
// first bytes, `total` being the whole file's size. Throws when anything does not fit.
Layout read_layout(std::string_view head, std::uint64_t total)
{
    // The tests go in the order of the fields, each size test before the reads that depend on it:
    // 12 bytes for the header, then 20 to include the JSON chunk's own header.
    if (head.size() < 12 || u32(head, 0) != MAGIC) fail("ce n'est pas un fichier GLB");
    if (u32(head, 4) != 2) fail("version " + std::to_string(u32(head, 4)) + " de glTF, seule la 2 est lue");
    if (u32(head, 8) != total)
        fail("le fichier annonce " + std::to_string(u32(head, 8)) + " octets et en contient " + std::to_string(total));
    if (head.size() < 20 || u32(head, 16) != CHUNK_JSON) fail("le bloc JSON manque");
    const std::uint64_t length = u32(head, 12);
    if (length > MAX_GLB_JSON) fail("bloc JSON trop grand (" + common::size_text(length) + ")");
    // Tests the file and `head` separately: the chunk may fit in the file while the caller handed
    // over too few of its first bytes. Without the second test, substr would quietly return a
    // shorter text.
    if (20 + length > total || 20 + length > head.size()) fail("bloc JSON tronqué");
    const std::string_view text = head.substr(20, std::size_t(length));
    // Must come before parse_json, since its purpose is to turn away deep nesting before the
    // parser meets it.
    if (too_deep(text, MAX_GLB_DEPTH))
        fail("JSON imbriqué sur plus de " + std::to_string(MAX_GLB_DEPTH) + " niveaux");
    Layout l;
    // Wraps the parser's exception so that callers get the same kind of message as for the other
    // layout errors.
    try {
        l.gltf = common::parse_json(text);
    } catch (const std::exception& e) {
        fail(std::string("bloc JSON invalide (") + e.what() + ")");
    }
    if (!l.gltf.is_object()) fail("le bloc JSON n'est pas un objet");
    // Chunks are 4-byte aligned; a writer may pad the JSON chunk's end.
    const std::uint64_t bin = 20 + length;
    // With fewer than 8 bytes left there is no room for a chunk header, so the GLB counts as
    // having no binary chunk and bin_length stays 0. That is accepted here; a buffer with a
    // byteLength above 0 is then refused in Checked::view.
    if (bin + 8 <= total) {
        if (bin + 8 > head.size()) fail("en-tête du bloc binaire tronqué");
        const std::uint64_t bin_length = u32(head, std::size_t(bin));
        if (u32(head, std::size_t(bin) + 4) != CHUNK_BIN) fail("le deuxième bloc n'est pas le bloc binaire");
        // The subtraction cannot go below zero because bin + 8 <= total was tested above. For a
        // file of 200 bytes with 100 bytes of JSON, bin is 120, the data start at 128 and at most
        // 72 bytes may be announced.
        if (bin_length > total - bin - 8)
            fail("le bloc binaire annonce " + std::to_string(bin_length) + " octets et en contient " +
                 std::to_string(total - bin - 8));
        l.bin_offset = bin + 8;
        l.bin_length = bin_length;
    }
    return l;
}

// Where a buffer view's bytes lie in the file; ok = false when they are not all there.
struct ViewSpan {
    bool ok = false;
    // `offset` counts from the start of the file. A stride of 0 means that the view gives none,
    // and accessor() then takes the elements as packed.
    std::uint64_t offset = 0, length = 0, stride = 0;
    std::string problem;
};

// Where an accessor's elements lie: element i of `comps` components of `component` starts
// at offset + i * stride.
struct Span {
    bool ok = false;
    // Meaningful only when ok is true; a refused accessor carries its reason in `problem`. Here
    // `stride` is already resolved and is never 0 in an accepted span.
    std::uint64_t offset = 0, stride = 0, count = 0;
    int component = 0, comps = 0;
    bool normalized = false;
    std::string problem;
};

// Bytes per component, 0 for an unknown code. accessor() relies on that 0 to refuse the type
// before it divides by a stride.
int component_size(int c)
{
    switch (c) {
    case BYTE: case UBYTE: return 1;
    case SHORT: case USHORT: return 2;
    case UINT: case FLOAT: return 4;
    default: return 0;
    }
}

// Numbers per element, 0 for an unknown name. Matrices are counted without the column padding that
// glTF asks of small component types; check_primitive accepts no matrix accessor.
int components_of(const std::string& type)
{
    static const std::array<std::pair<const char*, int>, 7> types = {
        {{"SCALAR", 1}, {"VEC2", 2}, {"VEC3", 3}, {"VEC4", 4}, {"MAT2", 4}, {"MAT3", 9}, {"MAT4", 16}}};
    for (const auto& [name, n] : types)
        if (type == name) return n;
    return 0;
}

// The checked views of a GLB: every view against its buffer, every buffer against the
// binary chunk. Only the first buffer without an address can be the binary chunk.
class Checked {
public:
    // Keeps a reference, so the Layout must outlive this object and must not change while it is in
    // use.
    explicit Checked(const Layout& l) : l_(l) {}

    ViewSpan view(std::int64_t i) const
    {
        const json& views = array(l_.gltf, "bufferViews");
        // The sign is tested first because index() gives -1 for a missing member, which as an
        // unsigned number would be huge.
        if (i < 0 || std::uint64_t(i) >= views.size()) return bad_view("vue de tampon absente");
        const json& v = views[std::size_t(i)];
        const std::int64_t b = index(v, "buffer");
        const json& buffers = array(l_.gltf, "buffers");
        if (b < 0 || std::uint64_t(b) >= buffers.size()) return bad_view("tampon absent");
        const json& buffer = buffers[std::size_t(b)];
        if (!member(buffer, "uri").is_null())
            return bad_view("tampon extérieur au GLB (uri), refusé : seul le bloc binaire est lu");
        if (b != 0) return bad_view("tampon " + std::to_string(b) + " sans données dans le GLB");
        // A buffer without a byteLength gets the largest value, which exceeds any chunk length,
        // and is refused by the next test.
        const std::uint64_t declared = unsigned_or(buffer, "byteLength", std::uint64_t(-1));
        if (declared > l_.bin_length)
            return bad_view("le tampon annonce " + std::to_string(declared) + " octets, le bloc binaire en a " +
                            std::to_string(l_.bin_length));
        const std::uint64_t offset = unsigned_or(v, "byteOffset", 0);
        const std::uint64_t length = unsigned_or(v, "byteLength", std::uint64_t(-1));
        // Written as a subtraction so that a huge offset plus length cannot wrap. With 100 bytes
        // declared, offset 60 and length 50 are refused since 50 > 40, while length 40 fits
        // exactly.
        if (offset > declared || length > declared - offset) return bad_view("vue de tampon hors du tampon");
        const std::uint64_t stride = unsigned_or(v, "byteStride", 0);
        if (stride > 252) return bad_view("pas de vue invalide");
        return {true, l_.bin_offset + offset, length, stride, {}};
    }

    Span accessor(std::int64_t i) const
    {
        const json& accessors = array(l_.gltf, "accessors");
        if (i < 0 || std::uint64_t(i) >= accessors.size()) return bad("accesseur absent");
        const json& a = accessors[std::size_t(i)];
        if (!member(a, "sparse").is_null()) return bad("accesseur creux, non lu");
        const ViewSpan v = view(index(a, "bufferView"));
        if (!v.ok) return bad(v.problem);
        Span s;
        const std::uint64_t component = unsigned_or(a, "componentType", 0);  // a code such as 5126
        // A plain conversion to int could fold a large value onto a valid code: 4294967296 + 5126
        // would become 5126. Such values become 0, which has no size.
        s.component = component <= 0xFFFF ? int(component) : 0;
        const json& type = member(a, "type");
        s.comps = type.is_string() ? components_of(type.get<std::string>()) : 0;
        const int size = component_size(s.component);
        if (!size || !s.comps) return bad("type d'accesseur inconnu");
        s.count = unsigned_or(a, "count", 0);
        s.normalized = member(a, "normalized") == json(true);
        const std::uint64_t elem = std::uint64_t(size) * std::uint64_t(s.comps);
        // Needs size and comps to be non-zero, as tested above: the packed stride used when the
        // view gives none is then at least 1, and the division below is defined.
        s.stride = v.stride ? v.stride : elem;
        const std::uint64_t offset = unsigned_or(a, "byteOffset", 0);
        if (s.count == 0) return bad("accesseur vide");
        if (s.stride < elem) return bad("pas de vue plus petit que l'élément");
        // The last element needs only its own bytes, not a whole stride. For 12-byte elements at
        // stride 24 in a view of 60 bytes, (60 - 0 - 12) / 24 = 2, so count - 1 may be 2: three
        // elements fit and a fourth is refused. The earlier tests in the condition keep the
        // subtractions from wrapping, and count is at least 1 here.
        if (offset > v.length || v.length - offset < elem ||
            s.count - 1 > (v.length - offset - elem) / s.stride)
            return bad("l'accesseur annonce " + std::to_string(s.count) + " éléments, sa vue en contient moins");
        s.offset = v.offset + offset;
        s.ok = true;
        return s;
    }

private:
    static ViewSpan bad_view(std::string why)
    {
        ViewSpan v;
        v.problem = std::move(why);
        return v;
    }
    static Span bad(std::string why)
    {
        Span s;
        s.problem = std::move(why);
        return s;
    }
    const Layout& l_;
};

// The node's own transform (matrix, or translation-rotation-scale).
glm::dmat4 local_matrix(const json& node)
{
    const json& m = member(node, "matrix");
    // A matrix of 16 entries wins over translation, rotation and scale. Both glTF and glm store
    // columns first, so the entries are copied in order without a transpose.
    if (m.is_array() && m.size() == 16) {
        glm::dmat4 r(1.0);
        for (int i = 0; i < 16; ++i)
            glm::value_ptr(r)[i] = m[std::size_t(i)].is_number() ? m[std::size_t(i)].get<double>() : 0.0;
        return r;
    }
    // Starts from the defaults in `v`, taken by value, and replaces only the entries that are
    // numbers. An array of the wrong length is ignored as a whole.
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

// Calls fn(primitive, world matrix) for every primitive of every node with a mesh under the
// default scene (or under every node when there is no scene); each node is walked once, and
// an absurd number of nodes or placed primitives ends the walk.
template <class Fn>
void each_primitive(const json& g, Fn fn)
{
    const json& nodes = array(g, "nodes");
    const json& meshes = array(g, "meshes");
    std::vector<std::pair<std::uint64_t, glm::dmat4>> stack;
    const json& scenes = array(g, "scenes");
    // A missing "scene" gives -1 and so selects the first scene. An index beyond the scenes falls
    // through to the search for roots below.
    const std::int64_t scene = std::max<std::int64_t>(index(g, "scene"), 0);
    if (std::uint64_t(scene) < scenes.size()) {
        for (const json& n : array(scenes[std::size_t(scene)], "nodes"))
            if (n.is_number_unsigned()) stack.emplace_back(n.get<std::uint64_t>(), glm::dmat4(1.0));
    } else {  // no scene: every node that is no other's child is a root
        // Children are marked first, then the unmarked nodes become roots. Nodes that only form a
        // cycle all have a parent, so none of them is a root and they are not drawn.
        std::vector<bool> child(std::min<std::size_t>(nodes.size(), MAX_NODE_VISITS), false);
        for (std::size_t i = 0; i < child.size(); ++i)
            for (const json& c : array(nodes[i], "children"))
                if (c.is_number_unsigned() && c.get<std::uint64_t>() < child.size()) child[c.get<std::size_t>()] = true;
        // Pushed from last to first, because the stack hands back the latest entry: root 0 is
        // walked before root 1.
        for (std::size_t i = child.size(); i-- > 0;)
            if (!child[i]) stack.emplace_back(i, glm::dmat4(1.0));
    }
    // glTF's nodes form trees: a node met a second time (a cycle, or a second parent) is
    // not walked again.
    std::vector<bool> seen(std::min<std::size_t>(nodes.size(), MAX_NODE_VISITS), false);
    std::size_t primitives = 0;
    while (!stack.empty()) {
        // Copies the entry on purpose: a reference would dangle after pop_back, and `parent` is
        // still needed below.
        auto [i, parent] = stack.back();
        stack.pop_back();
        // The range test also covers child indices taken straight from the JSON, which are pushed
        // without being compared with the number of nodes.
        if (i >= seen.size() || seen[std::size_t(i)]) continue;
        seen[std::size_t(i)] = true;
        // The parent stands on the left, so a point goes through the node's own transform first
        // and then through those of its ancestors.
        const glm::dmat4 world = parent * local_matrix(nodes[std::size_t(i)]);
        const std::int64_t mesh = index(nodes[std::size_t(i)], "mesh");
        if (mesh >= 0 && std::uint64_t(mesh) < meshes.size())
            for (const json& p : array(meshes[std::size_t(mesh)], "primitives")) {
                // Ends the whole walk without an error; callers keep what they gathered up to
                // then.
                if (primitives++ >= MAX_PRIMITIVE_VISITS) return;
                fn(p, world);
            }
        for (const json& c : array(nodes[std::size_t(i)], "children"))
            if (c.is_number_unsigned() && stack.size() < MAX_NODE_VISITS) stack.emplace_back(c.get<std::uint64_t>(), world);
    }
}

// Mode 4 is a list of separate triangles and glTF's default when the member is absent. Points,
// lines, strips and fans are left out by the callers that test this.
bool triangles_mode(const json& p) { return number(p, "mode", 4) == 4; }

// The accessors a triangle primitive is drawn from, checked.
struct PrimitiveSpans {
    // Only position, and indices when indexed, must be valid for drawing. normal and uv may have
    // ok = false, and add_batch then computes normals and writes zero texture coordinates.
    Span position, normal, uv, indices;
    bool indexed = false;
    std::string problem;  // "" when the primitive can be drawn
};

// Compares types and counts from the JSON alone and reads no vertex data, which is why glb_facts
// can use it with just the head of the file.
PrimitiveSpans check_primitive(const Checked& c, const json& p)
{
    PrimitiveSpans s;
    const json& attrs = member(p, "attributes");
    s.position = c.accessor(index(attrs, "POSITION"));
    if (!s.position.ok) s.problem = "positions : " + s.position.problem;
    else if (s.position.component != FLOAT || s.position.comps != 3) s.problem = "positions d'un type non lu";
    s.indexed = index(p, "indices") >= 0;
    if (s.indexed && s.problem.empty()) {
        s.indices = c.accessor(index(p, "indices"));
        if (!s.indices.ok) s.problem = "indices : " + s.indices.problem;
        else if (s.indices.comps != 1 || (s.indices.component != UBYTE && s.indices.component != USHORT &&
                                          s.indices.component != UINT))
            s.problem = "indices d'un type non lu";
    }
    if (!s.problem.empty()) return s;
    // A normal or uv accessor that is refused, of another type or with a count other than the
    // positions' is dropped without setting `problem`: add_batch reads them with the vertex's
    // index, so the counts must agree.
    s.normal = c.accessor(index(attrs, "NORMAL"));
    if (s.normal.ok && (s.normal.component != FLOAT || s.normal.comps != 3 || s.normal.count != s.position.count))
        s.normal.ok = false;
    s.uv = c.accessor(index(attrs, "TEXCOORD_0"));
    if (s.uv.ok && (s.uv.comps != 2 || s.uv.count != s.position.count ||
                    (s.uv.component != FLOAT && s.uv.component != UBYTE && s.uv.component != USHORT)))
        s.uv.ok = false;
    return s;
}

// Each primitive checked once, however many nodes place it.
class SpanCache {
public:
    explicit SpanCache(const Checked& c) : c_(c) {}
    const PrimitiveSpans& operator()(const json& p)
    {
        // The key is the address of the primitive inside the parsed JSON, so that JSON must stay
        // alive and unmodified as long as the cache. The returned reference survives later
        // insertions, since unordered_map does not move its elements when it grows.
        auto it = done_.find(&p);
        if (it == done_.end()) it = done_.emplace(&p, check_primitive(c_, p)).first;
        return it->second;
    }

private:
    const Checked& c_;
    std::unordered_map<const json*, PrimitiveSpans> done_;
};

// Leftover corners are ignored: 8 indices make 2 triangles. This is the declared count; add_batch
// may draw fewer because it drops triangles whose indices are out of range.
std::uint64_t triangle_count(const PrimitiveSpans& s)
{
    return (s.indexed ? s.indices.count : s.position.count) / 3;
}

// Component k of element i. It does no bounds check: the span must have ok = true, i must be below
// its count and k below comps, and `file` must start at the file's first byte. memcpy is used
// because nothing guarantees the alignment of the address. A normalized UBYTE of 255 gives 1.0,
// otherwise 255.0.
float component(std::string_view file, const Span& s, std::uint64_t i, int k)
{
    const char* p = file.data() + s.offset + i * s.stride;
    switch (s.component) {
    case FLOAT: {
        float f;
        std::memcpy(&f, p + 4 * k, 4);
        return std::isfinite(f) ? f : 0.0f;
    }
    case UBYTE: return float(static_cast<unsigned char>(p[k])) / (s.normalized ? 255.0f : 1.0f);
    case USHORT: {
        std::uint16_t v;
        std::memcpy(&v, p + 2 * k, 2);
        return float(v) / (s.normalized ? 65535.0f : 1.0f);
    }
    default: return 0.0f;
    }
}

// Same preconditions as component(). The default case stands for UINT, the only other type that
// check_primitive lets through for indices.
std::uint64_t index_at(std::string_view file, const Span& s, std::uint64_t i)
{
    const char* p = file.data() + s.offset + i * s.stride;
    switch (s.component) {
    case UBYTE: return static_cast<unsigned char>(p[0]);
    case USHORT: {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    default: {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    }
}

void add_batch(Drawing& d, std::string_view file, const PrimitiveSpans& s, const json& p, const glm::dmat4& world,
               std::uint64_t& vertices, std::uint64_t& indices)
{
    const std::uint64_t n = s.position.count;
    // Rounded down to whole triangles, so the loop below, which takes three corners at a time,
    // never reads past the count: 8 becomes 6.
    const std::uint64_t k = s.indexed ? s.indices.count / 3 * 3 : n / 3 * 3;
    if (k == 0) return;
    // Both totals belong to read_glb and run across all batches, so a mesh placed by ten nodes
    // counts ten times. They are tested before the vertex array is allocated.
    vertices += n;
    indices += k;
    if (vertices > MAX_DRAW_VERTICES || indices > MAX_DRAW_INDICES)
        throw std::runtime_error("Modèle trop grand pour l'aperçu : plus de " + std::to_string(MAX_DRAW_VERTICES) +
                                 " sommets ou de " + std::to_string(MAX_DRAW_INDICES / 3) + " triangles.");
    Drawing::Batch b;
    const std::int64_t material = index(p, "material");
    // The last entry of d.materials is the default one. With one material in the file there are
    // two entries: index 0 is used as it is, while index 1, or none at all, gives entry 1, the
    // default.
    b.material = material >= 0 && std::uint64_t(material) + 1 < d.materials.size() ? int(material)
                                                                                   : int(d.materials.size()) - 1;
    b.normals = s.normal.ok;
    // The inverse transpose keeps normals perpendicular under uneven scaling: with scale (2, 1,
    // 1), the normal (1, 1, 0) becomes (0.5, 1, 0) before it is normalized.
    const glm::dmat3 normal_matrix = glm::transpose(glm::inverse(glm::dmat3(world)));
    // Eight floats per vertex: position in 0 to 2, normal in 3 to 5, texture coordinates in 6 and
    // 7.
    b.vertices.resize(std::size_t(n) * 8);
    for (std::uint64_t i = 0; i < n; ++i) {
        float* v = &b.vertices[std::size_t(i) * 8];
        const glm::dvec4 w = world * glm::dvec4(component(file, s.position, i, 0), component(file, s.position, i, 1),
                                                component(file, s.position, i, 2), 1.0);
        for (int c = 0; c < 3; ++c) {
            v[c] = std::isfinite(w[c]) ? float(w[c]) : 0.0f;
            d.min[c] = std::min(d.min[c], v[c]);
            d.max[c] = std::max(d.max[c], v[c]);
        }
        glm::dvec3 nrm(0, 0, 0);
        if (s.normal.ok) {
            nrm = normal_matrix * glm::dvec3(component(file, s.normal, i, 0), component(file, s.normal, i, 1),
                                             component(file, s.normal, i, 2));
            const double len = glm::length(nrm);
            // A zero normal, or a matrix that cannot be inverted, gives a length of 0 or one that
            // is not finite; such a normal becomes straight up instead of spreading NaN.
            nrm = std::isfinite(len) && len > 0 ? nrm / len : glm::dvec3(0, 1, 0);
        }
        // Without given normals this writes zeros, which the summing of face normals further down
        // needs as its start.
        v[3] = float(nrm.x), v[4] = float(nrm.y), v[5] = float(nrm.z);
        v[6] = s.uv.ok ? component(file, s.uv, i, 0) : 0.0f;
        v[7] = s.uv.ok ? component(file, s.uv, i, 1) : 0.0f;
    }
    b.indices.reserve(std::size_t(k));
    for (std::uint64_t i = 0; i < k; i += 3) {
        std::uint64_t t[3] = {i, i + 1, i + 2};
        if (s.indexed)
            for (auto& x : t) x = index_at(file, s.indices, x);
        if (t[0] >= n || t[1] >= n || t[2] >= n) continue;  // a corner out of range drops its triangle
        for (std::uint64_t x : t) b.indices.push_back(std::uint32_t(x));
    }
    if (b.indices.empty()) return;
    if (!b.normals) {  // none given: each corner gets the mean of its faces' normals
        for (std::size_t t = 0; t < b.indices.size(); t += 3) {
            float* v[3];
            for (int c = 0; c < 3; ++c) v[c] = &b.vertices[std::size_t(b.indices[t + std::size_t(c)]) * 8];
            const glm::vec3 p0(v[0][0], v[0][1], v[0][2]), p1(v[1][0], v[1][1], v[1][2]), p2(v[2][0], v[2][1], v[2][2]);
            // Left unnormalized: its length is twice the triangle's area, so larger faces weigh
            // more in the sum. Positions are already in world space, so no normal matrix is
            // applied.
            const glm::vec3 n = glm::cross(p1 - p0, p2 - p0);
            if (!std::isfinite(n.x + n.y + n.z)) continue;
            for (float* c : v) c[3] += n.x, c[4] += n.y, c[5] += n.z;
        }
        for (std::size_t i = 0; i < b.vertices.size(); i += 8) {
            float* v = &b.vertices[i];
            const float len = std::sqrt(v[3] * v[3] + v[4] * v[4] + v[5] * v[5]);
            // The sum is zero for a vertex that no triangle uses or whose faces cancel out; it
            // then gets the upward normal.
            if (len > 0 && std::isfinite(len)) v[3] /= len, v[4] /= len, v[5] /= len;
            else v[3] = 0, v[4] = 1, v[5] = 0;
        }
    }
    d.triangles += b.indices.size() / 3;
    d.batches.push_back(std::move(b));
}

}  // namespace

// How many first bytes of the file a caller must load for read_layout: up to the end of the JSON
// plus the 8-byte header of the next chunk, capped at the file size. With 100 bytes of JSON that
// is 128, or 120 if the file ends there. 0 means that the head was refused.
std::uint64_t glb_head_size(std::string_view first20, std::uint64_t total)
{
    const std::uint64_t end = json_end(first20, total);
    if (!end) return 0;
    return std::min<std::uint64_t>(end + 8, total);
}

// Turns every std::exception into `problem`, so that one unreadable file does not interrupt the
// caller.
GlbFacts glb_facts(std::string_view head, std::uint64_t total)
{
    GlbFacts f;
    try {
        const Layout l = read_layout(head, total);
        const Checked c(l);
        SpanCache spans(c);
        each_primitive(l.gltf, [&](const json& p, const glm::dmat4&) {
            // After the first problem the walk goes on but does nothing more, so the first message
            // is the one kept. A single bad triangle primitive makes the whole GLB not ok, whereas
            // read_glb skips it and draws the rest.
            if (!triangles_mode(p) || !f.problem.empty()) return;
            const PrimitiveSpans& s = spans(p);
            if (!s.problem.empty()) f.problem = "GLB incohérent : " + s.problem;
            else f.triangles += triangle_count(s);
        });
        f.ok = f.problem.empty();
    } catch (const std::exception& e) {
        f.problem = e.what();
    }
    // A partial count gathered before the problem is not reported.
    if (!f.ok) f.triangles = 0;
    return f;
}

// Extent on the X and Z axes in world space, taken from the min and max that the position
// accessors declare, so no vertex is read. `known` stays false when the layout is refused or no
// usable bounds are found.
Footprint glb_footprint(std::string_view head, std::uint64_t total)
{
    Footprint fp;
    std::optional<Layout> l;
    try {
        l = read_layout(head, total);
    } catch (const std::exception&) {
        return fp;
    }
    const json& accessors = array(l->gltf, "accessors");
    each_primitive(l->gltf, [&](const json& p, const glm::dmat4& world) {
        const std::int64_t pos = index(member(p, "attributes"), "POSITION");
        if (pos < 0 || std::uint64_t(pos) >= accessors.size()) return;
        const json& lo = member(accessors[std::size_t(pos)], "min");
        const json& hi = member(accessors[std::size_t(pos)], "max");
        if (!lo.is_array() || !hi.is_array() || lo.size() != 3 || hi.size() != 3) return;
        // All eight corners are needed, since a rotation can make any of them the extreme one.
        // Each bit of `corner` picks one axis: 5 is binary 101 and takes the high x, low y and
        // high z.
        for (int corner = 0; corner < 8; ++corner) {
            glm::dvec4 v(0, 0, 0, 1);
            for (int k = 0; k < 3; ++k) {
                const json& b = (corner >> k) & 1 ? hi[std::size_t(k)] : lo[std::size_t(k)];
                v[k] = b.is_number() ? b.get<double>() : 0.0;
            }
            v = world * v;
            if (!std::isfinite(v.x) || !std::isfinite(v.z)) continue;
            // The first finite point sets all four limits, so the zeros of an empty footprint do
            // not pull the extent towards the origin.
            if (!fp.known) fp = {v.x, v.x, v.z, v.z, true};
            fp.min_x = std::min(fp.min_x, v.x);
            fp.max_x = std::max(fp.max_x, v.x);
            fp.min_z = std::min(fp.min_z, v.z);
            fp.max_z = std::max(fp.max_z, v.z);
        }
    });
    return fp;
}

Drawing read_glb(std::string_view glb)
{
    const Layout l = read_layout(glb, glb.size());
    const Checked c(l);
    SpanCache spans(c);
    Drawing d;
    // Images: only those held in a buffer view of the GLB.
    for (const json& img : array(l.gltf, "images")) {
        const ViewSpan v = c.view(index(img, "bufferView"));
        // An image that cannot be read still takes its place as an empty string, because textures
        // refer to images by position.
        d.images.push_back(v.ok ? std::string(glb.substr(std::size_t(v.offset), std::size_t(v.length))) : std::string());
    }
    const json& textures = array(l.gltf, "textures");
    for (const json& mat : array(l.gltf, "materials")) {
        Drawing::Material m;
        const json& pbr = member(mat, "pbrMetallicRoughness");
        const json& factor = member(pbr, "baseColorFactor");
        if (factor.is_array() && factor.size() == 4)
            for (std::size_t i = 0; i < 4; ++i)
                if (factor[i].is_number()) m.color[i] = std::clamp(float(factor[i].get<double>()), 0.0f, 1.0f);
        const std::int64_t t = index(member(pbr, "baseColorTexture"), "index");
        if (t >= 0 && std::uint64_t(t) < textures.size()) {
            const std::int64_t src = index(textures[std::size_t(t)], "source");
            // The image must already be loaded and not empty, so the images have to be read before
            // the materials.
            if (src >= 0 && std::uint64_t(src) < d.images.size() && !d.images[std::size_t(src)].empty())
                m.image = int(src);
        }
        const json& mode = member(mat, "alphaMode");
        // The cutoff is set only for MASK materials, with glTF's default of 0.5; the other modes
        // keep the member's initial value.
        if (mode == json("MASK")) m.cutoff = float(number(mat, "alphaCutoff", 0.5));
        m.double_sided = member(mat, "doubleSided") == json(true);
        d.materials.push_back(m);
    }
    d.materials.push_back({});  // glTF's default material, for primitives without one
    const float inf = std::numeric_limits<float>::infinity();
    // Starts inverted so that the first vertex sets both limits.
    std::fill(std::begin(d.min), std::end(d.min), inf);
    std::fill(std::begin(d.max), std::end(d.max), -inf);
    std::string problem;
    std::uint64_t vertices = 0, indices = 0;
    each_primitive(l.gltf, [&](const json& p, const glm::dmat4& world) {
        if (!triangles_mode(p)) return;
        const PrimitiveSpans& s = spans(p);
        if (!s.problem.empty()) {
            // Remembers only the first reason and goes on with the other primitives; it is
            // reported only if nothing at all could be drawn.
            if (problem.empty()) problem = s.problem;
            return;
        }
        // The size limit thrown in here is not caught: it ends the walk and leaves read_glb
        // without a partial drawing.
        add_batch(d, glb, s, p, world, vertices, indices);
    });
    if (d.empty()) {
        if (!problem.empty()) fail(problem);
        throw std::runtime_error("Ce GLB ne contient aucun triangle à afficher.");
    }
    return d;
}

}  // namespace package
