// JSON text as the program writes it, and JSON reading with French failure messages.
#include "common.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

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

void write_value(std::string& out, const json& v, int indent, int depth);

void newline(std::string& out, int indent, int depth)
{
    out += '\n';
    out.append(static_cast<std::size_t>(indent * depth), ' ');
}

void write_value(std::string& out, const json& v, int indent, int depth)
{
    switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case json::value_t::number_float: out += format_double(v.get<double>()); break;
    case json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
    case json::value_t::array: {
        if (v.empty()) { out += "[]"; break; }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += indent >= 0 ? "," : ", ";
            first = false;
            if (indent >= 0) newline(out, indent, depth + 1);
            write_value(out, item, indent, depth + 1);
        }
        if (indent >= 0) newline(out, indent, depth);
        out += ']';
        break;
    }
    case json::value_t::object: {
        if (v.empty()) { out += "{}"; break; }
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += indent >= 0 ? "," : ", ";
            first = false;
            if (indent >= 0) newline(out, indent, depth + 1);
            write_string(out, it.key());
            out += ": ";
            write_value(out, it.value(), indent, depth + 1);
        }
        if (indent >= 0) newline(out, indent, depth);
        out += '}';
        break;
    }
    default: out += "null"; break;  // binary and discarded values never occur in our files
    }
}

}  // namespace

std::string dump_json(const json& value, int indent)
{
    std::string out;
    write_value(out, value, indent, 0);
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
class TreeBuilder {
public:
    json root;

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
    bool string(json::string_t& v) { return put(json(std::move(v))); }
    bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t)
    {
        frames_.push_back(Frame{true, {}, {}, {}});
        return true;
    }
    bool key(json::string_t& k)
    {
        frames_.back().key = std::move(k);
        return true;
    }
    bool end_object()
    {
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        json obj = json::object();
        auto& map = obj.get_ref<json::object_t&>();
        map.reserve(f.members.size());
        for (auto& [k, v] : f.members) {
            auto [it, fresh] = map.emplace(std::move(k), std::move(v));
            if (!fresh) it->second = std::move(v);  // a repeated key: the last value, first place
        }
        return put(std::move(obj));
    }
    bool start_array(std::size_t)
    {
        frames_.push_back(Frame{false, {}, {}, json::array()});
        return true;
    }
    bool end_array()
    {
        json arr = std::move(frames_.back().items);
        frames_.pop_back();
        return put(std::move(arr));
    }
    bool parse_error(std::size_t, const std::string&, const json::exception& e) { throw e; }

private:
    struct Frame {
        bool object;
        std::string key;
        std::vector<std::pair<std::string, json>> members;  // objects
        json items;                                         // arrays (elements move on growth)
    };
    std::vector<Frame> frames_;

    bool put(json&& v)
    {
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

json parse_tree(std::string_view text)
{
    TreeBuilder builder;
    json::sax_parse(text.begin(), text.end(), &builder);
    return std::move(builder.root);
}

}  // namespace

json parse_json(std::string_view text)
{
    try {
        return parse_tree(text);
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("JSON invalide : ") + e.what());
    }
}

json read_json_file(const fs::path& path)
{
    std::string text = read_file(path);
    try {
        return parse_tree(text);
    } catch (const json::exception& e) {
        throw std::runtime_error("JSON invalide dans " + path.string() + " : " + e.what());
    }
}

}  // namespace common
