// BC7 blocks, decoded from the published description of the format: eight modes told by the
// position of the first set bit; each has its subsets, partition, endpoint precision, P-bits and
// index widths. Reserved blocks (no mode bit) decode to transparent black.
#include "assetbundle/assetbundle.h"

namespace assetbundle {

namespace {

// Subset of each pixel for the 64 two-subset and 64 three-subset partitions.
constexpr const char* P2[64] = {
    "0011001100110011", "0001000100010001", "0111011101110111", "0001001100110111",
    "0000000100010011", "0011011101111111", "0001001101111111", "0000000100110111",
    "0000000000010011", "0011011111111111", "0000000101111111", "0000000000010111",
    "0001011111111111", "0000000011111111", "0000111111111111", "0000000000001111",
    "0000100011101111", "0111000100000000", "0000000010001110", "0111001100010000",
    "0011000100000000", "0000100011001110", "0000000010001100", "0111001100110001",
    "0011000100010000", "0000100010001100", "0110011001100110", "0011011001101100",
    "0001011111101000", "0000111111110000", "0111000110001110", "0011100110011100",
    "0101010101010101", "0000111100001111", "0101101001011010", "0011001111001100",
    "0011110000111100", "0101010110101010", "0110100101101001", "0101101010100101",
    "0111001111001110", "0001001111001000", "0011001001001100", "0011101111011100",
    "0110100110010110", "0011110011000011", "0110011010011001", "0000011001100000",
    "0100111001000000", "0010011100100000", "0000001001110010", "0000010011100100",
    "0110110010010011", "0011011011001001", "0110001110011100", "0011100111000110",
    "0110110011001001", "0110001100111001", "0111111010000001", "0001100011100111",
    "0000111100110011", "0011001111110000", "0010001011101110", "0100010001110111",
};
// Sixteen digits per partition, one for each pixel in output order. subset_of subtracts '0' to get
// the subset, which in turn picks the endpoint pair.
constexpr const char* P3[64] = {
    "0011001102212222", "0001001122112221", "0000200122112211", "0222002200110111",
    "0000000011221122", "0011001100220022", "0022002211111111", "0011001122112211",
    "0000000011112222", "0000111111112222", "0000111122222222", "0012001200120012",
    "0112011201120112", "0122012201220122", "0011011211221222", "0011200122002220",
    "0001001101121122", "0111001120012200", "0000112211221122", "0022002200221111",
    "0111011102220222", "0001000122212221", "0000001101220122", "0000110022102210",
    "0122012200110000", "0012001211222222", "0110122112210110", "0000011012211221",
    "0022110211020022", "0110011020022222", "0011012201220011", "0000200022112221",
    "0000000211221222", "0222002200120011", "0011001200220222", "0120012001200120",
    "0000111122220000", "0120120120120120", "0120201212010120", "0011220011220011",
    "0011112222000011", "0101010122222222", "0000000021212121", "0022112200221122",
    "0022001100220011", "0220122102201221", "0101222222220101", "0000212121212121",
    "0101010101012222", "0222011102220111", "0002111200021112", "0000211221122112",
    "0222011101110222", "0002111211120002", "0110011001102222", "0000000021122112",
    "0110011022222222", "0022001100110022", "0022112211220022", "0000000000002112",
    "0002000100020001", "0222122202221222", "0101222222222222", "0111201122012220",
};
// Anchor pixels: second subset of two, second and third subsets of three.
constexpr std::uint8_t A2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
    15, 2, 8, 2, 2, 8, 8, 15, 2, 8, 2, 2, 8, 8, 2, 2,
    15, 15, 6, 8, 2, 8, 15, 15, 2, 8, 2, 2, 2, 15, 15, 6,
    6, 2, 6, 8, 15, 15, 2, 2, 15, 15, 15, 15, 15, 2, 2, 15,
};
// These positions must agree with P3: a wrong entry drops the index bit of the wrong pixel and
// shifts every index read after it.
constexpr std::uint8_t A3A[64] = {
    3, 3, 15, 15, 8, 3, 15, 15, 8, 8, 6, 6, 6, 5, 3, 3,
    3, 3, 8, 15, 3, 3, 6, 10, 5, 8, 8, 6, 8, 5, 15, 15,
    8, 15, 3, 5, 6, 10, 8, 15, 15, 3, 15, 5, 15, 15, 15, 15,
    3, 15, 5, 5, 5, 8, 5, 10, 5, 10, 8, 13, 15, 12, 3, 3,
};
constexpr std::uint8_t A3B[64] = {
    15, 8, 8, 3, 15, 15, 3, 8, 15, 15, 15, 15, 15, 15, 15, 8,
    15, 8, 15, 3, 15, 8, 15, 8, 3, 15, 6, 10, 15, 15, 10, 8,
    15, 3, 15, 10, 10, 8, 9, 10, 6, 15, 8, 15, 3, 6, 6, 8,
    15, 3, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3, 15, 15, 8,
};

// Field widths in bits, in the order the decoder reads them. The two P-bit members act as flags:
// one bit per endpoint or one per subset. Zero alpha_bits means opaque, and nonzero index2_bits
// means a second set of indices.
struct Mode {
    int subsets, partition_bits, rotation_bits, selection_bits, color_bits, alpha_bits, endpoint_pbits, shared_pbits,
        index_bits, index2_bits;
};
// Row number is mode number, and each row accounts for exactly 128 bits. Mode 0: 1 mode bit + 4
// partition + 6 endpoints × 3 channels × 4 bits + 6 P-bits + (16 × 3 - 3 anchor bits) = 128.
constexpr Mode MODES[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Interpolation weights out of 64, symmetric in all three tables: an entry and its mirror sum to
// 64, as 21 + 43 do here.
constexpr std::uint8_t W2[4] = {0, 21, 43, 64};
constexpr std::uint8_t W3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr std::uint8_t W4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

// Reads fields from the lowest bit of each byte upwards. The position only moves forward and is
// not checked against the end of the block, so the widths in MODES must stay within 128 bits.
struct Bits {
    const std::uint8_t* p;
    int at = 0;
    unsigned take(int n)
    {
        unsigned v = 0;
        // With n = 0 this returns 0 and does not move, so fields a mode lacks can be read
        // unconditionally.
        for (int i = 0; i < n; ++i, ++at) v |= unsigned((p[at >> 3] >> (at & 7)) & 1) << i;
        return v;
    }
};

int weight(int bits, unsigned index) { return bits == 2 ? W2[index] : bits == 3 ? W3[index] : W4[index]; }

// Widens to 8 bits by repeating the top bits below the value, so 0 stays 0 and the maximum becomes
// 255. Five-bit 22 becomes 176 | 5 = 181.
std::uint8_t expand(unsigned v, int bits)
{
    v <<= 8 - bits;
    return std::uint8_t(v | (v >> bits));
}

}  // namespace

// Reads 16 bytes and writes 64, four per pixel as RGBA. Fields have no markers, so the reads must
// keep their order.
void decode_bc7_block(const std::uint8_t* block, std::uint8_t* rgba)
{
    int mode = 0;
    while (mode < 8 && !((block[0] >> mode) & 1)) ++mode;
    // Must return here, since MODES has no ninth row.
    if (mode == 8) {
        std::memset(rgba, 0, 64);
        return;
    }
    const Mode& m = MODES[mode];
    // Skips the zeros and the set bit: mode 3 starts at bit 4.
    Bits b{block, mode + 1};
    const unsigned partition = b.take(m.partition_bits);
    const unsigned rotation = b.take(m.rotation_bits);
    const unsigned selection = b.take(m.selection_bits);

    // Endpoints: all red values, then green, blue, alpha; two per subset.
    const int ends = m.subsets * 2;
    // Subset s owns entries 2s and 2s + 1.
    unsigned e[6][4] = {};
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < ends; ++i) e[i][c] = b.take(m.color_bits);
    // An implied 255 skips the P-bit and expand steps below, and interpolates back to 255.
    for (int i = 0; i < ends; ++i) e[i][3] = m.alpha_bits ? b.take(m.alpha_bits) : 255;
    int cbits = m.color_bits, abits = m.alpha_bits;
    if (m.endpoint_pbits || m.shared_pbits) {
        unsigned pb[6];
        if (m.endpoint_pbits)
            for (int i = 0; i < ends; ++i) pb[i] = b.take(1);
        else
            for (int s = 0; s < m.subsets; ++s) pb[2 * s] = pb[2 * s + 1] = b.take(1);
        // The P-bit becomes the lowest bit: 7-bit 100 with P-bit 1 gives 201. This has to precede
        // expand, which needs the full width.
        for (int i = 0; i < ends; ++i)
            for (int c = 0; c < (abits ? 4 : 3); ++c) e[i][c] = (e[i][c] << 1) | pb[i];
        ++cbits;
        if (abits) ++abits;
    }
    for (int i = 0; i < ends; ++i) {
        for (int c = 0; c < 3; ++c) e[i][c] = expand(e[i][c], cbits);
        if (abits) e[i][3] = expand(e[i][3], abits);
    }

    auto subset_of = [&](int px) -> int {
        if (m.subsets == 2) return P2[partition][px] - '0';
        if (m.subsets == 3) return P3[partition][px] - '0';
        return 0;
    };
    // An anchor's index is stored without its top bit, which is zero. Pixel 0 anchors the first
    // subset.
    auto anchor = [&](int px) {
        if (px == 0) return true;
        if (m.subsets == 2) return px == A2[partition];
        if (m.subsets == 3) return px == A3A[partition] || px == A3B[partition];
        return false;
    };
    unsigned idx[16], idx2[16] = {};
    for (int px = 0; px < 16; ++px) idx[px] = b.take(m.index_bits - (anchor(px) ? 1 : 0));
    if (m.index2_bits)
        for (int px = 0; px < 16; ++px) idx2[px] = b.take(m.index2_bits - (px == 0 ? 1 : 0));

    for (int px = 0; px < 16; ++px) {
        const int s = subset_of(px);
        const unsigned* lo = e[2 * s];
        const unsigned* hi = e[2 * s + 1];
        int cw = weight(m.index_bits, idx[px]), aw = cw;
        // The second indices drive alpha, or colour when selection is set. In mode 4 that decides
        // which of them gets the 3-bit weights.
        if (m.index2_bits) {
            const int w2 = weight(m.index2_bits, idx2[px]);
            if (selection) cw = w2;
            else aw = w2;
        }
        std::uint8_t* out = rgba + 4 * px;
        for (int c = 0; c < 4; ++c) {
            const int w = c == 3 ? aw : cw;
            // Adding 32 rounds to nearest: from 0 to 255 at weight 21, (5355 + 32) >> 6 = 84.
            out[c] = std::uint8_t(((64 - w) * int(lo[c]) + w * int(hi[c]) + 32) >> 6);
        }
        // Rotation 1, 2 or 3 exchanges alpha with red, green or blue. It comes after interpolation
        // because the swapped channel was coded with alpha's precision and weights.
        if (rotation) std::swap(out[3], out[rotation - 1]);
    }
}

}  // namespace assetbundle
