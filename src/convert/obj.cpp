// Wavefront OBJ reading: triangles, identity hints, image lookup.
//
// The reader is the hot path of every export. The file is mapped, not copied, and cut into
// pieces of whole lines read side by side on all cores, without allocating per line: each
// piece keeps its numbers and the corners of its faces as written. Meanwhile, piece after piece
// in file order, every distinct corner triple (as written) becomes one output vertex; triples
// are found again through a chain per written position index (an array lookup, since a
// position is shared by few triples), with a hash table for the odd cases. Indices are resolved
// only after the whole file is read, because negative ones count back from the end of the file.
#include "convert/convert.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace pipeline {

namespace {

#if defined(__GNUC__)
#define ALWAYS_INLINE inline __attribute__((always_inline))
#define NOINLINE __attribute__((noinline))
#else
#define ALWAYS_INLINE inline
#define NOINLINE
#endif

// ---- characters -------------------------------------------------------------------------

// Byte classes of Latin-1 text: line ends, and the white space that separates fields
// (tab, vertical tab, form feed, space, \x1c-\x1f, next line \x85, no-break space \xa0).
enum : std::uint8_t { C_TEXT = 0, C_SEP = 1, C_EOL = 2 };

constexpr std::array<std::uint8_t, 256> make_classes()
{
    std::array<std::uint8_t, 256> t{};
    for (int c : {0x09, 0x0b, 0x0c, 0x20, 0x1c, 0x1d, 0x1e, 0x1f, 0x85, 0xa0}) t[c] = C_SEP;
    t['\n'] = C_EOL;
    t['\r'] = C_EOL;
    return t;
}
constexpr std::array<std::uint8_t, 256> CLASS = make_classes();

inline std::uint8_t cls(const char* p) { return CLASS[static_cast<unsigned char>(*p)]; }
inline bool is_digit(char c) { return static_cast<unsigned>(c - '0') < 10u; }

// Past the end of the current line (its line end included).
inline const char* next_line(const char* p)
{
    while (cls(p) != C_EOL) ++p;
    return p + ((p[0] == '\r' && p[1] == '\n') ? 2 : 1);
}

inline const char* field_end(const char* p)
{
    while (cls(p) == C_TEXT) ++p;
    return p;
}

// End of one "/"-separated part of a face corner.
inline const char* part_end(const char* p)
{
    while (*p != '/' && cls(p) == C_TEXT) ++p;
    return p;
}

// ---- reading in blocks of whole lines -------------------------------------------------------

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr open_file(const fs::path& path)
{
#ifdef _WIN32
    return FilePtr(_wfopen(path.c_str(), L"rb"));
#else
    return FilePtr(std::fopen(path.c_str(), "rb"));
#endif
}

// Hands the file to on_block(begin, end) in blocks that end with a line end; a line feed is
// added after a last line without one. A "\r\n" pair is never split. on_block returns false to
// stop. Returns false on a read error (the blocks before it were handed over).
template <class F>
bool for_each_block(std::FILE* file, std::size_t block, F&& on_block)
{
    std::setvbuf(file, nullptr, _IONBF, 0);  // fread straight into our buffer
    std::size_t cap = block;
    std::unique_ptr<char[]> buf(new char[cap + 1]);
    std::size_t len = 0;
    bool eof = false;
    for (;;) {
        if (len == cap) {  // a line longer than the buffer
            std::unique_ptr<char[]> bigger(new char[2 * cap + 1]);
            std::memcpy(bigger.get(), buf.get(), len);
            buf = std::move(bigger);
            cap *= 2;
        }
        std::size_t want = cap - len;
        std::size_t got = std::fread(buf.get() + len, 1, want, file);
        len += got;
        if (got < want) {
            if (std::ferror(file)) return false;
            eof = true;
        }
        std::size_t cut = 0;
        if (eof) {
            buf[len++] = '\n';  // room kept by the +1 of the allocation
            cut = len;
        } else {
            // Last line end, leaving a final '\r' for the next round (its '\n' may follow).
            std::size_t i = len - 1;
            if (buf[i] == '\r') {
                if (i == 0) continue;
                --i;
            }
            for (;; --i) {
                if (buf[i] == '\n' || buf[i] == '\r') { cut = i + 1; break; }
                if (i == 0) break;
            }
            if (cut == 0) continue;  // no whole line yet: read on (the buffer grows when full)
        }
        if (!on_block(buf.get(), buf.get() + cut)) return true;
        if (eof) return true;
        std::memmove(buf.get(), buf.get() + cut, len - cut);
        len -= cut;
    }
}

// ---- messages -------------------------------------------------------------------------------

std::string quoted(const char* b, const char* e)
{
    constexpr std::size_t MAX = 40;
    std::string_view text(b, static_cast<std::size_t>(e - b));
    bool cut = text.size() > MAX;
    return "« " + common::printable(common::latin1_to_utf8(text.substr(0, MAX))) + (cut ? "… »" : " »");
}

[[noreturn]] void fail_line(std::uint64_t line, const std::string& what)
{
    throw std::runtime_error("OBJ invalide ligne " + std::to_string(line) + " : " + what);
}

// ---- numbers ---------------------------------------------------------------------------------

constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Decimal text of a floating-point field [b, e): [sign] digits [. digits] [e [sign] digits],
// with at least one digit before the exponent, or [sign] inf / infinity / nan in any case; an
// underscore may stand between two digits. Exactly rounded. False when the text is no number.
NOINLINE bool parse_double_slow(const char* b, const char* e, double& out)
{
    bool neg = false;
    if (b < e && (*b == '+' || *b == '-')) neg = *b++ == '-';
    std::size_t n = static_cast<std::size_t>(e - b);
    auto word = [&](const char* w) {
        std::size_t wl = std::strlen(w);
        if (n != wl) return false;
        for (std::size_t i = 0; i < wl; ++i)
            if ((b[i] | 0x20) != w[i]) return false;
        return true;
    };
    if (word("inf") || word("infinity")) {
        out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (word("nan")) {
        out = neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (n == 0 || !(is_digit(*b) || *b == '.')) return false;  // also refuses a second sign

    std::string plain;  // the text without underscores, when it has some
    if (std::memchr(b, '_', n)) {
        for (const char* q = b; q < e; ++q) {
            if (*q == '_') {
                if (q == b || q + 1 == e || !is_digit(q[-1]) || !is_digit(q[1])) return false;
                continue;
            }
            plain += *q;
        }
        b = plain.data();
        e = b + plain.size();
    }
    double v = 0;
    auto [end, ec] = std::from_chars(b, e, v, std::chars_format::general);
    if (end != e) return false;
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: infinity or zero, told apart by the decimal
        // exponent of the first significant digit.
        const char* q = b;
        long long mag = 0;
        bool seen = false, in_frac = false;
        for (; q < e && *q != 'e' && *q != 'E'; ++q) {
            if (*q == '.') { in_frac = true; continue; }
            if (!seen && *q == '0') { if (in_frac) --mag; continue; }
            seen = true;
            if (!in_frac) ++mag;
        }
        long long ex = 0;
        if (q < e) {
            ++q;
            bool eneg = false;
            if (*q == '+' || *q == '-') eneg = *q++ == '-';
            for (; q < e; ++q) ex = std::min(ex * 10 + (*q - '0'), 1000000000LL);
            if (eneg) ex = -ex;
        }
        bool huge = mag + ex > 0;
        v = huge ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc()) {
        return false;
    }
    out = neg ? -v : v;
    return true;
}

// Parses the field starting at p; returns its end (a separator or line end) or nullptr.
// Fast path for plain decimals of at most 19 digits whose value is exact in a double: one
// division by an exact power of ten rounds correctly.
ALWAYS_INLINE const char* parse_double(const char* p, double& out)
{
    const char* start = p;
    bool neg = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::uint64_t m = 0;
    int digits = 0;
    while (is_digit(*p)) { m = m * 10 + static_cast<unsigned>(*p - '0'); ++p; ++digits; }
    int frac = 0;
    if (*p == '.') {
        const char* f = ++p;
        while (is_digit(*p)) { m = m * 10 + static_cast<unsigned>(*p - '0'); ++p; }
        frac = static_cast<int>(p - f);
        digits += frac;
    }
    if (digits > 0 && digits <= 19 && cls(p) != C_TEXT && m <= (std::uint64_t(1) << 53) && frac <= 22) {
        double v = static_cast<double>(m);
        if (frac) v /= POW10[frac];
        out = neg ? -v : v;
        return p;
    }
    const char* e = field_end(p);
    return parse_double_slow(start, e, out) ? e : nullptr;
}

const char* parse_int_slow(const char* start, std::int64_t& out);

// One part of a corner: a signed decimal integer ([sign] digits, an underscore allowed between
// two digits), ended by '/', a separator or the line end. Values beyond 64 bits saturate.
// Returns the end, or nullptr when the part is no integer.
ALWAYS_INLINE const char* parse_int(const char* p, std::int64_t& out)
{
    const char* start = p;
    bool neg = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::uint64_t m = 0;
    const char* d = p;
    while (is_digit(*p) && p - d < 18) { m = m * 10 + static_cast<unsigned>(*p - '0'); ++p; }
    if (p > d && (*p == '/' || cls(p) != C_TEXT)) [[likely]] {
        out = neg ? -static_cast<std::int64_t>(m) : static_cast<std::int64_t>(m);
        return p;
    }
    return parse_int_slow(start, out);
}

// Long numbers and underscores.
NOINLINE const char* parse_int_slow(const char* start, std::int64_t& out)
{
    bool neg = *start == '-';
    const char* p = start + (*start == '-' || *start == '+');
    const char* e = part_end(p);
    if (p == e) return nullptr;
    constexpr std::uint64_t LIMIT = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    std::uint64_t m = 0;
    for (const char* q = p; q < e; ++q) {
        if (*q == '_') {
            if (q == p || q + 1 == e || !is_digit(q[-1]) || !is_digit(q[1])) return nullptr;
            continue;
        }
        if (!is_digit(*q)) return nullptr;
        m = m > LIMIT / 10 ? LIMIT : std::min(LIMIT, m * 10 + static_cast<unsigned>(*q - '0'));
    }
    out = neg ? -static_cast<std::int64_t>(m) : static_cast<std::int64_t>(m);
    return e;
}

// ---- the reader ------------------------------------------------------------------------------

// Thrown by the 32-bit reader when an index does not fit; the file is read again with 64 bits.
struct WideIndex {};
// Thrown when the vertex sought by a second reading is created (error messages only).
struct Located {
    std::uint64_t line;
};

enum Kind : std::uint8_t { K_POS = 0, K_TEX = 1, K_NRM = 2 };
constexpr int WANT[3] = {3, 2, 3};
constexpr const char* SHORT_NAME[3] = {"position incomplète", "coordonnée de texture incomplète",
                                       "normale incomplète"};
constexpr const char* INDEX_NAME[3] = {"de position", "de coordonnée de texture", "de normale"};
constexpr const char* COUNT_NAME[3][2] = {
    {"position", "positions"}, {"coordonnée de texture", "coordonnées de texture"}, {"normale", "normales"}};

// A line of "v ", "vt " or "vn " with fewer numbers than its kind needs.
struct ShortLine {
    std::uint64_t entry;
    std::uint64_t line;
    Kind kind;
    int count;
};

constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
constexpr unsigned MAX_CHAIN = 64;        // longer chains spill into the hash table
constexpr std::size_t FORWARD = 1 << 16;  // slots kept for indices ahead of the lines read so far

template <class I>
struct Triple {
    I v, t, n;
    bool operator==(const Triple&) const = default;
};

template <class I>
struct TripleHash {
    std::size_t operator()(const Triple<I>& c) const
    {
        std::uint64_t h = static_cast<std::uint64_t>(c.v) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(c.t) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(c.n) + 0x94D049BB133111EBull + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

// ---- memory ---------------------------------------------------------------------------------

// A growable array of plain values, left uninitialised. A big one (on Linux) lives in its own
// mapping and grows by remapping, so growing copies nothing and reserved pages cost nothing until
// the writes come near them. A small one lives on the heap: a mapping of its own would cost more
// system calls than the array takes to fill (a small file, or a file cut into small pieces).
template <class T>
struct Pod {
    static constexpr std::size_t MAP_FROM = std::size_t(256) << 10;  // bytes

    T* data = nullptr;
    std::size_t size = 0, cap = 0;
    std::size_t ready = 0;  // bytes from data on whose pages writing does not fault
    bool mapped = false;

    Pod() = default;
    Pod(const Pod&) = delete;
    Pod& operator=(const Pod&) = delete;
    Pod(Pod&& o) noexcept : data(o.data), size(o.size), cap(o.cap), ready(o.ready), mapped(o.mapped)
    {
        o.data = nullptr, o.size = o.cap = o.ready = 0, o.mapped = false;
    }
    Pod& operator=(Pod&& o) noexcept
    {
        if (this != &o) {
            release();
            data = o.data, size = o.size, cap = o.cap, ready = o.ready, mapped = o.mapped;
            o.data = nullptr, o.size = o.cap = o.ready = 0, o.mapped = false;
        }
        return *this;
    }
    ~Pod() { release(); }

    static std::size_t bytes_for(std::size_t n) { return (n * sizeof(T) + 4095) & ~std::size_t(4095); }

    void release()
    {
        if (!data) return;
#ifdef __linux__
        if (mapped) munmap(data, bytes_for(cap));
        else std::free(data);
#else
        std::free(data);
#endif
        data = nullptr;
        size = cap = ready = 0;
        mapped = false;
    }

    void reserve(std::size_t n)
    {
        if (n <= cap) return;
        const std::size_t bytes = bytes_for(n);
        void* p = nullptr;
#ifdef __linux__
        if (mapped) {
            p = mremap(data, bytes_for(cap), bytes, MREMAP_MAYMOVE);
            if (p == MAP_FAILED) throw std::bad_alloc();
        } else if (bytes >= MAP_FROM) {  // from the heap to a mapping of its own
            p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            if (data) {
                std::memcpy(p, data, size * sizeof(T));
                std::free(data);
            }
            mapped = true;
            ready = 0;
        }
        if (mapped) common::advise_huge_pages(p, bytes);
#endif
        if (!mapped) {
            p = std::realloc(data, bytes);
            if (!p) throw std::bad_alloc();
            ready = bytes;  // the heap's pages are not made ready ahead
        }
        data = static_cast<T*>(p);
        cap = bytes / sizeof(T);
    }

    T* extend(std::size_t n)
    {
        if (size + n > cap) reserve(std::max(size + n, 2 * cap));
        if ((size + n) * sizeof(T) > ready) populate((size + n) * sizeof(T));
        T* p = data + size;
        size += n;
        return p;
    }
    // Pages are made ready ahead of the writes, 256 KiB at a time: one call instead of a fault
    // per page.
    NOINLINE void populate(std::size_t need)
    {
        constexpr std::size_t AHEAD = std::size_t(256) << 10;
        const std::size_t end = std::min(bytes_for(cap), std::max((need + 4095) & ~std::size_t(4095), ready + AHEAD));
        common::prefault(reinterpret_cast<char*>(data) + ready, end - ready);
        ready = end;
    }
    T& operator[](std::size_t i) { return data[i]; }
    const T& operator[](std::size_t i) const { return data[i]; }
};

// What the reading of one file holds (its mapped text and its arrays), counted by every thread
// that makes it grow and claimed in the memory budget before the growth happens, STEP at a time:
// a file whose arrays would pass the whole budget, or what the other claims leave of it, fails
// there, so that several big files read side by side stay within the budget together.
struct Usage {
    static constexpr std::uint64_t STEP = std::uint64_t(4) << 20;
    std::mutex mutex;
    common::MemoryClaim claim;
    std::uint64_t used = 0;
    std::string what;

    void add(std::uint64_t n)
    {
        std::lock_guard lock(mutex);
        used += n;
        if (used <= claim.bytes()) return;
        claim.grow_within(used + STEP <= common::memory_budget() ? used + STEP : used, what);
    }
    void sub(std::uint64_t n)
    {
        std::lock_guard lock(mutex);
        used -= std::min(used, n);
    }
};

// A failure on a line of a piece, numbered within the piece until the lines of the pieces
// before it are counted.
struct LineError {
    std::uint64_t line;
    std::string what;
};

// One piece of the file (whole lines), read on its own: the numbers of its "v ", "vt " and
// "vn " lines, and the written corners of its faces.
template <class I>
struct Piece {
    Pod<double> pos, tex, nrm;  // 3, 2, 3 numbers per line, missing ones 0
    std::uint64_t count[3] = {0, 0, 0};
    std::vector<ShortLine> shorts;  // entries and lines counted within the piece
    Pod<Triple<I>> corners;         // the corners of every face of three corners or more
    Pod<std::uint32_t> sizes;       // corners of each such face
    std::vector<std::uint64_t> face_lines;  // line of each such face, when lines_of_faces
    bool lines_of_faces = false;
    std::uint64_t line = 1;
    Usage* usage = nullptr;
    std::uint64_t counted = 0;  // bytes of the arrays added to the usage

    std::uint64_t number_bytes() const { return (pos.size + tex.size + nrm.size) * sizeof(double); }
    std::uint64_t face_bytes() const { return corners.size * sizeof(Triple<I>) + sizes.size * sizeof(std::uint32_t); }
    // Counts what the arrays hold now and what the next `ahead` bytes of text can add (no
    // line makes more than six times its size).
    static constexpr std::size_t READ_AHEAD = std::size_t(64) << 10;
    void count_ahead(std::size_t ahead)
    {
        const std::uint64_t now = number_bytes() + face_bytes() + 6 * std::uint64_t(ahead);
        if (usage && now > counted) usage->add(now - counted), counted = now;
    }
    // The corners are done with: the usage keeps the numbers alone.
    void drop_faces()
    {
        corners.release();
        sizes.release();
        if (usage && counted > number_bytes()) usage->sub(counted - number_bytes()), counted = number_bytes();
    }

    I narrow(std::int64_t x) const
    {
        if constexpr (sizeof(I) < sizeof(std::int64_t)) {
            if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) throw WideIndex{};
        }
        return static_cast<I>(x);
    }

    [[noreturn]] void fail(const std::string& what) const { throw LineError{line, what}; }

    // One "v ", "vt " or "vn " line from p (after the keyword).
    template <Kind K>
    const char* numbers(const char* p, Pod<double>& out)
    {
        constexpr int N = WANT[K];
        double* a = out.extend(N);
        int got = 0;
        for (; got < N; ++got) {
            while (cls(p) == C_SEP) ++p;
            if (cls(p) == C_EOL) break;
            const char* e = parse_double(p, a[got]);
            if (!e) fail("nombre illisible " + quoted(p, field_end(p)));
            p = e;
        }
        if (got < N) {
            shorts.push_back({count[K], line, K, got});
            for (int i = got; i < N; ++i) a[i] = 0;
        }
        ++count[K];
        return p;
    }

    const char* corner(const char* p, Triple<I>& c)
    {
        const char* start = p;
        std::int64_t x = 0;
        if (*p == '/') fail("coin sans indice de position " + quoted(start, field_end(p)));
        const char* e = parse_int(p, x);
        if (!e) fail("indice illisible " + quoted(p, part_end(p)));
        c.v = narrow(x);
        c.t = 0;
        c.n = 0;
        p = e;
        // The texture and normal parts: each after a "/", either may be empty (index 0).
        for (auto* index : {&c.t, &c.n}) {
            if (*p != '/') return p;
            ++p;
            if (*p != '/' && cls(p) == C_TEXT) {
                e = parse_int(p, x);
                if (!e) fail("indice illisible " + quoted(p, part_end(p)));
                *index = narrow(x);
                p = e;
            }
        }
        return field_end(p);  // parts after the third are ignored
    }

    // One "f " line from p (after the keyword). A face of fewer than three corners is dropped.
    const char* face(const char* p)
    {
        const std::size_t start = corners.size;
        std::size_t n = 0;
        for (;;) {
            while (cls(p) == C_SEP) ++p;
            if (cls(p) == C_EOL) break;
            p = corner(p, *corners.extend(1));
            ++n;
        }
        if (n < 3) {
            corners.size = start;
        } else {
            if (n > NONE) fail("face de plus de 4294967295 coins");
            *sizes.extend(1) = static_cast<std::uint32_t>(n);
            if (lines_of_faces) face_lines.push_back(line);
        }
        return p;
    }

    void read(const char* p, const char* end)
    {
        // Room for a typical export; reserved pages cost nothing until written, and every array
        // grows past its first size when needed.
        const std::size_t est = static_cast<std::size_t>(end - p) / 32;
        for (Pod<double>* numbers : {&pos, &tex, &nrm}) numbers->reserve(std::max<std::size_t>(est, 1024));
        corners.reserve(std::max<std::size_t>(4 * est, 1024));
        sizes.reserve(std::max<std::size_t>(est, 1024));
        const char* next_count = p;
        while (p < end) {
            if (p >= next_count) {
                count_ahead(std::min<std::size_t>(READ_AHEAD, std::size_t(end - p)));
                next_count = p + READ_AHEAD;
            }
            if (p[0] == 'v') {
                if (p[1] == ' ') p = numbers<K_POS>(p + 2, pos);
                else if (p[1] == 't' && p[2] == ' ') p = numbers<K_TEX>(p + 3, tex);
                else if (p[1] == 'n' && p[2] == ' ') p = numbers<K_NRM>(p + 3, nrm);
            } else if (p[0] == 'f' && p[1] == ' ') {
                p = face(p + 2);
            }
            p = next_line(p);
            ++line;
        }
        count_ahead(0);
    }
};

// Below this size a file is read in one piece.
constexpr std::size_t PIECES_FROM = std::size_t(4) << 20;

// The file cut into pieces of whole lines of about `piece` bytes each; the cut falls after a
// line end, never inside a "\r\n". Every piece but the last ends with a line end.
std::vector<std::string_view> cut_lines(std::string_view text, std::size_t piece)
{
    std::vector<std::string_view> out;
    std::size_t b = 0;
    while (b < text.size()) {
        std::size_t e = text.size();
        for (std::size_t i = b + piece - 1; i + 1 < text.size(); ++i) {
            if (text[i] == '\n' || (text[i] == '\r' && text[i + 1] != '\n')) {
                e = i + 1;
                break;
            }
        }
        out.push_back(text.substr(b, e - b));
        b = e;
    }
    return out;
}

// Reads the file in pieces into `list`, on the worker pool, and calls on_piece(k, first line of piece k)
// on the calling thread for each piece in file order, as soon as it is read: the pieces after it
// are read meanwhile. Throws the first failure in file order: a piece's LineError (numbered from
// the top of the file) or what on_piece threw.
template <class I, class F>
void read_pieces(std::string_view text, std::size_t piece, bool lines_of_faces, std::vector<Piece<I>>& list,
                 Usage* usage, F&& on_piece)
{
    if (piece == 0)
        piece = text.size() < PIECES_FROM ? text.size() : std::max(PIECES_FROM / 4, text.size() / (4 * static_cast<std::size_t>(common::usable_cpus())));
    std::vector<std::string_view> views = cut_lines(text, std::max<std::size_t>(piece, 1));
    // Reading stops at line ends only: a last line without one is read from a copy that has it.
    std::string tail;
    if (!views.empty() && views.back().back() != '\n') {
        std::string_view& last = views.back();
        const std::size_t nl = last.rfind('\n');
        const std::size_t from = nl == std::string_view::npos ? 0 : nl + 1;
        tail.assign(last.substr(from));
        tail += '\n';
        last = last.substr(0, from);
        if (last.empty()) views.pop_back();
        views.push_back(tail);
    }
    const std::size_t n = views.size();
    list.resize(n);
    auto read = [&](std::size_t i) {
        list[i].lines_of_faces = lines_of_faces;
        list[i].usage = usage;
        list[i].read(views[i].data(), views[i].data() + views[i].size());
    };
    // The pool only for a text big enough to be worth it: a small one cut into pieces (as the
    // tests and the fuzz target do) is read on this thread, piece after piece.
    std::optional<common::Batch> readers;
    if (n > 1 && text.size() >= PIECES_FROM / 4) readers.emplace(n, read);

    std::exception_ptr failure;
    std::uint64_t first_line = 1;
    for (std::size_t k = 0; k < n && !failure; ++k) {
        std::exception_ptr failed;
        try {
            if (readers)
                readers->wait(k);
            else
                read(k);
        } catch (...) {
            failed = std::current_exception();
        }
        if (k > 0) first_line += list[k - 1].line - 1;
        try {
            common::check_stop();
            if (failed) std::rethrow_exception(failed);
            on_piece(k, first_line);
        } catch (LineError& e) {
            if (failed) e.line += first_line - 1;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// The triples found by hash rather than by chain (a chain grown too long, an index that had no
// slot): open addressing in one array of its own, at most three quarters full, so that its
// memory is known to the byte and goes back to the system as soon as it is released.
template <class I>
struct Spill {
    struct Slot {
        Triple<I> key;
        std::uint32_t vertex;  // NONE: empty
    };
    Pod<Slot> slots;  // a power of two of them, or none
    std::size_t count = 0;

    bool empty() const { return count == 0; }
    std::uint64_t bytes() const { return slots.size * sizeof(Slot); }
    // The triple's hash with every bit mixed into the low ones, which pick the slot: nearby
    // triples must not land on nearby slots.
    static std::size_t home(const Triple<I>& c)
    {
        std::uint64_t x = TripleHash<I>{}(c);
        x = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCDull;
        x = (x ^ (x >> 33)) * 0xC4CEB9FE1A85EC53ull;
        return static_cast<std::size_t>(x ^ (x >> 33));
    }
    // Slots needed for n triples.
    static std::size_t slots_for(std::size_t n)
    {
        std::size_t size = 1024;
        while (n * 4 > size * 3) size *= 2;
        return size;
    }

    const std::uint32_t* find(const Triple<I>& c) const
    {
        if (count == 0) return nullptr;
        const std::size_t mask = slots.size - 1;
        for (std::size_t i = home(c) & mask;; i = (i + 1) & mask) {
            const Slot& s = slots[i];
            if (s.vertex == NONE) return nullptr;
            if (s.key == c) return &s.vertex;
        }
    }
    void insert(const Triple<I>& c, std::uint32_t vertex)
    {
        if (slots_for(count + 1) > slots.size) {
            Pod<Slot> old = std::move(slots);
            const std::size_t size = slots_for(count + 1);
            std::memset(static_cast<void*>(slots.extend(size)), 0xFF, size * sizeof(Slot));
            for (std::size_t i = 0; i < old.size; ++i)
                if (old[i].vertex != NONE) place(old[i]);
        }
        place({c, vertex});
        ++count;
    }

private:
    void place(const Slot& slot)
    {
        const std::size_t mask = slots.size - 1;
        std::size_t i = home(slot.key) & mask;
        while (slots[i].vertex != NONE) i = (i + 1) & mask;
        slots[i] = slot;
    }
};

// Output vertices: one per distinct written corner triple, in order of first use, with the
// triangles of every face as a fan around its first corner.
template <class I>
struct Vertices {
    Pod<Triple<I>> uniq;                    // written triple of each output vertex
    Pod<std::uint32_t> next;                // older vertex with the same written position index
    Pod<std::uint32_t> head_pos, head_neg;  // newest vertex per position index 1.., -1..
    Spill<I> spill;
    std::vector<std::uint32_t> faces;
    std::uint64_t positions = 0;  // position lines in the file

    std::uint32_t locate = NONE;  // vertex whose first use is sought
    std::uint64_t line = 0;       // line of the face being read, when one is sought

    std::uint32_t add(const Triple<I>& c, std::uint32_t older)
    {
        std::size_t id = uniq.size;
        if (id == locate) throw Located{line};
        if (id >= NONE) throw std::runtime_error("OBJ trop grand : plus de 4294967294 sommets");
        *uniq.extend(1) = c;
        *next.extend(1) = older;
        return static_cast<std::uint32_t>(id);
    }

    std::uint32_t* slot(I v)
    {
        Pod<std::uint32_t>* heads;
        std::uint64_t i;
        if (v > 0) { heads = &head_pos; i = static_cast<std::uint64_t>(v) - 1; }
        else if (v < 0) { heads = &head_neg; i = static_cast<std::uint64_t>(-(v + 1)); }
        else return nullptr;
        if (i < heads->size) return heads->data + i;
        std::uint64_t limit = std::max<std::uint64_t>(2 * positions, positions + FORWARD);
        if (i >= limit) return nullptr;
        std::size_t old = heads->size;
        std::size_t grow = std::max<std::size_t>(i + 1, 2 * old) - old;
        std::memset(heads->extend(grow), 0xFF, grow * sizeof(std::uint32_t));  // NONE
        return heads->data + i;
    }

    std::uint32_t vertex_of(const Triple<I>& c)
    {
        if (std::uint32_t* s = slot(c.v)) {
            unsigned depth = 0;
            for (std::uint32_t v = *s; v != NONE; v = next[v], ++depth) {
                const Triple<I>& u = uniq[v];
                if (u.t == c.t && u.n == c.n) return v;
            }
            if (depth < MAX_CHAIN) {
                if (const std::uint32_t* v = spill.find(c)) return *v;  // the index may have had no slot when first met
                return *s = add(c, *s);
            }
        }
        if (const std::uint32_t* v = spill.find(c)) return *v;
        const std::uint32_t v = add(c, NONE);
        spill.insert(c, v);
        return v;
    }

    // Bytes the arrays hold (the triangles' whole storage).
    std::uint64_t bytes() const
    {
        return uniq.size * sizeof(Triple<I>) + (next.size + head_pos.size + head_neg.size + faces.capacity()) * sizeof(std::uint32_t) +
               spill.bytes();
    }
    // The most that adding piece p can make the arrays grow by: a new vertex and a triangle
    // for each of its corners, the heads grown to their limit, and the copies of growing: the
    // triangles' vector and the spill's slots hold their old and new storage at once.
    std::uint64_t growth_bound(const Piece<I>& p) const
    {
        const std::uint64_t c = p.corners.size;
        const std::uint64_t heads = 2 * (2 * (positions + p.count[K_POS]) + FORWARD) * sizeof(std::uint32_t);
        const std::uint64_t indices = faces.size() + 3 * c;
        const std::uint64_t triangles =
            indices > faces.capacity() ? 2 * std::max<std::uint64_t>(2 * faces.capacity(), indices) * sizeof(std::uint32_t) : 0;
        const std::uint64_t slots = Spill<I>::slots_for(spill.count + c);
        const std::uint64_t spilled = slots > spill.slots.size ? (slots + slots / 2) * sizeof(typename Spill<I>::Slot) : 0;
        return c * (sizeof(Triple<I>) + sizeof(std::uint32_t)) + triangles + spilled + heads;
    }

    // Room for a typical export, from the file's size; reserved pages cost nothing until written.
    void reserve(std::size_t file_bytes)
    {
        uniq.reserve(std::max<std::size_t>(file_bytes / 64, 1024));
        next.reserve(std::max<std::size_t>(file_bytes / 64, 1024));
        faces.reserve(std::max<std::size_t>(file_bytes / 8, 1024));
    }

    // The faces of the next piece, whose first line is `first_line`.
    void add(const Piece<I>& p, std::uint64_t first_line)
    {
        positions += p.count[K_POS];
        const Triple<I>* c = p.corners.data;
        for (std::size_t f = 0; f < p.sizes.size; ++f) {
            if (locate != NONE) line = first_line + p.face_lines[f] - 1;
            const std::uint32_t n = p.sizes[f];
            const std::uint32_t first = vertex_of(c[0]);
            std::uint32_t prev = vertex_of(c[1]);
            for (std::uint32_t j = 2; j < n; ++j) {
                const std::uint32_t cur = vertex_of(c[j]);
                faces.push_back(first);
                faces.push_back(prev);
                faces.push_back(cur);
                prev = cur;
            }
            c += n;
        }
    }
};

// Entry i - 1 for i > 0, count + i for i <= 0; false when outside the list.
template <class I>
inline bool resolve(I i, std::uint64_t count, std::uint64_t& out)
{
    if (i > 0) {
        out = static_cast<std::uint64_t>(i) - 1;
        return out < count;
    }
    std::uint64_t back = std::uint64_t(0) - static_cast<std::uint64_t>(static_cast<std::int64_t>(i));
    if (back == 0 || back > count) return false;
    out = count - back;
    return true;
}

// The entries of one kind across the pieces: entry e is in the last piece whose first entry is
// at most e.
struct Entries {
    std::vector<std::uint64_t> first;
    std::vector<const double*> data;
    int width = 0;
    const double* at(std::uint64_t e) const
    {
        const std::size_t k = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), e) - first.begin()) - 1;
        return data[k] + (e - first[k]) * width;
    }
};

template <class I>
ObjData build(std::string_view text, std::size_t piece, Usage& usage)
{
    // Each piece's faces become vertices while the pieces after it are read.
    std::vector<Piece<I>> list;
    Vertices<I> r;
    r.reserve(text.size());
    std::uint64_t count[3] = {0, 0, 0};
    std::vector<ShortLine> shorts;
    Entries all[3];
    read_pieces<I>(text, piece, false, list, &usage, [&](std::size_t k, std::uint64_t first_line) {
        Piece<I>& p = list[k];
        common::check_stop();
        const std::uint64_t before = r.bytes(), bound = r.growth_bound(p);
        usage.add(bound);
        r.add(p, first_line);
        usage.sub(bound);
        usage.add(r.bytes() - before);
        p.drop_faces();
        for (ShortLine s : p.shorts) {
            s.entry += count[s.kind];
            s.line += first_line - 1;
            shorts.push_back(s);
        }
        const Pod<double>* lists[3] = {&p.pos, &p.tex, &p.nrm};
        for (int kind = 0; kind < 3; ++kind) {
            all[kind].first.push_back(count[kind]);
            all[kind].data.push_back(lists[kind]->data);
            all[kind].width = WANT[kind];
            count[kind] += p.count[kind];
        }
    });
    ObjData d;
    if (r.faces.empty()) return d;

    // The written triples are all that is needed from here on.
    std::size_t k = r.uniq.size;
    const std::uint64_t held = r.bytes();
    r.next.release();
    r.head_pos.release();
    r.head_neg.release();
    r.spill = {};
    usage.sub(held - r.bytes());

    bool any_t = false, all_n = true;
    for (std::size_t v = 0; v < k; ++v) {
        any_t |= r.uniq[v].t != 0;
        all_n &= r.uniq[v].n != 0;
    }
    d.has_uv = count[K_TEX] > 0 && any_t;
    d.has_normals = count[K_NRM] > 0 && all_n;

    // Short lines by entry, for the kinds that have some.
    std::vector<std::uint32_t> short_of[3];
    for (std::size_t i = 0; i < shorts.size(); ++i) {
        const ShortLine& s = shorts[i];
        if (short_of[s.kind].empty()) short_of[s.kind].assign(count[s.kind], NONE);
        short_of[s.kind][s.entry] = static_cast<std::uint32_t>(std::min<std::size_t>(i, NONE - 1));
    }

    auto fail_vertex = [&](std::size_t v, const std::string& what) {
        // Read again, noting the line of every face, up to the face that makes vertex v.
        std::uint64_t line = 0;
        try {
            std::vector<Piece<I>> again;
            Vertices<I> seek;
            seek.locate = static_cast<std::uint32_t>(v);
            read_pieces<I>(text, piece, true, again, &usage,
                           [&](std::size_t j, std::uint64_t first_line) { seek.add(again[j], first_line); });
        } catch (const Located& l) {
            line = l.line;
        }
        if (line == 0) throw std::runtime_error("OBJ invalide : " + what);
        fail_line(line, what);
    };
    // The entry of `kind` named by `index` for vertex v, checked.
    auto entry = [&](std::size_t v, Kind kind, I index) -> const double* {
        std::uint64_t e = 0;
        std::uint64_t n = count[kind];
        if (!resolve(index, n, e))
            fail_vertex(v, std::string("indice ") + INDEX_NAME[kind] + " " + std::to_string(index) +
                               " hors limites (le fichier a " + std::to_string(n) + " " +
                               COUNT_NAME[kind][n > 1] + ")");
        if (!short_of[kind].empty() && short_of[kind][e] != NONE) {
            const ShortLine& s = shorts[short_of[kind][e]];
            fail_line(s.line, std::string(SHORT_NAME[kind]) + " (" + std::to_string(s.count) + " " +
                                  (s.count > 1 ? "nombres" : "nombre") + " au lieu de " +
                                  std::to_string(WANT[kind]) + ")");
        }
        return all[kind].at(e);
    };

    // Gathered in slices on all cores; a failure is that of the first vertex in order.
    static constexpr double ZERO[2] = {0.0, 0.0};  // texture coordinate of a corner without one
    usage.add(k * (3 + (d.has_uv ? 2 : 0) + (d.has_normals ? 3 : 0)) * sizeof(double));
    d.vertices.resize(3 * k);
    if (d.has_uv) d.uv.resize(2 * k);
    if (d.has_normals) d.normals.resize(3 * k);
    common::parallel_slices(k, 1 << 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t v = begin; v < end; ++v) {
            const Triple<I>& c = r.uniq[v];
            std::memcpy(&d.vertices[3 * v], entry(v, K_POS, c.v), 3 * sizeof(double));
            if (d.has_uv) std::memcpy(&d.uv[2 * v], c.t != 0 ? entry(v, K_TEX, c.t) : ZERO, 2 * sizeof(double));
            if (d.has_normals) std::memcpy(&d.normals[3 * v], entry(v, K_NRM, c.n), 3 * sizeof(double));
        }
    });
    d.faces = std::move(r.faces);
    return d;
}

}  // namespace

// Bytes of arrays per byte of text claimed ahead, waiting for room: what an ordinary file
// takes while it is read. The claim grows past it as the arrays do.
constexpr std::uint64_t OBJ_MEMORY_FACTOR = 3;

ObjData _parse_obj(const fs::path& path, std::size_t piece)
{
    const common::MappedFile file(path);
    if (!file.opened)
        throw std::runtime_error("Impossible d'ouvrir le fichier OBJ " + path.string() + " : " +
                                 common::errno_text(file.error));
    if (file.error)
        throw std::runtime_error("Lecture impossible du fichier OBJ " + path.string() + " : " +
                                 common::errno_text(file.error));
    Usage usage;
    usage.what = "la lecture d'un OBJ de " + common::size_text(file.bytes().size());
    std::uint64_t ahead = std::uint64_t(file.bytes().size()) * OBJ_MEMORY_FACTOR;
    ObjData d;
    // Read side by side with other big files, a reader may find the rest of the budget taken:
    // it lets go of its arrays and its claim, waits for what it had reached with a claim of its
    // own, and reads the file again from there, a few times at most. A worker that holds other
    // memory cannot wait (the others may wait for it): it fails there.
    for (int attempt = 0;; ++attempt) {
        usage.claim = common::MemoryClaim(ahead, usage.what);
        // The mapped text counts too: its pages stay resident while the file is read.
        usage.used = file.bytes().size();
        try {
            try {
                d = build<std::int32_t>(file.bytes(), piece, usage);
            } catch (const WideIndex&) {
                usage.used = file.bytes().size();
                d = build<std::int64_t>(file.bytes(), piece, usage);
            }
            break;
        } catch (const LineError& e) {
            fail_line(e.line, e.what);
        } catch (const common::BudgetBusy& e) {
            usage.claim = common::MemoryClaim();
            if (attempt == 3 || common::memory_held()) throw;
            ahead = std::max(ahead, e.bytes);
        }
    }
    // What the result holds stays claimed as long as it lives.
    d.claim = std::move(usage.claim);
    d.claim.shrink_to(d.bytes());
    return d;
}

ObjHead _read_obj_head(const fs::path& path, std::uint64_t last_line)
{
    // White space as in Unicode text, the separators \x1c-\x1f included.
    static const common::Regex BLEND(R"(OBJ File:[\s\x1c-\x1f]*'([^']*)')");
    ObjHead head;
    FilePtr f = open_file(path);
    if (!f) return head;
    std::uint64_t number = 0;
    for_each_block(f.get(), std::size_t(1) << 16, [&](const char* p, const char* end) {
        while (p < end) {
            if (number > last_line) return false;
            const char* e = p;
            while (cls(e) != C_EOL) ++e;
            std::string_view line(p, static_cast<std::size_t>(e - p));
            if (line.starts_with('#') && line.find("OBJ File:") != std::string_view::npos) {
                std::string text = common::latin1_to_utf8(line);
                if (auto m = BLEND.search(text); m && !m->group(1).empty()) head.blend = std::string(m->group(1));
            } else if (line.starts_with("mtllib ")) {
                head.mtllibs.push_back(common::trim(common::latin1_to_utf8(line.substr(7))));
            } else if (line.starts_with("o ") || line.starts_with("g ")) {
                head.objects.push_back(common::trim(common::latin1_to_utf8(line.substr(2))));
            }
            p = next_line(p);
            ++number;
        }
        return true;
    });
    return head;
}

ObjMeta _obj_meta(const fs::path& path)
{
    constexpr std::uint64_t LAST_LINE = 3000;  // 0-based number of the last line examined
    ObjHead head = _read_obj_head(path, LAST_LINE);
    ObjMeta meta;
    meta.blend = std::move(head.blend);
    for (std::string& name : head.mtllibs)
        if (!name.empty() && std::find(meta.mtllibs.begin(), meta.mtllibs.end(), name) == meta.mtllibs.end())
            meta.mtllibs.push_back(std::move(name));
    return meta;
}

std::optional<std::string> _find(const fs::path& folder, const std::string& base)
{
    for (const char* ext : {"png", "jpg", "jpeg", "webp"}) {
        std::string name = base + "." + ext;
        std::error_code ec;
        if (fs::is_regular_file(folder / name, ec)) return name;
    }
    return std::nullopt;
}

}  // namespace pipeline
