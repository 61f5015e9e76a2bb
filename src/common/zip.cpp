// ZIP output through libzip: deflate, entries in the order added, atomic replace on close.
#include "common.h"

#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <zip.h>

namespace common {

namespace {

std::runtime_error zip_failure(const fs::path& path, const std::string& what)
{
    return std::runtime_error("Écriture du ZIP " + path.string() + " impossible : " + what);
}

// libzip only creates its file on close: a folder that cannot take the ZIP would be found
// out after all the work. A file created and removed beside the target finds it out now.
void check_writable(const fs::path& path)
{
    std::error_code ec;
    if (fs::is_directory(path, ec)) throw zip_failure(path, "c'est un dossier");
    fs::path probe = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    probe /= ".tesselbox-XXXXXX";
    std::string name = probe.string();
    const int fd = mkstemp(name.data());
    if (fd < 0) throw zip_failure(path, std::strerror(errno));
    ::close(fd);
    ::unlink(name.c_str());
}

}  // namespace

ZipWriter::ZipWriter(const fs::path& path) : path_(path)
{
    check_writable(path);
    int err = 0;
    // libzip writes a temporary file beside the target and renames it on close, so an
    // older file of that name stays as it was until the new one is complete.
    zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!zip_) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw zip_failure(path, msg);
    }
}

ZipWriter::~ZipWriter()
{
    if (zip_) zip_discard(zip_);
}

void ZipWriter::compress_last(const std::string& name, long long index)
{
    if (zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                 ZIP_DEFLATE_LEVEL) != 0)
        throw zip_failure(path_, name + " : " + zip_strerror(zip_));
}

void ZipWriter::add_bytes(const std::string& name, std::string bytes)
{
    // libzip reads the data when the archive is closed: hand it a malloc'd copy it frees
    // (an empty entry needs no buffer, and libzip would not free one).
    void* data = nullptr;
    if (!bytes.empty()) {
        data = std::malloc(bytes.size());
        if (!data) throw zip_failure(path_, "mémoire insuffisante");
        std::memcpy(data, bytes.data(), bytes.size());
    }
    zip_source_t* src = zip_source_buffer(zip_, data, bytes.size(), data != nullptr);
    if (!src) {
        std::free(data);
        throw zip_failure(path_, zip_strerror(zip_));
    }
    zip_int64_t index = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(src);
        throw zip_failure(path_, name + " : " + zip_strerror(zip_));
    }
    compress_last(name, index);
}

void ZipWriter::add_file(const std::string& name, const fs::path& file)
{
    zip_source_t* src = zip_source_file(zip_, file.c_str(), 0, -1);
    if (!src) throw zip_failure(path_, file.string() + " : " + zip_strerror(zip_));
    zip_int64_t index = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(src);
        throw zip_failure(path_, name + " : " + zip_strerror(zip_));
    }
    compress_last(name, index);
}

void ZipWriter::close()
{
    if (!zip_) return;
    if (zip_close(zip_) != 0) {
        std::string msg = zip_strerror(zip_);
        zip_discard(zip_);
        zip_ = nullptr;
        throw zip_failure(path_, msg);
    }
    zip_ = nullptr;
}

}  // namespace common
