// Image decoding (JPEG, PNG, WebP by content) and fast PNG encoding.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <spng.h>
#include <jpeglib.h>
#include <jerror.h>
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

// The budget's share for the pixels of an image of that size.
common::MemoryClaim claim_pixels(std::uint64_t w, std::uint64_t h, std::uint64_t channels)
{
    return common::MemoryClaim(w * h * channels,
                               "une image de " + std::to_string(w) + "×" + std::to_string(h) + " pixels");
}

bool starts_with(std::string_view b, const char* sig, std::size_t n) { return b.size() >= n && std::memcmp(b.data(), sig, n) == 0; }

// ---- JPEG: libjpeg scanline by scanline, so that pixels are only stored as they arrive ----

// Scans accepted in a progressive JPEG. Encoders write about ten (a few dozen at most); each
// scan is a pass over the blocks of its components, so thousands of them cost minutes of work
// for nothing.
constexpr int MAX_JPEG_SCANS = 100;
// The work of all scans together, in passes over every block of the picture. The usual
// progression (libjpeg's, ten scans) makes about five: the DC scans read every block, each AC
// scan the blocks of one component. Beyond this bound, a large picture would cost several
// times what any encoder's output does.
constexpr int MAX_JPEG_PASSES = 12;
// Below this many blocks read in all (the passes of a 256×256 colour picture), any number of
// scans within MAX_JPEG_SCANS is let through: they cost nothing worth bounding.
constexpr std::uint64_t FREE_JPEG_BLOCKS = std::uint64_t(MAX_JPEG_PASSES) * 3 * (256 / 8) * (256 / 8);

// Why the decoding was given up from the progress monitor, when it was.
enum class JpegAbort { none, stopped, scans, passes };

struct JpegError {
    jpeg_error_mgr mgr;  // first: libjpeg sees a jpeg_error_mgr*
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    jpeg_progress_mgr progress;
    JpegAbort abort = JpegAbort::none;
    int counted_scan = 0;             // last scan whose blocks are in scan_blocks
    std::uint64_t scan_blocks = 0;    // blocks read by the scans so far
    std::uint64_t picture_blocks = 0; // blocks of every component of the picture
};

[[noreturn]] void jpeg_error_exit(j_common_ptr c)
{
    auto* e = reinterpret_cast<JpegError*>(c->err);
    (*c->err->format_message)(c, e->message);
    std::longjmp(e->jump, 1);
}

// A warning that data is missing or damaged ends the decoding at once: libjpeg would make the
// rest of the picture up (grey blocks), and a few hundred bytes claiming a huge picture would
// fill a huge buffer. Harmless warnings (stray bytes between segments) are let through.
void jpeg_emit_message(j_common_ptr c, int level)
{
    if (level >= 0) return;  // traces
    switch (c->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
        jpeg_error_exit(c);
    default: ++c->err->num_warnings;
    }
}

std::uint64_t blocks_of(const jpeg_component_info& c) { return std::uint64_t(c.width_in_blocks) * c.height_in_blocks; }

// Called by libjpeg every row of blocks it reads or writes: a stopped job, a scan past
// MAX_JPEG_SCANS or scans past MAX_JPEG_PASSES end the decoding there.
void jpeg_progress(j_common_ptr c)
{
    auto* e = reinterpret_cast<JpegError*>(c->err);
    const auto* d = reinterpret_cast<j_decompress_ptr>(c);
    // Each scan counts its blocks when it is first seen.
    if (d->input_scan_number > e->counted_scan && d->comps_in_scan > 0) {
        e->counted_scan = d->input_scan_number;
        for (int i = 0; i < d->comps_in_scan; ++i) e->scan_blocks += blocks_of(*d->cur_comp_info[i]);
    }
    if (common::stop_requested()) e->abort = JpegAbort::stopped;
    else if (d->input_scan_number > MAX_JPEG_SCANS) e->abort = JpegAbort::scans;
    else if (e->scan_blocks > std::max(FREE_JPEG_BLOCKS, MAX_JPEG_PASSES * e->picture_blocks)) e->abort = JpegAbort::passes;
    if (e->abort != JpegAbort::none) std::longjmp(e->jump, 1);
}

// Bytes libjpeg holds for the coefficients of the whole picture when it must read every scan
// before producing a row (progressive, or one scan per component): 64 coefficients of 2
// bytes for each block of each component, rows and columns of blocks rounded up to whole
// MCUs. Zero for a picture decoded as it is read.
std::uint64_t jpeg_coefficient_bytes(const jpeg_decompress_struct& d)
{
    if (!d.progressive_mode && d.comps_in_scan >= d.num_components) return 0;
    std::uint64_t total = 0;
    for (int i = 0; i < d.num_components; ++i) {
        const jpeg_component_info& c = d.comp_info[i];
        const auto up = [](std::uint64_t n, std::uint64_t m) { return (n + m - 1) / m * m; };
        total += up(c.width_in_blocks, std::uint64_t(c.h_samp_factor)) * up(c.height_in_blocks, std::uint64_t(c.v_samp_factor)) *
                 sizeof(JBLOCK);
    }
    return total;
}

// The image being filled, one row at a time. CMYK rows go through a one-row buffer.
struct JpegSink {
    explicit JpegSink(Image* img_) : img(img_) {}
    Image* img;
    std::size_t row_bytes = 0;
    std::vector<std::uint8_t> cmyk_row;

    // The budget's share for the pixels and, while libjpeg holds them, its coefficients.
    void claim(const jpeg_decompress_struct& d, std::uint64_t coefficients)
    {
        const std::uint64_t pixels = std::uint64_t(d.output_width) * d.output_height * 3;
        img->claim = common::MemoryClaim(pixels + coefficients, "une image de " + std::to_string(d.image_width) + "×" +
                                                                    std::to_string(d.image_height) + " pixels");
    }
    void start(const jpeg_decompress_struct& d)
    {
        img->width = int(d.output_width);
        img->height = int(d.output_height);
        row_bytes = std::size_t(d.output_width) * 3;
        // Reserved, not touched: pages are only used by rows actually decoded.
        img->pixels.reserve(row_bytes * d.output_height);
        if (img->cmyk) cmyk_row.resize(std::size_t(d.output_width) * 4);
    }
    std::uint8_t* next_row()
    {
        if (img->cmyk) return cmyk_row.data();
        img->pixels.resize(img->pixels.size() + row_bytes);
        return img->pixels.data() + img->pixels.size() - row_bytes;
    }
    void row_done()
    {
        if (!img->cmyk) return;
        // Adobe writes CMYK inverted: each stored value is 255 minus the ink.
        const std::size_t at = img->pixels.size();
        img->pixels.resize(at + row_bytes);
        std::uint8_t* out = img->pixels.data() + at;
        for (std::size_t i = 0; i < row_bytes / 3; ++i) {
            const unsigned k = cmyk_row[i * 4 + 3];
            for (int c = 0; c < 3; ++c) out[i * 3 + c] = std::uint8_t((cmyk_row[i * 4 + c] * k + 127) / 255);
        }
    }
};

// Every libjpeg call, under one setjmp; false when libjpeg gave up (message in err). Holds no
// object with a destructor, as a longjmp back into it skips none.
bool run_jpeg(jpeg_decompress_struct& d, JpegError& err, std::string_view bytes, JpegSink& sink, unsigned reduce)
{
    if (setjmp(err.jump)) return false;
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&d, TRUE);
    check_size(d.image_width, d.image_height);
    sink.img->cmyk = d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK;
    d.out_color_space = sink.img->cmyk ? JCS_CMYK : JCS_EXT_RGB;
    d.dct_method = JDCT_IFAST;
    d.scale_num = 1;
    d.scale_denom = reduce;
    jpeg_calc_output_dimensions(&d);
    // Claimed before libjpeg allocates anything of the picture's size; the same bound set on
    // its memory manager, which refuses to go past it rather than allocate.
    const std::uint64_t coefficients = jpeg_coefficient_bytes(d);
    sink.claim(d, coefficients);
    d.mem->max_memory_to_use = long(coefficients + (std::uint64_t(64) << 20));
    for (int i = 0; i < d.num_components; ++i) err.picture_blocks += blocks_of(d.comp_info[i]);
    err.progress.progress_monitor = jpeg_progress;
    d.progress = &err.progress;
    jpeg_start_decompress(&d);
    sink.start(d);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = sink.next_row();
        if (jpeg_read_scanlines(&d, &row, 1) != 1) return false;
        sink.row_done();
    }
    jpeg_finish_decompress(&d);
    return true;
}

// Decoded at 1/reduce of its size (1, 2, 4 or 8): every byte is still read and checked.
Image decode_jpeg(std::string_view bytes, unsigned reduce = 1)
{
    Image img;
    img.format = ImageFormat::jpeg;
    img.channels = 3;
    JpegSink sink(&img);
    JpegError err{};
    jpeg_decompress_struct d{};
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_error_exit;
    err.mgr.emit_message = jpeg_emit_message;
    jpeg_create_decompress(&d);
    struct Destroy {
        jpeg_decompress_struct* d;
        ~Destroy() { jpeg_destroy_decompress(d); }
    } destroy{&d};
    if (!run_jpeg(d, err, bytes, sink, reduce)) {
        if (err.abort == JpegAbort::stopped) throw common::Cancelled();
        if (err.abort == JpegAbort::scans) fail("JPEG : plus de " + std::to_string(MAX_JPEG_SCANS) + " passes progressives");
        if (err.abort == JpegAbort::passes)
            fail("JPEG : passes progressives trop nombreuses pour sa taille (plus de " + std::to_string(MAX_JPEG_PASSES) +
                 " lectures de l'image entière)");
        fail(std::string("JPEG : ") + (err.message[0] ? err.message : "données incomplètes"));
    }
    img.claim.shrink_to(img.pixels.size());  // libjpeg's coefficients are gone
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
    const int flags = (alpha ? SPNG_DECODE_TRNS : 0) | SPNG_DECODE_PROGRESSIVE;
    if (int e = spng_decode_image(s.ctx, nullptr, 0, fmt, flags)) fail(std::string("PNG : ") + spng_strerror(e));
    // Row by row into reserved storage: a row is only stored once the decoder has produced it,
    // so a small file claiming a huge picture fails before using memory. Interlaced rows come
    // back in pass order; storage grows to the furthest one.
    const std::size_t row_bytes = out_size / ihdr.height;
    img.claim = claim_pixels(ihdr.width, ihdr.height, std::uint64_t(img.channels));
    img.pixels.reserve(out_size);
    for (;;) {
        spng_row_info row{};
        int e = spng_get_row_info(s.ctx, &row);
        if (e == 0) {
            const std::size_t end = (std::size_t(row.row_num) + 1) * row_bytes;
            if (img.pixels.size() < end) img.pixels.resize(end);
            e = spng_decode_row(s.ctx, img.pixels.data() + end - row_bytes, row_bytes);
        }
        if (e == SPNG_EOI) break;
        if (e) fail(std::string("PNG : ") + spng_strerror(e));
    }
    if (img.pixels.size() != out_size) fail("PNG : données incomplètes");
    return img;
}

std::uint32_t le32(const char* p)
{
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

// Every chunk of the RIFF container lies within the data (a cut file is refused before any
// pixel storage is made; the decoder finds the rest).
bool riff_complete(std::string_view b)
{
    const std::size_t end = std::size_t(le32(b.data() + 4)) + 8;
    if (end > b.size()) return false;
    std::size_t at = 12;
    while (at + 8 <= end) {
        const std::size_t size = le32(b.data() + at + 4);
        if (size > end - at - 8) return false;
        at += 8 + size + (size & 1);
    }
    return true;
}

Image decode_webp(std::string_view bytes)
{
    auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPBitstreamFeatures f{};
    if (WebPGetFeatures(data, bytes.size(), &f) != VP8_STATUS_OK) fail("WebP : en-tête invalide");
    if (f.has_animation) fail("WebP animé non pris en charge");
    check_size(f.width, f.height);
    if (!riff_complete(bytes)) fail("WebP : données incomplètes");
    Image img;
    img.format = ImageFormat::webp;
    img.width = f.width;
    img.height = f.height;
    img.channels = f.has_alpha ? 4 : 3;
    const std::size_t stride = std::size_t(f.width) * std::size_t(img.channels);
    img.claim = claim_pixels(std::uint64_t(f.width), std::uint64_t(f.height), std::uint64_t(img.channels));
    img.pixels.resize(stride * std::size_t(f.height));
    auto* ok = f.has_alpha ? WebPDecodeRGBAInto(data, bytes.size(), img.pixels.data(), img.pixels.size(), int(stride))
                           : WebPDecodeRGBInto(data, bytes.size(), img.pixels.data(), img.pixels.size(), int(stride));
    if (!ok) fail("WebP : données corrompues");
    return img;
}

}  // namespace

Image decode_image(std::string_view bytes)
{
    if (starts_with(bytes, "\xFF\xD8\xFF", 3)) return decode_jpeg(bytes);
    if (starts_with(bytes, "\x89PNG\r\n\x1A\n", 8)) return decode_png(bytes);
    if (bytes.size() >= 12 && starts_with(bytes, "RIFF", 4) && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
        return decode_webp(bytes);
    fail("format non reconnu (JPEG, PNG ou WebP attendu)");
}

bool _jpeg_is_cmyk(std::string_view bytes) { return decode_jpeg(bytes, 8).cmyk; }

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
    img.pixels.resize(n * 3);  // in place: shrinking the storage would copy it, for a short-lived image
    img.channels = 3;
}

void to_rgba(Image& img)
{
    if (img.channels == 4) return;
    const std::size_t n = std::size_t(img.width) * std::size_t(img.height);
    img.claim.grow_to(n * 4, "une image de " + std::to_string(img.width) + "×" + std::to_string(img.height) + " pixels");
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

// PNG written by hand around igzip, the deflate of the packages, several times faster than
// zlib's lightest level. Every row gets the "up" filter (the row minus the one above), which
// suits photos and gradients at no cost. Rows are filtered and deflated a strip at a time, so
// a big texture needs no second copy of its pixels.
std::string encode_png(const std::uint8_t* pixels, int width, int height, int channels)
{
    if (width <= 0 || height <= 0 || (channels != 3 && channels != 4))
        throw std::runtime_error("Encodage PNG impossible : dimensions invalides");
    const std::size_t row = std::size_t(width) * std::size_t(channels), h = std::size_t(height);

    std::string out("\x89PNG\r\n\x1a\n", 8);
    out.reserve((row + 1) * h / 2 + 4096);  // room for what images usually deflate to
    const auto put32 = [&out](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(char((v >> s) & 0xff));
    };
    // A chunk: length, type, data, then the CRC of type and data.
    const auto chunk = [&](const char* type, const auto& write_data) {
        const std::size_t at = out.size();
        put32(0);
        out.append(type, 4);
        write_data();
        const std::size_t length = out.size() - at - 8;
        if (length > 0x7fffffffu) throw std::runtime_error("Encodage PNG impossible : image trop grande");
        for (int i = 0; i < 4; ++i) out[at + std::size_t(i)] = char((length >> (24 - 8 * i)) & 0xff);
        put32(common::crc32(std::string_view(out).substr(at + 4)));
    };
    chunk("IHDR", [&] {
        put32(std::uint32_t(width));
        put32(std::uint32_t(height));
        out.push_back(8);                      // bits per sample
        out.push_back(channels == 4 ? 6 : 2);  // RGBA or RGB
        out.append(3, '\0');                  // deflate, adaptive filtering, no interlace
    });
    chunk("IDAT", [&] {
        common::ZlibWriter z(out);
        const std::size_t strip_rows = std::max<std::size_t>(1, (std::size_t(1) << 20) / (row + 1));
        std::string strip;
        for (std::size_t y0 = 0; y0 < h; y0 += strip_rows) {
            const std::size_t y1 = std::min(h, y0 + strip_rows);
            strip.resize((y1 - y0) * (row + 1));
            for (std::size_t y = y0; y < y1; ++y) {
                auto* d = reinterpret_cast<std::uint8_t*>(strip.data()) + (y - y0) * (row + 1);
                const std::uint8_t* cur = pixels + y * row;
                if (y == 0) {
                    d[0] = 0;  // nothing above the first row
                    std::memcpy(d + 1, cur, row);
                    continue;
                }
                d[0] = 2;
                const std::uint8_t* up = cur - row;
                for (std::size_t x = 0; x < row; ++x) d[1 + x] = std::uint8_t(cur[x] - up[x]);
            }
            z.add(strip, y1 == h);
        }
    });
    chunk("IEND", [] {});
    return out;
}

}  // namespace pipeline
