// Small text helpers: safe file names, UTF-8 cutting and trimming, Latin-1.
#include "common.h"

#include <cstdio>
#include <locale.h>
#include <wctype.h>

namespace common {

namespace {

// Length in bytes of the UTF-8 sequence starting at s[i]; an invalid byte counts as one.
std::size_t seq_len(std::string_view s, std::size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte announces the length: E2 82 AC (€) gives 3, since E2 >> 4 is 14. A stray
    // continuation byte, a cut sequence or a wrong follower gives 1, so the loops built on this
    // advance and stay within the text.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

// n must be what seq_len gave for the same i, as bounds are not checked here. With n == 1 the byte
// itself is returned, valid or not.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t n)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (n == 1) return c;
    // The mask drops the length bits of the lead byte: for E2 82 AC, n is 3, the mask 0x0F, and cp
    // goes 0x2, 0x82, 0x20AC.
    std::uint32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// Unicode's white space plus the separators 0x1C to 0x1F; the zero-width space U+200B is not in
// it.
bool is_space(std::uint32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

// The limit counts characters, and each gives one byte whatever its length: "é a" becomes "__a".
// Different inputs can share a result, as "a b" and "a/b" do.
std::string safe_name(std::string_view utf8, std::size_t limit)
{
    std::string out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size() && count < limit; ++count) {
        std::size_t n = seq_len(utf8, i);
        char c = utf8[i];
        bool keep = n == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                               c == '.' || c == '_' || c == '-');
        out += keep ? c : '_';
        i += n;
    }
    return out;
}

// Steps by whole sequences, so a cut never falls inside a valid character: "été" cut to 2 keeps
// three bytes.
std::string cut_chars(std::string_view utf8, std::size_t n)
{
    std::size_t i = 0;
    for (std::size_t count = 0; i < utf8.size() && count < n; ++count) i += seq_len(utf8, i);
    return std::string(utf8.substr(0, i));
}

std::string printable(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t n = seq_len(utf8, i);
        const std::uint32_t cp = decode_at(utf8, i, n);
        // C1 controls take two bytes in UTF-8: C2 9B is escaped as \x9b. The n == 2 test keeps a
        // stray byte of that range, which decodes to the same value, out of this case.
        if (cp < 0x20 || cp == 0x7F || (n == 2 && cp <= 0x9F)) {  // C0, DEL, C1
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(utf8.substr(i, n));
        }
        i += n;
    }
    return out;
}

// Counts by the same steps as cut_chars and safe_name, so the result can be compared with their
// limits.
std::size_t count_chars(std::string_view utf8)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); ++count) i += seq_len(utf8, i);
    return count;
}

std::string trim(std::string_view text)
{
    std::size_t b = 0, e = text.size();
    while (b < e) {
        std::size_t n = seq_len(text, b);
        if (!is_space(decode_at(text, b, n))) break;
        b += n;
    }
    while (e > b) {
        // Backs up over continuation bytes to the lead of the last character. For 61 C2 A0, s goes
        // from 2 to 1, n is 2, and the no-break space is dropped.
        std::size_t s = e - 1;
        while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
        std::size_t n = seq_len(text, s);
        // A sequence that does not end exactly at e is broken, and the tail is kept.
        if (s + n != e || !is_space(decode_at(text, s, n))) break;
        e = s;
    }
    return std::string(text.substr(b, e - b));
}

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string lower_text(std::string_view text)
{
    // The C.UTF-8 locale carries the Unicode case tables; it is opened once and never
    // installed globally. Without it only ASCII letters are lowered.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = seq_len(text, i);
        std::uint32_t cp = decode_at(text, i, n);
        // Covers ASCII and invalid bytes, which pass through unchanged; without the locale, longer
        // sequences are copied as they are.
        if (n == 1 || !utf8) {
            out += lower_ascii(text.substr(i, n));
            i += n;
            continue;
        }
        // towlower_l gives one code point for one, so it cannot produce this pair.
        if (cp == 0x130) {  // İ: its full lower case keeps the dot, "i" and U+0307
            out += "i\xCC\x87";
            i += n;
            continue;
        }
        std::uint32_t lo = static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
        // Encoded by the size of the result, not by n, since lowering can change the length: the
        // Kelvin sign U+212A takes three bytes and its lower case "k" one.
        if (lo < 0x80) {
            out += static_cast<char>(lo);
        } else if (lo < 0x800) {
            out += static_cast<char>(0xC0 | (lo >> 6));
            out += static_cast<char>(0x80 | (lo & 0x3F));
        } else if (lo < 0x10000) {
            out += static_cast<char>(0xE0 | (lo >> 12));
            out += static_cast<char>(0x80 | ((lo >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (lo & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (lo >> 18));
            out += static_cast<char>(0x80 | ((lo >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((lo >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (lo & 0x3F));
        }
        i += n;
    }
    return out;
}

std::string latin1_to_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Latin-1 bytes equal their code points, so two bytes always suffice: E9 (é) becomes
            // C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) { ++i; continue; }
        std::size_t n = seq_len(s, i);
        // ASCII was handled above, so a length of 1 here means a broken sequence.
        if (n == 1) return false;
        // seq_len checks only the shape: C0 80 passes as two bytes but decodes to 0, so the value
        // has to be checked too.
        std::uint32_t cp = decode_at(s, i, n);
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

}  // namespace common
