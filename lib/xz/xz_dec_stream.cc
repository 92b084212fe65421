// The .xz container: stream header, blocks (header, compressed data, padding,
// check), index and stream footer, decoded in single-call mode as a state
// machine over one input buffer. Every field is checked for room before it is
// read: a field that the input does not hold in full gives XZ_BUF_ERROR.
// Stream padding after the footer is not looked at.
#include "lib/xz/xz_private.h"

#include "boot/layout.h"

namespace {

using xz::crc32_update;

enum class Sequence : uint8_t {
    stream_header,
    block_start, // a block header or the index
    block_header,
    block_data,
    block_padding,
    block_check,
    index,
    stream_footer,
};

constexpr size_t kStreamHeaderSize = 12;
constexpr size_t kStreamFooterSize = 12;
constexpr size_t kMagicSize = 6;
constexpr uint32_t kCheckNone = 0x00;
constexpr uint32_t kCheckCrc32 = 0x01;
constexpr uint64_t kFilterArm = 0x07;
constexpr uint64_t kFilterLzma2 = 0x21;
constexpr uint32_t kBlockFlagFilters = 0x03;
constexpr uint32_t kBlockFlagReserved = 0x3C;
constexpr uint32_t kBlockFlagCompressedSize = 0x40;
constexpr uint32_t kBlockFlagUncompressedSize = 0x80;
constexpr uint32_t kLzma2DictMax = 40;

// Byte i of the header magic FD 37 7A 58 5A 00, kept out of data.
uint32_t header_magic(size_t i)
{
    return i < 4 ? (0x587A37FDu >> (8 * i)) & 0xFF : (0x005Au >> (8 * (i - 4))) & 0xFF;
}

uint32_t read_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

enum class Vli : uint8_t { ok, truncated, invalid };

// A variable-length integer: 7 bits a byte, least significant first, the
// high bit set on all bytes but the last; at most 9 bytes (63 bits) and no
// superfluous zero byte at the end.
Vli read_vli(const uint8_t* in, size_t& pos, size_t end, uint64_t& value)
{
    uint8_t bytes[9];
    uint32_t count = 0;
    for (;;) {
        if (pos == end)
            return Vli::truncated;
        uint8_t byte = in[pos++];
        if (count != 0 && byte == 0)
            return Vli::invalid;
        bytes[count++] = byte;
        if (!(byte & 0x80))
            break;
        if (count == 9)
            return Vli::invalid;
    }
    // Assembled from the top down: shifts by a constant need no helper
    // routine on a 32-bit core.
    value = 0;
    while (count != 0)
        value = value << 7 | (bytes[--count] & 0x7F);
    return Vli::ok;
}

// The sizes of a sequence of blocks, gathered once from the blocks as they
// are decoded and once from the index records, to be compared. The sums and
// the count catch a wrong size; the CRC over the record pairs in order
// catches records that are swapped.
struct BlockSizes {
    uint64_t count;
    uint64_t unpadded;
    uint64_t uncompressed;
    uint32_t hash;

    void add(uint64_t unpadded_size, uint64_t uncompressed_size)
    {
        uint8_t record[16];
        for (uint32_t i = 0; i < 8; ++i) {
            record[i] = uint8_t(unpadded_size >> (8 * i));
            record[8 + i] = uint8_t(uncompressed_size >> (8 * i));
        }
        ++count;
        unpadded += unpadded_size;
        uncompressed += uncompressed_size;
        hash = crc32_update(record, sizeof(record), hash);
    }

    bool operator==(const BlockSizes& other) const
    {
        return count == other.count && unpadded == other.unpadded
            && uncompressed == other.uncompressed && hash == other.hash;
    }
};

// What a block header declares, as far as this decoder supports it.
struct BlockHeader {
    size_t size;
    bool has_compressed_size;
    bool has_uncompressed_size;
    bool arm;
    uint64_t compressed_size;
    uint64_t uncompressed_size;
    uint32_t dict_size;
};

// Parses a block header of h[0 .. size) whose CRC32 has been checked, so a
// field that is not understood means settings of a newer or other encoder
// (XZ_OPTIONS_ERROR), and a field that does not parse means corruption.
xz_ret parse_block_header(const uint8_t* h, size_t size, BlockHeader& block)
{
    const uint32_t flags = h[1];
    if (flags & kBlockFlagReserved)
        return XZ_OPTIONS_ERROR;
    const uint32_t filters = (flags & kBlockFlagFilters) + 1;
    if (filters > 2)
        return XZ_OPTIONS_ERROR;

    const size_t end = size - 4;
    size_t pos = 2;
    block.size = size;
    block.has_compressed_size = flags & kBlockFlagCompressedSize;
    block.has_uncompressed_size = flags & kBlockFlagUncompressedSize;
    block.arm = filters == 2;
    if (block.has_compressed_size
        && (read_vli(h, pos, end, block.compressed_size) != Vli::ok || block.compressed_size == 0))
        return XZ_DATA_ERROR;
    if (block.has_uncompressed_size && read_vli(h, pos, end, block.uncompressed_size) != Vli::ok)
        return XZ_DATA_ERROR;

    uint64_t id;
    uint64_t props_size;
    if (block.arm) {
        // The ARM converter without properties, or with a start offset of 0.
        if (read_vli(h, pos, end, id) != Vli::ok || read_vli(h, pos, end, props_size) != Vli::ok)
            return XZ_DATA_ERROR;
        if (id != kFilterArm || (props_size != 0 && props_size != 4))
            return XZ_OPTIONS_ERROR;
        if (props_size == 4) {
            if (end - pos < 4)
                return XZ_DATA_ERROR;
            if (read_le32(h + pos) != 0)
                return XZ_OPTIONS_ERROR;
            pos += 4;
        }
    }
    if (read_vli(h, pos, end, id) != Vli::ok || read_vli(h, pos, end, props_size) != Vli::ok)
        return XZ_DATA_ERROR;
    if (id != kFilterLzma2 || props_size != 1)
        return XZ_OPTIONS_ERROR;
    if (pos == end)
        return XZ_DATA_ERROR;
    // Dictionary size: bits 0-5, a 1-bit mantissa and 5-bit exponent; bits
    // 6-7 are reserved.
    const uint32_t dict = h[pos++];
    if (dict > kLzma2DictMax)
        return XZ_OPTIONS_ERROR;
    block.dict_size = dict == kLzma2DictMax ? 0xFFFFFFFFu : (2 | (dict & 1)) << (dict / 2 + 11);

    // Header padding must be zero: anything else is a field this decoder
    // does not know.
    while (pos < end)
        if (h[pos++] != 0)
            return XZ_OPTIONS_ERROR;
    return XZ_OK;
}

} // namespace

// The decoder state: one block from heap_alloc.
struct xz_dec {
    xz::Lzma2Decoder lzma2;
    Sequence sequence;
    uint32_t check;            // check type from the stream flags
    uint32_t stream_flags;     // both bytes, to compare with the footer's
    BlockHeader block;
    size_t block_in_start;     // input position of the block header
    size_t block_data_start;   // input position of the compressed data
    size_t block_out_start;    // output position of the block's first byte
    uint64_t block_compressed;
    uint64_t block_uncompressed;
    uint32_t block_crc;        // CRC32 of the block's uncompressed bytes
    size_t index_size;
    BlockSizes blocks;         // from the decoded blocks
    BlockSizes records;        // from the index
};

// The boot core's heap starts aligned, and its last byte is never handed out.
static_assert(sizeof(xz_dec) <= HEAP_SIZE - HEAP_ALIGN, "the decoder state must fit the boot core's heap");

namespace {

// Undoes the ARM converter over a block's output and computes its CRC32,
// piece by piece so that the CRC reads bytes that are still in the cache,
// in the CRC's rounds.
uint32_t finish_block_output(uint8_t* out, size_t size, bool arm, bool crc)
{
    constexpr size_t kPiece = xz::kCrc32Round;
    uint32_t value = 0;
    for (size_t done = 0; done < size;) {
        size_t piece = size - done < kPiece ? size - done : kPiece;
        if (arm)
            xz::bcj_arm_decode(out + done, piece, uint32_t(done));
        if (crc)
            value = crc32_update(out + done, piece, value);
        done += piece;
    }
    return value;
}

xz_ret decode_stream(xz_dec& s, xz_buf& b)
{
    const uint8_t* const in = b.in;
    size_t& pos = b.in_pos;
    const size_t size = b.in_size;

    for (;;) {
        const size_t avail = size - pos;
        const uint8_t* const p = in + pos;

        switch (s.sequence) {
        case Sequence::stream_header: {
            for (size_t i = 0; i < kMagicSize && i < avail; ++i)
                if (p[i] != header_magic(i))
                    return XZ_FORMAT_ERROR;
            if (avail < kStreamHeaderSize)
                return XZ_BUF_ERROR;
            // The CRC32 first: it tells damage from flags of a newer format.
            if (crc32_update(p + 6, 2, 0) != read_le32(p + 8))
                return XZ_DATA_ERROR;
            if (p[6] != 0 || (p[7] & 0xF0))
                return XZ_OPTIONS_ERROR;
            s.check = p[7] & 0x0F;
            if (s.check != kCheckNone && s.check != kCheckCrc32)
                return XZ_OPTIONS_ERROR;
            s.stream_flags = uint32_t(p[6]) << 8 | p[7];
            pos += kStreamHeaderSize;
            s.sequence = Sequence::block_start;
            break;
        }

        case Sequence::block_start:
            if (avail == 0)
                return XZ_BUF_ERROR;
            // A size byte of 0 is the index indicator.
            s.sequence = p[0] == 0 ? Sequence::index : Sequence::block_header;
            break;

        case Sequence::block_header: {
            const size_t header_size = (size_t(p[0]) + 1) * 4;
            if (avail < header_size)
                return XZ_BUF_ERROR;
            if (crc32_update(p, header_size - 4, 0) != read_le32(p + header_size - 4))
                return XZ_DATA_ERROR;
            xz_ret ret = parse_block_header(p, header_size, s.block);
            if (ret != XZ_OK)
                return ret;
            s.block_in_start = pos;
            pos += header_size;
            s.block_data_start = pos;
            s.block_out_start = b.out_pos;
            xz::lzma2_start(s.lzma2, s.block.dict_size);
            s.sequence = Sequence::block_data;
            break;
        }

        case Sequence::block_data: {
            xz_ret ret = xz::lzma2_decode(s.lzma2, in, pos, size, b.out, b.out_pos, b.out_size);
            if (ret != XZ_STREAM_END)
                return ret;
            const uint64_t compressed = pos - s.block_data_start;
            const uint64_t uncompressed = b.out_pos - s.block_out_start;
            if ((s.block.has_compressed_size && compressed != s.block.compressed_size)
                || (s.block.has_uncompressed_size && uncompressed != s.block.uncompressed_size))
                return XZ_DATA_ERROR;
            // The output served as the dictionary while the block decoded;
            // only now may the branch converter change it.
            s.block_compressed = compressed;
            s.block_uncompressed = uncompressed;
            s.block_crc = finish_block_output(b.out + s.block_out_start, size_t(uncompressed),
                s.block.arm, s.check == kCheckCrc32);
            s.sequence = Sequence::block_padding;
            break;
        }

        case Sequence::block_padding:
            // The block (header and data) fills up to a multiple of 4 bytes.
            if (((pos - s.block_in_start) & 3) == 0) {
                s.sequence = Sequence::block_check;
                break;
            }
            if (avail == 0)
                return XZ_BUF_ERROR;
            if (p[0] != 0)
                return XZ_DATA_ERROR;
            ++pos;
            break;

        case Sequence::block_check: {
            const size_t check_size = s.check == kCheckCrc32 ? 4 : 0;
            if (avail < check_size)
                return XZ_BUF_ERROR;
            if (check_size != 0 && read_le32(p) != s.block_crc)
                return XZ_DATA_ERROR;
            pos += check_size;
            // The index records the unpadded size: header, compressed data
            // and check, without the block padding.
            s.blocks.add(s.block.size + s.block_compressed + check_size, s.block_uncompressed);
            s.sequence = Sequence::block_start;
            break;
        }

        case Sequence::index: {
            // Indicator, number of records, the records, padding to a
            // multiple of 4 bytes, CRC32 of all that.
            size_t i = pos + 1;
            uint64_t count;
            Vli vli = read_vli(in, i, size, count);
            if (vli == Vli::ok && count != s.blocks.count)
                return XZ_DATA_ERROR;
            for (uint64_t n = 0; vli == Vli::ok && n < count; ++n) {
                uint64_t unpadded = 0;
                uint64_t uncompressed = 0;
                vli = read_vli(in, i, size, unpadded);
                if (vli == Vli::ok)
                    vli = read_vli(in, i, size, uncompressed);
                if (vli == Vli::ok)
                    s.records.add(unpadded, uncompressed);
            }
            if (vli != Vli::ok)
                return vli == Vli::truncated ? XZ_BUF_ERROR : XZ_DATA_ERROR;
            for (; ((i - pos) & 3) != 0; ++i) {
                if (i == size)
                    return XZ_BUF_ERROR;
                if (in[i] != 0)
                    return XZ_DATA_ERROR;
            }
            if (size - i < 4)
                return XZ_BUF_ERROR;
            if (crc32_update(p, i - pos, 0) != read_le32(in + i))
                return XZ_DATA_ERROR;
            if (!(s.records == s.blocks))
                return XZ_DATA_ERROR;
            s.index_size = i + 4 - pos;
            pos = i + 4;
            s.sequence = Sequence::stream_footer;
            break;
        }

        case Sequence::stream_footer:
            // CRC32 of backward size and flags, backward size (the index
            // size / 4 - 1), the header's stream flags, "YZ".
            if (avail < kStreamFooterSize)
                return XZ_BUF_ERROR;
            if (crc32_update(p + 4, 6, 0) != read_le32(p)
                || (uint64_t(read_le32(p + 4)) + 1) * 4 != s.index_size
                || (uint32_t(p[8]) << 8 | p[9]) != s.stream_flags
                || p[10] != 'Y' || p[11] != 'Z')
                return XZ_DATA_ERROR;
            pos += kStreamFooterSize;
            return XZ_STREAM_END;
        }
    }
}

} // namespace

extern "C" {

struct xz_dec* xz_dec_init(enum xz_mode mode, uint32_t dict_max)
{
    (void)dict_max; // the output buffer is the dictionary
    if (mode != XZ_SINGLE)
        return nullptr;
    return static_cast<xz_dec*>(heap_alloc(sizeof(xz_dec)));
}

enum xz_ret xz_dec_run(struct xz_dec* s, struct xz_buf* b)
{
    if (b->in_pos > b->in_size || b->out_pos > b->out_size)
        return XZ_BUF_ERROR;
    s->sequence = Sequence::stream_header;
    s->blocks = BlockSizes{};
    s->records = BlockSizes{};
    return decode_stream(*s, *b);
}

void xz_dec_end(struct xz_dec* s)
{
    if (s != nullptr)
        heap_free(s);
}
}
