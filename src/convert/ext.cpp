// The extension a downloaded file is stored under: what its URL says, what its first bytes
// are, or a fallback, in the order its caller's rule gives.
#include "convert/convert.h"

namespace pipeline {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The extension ending the URL's path (before any query or fragment), lower case, "jpeg" read
// as "jpg"; the first such in the URL wins.
std::optional<std::string> url_ext(std::string_view url, bool images_only)
{
    static const common::Regex any("\\.(obj|png|jpg|jpeg|webp)(?:$|[?#])", common::Regex::icase);
    static const common::Regex images("\\.(png|jpg|jpeg|webp)(?:$|[?#])", common::Regex::icase);
    const auto m = (images_only ? images : any).search(url);
    if (!m) return std::nullopt;
    const std::string ext = common::lower_ascii(m->group(1));
    return ext == "jpeg" ? "jpg" : ext;
}

}  // namespace

std::optional<std::string> sniff_ext(std::string_view head)
{
    if (head.starts_with("\xFF\xD8\xFF")) return "jpg";
    if (head.starts_with("\x89PNG\r\n\x1A\n")) return "png";
    if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "webp";
    std::string_view text = head.substr(0, 1024);
    std::size_t start = 0;
    while (start < text.size() && is_ascii_space(text[start])) ++start;
    text.remove_prefix(start);
    if (text.starts_with("#") || text.starts_with("mtllib") || text.starts_with("usemtl")) return "obj";
    for (std::string_view keyword : {"v ", "o ", "g ", "f "})
        if (text.starts_with(keyword)) return "obj";
    return std::nullopt;
}

bool sniff_image(std::string_view head)
{
    const std::optional<std::string> kind = sniff_ext(head.substr(0, 12));
    return kind && *kind != "obj";
}

std::string choose_ext(std::string_view url, std::string_view head, ExtRule rule, const std::string& fallback)
{
    if (rule == ExtRule::url_first) {
        if (auto ext = url_ext(url, false)) return *ext;
        if (auto kind = sniff_ext(head)) return *kind;
    } else {
        if (sniff_image(head)) return *sniff_ext(head.substr(0, 12));
        if (auto ext = url_ext(url, true)) return *ext;
    }
    return fallback == "jpeg" ? "jpg" : fallback;
}

}  // namespace pipeline
