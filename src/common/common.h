// Shared pieces used by every subsystem: JSON output, names, files, ZIP, HTTP, regex,
// staged failures (reports: report.h). Nothing here knows about Qt.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/report.h"

typedef struct zip zip_t;
typedef struct pcre2_real_code_8 pcre2_code_8;
struct evp_md_ctx_st;

namespace common {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// ---- failures -----------------------------------------------------------------------

// The stages of a model: its downloads, its conversion; and, for the live activity, its end.
enum class Stage { download, convert, finished };

// A failure of one model, tagged with the stage it happened at (download or convert).
struct StagedFailure : std::runtime_error {
    Stage stage;
    StagedFailure(const std::string& message, Stage stage_) : std::runtime_error(message), stage(stage_) {}
};

// A stage as messages say it: "téléchargement", "conversion".
inline const char* stage_word(Stage stage) { return stage == Stage::convert ? "conversion" : "téléchargement"; }

// ---- stopping a job -----------------------------------------------------------------

// A job's stop request: set from any thread, or from a signal handler (the flag is lock-free),
// and read by the job at its check points (between models, pieces and images, in every
// transfer, in long conversions), so that it stops within about a second.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
StopFlag make_stop_flag();

// What a stopped job throws up to its caller, which says "Annulé". Whatever the job made is
// removed on the way (partial downloads, spool folders, the ZIP being written); an older ZIP
// of the same name stays as it was.
struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("Annulé") {}
};

// Makes `flag` the stop flag of the job running on this thread while the object lives (a null
// flag leaves the current one). The workers of run_ordered and parallel_for take the flag of
// the thread that started them, so a job's flag reaches every thread working for it without
// being passed down through every call.
struct StopScope {
    explicit StopScope(StopFlag flag);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;
    StopFlag previous;
};

// The flag of the job on this thread (null outside a job).
StopFlag current_stop();

// Whether the job on this thread has been asked to stop.
bool stop_requested();

// Throws Cancelled when the job on this thread has been asked to stop. Called at the check
// points, and in every handler that turns a failure into something else, since a stopped job
// makes its transfers fail.
void check_stop();

// Whether a process of that id is running (another user's included).
bool process_alive(long pid);

// ---- live activity ----------------------------------------------------------------

// What each model of a running job is doing right now. The job's reports come in model order
// and so say nothing of the models running ahead; this says, for a window that shows every
// running model with its stage and the bytes it has received.
struct Activity {
    int model = 0;                   // the model's index in the job
    std::string label;               // and its label
    Stage stage = Stage::download;
    std::int64_t bytes = 0;          // received by its downloads so far
    std::int64_t current = 0;        // of which by its transfer under way
    std::int64_t expected = 0;       // that transfer's size, when the server said; else 0
};
// Called on the job's worker threads, at most about ten times a second per model.
using ActivitySink = std::function<void(const Activity&)>;

// Makes `sink` the activity sink of the job on this thread while it lives.
struct ActivityScope {
    explicit ActivityScope(ActivitySink sink);
    ~ActivityScope();
    ActivityScope(const ActivityScope&) = delete;
    ActivityScope& operator=(const ActivityScope&) = delete;
    ActivitySink previous;
};
ActivitySink current_activity_sink();

// While it lives, what this thread does counts for model `index` of the job whose sink is
// given (none: nothing is told); its end tells the model finished.
struct ModelActivity {
    ModelActivity(const ActivitySink& sink, int index, std::string label);
    ~ModelActivity();
    ModelActivity(const ModelActivity&) = delete;
    ModelActivity& operator=(const ModelActivity&) = delete;
};
// The model on this thread enters `stage`.
void note_stage(Stage stage);
// The transfer under way on this thread has received `now` bytes of `total` (0: unknown).
void note_transfer(std::int64_t now, std::int64_t total);

// ---- worker pool ------------------------------------------------------------------

// Processors this process may run on: those of its affinity mask, no more than its cgroup's
// CPU quota allows (cpu.max of its cgroup and of every cgroup above it); at least 1.
int usable_cpus();
// The quota part: the smallest ceil(quota / period) of the cpu.max files from `cgroup_root`
// down to the cgroup named by `self_cgroup` (the text of /proc/self/cgroup); none when no
// level caps it or the process is in no cgroup v2.
std::optional<int> _cpu_quota(const fs::path& cgroup_root, std::string_view self_cgroup);

// Calls fn(i) for every i in [0, n) on the threads of the process's one pool, the calling
// thread helping. The pool is started when work first needs it and sized from usable_cpus():
// compute work (threads = 0) has at most usable_cpus() - 1 pool threads on it at once, all
// such batches together, besides the threads that made them; so a batch made inside another
// batch's call shares the same threads instead of starting more. Work that mostly waits (the
// models in flight, threads > 0) has up to `threads` pool threads, started when missing.
// A call that throws is kept for wait(); the calls run under the stop flag of the thread that
// made the batch. The destructor hands out nothing more and waits for the calls running.
class Batch {
public:
    Batch(std::size_t n, std::function<void(std::size_t)> fn, int threads = 0);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Returns once fn(i) has returned, running calls no thread has taken yet on this thread
    // meanwhile; rethrows what fn(i) threw. Returns at once for a call that will never run.
    void wait(std::size_t i);
    // wait(i) for every i; then rethrows the failure of the lowest failing index.
    void wait_all();
    // Runs fn(i) on this thread when it is the next call, no thread has taken it and fewer
    // than `threads` are on the batch (this one then counts among them).
    bool run_here(std::size_t i);
    // Hands out nothing more.
    void close();
    struct State;

private:
    std::unique_ptr<State> s_;
};

// Workers to use: `requested` when positive, else DEFAULT_JOBS; never more than MAX_JOBS.
int job_count(int requested);

// One task: its index, and the reporter through which it speaks.
using OrderedTask = std::function<void(std::size_t index, const Reporter& report)>;

// Runs task(i) for every i in [0, n) on up to `workers` threads of the pool (one worker: on the
// calling thread). What the tasks report reaches `sink` on the calling thread in index order: every
// message of task 0, then of task 1, and so on, each task's as soon as the tasks before it
// have ended; so the sequence is the same whatever the number of workers. A failure (a task
// that throws, or the sink) stops handing out tasks; once the running ones have ended it is
// rethrown, after the messages of the tasks before it, as one worker would have done.
// Once the job is stopped, a task about to start throws Cancelled instead.
void run_ordered(std::size_t n, int workers, const OrderedTask& task, const Reporter& sink);

// Runs fn(i) for every i in [0, n) on the pool's compute share, the calling thread among them:
// the pieces of one big piece of work. Every index runs even when one throws; once all have ended
// the failure of the lowest failing index is rethrown. Once the job is stopped, an index
// about to run throws Cancelled instead.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn);

// The same over [0, n) cut into slices of `slice` items: fn(begin, end) for each slice.
inline void parallel_slices(std::size_t n, std::size_t slice, const std::function<void(std::size_t, std::size_t)>& fn)
{
    parallel_for((n + slice - 1) / slice, [&](std::size_t i) { fn(i * slice, std::min(n, (i + 1) * slice)); });
}

// ---- memory -----------------------------------------------------------------------

// Blocks of this size or more for the big arrays (RawVector, Bytes) are placed on a huge page
// boundary, rounded up to whole huge pages and advised to use them.
constexpr std::size_t HUGE_PAGES_FROM = std::size_t(2) << 20;
// Advises the pages of [p, p + n) to be huge pages, when n is large enough (a hint).
void advise_huge_pages(void* p, std::size_t n);
// Makes the whole pages inside [p, p + n) ready for writing in one call, instead of one page
// fault per page on first write (a hint: a buffer about to be written from start to end).
void prefault(void* p, std::size_t n);
// For the programs, as a job reports its models: what the allocator keeps free after a model
// goes back to the system when the count of models done moves (at most twice a second), so a
// long export's memory follows the models in flight, not the number done. Any thread.
class MemoryTrim {
public:
    void after(int done);

private:
    std::mutex mutex_;
    int done_ = -1;
    std::chrono::steady_clock::time_point at_{};
};
// A block of n bytes on huge pages, as above; throws std::bad_alloc. Freed by free_big.
void* allocate_big(std::size_t n);
void free_big(void* p) noexcept;

// The standard allocator, except that elements added by resize() without a value are left
// uninitialised (plain types), and that big blocks go on huge pages: for big arrays written
// whole right after they are sized. Nothing else in the program is placed this way.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    static bool big(std::size_t n) { return n >= HUGE_PAGES_FROM / sizeof(T); }
    T* allocate(std::size_t n)
    {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        return big(n) ? static_cast<T*>(allocate_big(n * sizeof(T))) : std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (big(n)) free_big(p);
        else std::allocator<T>::deallocate(p, n);
    }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) { ::new (static_cast<void*>(p)) U; }
    template <class U, class... A>
    void construct(U* p, A&&... a) { ::new (static_cast<void*>(p)) U(std::forward<A>(a)...); }
};
template <class T>
using RawVector = std::vector<T, UninitAllocator<T>>;

// A file image built in place: sized without being cleared, every byte written after.
struct Bytes : RawVector<char> {
    using RawVector<char>::RawVector;
    operator std::string_view() const { return {data(), size()}; }
};

// ---- memory budget ----------------------------------------------------------------

// The big buffers of a job (decoded images, decompressed bundle data, bodies held in memory)
// share one budget, whatever the number of workers: a claim that does not fit in what is left
// waits until other claims are released; one larger than the whole budget fails at once.
// A worker that already holds a claim never waits for a further one (it takes it over the
// budget), so two workers cannot wait on each other.
// The budget is the process's, shared by all its jobs; its size is the one of the program's
// configuration, which the program applies once it has read it (use_memory_budget). Default:
// 1.5 GiB, or half the machine's memory when that is less.
std::uint64_t memory_budget();
void use_memory_budget(const Config& config);  // its memory_budget; 0: the default
std::uint64_t memory_claimed();               // bytes claimed now, all workers together
std::size_t memory_waiting();                 // workers waiting for room now
bool memory_held();                           // whether the calling thread holds a claim now

// "1,5 Go", "64 Mo", "12 Ko": a size for messages.
std::string size_text(std::uint64_t bytes);

// Bytes of the budget held for one buffer, released when the claim dies. `what` names the
// buffer in the failure "Mémoire insuffisante : {what} demande {n}, au-delà du budget de {b}".
// A growth that would fit in the budget but not in what the other claims leave now.
struct BudgetBusy : std::runtime_error {
    std::uint64_t bytes;  // the whole claim the growth asked for
    BudgetBusy(const std::string& message, std::uint64_t bytes_) : std::runtime_error(message), bytes(bytes_) {}
};

class MemoryClaim {
public:
    MemoryClaim() = default;
    MemoryClaim(std::uint64_t bytes, const std::string& what);  // may wait; throws std::runtime_error
    ~MemoryClaim();
    MemoryClaim(MemoryClaim&& other) noexcept;
    MemoryClaim& operator=(MemoryClaim&& other) noexcept;
    MemoryClaim(const MemoryClaim&) = delete;
    MemoryClaim& operator=(const MemoryClaim&) = delete;
    // Grows the claim to `bytes` in all as a buffer fills (never waits); throws when `bytes`
    // alone exceeds the budget.
    void grow_to(std::uint64_t bytes, const std::string& what) { grow(bytes, what, false); }
    // The same, for a reader whose arrays grow as it goes: fails, rather than going over the
    // budget, when the other claims leave no room for the growth ("… au-delà de ce qui reste
    // du budget de {b}"), so that several big readers side by side cannot exhaust the machine.
    // Throws BudgetBusy then: a reader that can let go of what it holds may wait for that much
    // with a fresh claim and start again.
    void grow_within(std::uint64_t bytes, const std::string& what) { grow(bytes, what, true); }
    // Gives back what is above `bytes`, once part of the memory is freed.
    void shrink_to(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }

private:
    void grow(std::uint64_t bytes, const std::string& what, bool within);
    std::uint64_t bytes_ = 0;
    std::thread::id owner_;  // the worker it counts against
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

// Largest mod or save read (the files a user names): far above any real one.
constexpr std::uintmax_t MAX_MOD_FILE = std::uintmax_t(256) << 20;

// Reads a UTF-8 JSON file (member order kept); with `max_bytes`, only a regular file (links
// followed) of at most that size, as read_regular_file. Throws std::runtime_error with a
// French message naming the file on a read failure, or "Fichier JSON illisible : ligne L,
// colonne C ({path})" on a parse failure.
json read_json_file(const fs::path& path, std::uintmax_t max_bytes = 0);

// Parses JSON text; throws std::runtime_error "JSON illisible : ligne L, colonne C", or the
// file's message of read_json_file when the text is the content of `file`.
// Both readers take time linear in the text and any nesting depth; an escape of a lone
// UTF-16 surrogate reads as U+FFFD. The tree being built is claimed in the memory budget as
// it grows: one that would pass the whole budget fails with the budget's message.
json parse_json(std::string_view text, const fs::path& file = {});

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

// Every letter lower-cased by the Unicode case mapping, context rules aside ("ÉLITE" -> "élite",
// "İ" -> "i" and a combining dot above); bytes that are not UTF-8 are kept.
std::string lower_text(std::string_view text);

// Each byte as one character (ISO-8859-1) re-encoded as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// A text from outside (a file, a server, a catalogue) made fit for a message: every control
// character, a NUL included, is written \xNN, so that nothing after it is cut off or hidden
// when the message goes through a C string. Other bytes are kept.
std::string printable(std::string_view utf8);

// ---- files and folders --------------------------------------------------------------

// A failure of the machine rather than of one item (the disk is full, the work folder cannot
// be written): the job ends at once instead of failing every item in turn.
struct LocalFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The system's reason for an errno: our own French words for the failures a user meets
// (permission, missing file or folder, disk full, read-only...), the system's for the rest.
std::string errno_text(int err);
std::string errno_text(const std::error_code& ec);

// Whole file as bytes; throws std::runtime_error with a French message naming the file.
std::string read_file(const fs::path& path);

// A regular file (links followed) of at most `max_bytes` bytes, whole. Anything else (a
// FIFO, a device, a folder, a larger file) throws std::runtime_error with a French message
// naming the file, without waiting and without reading past the bound.
std::string read_regular_file(const fs::path& path, std::uintmax_t max_bytes);

// Creates or replaces the file with `bytes`; throws LocalFailure on failure.
void write_file(const fs::path& path, std::string_view bytes);

// Writes all of `bytes` to the descriptor, through short writes and interruptions; 0, or the
// errno of the failure.
int write_all(int fd, std::string_view bytes);

// A file's bytes mapped read-only, read without a copy (nothing mapped for an empty file).
// On failure `error` holds errno and `opened` says whether the file could be opened: the
// caller words the message.
struct MappedFile {
    explicit MappedFile(const fs::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }
    int error = 0;
    bool opened = false;

private:
    int fd_ = -1;
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// A new empty folder "<prefix>XXXXXX" in the configuration's temp_dir.
fs::path make_temp_dir(const Config& config, const std::string& prefix = "tts_");

// Folder holding forceorg_catalogue.json and rw_units.json: the configuration's data_dir,
// else "../share/tesselbox" beside the binary (installed), else "data" beside it (build tree).
fs::path data_dir(const Config& config);

// Where a data file (forceorg_catalogue.json, rw_units.json) is read from: the
// configuration's data_dir when set; else its user_data_dir when the file is there; else
// data_dir().
fs::path data_file(const std::string& name, const Config& config);

// Where the program writes a data file it builds (the local catalogue), so that data_file()
// reads it back: the configuration's data_dir when set, else its user_data_dir.
fs::path data_file_to_write(const std::string& name, const Config& config);

// Writes a temporary file beside `path`, then renames it over `path`: a reader sees the old
// file or the new one, never a part; on failure the old file is untouched. Creates the folder.
void write_file_atomic(const fs::path& path, std::string_view bytes);

// ---- ZIP ----------------------------------------------------------------------------

// Deflate level of every entry (igzip's scale, 0 to 3): GLB payloads and images barely
// compress, so speed wins; 2 packs tighter than 1 at the same speed.
constexpr int ZIP_DEFLATE_LEVEL = 2;

// An entry's data deflated ahead of time, on any thread, with what the archive records of
// it. The raw deflate stream is the pieces of `data` one after the other, or the content of
// `file` when it was spooled to disk.
struct Deflated {
    std::uint32_t crc = 0;        // CRC-32 of the original bytes
    std::uint64_t size = 0;       // original size
    std::uint64_t comp_size = 0;  // size of the deflate stream
    std::vector<Bytes> data;
    fs::path file;
};

// Deflates bytes at ZIP_DEFLATE_LEVEL, big ones on several cores. Throws std::runtime_error.
Deflated deflate(std::string_view bytes);

// The same for the bytes of the file `src`, read through a memory map.
Deflated deflate_file(const fs::path& src);

// A zlib stream (with its header and Adler-32 check) appended to `out` as its input arrives, for
// the image data of a PNG: the same image always gives the same bytes. add(.., true) ends it.
class ZlibWriter {
public:
    explicit ZlibWriter(std::string& out);
    ~ZlibWriter();
    ZlibWriter(const ZlibWriter&) = delete;
    ZlibWriter& operator=(const ZlibWriter&) = delete;
    void add(std::string_view in, bool last);

    struct State;

private:
    std::unique_ptr<State> s;
    std::string& out;
};

// CRC-32 (as in ZIP, gzip and PNG) of `bytes`, continuing from `crc`.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

// A new folder "<prefix><process id>_XXXXXX" in the configuration's temp_dir, removed with its
// contents when the object dies. Folders of the same prefix left by a process that is gone
// (killed) are removed on the way.
struct TempFolder {
    fs::path dir;
    TempFolder(const std::string& prefix, const Config& config);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
};

// Bytes of deflated entries a job keeps in memory while they wait for their archive.
constexpr std::uint64_t SPOOL_MEMORY = std::uint64_t(64) << 20;

// Deflated entries waiting for their archive, which libzip only writes on close: kept in
// memory while they fit in `budget` bytes together, the others in files of a temporary
// folder, so memory does not grow with the number of entries. keep() may be called from any
// thread, with a name unique in the spool.
struct Spool {
    Spool(const std::string& prefix, const Config& config, std::uint64_t budget = SPOOL_MEMORY);
    void keep(Deflated& d, const std::string& name);  // throws std::runtime_error
    TempFolder folder;
    std::uint64_t budget;
    std::atomic<std::uint64_t> held{0};
};

// A ZIP written in one pass, entries in the order added, each deflate-compressed and dated
// 2010-01-01 00:00 (not the time of writing: the same entries give the same bytes). Data is
// read when the archive is closed: add_file compresses its file then, one at a time.
// The archive is written as a new hidden file ".<name>.part-<process id>.XXXXXX" beside
// `path` (created exclusively: never an existing file, never through a link; mode 0666 less
// the umask), libzip adding its own temporary file "<part>.YYYYYY" while it writes, and
// renamed to `path` when close() succeeds: an older file is only replaced then. A writer
// destroyed without close(), a failed close() and a stopped job remove what was written.
// Part files and links of this user that a process now gone left in the folder (a killed
// run) are removed when a writer opens, never what a link points at.
class ZipWriter {
public:
    explicit ZipWriter(const fs::path& path);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    void add_bytes(const std::string& name, std::string_view bytes);
    void add_file(const std::string& name, const fs::path& file);
    void add_deflated(const std::string& name, Deflated stream);  // stored as is
    void close();

private:
    void add_raw(const std::string& name, void* entry);
    void drop_part();
    zip_t* zip_ = nullptr;
    fs::path path_;
    fs::path part_;  // empty once renamed to path_ or removed
};

// ---- HTTP ---------------------------------------------------------------------------

// Size ceilings of downloads, by kind: past them a download fails with "Fichier trop
// volumineux (plus de …)". No real file comes near them.
constexpr std::uint64_t MAX_MESH_DOWNLOAD = std::uint64_t(256) << 20;    // OBJ meshes
constexpr std::uint64_t MAX_IMAGE_DOWNLOAD = std::uint64_t(128) << 20;   // textures, skyboxes, mats
constexpr std::uint64_t MAX_BUNDLE_DOWNLOAD = std::uint64_t(512) << 20;  // asset bundles
constexpr std::uint64_t MAX_OTHER_DOWNLOAD = std::uint64_t(256) << 20;   // listings, saves, mods

// A failed request. `status` is the HTTP status when one caused the failure, else 0.
// `permanent`: asking again cannot help (404, 410, a body over its size ceiling, a body that
// cannot be what the file must be); other failures (time-outs, resets, 5xx, 429) may pass.
// `unreachable`: the server or the way to it failed (refused, name unknown, time-out, a
// transfer broken or stalled, a 5xx), so a copy kept earlier may stand in for the answer.
struct HttpError : std::runtime_error {
    long status = 0;
    bool permanent = false;
    bool unreachable = false;
    HttpError(const std::string& message, long status_, bool permanent_ = false)
        : std::runtime_error(message),
          status(status_),
          permanent(permanent_ || status_ == 404 || status_ == 410),
          unreachable(status_ >= 500 && status_ <= 599)
    {
    }
};

// GET `url` (http or https only, also across redirects) with "User-Agent: Mozilla/5.0";
// redirects followed; the whole body in memory, grown as it arrives and counted in the
// memory budget. A body longer than `max_bytes` (claimed by its Content-Length or actually
// sent) fails the request. The time-out bounds connecting and each wait for data; a body
// slower than HTTP_FLOOR_RATE on average since its first byte (once the time-out has passed)
// fails too, so no server can keep it alive for ever; the time-out is the configuration's
// http_timeout. `claim`, when given, takes over the body's share of the budget (else it
// is given back on return). Throws HttpError.
// `exchange`, when given, adds its request headers and receives what the answer said: with
// a conditional request, a 304 answer is no failure (status 304, nothing received).
struct HttpExchange {
    std::vector<std::pair<std::string, std::string>> request_headers;  // e.g. If-None-Match
    long status = 0;                                                   // of the final answer
    std::string final_url;                                             // after the redirects
    std::vector<std::pair<std::string, std::string>> headers;          // of the final answer, names lower case
    std::string header(std::string_view name) const;                  // values joined with ", "; "" when absent
};
std::string http_get(const std::string& url, const Config& config, std::uint64_t max_bytes = MAX_OTHER_DOWNLOAD,
                     MemoryClaim* claim = nullptr, HttpExchange* exchange = nullptr);

// The same GET, its body written into the file at `path` (created or replaced) as it
// arrives; gives the body's first HTTP_HEAD_BYTES bytes. On failure the file may hold part
// of the body: the caller removes it. Throws HttpError, or LocalFailure when the file
// cannot be written.
constexpr std::size_t HTTP_HEAD_BYTES = 1024;
std::string http_get_to_file(const std::string& url, const fs::path& path, const Config& config,
                             std::uint64_t max_bytes = MAX_OTHER_DOWNLOAD, HttpExchange* exchange = nullptr);

// A stopped job (check_stop) ends a request at once, or within about a second while it waits
// for the server, with Cancelled.

// Bytes a second below which a transfer is given up: judged over the whole body (bytes
// received since its first one against the time since), once the time-out has passed, so
// that bursts between long pauses do not keep a drip alive. A body that stops coming for
// the time-out fails too.
constexpr long HTTP_FLOOR_RATE = 1024;

// A host that stops answering at all (a connection or a first byte that does not come within
// the time-out) twice since the job began is unreachable: further requests to it fail at once
// with "{host} : hôte injoignable". It is known by its name and port and by the address
// actually connected to, redirects included; a slow transfer does not count against it.
// A job starts with forget_dead_hosts().
void forget_dead_hosts();

// Redirects are followed only to public addresses, unless the address asked for was itself
// private or loopback. Whether an IPv4 or IPv6 address (text) is loopback, private, link-local
// or otherwise not public.
bool is_private_address(const std::string& ip);

// ---- content cache --------------------------------------------------------------------
// Downloaded bodies and converted models kept between runs, in one folder shared by every job
// and process (the configuration's cache_dir). Bodies are kept under the URL asked for with
// what the answer said of its freshness, and reused as a browser does:
// fresh (max-age, Expires, or a tenth of the age Last-Modified gives, a week at most) without
// any request; stale after a conditional request answered 304; "no-store" never kept; the
// CDN's user-content URLs (/ugc/<id>/<hash>/) name their content and are always fresh.
// Failures are never kept. Every entry is checked against its SHA-256 when read: a damaged one
// is dropped and fetched again. Entries appear by atomic renames, so a process killed at any
// point leaves the cache consistent and two processes can share it. Past its size limit the
// least recently used entries go.

// The folder in use: the configuration's, "" when the cache is off (no folder, or no_cache).
fs::path cache_dir(const Config& config);

// "500M", "2G", "1.5G", "300" (Mo), "0" -> bytes; nothing when it cannot be read.
std::optional<std::uint64_t> parse_size(std::string_view text);

// Where a body came from: the network, the cache without asking, the cache confirmed by a
// 304, or the cache past its freshness because the server could not be reached.
enum class BodyOrigin { network, cache, revalidated, stale };

// GET through the cache into the file at `path` (created or replaced); gives the body's first
// HTTP_HEAD_BYTES bytes. Failures as http_get_to_file, but for one whose server cannot be
// reached (HttpError::unreachable) while the cache keeps a stale body that the server did not
// forbid using so (must-revalidate, no-cache): that body is given, its origin `stale`.
std::string cached_get_to_file(const std::string& url, const fs::path& path, std::uint64_t max_bytes,
                               const Config& config, BodyOrigin* origin = nullptr);
// The same into memory (claim as http_get).
std::string cached_get(const std::string& url, std::uint64_t max_bytes, const Config& config,
                       MemoryClaim* claim = nullptr, BodyOrigin* origin = nullptr);

// Forgets what the cache keeps of a URL: a body that answered 200 but is unusable (a text page
// for an image) is a failure, and failures are not kept.
void cache_forget(const std::string& url, const Config& config);

// The SHA-256 of the body the cache keeps for `url` when it may be used without asking (still
// fresh, or under a URL that names its content); nothing otherwise. Reads no body and sends
// nothing: what was made of that body may be taken in its place.
std::optional<std::string> cache_fresh_blob(const std::string& url, const Config& config);

// Converted models: bytes kept under a key the caller makes of everything that shapes them,
// with a small record of their own. Nothing when the cache is off, has no such entry, or the
// entry is damaged (then dropped). Two shelves: conversions, by the bytes of their inputs,
// and whole models, by their URLs and the bodies kept for them (found before any download).
enum class ResultShelf { conversion, model };
struct CachedResult {
    std::string bytes;
    json record;
};
std::optional<CachedResult> cache_load_result(const std::string& key, const Config& config,
                                             ResultShelf shelf = ResultShelf::conversion);
void cache_store_result(const std::string& key, std::string_view bytes, const json& record, const Config& config,
                        ResultShelf shelf = ResultShelf::conversion);  // never fails

// What the cache holds: bodies, converted results, bytes in all.
struct CacheStats {
    std::uint64_t bodies = 0, results = 0, bytes = 0;
};
CacheStats cache_stats(const fs::path& dir);
// Removes every entry; throws std::runtime_error with a French message on failure.
void clear_cache(const fs::path& dir);
// Drops the least recently used entries until the cache fits the configuration's limit (done
// by the jobs as they store entries and when they end; never fails).
void trim_cache(const Config& config);

// SHA-256 of bytes, given in lower-case hex; Sha256 for data that comes in pieces.
std::string sha256_hex(std::string_view bytes);
struct Sha256 {
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256& add(std::string_view bytes);
    std::string hex();  // once, at the end

private:
    evp_md_ctx_st* ctx;
};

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
