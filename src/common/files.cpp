// Files, folders, the home and data folders, environment settings.
#include "common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Lecture impossible de " + path.string() + " : " + common::errno_text(errno));
    std::string data;
    in.seekg(0, std::ios::end);
    auto size = in.tellg();
    // The size is 0 for an empty file and -1 when the stream cannot seek. Both take the other
    // branch, whose iterators read the stream buffer directly and so are not stopped by a failed
    // seek.
    if (size > 0) {
        data.reserve(static_cast<std::size_t>(size));
        // Placed between reserve, which settles the address, and resize, which writes zeros over
        // the storage without moving it: later, the page faults would already have happened.
        prefault(data.data(), static_cast<std::size_t>(size));  // one call instead of a fault per page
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
    if (fd < 0) throw std::runtime_error("Lecture impossible de " + path.string() + " : " + common::errno_text(errno));
    // Closes the descriptor on every way out, the exceptions below included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) throw std::runtime_error("Lecture impossible de " + path.string() + " : " + common::errno_text(errno));
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(path.string() + " n'est pas un fichier ordinaire");
    // Builds the exception and leaves the throw to the caller. Sizes are shown in whole Mo,
    // rounded down.
    const auto too_big = [&](std::uintmax_t size) {
        return std::runtime_error(path.string() + " est trop volumineux (" + std::to_string(size >> 20) +
                                  " Mo ; au plus " + std::to_string(max_bytes >> 20) + " Mo)");
    };
    // Tested before the string is allocated, so an oversized file costs no memory.
    if (std::uintmax_t(st.st_size) > max_bytes) throw too_big(std::uintmax_t(st.st_size));
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    for (;;) {
        // A full buffer does not prove the end of the file; only a read of 0 does. The buffer may
        // reach max_bytes + 1, and that extra byte tells a file at the limit from one over it:
        // with a limit of 100, a file of 100 bytes gets room for 101 and the next read returns 0,
        // while a 101st byte fills the buffer and throws.
        if (got == data.size()) {
            if (data.size() > max_bytes) throw too_big(data.size());
            data.resize(data.size() + std::min<std::uintmax_t>(1 << 16, max_bytes + 1 - data.size()));  // it grew
        }
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("Lecture impossible de " + path.string() + " : " + common::errno_text(errno));
        if (n == 0) break;
        got += std::size_t(n);
    }
    // Cuts the unread tail, left by the last growth or by a file that shrank meanwhile.
    data.resize(got);
    return data;
}

// Overwrites in place: a failure midway leaves the file truncated or partly written.
// write_file_atomic is the one that keeps the old content until the new is complete.
void write_file(const fs::path& path, std::string_view bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int err = fd < 0 ? errno : write_all(fd, bytes);
    // Some file systems report a failed write only at close, so its result counts too, but it
    // never replaces an earlier error.
    if (fd >= 0 && ::close(fd) != 0 && err == 0) err = errno;
    if (err) throw LocalFailure("Écriture impossible de " + path.string() + " : " + errno_text(err));
}

// Returns 0 or an errno value and throws nothing, which lets the HTTP receiver call it from inside
// a libcurl callback.
int write_all(int fd, std::string_view bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        // A write that accepts nothing without an error becomes EIO; going on would loop forever.
        if (w <= 0) return w < 0 ? errno : EIO;
        done += static_cast<std::size_t>(w);
    }
    return 0;
}

// Failures are left in `error` as errno values, not thrown, so the caller must look at it before
// using the bytes. `opened` tells a file that could not be opened from one that failed afterwards.
MappedFile::MappedFile(const fs::path& path)
{
    // Non-blocking, so that a FIFO in place of the file cannot hold the open.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        error = errno;
        return;
    }
    opened = true;
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        error = errno;
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return;
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file ends here, without a mapping and without an
    // error.
    if (size_ == 0) return;
    // Not populated here: the pages come in as they are read (sixteen at a time), by whichever
    // threads read them, rather than all on the opening thread first.
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    // MAP_FAILED is not a null pointer: without the reset the destructor would try to unmap it.
    if (data_ == MAP_FAILED) {
        error = errno;
        data_ = nullptr;
        size_ = 0;
        return;
    }
}

// Also runs after the constructor's early returns, hence the two separate tests. Pointers into the
// mapping are invalid from here on.
MappedFile::~MappedFile()
{
    if (data_) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
}

fs::path make_temp_dir(const Config& config, const std::string& prefix)
{
    // mkdtemp replaces the six X in place, so `templ` then holds the real name. temp_dir must
    // already exist, and removing the new folder is left to the caller.
    std::string templ = (config.temp_dir / (prefix + "XXXXXX")).string();
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("Création du dossier temporaire impossible dans " + config.temp_dir.string() + " : " +
                                 common::errno_text(errno));
    return templ;
}

fs::path data_dir(const Config& config)
{
    if (!config.data_dir.empty()) return config.data_dir;
    std::error_code ec;
    // The link names the running binary whatever the current folder; when it cannot be read, the
    // current folder stands in.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    fs::path dir = ec ? fs::current_path() : exe.parent_path();
    // Installed: <prefix>/bin/tesselbox beside <prefix>/share/tesselbox. Built: the build
    // tree's copy of data/ beside the binary.
    fs::path installed = (dir / ".." / "share" / "tesselbox").lexically_normal();
    // The installed folder wins when both exist, and is also returned when neither does, so the
    // result may not exist. For /usr/bin/tesselbox it is /usr/share/tesselbox.
    if (!fs::is_directory(installed, ec) && fs::is_directory(dir / "data", ec)) return dir / "data";
    return installed;
}

// Chosen file by file: a copy in the user's folder hides the shipped one of the same name, and the
// others still come from data_dir.
fs::path data_file(const std::string& name, const Config& config)
{
    if (!config.data_dir.empty()) return config.data_dir / name;
    std::error_code ec;
    if (!config.user_data_dir.empty()) {
        fs::path user = config.user_data_dir / name;
        if (fs::is_regular_file(user, ec)) return user;
    }
    return data_dir(config) / name;
}

// Gives the place data_file looks at first, so a file written there is the one read next time. The
// folder may not exist yet; write_file_atomic creates it.
fs::path data_file_to_write(const std::string& name, const Config& config)
{
    if (!config.data_dir.empty()) return config.data_dir / name;
    return (config.user_data_dir.empty() ? data_dir(config) : config.user_data_dir) / name;
}

// The bytes go to a temporary file that is then renamed over `path`, so a reader finds the old
// content or the new, never a part. The temporary file sits in the same folder because a rename
// cannot cross file systems.
void write_file_atomic(const fs::path& path, std::string_view bytes)
{
    // A bare name such as "a.json" has an empty parent, which create_directories would not accept.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error("Création du dossier " + folder.string() + " impossible : " + common::errno_text(ec));
    std::string templ = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = mkstemp(templ.data());
    if (fd < 0) throw std::runtime_error("Écriture impossible de " + path.string() + " : " + common::errno_text(errno));
    // mkstemp creates the file with mode 0600. write_file reopens it by name, and truncating an
    // existing file keeps the mode set here.
    fchmod(fd, 0644);  // a data file like any other, not a private one
    close(fd);
    try {
        write_file(templ, bytes);
    } catch (...) {
        fs::remove(templ, ec);
        throw;
    }
    fs::rename(templ, path, ec);
    if (ec) {
        // A second code, so that `ec` still holds the rename's reason for the message.
        std::error_code ignored;
        fs::remove(templ, ignored);
        throw std::runtime_error("Écriture impossible de " + path.string() + " : " + common::errno_text(ec));
    }
}

}  // namespace common
