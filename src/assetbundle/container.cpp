// The UnityFS container: header, block and node table (possibly compressed, at the start or
// at the end of the file), and the data blocks, stored, LZMA or LZ4/LZ4HC compressed, which
// end to end hold the nodes (serialized files and their .resS resources).
#include "assetbundle/assetbundle.h"

#include <algorithm>

#include <lz4.h>
#include <lzma.h>

namespace assetbundle {

namespace {

enum : std::uint32_t {
    COMPRESSION_MASK = 0x3f,
    BLOCKS_AND_DIRECTORY_COMBINED = 0x40,
    BLOCK_INFO_AT_END = 0x80,
    BLOCK_INFO_PADDING = 0x200,
};

enum Compression { NONE = 0, LZMA = 1, LZ4 = 2, LZ4HC = 3 };

// Output of a block is stored in pieces of this size as the decoder produces them: a block
// only claiming to be large costs no more than what its data really decodes to.
constexpr std::size_t OUT_PIECE = std::size_t(4) << 20;

// A block as stored in Unity's LZMA form: five property bytes, then the raw stream. Appends
// exactly out_size bytes to out.
void unlzma(std::string_view in, std::string& out, std::size_t out_size)
{
    if (in.size() < 5) corrupt("bloc LZMA trop court");
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const std::uint8_t*>(in.data()), 5) != LZMA_OK)
        corrupt("propriétés LZMA invalides");
    lzma_stream strm = LZMA_STREAM_INIT;
    const lzma_ret init = lzma_raw_decoder(&strm, filters);
    free(filters[0].options);
    if (init != LZMA_OK) corrupt("décodeur LZMA indisponible");
    struct End {
        lzma_stream* s;
        ~End() { lzma_end(s); }
    } end{&strm};
    strm.next_in = reinterpret_cast<const std::uint8_t*>(in.data()) + 5;
    strm.avail_in = in.size() - 5;
    const std::size_t start = out.size();
    lzma_ret r = LZMA_OK;
    while (r == LZMA_OK && out.size() - start < out_size) {
        const std::size_t at = out.size();
        out.resize(at + std::min(OUT_PIECE, out_size - (at - start)));
        strm.next_out = reinterpret_cast<std::uint8_t*>(out.data() + at);
        strm.avail_out = out.size() - at;
        while (r == LZMA_OK && strm.avail_out > 0 && strm.avail_in > 0) r = lzma_code(&strm, LZMA_RUN);
        if (r == LZMA_OK && strm.avail_out > 0) r = lzma_code(&strm, LZMA_FINISH);
        out.resize(out.size() - strm.avail_out);
        if (strm.avail_out > 0) break;  // the stream gave all it had
    }
    if ((r != LZMA_OK && r != LZMA_STREAM_END) || out.size() - start != out_size) corrupt("bloc LZMA illisible");
}

// Appends the out_size bytes that `in` decompresses to.
void decompress(std::uint32_t flags, std::string_view in, std::string& out, std::size_t out_size)
{
    switch (flags & COMPRESSION_MASK) {
    case NONE:
        if (in.size() != out_size) corrupt("bloc non compressé de taille incohérente");
        out.append(in);
        return;
    case LZMA:
        unlzma(in, out, out_size);
        return;
    case LZ4:
    case LZ4HC: {
        // At most about 255 times the input (checked by plausible()), so sized at once.
        if (in.size() > std::size_t(LZ4_MAX_INPUT_SIZE) || out_size > std::size_t(LZ4_MAX_INPUT_SIZE))
            corrupt("bloc LZ4 trop grand");
        const std::size_t at = out.size();
        out.resize(at + out_size);
        const int n = LZ4_decompress_safe(in.data(), out.data() + at, int(in.size()), int(out_size));
        if (n < 0 || std::size_t(n) != out_size) corrupt("bloc LZ4 illisible");
        return;
    }
    default:
        corrupt("compression inconnue (" + std::to_string(flags & COMPRESSION_MASK) + ")");
    }
}

// What a compressed size may decompress to at most: LZ4 expands at most about 255 times; the
// cap bounds the rest.
bool plausible(std::uint32_t flags, std::uint64_t compressed, std::uint64_t size)
{
    switch (flags & COMPRESSION_MASK) {
    case NONE: return size == compressed;
    case LZ4:
    case LZ4HC: return size <= compressed * 255 + 64;
    default: return true;
    }
}

struct Block {
    std::uint32_t size = 0, compressed = 0;
    std::uint16_t flags = 0;
};

struct Layout {
    Bundle head;
    std::vector<Block> blocks;
    std::size_t data_start = 0;
    std::uint64_t total = 0;  // decompressed size of all blocks
};

Layout read_layout(std::string_view bytes)
{
    Layout l;
    Cursor c{bytes, 0, true};
    if (c.left() < 8 || bytes.substr(0, 8) != std::string_view("UnityFS\0", 8))
        throw std::runtime_error("Ce fichier n'est pas un AssetBundle UnityFS");
    c.skip(8);
    l.head.format = c.get<std::uint32_t>();
    if (l.head.format < 6 || l.head.format > 8)
        throw std::runtime_error("Version de format d'AssetBundle non prise en charge : " +
                                 std::to_string(l.head.format));
    l.head.unity_version = c.cstring(256);
    l.head.unity_revision = c.cstring(256);
    c.get<std::int64_t>();  // declared file size: the blocks tell what is needed
    const std::uint32_t info_compressed = c.get<std::uint32_t>();
    const std::uint32_t info_size = c.get<std::uint32_t>();
    const std::uint32_t flags = c.get<std::uint32_t>();
    if (l.head.format >= 7) c.align(16);
    if (!(flags & BLOCKS_AND_DIRECTORY_COMBINED)) corrupt("table des blocs séparée non prise en charge");
    if (info_size > MAX_BLOCK_INFO_BYTES || !plausible(flags, info_compressed, info_size))
        corrupt("table des blocs trop grande");

    std::string_view info_in;
    if (flags & BLOCK_INFO_AT_END) {
        if (info_compressed > bytes.size() - c.pos) corrupt("table des blocs hors du fichier");
        info_in = bytes.substr(bytes.size() - info_compressed);
    } else {
        info_in = c.take(info_compressed);
    }
    std::string info;
    decompress(flags, info_in, info, info_size);
    if (flags & BLOCK_INFO_PADDING) c.align(16);
    l.data_start = c.pos;

    Cursor t{info, 0, true};
    t.skip(16);  // hash of the uncompressed data
    const std::int32_t block_count = t.get<std::int32_t>();
    if (block_count < 0 || std::uint64_t(block_count) * 10 > t.left()) corrupt("nombre de blocs invalide");
    std::uint64_t total = 0, total_in = 0;
    for (std::int32_t i = 0; i < block_count; ++i) {
        Block b;
        b.size = t.get<std::uint32_t>();
        b.compressed = t.get<std::uint32_t>();
        b.flags = t.get<std::uint16_t>();
        if (!plausible(b.flags, b.compressed, b.size)) corrupt("taille de bloc invalide");
        total += b.size;
        total_in += b.compressed;
        if (total > MAX_BUNDLE_BYTES) corrupt("données déclarées trop grandes");
        l.blocks.push_back(b);
    }
    if (total_in > bytes.size() - l.data_start) corrupt("blocs hors du fichier");

    const std::int32_t node_count = t.get<std::int32_t>();
    if (node_count < 0 || std::uint64_t(node_count) * 21 > t.left()) corrupt("nombre de nœuds invalide");
    for (std::int32_t i = 0; i < node_count; ++i) {
        BundleNode n;
        const std::int64_t offset = t.get<std::int64_t>(), size = t.get<std::int64_t>();
        n.flags = t.get<std::uint32_t>();
        n.path = t.cstring();
        if (offset < 0 || size < 0 || std::uint64_t(offset) > total || std::uint64_t(size) > total - std::uint64_t(offset))
            corrupt("nœud hors des données : " + n.path);
        n.offset = std::uint64_t(offset);
        n.size = std::uint64_t(size);
        l.head.nodes.push_back(std::move(n));
    }
    l.total = total;
    return l;
}

// The blocks decompressed end to end, in storage grown as they decode; their declared size is
// claimed in the memory budget first.
void fill_blocks(Layout& l, std::string_view bytes)
{
    l.head.claim = common::MemoryClaim(l.total, "un AssetBundle de " + common::size_text(l.total) + " décompressé");
    std::size_t in = l.data_start;
    for (const Block& b : l.blocks) {
        decompress(b.flags, bytes.substr(in, b.compressed), l.head.data, b.size);
        in += b.compressed;
    }
}

}  // namespace

void corrupt(const std::string& what) { throw std::runtime_error("AssetBundle corrompu : " + what); }

std::string Cursor::cstring(std::size_t limit)
{
    const std::size_t end = bytes.find('\0', pos);
    if (end == std::string_view::npos || end - pos > limit) corrupt("chaîne non terminée");
    std::string s(bytes.substr(pos, end - pos));
    pos = end + 1;
    return s;
}

const BundleNode* Bundle::find(std::string_view path) const
{
    for (const BundleNode& n : nodes)
        if (n.path == path) return &n;
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) {
        const std::string_view base = path.substr(slash + 1);
        for (const BundleNode& n : nodes)
            if (n.path == base || (n.path.size() > base.size() && n.path.ends_with(base) &&
                                   n.path[n.path.size() - base.size() - 1] == '/'))
                return &n;
    }
    return nullptr;
}

Bundle read_bundle(std::string_view bytes)
{
    Layout l = read_layout(bytes);
    fill_blocks(l, bytes);
    return std::move(l.head);
}

Bundle read_bundle(std::string&& bytes)
{
    Layout l = read_layout(bytes);
    const bool stored = std::all_of(l.blocks.begin(), l.blocks.end(),
                                    [](const Block& b) { return (b.flags & COMPRESSION_MASK) == NONE; });
    if (!stored) {
        fill_blocks(l, bytes);
        return std::move(l.head);
    }
    // Stored blocks lie end to end in the file already: the file's own bytes become the data.
    l.head.claim = common::MemoryClaim(l.total, "un AssetBundle de " + common::size_text(l.total));
    bytes.resize(l.data_start + l.total);
    bytes.erase(0, l.data_start);
    l.head.data = std::move(bytes);
    return std::move(l.head);
}

}  // namespace assetbundle
