// Rewriting of Steam user-content CDN URLs onto the canonical host.
#include "convert/convert.h"

namespace pipeline {

std::string CDN_CLOUD_DOMAIN() { return common::env_or("TESSELBOX_CDN_CLOUD_DOMAIN", "steamusercontent.com"); }

std::string CDN_CANONICAL_HOST()
{
    return common::env_or("TESSELBOX_CDN_CANONICAL_HOST", "steamusercontent-a.akamaihd.net");
}

namespace {

std::string quote(const std::string& literal) { return "\\Q" + literal + "\\E"; }

}  // namespace

std::string normalize_url(const std::string& url)
{
    if (url.empty()) return url;
    // The settings are read once per process; the pattern is compiled once from them.
    static const std::string canonical = CDN_CANONICAL_HOST();
    static const common::Regex host("https?://(?:cloud-[0-9]+\\." + quote(CDN_CLOUD_DOMAIN()) + "|" +
                                    quote(canonical) + ")");
    return host.replace_all(url, "https://" + canonical);
}

}  // namespace pipeline
