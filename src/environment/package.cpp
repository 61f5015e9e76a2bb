// Building the environment package: scan, download each image once, write the ZIP.
#include "environment/environment.h"

#include <cstdio>
#include <iostream>
#include <tuple>

namespace build_environment {

namespace {

// The ZIP is only assembled on close, so downloaded images wait in a spool folder instead of
// memory; the folder goes away whatever happens.
struct Spool {
    fs::path dir = common::make_temp_dir("tts_env_");
    ~Spool()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::string entry_name(const std::string& folder, std::size_t index, const std::string& name, const std::string& ext)
{
    char number[32];
    std::snprintf(number, sizeof number, "%03zu", index);
    return folder + "/" + number + "_" + _safe(name) + "." + ext;
}

}  // namespace

EnvironmentResult build_assets(const std::vector<fs::path>& paths, const fs::path& out_zip)
{
    std::vector<EnvironmentItem> table = scan_saves(paths);
    std::vector<const EnvironmentItem*> skyboxes, mats;
    for (const EnvironmentItem& item : table) (item.kind == "skybox" ? skyboxes : mats).push_back(&item);
    std::cout << skyboxes.size() << " skybox, " << mats.size() << " tapis distincts à télécharger." << std::endl;

    json manifest = {{"type", "environment"}, {"skyboxes", json::array()}, {"mats", json::array()}};
    common::ZipWriter zip(out_zip);
    Spool spool;
    std::size_t spooled = 0;
    for (auto [items, kind, folder] : {std::tuple{&skyboxes, "skybox", "skyboxes"}, std::tuple{&mats, "mat", "mats"}}) {
        // The index counts failed items too, so a failure leaves a gap in the numbering.
        for (std::size_t i = 0; i < items->size(); ++i) {
            const EnvironmentItem& item = *(*items)[i];
            std::optional<DownloadedImage> image = download(item.url);
            if (!image || image->data.empty()) continue;
            std::string entry = entry_name(folder, i, item.name, image->ext);
            fs::path file = spool.dir / std::to_string(spooled++);
            common::write_file(file, image->data);
            zip.add_file(entry, file);
            manifest[folder].push_back({{"file", entry}, {"name", item.name}, {"sourceUrl", item.url}});
            std::cout << "  ✔ " << kind << ": " << common::cut_chars(item.name, 34) << " ("
                      << image->data.size() / 1024 << " Ko)" << std::endl;
        }
    }
    zip.add_bytes("manifest.json", common::dump_json(manifest, 1));
    zip.close();

    EnvironmentResult result{static_cast<int>(manifest["skyboxes"].size()), static_cast<int>(manifest["mats"].size()),
                             out_zip};
    std::cout << "\nEnvironment : " << result.skyboxes << " skybox + " << result.mats << " tapis -> "
              << out_zip.string() << std::endl;
    return result;
}

}  // namespace build_environment
