// Rewriting of Steam user-content CDN URLs onto the canonical host.
#include "convert/convert.h"

#include <memory>
#include <mutex>

namespace pipeline {

namespace {

// Every character but letters and digits escaped, so a host name matches literally.
std::string escape(const std::string& literal)
{
    std::string out;
    for (char c : literal) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u >= 0x80))
            out += '\\';
        out += c;
    }
    return out;
}

struct HostRule {
    std::string domain;
    std::string canonical;
    std::shared_ptr<const common::Regex> pattern;
};

// The pattern for these hosts. It is compiled again only when they differ from the last
// call's, which in practice means once per process.
std::shared_ptr<const HostRule> host_rule(std::string domain, std::string canonical)
{
    static std::mutex mutex;
    static std::shared_ptr<const HostRule> cached;
    std::lock_guard lock(mutex);
    if (!cached || cached->domain != domain || cached->canonical != canonical) {
        auto rule = std::make_shared<HostRule>();
        rule->pattern = std::make_shared<const common::Regex>("https?://(?:cloud-[0-9]+\\." + escape(domain) + "|" +
                                                              escape(canonical) + ")");
        rule->domain = std::move(domain);
        rule->canonical = std::move(canonical);
        cached = std::move(rule);
    }
    return cached;
}

}  // namespace

std::string normalize_url(const std::string& url, const common::Config& config)
{
    if (url.empty()) return url;
    auto rule = host_rule(config.cdn_cloud_domain, config.cdn_canonical_host);
    return rule->pattern->replace_all(url, "https://" + rule->canonical);
}

}  // namespace pipeline
