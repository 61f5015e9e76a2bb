// Image decoding (JPEG, PNG, WebP by content) and fast PNG encoding.
#include <cstring>
#include <memory>

#include <sys/mman.h>

#include <spng.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include "convert/convert.h"

namespace pipeline {

namespace {

// Largest side accepted: beyond this a texture is more likely garbage than art, and its
// pixels would not fit in memory comfortably.
constexpr int MAX_SIDE = 16384;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("Image illisible : " + what); }

void check_size(long long w, long long h)
{
    if (w <= 0 || h <= 0) fail("dimensions nulles");
    if (w > MAX_SIDE || h > MAX_SIDE) fail("dimensions trop grandes (" + std::to_string(w) + "×" + std::to_string(h) + ")");
}

// Pixels of a new image, untouched until the decoder writes them.
void allocate(Image& img, std::size_t bytes)
{
    img.pixels.reserve(bytes);
    _advise_huge_pages(img.pixels.data(), bytes);
    img.pixels.resize(bytes);
}

bool starts_with(std::string_view b, const char* sig, std::size_t n) { return b.size() >= n && std::memcmp(b.data(), sig, n) == 0; }

struct TjHandle {
    tjhandle h;
    explicit TjHandle(tjhandle h_) : h(h_) {}
    ~TjHandle()
    {
        if (h) tjDestroy(h);
    }
};

Image decode_jpeg(std::string_view bytes)
{
    TjHandle tj(tjInitDecompress());
    if (!tj.h) fail("décodeur JPEG indisponible");
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    auto size = static_cast<unsigned long>(bytes.size());
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.h, data, size, &w, &h, &subsamp, &colorspace) != 0)
        fail(std::string("JPEG : ") + tjGetErrorStr2(tj.h));
    check_size(w, h);
    Image img;
    img.format = ImageFormat::jpeg;
    img.width = w;
    img.height = h;
    img.channels = 3;
    const std::size_t n = std::size_t(w) * std::size_t(h);
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
        // Adobe writes CMYK inverted: each stored value is 255 minus the ink.
        img.cmyk = true;
        std::vector<std::uint8_t> cmyk(n * 4);
        if (tjDecompress2(tj.h, data, size, cmyk.data(), w, 0, h, TJPF_CMYK, 0) != 0 &&
            tjGetErrorCode(tj.h) == TJERR_FATAL)
            fail(std::string("JPEG : ") + tjGetErrorStr2(tj.h));
        allocate(img, n * 3);
        for (std::size_t i = 0; i < n; ++i) {
            unsigned k = cmyk[i * 4 + 3];
            for (int c = 0; c < 3; ++c) img.pixels[i * 3 + c] = std::uint8_t((cmyk[i * 4 + c] * k + 127) / 255);
        }
        return img;
    }
    allocate(img, n * 3);
    // Warnings (a truncated but displayable file) are accepted, as browsers do.
    if (tjDecompress2(tj.h, data, size, img.pixels.data(), w, 0, h, TJPF_RGB, TJFLAG_FASTDCT) != 0 &&
        tjGetErrorCode(tj.h) == TJERR_FATAL)
        fail(std::string("JPEG : ") + tjGetErrorStr2(tj.h));
    return img;
}

struct SpngCtx {
    spng_ctx* ctx;
    explicit SpngCtx(int flags) : ctx(spng_ctx_new(flags)) {}
    ~SpngCtx()
    {
        if (ctx) spng_ctx_free(ctx);
    }
};

Image decode_png(std::string_view bytes)
{
    SpngCtx s(0);
    if (!s.ctx) fail("décodeur PNG indisponible");
    // Ancillary chunks with bad checksums are skipped rather than fatal, like browsers do.
    spng_set_crc_action(s.ctx, SPNG_CRC_USE, SPNG_CRC_DISCARD);
    spng_set_image_limits(s.ctx, MAX_SIDE, MAX_SIDE);
    spng_set_png_buffer(s.ctx, bytes.data(), bytes.size());
    spng_ihdr ihdr{};
    if (int e = spng_get_ihdr(s.ctx, &ihdr)) fail(std::string("PNG : ") + spng_strerror(e));
    check_size(ihdr.width, ihdr.height);
    Image img;
    img.format = ImageFormat::png;
    img.width = int(ihdr.width);
    img.height = int(ihdr.height);
    img.png_color_type = ihdr.color_type;
    spng_trns trns{};
    img.png_trns = spng_get_trns(s.ctx, &trns) == 0;
    const bool alpha = img.png_trns || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                       ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    img.channels = alpha ? 4 : 3;
    const int fmt = alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
    std::size_t out_size = 0;
    if (int e = spng_decoded_image_size(s.ctx, fmt, &out_size)) fail(std::string("PNG : ") + spng_strerror(e));
    allocate(img, out_size);
    if (int e = spng_decode_image(s.ctx, img.pixels.data(), out_size, fmt, alpha ? SPNG_DECODE_TRNS : 0))
        fail(std::string("PNG : ") + spng_strerror(e));
    return img;
}

Image decode_webp(std::string_view bytes)
{
    auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPBitstreamFeatures f{};
    if (WebPGetFeatures(data, bytes.size(), &f) != VP8_STATUS_OK) fail("WebP : en-tête invalide");
    if (f.has_animation) fail("WebP animé non pris en charge");
    check_size(f.width, f.height);
    Image img;
    img.format = ImageFormat::webp;
    img.width = f.width;
    img.height = f.height;
    img.channels = f.has_alpha ? 4 : 3;
    const std::size_t stride = std::size_t(f.width) * std::size_t(img.channels);
    allocate(img, stride * std::size_t(f.height));
    auto* ok = f.has_alpha ? WebPDecodeRGBAInto(data, bytes.size(), img.pixels.data(), img.pixels.size(), int(stride))
                           : WebPDecodeRGBInto(data, bytes.size(), img.pixels.data(), img.pixels.size(), int(stride));
    if (!ok) fail("WebP : données corrompues");
    return img;
}

}  // namespace

void _advise_huge_pages(void* p, std::size_t n)
{
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(huge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

Image decode_image(std::string_view bytes)
{
    if (starts_with(bytes, "\xFF\xD8\xFF", 3)) return decode_jpeg(bytes);
    if (starts_with(bytes, "\x89PNG\r\n\x1A\n", 8)) return decode_png(bytes);
    if (bytes.size() >= 12 && starts_with(bytes, "RIFF", 4) && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
        return decode_webp(bytes);
    fail("format non reconnu (JPEG, PNG ou WebP attendu)");
}

void to_rgb(Image& img)
{
    if (img.channels == 3) return;
    const std::size_t n = std::size_t(img.width) * std::size_t(img.height);
    std::uint8_t* p = img.pixels.data();
    for (std::size_t i = 0; i < n; ++i) {
        p[i * 3 + 0] = p[i * 4 + 0];
        p[i * 3 + 1] = p[i * 4 + 1];
        p[i * 3 + 2] = p[i * 4 + 2];
    }
    img.pixels.resize(n * 3);
    img.pixels.shrink_to_fit();
    img.channels = 3;
}

void to_rgba(Image& img)
{
    if (img.channels == 4) return;
    const std::size_t n = std::size_t(img.width) * std::size_t(img.height);
    img.pixels.resize(n * 4);
    std::uint8_t* p = img.pixels.data();
    for (std::size_t i = n; i-- > 0;) {
        p[i * 4 + 3] = 255;
        p[i * 4 + 2] = p[i * 3 + 2];
        p[i * 4 + 1] = p[i * 3 + 1];
        p[i * 4 + 0] = p[i * 3 + 0];
    }
    img.channels = 4;
}

std::string encode_png(const std::uint8_t* pixels, int width, int height, int channels)
{
    SpngCtx s(SPNG_CTX_ENCODER);
    if (!s.ctx) throw std::runtime_error("Encodage PNG impossible : encodeur indisponible");
    spng_set_option(s.ctx, SPNG_ENCODE_TO_BUFFER, 1);
    // Fast settings: one cheap filter and the lightest deflate level; textures are photos
    // and noise more than flat art, so harder work buys little.
    spng_set_option(s.ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_set_option(s.ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
    spng_ihdr ihdr{};
    ihdr.width = std::uint32_t(width);
    ihdr.height = std::uint32_t(height);
    ihdr.bit_depth = 8;
    ihdr.color_type = channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(s.ctx, &ihdr);
    const std::size_t size = std::size_t(width) * std::size_t(height) * std::size_t(channels);
    if (int e = spng_encode_image(s.ctx, pixels, size, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
        throw std::runtime_error(std::string("Encodage PNG impossible : ") + spng_strerror(e));
    std::size_t len = 0;
    int err = 0;
    void* buf = spng_get_png_buffer(s.ctx, &len, &err);
    if (!buf) throw std::runtime_error(std::string("Encodage PNG impossible : ") + spng_strerror(err));
    std::string out(static_cast<const char*>(buf), len);
    std::free(buf);
    return out;
}

}  // namespace pipeline
