// Per-user preferences remembered between runs: one JSON object in settings.json of the
// configuration folder. Best-effort: reading or writing never fails and never reports.
// No Qt here, so the store is usable and testable without the window.
#pragma once

#include <filesystem>
#include <string>

#include "common/common.h"

namespace settings {

namespace fs = std::filesystem;
using common::json;

// Folder name of the program inside the base configuration folder.
inline constexpr const char* _APP = "tesselbox";

// The configuration's settings folder, as the environment gives it now: XDG_CONFIG_HOME
// (APPDATA on Windows) when set and not empty, else ~/.config (~ on Windows); joined with _APP.
fs::path _config_dir();

// _config_dir() / "settings.json".
fs::path _path();

// Largest settings file read; a bigger one is unusable.
inline constexpr std::uintmax_t MAX_SETTINGS_BYTES = std::uintmax_t(1) << 20;

// The whole stored object, read afresh at every call; an empty object when the file is
// missing, not a regular file, larger than MAX_SETTINGS_BYTES, unreadable, not UTF-8, not
// JSON, or holds anything but an object. Parsed without recursion.
json load();

// The value stored under `key`, else `fallback`.
json get(const std::string& key, const json& fallback = json());

// Stores `value` under `key` (an existing key keeps its place, a new one goes last) and
// rewrites the file, one space of indent per level. The new text is written to a temporary
// file beside the settings file and renamed over it, so an interrupted write leaves the
// older file whole. Any failure is ignored.
void set(const std::string& key, const json& value);

}  // namespace settings
