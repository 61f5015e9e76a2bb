// Building the environment package: scan, download each image once, write the ZIP.
#include "environment/environment.h"

#include <algorithm>
#include <cstdio>

namespace build_environment {

namespace {

std::string entry_name(const std::string& folder, std::size_t index, const std::string& name, const std::string& ext)
{
    char number[32];
    std::snprintf(number, sizeof number, "%03zu", index);
    return folder + "/" + number + "_" + _safe(name) + "." + ext;
}

}  // namespace

EnvironmentResult build_assets(const common::Config& config, const std::vector<fs::path>& paths,
                               const fs::path& out_zip, const common::Reporter& report, const common::StopFlag& stop)
{
    const common::StopScope stopping(stop);
    common::forget_dead_hosts();
    std::vector<EnvironmentItem> table = scan_saves(paths, report);
    // Skyboxes then mats, each with its index within its kind.
    struct Job {
        const EnvironmentItem* item;
        std::size_t index;
        const char* folder;
    };
    std::vector<Job> work;
    std::size_t skybox_count = 0, mat_count = 0;
    for (const EnvironmentItem& item : table)
        if (item.kind == common::ImageKind::skybox) work.push_back({&item, skybox_count++, "skyboxes"});
    for (const EnvironmentItem& item : table)
        if (item.kind == common::ImageKind::mat) work.push_back({&item, mat_count++, "mats"});
    report.line(std::to_string(skybox_count) + " skybox, " + std::to_string(mat_count) + " tapis distincts à télécharger.");

    common::EnvironmentManifest manifest;
    common::ZipWriter zip(out_zip);
    // The ZIP is only assembled on close, so each image waits in the spool, already deflated
    // by the worker that downloaded it.
    common::Spool spool("tts_env_", config);

    // Downloaded side by side; the index counts failed items too, so a failure leaves a gap
    // in the numbering. Lines come out in item order, as one worker would print them.
    struct Stored {
        std::string entry;  // ZIP entry name; empty when nothing was stored
        common::Deflated data;
    };
    std::vector<Stored> stored(work.size());
    common::run_ordered(
        work.size(), common::job_count(config.jobs),
        [&](std::size_t k, const common::Reporter& say) {
            const Job& job = work[k];
            std::optional<DownloadedImage> image = download(job.item->url, {config, say});
            if (!image || image->data.empty()) return;
            stored[k].entry = entry_name(job.folder, job.index, job.item->name, image->ext);
            stored[k].data = common::deflate(image->data);
            spool.keep(stored[k].data, std::to_string(k));
            say.line(std::string("  ✔ ") + common::image_kind_code(job.item->kind) + ": " + common::cut_chars(job.item->name, 34) + " (" +
                std::to_string(image->data.size() / 1024) + " Ko)");
        },
        report);

    // Every image failed: nothing worth a package, and no older package is replaced.
    const std::size_t stored_count = std::count_if(stored.begin(), stored.end(), [](const Stored& s) { return !s.entry.empty(); });
    if (!work.empty() && stored_count == 0)
        throw std::runtime_error("Aucune image téléchargée : " + std::to_string(work.size()) + " échec(s), ZIP non écrit.");

    common::check_stop();
    for (std::size_t k = 0; k < work.size(); ++k) {
        if (stored[k].entry.empty()) continue;
        zip.add_deflated(stored[k].entry, std::move(stored[k].data));
        (work[k].item->kind == common::ImageKind::skybox ? manifest.skyboxes : manifest.mats)
            .push_back({stored[k].entry, work[k].item->name, work[k].item->url});
    }
    zip.add_bytes("manifest.json", common::environment_manifest_text(manifest));
    zip.close();
    common::trim_cache(config);

    EnvironmentResult result{static_cast<int>(manifest.skyboxes.size()), static_cast<int>(manifest.mats.size()), out_zip};
    result.failed = static_cast<int>(work.size()) - result.skyboxes - result.mats;
    report.line("");
    report.line("Environment : " + std::to_string(result.skyboxes) + " skybox + " + std::to_string(result.mats) +
          " tapis -> " + out_zip.string());
    return result;
}

}  // namespace build_environment
