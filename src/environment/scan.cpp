// Finding the saves and the distinct image URLs they reference.
#include "environment/environment.h"

#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <set>
#include <unordered_set>
#include <utility>

#include "common/fields.h"

namespace build_environment {

fs::path SAVES_40K(const common::Config& config) { return config.tts_dir / "Saves"; }

std::string _safe(const std::string& name) { return common::safe_name(name, 48); }

namespace {

using common::fields::text;

// The save's "SaveName" when non-empty, else the file's own name; trimmed either way.
std::string save_name(const json& root, const fs::path& path)
{
    std::string name = text(root, "SaveName");
    if (name.empty()) name = path.filename().string();
    return common::trim(name);
}

std::optional<json> read_save(const fs::path& path, const common::Reporter& report)
{
    std::error_code ec;
    if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) > MAX_SAVE_BYTES && !ec) {
        report.warning("  ⚠ save ignoré : " + path.string() + " pèse plus de " + std::to_string(MAX_SAVE_BYTES >> 20) +
                       " Mo");
        return std::nullopt;
    }
    std::string text;
    try {
        text = common::read_regular_file(path, MAX_SAVE_BYTES);
    } catch (const std::exception& e) {
        report.warning(std::string("  ⚠ save illisible : ") + e.what());  // the message names the file
        return std::nullopt;
    }
    try {
        if (!common::is_valid_utf8(text)) throw std::runtime_error("texte non UTF-8");
        json root = common::parse_json(text);
        // Another JSON file of the folder (the game's own list of saves is an array): no save.
        if (!root.is_object()) return std::nullopt;
        return root;
    } catch (const std::exception& e) {
        report.warning("  ⚠ save illisible : " + path.string() + " : " + e.what());
        return std::nullopt;
    }
}

bool ends_with_json(const char* name)
{
    std::size_t n = std::strlen(name);
    return n >= 5 && std::memcmp(name + n - 5, ".json", 5) == 0;
}

using FolderId = std::pair<dev_t, ino_t>;

// One folder: its matches, then each sub-folder in turn. `walked` holds every real folder met
// so far: reached again through a link (a loop, or two links to one folder), it is not walked
// again, so the walk ends and takes one pass per folder.
void collect_into(const fs::path& dir, std::set<FolderId>& walked, std::vector<fs::path>& out)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<fs::path> subfolders;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;  // also "." and ".."
        fs::path p = dir / e->d_name;
        struct stat st;  // links followed
        if (stat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            subfolders.push_back(std::move(p));
        } else if (S_ISREG(st.st_mode) && ends_with_json(e->d_name)) {
            out.push_back(std::move(p));
        }
    }
    closedir(d);
    for (const fs::path& sub : subfolders) {
        struct stat st;
        if (stat(sub.c_str(), &st) != 0) continue;
        if (!walked.insert({st.st_dev, st.st_ino}).second) continue;
        collect_into(sub, walked, out);
    }
}

}  // namespace

std::vector<fs::path> collect_saves(const fs::path& root)
{
    std::vector<fs::path> out;
    struct stat st;
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
    std::set<FolderId> walked{{st.st_dev, st.st_ino}};
    collect_into(root, walked, out);
    return out;
}

std::vector<EnvironmentItem> scan_saves(const std::vector<fs::path>& paths, const common::Reporter& report)
{
    std::vector<EnvironmentItem> table;
    std::unordered_set<std::string> seen;
    for (const fs::path& path : paths) {
        common::check_stop();
        std::optional<json> root = read_save(path, report);
        if (!root) continue;
        std::string name = save_name(*root, path);
        // The first sighting of a URL fixes its kind, whichever key it came from.
        for (auto [key, kind] : {std::pair{"SkyURL", common::ImageKind::skybox}, std::pair{"TableURL", common::ImageKind::mat}}) {
            std::string url = text(*root, key);
            if (!url.empty() && seen.insert(url).second) table.push_back({url, kind, name});
        }
    }
    return table;
}

std::vector<fs::path> all_saves(const common::Config& config)
{
    const fs::path folder = SAVES_40K(config);
    std::vector<fs::path> saves = collect_saves(folder);
    if (saves.empty()) throw std::runtime_error("Aucun save trouvé dans " + folder.string() + " : rien à exporter.");
    return saves;
}

}  // namespace build_environment
