// ZIP output through libzip: entries in the order added, atomic replace on close. Every
// entry is deflated by ISA-L's igzip (Intel's deflate, several times faster than zlib at a
// close ratio), in pieces on all cores, and handed to libzip as a finished deflate stream,
// which it stores as is.
#include "common.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

namespace common {

namespace {

std::runtime_error zip_failure(const fs::path& path, const std::string& what)
{
    return std::runtime_error("Écriture du ZIP " + path.string() + " impossible : " + what);
}

// A libzip failure in French: what libzip was doing, then the system's failure when there is one.
std::string zip_text(const zip_error_t* ze)
{
    const char* doing = nullptr;
    switch (zip_error_code_zip(ze)) {
    case ZIP_ER_RENAME: doing = "renommage du fichier temporaire impossible"; break;
    case ZIP_ER_TMPOPEN: doing = "création du fichier temporaire impossible"; break;
    case ZIP_ER_CLOSE: doing = "fermeture impossible"; break;
    case ZIP_ER_WRITE: doing = "erreur d'écriture"; break;
    case ZIP_ER_READ: doing = "erreur de lecture"; break;
    case ZIP_ER_SEEK: doing = "erreur de positionnement"; break;
    case ZIP_ER_OPEN: doing = "ouverture impossible"; break;
    case ZIP_ER_REMOVE: doing = "suppression impossible"; break;
    case ZIP_ER_MEMORY: return "mémoire insuffisante";
    default: return zip_error_strerror(const_cast<zip_error_t*>(ze));
    }
    const int sys = zip_error_code_system(ze);
    if (zip_error_system_type(ze) == ZIP_ET_SYS && sys != 0) return std::string(doing) + " : " + errno_text(sys);
    return doing;
}

std::runtime_error file_failure(const char* what, const fs::path& path, int err)
{
    return std::runtime_error(std::string(what) + " " + path.string() + " : " + common::errno_text(err));
}

// One entry's data as libzip reads it on close: a deflate stream in memory or in a file, or
// a file compressed when libzip opens it (so only one such entry is in memory at a time).
struct RawEntry {
    Deflated stream;
    fs::path source;  // compressed at open time when set
    std::uint64_t source_size = 0;
    bool known = true;  // crc and compressed size are known
    std::size_t part = 0;
    std::uint64_t offset = 0;
    int fd = -1;
    zip_error_t error;

    RawEntry() { zip_error_init(&error); }
    ~RawEntry()
    {
        if (fd >= 0) ::close(fd);
        zip_error_fini(&error);
    }

    zip_int64_t fail(int code, int sys = 0)
    {
        zip_error_set(&error, code, sys);
        return -1;
    }

    zip_int64_t open()
    {
        if (stop_requested()) return fail(ZIP_ER_CANCELLED);
        part = 0;
        offset = 0;
        try {
            if (!source.empty()) {
                stream = deflate_file(source);
                known = true;
            }
        } catch (const std::exception&) {
            return fail(ZIP_ER_READ, errno ? errno : EIO);
        }
        if (!stream.file.empty()) {
            fd = ::open(stream.file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return fail(ZIP_ER_OPEN, errno);
        }
        return 0;
    }

    zip_int64_t read(void* out, zip_uint64_t len)
    {
        if (stop_requested()) return fail(ZIP_ER_CANCELLED);  // ends the writing of the archive
        if (fd < 0) {  // `offset` is within the piece `part`
            while (part < stream.data.size() && offset == stream.data[part].size()) ++part, offset = 0;
            if (part == stream.data.size()) return 0;
            const Bytes& piece = stream.data[part];
            const std::uint64_t n = std::min<std::uint64_t>(len, piece.size() - offset);
            std::memcpy(out, piece.data() + offset, n);
            offset += n;
            return static_cast<zip_int64_t>(n);
        }
        for (;;) {
            const ssize_t n = ::read(fd, out, len);
            if (n >= 0) return n;
            if (errno != EINTR) return fail(ZIP_ER_READ, errno);
        }
    }

    void close()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (!source.empty()) std::vector<Bytes>().swap(stream.data);  // done with it; sizes and crc stay
    }

    zip_int64_t stat(void* out, zip_uint64_t len)
    {
        if (len < sizeof(zip_stat_t)) return fail(ZIP_ER_INVAL);
        zip_stat_t* st = static_cast<zip_stat_t*>(out);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        st->comp_method = ZIP_CM_DEFLATE;
        st->encryption_method = ZIP_EM_NONE;
        st->size = known ? stream.size : source_size;
        if (known) {
            st->valid |= ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
            st->crc = stream.crc;
            st->comp_size = stream.comp_size;
        }
        return sizeof(zip_stat_t);
    }
};

zip_int64_t raw_entry(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    RawEntry* e = static_cast<RawEntry*>(user);
    switch (cmd) {
    case ZIP_SOURCE_OPEN: return e->open();
    case ZIP_SOURCE_READ: return e->read(data, len);
    case ZIP_SOURCE_CLOSE: e->close(); return 0;
    case ZIP_SOURCE_STAT: return e->stat(data, len);
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&e->error, data, len);
    case ZIP_SOURCE_FREE: delete e; return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default: return e->fail(ZIP_ER_OPNOTSUPP);
    }
}

// Every entry is dated 2010-01-01 00:00 rather than when it was added, so that the same
// inputs give the same archive, byte for byte, whenever and wherever it is written. A ZIP
// time is a local date with no zone; this one stays inside the format's range (1980–2107)
// whatever zone a reader converts it from, which 1980-01-01 itself does not.
constexpr zip_uint16_t ENTRY_DATE = ((2010 - 1980) << 9) | (1 << 5) | 1;  // year, month, day
constexpr zip_uint16_t ENTRY_TIME = 0;                                    // 00:00:00

// Pieces of this size deflate independently: each but the last ends with a full flush (byte
// aligned, nothing after it refers back into it), so their streams simply follow one another.
// The cut depends on the size alone, so the bytes are the same whatever the number of cores.
constexpr std::size_t DEFLATE_PIECE = std::size_t(1) << 20;

struct Piece {
    Bytes data;  // sized for the worst case, only the stream written into it is touched
    std::uint32_t crc = 0;
};

}  // namespace

namespace {

// An encoder's state and tables, some 400 KiB: taken from the ones finished with rather than
// made anew, since mapping fresh pages costs more than the encoding of a small piece. Shared by
// all threads, whichever of the pool's threads encodes.
struct Encoder {
    isal_zstream z;
    std::unique_ptr<std::uint8_t[]> level_buf{new std::uint8_t[ISAL_DEF_LVL2_DEFAULT]};
};

constexpr std::size_t MAX_SPARE_STATES = 16;

struct SpareStates {
    std::mutex mutex;
    std::vector<std::unique_ptr<Encoder>> states;
};

// Never destroyed, so that a stream ending while the process exits still has it.
SpareStates& spare_states()
{
    static SpareStates* spare = new SpareStates;
    return *spare;
}

std::unique_ptr<Encoder> take_state()
{
    SpareStates& spare = spare_states();
    {
        std::lock_guard lock(spare.mutex);
        if (!spare.states.empty()) {
            auto st = std::move(spare.states.back());
            spare.states.pop_back();
            return st;
        }
    }
    return std::make_unique<Encoder>();
}

void give_back(std::unique_ptr<Encoder> st)
{
    SpareStates& spare = spare_states();
    std::lock_guard lock(spare.mutex);
    if (spare.states.size() < MAX_SPARE_STATES) spare.states.push_back(std::move(st));
}

// A state set up for a stream at ZIP_DEFLATE_LEVEL.
void start_stream(Encoder& st, std::uint16_t format)
{
    static_assert(ZIP_DEFLATE_LEVEL == 2);
    isal_deflate_init(&st.z);
    st.z.level = ZIP_DEFLATE_LEVEL;
    st.z.level_buf = st.level_buf.get();
    st.z.level_buf_size = ISAL_DEF_LVL2_DEFAULT;
    st.z.gzip_flag = format;
}

Piece deflate_piece(std::string_view in, bool last)
{
    std::unique_ptr<Encoder> st = take_state();
    start_stream(*st, IGZIP_DEFLATE);
    isal_zstream& s = st->z;
    s.flush = last ? NO_FLUSH : FULL_FLUSH;
    s.end_of_stream = last ? 1 : 0;
    s.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<std::uint32_t>(in.size());

    Piece out;
    out.crc = crc32_gzip_refl(0, s.next_in, in.size());
    // Room for stored blocks and the block headers; grown should the data need more.
    out.data.resize(in.size() + in.size() / 64 + 1024);
    prefault(out.data.data(), in.size() / 2);  // what a GLB usually deflates to
    std::size_t used = 0;
    for (;;) {
        s.next_out = reinterpret_cast<std::uint8_t*>(out.data.data()) + used;
        s.avail_out = static_cast<std::uint32_t>(out.data.size() - used);
        if (isal_deflate(&s) != COMP_OK) throw std::runtime_error("Compression impossible");
        used = out.data.size() - s.avail_out;
        const bool done = s.avail_in == 0 && s.avail_out > 0 && (!last || s.internal_state.state == ZSTATE_END);
        if (done) break;
        out.data.resize(2 * out.data.size());
    }
    out.data.resize(used);
    give_back(std::move(st));
    return out;
}

// What a leftover of a killed run may be: a folder (TempFolder), or a file (part files).
enum class Leftover { folder, file };

// Removes what killed runs left in `folder`: the entries of this user whose name `pid_of`
// reads a process id from, when that process is gone, and of the kind expected: a folder, or
// a regular file or a link (the link itself, never what it points at). Anything else under
// such a name (another user's file, a FIFO, a folder where a file is expected) is left alone.
template <class PidOf>
void remove_leftovers(const fs::path& folder, Leftover kind, PidOf pid_of)
{
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::optional<long> pid = pid_of(it->path().filename().string());
        if (!pid || *pid == static_cast<long>(::getpid()) || process_alive(*pid)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        if (kind == Leftover::folder && S_ISDIR(st.st_mode)) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);  // does not follow links inside
        } else if (kind == Leftover::file && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
            ::unlink(it->path().c_str());
        }
    }
}

// Whether `s` is `sep` and six letters or digits (a mkstemp or mkdtemp suffix).
bool random_suffix(std::string_view s, char sep)
{
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    return s.size() == 7 && s[0] == sep && std::all_of(s.begin() + 1, s.end(), alnum);
}

// The process id that `rest` begins with, when it is the rest of a leftover's name: digits,
// then nothing (when `suffix_optional`) or a random suffix after `sep`.
std::optional<long> leftover_pid(std::string_view rest, char sep, bool suffix_optional)
{
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 9) return std::nullopt;
    const std::string_view suffix = rest.substr(digits);
    if (!random_suffix(suffix, sep) && !(suffix.empty() && suffix_optional)) return std::nullopt;
    return std::stol(std::string(rest.substr(0, digits)));
}

// The process id in the name of a ZIP being written, ".<name>.part-<pid>.XXXXXX", or of
// libzip's temporary file beside it, ".<name>.part-<pid>.XXXXXX.YYYYYY" (and the
// ".<name>.part-<pid>" of earlier versions).
std::optional<long> part_pid(const std::string& name)
{
    static constexpr std::string_view mark = ".part-";
    if (!name.starts_with('.')) return std::nullopt;
    const std::size_t at = name.rfind(mark);
    if (at == std::string::npos || at == 0) return std::nullopt;
    const std::string_view rest = std::string_view(name).substr(at + mark.size());
    if (auto pid = leftover_pid(rest, '.', true)) return pid;
    if (rest.size() <= 7 || !random_suffix(rest.substr(rest.size() - 7), '.')) return std::nullopt;
    return leftover_pid(rest.substr(0, rest.size() - 7), '.', false);
}

// Creates a new file "<stem>XXXXXX" (six random letters and digits) in `folder` for writing:
// never an existing file, never through a link (O_EXCL), its mode 0666 less the umask.
// Gives the descriptor and the path, or throws with errno's text.
std::pair<int, fs::path> create_exclusive(const fs::path& folder, const std::string& stem)
{
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem;
        for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
        const fs::path path = folder / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return {fd, path};
        if (errno != EEXIST) throw std::system_error(errno, std::generic_category());
    }
    throw std::system_error(EEXIST, std::generic_category());
}

}  // namespace

Deflated deflate(std::string_view bytes)
{
    const std::size_t n = std::max<std::size_t>(1, (bytes.size() + DEFLATE_PIECE - 1) / DEFLATE_PIECE);
    std::vector<Piece> pieces(n);
    parallel_for(n, [&](std::size_t i) {
        pieces[i] = deflate_piece(bytes.substr(i * DEFLATE_PIECE, DEFLATE_PIECE), i + 1 == n);
    });
    Deflated d;
    d.size = bytes.size();
    d.data.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t len = std::min(DEFLATE_PIECE, bytes.size() - i * DEFLATE_PIECE);
        d.crc = i == 0 ? pieces[i].crc : static_cast<std::uint32_t>(crc32_combine(d.crc, pieces[i].crc, static_cast<z_off_t>(len)));
        d.comp_size += pieces[i].data.size();
        d.data.push_back(std::move(pieces[i].data));
    }
    return d;
}

// zlib's deflate, run-length matches only (they suit filtered rows): its output depends on the
// input alone. isa-l's streams, at either level, now and then encoded the same image otherwise
// (validly) in some processes, and a package must come out the same from one run to the next.
struct ZlibWriter::State {
    z_stream z{};
};

ZlibWriter::ZlibWriter(std::string& out_) : s(std::make_unique<State>()), out(out_)
{
    if (deflateInit2(&s->z, 1, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) throw std::bad_alloc();
}

ZlibWriter::~ZlibWriter() { deflateEnd(&s->z); }

void ZlibWriter::add(std::string_view in, bool last)
{
    z_stream& z = s->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    for (;;) {
        const std::size_t used = out.size();
        out.resize(used + std::max<std::size_t>(in.size() / 2, 64 * 1024));
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = static_cast<uInt>(out.size() - used);
        const int rc = ::deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        out.resize(out.size() - z.avail_out);
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("Compression impossible");
        if (last ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0) return;
    }
}

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc)
{
    return crc32_gzip_refl(crc, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

Deflated deflate_file(const fs::path& src)
{
    const MappedFile in(src);
    if (in.error) throw file_failure("Lecture impossible de", src, in.error);
    return deflate(in.bytes());
}

Spool::Spool(const std::string& prefix, const Config& config, std::uint64_t budget_)
    : folder(prefix, config), budget(budget_)
{
}

void Spool::keep(Deflated& d, const std::string& name)
{
    if (held.fetch_add(d.comp_size) + d.comp_size <= budget) return;
    held.fetch_sub(d.comp_size);
    const fs::path dest = folder.dir / name;
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw file_failure("Écriture impossible de", dest, errno);
    int err = 0;
    for (std::size_t i = 0; i < d.data.size() && !err; ++i) err = write_all(fd, d.data[i]);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err) throw file_failure("Écriture impossible de", dest, err);
    std::vector<Bytes>().swap(d.data);
    d.file = dest;
}

TempFolder::TempFolder(const std::string& prefix, const Config& config)
    : dir(make_temp_dir(config, prefix + std::to_string(::getpid()) + "_"))
{
    remove_leftovers(dir.parent_path(), Leftover::folder, [&](const std::string& name) -> std::optional<long> {
        if (!name.starts_with(prefix)) return std::nullopt;
        return leftover_pid(std::string_view(name).substr(prefix.size()), '_', false);
    });
}

TempFolder::~TempFolder()
{
    std::error_code ec;
    fs::remove_all(dir, ec);
}

ZipWriter::ZipWriter(const fs::path& path) : path_(path)
{
    std::error_code ec;
    if (fs::is_directory(path, ec)) throw zip_failure(path, "c'est un dossier");
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    remove_leftovers(folder, Leftover::file, part_pid);
    // Created now, although libzip only writes on close: a folder that cannot take the ZIP is
    // found out before the work. A new file under a random name, so that nothing planted in
    // the folder (a link to another file, a file of other rights) is ever written through or
    // reused; libzip writes beside it, then renames over it, keeping its mode.
    try {
        const auto [fd, part] = create_exclusive(folder, "." + path.filename().string() + ".part-" + std::to_string(::getpid()) + ".");
        ::close(fd);
        part_ = part;
    } catch (const std::system_error& e) {
        throw zip_failure(path, common::errno_text(e.code().value()));
    }
    int err = 0;
    zip_ = zip_open(part_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!zip_) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string msg = zip_text(&ze);
        zip_error_fini(&ze);
        drop_part();
        throw zip_failure(path, msg);
    }
}

ZipWriter::~ZipWriter()
{
    if (zip_) zip_discard(zip_);
    drop_part();
}

void ZipWriter::drop_part()
{
    if (part_.empty()) return;
    std::error_code ec;
    fs::remove(part_, ec);
    part_.clear();
}

void ZipWriter::add_raw(const std::string& name, void* entry)
{
    RawEntry* e = static_cast<RawEntry*>(entry);
    zip_source_t* src = zip_source_function(zip_, raw_entry, e);
    if (!src) {
        delete e;
        throw zip_failure(path_, zip_text(zip_get_error(zip_)));
    }
    // The source's deflate stream is taken as is: no compression method is set on the entry.
    const zip_int64_t index = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(src);  // frees the entry too
        throw zip_failure(path_, name + " : " + zip_text(zip_get_error(zip_)));
    }
    // A plain file readable by all, writable by its owner (libzip's default is rw-rw-rw-, which
    // unzip would extract world-writable whatever the umask).
    constexpr zip_uint32_t MODE = 0100644;  // S_IFREG | rw-r--r--
    if (zip_file_set_external_attributes(zip_, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, MODE << 16) < 0 ||
        zip_file_set_dostime(zip_, static_cast<zip_uint64_t>(index), ENTRY_TIME, ENTRY_DATE, 0) < 0)
        throw zip_failure(path_, name + " : " + zip_text(zip_get_error(zip_)));
}

void ZipWriter::add_deflated(const std::string& name, Deflated stream)
{
    auto e = std::make_unique<RawEntry>();
    e->stream = std::move(stream);
    add_raw(name, e.release());
}

void ZipWriter::add_bytes(const std::string& name, std::string_view bytes) { add_deflated(name, deflate(bytes)); }

void ZipWriter::add_file(const std::string& name, const fs::path& file)
{
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) throw zip_failure(path_, file.string() + " : " + common::errno_text(ec));
    auto e = std::make_unique<RawEntry>();
    e->source = file;
    e->source_size = size;
    e->known = false;
    add_raw(name, e.release());
}

void ZipWriter::close()
{
    if (!zip_) return;
    check_stop();
    // On failure libzip removes its temporary file itself.
    if (zip_close(zip_) != 0) {
        std::string msg = zip_text(zip_get_error(zip_));
        zip_discard(zip_);
        zip_ = nullptr;
        drop_part();
        check_stop();
        throw zip_failure(path_, msg);
    }
    zip_ = nullptr;
    std::error_code ec;
    fs::rename(part_, path_, ec);
    if (ec) {
        drop_part();
        throw zip_failure(path_, ec.message());
    }
    part_.clear();
}

}  // namespace common
