// One model: download, meta.json, assembly of body and parts, tilt, GLB, measures.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <map>

#include "common/fields.h"
#include "common/transform.h"
#include "convert/convert.h"

namespace pipeline {

namespace {

constexpr double PI = 3.14159265358979323846;

double radians(double degrees) { return degrees * PI / 180.0; }

// Rotation matrices on column vectors (glm is column-major: m[col][row]).
glm::dmat3 rot_x(double deg)
{
    const double a = radians(deg), c = std::cos(a), s = std::sin(a);
    glm::dmat3 m(1.0);
    m[1][1] = c;
    m[2][1] = -s;
    m[1][2] = s;
    m[2][2] = c;
    return m;
}

glm::dmat3 rot_y(double deg)
{
    const double a = radians(deg), c = std::cos(a), s = std::sin(a);
    glm::dmat3 m(1.0);
    m[0][0] = c;
    m[2][0] = s;
    m[0][2] = -s;
    m[2][2] = c;
    return m;
}

glm::dmat3 rot_z(double deg)
{
    const double a = radians(deg), c = std::cos(a), s = std::sin(a);
    glm::dmat3 m(1.0);
    m[0][0] = c;
    m[1][0] = -s;
    m[0][1] = s;
    m[1][1] = c;
    return m;
}

double number_or(const json& record, const char* key, double fallback)
{
    if (!record.is_object()) return fallback;
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return fallback;
    if (!it->is_number())
        throw std::runtime_error(std::string("Transformation invalide : \"") + key + "\" n'est pas un nombre");
    return it->get<double>();
}

void rotate_in_place(common::RawVector<double>& xyz, const glm::dmat3& r)
{
    for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) {
        const glm::dvec3 p = r * glm::dvec3(xyz[i], xyz[i + 1], xyz[i + 2]);
        xyz[i] = p.x;
        xyz[i + 1] = p.y;
        xyz[i + 2] = p.z;
    }
}


struct Box {
    glm::dvec3 lo{std::numeric_limits<double>::infinity()};
    glm::dvec3 hi{-std::numeric_limits<double>::infinity()};
    bool empty = true;
};

void widen(Box& b, const Box& more)
{
    b.lo = glm::min(b.lo, more.lo);
    b.hi = glm::max(b.hi, more.hi);
    b.empty = b.empty && more.empty;
}

Box bounds(const Model& model)
{
    constexpr std::size_t SLICE = 1 << 16;
    Box b;
    for (const PlacedPart& pp : model.parts) {
        const auto& v = pp.part.obj.vertices;
        const glm::dmat3 rs = pp.rotation * glm::dmat3(glm::dvec3(pp.scale.x, 0, 0), glm::dvec3(0, pp.scale.y, 0),
                                                       glm::dvec3(0, 0, pp.scale.z));
        const std::size_t k = v.size() / 3;
        std::vector<Box> slices((k + SLICE - 1) / SLICE);
        common::parallel_slices(k, SLICE, [&](std::size_t begin, std::size_t end) {
            Box& s = slices[begin / SLICE];
            for (std::size_t i = begin; i < end; ++i) {
                const glm::dvec3 p = pp.translation + rs * glm::dvec3(v[3 * i], v[3 * i + 1], v[3 * i + 2]);
                s.lo = glm::min(s.lo, p);
                s.hi = glm::max(s.hi, p);
                s.empty = false;
            }
        });
        for (const Box& s : slices) widen(b, s);
    }
    return b;
}

// Writes the GLB file while the sink, if any, has its bytes on this thread.
void write_glb(const fs::path& path, std::string_view glb, const GlbSink& on_glb)
{
    if (!on_glb) return common::write_file(path, glb);
    common::Batch writer(1, [&](std::size_t) { common::write_file(path, glb); });
    on_glb(glb);
    writer.wait(0);
}

}  // namespace

Trs _unity_trs(const json& t)
{
    Trs r;
    r.translation = {number_or(t, "posX", 0.0), number_or(t, "posY", 0.0), number_or(t, "posZ", 0.0)};
    r.rotation = rot_y(number_or(t, "rotY", 0.0)) * rot_x(number_or(t, "rotX", 0.0)) * rot_z(number_or(t, "rotZ", 0.0));
    r.scale = {number_or(t, "scaleX", 1.0), number_or(t, "scaleY", 1.0), number_or(t, "scaleZ", 1.0)};
    return r;
}

glm::dmat4 _unity_matrix(const json& transform)
{
    const Trs t = _unity_trs(transform);
    return common::trs_matrix(t.translation, t.rotation, t.scale);
}

glm::dmat4 _bake_matrix(double rx, double rz) { return glm::dmat4(rot_x(rx) * rot_z(rz)); }

std::array<double, 3> _extents(const Model& model)
{
    const Box b = bounds(model);
    if (b.empty) return {0.0, 0.0, 0.0};
    return {b.hi.x - b.lo.x, b.hi.y - b.lo.y, b.hi.z - b.lo.z};
}

double _min_y(const Model& model)
{
    const Box b = bounds(model);
    return b.empty ? 0.0 : b.lo.y;
}

ConvertResult convert_to_glb(const fs::path& folder, const fs::path& out_glb, const std::vector<ChildEntry>& children,
                             const json& color, double bake_rx, double bake_rz, const GlbSink& on_glb)
{
    auto image = [&](const std::string& base) -> std::optional<fs::path> {
        if (auto name = _find(folder, base)) return folder / *name;
        return std::nullopt;
    };
    // A mesh URL that gave an image is saved under the image's extension: said as such, rather
    // than as a missing file.
    std::error_code ec;
    if (!fs::exists(folder / "model.obj", ec))
        if (auto other = image("model")) throw std::runtime_error("Le maillage reçu est une image (" + other->filename().string() + "), pas un OBJ");
    TextureCache cache;
    std::optional<Part> body = _load_part(folder / "model.obj", image("diffuse"), color, image("normal"), &cache);
    if (!body) throw std::runtime_error("OBJ sans géométrie");

    ConvertResult result;
    result.textured = body->textured();

    // The tilt goes into the body's vertex data, and into each part's node placement.
    const bool tilt = bake_rx != 0.0 || bake_rz != 0.0;
    const glm::dmat3 b = glm::dmat3(_bake_matrix(bake_rx, bake_rz));
    if (tilt) {
        rotate_in_place(body->obj.vertices, b);
        rotate_in_place(body->obj.normals, b);
    }

    Model model;
    model.scene = !children.empty();
    model.parts.push_back(PlacedPart{"body", std::move(*body)});
    body.reset();
    for (const ChildEntry& child : children) {
        if (!fs::is_regular_file(child.part_file)) continue;
        std::optional<Part> part = _load_part(child.part_file, child.diffuse, child.color, std::nullopt, &cache);
        if (!part) continue;
        result.textured = result.textured || part->textured();
        const Trs t = _unity_trs(child.transform);
        PlacedPart pp{"part" + std::to_string(child.idx), std::move(*part)};
        pp.translation = b * t.translation;
        pp.rotation = b * t.rotation;
        pp.scale = t.scale;
        model.parts.push_back(std::move(pp));
    }
    cache.entries.clear();

    // Measured before the export, which releases the geometry as it goes.
    const Box box = bounds(model);
    write_glb(out_glb, export_glb(std::move(model)), on_glb);
    if (!box.empty) {
        result.bbox = {box.hi.x - box.lo.x, box.hi.y - box.lo.y, box.hi.z - box.lo.z};
        result.miny = box.lo.y;
    }
    return result;
}

namespace {

// What every key of a conversion starts with: the converter's version, the bake rotation bit
// for bit, and the ModelSpec fields the conversion reads (the tint, and each child's tint and
// placement, as the game stored them).
common::Sha256& add_conversion_inputs(common::Sha256& key, const ModelSpec& m, double bake_rx, double bake_rz)
{
    key.add(CONVERTER_VERSION).add("\n");
    key.add(std::string_view(reinterpret_cast<const char*>(&bake_rx), sizeof bake_rx));
    key.add(std::string_view(reinterpret_cast<const char*>(&bake_rz), sizeof bake_rz));
    json read = json::object();
    if (!m.color.is_null()) read["color"] = common::copy_json(m.color);
    json children = json::array();
    for (const common::ChildPart& c : m.children) {
        json child = json::object();
        if (!c.color.is_null()) child["color"] = common::copy_json(c.color);
        if (c.transform.is_object()) child["transform"] = common::copy_json(c.transform);
        children.push_back(std::move(child));
    }
    read["children"] = std::move(children);
    return key.add(common::dump_json(read, -1)).add("\n");
}

// The key of a whole model: its conversion inputs and, for each file of its download set, the
// URL it is fetched from and the SHA-256 of the body (`bodies`, "" for a file without URL).
std::string model_key(const ModelSpec& m, const std::vector<AssetSlot>& slots, const std::vector<std::string>& bodies,
                      const common::Config& config, double bake_rx, double bake_rz)
{
    common::Sha256 key;
    add_conversion_inputs(key.add("model\n"), m, bake_rx, bake_rz);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const std::string url = common::trim(slots[i].url);
        key.add(slots[i].base).add(std::string_view("\0", 1));
        if (!url.empty()) key.add(normalize_url(url, config)).add(std::string_view("\0", 1)).add(bodies[i]);
        key.add("\n");
    }
    return key.hex();
}

// The SHA-256 of the body the cache may give without asking for each file of the download
// set ("" for a file without URL); nothing when one of them must be asked for.
std::optional<std::vector<std::string>> fresh_bodies(const std::vector<AssetSlot>& slots, const common::Config& config)
{
    std::vector<std::string> bodies;
    for (const AssetSlot& slot : slots) {
        const std::string url = common::trim(slot.url);
        if (url.empty()) {
            bodies.emplace_back();
            continue;
        }
        std::optional<std::string> hash = common::cache_fresh_blob(normalize_url(url, config), config);
        if (!hash) return std::nullopt;
        bodies.push_back(std::move(*hash));
    }
    return bodies;
}

// The ModelEntry of a converted model.
ModelEntry model_entry(const std::string& glb, const ModelSpec& m, const ConvertResult& r, const ObjMeta& meta,
                       std::vector<std::string> missing_parts)
{
    ModelEntry entry;
    entry.glb = glb;
    entry.nickname = nickname_of(m);
    entry.textured = r.textured;
    entry.blend = meta.blend;
    entry.mtllibs = meta.mtllibs;
    entry.bbox = r.bbox;
    entry.miny = r.miny;
    entry.missing_parts = std::move(missing_parts);
    return entry;
}

// The measures of a kept conversion; nothing when its record lacks them (a damaged record
// is only a conversion to make again).
std::optional<ConvertResult> kept_measures(const json& record)
{
    const common::ConversionRecord kept = common::conversion_record_from_json(record);
    if (!kept.bbox || !common::fields::member(record, "textured").is_boolean() ||
        !common::fields::member(record, "miny").is_number())
        return std::nullopt;
    ConvertResult r;
    r.textured = kept.textured;
    r.bbox = *kept.bbox;
    r.miny = kept.miny;
    return r;
}

// The key under which a model converted from the files of `folder` (`files`: SHA-256 by name
// without extension) may be kept whole: only when each of them is the body the cache keeps
// fresh for its URL, and none failed; "" otherwise.
std::string whole_model_key(const ModelSpec& m, const std::map<std::string, std::string>& files,
                            const common::Config& config, double bake_rx, double bake_rz)
{
    const std::vector<AssetSlot> slots = _asset_slots(m);
    const std::optional<std::vector<std::string>> bodies = fresh_bodies(slots, config);
    if (!bodies) return "";
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if ((*bodies)[i].empty()) continue;
        const auto file = files.find(slots[i].base);
        if (file == files.end() || file->second != (*bodies)[i]) return "";
    }
    return model_key(m, slots, *bodies, config, bake_rx, bake_rz);
}

// A deflated GLB as the cache keeps it: its CRC-32 and size (little-endian, 4 and 8 bytes)
// before the stream, so that the blob's own SHA-256 vouches for them too.
constexpr std::size_t DEFLATED_HEADER = 12;

std::string deflated_blob(const common::Deflated& glb)
{
    std::string out(DEFLATED_HEADER, '\0');
    for (int i = 0; i < 4; ++i) out[std::size_t(i)] = static_cast<char>((glb.crc >> (8 * i)) & 0xff);
    for (int i = 0; i < 8; ++i) out[std::size_t(4 + i)] = static_cast<char>((glb.size >> (8 * i)) & 0xff);
    if (!glb.file.empty()) return out + common::read_file(glb.file);
    for (const common::Bytes& piece : glb.data) out.append(piece.data(), piece.size());
    return out;
}

std::optional<common::Deflated> deflated_of(const std::string& blob)
{
    if (blob.size() < DEFLATED_HEADER) return std::nullopt;
    common::Deflated d;
    for (int i = 0; i < 4; ++i) d.crc |= std::uint32_t(static_cast<unsigned char>(blob[std::size_t(i)])) << (8 * i);
    for (int i = 0; i < 8; ++i) d.size |= std::uint64_t(static_cast<unsigned char>(blob[std::size_t(4 + i)])) << (8 * i);
    d.comp_size = blob.size() - DEFLATED_HEADER;
    common::Bytes stream(d.comp_size);
    std::memcpy(stream.data(), blob.data() + DEFLATED_HEADER, d.comp_size);
    d.data.push_back(std::move(stream));
    return d;
}

}  // namespace

std::string _conversion_key(const ModelSpec& m, const fs::path& folder, double bake_rx, double bake_rz,
                            std::map<std::string, std::string>* file_hashes)
{
    common::Sha256 key;
    add_conversion_inputs(key.add("glb\n"), m, bake_rx, bake_rz);
    // Every downloaded file, by name and bytes (meta.json is written from the ModelSpec).
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == "meta.json" || name.starts_with('.') || !it->is_regular_file(ec)) continue;
        files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        const common::MappedFile in(f);
        if (in.error) throw common::LocalFailure("Lecture impossible de " + f.string() + " : " + common::errno_text(in.error));
        const std::string hash = common::sha256_hex(in.bytes());
        key.add(f.filename().string()).add(std::string_view("\0", 1)).add(std::to_string(in.bytes().size()));
        key.add(hash);
        if (file_hashes) (*file_hashes)[f.stem().string()] = hash;
    }
    return key.hex();
}

std::optional<WholeModel> _model_from_cache(const ModelSpec& m, const std::string& glb, const common::Config& config,
                                            double bake_rx, double bake_rz)
{
    if (common::cache_dir(config).empty() || config.cache_first) return std::nullopt;
    const std::vector<AssetSlot> slots = _asset_slots(m);
    const std::optional<std::vector<std::string>> bodies = fresh_bodies(slots, config);
    if (!bodies) return std::nullopt;
    std::optional<common::CachedResult> kept =
        common::cache_load_result(model_key(m, slots, *bodies, config, bake_rx, bake_rz), config,
                                  common::ResultShelf::model);
    if (!kept) return std::nullopt;
    std::optional<ModelEntry> entry = common::model_record_from_json(kept->record);
    std::optional<common::Deflated> deflated = deflated_of(kept->bytes);
    if (!entry || !deflated) return std::nullopt;
    entry->glb = glb;
    entry->nickname = nickname_of(m);
    return WholeModel{std::move(*entry), std::move(*deflated)};
}

void _remember_whole_model(const std::string& key, const ModelEntry& entry, const common::Deflated& glb,
                           const common::Config& config)
{
    if (key.empty()) return;
    try {
        common::cache_store_result(key, deflated_blob(glb), common::model_record_json(entry), config,
                                   common::ResultShelf::model);
    } catch (const std::exception&) {
        // Not kept: the next export only takes the usual way.
    }
}

ModelEntry download_and_convert_mesh(const ModelSpec& m, const fs::path& folder, const fs::path& glb_dir,
                                     const common::JobContext& job, double bake_rx, double bake_rz, const GlbSink& on_glb,
                                     bool* from_cache, std::string* whole_key)
{
    if (from_cache) *from_cache = false;
    if (whole_key) whole_key->clear();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error("Impossible de créer le dossier " + folder.string() + " : " + common::errno_text(ec));

    try {
        _download_mesh_assets(m, folder, job);
    } catch (const common::LocalFailure&) {
        throw;
    } catch (const std::exception& e) {
        common::check_stop();
        throw common::StagedFailure(e.what(), common::Stage::download);
    }
    common::note_stage(common::Stage::convert);

    const std::string nick = nickname_of(m);
    common::write_file(folder / "meta.json", common::meta_text(nick));

    std::vector<ChildEntry> entries;
    int idx = 0;
    for (const common::ChildPart& c : m.children) {
        ChildEntry e;
        e.idx = idx;
        const std::string id = std::to_string(idx);
        e.part_file = folder / ("child" + id + ".obj");
        if (auto name = _find(folder, "child" + id + "_diffuse")) e.diffuse = folder / *name;
        // Copied without recursion: the values may be nested to any depth.
        e.color = common::copy_json(c.color);
        if (c.transform.is_object()) e.transform = common::copy_json(c.transform);
        entries.push_back(std::move(e));
        ++idx;
    }

    fs::path name_of = folder;
    if (!name_of.has_filename()) name_of = name_of.parent_path();
    const std::string glb = name_of.filename().string() + ".glb";

    // A model converted before from the same files and fields is taken as it was made.
    std::map<std::string, std::string> file_hashes;
    const std::string key = common::cache_dir(job.config).empty() ? "" : _conversion_key(m, folder, bake_rx, bake_rz, &file_hashes);
    std::optional<common::CachedResult> kept = key.empty() ? std::nullopt : common::cache_load_result(key, job.config);
    std::optional<ConvertResult> measured = kept ? kept_measures(kept->record) : std::nullopt;
    ConvertResult r;
    if (measured) {
        r = *measured;
        common::write_file(glb_dir / glb, kept->bytes);
        if (on_glb) on_glb(kept->bytes);
        if (from_cache) *from_cache = true;
    } else {
        try {
            r = convert_to_glb(folder, glb_dir / glb, entries, m.color, bake_rx, bake_rz, on_glb);
        } catch (const common::LocalFailure&) {
            throw;
        } catch (const std::exception& e) {
            common::check_stop();
            throw common::StagedFailure(e.what(), common::Stage::convert);
        }
    }

    const ObjMeta meta = _obj_meta(folder / "model.obj");
    // Child parts whose mesh could not be had: the model is converted without them.
    std::vector<std::string> missing;
    std::error_code exists_ec;
    for (const ChildEntry& e : entries)
        if (!fs::exists(e.part_file, exists_ec)) missing.push_back("child" + std::to_string(e.idx));
    if (!key.empty()) {
        if (!measured) {
            const common::MappedFile made(glb_dir / glb);
            if (!made.error)
                common::cache_store_result(key, made.bytes(), common::conversion_record_json({r.textured, r.bbox, r.miny}),
                                           job.config);
        }
        if (whole_key) *whole_key = whole_model_key(m, file_hashes, job.config, bake_rx, bake_rz);
    }
    return model_entry(glb, m, r, meta, std::move(missing));
}

std::string nickname_of(const ModelSpec& m) { return common::cut_chars(m.nickname, MAX_NICKNAME); }

}  // namespace pipeline
