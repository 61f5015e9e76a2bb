// A Texture2D as an RGBA image: the first mip level of its image data (inline or in a .resS
// resource), uncompressed formats and BC4/BC5 converted here, DXT1/DXT5 through libsquish, BC7
// through bc7.cpp. Unity stores rows bottom to top; the image comes out top to bottom.
#include "assetbundle/assetbundle.h"
#include "convert/convert.h"

#include <algorithm>

#include <squish.h>

namespace assetbundle {

// One 4x4 BC7 block into 16 RGBA pixels (bc7.cpp).
void decode_bc7_block(const std::uint8_t* block, std::uint8_t* rgba);

namespace {

// Turns a texture's value tree into top-down RGBA pixels. decode_texture checks the sides and the
// format, works out from layout_of how many bytes the first level takes, and finds them inline or
// in a resource. Memory is claimed before the image is allocated. The sign of the layout then
// picks the path: decode_pixels for a positive one, decode_blocks for a negative one. Both keep
// the source's row order, and the swap at the end turns the rows over.
enum TextureFormat {
    ALPHA8 = 1, ARGB4444 = 2, RGB24 = 3, RGBA32 = 4, ARGB32 = 5, RGB565 = 7, R16 = 9, DXT1 = 10, DXT5 = 12,
    RGBA4444 = 13, BGRA32 = 14, BC7 = 25, BC4 = 26, BC5 = 27, R8 = 63,
};

// Bytes per pixel of an uncompressed format, bytes per 4x4 block of a compressed one (negated).
int layout_of(int f)
{
    switch (f) {
    case ALPHA8:
    case R8: return 1;
    case ARGB4444:
    case RGBA4444:
    case RGB565:
    case R16: return 2;
    case RGB24: return 3;
    case RGBA32:
    case ARGB32:
    case BGRA32: return 4;
    case DXT1:
    case BC4: return -8;
    case DXT5:
    case BC5:
    case BC7: return -16;
    // Zero marks a format that cannot be decoded; decode_texture refuses it before looking for any
    // data.
    default: return 0;
    }
}

// Serves the refusal message alone, so it names formats that layout_of answers with 0; a number it
// does not list comes out as its digits.
std::string format_name(int f)
{
    switch (f) {
    case 28: return "DXT1 Crunched";
    case 29: return "DXT5 Crunched";
    case 64: return "ETC RGB4 Crunched";
    case 65: return "ETC2 RGBA8 Crunched";
    case 24: return "BC6H";
    case 34: return "ETC RGB4";
    case 45: return "ETC2 RGB";
    case 46: return "ETC2 RGBA1";
    case 47: return "ETC2 RGBA8";
    default:
        if (f >= 48 && f <= 59) return "ASTC";
        if (f >= 66 && f <= 71) return "ASTC HDR";
        return std::to_string(f);
    }
}

// Repeats the four bits in both halves of the byte (17 is 0x11): 0xA gives 0xAA and 0xF gives 255.
// The mask lets callers pass a shifted value with higher bits still set.
inline std::uint8_t nibble(unsigned v) { return std::uint8_t((v & 0xf) * 17); }

// src must hold n pixels of layout_of(f) bytes and dst 4 * n bytes; nothing is checked here,
// decode_texture has compared the sizes before.
void decode_pixels(int f, const std::uint8_t* src, std::uint8_t* dst, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i, dst += 4) {
        switch (f) {
        case ALPHA8: dst[0] = dst[1] = dst[2] = 255, dst[3] = src[i]; break;
        case R8: dst[0] = src[i], dst[1] = dst[2] = 0, dst[3] = 255; break;
        // Keeps the high byte of a value stored low byte first: 0x1234, stored as 34 12, gives
        // 0x12.
        case R16: dst[0] = src[2 * i + 1], dst[1] = dst[2] = 0, dst[3] = 255; break;
        case RGB24: dst[0] = src[3 * i], dst[1] = src[3 * i + 1], dst[2] = src[3 * i + 2], dst[3] = 255; break;
        case RGBA32: std::memcpy(dst, src + 4 * i, 4); break;
        case ARGB32: dst[0] = src[4 * i + 1], dst[1] = src[4 * i + 2], dst[2] = src[4 * i + 3], dst[3] = src[4 * i]; break;
        case BGRA32: dst[0] = src[4 * i + 2], dst[1] = src[4 * i + 1], dst[2] = src[4 * i], dst[3] = src[4 * i + 3]; break;
        case RGB565: {
            const unsigned v = src[2 * i] | (unsigned(src[2 * i + 1]) << 8);
            const unsigned r = v >> 11, g = (v >> 5) & 0x3f, b = v & 0x1f;
            // The top bits are repeated in the low ones so that full scale reaches 255: r = 31
            // gives 248 | 7 = 255, and r = 16 gives 128 | 4 = 132.
            dst[0] = std::uint8_t((r << 3) | (r >> 2));
            dst[1] = std::uint8_t((g << 2) | (g >> 4));
            dst[2] = std::uint8_t((b << 3) | (b >> 2));
            dst[3] = 255;
            break;
        }
        case RGBA4444: {
            const unsigned v = src[2 * i] | (unsigned(src[2 * i + 1]) << 8);
            dst[0] = nibble(v >> 12), dst[1] = nibble(v >> 8), dst[2] = nibble(v >> 4), dst[3] = nibble(v);
            break;
        }
        case ARGB4444: {
            const unsigned v = src[2 * i] | (unsigned(src[2 * i + 1]) << 8);
            // Same packing as RGBA4444, but the top nibble is alpha, so each colour sits one
            // nibble lower.
            dst[3] = nibble(v >> 12), dst[0] = nibble(v >> 8), dst[1] = nibble(v >> 4), dst[2] = nibble(v);
            break;
        }
        default: break;
        }
    }
}

// One BC4 block (as a DXT5 alpha block): two 8-bit endpoints, sixteen 3-bit indices, into every
// fourth byte of out.
void decode_channel_block(const std::uint8_t* b, std::uint8_t* out)
{
    const int a0 = b[0], a1 = b[1];
    int v[8] = {a0, a1};
    if (a0 > a1) {
        // Six steps between the endpoints, with + 3 to round the division: for a0 = 70 and a1 = 0,
        // v[2] = 423 / 7 = 60 and v[7] = 73 / 7 = 10.
        for (int i = 2; i < 8; ++i) v[i] = ((8 - i) * a0 + (i - 1) * a1 + 3) / 7;
    } else {
        // The order of the endpoints selects this mode: four steps, then exact 0 and 255. For a0 =
        // 0 and a1 = 50, v[2] = 52 / 5 = 10 and v[5] = 202 / 5 = 40.
        for (int i = 2; i < 6; ++i) v[i] = ((6 - i) * a0 + (i - 1) * a1 + 2) / 5;
        v[6] = 0;
        v[7] = 255;
    }
    std::uint64_t bits = 0;
    // Sixteen 3-bit indices fill exactly 48 bits; the first byte goes lowest, so pixel 0 is in
    // bits 0 to 2.
    for (int i = 0; i < 6; ++i) bits |= std::uint64_t(b[2 + i]) << (8 * i);
    for (int i = 0; i < 16; ++i) out[4 * i] = std::uint8_t(v[(bits >> (3 * i)) & 7]);
}

// Block by block: libsquish's whole-image call spreads over OpenMP threads, which spin on a
// busy machine and cost more than they save on textures of this size.
void decode_blocks(int f, const std::uint8_t* src, std::uint8_t* dst, int w, int h)
{
    const int flags = f == DXT1 ? squish::kDxt1 : squish::kDxt5;
    // A partly covered block is still stored whole, so the counts round up: a width of 5 takes 2
    // blocks. This must agree with the size computed in decode_texture.
    const int bw = (w + 3) / 4, bh = (h + 3) / 4, step = layout_of(f) < 0 ? -layout_of(f) : 0;
    std::uint8_t px[64];
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx, src += step) {
            if (f == BC7) {
                decode_bc7_block(src, px);
            } else if (f == BC4 || f == BC5) {  // one or two channels: the rest black, opaque
                for (int i = 0; i < 16; ++i) px[4 * i + 1] = px[4 * i + 2] = 0, px[4 * i + 3] = 255;
                decode_channel_block(src, px);
                // The second channel has its own 8 bytes, and px + 1 puts it in green.
                if (f == BC5) decode_channel_block(src + 8, px + 1);
            } else {
                squish::Decompress(px, src, flags);
            }
            // Blocks at the right and bottom edges overhang the image. With w = 5 the second block
            // has n = 1; copying all 4 pixels would spill into the next row, or past the buffer on
            // the last one.
            for (int y = 0; y < 4 && by * 4 + y < h; ++y) {
                const int n = std::min(4, w - bx * 4);
                std::memcpy(dst + (std::size_t(by * 4 + y) * std::size_t(w) + std::size_t(bx * 4)) * 4, px + y * 16,
                            std::size_t(n) * 4);
            }
        }
}

// Gives a null value for a missing key, so callers test the type alone. It is static because a
// reference to it is returned.
const json& field(const json& v, const char* name)
{
    static const json null;
    auto it = v.find(name);
    return it == v.end() ? null : *it;
}

}  // namespace

pipeline::Image decode_texture(const LoadedBundle& lb, int, const json& tex)
{
    // A missing or non-integer field becomes 0, which the checks on size and format below refuse.
    const int w = field(tex, "m_Width").is_number_integer() ? field(tex, "m_Width").get<int>() : 0;
    const int h = field(tex, "m_Height").is_number_integer() ? field(tex, "m_Height").get<int>() : 0;
    const int f = field(tex, "m_TextureFormat").is_number_integer() ? field(tex, "m_TextureFormat").get<int>() : 0;
    if (w <= 0 || h <= 0 || w > MAX_TEXTURE_SIDE || h > MAX_TEXTURE_SIDE)
        throw std::runtime_error("Texture de taille invalide");
    const int layout = layout_of(f);
    if (layout == 0) throw std::runtime_error("Format de texture non pris en charge : " + format_name(f));
    const std::uint64_t need = layout > 0 ? std::uint64_t(w) * std::uint64_t(h) * std::uint64_t(layout)
                                          : std::uint64_t((w + 3) / 4) * std::uint64_t((h + 3) / 4) * std::uint64_t(-layout);

    std::string_view data;
    const json& inline_data = field(tex, "image data");
    if (inline_data.is_binary() && !inline_data.get_binary().empty()) {
        const auto& b = inline_data.get_binary();
        data = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
        const json& sd = field(tex, "m_StreamData");
        // Without m_StreamData, path is null as well and ends in the same error as an empty one.
        const json& path = sd.is_object() ? field(sd, "path") : sd;
        if (!path.is_string() || path.get<std::string>().empty()) throw std::runtime_error("Texture sans données");
        const json& off = field(sd, "offset");
        const json& size = field(sd, "size");
        data = resource_bytes(lb, path.get<std::string>(), off.is_number_unsigned() || off.is_number_integer() ? off.get<std::uint64_t>() : 0,
                              size.is_number_unsigned() || size.is_number_integer() ? size.get<std::uint64_t>() : 0);
    }
    // The decoders rely on this bound. Longer data is accepted, and what follows the first level
    // is left unread.
    if (data.size() < need) corrupt("données de texture tronquées");

    pipeline::Image img;
    img.width = w;
    img.height = h;
    img.channels = 4;
    // A few compressed blocks can stand for a gigabyte of pixels: claimed like any decoded image.
    img.claim = common::MemoryClaim(std::uint64_t(w) * std::uint64_t(h) * 4,
                                    "une texture de " + std::to_string(w) + "×" + std::to_string(h) + " pixels");
    // Comes after the claim, so a refused claim throws before the buffer is allocated.
    img.pixels.resize(std::size_t(w) * std::size_t(h) * 4);
    const auto* src = reinterpret_cast<const std::uint8_t*>(data.data());
    if (layout > 0) decode_pixels(f, src, img.pixels.data(), std::size_t(w) * std::size_t(h));
    else decode_blocks(f, src, img.pixels.data(), w, h);

    // Bottom-up rows to top-down.
    const std::size_t row = std::size_t(w) * 4;
    // Stops at half the height, since going on would swap the rows back. With h = 5, rows 0 and 4
    // then 1 and 3 trade places, and row 2 stays.
    for (int y = 0; y < h / 2; ++y)
        std::swap_ranges(img.pixels.begin() + std::ptrdiff_t(std::size_t(y) * row),
                         img.pixels.begin() + std::ptrdiff_t(std::size_t(y + 1) * row),
                         img.pixels.begin() + std::ptrdiff_t(std::size_t(h - 1 - y) * row));
    return img;
}

}  // namespace assetbundle
