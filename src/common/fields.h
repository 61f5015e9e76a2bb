// Members of outside JSON read with a default: a missing or mistyped member is never an
// error, the reader goes on with the default. Used by the readers of packages and manifests.
#pragma once

#include <cmath>
#include <optional>
#include <string>

#include "common/common.h"

namespace common::fields {

using common::json;

inline const json& member(const json& j, const char* key)
{
    static const json null;
    if (!j.is_object()) return null;
    auto it = j.find(key);
    return it == j.end() ? null : *it;
}

inline const json& array(const json& j, const char* key)
{
    static const json empty = json::array();
    const json& v = member(j, key);
    return v.is_array() ? v : empty;
}

inline std::string text(const json& j, const char* key)
{
    const json& v = member(j, key);
    return v.is_string() ? v.get<std::string>() : "";
}

// A finite number, else `fallback`.
inline double number(const json& j, const char* key, double fallback)
{
    const json& v = member(j, key);
    return v.is_number() && std::isfinite(v.get<double>()) ? v.get<double>() : fallback;
}

// A string member, none when missing or not a string.
inline std::optional<std::string> optional_text(const json& j, const char* key)
{
    const json& v = member(j, key);
    return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// A text that may be absent, as written: the string, or null.
inline json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace common::fields
