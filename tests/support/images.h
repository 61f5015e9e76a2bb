// Small real images for tests, encoded with the reference libraries (libpng, libjpeg-turbo,
// libwebp), so decoders meet the bytes real tools write.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <cstdio>
#include <jpeglib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include "common/common.h"

namespace common {
// Decoded pixels (RawVector) compared with the plain byte arrays tests build; found by
// argument-dependent lookup through the allocator's namespace.
inline bool operator==(const RawVector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}
}  // namespace common

namespace testing_support {

// w*h pixels of `channels` channels, filled by f(x, y, out).
template <class F>
std::vector<std::uint8_t> pixels(int w, int h, int channels, F f)
{
    std::vector<std::uint8_t> p(std::size_t(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f(x, y, &p[(std::size_t(y) * w + x) * channels]);
    return p;
}

// PNG through libpng's simplified API. format: PNG_FORMAT_RGB, PNG_FORMAT_RGBA, PNG_FORMAT_GRAY.
inline std::string png(const std::vector<std::uint8_t>& px, int w, int h, png_uint_32 format)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = png_uint_32(w);
    img.height = png_uint_32(h);
    img.format = format;
    png_alloc_size_t size = 0;
    EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr));
    std::string out(size, '\0');
    EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr));
    out.resize(size);
    return out;
}

// Palette PNG (libpng's colour-map form): `index` per pixel, `palette` of RGBA entries.
inline std::string palette_png(const std::vector<std::uint8_t>& index, int w, int h,
                               const std::vector<std::uint8_t>& palette_rgba)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = png_uint_32(w);
    img.height = png_uint_32(h);
    img.format = PNG_FORMAT_RGBA_COLORMAP;
    img.colormap_entries = png_uint_32(palette_rgba.size() / 4);
    png_alloc_size_t size = 0;
    EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, index.data(), 0, palette_rgba.data()));
    std::string out(size, '\0');
    EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, index.data(), 0, palette_rgba.data()));
    out.resize(size);
    return out;
}

// pixel_format TJPF_CMYK writes a YCCK file (4 values per pixel); flags e.g. TJFLAG_PROGRESSIVE.
inline std::string jpeg(const std::vector<std::uint8_t>& rgb, int w, int h, int quality = 90,
                        int pixel_format = TJPF_RGB, int flags = 0, int subsampling = TJSAMP_444)
{
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, pixel_format, &buf, &size, subsampling, quality, flags), 0);
    std::string out(reinterpret_cast<char*>(buf), size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

// A progressive grey JPEG written by libjpeg's compressor with a scan script of
// 1 + 63 × (1 + al) scans: the DC scan, then each AC coefficient alone, first at successive
// approximation `al`, then refined one bit per scan. Valid, and as many passes as the
// format allows.
inline std::string many_scan_jpeg(int w, int h, int al)
{
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    std::vector<jpeg_scan_info> scans;
    const auto scan = [&](int ss, int se, int ah, int al_) {
        jpeg_scan_info s{};
        s.comps_in_scan = 1;
        s.Ss = ss;
        s.Se = se;
        s.Ah = ah;
        s.Al = al_;
        scans.push_back(s);
    };
    scan(0, 0, 0, 0);
    for (int k = 1; k < 64; ++k) {
        scan(k, k, 0, al);
        for (int a = al; a > 0; --a) scan(k, k, a, a - 1);
    }
    c.scan_info = scans.data();
    c.num_scans = int(scans.size());
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(w));
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < w; ++x) row[std::size_t(x)] = JSAMPLE((x * 7 + int(c.next_scanline) * 3) & 0xFF);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<char*>(buf), size);
    std::free(buf);
    return out;
}

// Lossless WebP that keeps the colour under fully transparent pixels.
inline std::string webp_lossless_rgba(const std::vector<std::uint8_t>& rgba, int w, int h)
{
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    config.exact = 1;
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.use_argb = 1;
    pic.width = w;
    pic.height = h;
    EXPECT_TRUE(WebPPictureImportRGBA(&pic, rgba.data(), w * 4));
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    EXPECT_TRUE(WebPEncode(&config, &pic));
    std::string out(reinterpret_cast<char*>(writer.mem), writer.size);
    WebPMemoryWriterClear(&writer);
    WebPPictureFree(&pic);
    return out;
}

inline std::string webp_lossless_rgb(const std::vector<std::uint8_t>& rgb, int w, int h)
{
    std::uint8_t* buf = nullptr;
    std::size_t size = WebPEncodeLosslessRGB(rgb.data(), w, h, w * 3, &buf);
    EXPECT_GT(size, 0u);
    std::string out(reinterpret_cast<char*>(buf), size);
    WebPFree(buf);
    return out;
}

}  // namespace testing_support
