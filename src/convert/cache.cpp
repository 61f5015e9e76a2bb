// The game's own asset cache as a source of files: the name a URL is cached under, the lookup
// in the cache folders, and the copy of a cached file into a model folder.
#include "convert/convert.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <utility>

namespace pipeline {

namespace {


struct CacheFolder {
    const char* name;
    std::vector<const char*> exts;
};

// Where the game keeps each kind of file, and the extensions it gives them.
const CacheFolder CACHE_FOLDERS[] = {
    {"Models", {".obj"}},
    {"Images", {".png", ".jpg", ".jpeg", ".webp"}},
    {"Assetbundles", {".unity3d"}},
};

void report_cached(const std::string& url, const common::Reporter& report)
{
    report.line("cache local : " + common::cut_chars(url, 50));
}

}  // namespace

void _report_origin(const std::string& url, common::BodyOrigin origin, const common::Reporter& report)
{
    if (origin == common::BodyOrigin::stale)
        report.line(common::cut_chars(url, 50) + " : serveur injoignable, copie du cache utilisée");
}

std::string cache_name(const std::string& url)
{
    static const common::Regex kept("[\\p{L}\\p{Nd}]+");
    std::string name;
    for (const auto& m : kept.find_all(url)) name += m.group(0);
    return name;
}

std::optional<fs::path> cache_lookup(const std::string& url, const common::Config& config)
{
    if (url.empty() || config.tts_dir.empty()) return std::nullopt;
    // Mods written before the CDN move may have been cached under either form of the URL.
    std::vector<std::string> names = {cache_name(url)};
    if (std::string rewritten = cache_name(normalize_url(url, config)); rewritten != names[0]) names.push_back(rewritten);

    const fs::path mods = config.tts_dir / "Mods";
    std::vector<fs::path> roots;  // real paths of the cache folders, in CACHE_FOLDERS order
    for (const CacheFolder& folder : CACHE_FOLDERS) {
        std::error_code ec;
        fs::path root = fs::canonical(mods / folder.name, ec);
        roots.push_back(ec ? fs::path() : root);
    }
    for (const std::string& name : names) {
        if (name.empty()) continue;
        for (std::size_t f = 0; f < roots.size(); ++f) {
            if (roots[f].empty()) continue;
            for (const char* ext : CACHE_FOLDERS[f].exts) {
                std::error_code ec;
                // Names hold letters and digits only, so they never leave the folder by
                // themselves; a link may, and is only followed into a cache folder.
                fs::path real = fs::canonical(roots[f] / (name + ext), ec);
                if (ec || !fs::is_regular_file(real, ec) || fs::file_size(real, ec) == 0 || ec) continue;
                if (std::find(roots.begin(), roots.end(), real.parent_path()) == roots.end()) continue;
                return real;
            }
        }
    }
    return std::nullopt;
}

std::optional<fs::path> _fetch_cached(const std::string& url, const fs::path& dest_noext,
                                      const std::string& fallback_ext, const common::JobContext& job)
{
    std::optional<fs::path> file = cache_lookup(url, job.config);
    if (!file) return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    std::string head(1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    in.clear();
    in.seekg(0);
    if (!in || head.empty()) return std::nullopt;

    fs::path out = dest_noext;
    out += "." + _fetch_ext(url, head, fallback_ext);
    std::ofstream dest(out, std::ios::binary | std::ios::trunc);
    dest << in.rdbuf();
    dest.close();
    if (!dest || in.bad()) return std::nullopt;
    report_cached(url, job.report);
    return out;
}

std::optional<std::string> _read_cached(const std::string& url, const common::JobContext& job)
{
    std::optional<fs::path> file = cache_lookup(url, job.config);
    if (!file) return std::nullopt;
    try {
        std::string bytes = common::read_file(*file);
        report_cached(url, job.report);
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace pipeline
