// Big images in small files, made a row at a time, for the tests and the benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <png.h>
#include <webp/encode.h>

namespace testing_support {

// An Adam7-interlaced palette PNG of two bits a pixel: `row(y, indices)` gives row y, each
// pixel one of the four RGB colours of `palette`.
inline std::string interlaced_png(std::uint32_t width, std::uint32_t height,
                           const std::function<void(std::uint32_t, std::vector<std::uint8_t>&)>& row,
                           const std::uint8_t (&palette)[4][3])
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                              [](png_structp, png_const_charp message) { throw std::runtime_error(message); },
                                              nullptr);
    png_infop info = png_create_info_struct(png);
    std::string out;
    png_set_write_fn(png, &out, [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
    }, nullptr);
    png_set_IHDR(png, info, width, height, 2, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color colours[4];
    for (int i = 0; i < 4; ++i) colours[i] = {palette[i][0], palette[i][1], palette[i][2]};
    png_set_PLTE(png, info, colours, 4);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_write_info(png, info);
    const int passes = png_set_interlace_handling(png);
    // libpng takes every row in each pass and keeps the pass's pixels; rows outside the pass
    // are not made.
    static const std::uint32_t first[7] = {0, 0, 4, 0, 2, 0, 1}, step[7] = {8, 8, 8, 4, 4, 2, 2};
    std::vector<std::uint8_t> indices(width);
    std::vector<png_byte> packed((width + 3) / 4);
    for (int pass = 0; pass < passes; ++pass)
        for (std::uint32_t y = 0; y < height; ++y) {
            if (y >= first[pass] && (y - first[pass]) % step[pass] == 0) {
                row(y, indices);
                std::fill(packed.begin(), packed.end(), 0);
                for (std::uint32_t x = 0; x < width; ++x) packed[x / 4] |= png_byte((indices[x] & 3) << (6 - 2 * (x % 4)));
            }
            png_write_row(png, packed.data());
        }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A lossy WebP whose pixels are the grey `luma(x, y)` (video range: 16 black, 235 white).
inline std::string lossy_webp(int width, int height, const std::function<std::uint8_t(int, int)>& luma)
{
    WebPConfig config;
    WebPConfigInit(&config);
    config.method = 0;
    config.quality = 50;
    config.segments = 1;
    config.partition_limit = 100;  // a big picture's modes fit the first partition
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = width;
    picture.height = height;
    picture.use_argb = 0;
    if (!WebPPictureAlloc(&picture)) throw std::runtime_error("WebP: out of memory");
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) picture.y[std::size_t(y) * std::size_t(picture.y_stride) + std::size_t(x)] = luma(x, y);
    for (int y = 0; y < (height + 1) / 2; ++y) {
        std::memset(picture.u + std::size_t(y) * std::size_t(picture.uv_stride), 128, std::size_t(width + 1) / 2);
        std::memset(picture.v + std::size_t(y) * std::size_t(picture.uv_stride), 128, std::size_t(width + 1) / 2);
    }
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const bool ok = WebPEncode(&config, &picture);
    WebPPictureFree(&picture);
    std::string out(reinterpret_cast<const char*>(writer.mem), ok ? writer.size : 0);
    WebPMemoryWriterClear(&writer);
    if (!ok) throw std::runtime_error("WebP: encoding failed");
    return out;
}

}  // namespace testing_support
