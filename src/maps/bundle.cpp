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
common::ModelSpec model_of(const PlacedPiece& p)
{
    // Position, turn and scale are left out, because one model serves many pieces; map_piece
    // writes those for each placement.
    common::ModelSpec m;
    m.nickname = p.nickname;
    m.mesh = p.mesh;
    m.collider = p.collider;
    m.diffuse = p.diffuse;
    m.normal = p.normal;
    m.color = common::copy_json(p.color);
    m.children = p.children;
    return m;
}

// The placement of one piece as a reference to a converted glb. rot_x and rot_z are not written
// out: the conversion receives them through _convert_entry, and here they only enter the
// computation of the three scales.
common::MapPiece map_piece(const PlacedPiece& p, const std::string& glb)
{
    const std::array<double, 3> s = _world_scale(p.rot_x, p.rot_z, p.scale, p.scale_y, p.scale_z);
    common::MapPiece m;
    m.glb = glb;
    m.terrain_type = infer_terrain_type(p.nickname);
    m.x = common::round_to(p.x, 4);
    m.y = common::round_to(p.y, 4);
    m.z = common::round_to(p.z, 4);
    m.rotation = common::round_to(p.rotation, 3);
    m.scale = common::round_to(s[0], 4);
    m.scale_y = common::round_to(s[1], 4);
    m.scale_z = common::round_to(s[2], 4);
    m.nickname = clean_nick(p.nickname);
    return m;
}

// The mats of one job: each URL downloaded once, named by successful downloads only.
struct MatPool {
    struct Mat {
        std::string name;
        std::string bytes;
    };
    std::vector<Mat> mats;
    // Holds positions in `mats` and not pointers, as the vector may move its elements when it
    // grows.
    std::unordered_map<std::string, std::size_t> by_url;
    std::vector<std::string> failures;  // the downloader's failure lines, also reported

    // Returns the name of the mat inside the ZIP, or nothing when the URL is empty or the download
    // fails. A map without a mat is still exported.
    std::optional<std::string> ensure_mat(const std::string& url, const common::JobContext& job)
    {
        if (url.empty()) return std::nullopt;
        if (auto it = by_url.find(url); it != by_url.end()) return mats[it->second].name;
        // Passes each report on to the job and keeps a copy of the failure lines for the result.
        // It captures locals by reference, so it must not outlive this call.
        const common::Reporter kept{[&](const common::Report& r) {
            if (r.kind == common::ReportKind::failure) failures.push_back(r.text);
            job.report.send(r);
        }};
        auto image = build_environment::download(url, {job.config, kept});
        if (!image || image->data.empty()) return std::nullopt;  // tried again by a later map
        // Numbered by the mats already held, so a failed download leaves no gap.
        std::string name = "mats/" + pad3(mats.size()) + "." + image->ext;
        // Must come before push_back: until then mats.size() is the position the new mat will
        // take.
        by_url.emplace(url, mats.size());
        mats.push_back({name, std::move(image->data)});
        return name;
    }
};

}  // namespace

// The fallback uses the pool position, so the nameless entry 7 becomes "terrain007".
std::string _label(const PoolEntry& entry, std::size_t i)
{
    std::string label = clean_nick(entry.model.nickname);
    return label.empty() ? "terrain" + pad3(i) : label;
}

// The index in front keeps two entries with the same label in separate folders.
fs::path _model_folder(const fs::path& workdir, std::size_t i, const std::string& label)
{
    return workdir / "extract" / (pad3(i) + "_" + pipeline::_safe(label));
}

// Hands over the tilt of the first piece seen with this bake key; the later pieces of the key
// reuse the same glb.
common::ModelEntry _convert_entry(const PoolEntry& entry, const fs::path& folder, const fs::path& glb_dir,
                                  const common::JobContext& job)
{
    return pipeline::download_and_convert_mesh(entry.model, folder, glb_dir, job, entry.rot_x, entry.rot_z);
}

// Lays out the maps, gathers their pieces into a pool of distinct models, converts each once, then
// writes the maps that kept at least one piece. A piece that fails to convert is recorded and left
// out; the build throws when no map is left.
MapBundleResult build(const common::Config& config, const std::string& mod_path, const fs::path& out_zip,
                      const common::Reporter& report, int max_maps, const std::vector<std::string>& styles,
                      const std::string& name, const common::StopFlag& stop)
{
    // Needs its name: an unnamed object would be destroyed on this line instead of when build
    // returns.
    const common::StopScope stopping(stop);

    std::vector<MapLayout> maps = extract_maps(config, mod_path, styles, name);
    // Zero keeps all maps, a positive value the first ones, and a negative value drops that many
    // from the end. Of 12 maps, 5 keeps five, -2 keeps ten, and -20 keeps none, which raises the
    // error below.
    if (max_maps != 0) {
        const std::size_t n = maps.size();
        // Widened before abs, because the absolute value of the smallest int does not fit in an
        // int.
        const std::size_t limit = static_cast<std::size_t>(std::abs(static_cast<std::int64_t>(max_maps)));
        maps.resize(max_maps > 0 ? std::min(limit, n) : n - std::min(limit, n));
    }
    if (maps.empty()) throw std::runtime_error("Aucune map trouvée (mod ForceOrg attendu).");

    // The pool, in order of first appearance; each piece remembers its entry.
    std::vector<PoolEntry> pool;
    std::map<BakeKey, std::size_t> index;
    // Parallel to maps[m].pieces: entry_of[m][k] is the pool position of piece k. Each piece must
    // add exactly one number, or the layout loop reads the wrong model.
    std::vector<std::vector<std::size_t>> entry_of(maps.size());
    for (std::size_t m = 0; m < maps.size(); ++m) {
        for (const PlacedPiece& p : maps[m].pieces) {
            // emplace stores pool.size() only when the key is new, and that is the position the
            // push_back below fills. For a known key it returns the existing position.
            auto [it, fresh] = index.emplace(_bake_key(p), pool.size());
            if (fresh) {
                pool.push_back({model_of(p), maps[m].style, p.rot_x, p.rot_z});
            } else {
                common::ModelSpec& stored = pool[it->second].model;
                // The first nickname found for the key is kept, and a nameless first piece takes
                // the name of a later one. Labels are made after this loop for that reason.
                if (stored.nickname.empty() && !p.nickname.empty()) stored.nickname = p.nickname;
            }
            entry_of[m].push_back(it->second);
        }
    }

    common::forget_dead_hosts();
    // Removed when the build ends, however it ends (one a killed run left goes with the next).
    const common::TempFolder work("forceorg_maps_", config);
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
    common::MapBundleManifest manifest;
    // One slot per entry, sized before the workers start, so each worker writes only its own
    // elements and the vectors never move. After the run an entry has either a converted model or
    // a failure.
    std::vector<std::optional<common::ModelEntry>> converted(pool.size());
    std::vector<std::optional<common::SkipRecord>> failures(pool.size());
    std::vector<std::string> labels(pool.size());
    // Filled in advance, so the workers only read them.
    for (std::size_t i = 0; i < pool.size(); ++i) labels[i] = _label(pool[i], i);
    // Entries convert on the worker pool; their lines come out in entry order, as with one worker.
    common::run_ordered(
        pool.size(), common::job_count(config.jobs),
        [&](std::size_t i, const common::Reporter& say) {
            const int done = static_cast<int>(i);
            const common::JobContext here = common::JobContext{config, say}.at(done, total);  // what its downloads say counts for it
            say.progress(done, total, "Modèle " + std::to_string(i + 1) + "/" + std::to_string(total) + " : " +
                                 common::cut_chars(labels[i], 40));
            // An exception that carries no stage is reported under this one.
            common::Stage stage = common::Stage::download;
            std::string error;
            try {
                converted[i] = _convert_entry(pool[i], _model_folder(workdir, i, labels[i]), glb_dir, here);
                return;
            } catch (const common::StagedFailure& e) {
                stage = e.stage;
                // Kept for two uses: the line reported now and the record that goes into the
                // manifest.
                error = e.what();
            } catch (const common::LocalFailure&) {
                // This handler must stay ahead of the one for std::exception, which would
                // otherwise record a local failure as the piece's own.
                throw;  // the disk or the work folder: every piece would fail the same way
            } catch (const std::exception& e) {
                error = e.what();
            }
            common::check_stop();  // a stopped job's failure is no piece's
            here.report.failure(std::string("⚠ échec ") + common::stage_word(stage) + " " + common::cut_chars(labels[i], 30) + " : " + error);
            failures[i] = common::SkipRecord{labels[i], stage, error, pool[i].model.mesh};
        },
        report);
    // Read by index, so the skipped list follows the pool order whichever worker finished first.
    for (std::optional<common::SkipRecord>& f : failures)
        if (f) manifest.skipped.push_back(std::move(*f));
    result.skipped = static_cast<int>(manifest.skipped.size());

    common::check_stop();
    MatPool mats;
    // Touched only after the workers are done: neighbouring elements of a vector<bool> share
    // storage and could not be written from several threads.
    std::vector<bool> used(pool.size(), false);
    for (std::size_t m = 0; m < maps.size(); ++m) {
        const MapLayout& map = maps[m];
        std::vector<common::MapPiece> pieces;
        std::string mat_url;
        for (std::size_t k = 0; k < map.pieces.size(); ++k) {
            const PlacedPiece& p = map.pieces[k];
            const std::size_t e = entry_of[m][k];
            // Counts pieces, while `skipped` counts pool entries: one failed model placed four
            // times gives 1 skipped and 4 dropped.
            if (!converted[e]) {
                ++result.dropped;
                continue;
            }
            // The test needs the bounding box of the converted model, so it can only run after the
            // conversion. A board is not exported as terrain; the first one with a diffuse image
            // supplies the map's mat.
            if (_is_board(p, converted[e]->bbox)) {
                ++result.board;
                if (mat_url.empty() && !p.diffuse.empty()) mat_url = p.diffuse;
                continue;
            }
            // Set only for placed pieces, so a model that served just as a board stays out of the
            // ZIP.
            used[e] = true;
            pieces.push_back(map_piece(p, converted[e]->glb));
        }
        // Stands before ensure_mat, so no mat is downloaded for a map that is left out. Its
        // dropped and board pieces remain in the counts.
        if (pieces.empty()) continue;
        manifest.maps.push_back(
            {map.name, map.style, std::move(pieces), map.table_x, map.table_z, mats.ensure_mat(mat_url, {config, report})});
    }

    // Moves only the failure lines; the mats themselves are still needed for the ZIP.
    result.mat_failures = std::move(mats.failures);
    if (manifest.maps.empty())
        throw std::runtime_error("Aucune map exportable : " + std::to_string(result.skipped) + " terrain(s) sur " +
                                 std::to_string(total) + " en échec, ZIP non écrit.");

    for (std::size_t i = 0; i < pool.size(); ++i) {
        if (!converted[i] || !used[i]) continue;
        // Takes the entry out of `converted`, whose slot must not be read after this.
        common::TerrainModel tm{std::move(*converted[i]), pool[i].model.mesh, pool[i].style};
        // The label replaces the nickname, so a nameless model is listed as "terrain" and its
        // number.
        tm.entry.nickname = labels[i];
        manifest.models.push_back(std::move(tm));
    }
    result.maps = static_cast<int>(manifest.maps.size());
    result.models = static_cast<int>(manifest.models.size());
    result.mats = static_cast<int>(mats.mats.size());

    common::check_stop();
    report.progress(total, total, "Création du zip…");
    common::ZipWriter zip(out_zip);
    zip.add_bytes("manifest.json", common::map_bundle_manifest_text(manifest));
    // The glb files lie in the work folder, which `work` keeps until build returns, after the ZIP
    // is closed.
    for (const common::TerrainModel& tm : manifest.models) zip.add_file("models/" + tm.entry.glb, glb_dir / tm.entry.glb);
    for (MatPool::Mat& mat : mats.mats) zip.add_bytes(mat.name, std::move(mat.bytes));
    zip.close();
    common::trim_cache(config);

    report.progress(total, total,
           "Terminé : " + std::to_string(result.maps) + " maps, " + std::to_string(result.models) + "/" +
               std::to_string(total) + " terrains, " + std::to_string(result.mats) + " tapis (" +
               std::to_string(result.skipped) + " échoués, " + std::to_string(result.dropped) + " orphelines, " +
               std::to_string(result.board) + " plateaux) -> " + out_zip.string());
    return result;
}

// One line of totals, then one line per map with its piece count and the number of pieces of each
// terrain type. Nothing is downloaded or converted for it.
std::vector<std::string> scan_lines(const std::vector<MapLayout>& maps)
{
    auto pad_right = [](const std::string& s, std::size_t width) {
        std::size_t n = common::count_chars(s);
        return n < width ? s + std::string(width - n, ' ') : s;
    };
    std::size_t pieces = 0;
    // Distinct by mesh alone, whereas the pool of build is keyed by _bake_key, so this number can
    // differ from the number of models to convert.
    std::unordered_set<std::string> meshes;
    for (const MapLayout& m : maps) {
        pieces += m.pieces.size();
        for (const PlacedPiece& p : m.pieces) meshes.insert(p.mesh);
    }
    std::vector<std::string> lines;
    lines.push_back(std::to_string(maps.size()) + " maps, " + std::to_string(pieces) + " pièces, " +
                    std::to_string(meshes.size()) + " meshes distincts.");
    for (const MapLayout& m : maps) {
        // A vector searched in line, as a map would lose the order of first occurrence.
        std::vector<std::pair<std::string, int>> counts;  // in order of first occurrence
        for (const PlacedPiece& p : m.pieces) {
            std::string type = infer_terrain_type(p.nickname);
            auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == type; });
            if (it == counts.end()) counts.emplace_back(type, 1);
            else ++it->second;
        }
        std::string types = "{";
        // Two types seen three times and once give {'x': 3, 'y': 1}; a map without pieces gives
        // {}.
        for (std::size_t i = 0; i < counts.size(); ++i)
            types += (i ? ", '" : "'") + counts[i].first + "': " + std::to_string(counts[i].second);
        types += "}";
        std::string n = std::to_string(m.pieces.size());
        // Right-aligned to three characters so the counts line up; larger numbers stay whole.
        if (n.size() < 3) n = std::string(3 - n.size(), ' ') + n;
        // The name is cut and padded to 40 characters, so its column is fixed. The style is only
        // padded, and one longer than 11 shifts the rest of its line.
        lines.push_back("  [" + pad_right(m.style, 11) + "] " + pad_right(common::cut_chars(m.name, 40), 40) + " " + n +
                        " pièces  " + types);
    }
    return lines;
}

}  // namespace build_maps
