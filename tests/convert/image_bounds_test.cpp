// Images cut short or claiming a size their data does not hold fail like any unreadable image.
#include <gtest/gtest.h>

#include <zlib.h>

#include "convert/convert.h"
#include "support/images.h"
#include "support/support.h"

using namespace pipeline;
using namespace testing_support;

namespace {

void put_be16(std::string& b, std::size_t at, unsigned v)
{
    b[at] = char(v >> 8);
    b[at + 1] = char(v & 0xFF);
}

void put_be32(std::string& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (24 - 8 * i));
}

// The JPEG with the frame header's height and width replaced.
std::string jpeg_claiming(std::string b, unsigned w, unsigned h)
{
    for (std::size_t i = 2; i + 9 < b.size(); ++i) {
        const auto m = static_cast<unsigned char>(b[i + 1]);
        if (b[i] == '\xFF' && (m == 0xC0 || m == 0xC1 || m == 0xC2)) {
            put_be16(b, i + 5, h);
            put_be16(b, i + 7, w);
            return b;
        }
    }
    ADD_FAILURE() << "no frame header";
    return b;
}

// The PNG with its IHDR width and height replaced (checksum made right again).
std::string png_claiming(std::string b, std::uint32_t w, std::uint32_t h)
{
    put_be32(b, 16, w);
    put_be32(b, 20, h);
    put_be32(b, 29, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(b.data() + 12), 17)));
    return b;
}

// An Adam7-interlaced RGB PNG (rows come back from the decoder in seven passes).
std::string interlaced_png(const std::vector<std::uint8_t>& rgb, int w, int h)
{
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    std::string out;
    png_set_write_fn(
        p, &out,
        [](png_structp ps, png_bytep d, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(ps))->append(reinterpret_cast<char*>(d), n);
        },
        nullptr);
    png_set_IHDR(p, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_bytep> rows(static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) rows[std::size_t(y)] = const_cast<png_bytep>(&rgb[std::size_t(y) * w * 3]);
    png_set_rows(p, info, rows.data());
    png_write_png(p, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&p, &info);
    return out;
}

std::string cut(const std::string& b, double fraction) { return b.substr(0, std::size_t(b.size() * fraction)); }

}  // namespace

TEST(ImageBounds, CutOrOverclaimingImagesFail)
{
    const int side = 64;
    auto rgb = pixels(side, side, 3, [](int x, int y, std::uint8_t* p) {
        p[0] = std::uint8_t(x * 4);
        p[1] = std::uint8_t(y * 4);
        p[2] = std::uint8_t((x * y) & 0xFF);
    });
    auto rgba = pixels(side, side, 4, [](int x, int y, std::uint8_t* p) {
        p[0] = std::uint8_t(x * 4);
        p[1] = std::uint8_t(y * 4);
        p[2] = std::uint8_t(x ^ y);
        p[3] = std::uint8_t(x * y);
    });
    auto cmyk = pixels(side, side, 4, [](int x, int y, std::uint8_t* p) {
        p[0] = std::uint8_t(x * 4);
        p[1] = std::uint8_t(y * 4);
        p[2] = 128;
        p[3] = 200;
    });
    const std::string jpg = jpeg(rgb, side, side);
    const std::string progressive = jpeg(rgb, side, side, 90, TJPF_RGB, TJFLAG_PROGRESSIVE);
    const std::string ycck = jpeg(cmyk, side, side, 90, TJPF_CMYK);
    const std::string pn = png(rgb, side, side, PNG_FORMAT_RGB);
    const std::string adam7 = interlaced_png(rgb, side, side);
    EXPECT_EQ(decode_image(adam7).pixels, rgb);
    const std::string wp = webp_lossless_rgba(rgba, side, side);
    for (const std::string* whole : {&jpg, &progressive, &ycck, &pn, &wp})
        ASSERT_NO_THROW(decode_image(*whole)) << "the untouched file must decode";

    const std::pair<const char*, std::string> cases[] = {
        {"JPEG cut in half", cut(jpg, 0.5)},
        {"JPEG without its end marker", jpg.substr(0, jpg.size() - 2)},
        {"JPEG claiming 16384x16384", jpeg_claiming(jpg, 16384, 16384)},
        {"JPEG claiming 16384x16384, cut", cut(jpeg_claiming(jpg, 16384, 16384), 0.6)},
        {"progressive JPEG cut", cut(progressive, 0.5)},
        {"progressive JPEG claiming 8192x8192", jpeg_claiming(progressive, 8192, 8192)},
        {"CMYK JPEG cut", cut(ycck, 0.5)},
        {"CMYK JPEG claiming 8192x8192", jpeg_claiming(ycck, 8192, 8192)},
        {"JPEG claiming more than the largest side", jpeg_claiming(jpg, 16385, 8)},
        {"PNG cut in half", cut(pn, 0.5)},
        {"PNG claiming 16384x16384", png_claiming(pn, 16384, 16384)},
        {"PNG claiming one more row", png_claiming(pn, side, side + 1)},
        {"interlaced PNG cut", cut(adam7, 0.7)},
        {"interlaced PNG claiming 16384x16384", png_claiming(adam7, 16384, 16384)},
        {"WebP cut in half", cut(wp, 0.5)},
        {"WebP missing its last byte", wp.substr(0, wp.size() - 1)},
    };
    for (const auto& [name, bytes] : cases) {
        try {
            decode_image(bytes);
            ADD_FAILURE() << name << ": decoded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Image illisible : ", 0), 0u) << name << ": " << e.what();
        }
    }

    // A JPEG texture is only checked, at an eighth of its size: the same files fail.
    EXPECT_FALSE(pipeline::_jpeg_is_cmyk(jpg));
    EXPECT_FALSE(pipeline::_jpeg_is_cmyk(progressive));
    EXPECT_TRUE(pipeline::_jpeg_is_cmyk(ycck));
    for (const auto& [name, bytes] : cases) {
        if (std::string_view(name).find("JPEG") == std::string_view::npos) continue;
        try {
            pipeline::_jpeg_is_cmyk(bytes);
            ADD_FAILURE() << name << ": checked";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Image illisible : ", 0), 0u) << name << ": " << e.what();
        }
    }
}

// CMYK files (stored inverted by Adobe) decode to RGB, row by row.
TEST(ImageBounds, CmykDecodesToRgb)
{
    auto cmyk = pixels(16, 8, 4, [](int x, int, std::uint8_t* p) {
        p[0] = x < 8 ? 255 : 0;  // no cyan ink on the left, full on the right (inverted)
        p[1] = 255;
        p[2] = 255;
        p[3] = 255;
    });
    Image img = decode_image(jpeg(cmyk, 16, 8, 100, TJPF_CMYK));
    EXPECT_TRUE(img.cmyk);
    ASSERT_EQ(img.channels, 3);
    ASSERT_EQ(img.pixels.size(), 16u * 8 * 3);
    const std::uint8_t* left = &img.pixels[(4 * 16 + 2) * 3];
    const std::uint8_t* right = &img.pixels[(4 * 16 + 13) * 3];
    EXPECT_GE(left[0], 245);
    EXPECT_LE(right[0], 10);
    EXPECT_GE(right[1], 245);
    EXPECT_GE(right[2], 245);
}

// A picture read whole before its first row (progressive) has libjpeg hold every coefficient,
// 128 bytes a block and component: claimed with the pixels before libjpeg allocates, and given
// back once decoded. The same picture stored sequentially needs the pixels alone.
TEST(ImageBounds, ProgressiveCoefficientsClaimedInTheBudget)
{
    const int side = 1024;
    auto rgb = pixels(side, side, 3, [](int x, int y, std::uint8_t* p) {
        p[0] = std::uint8_t(x);
        p[1] = std::uint8_t(y);
        p[2] = std::uint8_t(x ^ y);
    });
    const std::uint64_t pixel_bytes = std::uint64_t(side) * side * 3;  // 3 MiB
    const std::uint64_t coefficients = 3 * std::uint64_t(side / 8) * (side / 8) * 128;  // 6 MiB
    const std::string sequential = jpeg(rgb, side, side), progressive = jpeg(rgb, side, side, 90, TJPF_RGB, TJFLAG_PROGRESSIVE);
    const std::string cmyk_progressive = jpeg(pixels(side, side, 4, [](int x, int, std::uint8_t* p) { p[0] = p[1] = p[2] = p[3] = std::uint8_t(x); }),
                                              side, side, 90, TJPF_CMYK, TJFLAG_PROGRESSIVE);
    BudgetGuard budget(pixel_bytes + coefficients - 1);
    {
        Image img = decode_image(sequential);
        EXPECT_EQ(img.claim.bytes(), pixel_bytes);
    }
    for (const std::string* refused : {&progressive, &cmyk_progressive}) {
        try {
            decode_image(*refused);
            ADD_FAILURE() << "decoded beyond the budget";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Mémoire insuffisante : une image de 1024×1024 pixels demande ", 0), 0u) << e.what();
        }
        EXPECT_EQ(common::memory_claimed(), 0u);
    }
    budget.resize(pixel_bytes + coefficients);
    Image img = decode_image(progressive);
    EXPECT_EQ(img.claim.bytes(), pixel_bytes);  // the coefficients given back
    EXPECT_EQ(common::memory_claimed(), pixel_bytes);
}

// What scans read together is bounded by the picture's size: far more than any encoder writes
// is refused at once, what encoders write (libjpeg's progression, as cjpeg -progressive and
// ImageMagick write it, and a lossless progressive transcode as jpegtran makes) is decoded.
TEST(ImageBounds, ProgressiveWorkBoundedByThePictureSize)
{
    const std::string photo = slurp(fixtures_dir() / "images" / "board-photo-progressive.jpg");
    const std::string texture = slurp(fixtures_dir() / "assimp" / "SpiderTex.jpg");
    tjhandle tj = tjInitTransform();
    tjtransform xf{};
    xf.options = TJXOPT_PROGRESSIVE;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjTransform(tj, reinterpret_cast<const unsigned char*>(texture.data()), texture.size(), 1, &buf, &size, &xf, 0), 0);
    const std::string transcoded(reinterpret_cast<char*>(buf), size);
    tjFree(buf);
    tjDestroy(tj);
    const std::vector<std::uint8_t> rgb = pixels(1024, 768, 3, [](int x, int y, std::uint8_t* p) {
        p[0] = std::uint8_t(x ^ y), p[1] = std::uint8_t(x * y >> 4), p[2] = std::uint8_t(x + 3 * y);
    });
    const std::string libjpeg444 = jpeg(rgb, 1024, 768, 90, TJPF_RGB, TJFLAG_PROGRESSIVE, TJSAMP_444);
    const std::string libjpeg420 = jpeg(rgb, 1024, 768, 75, TJPF_RGB, TJFLAG_PROGRESSIVE, TJSAMP_420);
    const std::pair<const std::string*, int> ordinary[] = {{&photo, 720}, {&transcoded, 249}, {&libjpeg444, 1024}, {&libjpeg420, 1024}};
    for (const auto& [bytes, width] : ordinary) {
        ASSERT_NE(bytes->find("\xFF\xC2"), std::string::npos) << width;  // progressive indeed
        EXPECT_EQ(decode_image(*bytes).width, width);
    }

    // 64 passes over a 1024×1024 picture, well within the count of scans.
    try {
        decode_image(many_scan_jpeg(1024, 1024, 0));
        ADD_FAILURE() << "64 passes decoded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Image illisible : JPEG : passes progressives trop nombreuses pour sa taille (plus de 12 "
                               "lectures de l'image entière)");
    }
    EXPECT_EQ(common::memory_claimed(), 0u);
}

// Each scan is a pass over the whole picture: past 100 of them a JPEG is refused rather than
// decoded for minutes. A stopped job ends the decoding from libjpeg's progress monitor.
TEST(ImageBounds, ProgressiveScansBoundedAndDecodingStoppable)
{
    const std::string most = many_scan_jpeg(64, 64, 0), too_many = many_scan_jpeg(64, 64, 1);  // 64 and 127 scans
    EXPECT_EQ(decode_image(most).width, 64);
    try {
        decode_image(too_many);
        ADD_FAILURE() << "127 scans decoded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Image illisible : JPEG : plus de 100 passes progressives");
    }

    const common::StopFlag stop = common::make_stop_flag();
    common::StopScope scope(stop);
    stop->store(true);
    const std::string progressive = jpeg(pixels(256, 256, 3, [](int x, int y, std::uint8_t* p) { p[0] = p[1] = p[2] = std::uint8_t(x + y); }),
                                         256, 256, 90, TJPF_RGB, TJFLAG_PROGRESSIVE);
    for (const std::string* bytes : {&most, &progressive}) EXPECT_THROW(decode_image(*bytes), common::Cancelled);
    EXPECT_EQ(common::memory_claimed(), 0u);
}
