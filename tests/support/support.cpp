/*
 * Supplies what tests need around the code they check: scratch folders, a loopback HTTP server,
 * ZIP and GLB bytes, child processes and environment settings. A static object points the cache
 * variables at a scratch folder, and commands started here inherit them through fork. Commands go
 * one of two ways: spawn_command sends output to temporary files that wait_command reads back and
 * removes, while run_on_terminal drains a pseudo-terminal as the child writes. The server's
 * pre-routing handler runs on the server's threads, so its counts and log share one mutex with the
 * test's readers.
 */
#include "support/support.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <zip.h>

namespace testing_support {

namespace {

// No test reads or fills the user's cache: see CacheGuard.
struct ScratchCache {
    // As a member it is built before the constructor body exports its path, and its folder goes
    // when the program's statics are destroyed.
    TempDir dir;
    ScratchCache()
    {
        setenv("XDG_CACHE_HOME", dir.path.c_str(), 1);
        setenv("TESSELBOX_NO_CACHE", "1", 1);
    }
} scratch_cache;

}  // namespace

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the six X's in place,
    // so `templ` then holds the real path.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/tesselbox_test_XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path = templ;
}

TempDir::~TempDir()
{
    // With an error_code a failed removal is ignored; an exception leaving a destructor would end
    // the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
}

TestServer::TestServer()
{
    // Counted before the route runs: a logger runs only after the answer is sent, so a client
    // could read the counts before they include its own request.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        int n = 0;
        {
            // The lock ends with this block, before the pause below, so a delayed request holds up
            // neither the others nor hits() and log().
            std::lock_guard lock(mutex_);
            n = ++hits_[req.path];
            log_.push_back(req.path);
        }
        // The request's number is hashed with its path, so "/a#1" and "/a#2" may pause
        // differently. With max_ms 50 the pause is 0 to 49 ms; with 0 there is none.
        if (const int max_ms = shuffle_ms_; max_ms > 0)
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::hash<std::string>{}(req.path + "#" + std::to_string(n)) % unsigned(max_ms)));
        // Routing then goes on as usual, so requests for paths without a route are counted too.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // One request per connection: a kept-alive client connection would hold stop() for
    // the whole keep-alive time-out.
    server_.set_keep_alive_max_count(1);
    start();
}

void TestServer::start()
{
    // Bound before the thread starts, so url() has its port as soon as start() returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() { stop(); }

void TestServer::stop()
{
    server_.stop();
    // The destructor calls stop() again after a test already has; the thread is then no longer
    // joinable, and a second join would throw.
    if (thread_.joinable()) thread_.join();
}

std::string TestServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int TestServer::hits(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

std::vector<std::string> TestServer::log() const
{
    // The copy is made under the lock, so a caller can walk it while requests still arrive.
    std::lock_guard lock(mutex_);
    return log_;
}

void TestServer::serve(const std::string& path, std::string body, std::string content_type)
{
    server_.Get(path, [body = std::move(body), content_type](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, content_type.c_str());
    });
}

void TestServer::trickle(const std::string& path, std::size_t piece, int every_ms)
{
    server_.Get(path, [this, piece, every_ms](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [this, piece, every_ms](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
            const std::string bytes(piece, 'v');
            // The running check lets stop() finish: without it an attached client would keep this
            // endless body, and the thread sending it, going. Only pieces written successfully are
            // counted.
            if (!server_.is_running() || !sink.write(bytes.data(), bytes.size())) return false;
            trickled_ += piece;
            return true;
        });
    });
}

void TestServer::status(const std::string& path, int code)
{
    server_.Get(path, [code](const httplib::Request&, httplib::Response& res) {
        res.status = code;
        res.set_content("status " + std::to_string(code), "text/plain");
    });
}

void write_raw_zip(const fs::path& path, const std::vector<RawEntry>& entries)
{
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open failed: " + path.string());
    for (const RawEntry& e : entries) {
        // The final 0 leaves the bytes owned by the caller, and libzip reads them only in
        // zip_close, so `entries` must stay unchanged until then.
        zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
        const zip_int64_t i = src ? zip_file_add(z, e.name.c_str(), src, ZIP_FL_OVERWRITE) : -1;
        if (i < 0) throw std::runtime_error("zip_file_add failed: " + e.name);
        // The Unix mode fills the upper 16 bits: 0100644 becomes 0x81A40000. read_zip shifts it
        // back.
        zip_file_set_external_attributes(z, zip_uint64_t(i), 0, ZIP_OPSYS_UNIX, zip_uint32_t(e.mode) << 16);
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close failed: " + path.string());
}

std::string glb_file(std::string text, std::string bin)
{
    auto le32 = [](std::uint32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
        return s;
    };
    while (text.size() % 4) text += ' ';
    while (bin.size() % 4) bin += '\0';
    // A chunk's length counts its padding but not its 8-byte header. "{}" pads to 4 bytes, making
    // a 12-byte body and a 24-byte file; a 5-byte `bin` pads to 8 and adds 16, giving 40.
    std::string body = le32(std::uint32_t(text.size())) + "JSON" + text;
    if (!bin.empty()) body += le32(std::uint32_t(bin.size())) + std::string("BIN\0", 4) + bin;
    return "glTF" + le32(2) + le32(std::uint32_t(12 + body.size())) + body;
}

std::vector<ZipEntry> read_zip(const fs::path& path)
{
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z) throw std::runtime_error("cannot open zip " + path.string());
    std::vector<ZipEntry> out;
    zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(z, i, 0, &st);
        ZipEntry e;
        e.name = st.name;
        e.method = st.comp_method;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(z, i, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX)
            e.mode = attributes >> 16;
        e.data.resize(st.size);
        zip_file_t* f = zip_fopen_index(z, i, 0);
        if (!f) throw std::runtime_error("cannot open entry " + e.name);
        // Reading past the end makes libzip check the entry's CRC and size.
        char extra = 0;
        const bool ok = zip_fread(f, e.data.data(), st.size) == zip_int64_t(st.size) && zip_fread(f, &extra, 1) == 0;
        zip_fclose(f);
        if (!ok) throw std::runtime_error("corrupt entry " + e.name + " in " + path.string());
        out.push_back(std::move(e));
    }
    zip_close(z);
    return out;
}

namespace {

// In a forked child: standard input from /dev/null, `env` set, `cwd` entered, `argv` run.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                             const fs::path& cwd)
{
    // A command that reads its input meets end of file at once instead of waiting on the tester's
    // terminal.
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // _exit skips static destructors, which in this forked copy would delete the parent's scratch
    // folders.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path; validate_glb goes through
    // /usr/bin/env to find node.
    execv(args[0], args.data());
    _exit(127);
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const fs::path& cwd)
{
    Child child = spawn_command(argv, env, cwd);
    return wait_command(child);
}

Child spawn_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const fs::path& cwd)
{
    // Files rather than pipes: a child with much output cannot block on a full pipe before
    // wait_command is called.
    char out_tmpl[] = "/tmp/tesselbox_out_XXXXXX";
    char err_tmpl[] = "/tmp/tesselbox_err_XXXXXX";
    Child c;
    c.out_fd = mkstemp(out_tmpl);
    c.err_fd = mkstemp(err_tmpl);
    c.out_path = out_tmpl;
    c.err_path = err_tmpl;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(c.out_fd, 1);
        dup2(c.err_fd, 2);
        exec_child(argv, env, cwd);
    }
    return c;
}

ChildEnd wait_command(Child& c)
{
    ChildEnd r;
    while (waitpid(c.pid, &r.wait_status, 0) < 0 && errno == EINTR) {
    }
    // Only a normal exit has an exit code; a death by signal gives -1 here and stays readable in
    // `wait_status`.
    r.status = WIFEXITED(r.wait_status) ? WEXITSTATUS(r.wait_status) : -1;
    r.out = slurp(c.out_path);
    r.err = slurp(c.err_path);
    close(c.out_fd);
    close(c.err_fd);
    unlink(c.out_path.c_str());
    unlink(c.err_path.c_str());
    c.pid = -1;
    return r;
}

CommandResult run_on_terminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                              const fs::path& cwd, int columns)
{
    char err_tmpl[] = "/tmp/tesselbox_err_XXXXXX";
    int err_fd = mkstemp(err_tmpl);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
    termios mode{};
    tcgetattr(slave, &mode);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the bytes as written, "\n" not turned into "\r\n"
    tcsetattr(slave, TCSANOW, &mode);
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        // Only a session leader can take a controlling terminal, so setsid comes before TIOCSCTTY.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 1);
        dup2(err_fd, 2);
        // Set before exec_child, so a TERM in `env` still wins.
        setenv("TERM", "xterm", 1);
        exec_child(argv, env, cwd);
    }
    // The parent's own copy must go, or the terminal would keep a holder and the read loop would
    // never end.
    close(slave);
    CommandResult r;
    char buf[4096];
    // Read until the last holder of the terminal closes it (EIO on Linux).
    for (ssize_t n; (n = read(master, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        r.out.append(buf, std::size_t(n));
    }
    close(master);
    int status = 0;
    // Waited for only after the loop: a child blocked on a full terminal buffer would never exit
    // if nobody read it.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = slurp(err_tmpl);
    close(err_fd);
    unlink(err_tmpl);
    return r;
}

ValidatorReport validate_glb(const fs::path& glb)
{
    fs::path script = source_dir() / "tests" / "validator" / "validate.js";
    CommandResult r = run_command({"/usr/bin/env", "node", script.string(), glb.string()});
    // If node or the script cannot be run, the status is not 0 either, and the text then carries
    // the error message.
    return {r.status == 0, r.out + r.err};
}

std::string slurp(const fs::path& path)
{
    // A file that cannot be opened reads as an empty string, with no exception.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const fs::path& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

EnvGuard::EnvGuard(std::string name_, const char* value) : name(std::move(name_))
{
    // Copied before the change, since setenv may invalidate getenv's pointer. An unset variable
    // leaves `old` empty, unlike one set to "", so the destructor can restore either state.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value)
        setenv(name.c_str(), value, 1);
    else
        unsetenv(name.c_str());
}

EnvGuard::~EnvGuard()
{
    if (old)
        setenv(name.c_str(), old->c_str(), 1);
    else
        unsetenv(name.c_str());
}

std::string failure_of(const std::function<void()>& call)
{
    try {
        // Only exceptions derived from std::exception become text; others pass through to the
        // caller.
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

}  // namespace testing_support
