// The faction export job: ModelSpecs of one faction -> model folders -> GLB files -> faction ZIP.
#include <cstdio>
#include <optional>

#include "assetbundle/assetbundle.h"
#include "convert/convert.h"
#include "export/pipeline.h"
#include "mapping/mapping.h"
#include "sources/sources.h"

namespace pipeline {

namespace {

constexpr int BUNDLE_ATTEMPTS = 3;
constexpr std::size_t SUMMARY_NAMES = 10;

using common::ModelEntry;
using common::ModelSpec;
using common::SkipRecord;
using common::Stage;
using common::UntexturedReason;
using common::UntexturedRecord;

// Whether the ModelSpec names a diffuse image at all, or names one that could not be used.
UntexturedReason untextured_reason(const ModelSpec& m)
{
    return common::trim(m.diffuse).empty() ? UntexturedReason::no_diffuse_url : UntexturedReason::diffuse_unavailable;
}

std::string model_folder_name(const std::string& label, std::size_t index)
{
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%03zu_", index);
    return prefix + _safe(label);
}

void make_dirs(const fs::path& dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("Création du dossier " + dir.string() + " impossible : " + common::errno_text(ec));
}

}  // namespace

std::string model_label(const ModelSpec& m, std::size_t index)
{
    std::string nick = nickname_of(m);
    if (!nick.empty()) return nick;
    char buf[32];
    std::snprintf(buf, sizeof buf, "model%03zu", index);
    return buf;
}

std::string faction_label(const std::string& out_zip)
{
    std::string name = out_zip.substr(out_zip.rfind('/') + 1);  // npos + 1 == 0
    std::size_t dot = name.rfind('.');
    // The last dot starts an extension only when something other than dots comes before it.
    if (dot != std::string::npos && name.find_first_not_of('.') < dot) name.resize(dot);
    return _safe(name);
}

namespace {

// Downloads an asset bundle to dest_noext (fallback extension "unity3d") with the bundle's
// retries, the game's cache first or last as the settings say. The file, or the last error.
struct FetchedBundle {
    std::optional<fs::path> path;
    std::string error;
};
FetchedBundle fetch_bundle(const std::string& url_text, const fs::path& dest_noext, const common::JobContext& job)
{
    FetchedBundle out;
    try {
        out.path = fetch_with_attempts(url_text, dest_noext, "unity3d", BUNDLE_ATTEMPTS, job);
        if (!out.path) out.error = "URL d'asset bundle absente";  // no URL: nothing to download
    } catch (const common::LocalFailure&) {
        throw;
    } catch (const std::exception& e) {
        common::check_stop();
        out.error = e.what();
    }
    return out;
}

}  // namespace

namespace {

// The SHA-256 of a file's bytes; throws LocalFailure when it cannot be read.
std::string hash_file(const fs::path& file)
{
    const common::MappedFile in(file);
    if (in.error) throw common::LocalFailure("Lecture impossible de " + file.string() + " : " + common::errno_text(in.error));
    return common::sha256_hex(in.bytes());
}

}  // namespace

ModelEntry _process_bundle(const ModelSpec& m, int i, int total, const fs::path& folder, const fs::path& glb_dir,
                           const common::JobContext& job_of_all, bool* from_cache)
{
    const common::JobContext job = job_of_all.at(i, total);
    const common::Reporter& report = job.report;
    if (from_cache) *from_cache = false;
    const std::string label = model_label(m, static_cast<std::size_t>(i));

    const FetchedBundle bundle = fetch_bundle(m.assetbundle.value_or(""), folder / "bundle", job);
    if (!bundle.path) {
        report.failure("⚠ échec téléchargement " + common::cut_chars(label, 30) + ": " + bundle.error);
        throw common::StagedFailure(bundle.error, Stage::download);
    }
    // The bundle the game loads beside it (shared materials, textures, meshes). Without it the
    // model is still converted, with what its own bundle holds.
    const std::string shared_text = common::trim(m.assetbundle_secondary.value_or(""));
    FetchedBundle shared;
    if (!shared_text.empty()) {
        shared = fetch_bundle(shared_text, folder / "shared", job);
        if (!shared.path)
            report.warning("⚠ échec téléchargement du bundle secondaire de " + common::cut_chars(label, 30) + ": " +
                           shared.error);
    }

    common::note_stage(common::Stage::convert);
    const std::string glb = folder.filename().string() + ".glb";
    bool textured = false;
    std::string error;
    bool converted = false;
    // A bundle (and shared bundle) converted before is taken as it was made.
    std::string key;
    if (!common::cache_dir(job.config).empty())
        key = common::Sha256()
                  .add("bundle\n")
                  .add(CONVERTER_VERSION)
                  .add("\n" + hash_file(*bundle.path) + "\n" + (shared.path ? hash_file(*shared.path) : "-"))
                  .hex();
    try {
        if (auto kept = key.empty() ? std::nullopt : common::cache_load_result(key, job.config)) {
            common::write_file(glb_dir / glb, kept->bytes);
            textured = common::conversion_record_from_json(kept->record).textured;
            if (from_cache) *from_cache = true;
        } else {
            textured = assetbundle::bundle_to_glb(*bundle.path, glb_dir / glb, shared.path.value_or(fs::path()));
            if (!key.empty()) {
                const common::MappedFile made(glb_dir / glb);
                if (!made.error)
                    common::cache_store_result(key, made.bytes(), common::conversion_record_json({textured, {}, 0}),
                                               job.config);
            }
        }
        converted = true;
    } catch (const common::LocalFailure&) {
        throw;
    } catch (const std::exception& e) {
        common::check_stop();
        error = e.what();
    }
    if (!converted) {
        report.failure("⚠ échec conversion " + common::cut_chars(label, 30) + ": " + error);
        throw common::StagedFailure(error, Stage::convert);
    }

    ModelEntry entry;
    entry.glb = glb;
    entry.nickname = nickname_of(m);
    entry.textured = textured;
    return entry;
}

namespace {

// What became of one model: its entry, or its SkipRecord; and its untextured entry, if any.
struct ModelOutcome {
    bool from_cache = false;  // converted before: taken from the content cache
    std::optional<ModelEntry> entry;            // none when the model failed
    std::optional<SkipRecord> skip;             // none when it was converted
    std::optional<UntexturedRecord> untextured;  // none when textured or failed
    common::Deflated glb;  // the GLB's ZIP entry, deflated by the worker that made it
};

// One model of the job, from its folder to its GLB; `job` speaks for it. Only the
// conversion itself is guarded: any other failure ends the job. Without `keep_folder`, a
// model the content cache holds whole needs no folder.
ModelOutcome handle_model(common::SourceKind kind, const ModelSpec& m, int i, int total, const fs::path& extract_dir,
                          const fs::path& glb_dir, bool keep_folder, common::Spool& spool, const common::JobContext& job)
{
    const std::string label = model_label(m, static_cast<std::size_t>(i));
    const std::string name = model_folder_name(label, static_cast<std::size_t>(i));
    const fs::path folder = extract_dir / name;
    const common::JobContext here = job.at(i, total);  // what its downloads say counts for it
    job.report.progress(i, total, "Téléchargement " + std::to_string(i + 1) + "/" + std::to_string(total) + " : " +
                         common::cut_chars(label, 40));

    ModelOutcome out;
    if (kind == common::SourceKind::assetbundle) {
        make_dirs(folder);
        try {
            out.entry = _process_bundle(m, i, total, folder, glb_dir, job, &out.from_cache);
        } catch (const common::StagedFailure& f) {
            common::check_stop();
            out.skip = SkipRecord{label, f.stage, f.what(), m.assetbundle};
            return out;
        }
        if (!out.entry->textured)
            out.untextured = UntexturedRecord{label, out.entry->glb, UntexturedReason::no_texture_in_bundle};
        out.glb = common::deflate_file(glb_dir / out.entry->glb);
        spool.keep(out.glb, std::to_string(i));
        return out;
    }

    // The GLB is deflated from memory while its file is written; a failure to deflate ends the
    // job, as any failure outside the conversion does.
    std::exception_ptr deflate_failure;
    const GlbSink deflate_glb_bytes = [&](std::string_view glb) {
        try {
            out.glb = common::deflate(glb);
            spool.keep(out.glb, std::to_string(i));
        } catch (...) {
            deflate_failure = std::current_exception();
        }
    };
    Stage stage = Stage::download;
    std::string error;
    bool failed = false;
    std::string whole_key;  // the key to keep the model whole under, once its ZIP entry is made
    std::optional<WholeModel> whole = keep_folder ? std::nullopt : _model_from_cache(m, name + ".glb", job.config);
    if (whole) {
        out.entry = std::move(whole->entry);
        out.glb = std::move(whole->glb);
        spool.keep(out.glb, std::to_string(i));
        out.from_cache = true;
    } else {
        make_dirs(folder);
        try {
            out.entry = download_and_convert_mesh(m, folder, glb_dir, here, 0.0, 0.0, deflate_glb_bytes, &out.from_cache,
                                                  &whole_key);
        } catch (const common::StagedFailure& f) {
            failed = true;
            stage = f.stage;
            error = f.what();
        } catch (const common::LocalFailure&) {
            throw;  // the disk or the work folder: every model would fail the same way
        } catch (const std::exception& e) {
            failed = true;
            error = e.what();
        }
    }
    if (failed) {
        common::check_stop();  // a stopped job's failure is no model's
        here.report.failure(std::string("⚠ échec ") + common::stage_word(stage) + " " + common::cut_chars(label, 30) + ": " + error);
        out.entry.reset();
        out.glb = {};  // deflated before a later step failed: not part of the archive
        out.skip = SkipRecord{label, stage, error, m.mesh};
        return out;
    }
    if (deflate_failure) std::rethrow_exception(deflate_failure);
    _remember_whole_model(whole_key, *out.entry, out.glb, job.config);
    if (!out.entry->textured) out.untextured = UntexturedRecord{label, out.entry->glb, untextured_reason(m)};
    return out;
}

}  // namespace

JobResult run(const common::Config& config, const sources::Registry& registry, const std::string& source_key,
              const std::string& faction, const fs::path& workdir, const std::string& out_zip,
              const common::Reporter& report, const common::StopFlag& stop)
{
    const common::StopScope stopping(stop);

    // Both lookups happen before anything is created on disk.
    sources::Source& source = registry.get(source_key);
    const sources::ModelList models = source.get_models(faction);
    const std::vector<ModelSpec>& to_export = *models;

    const std::string system = source.system;
    const std::string label_of_faction = faction_label(out_zip);

    // Opened before any download: an output folder that cannot take the ZIP fails the job at
    // once. Nothing replaces an older ZIP until the archive is closed.
    common::ZipWriter zip(out_zip);

    common::forget_dead_hosts();  // a host that stalled in an earlier job gets its chance again
    // A folder of our own goes when the job ends, however it ends (one a killed run left is
    // removed by the next); one the caller named stays, with everything in it.
    std::optional<common::TempFolder> own_work;
    if (workdir.empty()) own_work.emplace("tts_work_", config);
    const fs::path work = own_work ? own_work->dir : workdir;
    // Model folders are kept for the caller's work folder and for the mapping, which reads
    // them; otherwise a model the cache holds whole is taken without one.
    const bool keep_folders = !own_work || (source.has_mapping && mapping::has_unit_list(faction, mapping::RW_UNITS(config)));
    const fs::path extract_dir = work / "extract";
    const fs::path glb_dir = work / "glb";
    make_dirs(extract_dir);
    make_dirs(glb_dir);

    // Models run side by side on the workers, each whole on one of them; their messages
    // and outcomes are taken in model order, so the job says and writes what one worker would.
    // Each GLB is deflated on its worker and waits in the spool for the ZIP, so the archive
    // is written without compressing anything and memory does not grow with the faction.
    common::Spool spool("tts_zip_", config);
    const int total = static_cast<int>(to_export.size());
    std::vector<ModelOutcome> outcomes(to_export.size());
    const common::ActivitySink activity = common::current_activity_sink();
    common::run_ordered(
        to_export.size(), common::job_count(config.jobs),
        [&](std::size_t i, const common::Reporter& say) {
            const common::JobContext job{config, say};
            const common::ModelActivity live(activity, static_cast<int>(i), model_label(to_export[i], i));
            outcomes[i] =
                handle_model(source.kind, to_export[i], static_cast<int>(i), total, extract_dir, glb_dir, keep_folders,
                             spool, job);
        },
        report);

    common::FactionManifest manifest;
    manifest.faction = label_of_faction;
    manifest.system = system;
    manifest.faction_name = faction;
    int from_cache = 0;
    int incomplete = 0;
    for (ModelOutcome& o : outcomes) {
        from_cache += o.from_cache ? 1 : 0;
        if (o.skip) manifest.skipped.push_back(std::move(*o.skip));
        if (o.entry) {
            incomplete += !o.entry->missing_parts.empty();
            manifest.models.push_back(*o.entry);
        }
        if (o.untextured) manifest.untextured.push_back(std::move(*o.untextured));
    }
    const std::vector<SkipRecord>& skipped = manifest.skipped;

    common::check_stop();
    // Nothing converted out of a faction that has models: no package to write, and the older
    // one, if any, stays as it was.
    if (total > 0 && manifest.models.empty()) {
        const std::size_t k = skipped.size();
        throw std::runtime_error("Aucun modèle converti sur " + std::to_string(total) + " : ZIP non écrit (" +
                                 std::to_string(k) + " échec" + (k > 1 ? "s" : "") + ", le premier : " +
                                 skipped[0].error + ")");
    }

    if (source.has_mapping) {
        report.progress(total, total, "Construction du mapping…");
        manifest.mapping = mapping::build_mapping_for(faction, extract_dir, mapping::RW_UNITS(config));
    }

    common::check_stop();
    report.progress(total, total, "Création du zip…");
    zip.add_bytes("manifest.json", common::faction_manifest_text(manifest));
    for (ModelOutcome& o : outcomes)
        if (o.entry) zip.add_deflated("models/" + o.entry->glb, std::move(o.glb));
    zip.close();

    const std::size_t k = skipped.size();
    if (k > 0) {
        std::string names;
        for (std::size_t j = 0; j < k && j < SUMMARY_NAMES; ++j) {
            if (j) names += ", ";
            names += common::cut_chars(skipped[j].nickname, 24);
        }
        report.at(total, total).warning("⚠ " + std::to_string(k) + " modèle(s) ignoré(s) : " + names);
    }
    report.progress(total, total,
                    "Terminé : " + std::to_string(manifest.models.size()) + "/" + std::to_string(total) + " modèles (" +
                        std::to_string(k) + " ignorés)");

    common::trim_cache(config);

    JobResult result;
    result.out_zip = out_zip;
    result.models = static_cast<int>(manifest.models.size());
    result.untextured = static_cast<int>(manifest.untextured.size());
    result.from_cache = from_cache;
    result.mapped = manifest.mapping && !manifest.mapping->empty();
    result.skipped = std::move(manifest.skipped);
    result.incomplete = incomplete;
    return result;
}

}  // namespace pipeline
