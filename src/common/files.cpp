// Files, folders, the home and data folders, environment settings.
#include "common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Lecture impossible de " + path.string() + " : " + std::strerror(errno));
    std::string data;
    in.seekg(0, std::ios::end);
    auto size = in.tellg();
    if (size > 0) {
        data.resize(static_cast<std::size_t>(size));
        in.seekg(0);
        in.read(data.data(), size);
    } else {
        data.assign(std::istreambuf_iterator<char>(in), {});  // pipes and special files
    }
    if (in.bad()) throw std::runtime_error("Lecture impossible de " + path.string());
    return data;
}

std::string read_regular_file(const fs::path& path, std::uintmax_t max_bytes)
{
    // Opened without waiting (a FIFO would block the open itself), then checked on the
    // descriptor, so what is read is what was checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Lecture impossible de " + path.string() + " : " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) throw std::runtime_error("Lecture impossible de " + path.string() + " : " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(path.string() + " n'est pas un fichier ordinaire");
    const auto too_big = [&](std::uintmax_t size) {
        return std::runtime_error(path.string() + " est trop volumineux (" + std::to_string(size >> 20) +
                                  " Mo ; au plus " + std::to_string(max_bytes >> 20) + " Mo)");
    };
    if (std::uintmax_t(st.st_size) > max_bytes) throw too_big(std::uintmax_t(st.st_size));
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            if (data.size() > max_bytes) throw too_big(data.size());
            data.resize(data.size() + std::min<std::uintmax_t>(1 << 16, max_bytes + 1 - data.size()));  // it grew
        }
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("Lecture impossible de " + path.string() + " : " + std::strerror(errno));
        if (n == 0) break;
        got += std::size_t(n);
    }
    data.resize(got);
    return data;
}

void write_file(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Écriture impossible de " + path.string() + " : " + std::strerror(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("Écriture impossible de " + path.string() + " : " + std::strerror(errno));
}

fs::path make_temp_dir(const std::string& prefix)
{
    std::string base = env_or("TMPDIR", "/tmp");
    std::string templ = (fs::path(base) / (prefix + "XXXXXX")).string();
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("Création du dossier temporaire impossible dans " + base + " : " +
                                 std::strerror(errno));
    return templ;
}

fs::path home_dir()
{
    std::string home = env_or("HOME", "");
    if (!home.empty()) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

fs::path tts_dir()
{
    std::string env = env_or("TESSELBOX_TTS_DIR", "");
    if (!env.empty()) return env;
    return home_dir() / ".local" / "share" / "Tabletop Simulator";
}

std::string env_or(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

fs::path data_dir()
{
    std::string env = env_or("TESSELBOX_DATA_DIR", "");
    if (!env.empty()) return env;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    fs::path dir = ec ? fs::current_path() : exe.parent_path();
    if (fs::is_directory(dir / "data", ec)) return dir / "data";
    return (dir / ".." / "share" / "tesselbox").lexically_normal();
}

}  // namespace common
