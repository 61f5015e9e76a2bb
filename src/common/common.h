// Shared pieces used by every subsystem: JSON output, names, files, ZIP, HTTP, regex,
// progress reports and staged failures. Nothing here knows about Qt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct zip zip_t;
typedef struct pcre2_real_code_8 pcre2_code_8;

namespace common {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// ---- progress and failures ----------------------------------------------------------

// (done, total, message); an empty callback drops the reports.
using ProgressCallback = std::function<void(int done, int total, const std::string& message)>;

// A failure of one model, tagged with the stage it happened at ("download" or "convert").
// An empty stage is read as "download" by every caller.
struct StagedFailure : std::runtime_error {
    std::string stage;
    StagedFailure(const std::string& message, std::string stage_)
        : std::runtime_error(message), stage(std::move(stage_)) {}
};

// ---- JSON ---------------------------------------------------------------------------

// Writes JSON as the program's files need it: UTF-8 unescaped, member order kept.
// indent >= 0: every member and item on its own line, `indent` spaces per level, ": ".
// indent < 0: one line with ", " and ": " separators (meta.json).
std::string dump_json(const json& value, int indent);

// Shortest text that reads back to the same double ("1.0", "0.1", "1e-05", "1e+16").
std::string format_double(double value);

// Rounds to `ndigits` decimals on the double's exact value, exact ties to even
// (2.675 -> 2.67, 0.125 -> 0.12, 2.5 -> 2.0).
double round_to(double value, int ndigits);

// Reads a UTF-8 JSON file (member order kept). Throws std::runtime_error with a French
// message naming the file on a read or parse failure.
json read_json_file(const fs::path& path);

// Parses JSON text; throws std::runtime_error with the reader's message.
// Both readers take time linear in the text and any nesting depth; an escape of a lone
// UTF-16 surrogate reads as U+FFFD.
json parse_json(std::string_view text);

// A deep copy that does not recurse (the library's copy does): any nesting depth is copied.
json copy_json(const json& value);

// ---- text ---------------------------------------------------------------------------

// Every code point outside A-Z a-z 0-9 . _ - becomes one "_"; the result is cut to `limit`
// characters.
std::string safe_name(std::string_view utf8, std::size_t limit);

// The first n code points of a UTF-8 text.
std::string cut_chars(std::string_view utf8, std::size_t n);

// Number of code points of a UTF-8 text.
std::size_t count_chars(std::string_view utf8);

// White space trimmed at both ends (ASCII and the Unicode spaces).
std::string trim(std::string_view text);

// ASCII letters lower-cased, other bytes unchanged.
std::string lower_ascii(std::string_view text);

// Every letter lower-cased by the Unicode simple case mapping ("ÉLITE" -> "élite"); bytes
// that are not UTF-8 are kept.
std::string lower_text(std::string_view text);

// Each byte as one character (ISO-8859-1) re-encoded as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// ---- files and folders --------------------------------------------------------------

// Whole file as bytes; throws std::runtime_error with a French message naming the file.
std::string read_file(const fs::path& path);

// A regular file (links followed) of at most `max_bytes` bytes, whole. Anything else (a
// FIFO, a device, a folder, a larger file) throws std::runtime_error with a French message
// naming the file, without waiting and without reading past the bound.
std::string read_regular_file(const fs::path& path, std::uintmax_t max_bytes);

// Creates or replaces the file with `bytes`; throws std::runtime_error on failure.
void write_file(const fs::path& path, std::string_view bytes);

// A new empty folder "<prefix>XXXXXX" in TMPDIR (or /tmp).
fs::path make_temp_dir(const std::string& prefix = "tts_");

// The user's home folder (HOME, else the password database).
fs::path home_dir();

// Tabletop Simulator's data folder (Saves, Mods): TESSELBOX_TTS_DIR, else
// {home}/.local/share/Tabletop Simulator.
fs::path tts_dir();

// Value of an environment variable, or `fallback` when unset or empty.
std::string env_or(const char* name, const std::string& fallback);

// Folder holding forceorg_catalogue.json and rw_units.json: TESSELBOX_DATA_DIR, else
// "data" beside the binary, else "../share/tesselbox" beside it.
fs::path data_dir();

// ---- ZIP ----------------------------------------------------------------------------

// A ZIP written in one pass, entries in the order added, each deflate-compressed.
// The file at `path` is only replaced when close() succeeds; a writer destroyed without
// close() leaves any older file untouched.
class ZipWriter {
public:
    explicit ZipWriter(const fs::path& path);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    void add_bytes(const std::string& name, std::string bytes);
    void add_file(const std::string& name, const fs::path& file);
    void close();

private:
    void compress_last(const std::string& name, long long index);
    zip_t* zip_ = nullptr;
    fs::path path_;
};

// Deflate level of every entry: GLB payloads barely compress, so speed wins.
constexpr int ZIP_DEFLATE_LEVEL = 1;

// ---- HTTP ---------------------------------------------------------------------------

// A failed request. `status` is the HTTP status when one caused the failure, else 0.
struct HttpError : std::runtime_error {
    long status = 0;
    HttpError(const std::string& message, long status_) : std::runtime_error(message), status(status_) {}
};

// GET `url` (http or https only, also across redirects) with "User-Agent: Mozilla/5.0";
// redirects followed; the whole body in memory. The time-out bounds connecting and each
// wait for data, not the whole transfer. Throws HttpError.
std::string http_get(const std::string& url);

// Time-out of every request in seconds (60 unless changed, e.g. by tests).
void set_http_timeout(long seconds);
long http_timeout();

// ---- regular expressions ------------------------------------------------------------

// A PCRE2 pattern compiled once; keep instances static. Offsets are byte offsets.
class Regex {
public:
    enum Flags : std::uint32_t { none = 0, icase = 1, dotall = 2, multiline = 4, bytes = 8 };
    // `bytes`: match raw bytes instead of UTF-8 code points.
    explicit Regex(std::string_view pattern, std::uint32_t flags = none);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    struct Match {
        std::vector<std::pair<std::size_t, std::size_t>> spans;  // [0] whole match; npos when unset
        std::string_view subject;
        std::string_view group(std::size_t i) const;
        std::size_t begin() const { return spans[0].first; }
        std::size_t end() const { return spans[0].second; }
    };

    std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
    std::vector<Match> find_all(std::string_view subject) const;  // non-overlapping, left to right
    std::string replace_all(std::string_view subject, std::string_view literal) const;

private:
    pcre2_code_8* code_ = nullptr;
    bool utf_ = true;
};

}  // namespace common
