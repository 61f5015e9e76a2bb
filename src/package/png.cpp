// A PNG decoded at a fraction of its size, row by row: each block of f × f pixels becomes one
// pixel, so that a 16384² skybox shown in a window never needs its 1 Go of pixels at once.
// An interlaced PNG is reduced from its last pass alone (its odd rows, each block's average
// over them).
#include "package/package.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <spng.h>

namespace package {

namespace {

constexpr std::uint32_t MAX_ROW_PIXELS = 1u << 20;

struct Ctx {
    spng_ctx* ctx = spng_ctx_new(0);
    ~Ctx() { spng_ctx_free(ctx); }
};

[[noreturn]] void fail(int code) { throw std::runtime_error(std::string("PNG illisible : ") + spng_strerror(code)); }

}  // namespace

Pixels png_scaled(std::string_view bytes, std::uint32_t side)
{
    Ctx c;
    if (!c.ctx) throw std::runtime_error("PNG illisible : mémoire insuffisante");
    spng_set_crc_action(c.ctx, SPNG_CRC_USE, SPNG_CRC_USE);
    spng_set_chunk_limits(c.ctx, 1 << 20, 1 << 24);
    if (int e = spng_set_png_buffer(c.ctx, bytes.data(), bytes.size())) fail(e);
    spng_ihdr ihdr{};
    if (int e = spng_get_ihdr(c.ctx, &ihdr)) fail(e);
    const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    const std::uint32_t w = ihdr.width, h = ihdr.height;
    // One row of the full image is held: its width is bounded, its height costs only time.
    if (w == 0 || h == 0 || w > MAX_ROW_PIXELS)
        throw std::runtime_error("PNG illisible : dimensions invalides (" + std::to_string(w) + " × " + std::to_string(h) + ")");
    const std::uint32_t f = std::max<std::uint32_t>(1, (std::max(w, h) + side - 1) / std::max<std::uint32_t>(side, 1));
    // An interlaced image comes in seven passes over the whole image; the last one holds every
    // odd row at full width, and alone it is enough to reduce the image by two or more.
    if (interlaced && (f < 2 || h < 2))
        throw std::runtime_error("PNG entrelacé trop petit pour être réduit en le lisant");
    Pixels out;
    out.width = std::max<std::uint32_t>(1, w / f);
    out.height = std::max<std::uint32_t>(1, h / f);
    out.rgba.assign(std::size_t(out.width) * out.height * 4, 0);
    if (int e = spng_decode_image(c.ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE)) fail(e);
    std::vector<unsigned char> row(std::size_t(w) * 4);
    std::vector<std::uint64_t> sums(std::size_t(out.width) * 4, 0);
    std::uint32_t summed = 0, filled = 0;  // rows in the sums, output rows written
    std::uint32_t current = 0;             // the output row being summed
    auto emit = [&] {
        if (summed == 0 || current >= out.height) return;
        for (std::size_t i = 0; i < sums.size(); ++i)
            out.rgba[std::size_t(current) * out.width * 4 + i] = static_cast<unsigned char>(sums[i] / (std::uint64_t(f) * summed));
        std::fill(sums.begin(), sums.end(), 0);
        summed = 0;
        ++filled;
    };
    for (;;) {
        spng_row_info info{};
        if (int e = spng_get_row_info(c.ctx, &info); e != 0 && e != SPNG_EOI) fail(e);
        const int e = spng_decode_row(c.ctx, row.data(), row.size());
        if (e != 0 && e != SPNG_EOI) fail(e);
        if (!interlaced || info.pass == 6) {
            const std::uint32_t oy = info.row_num / f;
            if (oy != current) {
                emit();
                current = oy;
            }
            if (oy < out.height) {
                for (std::uint32_t ox = 0; ox < out.width; ++ox) {
                    // Columns past the image's edge (a side smaller than the block) repeat its
                    // last pixel, counted at once for a block wider than what is left of the
                    // row (a tall, narrow image), not once per column.
                    const std::size_t x0 = std::size_t(ox) * f;
                    const std::size_t real = std::min<std::size_t>(f, w - x0);
                    std::uint64_t* s = &sums[std::size_t(ox) * 4];
                    for (std::size_t x = x0; x < x0 + real; ++x)
                        for (int ch = 0; ch < 4; ++ch) s[ch] += row[x * 4 + std::size_t(ch)];
                    for (int ch = 0; ch < 4; ++ch) s[ch] += std::uint64_t(f - real) * row[(w - 1) * 4 + std::size_t(ch)];
                }
                ++summed;
            }
        }
        if (e == SPNG_EOI) break;
    }
    emit();
    if (filled != out.height) throw std::runtime_error("PNG illisible : des lignes de l'image manquent");
    return out;
}

}  // namespace package
