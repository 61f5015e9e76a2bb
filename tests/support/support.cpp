#include "support/support.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

namespace testing_support {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/tesselbox_test_XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

TestServer::TestServer()
{
    // Counted before the route runs: a logger runs only after the answer is sent, so a client
    // could read the counts before they include its own request.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(mutex_);
        hits_[req.path]++;
        log_.push_back(req.path);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // One request per connection: a kept-alive client connection would hold stop() for
    // the whole keep-alive time-out.
    server_.set_keep_alive_max_count(1);
    start();
}

void TestServer::start()
{
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer()
{
    server_.stop();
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
    std::lock_guard lock(mutex_);
    return log_;
}

void TestServer::serve(const std::string& path, std::string body, std::string content_type)
{
    server_.Get(path, [body = std::move(body), content_type](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, content_type.c_str());
    });
}

void TestServer::status(const std::string& path, int code)
{
    server_.Get(path, [code](const httplib::Request&, httplib::Response& res) {
        res.status = code;
        res.set_content("status " + std::to_string(code), "text/plain");
    });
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
        e.data.resize(st.size);
        zip_file_t* f = zip_fopen_index(z, i, 0);
        if (st.size) zip_fread(f, e.data.data(), st.size);
        zip_fclose(f);
        out.push_back(std::move(e));
    }
    zip_close(z);
    return out;
}

CommandResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const fs::path& cwd)
{
    char out_tmpl[] = "/tmp/tesselbox_out_XXXXXX";
    char err_tmpl[] = "/tmp/tesselbox_err_XXXXXX";
    int out_fd = mkstemp(out_tmpl);
    int err_fd = mkstemp(err_tmpl);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    CommandResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out_tmpl);
    r.err = slurp(err_tmpl);
    close(out_fd);
    close(err_fd);
    unlink(out_tmpl);
    unlink(err_tmpl);
    return r;
}

ValidatorReport validate_glb(const fs::path& glb)
{
    fs::path script = source_dir() / "tests" / "validator" / "validate.js";
    CommandResult r = run_command({"/usr/bin/env", "node", script.string(), glb.string()});
    return {r.status == 0, r.out + r.err};
}

std::string slurp(const fs::path& path)
{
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

}  // namespace testing_support
