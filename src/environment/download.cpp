// Downloading one image and choosing the extension it is stored under.
#include "environment/environment.h"


namespace build_environment {

std::string _ext(const std::string& url, std::string_view data)
{
    // What the bytes are wins over what the URL claims: only images are stored here.
    return pipeline::choose_ext(url, data, pipeline::ExtRule::image_content_first, "jpg");
}

std::optional<DownloadedImage> download(const std::string& written, const common::JobContext& job)
{
    const common::JobContext cache_lines{job.config, job.report.indented("  ")};  // beside the job's own indented lines
    const std::string url = common::trim(written);  // spaces pasted around a URL are no part of it
    const bool first = job.config.cache_first;
    std::optional<std::string> cached = first ? pipeline::_read_cached(url, cache_lines) : std::nullopt;
    try {
        common::MemoryClaim claim;
        common::BodyOrigin origin = common::BodyOrigin::network;
        std::string body = cached ? std::move(*cached)
                                  : common::cached_get(normalize_url(url, job.config), common::MAX_IMAGE_DOWNLOAD, job.config,
                                                       &claim, &origin);
        // Only images are stored: a page of text or an error page served with status 200 is
        // no skybox.
        if (!body.empty() && !pipeline::sniff_image(body)) {
            if (!cached) common::cache_forget(normalize_url(url, job.config), job.config);
            throw std::runtime_error("Ce n'est pas une image (JPEG, PNG ou WebP attendu)");
        }
        pipeline::_report_origin(url, origin, cache_lines.report);
        std::string ext = _ext(url, body);
        return DownloadedImage{std::move(body), std::move(ext), std::move(claim)};
    } catch (const std::exception& e) {
        common::check_stop();
        if (!first && (cached = pipeline::_read_cached(url, cache_lines)) && pipeline::sniff_image(*cached))
            return DownloadedImage{*cached, _ext(url, *cached), {}};
        job.report.failure("  ⚠ échec " + common::cut_chars(url, 50) + " : " + e.what());
        return std::nullopt;
    }
}

}  // namespace build_environment
