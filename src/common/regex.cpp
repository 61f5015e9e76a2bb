// PCRE2 patterns, compiled once by their owners (static instances).
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common.h"

#include <pcre2.h>

namespace common {

// Text is UTF-8 unless `bytes` is given. utf_ is kept after compiling because find_all needs it to
// know how far one character reaches.
Regex::Regex(std::string_view pattern, std::uint32_t flags) : utf_(!(flags & bytes))
{
    std::uint32_t options = 0;
    // UCP makes \w, \d and \b follow Unicode; MATCH_INVALID_UTF lets a subject with broken UTF-8
    // be searched instead of refused.
    if (utf_) options |= PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags & icase) options |= PCRE2_CASELESS;
    if (flags & dotall) options |= PCRE2_DOTALL;
    if (flags & multiline) options |= PCRE2_MULTILINE;
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset,
                          nullptr);
    if (!code_) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        throw std::logic_error("bad pattern " + std::string(pattern) + ": " + reinterpret_cast<char*>(buf));
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // optional speed-up; matching works without it
}

Regex::~Regex() { pcre2_code_free(code_); }

std::string_view Regex::Match::group(std::size_t i) const
{
    // A group that took no part in the match reads the same as one that matched nothing: an empty
    // view.
    if (i >= spans.size() || spans[i].first == std::string_view::npos) return {};
    return subject.substr(spans[i].first, spans[i].second - spans[i].first);
}

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t start) const
{
    // A start equal to the size is accepted, so that an empty match at the very end can be found.
    if (start > subject.size()) return std::nullopt;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md,
                         nullptr);
    std::optional<Match> result;
    // No match and a matching error are both negative and both give nullopt.
    if (rc > 0) {
        Match m;
        m.subject = subject;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        std::uint32_t groups = pcre2_get_ovector_count(md);
        for (std::uint32_t i = 0; i < groups; ++i) {
            // rc is one more than the highest group that matched. For (a)|(b)|(c) on "b" it is 3:
            // group 3 lies past it and group 1 is PCRE2_UNSET, yet both get a span, so indexes
            // stay those of the pattern.
            if (static_cast<int>(i) >= rc || ov[2 * i] == PCRE2_UNSET)
                m.spans.emplace_back(std::string_view::npos, std::string_view::npos);
            else
                m.spans.emplace_back(ov[2 * i], ov[2 * i + 1]);
        }
        result = std::move(m);
    }
    pcre2_match_data_free(md);
    return result;
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const
{
    std::vector<Match> out;
    std::size_t pos = 0;
    // The whole subject is passed with a start, not a cut of it, so lookbehinds and anchors still
    // see what precedes pos.
    while (auto m = search(subject, pos)) {
        pos = m->end();
        if (m->end() == m->begin()) {  // empty match: step over one character
            if (pos >= subject.size()) { out.push_back(std::move(*m)); break; }
            // Without this step the same empty match would be found forever. On "é", x* matches at
            // 0, pos moves over both bytes to 2, and the match there ends the loop.
            ++pos;
            if (utf_)
                while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
        }
        out.push_back(std::move(*m));
    }
    return out;
}

// The replacement is inserted as it stands, so "$1" is not expanded. Replacing \d+ by "-" in
// "a1b22" copies "a", "-", "b", "-".
std::string Regex::replace_all(std::string_view subject, std::string_view literal) const
{
    std::string out;
    std::size_t last = 0;
    for (const Match& m : find_all(subject)) {
        out.append(subject.substr(last, m.begin() - last));
        out.append(literal);
        last = m.end();
    }
    out.append(subject.substr(last));
    return out;
}

}  // namespace common
