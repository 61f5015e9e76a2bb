// Environment export: every distinct skybox ("SkyURL") and table mat ("TableURL") of the
// user's Tabletop Simulator saves, downloaded once each and packed with a manifest into one ZIP.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/records.h"
#include "convert/convert.h"

namespace build_environment {

namespace fs = std::filesystem;
using common::json;

// Saves in the game's data folder of `config` ("~/.local/share/Tabletop Simulator/Saves").
fs::path SAVES_40K(const common::Config& config);

// The CDN URL rewriting shared with the model downloads.
using pipeline::normalize_url;

// One distinct image URL of the saves: its kind and the save name of the file where it was
// first met.
struct EnvironmentItem {
    std::string url;  // as written in the save
    common::ImageKind kind = common::ImageKind::skybox;
    std::string name;  // save name, not made safe
};

// What build_assets stored: image counts per kind and the output path as passed in.
struct EnvironmentResult {
    int skyboxes = 0;
    int mats = 0;
    fs::path out;
    int failed = 0;  // images not stored: failed downloads and empty bodies
};

// Bytes of one downloaded image and the extension it is stored under.
struct DownloadedImage {
    std::string data;
    std::string ext;           // "jpg", "png" or "webp"
    common::MemoryClaim claim;  // the bytes' share of the memory budget
};

// Extension for image bytes: the content's signature first, then the URL's own extension,
// else "jpg".
std::string _ext(const std::string& url, std::string_view data);

// One GET of the rewritten URL, no retry, at most MAX_IMAGE_DOWNLOAD bytes. A failure, or a
// body that is not a JPEG, PNG or WebP image, reports the failure "  ⚠ échec …" and gives
// nothing; an image taken from the game's cache, the line "  cache local : …". An empty body
// is given as is.
std::optional<DownloadedImage> download(const std::string& url, const common::JobContext& job);

// A..Z a..z 0..9 . _ - kept, any other code point becomes "_"; cut to 48 characters.
std::string _safe(const std::string& name);

// Largest save read: beyond it a file is skipped with a line saying so.
constexpr std::uintmax_t MAX_SAVE_BYTES = std::uintmax_t(256) << 20;

// The URL table of the saves, in first-sighting order, one entry per URL. A file whose root is
// not an object is no save and skipped silently; one that cannot be read, is not a regular
// file or is not UTF-8 JSON is skipped with the warning "  ⚠ save illisible : …", one above
// MAX_SAVE_BYTES with "  ⚠ save ignoré : …".
std::vector<EnvironmentItem> scan_saves(const std::vector<fs::path>& paths, const common::Reporter& report);

// Every "*.json" regular file (links followed) under `root`: the folder's own matches first,
// then each sub-folder depth first, in the file system's listing order. Dot-names are
// skipped; folder links are followed, but each real folder is walked once, where it is first
// met. A missing folder gives {}.
std::vector<fs::path> collect_saves(const fs::path& root);

// The saves of the game's saves folder (collect_saves of SAVES_40K). None at all throws
// "Aucun save trouvé dans {folder} : rien à exporter.": an export of nothing writes no ZIP.
std::vector<fs::path> all_saves(const common::Config& config);

// Scans, downloads and writes the ZIP (images by kind in scan order, then manifest.json),
// reporting to `report` line by line (none counted). The images are downloaded by config.jobs
// workers; the lines and the ZIP are those of one worker. Throws
// std::runtime_error when the ZIP cannot be written, or when every image failed (no ZIP is
// written then). Setting `stop` ends the job with common::Cancelled within about a second: no
// ZIP is written, an older one stays as it was.
EnvironmentResult build_assets(const common::Config& config, const std::vector<fs::path>& paths,
                               const fs::path& out_zip, const common::Reporter& report = {},
                               const common::StopFlag& stop = {});

}  // namespace build_environment
