// A PNG decoded at a fraction of its size, row by row: each block of f × f pixels becomes one
// pixel, so that a 16384² skybox shown in a window never needs its 1 Go of pixels at once.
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
    if (ihdr.interlace_method != SPNG_INTERLACE_NONE)
        throw std::runtime_error("PNG entrelacé trop grand pour être réduit en le lisant");
    const std::uint32_t w = ihdr.width, h = ihdr.height;
    // One row of the full image is held: its width is bounded, its height costs only time.
    if (w == 0 || h == 0 || w > MAX_ROW_PIXELS)
        throw std::runtime_error("PNG illisible : dimensions invalides (" + std::to_string(w) + " × " + std::to_string(h) + ")");
    const std::uint32_t f = std::max<std::uint32_t>(1, (std::max(w, h) + side - 1) / std::max<std::uint32_t>(side, 1));
    Pixels out;
    out.width = std::max<std::uint32_t>(1, w / f);
    out.height = std::max<std::uint32_t>(1, h / f);
    out.rgba.assign(std::size_t(out.width) * out.height * 4, 0);
    if (int e = spng_decode_image(c.ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE)) fail(e);
    std::vector<unsigned char> row(std::size_t(w) * 4);
    std::vector<std::uint64_t> sums(std::size_t(out.width) * 4, 0);
    // Columns past the image's edge (a side smaller than the block) repeat its last pixel.
    auto emit = [&](std::uint32_t oy, std::uint32_t rows) {
        for (std::size_t i = 0; i < sums.size(); ++i)
            out.rgba[std::size_t(oy) * out.width * 4 + i] = static_cast<unsigned char>(sums[i] / (std::uint64_t(f) * rows));
        std::fill(sums.begin(), sums.end(), 0);
    };
    std::uint32_t y = 0;
    for (;;) {
        const int e = spng_decode_row(c.ctx, row.data(), row.size());
        if (e != 0 && e != SPNG_EOI) fail(e);
        const std::uint32_t oy = y / f;
        if (oy < out.height)
            for (std::uint32_t ox = 0; ox < out.width; ++ox) {
                // A block wider than what is left of the row (a tall, narrow image) counts its
                // last pixel for the missing columns at once, not once per column.
                const std::size_t x0 = std::size_t(ox) * f;
                const std::size_t real = std::min<std::size_t>(f, w - x0);
                std::uint64_t* s = &sums[std::size_t(ox) * 4];
                for (std::size_t x = x0; x < x0 + real; ++x)
                    for (int ch = 0; ch < 4; ++ch) s[ch] += row[x * 4 + std::size_t(ch)];
                for (int ch = 0; ch < 4; ++ch) s[ch] += std::uint64_t(f - real) * row[(w - 1) * 4 + std::size_t(ch)];
            }
        ++y;
        if (y % f == 0 && oy < out.height) emit(oy, f);
        if (e == SPNG_EOI || y >= h) break;
    }
    if (y % f != 0 && y / f < out.height) emit(y / f, y % f);  // fewer rows than a block
    return out;
}

}  // namespace package
