// The map bundle: the terrain pool converted once per bake key, every map laid out as
// references into it, the table mats, and the ZIP; and the scan's listing.
#include "maps/maps.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "convert/convert.h"
#include "environment/environment.h"
#include "export/pipeline.h"

namespace build_maps {

namespace {

// i in decimal, zero-padded to at least three digits.
std::string pad3(std::size_t i)
{
    std::string s = std::to_string(i);
    return s.size() < 3 ? std::string(3 - s.size(), '0') + s : s;
}

// The ModelSpec of a piece, in the mesh form the conversion reads.
json model_of(const PlacedPiece& p)
{
    json m = json::object();
    m["nickname"] = p.nickname;
    m["mesh"] = p.mesh;
    m["collider"] = p.collider;
    m["diffuse"] = p.diffuse;
    m["normal"] = p.normal;
    m["color"] = p.color;
    if (!p.children.empty()) m["children"] = p.children;
    return m;
}

json map_piece(const PlacedPiece& p, const std::string& glb)
{
    const std::array<double, 3> s = _world_scale(p.rot_x, p.rot_z, p.scale, p.scale_y, p.scale_z);
    json m = json::object();
    m["glb"] = glb;
    m["terrainType"] = infer_terrain_type(p.nickname);
    m["x"] = common::round_to(p.x, 4);
    m["y"] = common::round_to(p.y, 4);
    m["z"] = common::round_to(p.z, 4);
    m["rotation"] = common::round_to(p.rotation, 3);
    m["scale"] = common::round_to(s[0], 4);
    m["scaleY"] = common::round_to(s[1], 4);
    m["scaleZ"] = common::round_to(s[2], 4);
    m["nickname"] = clean_nick(p.nickname);
    return m;
}

// The mats of one job: each URL downloaded once, named by successful downloads only.
struct MatPool {
    struct Mat {
        std::string name;
        std::string bytes;
    };
    std::vector<Mat> mats;
    std::unordered_map<std::string, std::size_t> by_url;
    std::vector<std::string> failures;  // the downloader's failure lines, also reported

    std::optional<std::string> ensure_mat(const std::string& url, const common::JobContext& job)
    {
        if (url.empty()) return std::nullopt;
        if (auto it = by_url.find(url); it != by_url.end()) return mats[it->second].name;
        const common::Reporter kept{[&](const common::Report& r) {
            if (r.kind == common::ReportKind::failure) failures.push_back(r.text);
            job.report.send(r);
        }};
        auto image = build_environment::download(url, {job.config, kept});
        if (!image || image->data.empty()) return std::nullopt;  // tried again by a later map
        std::string name = "mats/" + pad3(mats.size()) + "." + image->ext;
        by_url.emplace(url, mats.size());
        mats.push_back({name, std::move(image->data)});
        return name;
    }
};

}  // namespace

std::string _label(const PoolEntry& entry, std::size_t i)
{
    std::string label = clean_nick(entry.model.value("nickname", ""));
    return label.empty() ? "terrain" + pad3(i) : label;
}

fs::path _model_folder(const fs::path& workdir, std::size_t i, const std::string& label)
{
    return workdir / "extract" / (pad3(i) + "_" + pipeline::_safe(label));
}

json _convert_entry(const PoolEntry& entry, const fs::path& folder, const fs::path& glb_dir,
                    const common::JobContext& job)
{
    return pipeline::download_and_convert_mesh(entry.model, folder, glb_dir, job, entry.rot_x, entry.rot_z);
}

MapBundleResult build(const common::Config& config, const std::string& mod_path, const fs::path& out_zip,
                      const common::Reporter& report, int max_maps, const std::vector<std::string>& styles,
                      const std::string& name, const common::StopFlag& stop)
{
    const common::StopScope stopping(stop);

    std::vector<MapLayout> maps = extract_maps(mod_path, styles, name);
    if (max_maps != 0) {
        const std::size_t n = maps.size();
        const std::size_t limit = static_cast<std::size_t>(std::abs(static_cast<std::int64_t>(max_maps)));
        maps.resize(max_maps > 0 ? std::min(limit, n) : n - std::min(limit, n));
    }
    if (maps.empty()) throw std::runtime_error("Aucune map trouvée (mod ForceOrg attendu).");

    // The pool, in order of first appearance; each piece remembers its entry.
    std::vector<PoolEntry> pool;
    std::map<BakeKey, std::size_t> index;
    std::vector<std::vector<std::size_t>> entry_of(maps.size());
    for (std::size_t m = 0; m < maps.size(); ++m) {
        for (const PlacedPiece& p : maps[m].pieces) {
            auto [it, fresh] = index.emplace(_bake_key(p), pool.size());
            if (fresh) {
                pool.push_back({model_of(p), maps[m].style, p.rot_x, p.rot_z});
            } else {
                json& stored = pool[it->second].model;
                if (stored["nickname"].get_ref<const std::string&>().empty() && !p.nickname.empty())
                    stored["nickname"] = p.nickname;
            }
            entry_of[m].push_back(it->second);
        }
    }

    common::forget_dead_hosts();
    // Removed when the build ends, however it ends (one a killed run left goes with the next).
    const common::TempFolder work("forceorg_maps_");
    const fs::path workdir = work.dir;
    const fs::path glb_dir = workdir / "glb";
    for (const fs::path& dir : {glb_dir, workdir / "extract"}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw std::runtime_error("Impossible de créer le dossier " + dir.string() + " : " + common::errno_text(ec));
    }

    const int total = static_cast<int>(pool.size());
    report.progress(0, total, std::to_string(maps.size()) + " maps, " + std::to_string(total) +
                         " identités distinctes à convertir…");

    MapBundleResult result;
    result.out = out_zip;
    json skipped = json::array();
    std::vector<std::optional<json>> converted(pool.size());
    std::vector<json> failures(pool.size());
    std::vector<std::string> labels(pool.size());
    for (std::size_t i = 0; i < pool.size(); ++i) labels[i] = _label(pool[i], i);
    // Entries convert on the worker pool; their lines come out in entry order, as with one worker.
    common::run_ordered(
        pool.size(), common::job_count(config.jobs),
        [&](std::size_t i, const common::Reporter& say) {
            const int done = static_cast<int>(i);
            const common::JobContext here = common::JobContext{config, say}.at(done, total);  // what its downloads say counts for it
            say.progress(done, total, "Modèle " + std::to_string(i + 1) + "/" + std::to_string(total) + " : " +
                                 common::cut_chars(labels[i], 40));
            std::string stage, error;
            try {
                converted[i] = _convert_entry(pool[i], _model_folder(workdir, i, labels[i]), glb_dir, here);
                return;
            } catch (const common::StagedFailure& e) {
                stage = e.stage.empty() ? "download" : e.stage;
                error = e.what();
            } catch (const common::LocalFailure&) {
                throw;  // the disk or the work folder: every piece would fail the same way
            } catch (const std::exception& e) {
                stage = "download";
                error = e.what();
            }
            common::check_stop();  // a stopped job's failure is no piece's
            here.report.failure(std::string("⚠ échec ") + common::stage_word(stage) + " " + common::cut_chars(labels[i], 30) + " : " + error);
            json record = json::object();
            record["nickname"] = labels[i];
            record["mesh"] = pool[i].model["mesh"];
            record["stage"] = stage;
            record["error"] = error;
            failures[i] = std::move(record);
        },
        report);
    for (json& f : failures)
        if (!f.is_null()) skipped.push_back(std::move(f));
    result.skipped = static_cast<int>(skipped.size());

    common::check_stop();
    MatPool mats;
    std::vector<bool> used(pool.size(), false);
    json bundle_maps = json::array();
    for (std::size_t m = 0; m < maps.size(); ++m) {
        const MapLayout& map = maps[m];
        json pieces = json::array();
        std::string mat_url;
        for (std::size_t k = 0; k < map.pieces.size(); ++k) {
            const PlacedPiece& p = map.pieces[k];
            const std::size_t e = entry_of[m][k];
            if (!converted[e]) {
                ++result.dropped;
                continue;
            }
            const json& entry = *converted[e];
            std::array<double, 3> bbox{0, 0, 0};
            for (std::size_t a = 0; a < 3; ++a) bbox[a] = entry["bbox"][a].get<double>();
            if (_is_board(p, bbox)) {
                ++result.board;
                if (mat_url.empty() && !p.diffuse.empty()) mat_url = p.diffuse;
                continue;
            }
            used[e] = true;
            pieces.push_back(map_piece(p, entry["glb"].get<std::string>()));
        }
        if (pieces.empty()) continue;
        json bm = json::object();
        bm["name"] = map.name;
        bm["style"] = map.style;
        bm["pieces"] = std::move(pieces);
        bm["tableX"] = map.table_x;
        bm["tableZ"] = map.table_z;
        if (auto mat = mats.ensure_mat(mat_url, {config, report})) bm["mat"] = *mat;
        bundle_maps.push_back(std::move(bm));
    }

    result.mat_failures = std::move(mats.failures);
    if (bundle_maps.empty())
        throw std::runtime_error("Aucune map exportable : " + std::to_string(result.skipped) + " terrain(s) sur " +
                                 std::to_string(total) + " en échec, ZIP non écrit.");

    json models = json::array();
    for (std::size_t i = 0; i < pool.size(); ++i) {
        if (!converted[i] || !used[i]) continue;
        const json& entry = *converted[i];
        json tm = json::object();
        tm["glb"] = entry["glb"];
        tm["mesh"] = pool[i].model["mesh"];
        tm["nickname"] = labels[i];
        tm["textured"] = entry["textured"];
        tm["bbox"] = entry["bbox"];
        tm["miny"] = entry["miny"];
        tm["style"] = pool[i].style;
        models.push_back(std::move(tm));
    }
    result.maps = static_cast<int>(bundle_maps.size());
    result.models = static_cast<int>(models.size());
    result.mats = static_cast<int>(mats.mats.size());

    json manifest = json::object();
    manifest["type"] = "map-bundle";
    manifest["system"] = "wh40k-10e";
    manifest["source"] = "ForceOrg";
    manifest["models"] = std::move(models);
    manifest["maps"] = std::move(bundle_maps);
    manifest["skipped"] = std::move(skipped);

    common::check_stop();
    report.progress(total, total, "Création du zip…");
    common::ZipWriter zip(out_zip);
    zip.add_bytes("manifest.json", common::dump_json(manifest, 1));
    for (const json& tm : manifest["models"]) {
        const std::string glb = tm["glb"].get<std::string>();
        zip.add_file("models/" + glb, glb_dir / glb);
    }
    for (MatPool::Mat& mat : mats.mats) zip.add_bytes(mat.name, std::move(mat.bytes));
    zip.close();
    common::trim_cache();

    report.progress(total, total,
           "Terminé : " + std::to_string(result.maps) + " maps, " + std::to_string(result.models) + "/" +
               std::to_string(total) + " terrains, " + std::to_string(result.mats) + " tapis (" +
               std::to_string(result.skipped) + " échoués, " + std::to_string(result.dropped) + " orphelines, " +
               std::to_string(result.board) + " plateaux) -> " + out_zip.string());
    return result;
}

std::vector<std::string> scan_lines(const std::vector<MapLayout>& maps)
{
    auto pad_right = [](const std::string& s, std::size_t width) {
        std::size_t n = common::count_chars(s);
        return n < width ? s + std::string(width - n, ' ') : s;
    };
    std::size_t pieces = 0;
    std::unordered_set<std::string> meshes;
    for (const MapLayout& m : maps) {
        pieces += m.pieces.size();
        for (const PlacedPiece& p : m.pieces) meshes.insert(p.mesh);
    }
    std::vector<std::string> lines;
    lines.push_back(std::to_string(maps.size()) + " maps, " + std::to_string(pieces) + " pièces, " +
                    std::to_string(meshes.size()) + " meshes distincts.");
    for (const MapLayout& m : maps) {
        std::vector<std::pair<std::string, int>> counts;  // in order of first occurrence
        for (const PlacedPiece& p : m.pieces) {
            std::string type = infer_terrain_type(p.nickname);
            auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == type; });
            if (it == counts.end()) counts.emplace_back(type, 1);
            else ++it->second;
        }
        std::string types = "{";
        for (std::size_t i = 0; i < counts.size(); ++i)
            types += (i ? ", '" : "'") + counts[i].first + "': " + std::to_string(counts[i].second);
        types += "}";
        std::string n = std::to_string(m.pieces.size());
        if (n.size() < 3) n = std::string(3 - n.size(), ' ') + n;
        lines.push_back("  [" + pad_right(m.style, 11) + "] " + pad_right(common::cut_chars(m.name, 40), 40) + " " + n +
                        " pièces  " + types);
    }
    return lines;
}

}  // namespace build_maps
