// The content cache: downloaded bodies under their URL with what the answer said of their
// freshness, converted results under their key, both pointing at blobs named after the
// SHA-256 of their bytes.
//
//   <dir>/blobs/ab/abcd…      the bytes, named after their SHA-256
//   <dir>/http/12/1234….json  one URL (named after the SHA-256 of the URL): blob, validators, freshness
//   <dir>/results/56/5678….json  one converted result: blob and its record
//   <dir>/models/78/789a….json   one whole model, by its URLs and their bodies: blob and record
//   <dir>/tmp/<pid>_<n>       files being written, renamed into place once whole
#include "common.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

namespace {

std::atomic<std::uint64_t> stored_since_trim{0};
std::atomic<unsigned> tmp_counter{0};

constexpr std::uintmax_t MAX_RECORD = 1 << 20;          // a record file is small
constexpr std::int64_t MAX_HEURISTIC = 7 * 24 * 3600;  // freshness from Last-Modified, at most

std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string shard(const std::string& hex) { return hex.substr(0, 2) + "/" + hex; }

fs::path blob_path(const fs::path& dir, const std::string& hash) { return dir / "blobs" / shard(hash); }
fs::path url_path(const fs::path& dir, const std::string& url) { return dir / "http" / (shard(sha256_hex(url)) + ".json"); }
fs::path result_path(const fs::path& dir, const std::string& key, ResultShelf shelf)
{
    return dir / (shelf == ResultShelf::model ? "models" : "results") / (shard(key) + ".json");
}

// The folders of records that name a blob.
constexpr const char* RECORD_FOLDERS[] = {"http", "results", "models"};

void remove_quietly(const fs::path& p)
{
    std::error_code ec;
    fs::remove(p, ec);
}

// Temporary files of processes that are gone (killed while writing) are removed once per
// process, when the cache is first used.
void sweep_tmp(const fs::path& dir)
{
    static std::once_flag once;
    std::call_once(once, [&] {
        std::error_code ec;
        for (fs::directory_iterator it(dir / "tmp", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const std::size_t sep = name.find('_');
            if (sep == 0 || sep == std::string::npos) continue;
            char* stop = nullptr;
            const long pid = std::strtol(name.c_str(), &stop, 10);
            if (stop != name.c_str() + sep || pid == ::getpid() || process_alive(pid)) continue;
            remove_quietly(it->path());
        }
    });
}

// A new temporary file's path in the cache (its folder made).
fs::path tmp_path(const fs::path& dir)
{
    sweep_tmp(dir);
    std::error_code ec;
    fs::create_directories(dir / "tmp", ec);
    return dir / "tmp" /
           (std::to_string(::getpid()) + "_" + std::to_string(tmp_counter.fetch_add(1)) + "_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
}

// Whether files can be written in the cache (a read-only or full cache only costs the next
// run its work: the download goes on without it).
bool writable(const fs::path& dir)
{
    std::error_code ec;
    fs::create_directories(dir / "tmp", ec);
    return !ec && ::access((dir / "tmp").c_str(), W_OK | X_OK) == 0;
}

// Puts `tmp` at `dest` by one rename (the folder made); false when that failed (tmp removed).
bool put_in_place(const fs::path& tmp, const fs::path& dest)
{
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    fs::rename(tmp, dest, ec);
    if (ec) remove_quietly(tmp);
    return !ec;
}

// Writes bytes as a whole new file at `dest`; false on failure (nothing left behind).
bool write_entry(const fs::path& dir, const fs::path& dest, std::string_view bytes)
{
    const fs::path tmp = tmp_path(dir);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const int err = write_all(fd, bytes);
    if (::close(fd) != 0 || err) {
        remove_quietly(tmp);
        return false;
    }
    return put_in_place(tmp, dest);
}

// Marks a blob as just used (least recently used entries go first).
void touch(const fs::path& p) { ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0); }

// The SHA-256 of a file's bytes, "" when it cannot be read.
std::string file_hash(const fs::path& p)
{
    const MappedFile in(p);
    if (in.error) return "";
    return sha256_hex(in.bytes());
}

// A record file, or null when missing or unreadable (an unreadable one is removed).
json read_record(const fs::path& p)
{
    std::error_code ec;
    if (!fs::exists(p, ec)) return nullptr;
    try {
        json j = parse_json(read_regular_file(p, MAX_RECORD));
        if (j.is_object() && j.value("blob", std::string()).size() == 64) return j;
    } catch (const std::exception&) {
    }
    remove_quietly(p);
    return nullptr;
}

// The blob a record names, checked against its hash: its path, or nothing (a damaged blob
// and the record are removed).
std::optional<fs::path> checked_blob(const fs::path& dir, const json& record, const fs::path& record_file)
{
    const std::string hash = record["blob"].get<std::string>();
    const fs::path blob = blob_path(dir, hash);
    std::error_code ec;
    if (!fs::is_regular_file(blob, ec)) {
        remove_quietly(record_file);
        return std::nullopt;
    }
    if (file_hash(blob) != hash) {
        remove_quietly(blob);
        remove_quietly(record_file);
        return std::nullopt;
    }
    touch(blob);
    return blob;
}

// The bytes of the blob a record names, checked against its hash with one read (not mapped:
// unmapping on one thread interrupts every other, which costs more than the copy); nothing
// when it is missing or damaged (then the blob and the record are removed).
std::optional<std::string> checked_bytes(const fs::path& dir, const json& record, const fs::path& record_file)
{
    const std::string hash = record["blob"].get<std::string>();
    const fs::path blob = blob_path(dir, hash);
    std::string bytes;
    try {
        bytes = read_regular_file(blob, std::uintmax_t(1) << 40);
    } catch (const std::exception&) {
        remove_quietly(record_file);
        return std::nullopt;
    }
    if (sha256_hex(bytes) != hash) {
        remove_quietly(blob);
        remove_quietly(record_file);
        return std::nullopt;
    }
    touch(blob);
    return bytes;
}

// Stores a file already in the cache's tmp folder as a blob; gives its hash ("" on failure).
std::string adopt_blob(const fs::path& dir, const fs::path& tmp)
{
    const std::string hash = file_hash(tmp);
    if (hash.empty() || !put_in_place(tmp, blob_path(dir, hash))) {
        remove_quietly(tmp);
        return "";
    }
    return hash;
}

void note_stored(std::uint64_t bytes, const Config& config)
{
    if (stored_since_trim.fetch_add(bytes) + bytes > config.cache_limit / 8) trim_cache(config);
}

// ---- freshness ----------------------------------------------------------------------

// Seconds since the epoch of an HTTP date, -1 when it cannot be read.
std::int64_t parse_http_date(const std::string& text)
{
    std::tm tm{};
    for (const char* format : {"%a, %d %b %Y %H:%M:%S", "%A, %d-%b-%y %H:%M:%S", "%a %b %d %H:%M:%S %Y"}) {
        tm = std::tm{};
        const char* end = strptime(text.c_str(), format, &tm);
        if (end) return static_cast<std::int64_t>(timegm(&tm));
    }
    return -1;
}

// The number after "name=" in a Cache-Control value, -1 when absent.
std::int64_t directive(const std::string& cache_control, const std::string& name)
{
    std::size_t at = 0;
    while ((at = cache_control.find(name, at)) != std::string::npos) {
        const bool starts = at == 0 || cache_control[at - 1] == ' ' || cache_control[at - 1] == ',';
        at += name.size();
        if (starts && at < cache_control.size() && cache_control[at] == '=') {
            std::size_t i = at + 1;
            if (i < cache_control.size() && cache_control[i] == '"') ++i;
            std::int64_t v = 0;
            bool any = false;
            for (; i < cache_control.size() && std::isdigit(static_cast<unsigned char>(cache_control[i])); ++i) {
                v = std::min<std::int64_t>(v * 10 + (cache_control[i] - '0'), std::int64_t(1) << 40);
                any = true;
            }
            if (any) return v;
        }
    }
    return -1;
}

bool has_token(const std::string& cache_control, const std::string& token)
{
    std::size_t at = 0;
    while ((at = cache_control.find(token, at)) != std::string::npos) {
        const bool starts = at == 0 || cache_control[at - 1] == ' ' || cache_control[at - 1] == ',';
        const std::size_t end = at + token.size();
        const bool ends = end == cache_control.size() || cache_control[end] == ',' || cache_control[end] == ' ' ||
                          cache_control[end] == '=';
        if (starts && ends) return true;
        at = end;
    }
    return false;
}

// User-content URLs of the CDN name their content: "/ugc/<digits>/<hex, 16 or more>/".
bool names_its_content(const std::string& url)
{
    static const Regex ugc("^https?://[^/]+/ugc/[0-9]+/[0-9A-Fa-f]{16,}/", Regex::icase);
    return ugc.search(url).has_value();
}

// The record of a URL from the answer that gave (or revalidated) its body.
json url_record(const std::string& url, const HttpExchange& x, const std::string& blob)
{
    const std::string cc = lower_ascii(x.header("cache-control"));
    const std::int64_t now = now_seconds();
    std::int64_t date = parse_http_date(x.header("date"));
    if (date < 0 || date > now) date = now;
    std::int64_t age = 0;
    if (const std::string a = x.header("age"); !a.empty()) age = std::max<std::int64_t>(0, std::atoll(a.c_str()));
    std::int64_t lifetime = 0;
    if (has_token(cc, "no-cache")) {
        lifetime = 0;
    } else if (const std::int64_t max_age = directive(cc, "max-age"); max_age >= 0) {
        lifetime = max_age;
    } else if (const std::string expires = x.header("expires"); !expires.empty()) {
        const std::int64_t e = parse_http_date(expires);
        lifetime = e < 0 ? 0 : std::max<std::int64_t>(0, e - date);
    } else if (const std::int64_t modified = parse_http_date(x.header("last-modified")); modified >= 0 && modified < date) {
        lifetime = std::min((date - modified) / 10, MAX_HEURISTIC);
    }
    json r = json::object();
    r["url"] = url;
    r["blob"] = blob;
    r["etag"] = x.header("etag");
    r["lastModified"] = x.header("last-modified");
    r["freshUntil"] = now - age + lifetime;
    r["immutable"] = names_its_content(url);
    // Never used stale, not even when the server cannot be reached.
    r["mustRevalidate"] = has_token(cc, "must-revalidate") || has_token(cc, "no-cache");
    return r;
}

bool storable(const HttpExchange& x)
{
    return x.status == 200 && !has_token(lower_ascii(x.header("cache-control")), "no-store");
}

// What the cache knows of a URL: its blob when it may be used without asking, else the
// conditional request to make.
struct Lookup {
    fs::path dir, record_file;
    json record;                    // null when none
    std::optional<fs::path> fresh;  // a body to use as it is
    json stale;                     // the record of a stale body, null when none
    HttpExchange exchange;          // the request to send
};

Lookup look_up(const std::string& url, const Config& config)
{
    Lookup l;
    l.dir = cache_dir(config);
    if (l.dir.empty()) return l;
    l.record_file = url_path(l.dir, url);
    l.record = read_record(l.record_file);
    if (l.record.is_null()) return l;
    const bool fresh = l.record.value("immutable", false) || l.record.value("freshUntil", std::int64_t(0)) > now_seconds();
    if (fresh) {
        l.fresh = checked_blob(l.dir, l.record, l.record_file);
        if (l.fresh) return l;
        l.record = nullptr;  // damaged: fetched again in full
        return l;
    }
    l.stale = l.record;
    if (const std::string etag = l.record.value("etag", std::string()); !etag.empty())
        l.exchange.request_headers.emplace_back("If-None-Match", etag);
    if (const std::string lm = l.record.value("lastModified", std::string()); !lm.empty())
        l.exchange.request_headers.emplace_back("If-Modified-Since", lm);
    if (l.exchange.request_headers.empty()) l.record = nullptr;  // nothing to revalidate with
    return l;
}

// After a 304: the blob it confirms, with the record's freshness renewed; nothing when the
// blob is gone or damaged (then asked again without condition).
std::optional<fs::path> confirmed(Lookup& l, const std::string& url)
{
    std::optional<fs::path> blob = checked_blob(l.dir, l.record, l.record_file);
    if (!blob) return std::nullopt;
    HttpExchange merged = l.exchange;
    // A 304 may leave validators out: the stored ones hold.
    if (merged.header("etag").empty()) merged.headers.emplace_back("etag", l.record.value("etag", std::string()));
    if (merged.header("last-modified").empty())
        merged.headers.emplace_back("last-modified", l.record.value("lastModified", std::string()));
    merged.status = 200;
    if (storable(merged)) write_entry(l.dir, l.record_file, dump_json(url_record(url, merged, l.record["blob"]), -1));
    return blob;
}

// The stale body that stands in for an answer the server could not give (HTTP lets a cache
// that cannot reach the server serve what it kept, unless the server said it must not): its
// blob, checked; nothing when there is none or the failure was another. A 404 or 410 says the
// file is gone: what was kept of it is forgotten.
std::optional<fs::path> stand_in(const Lookup& l, const HttpError& failure)
{
    if ((failure.status == 404 || failure.status == 410) && !l.stale.is_null())
        remove_quietly(l.record_file);  // gone from the server: not to come back when it is down
    if (!failure.unreachable || l.stale.is_null() || l.stale.value("mustRevalidate", false) || stop_requested())
        return std::nullopt;
    return checked_blob(l.dir, l.stale, l.record_file);
}

// Copies (or links) a cache file to `path`, replacing it; gives its first bytes. Throws
// LocalFailure when the destination cannot be written.
std::string place_copy(const fs::path& from, const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
    fs::create_hard_link(from, path, ec);
    if (ec) {
        ec.clear();
        fs::copy_file(from, path, fs::copy_options::overwrite_existing, ec);
        if (ec) throw LocalFailure("Écriture impossible de " + path.string() + " : " + errno_text(ec));
    }
    const MappedFile in(from);
    return std::string(in.bytes().substr(0, HTTP_HEAD_BYTES));
}

}  // namespace

fs::path cache_dir(const Config& config) { return config.no_cache ? fs::path() : config.cache_dir; }

std::optional<std::uint64_t> parse_size(std::string_view text)
{
    std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    double unit = 1 << 20;  // a bare number is in Mo
    const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(t.back())));
    if (last == 'K' || last == 'M' || last == 'G' || last == 'T') {
        unit = last == 'K' ? 1024.0 : last == 'M' ? double(1 << 20) : last == 'G' ? double(1 << 30) : double(1ULL << 40);
        t.pop_back();
    }
    std::replace(t.begin(), t.end(), ',', '.');
    if (t.empty() || t.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || !(v >= 0) || v * unit > 1e18) return std::nullopt;
    return static_cast<std::uint64_t>(v * unit);
}

std::string cached_get_to_file(const std::string& url, const fs::path& path, std::uint64_t max_bytes,
                               const Config& config, BodyOrigin* origin)
{
    BodyOrigin ignored;
    BodyOrigin& from = origin ? *origin : ignored;
    from = BodyOrigin::network;
    Lookup l = look_up(url, config);
    if (l.dir.empty()) return http_get_to_file(url, path, config, max_bytes);
    if (l.fresh) {
        from = BodyOrigin::cache;
        return place_copy(*l.fresh, path);
    }
    if (!writable(l.dir)) return http_get_to_file(url, path, config, max_bytes);
    for (int round = 0; round < 2; ++round) {
        const fs::path tmp = tmp_path(l.dir);
        std::string head;
        try {
            head = http_get_to_file(url, tmp, config, max_bytes, &l.exchange);
        } catch (const HttpError& e) {
            remove_quietly(tmp);
            std::optional<fs::path> blob = stand_in(l, e);
            if (!blob) throw;
            from = BodyOrigin::stale;
            return place_copy(*blob, path);
        } catch (...) {
            remove_quietly(tmp);
            throw;
        }
        if (l.exchange.status == 304) {
            remove_quietly(tmp);
            if (std::optional<fs::path> blob = confirmed(l, url)) {
                from = BodyOrigin::revalidated;
                return place_copy(*blob, path);
            }
            l.exchange = HttpExchange{};  // the kept body is gone: ask for it whole
            l.record = l.stale = nullptr;
            continue;
        }
        std::error_code size_ec;
        const std::uint64_t size = fs::file_size(tmp, size_ec);
        if (storable(l.exchange)) {
            const std::string hash = adopt_blob(l.dir, tmp);
            if (!hash.empty()) {
                write_entry(l.dir, l.record_file, dump_json(url_record(url, l.exchange, hash), -1));
                place_copy(blob_path(l.dir, hash), path);
                note_stored(size_ec ? 0 : size, config);
                return head;
            }
            // Could not be kept (the cache's disk is full…): fetched again without it.
            return http_get_to_file(url, path, config, max_bytes);
        }
        place_copy(tmp, path);
        remove_quietly(tmp);
        return head;
    }
    return http_get_to_file(url, path, config, max_bytes);
}

std::string cached_get(const std::string& url, std::uint64_t max_bytes, const Config& config, MemoryClaim* claim,
                       BodyOrigin* origin)
{
    BodyOrigin ignored;
    BodyOrigin& from = origin ? *origin : ignored;
    from = BodyOrigin::network;
    Lookup l = look_up(url, config);
    if (l.dir.empty()) return http_get(url, config, max_bytes, claim);
    const auto read_blob = [&](const fs::path& blob) {
        const MappedFile in(blob);
        MemoryClaim held(in.bytes().size(), "une réponse de " + size_text(in.bytes().size()));
        std::string body(in.bytes());
        if (claim) *claim = std::move(held);
        return body;
    };
    if (l.fresh) {
        from = BodyOrigin::cache;
        return read_blob(*l.fresh);
    }
    for (int round = 0; round < 2; ++round) {
        std::string body;
        try {
            body = http_get(url, config, max_bytes, claim, &l.exchange);
        } catch (const HttpError& e) {
            std::optional<fs::path> blob = stand_in(l, e);
            if (!blob) throw;
            from = BodyOrigin::stale;
            return read_blob(*blob);
        }
        if (l.exchange.status == 304) {
            if (std::optional<fs::path> blob = confirmed(l, url)) {
                from = BodyOrigin::revalidated;
                return read_blob(*blob);
            }
            l.exchange = HttpExchange{};
            l.record = l.stale = nullptr;
            continue;
        }
        if (storable(l.exchange)) {
            const std::string hash = sha256_hex(body);
            const fs::path blob = blob_path(l.dir, hash);
            std::error_code ec;
            if (fs::is_regular_file(blob, ec) || write_entry(l.dir, blob, body)) {
                write_entry(l.dir, l.record_file, dump_json(url_record(url, l.exchange, hash), -1));
                note_stored(body.size(), config);
            }
        }
        return body;
    }
    return http_get(url, config, max_bytes, claim);
}

std::optional<std::string> cache_fresh_blob(const std::string& url, const Config& config)
{
    const fs::path dir = cache_dir(config);
    if (dir.empty()) return std::nullopt;
    const json record = read_record(url_path(dir, url));
    if (record.is_null()) return std::nullopt;
    if (!record.value("immutable", false) && record.value("freshUntil", std::int64_t(0)) <= now_seconds())
        return std::nullopt;
    std::string hash = record["blob"].get<std::string>();
    const fs::path blob = blob_path(dir, hash);
    std::error_code ec;
    if (!fs::is_regular_file(blob, ec)) return std::nullopt;
    touch(blob);  // used through what was made of it: kept as long as that
    return hash;
}

void cache_forget(const std::string& url, const Config& config)
{
    const fs::path dir = cache_dir(config);
    if (!dir.empty()) remove_quietly(url_path(dir, url));
}

std::optional<CachedResult> cache_load_result(const std::string& key, const Config& config, ResultShelf shelf)
{
    const fs::path dir = cache_dir(config);
    if (dir.empty()) return std::nullopt;
    const fs::path file = result_path(dir, key, shelf);
    json record = read_record(file);
    if (record.is_null()) return std::nullopt;
    json kept = record.value("record", json::object());
    if (!kept.is_object()) {  // damaged: dropped
        remove_quietly(file);
        return std::nullopt;
    }
    std::optional<std::string> bytes = checked_bytes(dir, record, file);
    if (!bytes) return std::nullopt;
    return CachedResult{std::move(*bytes), std::move(kept)};
}

void cache_store_result(const std::string& key, std::string_view bytes, const json& record, const Config& config,
                        ResultShelf shelf)
{
    const fs::path dir = cache_dir(config);
    if (dir.empty()) return;
    try {
        const std::string hash = sha256_hex(bytes);
        const fs::path blob = blob_path(dir, hash);
        std::error_code ec;
        if (!fs::is_regular_file(blob, ec) && !write_entry(dir, blob, bytes)) return;
        json r = json::object();
        r["blob"] = hash;
        r["record"] = record;
        write_entry(dir, result_path(dir, key, shelf), dump_json(r, -1));
        note_stored(bytes.size(), config);
    } catch (const std::exception&) {
        // A cache that cannot be written only costs the next run some work.
    }
}

CacheStats cache_stats(const fs::path& dir)
{
    CacheStats s;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string top = fs::relative(it->path(), dir, ec).begin()->string();
        s.bytes += it->file_size(ec);
        if (top == "http") ++s.bodies;
        if (top == "results") ++s.results;
    }
    return s;
}

void clear_cache(const fs::path& dir)
{
    std::error_code ec;
    for (const char* part : {"http", "results", "models", "blobs", "tmp"}) {
        fs::remove_all(dir / part, ec);
        if (ec) throw std::runtime_error("Vidage du cache " + dir.string() + " impossible : " + errno_text(ec));
    }
}

void trim_cache(const Config& config)
{
    stored_since_trim = 0;
    const fs::path dir = cache_dir(config);
    if (dir.empty()) return;
    const std::uint64_t limit = config.cache_limit;
    struct Blob {
        std::int64_t used;
        std::uint64_t size;
        fs::path path;
    };
    std::vector<Blob> blobs;
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir / "blobs", ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        blobs.push_back({std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, std::uint64_t(st.st_size),
                         it->path()});
        total += std::uint64_t(st.st_size);
    }
    // The records count too (small, but many): the limit is what the folder holds.
    for (const char* part : RECORD_FOLDERS)
        for (fs::recursive_directory_iterator it(dir / part, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec)) total += it->file_size(ec);
    if (total <= limit) return;
    std::sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.used < b.used; });
    for (const Blob& b : blobs) {
        if (total <= limit) break;
        remove_quietly(b.path);
        total -= b.size;
    }
    // Records whose blob went: removed, so that they neither count nor ask for revalidation.
    for (const char* part : RECORD_FOLDERS) {
        for (fs::recursive_directory_iterator it(dir / part, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            try {
                const json r = parse_json(read_regular_file(it->path(), MAX_RECORD));
                if (fs::is_regular_file(blob_path(dir, r.value("blob", std::string("x"))), ec)) continue;
            } catch (const std::exception&) {
            }
            remove_quietly(it->path());
        }
    }
}

}  // namespace common
