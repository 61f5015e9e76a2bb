// A Mesh's vertices and triangles: positions, first texture coordinates and normals from the
// vertex channels (every stream and vertex format), triangles from the index buffer of each
// sub-mesh; and the same as Wavefront OBJ text. Coordinates stay in Unity's local frame.
#include "assetbundle/assetbundle.h"
#include "convert/convert.h"

#include <bit>
#include <charconv>
#include <cmath>

namespace assetbundle {

namespace {

// Vertex formats of Unity 2019 onwards, and the older ones mapped onto them.
enum Format { F32 = 0, F16, UNORM8, SNORM8, UNORM16, SNORM16, U8, S8, U16, S16, U32, S32 };

// Bytes taken by one component. Any value outside the enum, including the -1 of modern_format,
// gives 0, which decode_mesh takes as the sign of an unknown format.
int format_size(int f)
{
    switch (f) {
    case F32:
    case U32:
    case S32: return 4;
    case F16:
    case UNORM16:
    case SNORM16:
    case U16:
    case S16: return 2;
    case UNORM8:
    case SNORM8:
    case U8:
    case S8: return 1;
    default: return 0;
    }
}

// Unity before 2019: 0 float, 1 half, 2 colour bytes, 3 bytes, 4 32-bit integers.
int modern_format(int f, int year)
{
    // Values from 2019 onwards pass unchecked, so an out-of-range one is only caught later by
    // format_size. A version with no readable year counts as 0 and goes through the old table.
    if (year >= 2019) return f;
    switch (f) {
    case 0: return F32;
    case 1: return F16;
    case 2: return UNORM8;
    case 3: return U8;
    case 4: return U32;
    default: return -1;
    }
}

// Widens a half by moving its bits: the sign goes from bit 15 to bit 31 and the 10-bit mantissa up
// by 13 to fill the top of the 23-bit one. For 0x3C00, exp is 15 and mant 0, so the exponent field
// becomes 15 + 112 = 127 and the result is 1.0.
float half_to_float(std::uint16_t h)
{
    const std::uint32_t sign = std::uint32_t(h & 0x8000) << 16, exp = (h >> 10) & 0x1f, mant = h & 0x3ffu;
    if (exp == 0) {  // zero and subnormals: mant × 2^-24, exact in a float
        const float v = float(mant) * 0x1p-24f;
        return sign ? -v : v;
    }
    // Normal numbers re-biased (15 to 127), infinities and NaNs keep an all-ones exponent.
    const std::uint32_t bits = sign | (exp == 31 ? 0x7f800000u : (exp + 112) << 23) | (mant << 13);
    return std::bit_cast<float>(bits);
}

// Copies the bytes instead of casting the pointer, because channel offsets and strides need not be
// aligned for T.
template <class T>
T load(const std::uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// One component as a double. The normalised formats are divided by their largest value, giving
// 0..1 or -1..1; plain integers keep their value.
double component(const std::uint8_t* p, int f)
{
    switch (f) {
    case F32: return load<float>(p);
    case F16: return half_to_float(load<std::uint16_t>(p));
    case UNORM8: return p[0] / 255.0;
    // Signed bytes reach -128, and -128 / 127 is about -1.008, hence the clamp to -1. SNORM16 has
    // the same extra value at -32768.
    case SNORM8: return std::max(std::int8_t(p[0]) / 127.0, -1.0);
    case UNORM16: return load<std::uint16_t>(p) / 65535.0;
    case SNORM16: return std::max(load<std::int16_t>(p) / 32767.0, -1.0);
    case U8: return p[0];
    case S8: return std::int8_t(p[0]);
    case U16: return load<std::uint16_t>(p);
    case S16: return load<std::int16_t>(p);
    case U32: return load<std::uint32_t>(p);
    case S32: return load<std::int32_t>(p);
    default: return 0.0;
    }
}

// One entry of m_Channels. A dim of 0 marks an attribute the mesh does not have; such entries keep
// their place in the list, since attributes are found by position.
struct Channel {
    int stream = 0, offset = 0, format = -1, dim = 0;
};

// Returns a reference in both cases, to a static empty vector when the value is not binary, so
// callers can hold it without copying the buffer.
const std::vector<std::uint8_t>& binary_of(const json& v)
{
    static const std::vector<std::uint8_t> none;
    return v.is_binary() ? static_cast<const std::vector<std::uint8_t>&>(v.get_binary()) : none;
}

// A missing key or a non-object gives a static null, so lookups can be nested without testing each
// level.
const json& field(const json& v, const char* name)
{
    static const json null;
    if (!v.is_object()) return null;
    auto it = v.find(name);
    return it == v.end() ? null : *it;
}

// Missing, negative and non-integer values all read as 0, so a caller cannot tell an absent field
// from a stored zero.
std::uint64_t uint_of(const json& v)
{
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return std::uint64_t(v.get<std::int64_t>());
    return 0;
}

// Parsing stops at the first character that is not a digit: "2019.4.1f1" gives 2019 and "5.6.1"
// gives 5. Text that does not start with a number leaves 0.
int year_of(const std::string& unity_version)
{
    int y = 0;
    std::from_chars(unity_version.data(), unity_version.data() + unity_version.size(), y);
    return y;
}

// Writes the shortest decimal that reads back as the same float, with a dot whatever the locale.
// The leading space separates it from the tag or the previous value.
void put(std::string& out, float v)
{
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.push_back(' ');
    out.append(buf, r.ptr);
}

void put_int(std::string& out, std::uint64_t v)
{
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

// Works out where each stream lies, checks that all of it fits in the data, and only then copies
// attributes and triangles. The later reads have no bounds checks of their own and rely on these.
MeshArrays decode_mesh(const LoadedBundle& lb, int file, const json& mesh)
{
    const std::string version = file >= 0 && std::size_t(file) < lb.files.size()
                                    ? lb.files[std::size_t(file)].unity_version
                                    : lb.bundle.unity_revision;
    // The year picks both the format table and the channel order, so it must be known before the
    // channels are read.
    const int year = year_of(version);

    const json& vd = field(mesh, "m_VertexData");
    const std::uint64_t count = uint_of(field(vd, "m_VertexCount"));
    if (count == 0 && uint_of(field(field(field(mesh, "m_CompressedMesh"), "m_Vertices"), "m_NumItems")) > 0)
        throw std::runtime_error("Maillage compressé non pris en charge");

    // Channels: position, normal, first texture coordinates, in the layout of the version.
    std::vector<Channel> channels;
    for (const json& ch : field(vd, "m_Channels").is_array() ? field(vd, "m_Channels") : json::array()) {
        Channel c;
        // Capping at 255 keeps the conversion to int from overflowing. A capped stream is still
        // refused below if its channel is in use.
        c.stream = int(std::min<std::uint64_t>(uint_of(field(ch, "stream")), 255));  // bytes in Unity
        c.offset = int(std::min<std::uint64_t>(uint_of(field(ch, "offset")), 255));
        c.format = modern_format(int(uint_of(field(ch, "format"))), year);
        c.dim = int(uint_of(field(ch, "dimension")) & 0xf);
        channels.push_back(c);
    }
    // The position of the first texture coordinates depends on the layout: index 3 in the old list
    // of eight channels, index 4 otherwise.
    const bool eight = channels.size() <= 8 && year < 2018;  // vertex, normal, colour, uv0..3, tangent
    const int POS = 0, NORMAL = 1, UV0 = eight ? 3 : 4;

    // Streams follow one another, each starting on a 16-byte boundary.
    int streams = 0;
    for (const Channel& c : channels)
        if (c.dim > 0) {
            if (c.stream < 0 || c.stream >= 8) corrupt("flux de sommets invalides");
            streams = std::max(streams, c.stream + 1);
        }
    std::vector<std::uint64_t> stride(std::size_t(streams), 0), start(std::size_t(streams), 0);
    for (const Channel& c : channels)
        if (c.dim > 0) {
            // An unknown format has size 0 and would make the stride too short, shifting every
            // vertex after the first.
            if (format_size(c.format) == 0) corrupt("format de sommet inconnu");
            // A stream's stride is the sum of its channels: three floats of position, three of
            // normal and two of texture coordinates give 12 + 12 + 8 = 32 bytes.
            stride[std::size_t(c.stream)] += std::uint64_t(format_size(c.format)) * std::uint64_t(c.dim);
        }
    std::uint64_t total = 0;
    for (int s = 0; s < streams; ++s) {
        start[std::size_t(s)] = total;
        total += stride[std::size_t(s)] * count;
        // With a stride of 12 and 5 vertices, the first stream ends at 60 and the next starts at
        // 64. The last stream is not padded, as the data may end right after it.
        if (s + 1 < streams) total = (total + 15) / 16 * 16;
    }

    std::string_view data;
    // Despite its name, this field is read as the vertex bytes themselves. When it is empty, they
    // are looked up in the resource that m_StreamData names.
    const auto& inline_data = binary_of(field(vd, "m_DataSize"));
    if (!inline_data.empty()) {
        data = std::string_view(reinterpret_cast<const char*>(inline_data.data()), inline_data.size());
    } else {
        const json& sd = field(mesh, "m_StreamData");
        const std::string path = field(sd, "path").is_string() ? field(sd, "path").get<std::string>() : "";
        if (!path.empty()) data = resource_bytes(lb, path, uint_of(field(sd, "offset")), uint_of(field(sd, "size")));
    }
    // The count is tested on its own because a huge one could have wrapped the product in total.
    if (count > 0 && (count > data.size() || total > data.size())) corrupt("données de sommets tronquées");

    // Whether channel k exists with enough components and lies within its stream's stride.
    // Together with the check of total, this keeps every read of gather inside the data, up to the
    // last vertex.
    auto usable = [&](int k, int min_dim) {
        return k < int(channels.size()) && channels[std::size_t(k)].dim >= min_dim &&
               std::uint64_t(channels[std::size_t(k)].offset) + std::uint64_t(format_size(channels[std::size_t(k)].format)) *
                       std::uint64_t(channels[std::size_t(k)].dim) <= stride[std::size_t(channels[std::size_t(k)].stream)];
    };
    if (count > 0 && !usable(POS, 3)) corrupt("maillage sans positions");

    MeshArrays out;
    out.vertex_count = std::size_t(count);
    // The first `dims` components of channel k for every vertex, rounded to floats.
    auto gather = [&](common::RawVector<float>& dst, int k, int dims) {
        const Channel& c = channels[std::size_t(k)];
        const int size = format_size(c.format);
        const auto* base = reinterpret_cast<const std::uint8_t*>(data.data()) + start[std::size_t(c.stream)] + std::size_t(c.offset);
        const std::size_t step = std::size_t(stride[std::size_t(c.stream)]);
        dst.resize(std::size_t(count) * std::size_t(dims));
        float* o = dst.data();
        // Floats, the usual case, skip the format switch and the detour through double. In both
        // loops NaN and infinity become 0, so the output holds finite numbers only.
        if (c.format == F32) {
            for (std::size_t i = 0; i < std::size_t(count); ++i, o += dims)
                for (int d = 0; d < dims; ++d) {
                    const float f = load<float>(base + i * step + std::size_t(d) * 4);
                    o[d] = std::isfinite(f) ? f : 0.0f;
                }
            return;
        }
        for (std::size_t i = 0; i < std::size_t(count); ++i, o += dims)
            for (int d = 0; d < dims; ++d) {
                const float f = float(component(base + i * step + std::size_t(d * size), c.format));
                o[d] = std::isfinite(f) ? f : 0.0f;
            }
    };
    if (count > 0) {
        gather(out.positions, POS, 3);
        // Texture coordinates and normals are optional: their arrays stay empty when the channel
        // is not usable, and the callers test for that. Components past the requested ones are
        // ignored.
        if (usable(UV0, 2)) gather(out.uv, UV0, 2);
        if (usable(NORMAL, 3)) gather(out.normals, NORMAL, 3);
    }

    // Triangles of every sub-mesh; a quad makes two, (0, 1, 2) and (0, 2, 3).
    const auto& ib = binary_of(field(mesh, "m_IndexBuffer"));
    const bool wide = uint_of(field(mesh, "m_IndexFormat")) == 1;
    const std::size_t isize = wide ? 4 : 2;
    const json& subs = field(mesh, "m_SubMeshes");
    for (const json& sm : subs.is_array() ? subs : json::array()) {
        const std::uint64_t first = uint_of(field(sm, "firstByte")), n = uint_of(field(sm, "indexCount"));
        const std::uint64_t topology = uint_of(field(sm, "topology")), base = uint_of(field(sm, "baseVertex"));
        if (topology != 0 && topology != 2) continue;  // lines and points make no faces
        // Dividing the bytes that remain, rather than multiplying n, cannot overflow. The first
        // test must come first, or the subtraction would wrap.
        if (first > ib.size() || n > (ib.size() - first) / isize) corrupt("sous-maillage hors des indices");
        const std::uint64_t per_face = topology == 0 ? 3 : 4;
        // Eight quad indices make 8 / 4 * 2 * 3 = 12 triangle indices; for triangles the number
        // stays n, less any incomplete face.
        out.triangles.reserve(out.triangles.size() + std::size_t(n / per_face * (per_face - 2) * 3));
        std::uint32_t idx[4];
        // Indices left over at the end that do not fill a face are dropped.
        for (std::uint64_t f = 0; f + per_face <= n; f += per_face) {
            for (std::uint64_t k = 0; k < per_face; ++k) {
                const std::uint8_t* p = ib.data() + first + (f + k) * isize;
                const std::uint64_t v = (wide ? load<std::uint32_t>(p) : load<std::uint16_t>(p)) + base;
                // Checked after baseVertex is added, since that sum is what indexes the vertex
                // arrays in mesh_obj.
                if (v >= count) corrupt("indice de sommet hors du maillage");
                idx[k] = std::uint32_t(v);  // count is bounded by the size of the vertex data
            }
            for (std::uint64_t t = 0; t + 2 < per_face; ++t)
                out.triangles.insert(out.triangles.end(), {idx[0], idx[t + 1], idx[t + 2]});
        }
    }
    return out;
}

std::string export_obj(const LoadedBundle& lb, int file, const json& mesh)
{
    const MeshArrays m = decode_mesh(lb, file, mesh);
    std::string out;
    out.reserve(m.vertex_count * 80);
    auto emit = [&](const char* tag, const common::RawVector<float>& values, std::size_t dims) {
        for (std::size_t i = 0; i < values.size(); i += dims) {
            out += tag;
            for (std::size_t d = 0; d < dims; ++d) put(out, values[i + d]);
            out.push_back('\n');
        }
    };
    emit("v", m.positions, 3);
    emit("vt", m.uv, 2);
    emit("vn", m.normals, 3);
    const bool uv = !m.uv.empty(), normal = !m.normals.empty();
    // One face corner. OBJ counts from 1, and the arrays run in parallel, so the same number
    // serves for each attribute. Vertex 0 gives "1/1/1" with both extras, "1/1" without normals,
    // "1//1" without texture coordinates and "1" with neither.
    auto corner = [&](std::uint64_t v) {
        out.push_back(' ');
        put_int(out, v + 1);
        if (uv || normal) {
            out.push_back('/');
            if (uv) put_int(out, v + 1);
            if (normal) {
                out.push_back('/');
                put_int(out, v + 1);
            }
        }
    };
    for (std::size_t t = 0; t < m.triangles.size(); t += 3) {
        out += 'f';
        for (std::size_t k = 0; k < 3; ++k) corner(m.triangles[t + k]);
        out.push_back('\n');
    }
    return out;
}

// Keeps only the vertices that triangles use, renumbered in order of first use. Triangles 7 3 9
// and 7 9 4 give the order 7, 3, 9, 4 and the faces 0 1 2 and 0 2 3.
pipeline::ObjData mesh_obj(const LoadedBundle& lb, int file, const json& mesh)
{
    const MeshArrays m = decode_mesh(lb, file, mesh);
    pipeline::ObjData d;
    // A mesh without triangles gives an empty object even if it has vertices; convert then makes
    // no part of it.
    if (m.triangles.empty()) return d;
    constexpr std::uint32_t UNUSED = ~std::uint32_t(0);
    std::vector<std::uint32_t> slot(m.vertex_count, UNUSED), order;
    order.reserve(m.vertex_count);
    d.faces.resize(m.triangles.size());
    for (std::size_t i = 0; i < m.triangles.size(); ++i) {
        std::uint32_t& s = slot[m.triangles[i]];
        if (s == UNUSED) {
            s = std::uint32_t(order.size());
            order.push_back(m.triangles[i]);
        }
        d.faces[i] = s;
    }
    // Copies an attribute in the new order. All attributes must go through the same order, as the
    // faces hold one index per corner.
    auto take = [&](common::RawVector<double>& dst, const common::RawVector<float>& src, std::size_t dims) {
        dst.resize(order.size() * dims);
        for (std::size_t k = 0; k < order.size(); ++k)
            for (std::size_t j = 0; j < dims; ++j) dst[k * dims + j] = src[std::size_t(order[k]) * dims + j];
    };
    take(d.vertices, m.positions, 3);
    d.has_uv = !m.uv.empty();
    if (d.has_uv) take(d.uv, m.uv, 2);
    d.has_normals = !m.normals.empty();
    if (d.has_normals) take(d.normals, m.normals, 3);
    return d;
}

}  // namespace assetbundle
