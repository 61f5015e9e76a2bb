// Finding the saves and the distinct image URLs they reference.
#include "environment/environment.h"

#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unordered_set>
#include <utility>

namespace build_environment {

const fs::path& SAVES_40K()
{
    static const fs::path saves = common::tts_dir() / "Saves";
    return saves;
}

std::string _safe(const std::string& name) { return common::safe_name(name, 48); }

namespace {

// A JSON string member, or "" when absent or of another type.
std::string string_member(const json& root, const char* key)
{
    auto it = root.find(key);
    return it != root.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The save's "SaveName" when non-empty, else the file's own name; trimmed either way.
std::string save_name(const json& root, const fs::path& path)
{
    std::string name = string_member(root, "SaveName");
    if (name.empty()) name = path.filename().string();
    return common::trim(name);
}

std::optional<json> read_save(const fs::path& path)
{
    try {
        std::string text = common::read_file(path);
        if (!common::is_valid_utf8(text)) return std::nullopt;
        json root = common::parse_json(text);
        if (!root.is_object()) return std::nullopt;
        return root;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool ends_with_json(const char* name)
{
    std::size_t n = std::strlen(name);
    return n >= 5 && std::memcmp(name + n - 5, ".json", 5) == 0;
}

using FolderId = std::pair<dev_t, ino_t>;

// One folder: its matches, then each sub-folder in turn. `walking` holds the folders from
// the root down to this one, so a link leading back up is not followed (it would never end).
void collect_into(const fs::path& dir, std::vector<FolderId>& walking, std::vector<fs::path>& out)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<fs::path> subfolders;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;  // also "." and ".."
        fs::path p = dir / e->d_name;
        struct stat st;  // links followed
        bool is_dir = stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (is_dir) {
            subfolders.push_back(std::move(p));
        } else if (ends_with_json(e->d_name)) {
            out.push_back(std::move(p));
        }
    }
    closedir(d);
    for (const fs::path& sub : subfolders) {
        struct stat st;
        if (stat(sub.c_str(), &st) != 0) continue;
        FolderId id{st.st_dev, st.st_ino};
        bool ancestor = false;
        for (const FolderId& w : walking) ancestor = ancestor || w == id;
        if (ancestor) continue;
        walking.push_back(id);
        collect_into(sub, walking, out);
        walking.pop_back();
    }
}

}  // namespace

std::vector<fs::path> collect_saves(const fs::path& root)
{
    std::vector<fs::path> out;
    struct stat st;
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
    std::vector<FolderId> walking{{st.st_dev, st.st_ino}};
    collect_into(root, walking, out);
    return out;
}

std::vector<EnvironmentItem> scan_saves(const std::vector<fs::path>& paths)
{
    std::vector<EnvironmentItem> table;
    std::unordered_set<std::string> seen;
    for (const fs::path& path : paths) {
        std::optional<json> root = read_save(path);
        if (!root) continue;
        std::string name = save_name(*root, path);
        // The first sighting of a URL fixes its kind, whichever key it came from.
        for (auto [key, kind] : {std::pair{"SkyURL", "skybox"}, std::pair{"TableURL", "mat"}}) {
            std::string url = string_member(*root, key);
            if (!url.empty() && seen.insert(url).second) table.push_back({url, kind, name});
        }
    }
    return table;
}

}  // namespace build_environment
