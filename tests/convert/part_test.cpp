// Part loading: geometry kept as read, vertex normals, surface choice, cut-out test, tint,
// normal maps, and the image decoder behind them.
#include <cmath>
#include <zlib.h>

#include "convert/convert_util.h"
#include "support/support.h"

using namespace convert_test;
using namespace pipeline;
using testing_support::spit;
using testing_support::TempDir;

namespace {

std::optional<fs::path> write_image(const TempDir& dir, const std::string& name, const std::string& bytes)
{
    spit(dir / name, bytes);
    return dir / name;
}

double length(const double* n) { return std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]); }

}  // namespace

TEST(ImageDecode, DecodesEachFormatByContent)
{
    auto rgb = pixels(5, 3, 3, [](int x, int y, std::uint8_t* p) {
        p[0] = std::uint8_t(40 * x);
        p[1] = std::uint8_t(80 * y);
        p[2] = 7;
    });
    auto rgba = pixels(5, 3, 4, [](int x, int y, std::uint8_t* p) {
        p[0] = std::uint8_t(40 * x);
        p[1] = std::uint8_t(80 * y);
        p[2] = 7;
        p[3] = std::uint8_t(x == 0 ? 0 : 255);
    });
    Image a = decode_image(png(rgb, 5, 3, PNG_FORMAT_RGB));
    EXPECT_EQ(a.format, ImageFormat::png);
    EXPECT_EQ(a.channels, 3);
    EXPECT_EQ(a.pixels, rgb);
    Image b = decode_image(png(rgba, 5, 3, PNG_FORMAT_RGBA));
    EXPECT_EQ(b.channels, 4);
    EXPECT_EQ(b.pixels, rgba);
    Image c = decode_image(webp_lossless_rgba(rgba, 5, 3));
    EXPECT_EQ(c.format, ImageFormat::webp);
    EXPECT_EQ(c.pixels, rgba);
    Image d = decode_image(jpeg(rgb, 5, 3));
    EXPECT_EQ(d.format, ImageFormat::jpeg);
    EXPECT_EQ(d.width, 5);
    EXPECT_EQ(d.height, 3);
    EXPECT_EQ(d.channels, 3);
    // Palette with a transparent entry: expanded to RGBA.
    Image e = decode_image(palette_png({0, 1, 1, 0}, 2, 2, {255, 0, 0, 255, 0, 0, 255, 0}));
    ASSERT_EQ(e.channels, 4);
    EXPECT_EQ(std::vector<std::uint8_t>(e.pixels.begin(), e.pixels.begin() + 8),
              (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 0}));

    // 16-bit colour (libpng's linear formats write 16 bits per channel).
    std::vector<std::uint16_t> deep(5 * 3 * 3, 65535);
    png_image img16{};
    img16.version = PNG_IMAGE_VERSION;
    img16.width = 5;
    img16.height = 3;
    img16.format = PNG_FORMAT_LINEAR_RGB;
    png_alloc_size_t size16 = 0;
    ASSERT_TRUE(png_image_write_to_memory(&img16, nullptr, &size16, 0, deep.data(), 0, nullptr));
    std::string png16(size16, '\0');
    ASSERT_TRUE(png_image_write_to_memory(&img16, png16.data(), &size16, 0, deep.data(), 0, nullptr));
    Image f = decode_image(png16.substr(0, size16));
    EXPECT_EQ(f.channels, 3);
    EXPECT_EQ(f.pixels, std::vector<std::uint8_t>(5 * 3 * 3, 255));

    EXPECT_THROW(decode_image("GIF89a...."), std::runtime_error);
    EXPECT_THROW(decode_image(""), std::runtime_error);
    std::string cut = png(rgb, 5, 3, PNG_FORMAT_RGB);
    EXPECT_THROW(decode_image(cut.substr(0, 40)), std::runtime_error);
    EXPECT_THROW(decode_image(std::string("\xFF\xD8\xFF\xE0garbage", 11)), std::runtime_error);
}

TEST(ImageDecode, PngEncoderRoundTrips)
{
    auto rgba = rgba_with_alpha(33, 17, 40, 3);
    Image img = decode_image(encode_png(rgba.data(), 33, 17, 4));
    EXPECT_EQ(img.png_color_type, 6);
    EXPECT_EQ(img.pixels, rgba);
    to_rgb(img);
    Image rgb = decode_image(encode_png(img.pixels.data(), 33, 17, 3));
    EXPECT_EQ(rgb.png_color_type, 2);
    EXPECT_EQ(rgb.pixels, img.pixels);
}

// Read by zlib, which checks what our decoder lets pass: every chunk's CRC, and the image data
// inflating, Adler-32 included, to one filter byte per row and the rows. The big image spans
// several strips of rows.
TEST(ImageDecode, PngEncoderWritesValidChunks)
{
    for (const auto& [w, h] : {std::pair{33, 17}, std::pair{700, 600}}) {
        auto rgba = rgba_with_alpha(w, h, 40, 3);
        const std::string png = encode_png(rgba.data(), w, h, 4);
        ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        std::string idat, types;
        const auto u32 = [&](std::size_t at) {
            return std::uint32_t(std::uint8_t(png[at])) << 24 | std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
                   std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint32_t(std::uint8_t(png[at + 3]));
        };
        for (std::size_t at = 8; at < png.size();) {
            ASSERT_LE(at + 12, png.size());
            const std::uint32_t len = u32(at);
            ASSERT_LE(at + 12 + len, png.size());
            const auto* typed = reinterpret_cast<const Bytef*>(png.data() + at + 4);
            EXPECT_EQ(crc32(0, typed, 4 + len), u32(at + 8 + len)) << png.substr(at + 4, 4);
            types += png.substr(at + 4, 4) + " ";
            if (png.substr(at + 4, 4) == "IDAT") idat += png.substr(at + 8, len);
            at += 12 + len;
        }
        EXPECT_EQ(types, "IHDR IDAT IEND ");
        std::string raw(std::size_t(h) * (std::size_t(w) * 4 + 1), '\0');
        uLongf raw_len = raw.size();
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len, reinterpret_cast<const Bytef*>(idat.data()),
                             idat.size()),
                  Z_OK);
        EXPECT_EQ(raw_len, raw.size());
        EXPECT_EQ(decode_image(png).pixels, rgba) << w << "×" << h;
    }
}

TEST(PartLoad, GeometryIsKeptExactlyAsRead)
{
    ObjData o;
    // A duplicate vertex, a degenerate triangle and a repeated triangle must all survive.
    o.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 5, 5, 5};
    o.faces = {0, 1, 2, 0, 1, 2, 3, 1, 0, 4, 4, 4};
    auto part = _make_part(copied(o), std::nullopt);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->obj.vertices, o.vertices);
    EXPECT_EQ(part->obj.faces, o.faces);
    EXPECT_EQ(part->surface, Surface::plain);
    EXPECT_FALSE(part->textured());
    EXPECT_FALSE(_make_part(ObjData{}, std::nullopt));
}

TEST(PartLoad, NormalsAreUnitAndRepairedFromFaces)
{
    // File normals are normalised; a zero and a NaN normal take the face normal.
    ObjData o = quad(false, true);
    o.normals = {0, 0, 5, 0, 0, 0, std::nan(""), 0, 0, 3, 4, 0};
    auto part = _make_part(copied(o), std::nullopt);
    ASSERT_TRUE(part);
    const auto& n = part->obj.normals;
    EXPECT_DOUBLE_EQ(n[2], 1.0);
    EXPECT_DOUBLE_EQ(n[5], 1.0);  // face normal of the quad: +Z
    EXPECT_DOUBLE_EQ(n[8], 1.0);
    EXPECT_DOUBLE_EQ(n[9], 0.6);
    EXPECT_DOUBLE_EQ(n[10], 0.8);

    // No normals at all: area-weighted face normals. Vertex 0 is shared by a big triangle
    // facing +Z and a tiny one facing +X, so its normal leans to +Z.
    ObjData w;
    w.vertices = {0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0.1, 0, 0, 0, 0.1, 7, 7, 7};
    w.faces = {0, 1, 2, 0, 3, 4, 5, 5, 5};
    auto p2 = _make_part(copied(w), std::nullopt);
    ASSERT_TRUE(p2);
    const auto& m = p2->obj.normals;
    ASSERT_EQ(m.size(), 18u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(length(&m[3 * i]), 1.0, 1e-12) << i;
    EXPECT_GT(m[2], 0.99);
    EXPECT_GT(m[0], 0.0);
    EXPECT_NEAR(m[9], 1.0, 1e-12);  // vertex 3 only touches the +X triangle
    // The degenerate triangle's lone vertex still gets a unit normal.
    EXPECT_NEAR(length(&m[15]), 1.0, 1e-12);
}

TEST(PartLoad, TintRoundsHalfToEvenAndClamps)
{
    struct Case {
        const char* color;
        std::array<std::uint8_t, 4> rgba;
    };
    const Case cases[] = {
        {R"({"r": 0.3, "g": 1.5, "b": -0.2})", {76, 255, 0, 255}},
        {R"({"r": 0.09, "g": 0.09, "b": 0.09, "a": 0.0})", {23, 23, 23, 255}},
        {R"({"r": 1, "g": 0})", {255, 0, 0, 255}},
        {R"({})", {0, 0, 0, 255}},
    };
    for (const Case& c : cases) {
        auto part = _make_part(quad(), std::nullopt, common::parse_json(c.color));
        ASSERT_TRUE(part);
        EXPECT_EQ(part->surface, Surface::tinted) << c.color;
        EXPECT_EQ(part->color, c.rgba) << c.color;
        EXPECT_FALSE(part->obj.has_uv);  // untextured parts carry no texture coordinates
    }
    EXPECT_THROW(_make_part(quad(), std::nullopt, common::parse_json(R"({"r": "0.5"})")), std::runtime_error);
    // A colour that is not an object is ignored.
    for (const char* c : {"null", "[0.5, 0.5, 0.5]", "\"red\"", "0.5"})
        EXPECT_EQ(_make_part(quad(), std::nullopt, common::parse_json(c))->surface, Surface::plain) << c;
}

TEST(PartLoad, SurfaceChoice)
{
    TempDir dir;
    auto rgb = pixels(4, 4, 3, [](int, int, std::uint8_t* p) { p[0] = p[1] = p[2] = 200; });
    auto diffuse = write_image(dir, "diffuse.png", png(rgb, 4, 4, PNG_FORMAT_RGB));
    auto corrupt = write_image(dir, "corrupt.png", "not an image at all");
    const json color = common::parse_json(R"({"r": 1, "g": 0, "b": 0})");

    // A texture wins over a colour, and then no vertex colour is set.
    auto textured = _make_part(quad(), diffuse, color);
    ASSERT_TRUE(textured);
    EXPECT_EQ(textured->surface, Surface::textured);
    EXPECT_TRUE(textured->obj.has_uv);
    ASSERT_TRUE(textured->base_color);

    // Without texture coordinates the image is not even read: a corrupt file is no failure.
    auto no_uv = _make_part(quad(false), corrupt, color, corrupt);
    EXPECT_EQ(no_uv->surface, Surface::tinted);
    EXPECT_EQ(_make_part(quad(false), corrupt)->surface, Surface::plain);

    // A diffuse path whose file is missing falls back to the tint.
    EXPECT_EQ(_make_part(quad(), dir / "missing.png", color)->surface, Surface::tinted);

    // A diffuse file that is not an image fails the part.
    EXPECT_THROW(_make_part(quad(), corrupt, color), std::runtime_error);
}

// From files: the texture is made while the OBJ is read, yet it only counts when the
// geometry has texture coordinates, and a broken OBJ is reported as such whatever the image.
TEST(PartLoad, FromFilesTheObjDecidesWhetherTheTextureCounts)
{
    TempDir dir;
    auto rgb = pixels(4, 4, 3, [](int, int, std::uint8_t* p) { p[0] = p[1] = p[2] = 200; });
    auto good = write_image(dir, "good.png", png(rgb, 4, 4, PNG_FORMAT_RGB));
    auto corrupt = write_image(dir, "corrupt.png", "not an image at all");
    const std::string tri = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    struct Case {
        std::string obj;
        std::optional<fs::path> diffuse;
        const char* failure;  // part of the message, or nullptr for a plain or textured part
        Surface surface;
    } cases[] = {
        {tri + "vt 0 0\nvt 1 0\nvt 0 1\nf 1/1 2/2 3/3\n", good, nullptr, Surface::textured},
        {tri + "f 1 2 3\n", corrupt, nullptr, Surface::plain},
        {tri + "vt 0 0\nvt 1 0\nvt 0 1\nf 1/1 2/2 3/3\n", corrupt, "", Surface::plain},
        {tri + "f 1 2 x\n", corrupt, "OBJ invalide ligne 4", Surface::plain},
        {tri + "f 1 2 x\n", good, "OBJ invalide ligne 4", Surface::plain},
    };
    for (const Case& c : cases) {
        spit(dir / "model.obj", c.obj);
        try {
            std::optional<Part> part = _load_part(dir / "model.obj", c.diffuse);
            ASSERT_FALSE(c.failure) << c.obj;
            ASSERT_TRUE(part);
            EXPECT_EQ(part->surface, c.surface) << c.obj;
        } catch (const std::runtime_error& e) {
            ASSERT_TRUE(c.failure) << c.obj << e.what();
            EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
            if (!*c.failure) EXPECT_EQ(std::string(e.what()).find("OBJ"), std::string::npos) << e.what();
        }
    }
}

TEST(PartLoad, CutoutNeedsMoreThanTwoPercentBelow128)
{
    TempDir dir;
    struct Case {
        const char* what;
        int transparent;
        std::uint8_t alpha;
        bool cutout;
    };
    const Case cases[] = {
        {"exactly 2 %", 200, 127, false},
        {"one pixel more", 201, 127, true},
        {"alpha 128 is opaque", 5000, 128, false},
        {"fully transparent", 10000, 0, true},
    };
    for (const Case& c : cases) {
        auto px = rgba_with_alpha(100, 100, c.transparent, c.alpha);
        auto path = write_image(dir, "d.png", png(px, 100, 100, PNG_FORMAT_RGBA));
        auto part = _make_part(quad(), path);
        ASSERT_TRUE(part && part->base_color) << c.what;
        EXPECT_EQ(part->cutout, c.cutout) << c.what;
        Image embedded = decode_image(part->base_color->bytes);
        EXPECT_EQ(part->base_color->mime, "image/png");
        EXPECT_EQ(embedded.channels, c.cutout ? 4 : 3) << c.what;
        if (c.cutout) {
            EXPECT_EQ(embedded.pixels, px) << c.what;
        } else {
            EXPECT_EQ(embedded.png_color_type, 2) << c.what;  // alpha dropped
            EXPECT_EQ(embedded.pixels[0], px[0]);
            EXPECT_EQ(embedded.pixels[4], px[5]);
        }
    }
    // Lossless WebP with many transparent pixels: a cut-out, re-encoded as RGBA PNG.
    auto px = rgba_with_alpha(20, 20, 100, 0);
    auto part = _make_part(quad(), write_image(dir, "d.webp", webp_lossless_rgba(px, 20, 20)));
    EXPECT_TRUE(part->cutout);
    EXPECT_EQ(part->base_color->mime, "image/png");
    EXPECT_EQ(decode_image(part->base_color->bytes).pixels, px);
}

TEST(PartLoad, TexturesAreEmbeddedWithoutNeedlessReencoding)
{
    TempDir dir;
    auto rgb = pixels(16, 8, 3, [](int x, int y, std::uint8_t* p) {
        p[0] = std::uint8_t(x * 16);
        p[1] = std::uint8_t(y * 30);
        p[2] = 90;
    });
    const std::string jpg = jpeg(rgb, 16, 8);
    const std::string rgb_png = png(rgb, 16, 8, PNG_FORMAT_RGB);
    auto cut = rgba_with_alpha(16, 8, 64, 0);
    const std::string cut_png = png(cut, 16, 8, PNG_FORMAT_RGBA);

    // A JPEG stored under a PNG name is still a JPEG, never a cut-out, and embedded as is.
    auto p = _make_part(quad(), write_image(dir, "diffuse.png", jpg));
    EXPECT_FALSE(p->cutout);
    EXPECT_EQ(p->base_color->mime, "image/jpeg");
    EXPECT_EQ(p->base_color->bytes, jpg);

    p = _make_part(quad(), write_image(dir, "a.png", rgb_png));
    EXPECT_EQ(p->base_color->bytes, rgb_png);

    p = _make_part(quad(), write_image(dir, "b.png", cut_png));
    EXPECT_TRUE(p->cutout);
    EXPECT_EQ(p->base_color->bytes, cut_png);

    // Opaque WebP, grey PNG and palette PNG become RGB PNG.
    for (const std::string& src : {webp_lossless_rgb(rgb, 16, 8), png(std::vector<std::uint8_t>(128, 77), 16, 8, PNG_FORMAT_GRAY),
                                   palette_png(std::vector<std::uint8_t>(128, 0), 16, 8, {1, 2, 3, 255})}) {
        p = _make_part(quad(), write_image(dir, "c.img", src));
        Image img = decode_image(p->base_color->bytes);
        EXPECT_EQ(p->base_color->mime, "image/png");
        EXPECT_EQ(img.png_color_type, 2);
        EXPECT_EQ(img.width, 16);
    }

    // The same file content used by two parts is decoded and stored once.
    TextureCache cache;
    auto a = _make_part(quad(), write_image(dir, "x.png", cut_png), nullptr, std::nullopt, &cache);
    auto b = _make_part(quad(), write_image(dir, "y.png", cut_png), nullptr, std::nullopt, &cache);
    EXPECT_EQ(a->base_color.get(), b->base_color.get());
}

TEST(PartLoad, NormalMapGreenIsFlippedAndFailuresIgnored)
{
    TempDir dir;
    auto diffuse = write_image(dir, "diffuse.jpg", jpeg(std::vector<std::uint8_t>(48, 128), 4, 4));
    auto normal_px = pixels(4, 4, 4, [](int, int, std::uint8_t* p) {
        p[0] = 10;
        p[1] = 20;
        p[2] = 30;
        p[3] = 40;
    });
    auto part = _make_part(quad(), diffuse, nullptr, write_image(dir, "normal.png", png(normal_px, 4, 4, PNG_FORMAT_RGBA)));
    ASSERT_TRUE(part->normal_map);
    Image n = decode_image(part->normal_map->bytes);
    ASSERT_EQ(n.channels, 3);
    EXPECT_EQ(std::vector<std::uint8_t>(n.pixels.begin(), n.pixels.begin() + 3), (std::vector<std::uint8_t>{10, 235, 30}));

    // A normal map that holds no image, or is missing: the part stays textured without it.
    part = _make_part(quad(), diffuse, nullptr, write_image(dir, "normal.webp", "RIFF....WEBPVP8 broken"));
    EXPECT_TRUE(part->textured());
    EXPECT_FALSE(part->normal_map);
    part = _make_part(quad(), diffuse, nullptr, dir / "none.png");
    EXPECT_TRUE(part->textured());
    EXPECT_FALSE(part->normal_map);
}
