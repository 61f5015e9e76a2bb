// Members of outside JSON read with a default: a missing or mistyped member is never an
// error, the reader goes on with the default. Private to the package reader.
#pragma once

#include <cmath>
#include <string>

#include "common/common.h"

namespace package::fields {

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

}  // namespace package::fields
