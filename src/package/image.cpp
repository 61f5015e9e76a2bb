// An image's size and coding read from its first bytes, so that its cost is known before any
// decoder allocates: PNG's IHDR, a JPEG's frame header, WebP's VP8/VP8L/VP8X header.
#include "package/package.h"

#include <algorithm>

namespace package {

namespace {

unsigned byte(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }

std::uint32_t be16(std::string_view b, std::size_t at) { return byte(b, at) << 8 | byte(b, at + 1); }

std::uint32_t be32(std::string_view b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

std::uint32_t le16(std::string_view b, std::size_t at) { return byte(b, at) | byte(b, at + 1) << 8; }

std::uint32_t le24(std::string_view b, std::size_t at) { return le16(b, at) | byte(b, at + 2) << 16; }

ImageHead png(std::string_view b)
{
    ImageHead h;
    h.format = ImageFormat::png;
    if (b.size() < 26 || b.substr(12, 4) != "IHDR") return h;
    h.width = be32(b, 16);
    h.height = be32(b, 20);
    static const int channels[] = {1, 0, 3, 1, 2, 0, 4};
    const unsigned type = byte(b, 25);
    h.components = type < 7 ? channels[type] : 0;
    return h;
}

// Markers up to the first frame header (SOF0..SOF15 but DHT, JPG and DAC).
ImageHead jpeg(std::string_view b)
{
    ImageHead h;
    h.format = ImageFormat::jpeg;
    std::size_t i = 2;
    while (i + 4 <= b.size()) {
        if (byte(b, i) != 0xFF) return h;
        const unsigned marker = byte(b, i + 1);
        if (marker == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            i += 2;
            continue;
        }
        const std::size_t length = be16(b, i + 2);
        if (length < 2) return h;
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (i + 10 > b.size()) return h;
            h.height = be16(b, i + 5);
            h.width = be16(b, i + 7);
            h.components = int(byte(b, i + 9));
            h.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            return h;
        }
        if (marker == 0xDA || marker == 0xD9) return h;  // scan data before any frame
        i += 2 + length;
    }
    return h;
}

// The image's chunk: VP8 (lossy), VP8L (lossless), or VP8X then chunks, one of them the
// image's (an alpha plane ALPH before a lossy one).
ImageHead webp(std::string_view b)
{
    ImageHead h;
    h.format = ImageFormat::webp;
    if (b.size() < 30) return h;
    const std::string_view chunk = b.substr(12, 4);
    if (chunk == "VP8 ") {
        h.width = le16(b, 26) & 0x3FFF;
        h.height = le16(b, 28) & 0x3FFF;
        h.components = 3;
    } else if (chunk == "VP8L" && byte(b, 20) == 0x2F) {
        const std::uint32_t bits = le16(b, 21) | le16(b, 23) << 16;
        h.width = (bits & 0x3FFF) + 1;
        h.height = ((bits >> 14) & 0x3FFF) + 1;
        h.components = 4;
        h.lossless = true;
    } else if (chunk == "VP8X") {
        h.width = le24(b, 24) + 1;
        h.height = le24(b, 27) + 1;
        h.components = 4;
        // Not knowing which coding follows, a decoder is counted for the dearest.
        h.lossless = true;
        for (std::size_t at = 30; at + 8 <= b.size();) {
            const std::string_view kind = b.substr(at, 4);
            if (kind == "ALPH") h.alpha = true;
            if (kind == "VP8 " || kind == "VP8L") {
                h.lossless = kind == "VP8L";
                h.alpha = h.alpha && !h.lossless;
                break;
            }
            const std::uint64_t size = le16(b, at + 4) | std::uint64_t(le16(b, at + 6)) << 16;
            at += 8 + size + (size & 1);
        }
    }
    return h;
}

}  // namespace

ImageHead image_head(std::string_view b)
{
    if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1a\n") return png(b);
    if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return jpeg(b);
    if (b.size() >= 16 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return webp(b);
    return {};
}

std::uint64_t decode_bytes(const ImageHead& head, int scale)
{
    const std::uint64_t w = head.width, h = head.height;
    const std::uint64_t comps = head.components > 0 ? std::uint64_t(head.components) : 4;
    const std::uint64_t s = std::uint64_t(std::max(scale, 1));
    const std::uint64_t out = (w + s - 1) / s * ((h + s - 1) / s) * 4;
    if (head.format == ImageFormat::webp && s > 1) {
        // Lossless: every pixel of the image, 32 bits each; lossy: some rows of macroblocks
        // (16 rows, YUV and filter margins: 64 bytes a column is ample), and the alpha plane.
        if (head.lossless) return w * h * 4 + out;
        return w * 64 + (head.alpha ? w * h : 0) + out;
    }
    if (head.format != ImageFormat::jpeg) return w * h * 4;  // decoded whole, as 32-bit pixels
    // A progressive JPEG keeps every DCT coefficient of the whole image (2 bytes each) whatever
    // the scale; a baseline one decodes row by row at the chosen scale.
    return head.progressive ? w * h * comps * 2 + out : out;
}

}  // namespace package
