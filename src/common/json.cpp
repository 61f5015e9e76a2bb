// JSON text as the program writes it, and JSON reading with French failure messages.
#include "common.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>

namespace common {

namespace {

void write_string(std::string& out, const std::string& s)
{
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void newline(std::string& out, int indent, std::size_t depth)
{
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * depth, ' ');
}

// A scalar is written at once and false returned; a non-empty container is opened and true
// returned: its members follow.
bool open_value(std::string& out, const json& v)
{
    switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case json::value_t::number_float: out += format_double(v.get<double>()); break;
    case json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
    case json::value_t::array:
    case json::value_t::object:
        if (v.empty()) {
            out += v.is_array() ? "[]" : "{}";
            break;
        }
        out += v.is_array() ? '[' : '{';
        return true;
    default: out += "null"; break;  // binary and discarded values never occur in our files
    }
    return false;
}

// Iterative: a value nested to any depth is written without growing the call stack.
void write_value(std::string& out, const json& root, int indent)
{
    struct Frame {
        const json* v;
        std::size_t next;  // index of the next member or item
    };
    std::vector<Frame> stack;
    if (open_value(out, root)) stack.push_back({&root, 0});
    while (!stack.empty()) {
        const json& v = *stack.back().v;
        const std::size_t i = stack.back().next++;
        const std::size_t depth = stack.size();
        if (i == v.size()) {
            if (indent >= 0) newline(out, indent, depth - 1);
            out += v.is_array() ? ']' : '}';
            stack.pop_back();
            continue;
        }
        if (i > 0) out += indent >= 0 ? "," : ", ";
        if (indent >= 0) newline(out, indent, depth);
        const json* child = nullptr;
        if (v.is_array()) {
            child = &v.get_ref<const json::array_t&>()[i];
        } else {
            const auto& member = *(v.get_ref<const json::object_t&>().begin() + static_cast<std::ptrdiff_t>(i));
            write_string(out, member.first);
            out += ": ";
            child = &member.second;
        }
        if (open_value(out, *child)) stack.push_back({child, 0});
    }
}

}  // namespace

std::string dump_json(const json& value, int indent)
{
    std::string out;
    write_value(out, value, indent);
    return out;
}

std::string format_double(double value)
{
    // Not representable in JSON: written as null rather than as invalid text.
    if (!std::isfinite(value)) return "null";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);  // "-d.ddde+XX"
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    std::size_t epos = sci.find('e');
    int exponent = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (std::size_t i = 0; i < epos; ++i)
        if (sci[i] != '.') digits += sci[i];

    std::string out = negative ? "-" : "";
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += ebuf;
    } else if (exponent < 0) {
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
        out += digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
    }
    return out;
}

double round_to(double value, int ndigits)
{
    if (!std::isfinite(value)) return value;
    // to_chars with a precision rounds the exact binary value, exact ties to even.
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, ndigits);
    double out = 0;
    std::from_chars(buf, res.ptr, out);
    return out;
}

namespace {

// Builds the tree without the library's DOM builder: an ordered object there grows member by
// member, and each time its storage grows the members already in it are deep-copied,
// recursively, because their keys are const. A member that holds a deeply nested value and is
// followed by another member would then exhaust the call stack (and copying at every level
// costs quadratic time). Here each object's members are gathered first and moved into storage
// reserved to their number. The reader itself is iterative, and freeing a tree is too.
//
// What the tree and the reader's frames take is counted as they grow, and claimed in the
// memory budget STEP at a time: a text that would build more than the budget allows (a save
// nested millions deep costs some 150 bytes a byte) fails with the budget's message instead
// of exhausting the machine.
class TreeBuilder {
public:
    TreeBuilder(std::size_t text_bytes, std::string what) : limit_(MAX_COST * text_bytes + SLACK), what_(std::move(what))
    {
        // A big text is claimed ahead at what a tree usually takes, waiting for room.
        if (text_bytes >= AHEAD_FROM) claim_ = MemoryClaim(std::uint64_t(text_bytes) * TYPICAL_COST, what_);
    }

    json root;

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
    bool string(json::string_t& v)
    {
        if (v.size() > 15) spend(v.capacity() + 1);  // beyond the string's own storage
        return put(json(std::move(v)));
    }
    bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t)
    {
        spend(FRAME_COST);
        frames_.push_back(Frame{true, {}, {}, {}});
        return true;
    }
    bool key(json::string_t& k)
    {
        if (k.size() > 15) spend(k.capacity() + 1);
        frames_.back().key = std::move(k);
        return true;
    }
    bool end_object()
    {
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        json obj = json::object();
        auto& items = static_cast<ObjectItems&>(obj.get_ref<json::object_t&>());
        items.reserve(f.members.size());
        // A repeated key keeps its first place and takes the last value. Keys are looked up
        // in a hash of the members kept so far (their storage never moves), so a wide object
        // is built in linear time.
        std::unordered_map<std::string_view, std::size_t> seen;
        if (f.members.size() > SMALL_OBJECT) seen.reserve(f.members.size());
        for (auto& [k, v] : f.members) {
            std::size_t at = items.size();
            if (f.members.size() > SMALL_OBJECT) {
                auto found = seen.find(k);
                if (found != seen.end()) at = found->second;
            } else {
                for (std::size_t j = 0; j < items.size(); ++j)
                    if (items[j].first == k) at = j;
            }
            if (at < items.size()) {
                items[at].second = std::move(v);
                continue;
            }
            items.emplace_back(std::move(k), std::move(v));
            if (f.members.size() > SMALL_OBJECT) seen.emplace(items.back().first, at);
        }
        return put(std::move(obj));
    }
    bool start_array(std::size_t)
    {
        spend(FRAME_COST);
        frames_.push_back(Frame{false, {}, {}, json::array()});
        return true;
    }
    bool end_array()
    {
        json arr = std::move(frames_.back().items);
        frames_.pop_back();
        return put(std::move(arr));
    }
    bool parse_error(std::size_t, const std::string&, const json::exception& e)
    {
        // Thrown as its own type: the reader's position travels with a parse error.
        if (const auto* parse = dynamic_cast<const json::parse_error*>(&e)) throw *parse;
        throw e;
    }

private:
    using ObjectItems = json::object_t::Container;  // the ordered object's member vector
    static constexpr std::size_t SMALL_OBJECT = 16;  // below this, a plain scan finds keys faster
    struct Frame {
        bool object;
        std::string key;
        std::vector<std::pair<std::string, json>> members;  // objects
        json items;                                         // arrays (elements move on growth)
    };
    std::vector<Frame> frames_;

    // Bytes counted: a container's frame and its own storage (with the allocator's share); a
    // member or an item. A text nested N deep measures about N times 160 bytes at its peak.
    static constexpr std::uint64_t FRAME_COST = sizeof(Frame) + 64;
    static constexpr std::uint64_t MEMBER_COST = sizeof(std::pair<std::string, json>);
    static constexpr std::uint64_t ITEM_COST = sizeof(json);
    static constexpr std::uint64_t TYPICAL_COST = 4;  // bytes of tree per byte of text, ordinary saves
    static constexpr std::size_t AHEAD_FROM = std::size_t(1) << 20;
    static constexpr std::uint64_t STEP = std::uint64_t(16) << 20;
    // Most bytes of tree per byte of text, past a first SLACK: ordinary saves take a few, a
    // text of nothing but brackets some 190.
    static constexpr std::uint64_t MAX_COST = 32;
    static constexpr std::uint64_t SLACK = std::uint64_t(256) << 20;
    std::uint64_t limit_;
    std::string what_;
    MemoryClaim claim_;
    std::uint64_t cost_ = 0;

    void spend(std::uint64_t bytes)
    {
        cost_ += bytes;
        if (cost_ <= claim_.bytes()) return;
        if (cost_ > limit_)
            throw std::runtime_error("Mémoire insuffisante : " + what_ + " demande plus de " + size_text(limit_) + " (" +
                                     std::to_string(MAX_COST) + " octets par octet de texte)");
        claim_.grow_within(cost_ + STEP <= memory_budget() ? cost_ + STEP : cost_, what_);
    }

    bool put(json&& v)
    {
        spend(!frames_.empty() && !frames_.back().object ? ITEM_COST : MEMBER_COST);
        if (frames_.empty()) {
            root = std::move(v);
        } else if (frames_.back().object) {
            Frame& f = frames_.back();
            f.members.emplace_back(std::move(f.key), std::move(v));
        } else {
            frames_.back().items.get_ref<json::array_t&>().push_back(std::move(v));
        }
        return true;
    }
};

bool hex4(std::string_view t, std::size_t at, unsigned& value)
{
    if (at + 4 > t.size()) return false;
    value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const char c = t[k];
        unsigned d = 0;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else return false;
        value = value * 16 + d;
    }
    return true;
}

// The text with each escape of a lone UTF-16 surrogate ("\ud83d" not followed by a low
// half, or a low half alone) replaced by "\ufffd"; nothing when the text has none. Files
// written by other tools sometimes cut an emoji in half: the rest of the file is still good.
std::optional<std::string> mend_lone_surrogates(std::string_view t)
{
    std::optional<std::string> out;
    std::size_t copied = 0;
    std::size_t i = t.find('\\');
    while (i != std::string_view::npos && i + 1 < t.size()) {
        std::size_t len = 2;
        unsigned u = 0, low = 0;
        if (t[i + 1] == 'u' && hex4(t, i + 2, u)) {
            len = 6;
            bool lone = u >= 0xDC00 && u <= 0xDFFF;
            if (u >= 0xD800 && u <= 0xDBFF) {
                if (t.substr(i + 6, 2) == "\\u" && hex4(t, i + 8, low) && low >= 0xDC00 && low <= 0xDFFF) len = 12;
                else lone = true;
            }
            if (lone) {
                if (!out) out.emplace();
                out->append(t.substr(copied, i - copied));
                out->append("\\ufffd");
                copied = i + 6;
            }
        }
        i = t.find('\\', i + len);
    }
    if (out) out->append(t.substr(copied));
    return out;
}

json parse_tree(std::string_view text, const fs::path& file)
{
    std::optional<std::string> mended = mend_lone_surrogates(text);
    if (mended) text = *mended;
    TreeBuilder builder(text.size(), file.empty() ? "la lecture d'un JSON de " + size_text(text.size())
                                                  : "la lecture de " + file.string() + " (" + size_text(text.size()) + ")");
    json::sax_parse(text.begin(), text.end(), &builder);
    return std::move(builder.root);
}

}  // namespace

json copy_json(const json& src)
{
    if (!src.is_object() && !src.is_array()) return src;
    json out;
    std::vector<std::pair<const json*, json*>> stack{{&src, &out}};
    while (!stack.empty()) {
        auto [from, to] = stack.back();
        stack.pop_back();
        auto copy_into = [&stack](const json& item, json& slot) {
            if (item.is_object() || item.is_array()) stack.emplace_back(&item, &slot);
            else slot = item;
        };
        // Storage is sized first: the slots stay put while their contents are filled in.
        if (from->is_array()) {
            *to = json::array();
            auto& items = to->get_ref<json::array_t&>();
            items.resize(from->size());
            for (std::size_t i = 0; i < items.size(); ++i) copy_into((*from)[i], items[i]);
        } else {
            *to = json::object();
            auto& items = static_cast<json::object_t::Container&>(to->get_ref<json::object_t&>());
            items.reserve(from->size());
            for (auto it = from->begin(); it != from->end(); ++it) items.emplace_back(it.key(), nullptr);
            std::size_t i = 0;
            for (auto it = from->begin(); it != from->end(); ++it) copy_into(it.value(), items[i++].second);
        }
    }
    return out;
}

namespace {

// "ligne L, colonne C" of the character at which the reader stopped; `byte` counts from 1,
// columns count characters.
std::string where(std::string_view text, std::size_t byte)
{
    const std::size_t at = std::min(byte > 0 ? byte - 1 : 0, text.size());
    const std::string_view before = text.substr(0, at);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    return "ligne " + std::to_string(line) + ", colonne " + std::to_string(1 + count_chars(before.substr(start)));
}

// The reader's failure in French: where it stopped when that is known.
std::string unreadable(const char* what, std::string_view text, const json::exception& e)
{
    if (const auto* parse = dynamic_cast<const json::parse_error*>(&e))
        return std::string(what) + " : " + where(text, parse->byte);
    return std::string(what) + " : valeur hors limites";
}

}  // namespace

json parse_json(std::string_view text, const fs::path& file)
{
    try {
        return parse_tree(text, file);
    } catch (const json::exception& e) {
        if (file.empty()) throw std::runtime_error(unreadable("JSON illisible", text, e));
        throw std::runtime_error(unreadable("Fichier JSON illisible", text, e) + " (" + file.string() + ")");
    }
}

json read_json_file(const fs::path& path, std::uintmax_t max_bytes)
{
    return parse_json(max_bytes ? read_regular_file(path, max_bytes) : read_file(path), path);
}

}  // namespace common
