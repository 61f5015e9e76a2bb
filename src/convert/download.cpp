// Downloading a model's files into its model folder: each file's extension (URL, then content,
// then a fallback: convert/ext.cpp), the retry rules, and the repair of images stored as ".obj".
#include "convert/convert.h"

#include <exception>
#include <fstream>

namespace pipeline {

namespace {

fs::path with_ext(const fs::path& dest_noext, const std::string& ext)
{
    fs::path out = dest_noext;
    out += "." + ext;
    return out;
}

// The first `n` bytes of a file; throws with a French message when it cannot be read.
std::string read_head(const fs::path& path, std::size_t n)
{
    std::ifstream in(path, std::ios::binary);
    std::string head(n, '\0');
    if (in) in.read(head.data(), static_cast<std::streamsize>(n));
    if (!in && !in.eof()) throw std::runtime_error("Lecture impossible de " + path.string());
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

// Images whose URL ends in ".obj" were stored under "obj"; give them their real extension.
void repair_misnamed_images(const fs::path& folder, std::size_t child_count)
{
    std::vector<std::string> candidates = {"diffuse", "normal"};
    for (std::size_t j = 0; j < child_count; ++j) candidates.push_back("child" + std::to_string(j) + "_diffuse");
    for (const std::string& base : candidates) {
        fs::path file = with_ext(folder / base, "obj");
        std::error_code ec;
        if (!fs::exists(file, ec)) continue;
        std::optional<std::string> kind = sniff_ext(read_head(file, 16));
        if (!kind || *kind == "obj") continue;
        fs::path target = with_ext(folder / base, *kind);
        fs::rename(file, target, ec);
        if (ec)
            throw std::runtime_error("Renommage impossible de " + file.string() + " en " + target.filename().string() +
                                     " : " + common::errno_text(ec));
    }
}

// The size ceiling of a download, by the kind its fallback extension tells.
std::uint64_t download_ceiling(const std::string& fallback_ext)
{
    if (fallback_ext == "obj") return common::MAX_MESH_DOWNLOAD;
    if (fallback_ext == "unity3d") return common::MAX_BUNDLE_DOWNLOAD;
    if (fallback_ext == "bin") return common::MAX_IMAGE_DOWNLOAD;
    return common::MAX_OTHER_DOWNLOAD;
}

}  // namespace

std::optional<fs::path> fetch(const std::string& written, const fs::path& dest_noext, const std::string& fallback_ext,
                              const common::Config& config, common::BodyOrigin* origin)
{
    const std::string url = common::trim(written);  // spaces pasted around a URL are no part of it
    if (url.empty()) return std::nullopt;
    // The body goes straight into a hidden file beside its destination, which takes its
    // final name once the request has succeeded; a failed request leaves nothing behind.
    const fs::path part = dest_noext.parent_path() / ("." + dest_noext.filename().string() + ".part");
    std::string head;
    try {
        head = common::cached_get_to_file(normalize_url(url, config), part, download_ceiling(fallback_ext), config, origin);
    } catch (...) {
        std::error_code ec;
        fs::remove(part, ec);
        throw;
    }

    const fs::path out = with_ext(dest_noext, _fetch_ext(url, head, fallback_ext));
    std::error_code ec;
    fs::rename(part, out, ec);
    if (ec) {
        fs::remove(part, ec);
        throw common::LocalFailure("Écriture impossible de " + out.string() + " : " + common::errno_text(ec.value()));
    }
    return out;
}

std::string _fetch_ext(const std::string& url, std::string_view head, const std::string& fallback_ext)
{
    return choose_ext(url, head, ExtRule::url_first, fallback_ext);
}

std::optional<fs::path> fetch_with_attempts(const std::string& url, const fs::path& dest_noext,
                                            const std::string& fallback_ext, int attempts,
                                            const common::JobContext& job)
{
    if (common::trim(url).empty()) return std::nullopt;
    if (job.config.cache_first)
        if (auto cached = _fetch_cached(url, dest_noext, fallback_ext, job)) return cached;
    std::exception_ptr last;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        try {
            common::BodyOrigin origin = common::BodyOrigin::network;
            std::optional<fs::path> file = fetch(url, dest_noext, fallback_ext, job.config, &origin);
            _report_origin(url, origin, job.report);
            return file;
        } catch (const common::LocalFailure&) {
            throw;  // the machine, not the file: the job ends
        } catch (const common::HttpError& e) {
            common::check_stop();
            last = std::current_exception();
            if (e.permanent) break;  // asking again cannot help
        } catch (const std::exception&) {
            common::check_stop();
            last = std::current_exception();
        }
    }
    if (!job.config.cache_first)
        if (auto cached = _fetch_cached(url, dest_noext, fallback_ext, job)) return cached;
    std::rethrow_exception(last);
}

void _opt_fetch(const std::string& url, const fs::path& folder, const std::string& base, const std::string& fallback_ext,
                const common::JobContext& job)
{
    try {
        fetch_with_attempts(url, folder / base, fallback_ext, 3, job);
    } catch (const common::LocalFailure&) {
        throw;
    } catch (const std::exception& e) {
        common::check_stop();
        // The model goes on without it; the line says why it lacks it.
        job.report.warning("⚠ " + base + " non téléchargé : " + e.what());
    }
}

std::vector<AssetSlot> _asset_slots(const ModelSpec& m)
{
    std::vector<AssetSlot> slots = {{m.mesh.value_or(""), "model", "obj"},
                                    {m.collider, "collider", "obj"},
                                    {m.diffuse, "diffuse", "bin"},
                                    {m.normal, "normal", "bin"}};
    for (std::size_t idx = 0; idx < m.children.size(); ++idx) {
        const std::string name = "child" + std::to_string(idx);
        slots.push_back({m.children[idx].mesh, name, "obj"});
        slots.push_back({m.children[idx].diffuse, name + "_diffuse", "bin"});
    }
    return slots;
}

void _download_mesh_assets(const ModelSpec& m, const fs::path& folder, const common::JobContext& job)
{
    const std::vector<AssetSlot> slots = _asset_slots(m);
    // Only the mesh can fail a pass, so three passes are three attempts at the mesh, then the
    // optional files once; a mesh that cannot be had (404, too big, an image) is asked once.
    fetch_with_attempts(slots[0].url, folder / slots[0].base, slots[0].fallback_ext, 3, job);
    for (std::size_t i = 1; i < slots.size(); ++i)
        _opt_fetch(slots[i].url, folder, slots[i].base, slots[i].fallback_ext, job);
    repair_misnamed_images(folder, (slots.size() - 4) / 2);
}

}  // namespace pipeline
