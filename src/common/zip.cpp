// ZIP output through libzip: deflate, entries in the order added, atomic replace on close.
#include "common.h"

#include <cstdlib>
#include <cstring>
#include <zip.h>

namespace common {

namespace {

std::runtime_error zip_failure(const fs::path& path, const std::string& what)
{
    return std::runtime_error("Écriture du ZIP " + path.string() + " impossible : " + what);
}

}  // namespace

ZipWriter::ZipWriter(const fs::path& path) : path_(path)
{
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
    // libzip reads the data when the archive is closed: hand it a malloc'd copy it frees.
    void* data = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (!data) throw zip_failure(path_, "mémoire insuffisante");
    std::memcpy(data, bytes.data(), bytes.size());
    zip_source_t* src = zip_source_buffer(zip_, data, bytes.size(), 1);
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
