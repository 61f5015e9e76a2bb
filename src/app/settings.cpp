#include "app/settings.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace settings {

fs::path _config_dir() { return common::read_config().settings_dir; }

fs::path _path() { return _config_dir() / "settings.json"; }

json load()
{
    try {
        // A FIFO, a device or a huge file in its place would block or exhaust the program.
        std::string text = common::read_regular_file(_path(), MAX_SETTINGS_BYTES);
        if (!common::is_valid_utf8(text)) return json::object();
        json value = common::parse_json(text);
        if (value.is_object()) return value;
    } catch (const std::exception&) {
    }
    return json::object();
}

json get(const std::string& key, const json& fallback)
{
    json all = load();
    auto it = all.find(key);
    if (it == all.end()) return fallback;
    return std::move(*it);  // moved, not copied: the value may be nested to any depth
}

namespace {

// Writes `text` into a new file beside `target`, then renames it over `target`. An existing
// file keeps its permissions; a new one is the user's own (rw-------).
bool write_replacing(const fs::path& target, const std::string& text)
{
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    bool ok = true;
    struct stat old;
    if (::stat(target.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) ok = false;
    ok = ok && common::write_all(fd, text) == 0;
    if (::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    std::error_code ec;
    if (ok) fs::rename(tmpl, target, ec);
    if (!ok || ec) {
        fs::remove(tmpl, ec);
        return false;
    }
    return true;
}

}  // namespace

void set(const std::string& key, const json& value)
{
    try {
        json all = load();
        all[key] = value;
        std::error_code ec;
        fs::create_directories(_config_dir(), ec);
        write_replacing(_path(), common::dump_json(all, 1));
    } catch (const std::exception&) {
    }
}

}  // namespace settings
