// One part of a model: its OBJ geometry, vertex normals and surface (texture, tint or plain).
#include <atomic>
#include <cmath>
#include <functional>

#include "convert/convert.h"

namespace pipeline {

namespace {

// Share of transparent pixels above which a texture is drawn as a cut-out.
constexpr int CUTOUT_DIVISOR = 50;  // 1/50 = 2 %

bool unit_or_zero(double& x, double& y, double& z)
{
    const double len = std::sqrt(x * x + y * y + z * z);
    if (!(len > 0.0) || !std::isfinite(len)) return false;
    x /= len;
    y /= len;
    z /= len;
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

// Area-weighted face normals summed on each vertex (the cross product's length is twice
// the triangle's area).
std::vector<double> face_normal_sums(const ObjData& obj)
{
    std::vector<double> acc(obj.vertices.size(), 0.0);
    const double* v = obj.vertices.data();
    for (std::size_t f = 0; f + 2 < obj.faces.size(); f += 3) {
        const std::uint32_t a = obj.faces[f], b = obj.faces[f + 1], c = obj.faces[f + 2];
        const double* pa = v + 3 * std::size_t(a);
        const double* pb = v + 3 * std::size_t(b);
        const double* pc = v + 3 * std::size_t(c);
        const double e1x = pb[0] - pa[0], e1y = pb[1] - pa[1], e1z = pb[2] - pa[2];
        const double e2x = pc[0] - pa[0], e2y = pc[1] - pa[1], e2z = pc[2] - pa[2];
        const double nx = e1y * e2z - e1z * e2y, ny = e1z * e2x - e1x * e2z, nz = e1x * e2y - e1y * e2x;
        for (std::uint32_t i : {a, b, c}) {
            acc[3 * std::size_t(i)] += nx;
            acc[3 * std::size_t(i) + 1] += ny;
            acc[3 * std::size_t(i) + 2] += nz;
        }
    }
    return acc;
}

Image read_image(const fs::path& path) { return decode_image(common::read_file(path)); }

// The bytes to embed for a diffuse file, and whether it is drawn as a cut-out.
EmbeddedImage texture_bytes(const std::string& bytes, bool& cutout)
{
    cutout = false;
    // A JPEG in colours has no transparency and is embedded as it is: it only needs checking.
    if (sniff_ext(std::string_view(bytes).substr(0, 3)) == "jpg" && !_jpeg_is_cmyk(bytes)) return {bytes, "image/jpeg"};
    Image img = decode_image(bytes);
    if (img.channels == 4) {
        const std::size_t n = std::size_t(img.width) * std::size_t(img.height);
        const std::uint8_t* p = img.pixels.data();
        std::size_t transparent = 0;
        for (std::size_t i = 0; i < n; ++i) transparent += p[i * 4 + 3] < 128;
        cutout = transparent * CUTOUT_DIVISOR > n;
    }
    if (cutout) {
        // An RGBA PNG already is what a cut-out texture needs; anything else is re-encoded.
        if (img.format == ImageFormat::png && img.png_color_type == 6) return {bytes, "image/png"};
        return {encode_png(img.pixels.data(), img.width, img.height, 4), "image/png"};
    }
    if (img.format == ImageFormat::png && img.png_color_type == 2 && !img.png_trns) return {bytes, "image/png"};
    to_rgb(img);
    return {encode_png(img.pixels.data(), img.width, img.height, 3), "image/png"};
}

// The base colour texture of a diffuse file: cut-out decision and the bytes to embed.
TextureCache::Entry make_texture(std::string bytes, TextureCache* cache)
{
    if (cache)
        for (const auto& [src, entry] : cache->entries)
            if (src == bytes) return entry;

    TextureCache::Entry entry;
    entry.image = std::make_shared<EmbeddedImage>(texture_bytes(bytes, entry.cutout));
    if (cache) cache->entries.emplace_back(std::move(bytes), entry);
    return entry;
}

// The normal map with its green channel flipped (the source convention differs from glTF's),
// or nothing when it cannot be read.
std::shared_ptr<const EmbeddedImage> make_normal_map(const fs::path& path) noexcept
{
    try {
        Image img = read_image(path);
        to_rgb(img);
        for (std::size_t i = 1; i < img.pixels.size(); i += 3) img.pixels[i] = std::uint8_t(255 - img.pixels[i]);
        auto out = std::make_shared<EmbeddedImage>();
        out->bytes = encode_png(img.pixels.data(), img.width, img.height, 3);
        out->mime = "image/png";
        return out;
    } catch (...) {
        return nullptr;
    }
}

std::uint8_t channel(const json& color, const char* key)
{
    auto it = color.find(key);
    if (it == color.end()) return 0;
    if (!it->is_number())
        throw std::runtime_error(std::string("Couleur invalide : la composante \"") + key + "\" n'est pas un nombre");
    double v = it->get<double>();
    if (std::isnan(v)) v = 0.0;
    v = std::min(1.0, std::max(0.0, v));
    return std::uint8_t(common::round_to(v * 255.0, 0));
}

}  // namespace

void _fill_normals(ObjData& obj)
{
    constexpr std::size_t SLICE = 1 << 16;
    const std::size_t k = obj.vertex_count();
    const bool from_file = obj.has_normals && obj.normals.size() == 3 * k;
    // The file's normals made unit, on all cores; the vertices left without one are marked.
    std::vector<std::uint8_t> missing(k, from_file ? 0 : 1);
    bool any_missing = !from_file;
    if (from_file) {
        std::atomic<bool> seen{false};
        common::parallel_slices(k, SLICE, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                double* n = &obj.normals[3 * i];
                if (!unit_or_zero(n[0], n[1], n[2])) missing[i] = 1, seen = true;
            }
        });
        any_missing = seen;
    } else {
        obj.claim.grow_to(obj.claim.bytes() + 3 * k * sizeof(double), "les normales de " + std::to_string(k) + " sommets");
        obj.normals.assign(3 * k, 0.0);
    }
    if (any_missing) {
        const std::vector<double> sums = face_normal_sums(obj);
        common::parallel_slices(k, SLICE, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                if (!missing[i]) continue;
                double* n = &obj.normals[3 * i];
                n[0] = sums[3 * i];
                n[1] = sums[3 * i + 1];
                n[2] = sums[3 * i + 2];
                if (!unit_or_zero(n[0], n[1], n[2])) {
                    n[0] = 0.0;
                    n[1] = 1.0;
                    n[2] = 0.0;
                }
            }
        });
    }
    obj.has_normals = true;
}

namespace {

// `texture`, when given, is the diffuse file's texture already being made.
std::optional<Part> make_part(ObjData obj, const std::optional<fs::path>& diffuse, const json& color,
                              const std::optional<fs::path>& normal_map, TextureCache* cache,
                              const std::function<TextureCache::Entry()>& texture)
{
    if (obj.empty()) return std::nullopt;
    Part part;
    part.obj = std::move(obj);
    _fill_normals(part.obj);

    if (diffuse && part.obj.has_uv && fs::is_regular_file(*diffuse)) {
        TextureCache::Entry tex = texture ? texture() : make_texture(common::read_file(*diffuse), cache);
        part.surface = Surface::textured;
        part.cutout = tex.cutout;
        part.base_color = tex.image;
        if (normal_map && fs::is_regular_file(*normal_map)) part.normal_map = make_normal_map(*normal_map);
        return part;
    }
    // Texture coordinates are kept only on textured parts.
    part.obj.uv.clear();
    part.obj.uv.shrink_to_fit();
    part.obj.has_uv = false;
    if (color.is_object()) {
        part.surface = Surface::tinted;
        part.color = {channel(color, "r"), channel(color, "g"), channel(color, "b"), 255};
    }
    return part;
}

}  // namespace

std::optional<Part> _make_part(ObjData obj, const std::optional<fs::path>& diffuse, const json& color,
                               const std::optional<fs::path>& normal_map, TextureCache* cache)
{
    return make_part(std::move(obj), diffuse, color, normal_map, cache, {});
}

std::optional<Part> _load_part(const fs::path& obj_path, const std::optional<fs::path>& diffuse, const json& color,
                               const std::optional<fs::path>& normal_map, TextureCache* cache)
{
    // The texture is made while the OBJ is read: on a big model both take a while. It is only
    // used (and its failure only counts) when the geometry has texture coordinates.
    std::optional<TextureCache::Entry> made;
    std::optional<common::Batch> making;
    if (diffuse && fs::is_regular_file(*diffuse))
        making.emplace(1, [&](std::size_t) { made = make_texture(common::read_file(*diffuse), cache); });
    const auto texture = [&] {
        making->wait(0);
        return std::move(*made);
    };
    return make_part(_parse_obj(obj_path), diffuse, color, normal_map, cache,
                     making ? std::function<TextureCache::Entry()>(texture) : nullptr);
}

}  // namespace pipeline
