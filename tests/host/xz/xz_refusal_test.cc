// Refusals and the edges of the interface: mutated and hand-built streams
// with the result each must give, truncations, and the call's own limits.
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/xz/xz.h"
#include "tests/host/xz/xz_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds the decoder valid, damaged and cut streams and checks the exact result code of nearly each
// one. Streams come from two sources: fixture files, which the mutation and truncation tests
// alter, and build, which writes a stream from a StreamParts description so that one part can be
// wrong while the CRCs around it still match. Most tests go through decode, which sets up the CRC
// table and heap, runs one call and checks that the heap is empty again. The tests of buffer
// positions drive the decoder directly.
Bytes fixture(const std::string& name)
{
    return xz_test::read_file(XZ_FIXTURE_DIR "/fixtures/" + name);
}

// What one decode left behind; out is cut to the bytes written, also when the stream was refused.
struct Result {
    xz_ret ret;
    size_t in_pos;
    Bytes out;
};

// Decodes `in` in one call into an output of `out_size` bytes.
Result decode(const Bytes& in, size_t out_size = 1 << 22)
{
    // The table and heap are shared by the tests, so both are put into a known state before the
    // decoder is created.
    xz_test::fill_crc32_table();
    xz_test::heap_reset();
    Bytes out(out_size);
    xz_buf b{in.data(), 0, in.size(), out.data(), 0, out.size()};
    xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
    // An ASSERT would need a function that returns void, so this records the failure and goes on.
    EXPECT_NE(s, nullptr);
    xz_ret ret = xz_dec_run(s, &b);
    xz_dec_end(s);
    // Checked here so that refused streams, too, must leave no heap block behind.
    EXPECT_EQ(xz_test::heap_stats().live, 0);
    out.resize(b.out_pos);
    return {ret, b.in_pos, out};
}

// --- A small writer of .xz streams, for cases the xz tool does not make. ---

uint32_t crc32(const uint8_t* p, size_t n)
{
    // Computed bit by bit, so the check values do not depend on the decoder's table. No bytes at
    // all give 0, which is the check of an empty block.
    uint32_t c = 0xFFFFFFFF;
    while (n--) {
        c ^= *p++;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (c & 1 ? 0xEDB88320u : 0);
    }
    return ~c;
}

// Appends the low byte first: 0x12345678 becomes 78 56 34 12.
void put_le32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// Covers everything from `from` to the current end, so padding must already be in place when this
// is called.
void put_crc32(Bytes& b, size_t from)
{
    put_le32(b, crc32(b.data() + from, b.size() - from));
}

// Seven bits per byte, lowest first, with the top bit set on all but the last byte. 300 becomes AC
// 02, and 0 still takes one byte.
Bytes vli(uint64_t v)
{
    Bytes b;
    for (; v >= 0x80; v >>= 7)
        b.push_back(uint8_t(v) | 0x80);
    b.push_back(uint8_t(v));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Filter flags as the format lays them out.
const Bytes kArm = {0x07, 0x00};
// A filter entry is its ID, the number of property bytes, then those bytes. This one spells out a
// start offset of 0, which must be accepted like the short form above.
const Bytes kArmZeroOffset = {0x07, 0x04, 0, 0, 0, 0};
// The offset is stored low byte first. A start offset other than 0 is a valid setting that this
// decoder turns down.
const Bytes kArmOffset4 = {0x07, 0x04, 4, 0, 0, 0};
const Bytes kLzma2 = {0x21, 0x01, 0x00}; // 4 KiB dictionary
const Bytes kDelta = {0x03, 0x01, 0x00};
const Bytes kX86 = {0x04, 0x00};

// LZMA2 data of uncompressed chunks (the first resets the dictionary) and
// the end marker.
Bytes lzma2_stored(const Bytes& data)
{
    Bytes b;
    // A chunk holds at most 0x10000 bytes because its size field is 16 bits wide and stores the
    // size minus one. Empty data gives no chunk, only the end marker.
    for (size_t i = 0; i < data.size(); i += 0x10000) {
        size_t n = std::min<size_t>(0x10000, data.size() - i);
        b.push_back(i == 0 ? 0x01 : 0x02);
        // The size is high byte first, unlike the CRCs. For 70000 bytes the chunks hold 65536 and
        // 4464, with size bytes FF FF and 11 6F.
        b.push_back(uint8_t((n - 1) >> 8));
        b.push_back(uint8_t(n - 1));
        b.insert(b.end(), data.begin() + i, data.begin() + i + n);
    }
    b.push_back(0x00);
    return b;
}

// One block as raw parts. Nothing ties the parts to each other, which lets a case contradict
// itself; the defaults make a valid LZMA2 header.
struct Block {
    // build ORs this in as it stands, so a case that fills the size fields must also set 0x40 for
    // the compressed size and 0x80 for the uncompressed size.
    uint8_t flags = 0;       // added to the filter count; size flags are set from the fields
    Bytes fields;            // compressed/uncompressed size VLIs, if any
    Bytes filters = kLzma2;
    // Not derived from filters: a case with two filter entries has to set 2 here. The header
    // stores the count minus one.
    uint8_t filter_count = 1;
    Bytes padding;           // more header padding, before the zero fill
    Bytes data;              // LZMA2 data
    // Kept apart from data, since the writer does not decode; a wrong value here gives a block
    // whose check cannot match.
    Bytes output;            // what it decodes to, for the check and the index
};

// A stream with the given blocks; `edit` may change the parts before their
// CRCs are computed.
struct StreamParts {
    // Written to both the header and the footer, so a changed value does not make the two
    // disagree.
    uint8_t flags0 = 0x00;
    uint8_t check = 0x01;
    std::vector<Block> blocks;
    // Runs after the records are made and before the count, padding and CRC are written, so an
    // edited index still has a matching CRC.
    std::function<void(Bytes& index_records, uint64_t& count)> edit_index;
    uint8_t block_padding = 0x00;
    uint8_t index_padding = 0x00;
    // In units of four bytes, added to the stored value and not to the real index size.
    int backward_size_delta = 0;
    uint8_t footer_check = 0xFF; // 0xFF: the header's
    bool footer_magic_ok = true;
};

// Writes header, blocks, index and footer in stream order, collecting an index record for each
// block on the way. Each CRC is computed after the bytes it covers are final, so a deliberate
// error reaches the check meant for it and is not caught early as a bad CRC.
Bytes build(const StreamParts& parts)
{
    Bytes s = {0xFD, '7', 'z', 'X', 'Z', 0x00, parts.flags0, parts.check};
    // The CRC covers the two flag bytes only, not the six magic bytes before them.
    put_crc32(s, 6);
    Bytes records;
    for (const Block& blk : parts.blocks) {
        size_t start = s.size();
        // The first byte is a placeholder for the header size, known only after padding.
        Bytes h = {0, uint8_t(blk.flags | (blk.filter_count - 1))};
        h.insert(h.end(), blk.fields.begin(), blk.fields.end());
        h.insert(h.end(), blk.filters.begin(), blk.filters.end());
        h.insert(h.end(), blk.padding.begin(), blk.padding.end());
        // The 4 stands for the CRC still to come. It does not change the remainder, but the
        // finished header must be a multiple of four.
        while ((h.size() + 4) % 4)
            h.push_back(0);
        // Stores the size in words minus one. With plain LZMA2 the header is 5 bytes, padded to 8,
        // and 12 with its CRC: 12 / 4 - 1 = 2.
        h[0] = uint8_t((h.size() + 4) / 4 - 1);
        put_crc32(h, 0);
        s.insert(s.end(), h.begin(), h.end());
        s.insert(s.end(), blk.data.begin(), blk.data.end());
        // Counted from the block's start, and left out of the unpadded size recorded below.
        while ((s.size() - start) % 4)
            s.push_back(parts.block_padding);
        // Check types other than CRC32 get no check bytes. That is right for type 0, and the rows
        // with other types expect a refusal.
        size_t check_size = parts.check == 0x01 ? 4 : 0;
        if (check_size)
            put_le32(s, crc32(blk.output.data(), blk.output.size()));
        // For the default block this is 12 + 12 + 4 = 28, so its record is the two bytes 1C 08.
        uint64_t unpadded = h.size() + blk.data.size() + check_size;
        Bytes r = cat({vli(unpadded), vli(blk.output.size())});
        records.insert(records.end(), r.begin(), r.end());
    }
    uint64_t count = parts.blocks.size();
    if (parts.edit_index)
        parts.edit_index(records, count);
    size_t index_start = s.size();
    s.push_back(0x00);
    // The count is written separately from the records, so an edit can make them disagree.
    Bytes n = vli(count);
    s.insert(s.end(), n.begin(), n.end());
    s.insert(s.end(), records.begin(), records.end());
    // One default block gives 00 01 1C 08, which needs no padding; two give six bytes and need
    // two.
    while ((s.size() - index_start) % 4)
        s.push_back(parts.index_padding);
    put_crc32(s, index_start);
    size_t index_size = s.size() - index_start;
    size_t footer = s.size();
    // Room for the footer's CRC, which comes before the bytes it covers and is filled in below.
    put_le32(s, 0);
    // Words minus one again: the 8-byte index of one default block is stored as 1.
    put_le32(s, uint32_t(index_size / 4 - 1 + parts.backward_size_delta));
    s.push_back(parts.flags0);
    s.push_back(parts.footer_check == 0xFF ? parts.check : parts.footer_check);
    // Covers the backward size and the two flag bytes. The closing magic is outside it.
    uint32_t c = crc32(s.data() + footer + 4, 6);
    for (int i = 0; i < 4; ++i)
        s[footer + i] = uint8_t(c >> (8 * i));
    s.push_back(parts.footer_magic_ok ? 'Y' : 'X');
    s.push_back('Z');
    return s;
}

const Bytes kHello = {'h', 'e', 'l', 'l', 'o', ' ', 'x', 'z'};

// A block that is valid by construction, its data and expected output made from the same bytes.
// The default text gives 12 bytes of LZMA2 data: three of chunk header, eight of text and the end
// marker.
Block stored_block(const Bytes& data = kHello)
{
    Block b;
    b.data = lzma2_stored(data);
    b.output = data;
    return b;
}

StreamParts one_block(Block b)
{
    StreamParts s;
    s.blocks.push_back(b);
    return s;
}

// Hands a complete valid block to change, so a case can work out its fields from the real sizes
// and alters only what it is about.
template <typename F> StreamParts with_block(F change)
{
    Block b = stored_block();
    change(b);
    return one_block(b);
}

// A block of raw LZMA2 data that decodes to `output`. An LZMA chunk of six
// zero bytes with properties lc=3 lp=0 pb=2 (0x5D) decodes to one 0x00.
StreamParts lzma2_block(Bytes data, Bytes output)
{
    Block b;
    b.data = std::move(data);
    b.output = std::move(output);
    return one_block(b);
}

// A macro, because it has to expand to six separate elements inside a braced list. In the chunk
// rows the sizes are stored minus one: 0xE0, 0, 0, 0, 5 announces one byte of output and six of
// compressed data, then comes the properties byte where the control byte calls for one.
#define ZEROS6 0, 0, 0, 0, 0, 0

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct Case {
    const char* name;
    StreamParts parts;
    xz_ret expected;
};

// Hand-built streams: the writer itself is checked by the accepted rows.
const std::vector<Case>& built_cases()
{
    // Each refused row departs from a stream that would be accepted, so the expected code belongs
    // to that one departure. XZ_OPTIONS_ERROR marks settings the decoder does not take,
    // XZ_DATA_ERROR contents that contradict themselves or the format.
    static const std::vector<Case> cases = {
        {"stored_block", one_block(stored_block()), XZ_STREAM_END},
        {"check_none", [] { auto s = one_block(stored_block()); s.check = 0; return s; }(), XZ_STREAM_END},
        {"no_blocks", StreamParts{}, XZ_STREAM_END},
        {"two_blocks", [] { StreamParts s; s.blocks = {stored_block(), stored_block({1, 2, 3})}; return s; }(),
            XZ_STREAM_END},
        {"sizes_in_header", with_block([](Block& b) {
             // Both sizes are announced, and the compressed one comes first: 12, then 8.
             b.flags = 0xC0;
             b.fields = cat({vli(b.data.size()), vli(b.output.size())});
         }), XZ_STREAM_END},
        {"arm_zero_offset_property", with_block([](Block& b) {
             b.filters = cat({kArmZeroOffset, kLzma2});
             b.filter_count = 2;
         }), XZ_STREAM_END},
        // Stream flags.
        {"check_crc64", [] { auto s = one_block(stored_block()); s.check = 0x04; return s; }(), XZ_OPTIONS_ERROR},
        {"check_sha256", [] { auto s = one_block(stored_block()); s.check = 0x0A; return s; }(), XZ_OPTIONS_ERROR},
        {"check_reserved", [] { auto s = one_block(stored_block()); s.check = 0x02; return s; }(), XZ_OPTIONS_ERROR},
        {"stream_flags_high_bits", [] { auto s = one_block(stored_block()); s.check = 0x11; return s; }(),
            XZ_OPTIONS_ERROR},
        {"stream_flags_first_byte", [] { auto s = one_block(stored_block()); s.flags0 = 0x01; return s; }(),
            XZ_OPTIONS_ERROR},
        // Block header.
        {"block_flags_reserved", with_block([](Block& b) { b.flags = 0x04; }), XZ_OPTIONS_ERROR},
        {"three_filters", with_block([](Block& b) {
             // The filter count field has room for this, and both filter types are known, but a
             // chain of three is refused.
             b.filters = cat({kArm, kArm, kLzma2});
             b.filter_count = 3;
         }), XZ_OPTIONS_ERROR},
        {"delta_filter", with_block([](Block& b) {
             b.filters = cat({kDelta, kLzma2});
             b.filter_count = 2;
         }), XZ_OPTIONS_ERROR},
        {"x86_filter", with_block([](Block& b) {
             b.filters = cat({kX86, kLzma2});
             b.filter_count = 2;
         }), XZ_OPTIONS_ERROR},
        {"arm_start_offset", with_block([](Block& b) {
             // Differs from the accepted zero-offset row in the offset's value alone.
             b.filters = cat({kArmOffset4, kLzma2});
             b.filter_count = 2;
         }), XZ_OPTIONS_ERROR},
        {"arm_last", with_block([](Block& b) {
             // Both filters are supported, but LZMA2 has to be the last in the chain.
             b.filters = cat({kLzma2, kArm});
             b.filter_count = 2;
         }), XZ_OPTIONS_ERROR},
        {"arm_alone", with_block([](Block& b) { b.filters = kArm; }), XZ_OPTIONS_ERROR},
        {"lzma2_two_property_bytes", with_block([](Block& b) { b.filters = {0x21, 0x02, 0x00, 0x00}; }),
            XZ_OPTIONS_ERROR},
        {"dictionary_over_4g", with_block([](Block& b) { b.filters = {0x21, 0x01, 41}; }), XZ_OPTIONS_ERROR},
        {"dictionary_reserved_bits", with_block([](Block& b) { b.filters = {0x21, 0x01, 0x40}; }),
            XZ_OPTIONS_ERROR},
        {"dictionary_4g", with_block([](Block& b) { b.filters = {0x21, 0x01, 40}; }), XZ_STREAM_END},
        {"header_padding_not_zero", with_block([](Block& b) { b.padding = {0x01}; }), XZ_OPTIONS_ERROR},
        {"filter_id_not_minimal", with_block([](Block& b) { b.filters = {0xA1, 0x00, 0x01, 0x00}; }),
            XZ_DATA_ERROR},
        {"compressed_size_zero", with_block([](Block& b) {
             // The header is well formed, but no block can have zero bytes of compressed data,
             // since even empty LZMA2 data has its end marker.
             b.flags = 0x40;
             b.fields = vli(0);
         }), XZ_DATA_ERROR},
        {"compressed_size_wrong", with_block([](Block& b) {
             b.flags = 0x40;
             // Claims 13 bytes where the LZMA2 data ends after 12.
             b.fields = vli(b.data.size() + 1);
         }), XZ_DATA_ERROR},
        {"uncompressed_size_wrong", with_block([](Block& b) {
             b.flags = 0x80;
             // Claims 7 bytes where the data decodes to 8.
             b.fields = vli(b.output.size() - 1);
         }), XZ_DATA_ERROR},
        // LZMA2 chunks.
        {"lzma2_empty", with_block([](Block& b) {
             // The end marker alone is a complete block: it decodes to nothing, its check is 0 and
             // its index record gives size 0.
             b.data = {0x00};
             b.output = {};
         }), XZ_STREAM_END},
        {"lzma2_first_chunk_keeps_dictionary", with_block([](Block& b) { b.data[0] = 0x02; }), XZ_DATA_ERROR},
        {"lzma2_invalid_control", with_block([](Block& b) { b.data.insert(b.data.end() - 1, 0x03); }),
            XZ_DATA_ERROR},
        {"lzma2_lzma_chunk_without_properties", with_block([](Block& b) {
             // Inserted before the end marker, after a stored chunk that reset the dictionary but
             // brought no properties. 0xA0 resets the state without supplying any, so the chunk
             // has none to use.
             b.data.insert(b.data.end() - 1, {0xA0, 0x00, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0});
         }), XZ_DATA_ERROR},
        {"lzma2_properties_out_of_range", with_block([](Block& b) {
             // Properties are packed as (pb * 5 + lp) * 9 + lc, so the highest legal value is (4 *
             // 5 + 4) * 9 + 8 = 224.
             b.data.insert(b.data.end() - 1, {0xC0, 0x00, 0x00, 0x00, 0x04, 225, 0, 0, 0, 0, 0});
         }), XZ_DATA_ERROR},
        {"lzma2_lc_plus_lp_over_4", with_block([](Block& b) {
             // The value 13 is in range but means lc = 4 and lp = 1, and LZMA2 allows a sum of 4
             // at most.
             b.data.insert(b.data.end() - 1, {0xC0, 0x00, 0x00, 0x00, 0x04, 4 + 9 * 1, 0, 0, 0, 0, 0});
         }), XZ_DATA_ERROR},
        {"lzma2_range_coder_first_byte", with_block([](Block& b) {
             // The properties are good here; the 1 after them is the range coder's first byte,
             // which must be 0.
             b.data.insert(b.data.end() - 1, {0xC0, 0x00, 0x00, 0x00, 0x04, 0x5D, 1, 0, 0, 0, 0});
         }), XZ_DATA_ERROR},
        // Chunk sequences: a dictionary reset comes first, and the first LZMA
        // chunk after one brings properties; a chunk's range coder starts
        // with a zero byte, uses all of its bytes and ends at code 0.
        {"chunks_lzma_first", lzma2_block({0xE0, 0, 0, 0, 5, 0x5D, ZEROS6, 0}, {0}), XZ_STREAM_END},
        {"chunks_stored_then_properties", lzma2_block({0x01, 0, 0, 'a', 0xC0, 0, 0, 0, 5, 0x5D, ZEROS6, 0},
            {'a', 0}), XZ_STREAM_END},
        {"chunks_lzma_stored_lzma", lzma2_block({0xE0, 0, 0, 0, 5, 0x5D, ZEROS6, 0x02, 0, 0, 'b',
            0x80, 0, 0, 0, 5, ZEROS6, 0}, {0, 'b', 0}), XZ_STREAM_END},
        {"chunks_properties_without_reset_first", lzma2_block({0xC0, 0, 0, 0, 5, 0x5D, ZEROS6, 0}, {0}),
            XZ_DATA_ERROR},
        {"chunks_stored_reset_then_no_properties", lzma2_block({0x01, 0, 0, 'a', 0x80, 0, 0, 0, 5, ZEROS6, 0},
            {'a', 0}), XZ_DATA_ERROR},
        {"chunks_stored_reset_then_state_reset", lzma2_block({0x01, 0, 0, 'a', 0xA0, 0, 0, 0, 5, ZEROS6, 0},
            {'a', 0}), XZ_DATA_ERROR},
        {"chunks_later_reset_needs_properties", lzma2_block({0xE0, 0, 0, 0, 5, 0x5D, ZEROS6, 0x01, 0, 0, 'b',
            0x80, 0, 0, 0, 5, ZEROS6, 0}, {0, 'b', 0}), XZ_DATA_ERROR},
        {"chunks_code_not_zero_at_end", lzma2_block({0xE0, 0, 0, 0, 5, 0x5D, 0, 0, 0, 0, 0, 1, 0}, {0}),
            XZ_DATA_ERROR},
        {"chunks_code_all_ones", lzma2_block({0xE0, 0, 0, 0, 5, 0x5D, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, {0}),
            XZ_DATA_ERROR},
        {"chunks_byte_left_over", lzma2_block({0xE0, 0, 0, 0, 6, 0x5D, ZEROS6, 0, 0}, {0}), XZ_DATA_ERROR},
        {"chunks_bytes_run_out", lzma2_block({0xE0, 0, 0, 0, 4, 0x5D, 0, 0, 0, 0, 0, 0}, {0}), XZ_DATA_ERROR},
        // Block padding and check.
        {"block_padding_not_zero", [] {
             // Seven bytes make 11 bytes of LZMA2 data, so with the 12-byte header one padding
             // byte is needed. The default block ends on a boundary and would have none to spoil.
             auto s = one_block(stored_block({1, 2, 3, 4, 5, 6, 7}));
             s.block_padding = 0x01;
             return s;
         }(), XZ_DATA_ERROR},
        {"check_mismatch", with_block([](Block& b) { b.output[0] ^= 1; }), XZ_DATA_ERROR},
        // Index.
        {"index_count_short", [] {
             auto s = one_block(stored_block());
             // The record stays in place, so the index declares no blocks after one was decoded.
             s.edit_index = [](Bytes&, uint64_t& count) { count = 0; };
             return s;
         }(), XZ_DATA_ERROR},
        {"index_uncompressed_size", [] {
             auto s = one_block(stored_block());
             // Both sizes fit in one byte each, so r[1] is the uncompressed size: 8 becomes 9.
             s.edit_index = [](Bytes& r, uint64_t&) { r[1] += 1; };
             return s;
         }(), XZ_DATA_ERROR},
        {"index_unpadded_size", [] {
             auto s = one_block(stored_block());
             // The unpadded size goes from 28 to 32, still a plausible value.
             s.edit_index = [](Bytes& r, uint64_t&) { r[0] += 4; };
             return s;
         }(), XZ_DATA_ERROR},
        {"index_records_swapped", [] {
             StreamParts s;
             // The records are 28, 8 and 32, 12. Swapping them keeps the count and both sums, so
             // comparing totals alone would not notice.
             s.blocks = {stored_block(Bytes(8, 1)), stored_block(Bytes(12, 2))};
             s.edit_index = [](Bytes& r, uint64_t&) { std::swap(r[0], r[2]); std::swap(r[1], r[3]); };
             return s;
         }(), XZ_DATA_ERROR},
        {"index_padding_not_zero", [] {
             StreamParts s; // two records of two bytes: two bytes of padding
             s.blocks = {stored_block(), stored_block()};
             s.index_padding = 0x01;
             return s;
         }(), XZ_DATA_ERROR},
        // Footer.
        {"backward_size", [] {
             auto s = one_block(stored_block());
             // The footer then announces a 12-byte index where 8 bytes were read, under a matching
             // CRC.
             s.backward_size_delta = 1;
             return s;
         }(), XZ_DATA_ERROR},
        {"footer_flags_differ", [] {
             auto s = one_block(stored_block());
             // The header says CRC32 and the footer says no check. The footer's CRC matches its
             // own bytes, so only the comparison with the header can fail.
             s.footer_check = 0x00;
             return s;
         }(), XZ_DATA_ERROR},
        {"footer_magic", [] {
             auto s = one_block(stored_block());
             s.footer_magic_ok = false;
             return s;
         }(), XZ_DATA_ERROR},
    };
    return cases;
}

// GoogleTest finds this by overload and prints the name; otherwise it would dump the object's raw
// bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class Built : public testing::TestWithParam<Case> {};

TEST_P(Built, GivesItsResult)
{
    Bytes stream = build(GetParam().parts);
    Result r = decode(stream);
    EXPECT_EQ(r.ret, GetParam().expected);
    if (r.ret == XZ_STREAM_END) {
        // An accepted stream must be consumed to its last footer byte. Refused rows are held to
        // the result code only.
        EXPECT_EQ(r.in_pos, stream.size());
        Bytes expected;
        // Blocks decode back to back, so the expected output is theirs joined in order; with no
        // blocks it is empty.
        for (const Block& b : GetParam().parts.blocks)
            expected.insert(expected.end(), b.output.begin(), b.output.end());
        EXPECT_EQ(r.out, expected);
    }
}

// Uses the row's name as the test suffix in place of a running number.
INSTANTIATE_TEST_SUITE_P(Xz, Built, testing::ValuesIn(built_cases()),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// --- Mutations of a stream made by the xz tool (image settings). ---

struct Layout {
    size_t block_header;   // first block header
    size_t block_data;     // its compressed data
    size_t index;
    size_t footer;
};

// Finds the parts of an intact stream from its own size fields. It relies on the file holding a
// single stream with nothing after the footer.
Layout layout(const Bytes& s)
{
    Layout l;
    l.block_header = 12;
    // The 12-byte stream header comes first, and its next byte gives the block header's size in
    // words minus one: a value of 2 means 12 bytes, so data starts at 24.
    l.block_data = 12 + (size_t(s[12]) + 1) * 4;
    l.footer = s.size() - 12;
    uint32_t backward = uint32_t(s[l.footer + 4]) | uint32_t(s[l.footer + 5]) << 8
        | uint32_t(s[l.footer + 6]) << 16 | uint32_t(s[l.footer + 7]) << 24;
    // The stored backward size is also in words minus one, so a value of 1 puts the index 8 bytes
    // before the footer.
    l.index = l.footer - (size_t(backward) + 1) * 4;
    return l;
}

// Recomputes the CRC32 of s[from .. to) stored at s[to].
void fix_crc(Bytes& s, size_t from, size_t to)
{
    // Suits the parts whose CRC directly follows the bytes it covers: stream header, block header
    // and index.
    uint32_t c = crc32(s.data() + from, to - from);
    for (int i = 0; i < 4; ++i)
        s[to + i] = uint8_t(c >> (8 * i));
}

// One change to an intact stream. The offsets passed to apply are those of the original, so they
// hold even after a size field has been altered.
struct Mutation {
    const char* name;
    std::function<void(Bytes&, const Layout&)> apply;
    xz_ret expected;
};

TEST(XzMutation, TableOfDamagedStreams)
{
    const Bytes original = fixture("image_arm_code_odd_size.xz");
    const Bytes expected = fixture("image_arm_code_odd_size.bin");
    const Layout l = layout(original);
    const std::vector<Mutation> mutations = {
        {"unchanged", [](Bytes&, const Layout&) {}, XZ_STREAM_END},
        {"magic", [](Bytes& s, const Layout&) { s[0] = 0xFE; }, XZ_FORMAT_ERROR},
        {"magic_last_byte", [](Bytes& s, const Layout&) { s[5] = 0x01; }, XZ_FORMAT_ERROR},
        {"stream_flags", [](Bytes& s, const Layout&) { s[7] = 0x00; }, XZ_DATA_ERROR},
        {"stream_header_crc", [](Bytes& s, const Layout&) { s[8] ^= 0x80; }, XZ_DATA_ERROR},
        {"check_crc64_with_crc", [](Bytes& s, const Layout&) { s[7] = 0x04; fix_crc(s, 6, 8); }, XZ_OPTIONS_ERROR},
        {"block_header_crc", [](Bytes& s, const Layout& l) { s[l.block_data - 1] ^= 0x01; }, XZ_DATA_ERROR},
        {"block_header_size", [](Bytes& s, const Layout& l) { s[l.block_header] += 1; }, XZ_DATA_ERROR},
        {"filter_x86_with_crc", [](Bytes& s, const Layout& l) {
             // The byte after the header's size and flags is the first filter's ID. With the CRC
             // repaired, the unsupported filter itself is what must be refused.
             s[l.block_header + 2] = 0x04;
             fix_crc(s, l.block_header, l.block_data - 4);
         }, XZ_OPTIONS_ERROR},
        // A 4 KiB dictionary is smaller than the distances the data uses.
        {"dictionary_too_small", [](Bytes& s, const Layout& l) {
             // The ARM entry takes two bytes at 2 and the LZMA2 entry starts at 4, so its
             // dictionary size byte is at 6.
             s[l.block_header + 6] = 0x00;
             fix_crc(s, l.block_header, l.block_data - 4);
         }, XZ_DATA_ERROR},
        {"lzma2_control", [](Bytes& s, const Layout& l) { s[l.block_data] = 0x80; }, XZ_DATA_ERROR},
        {"lzma2_chunk_size", [](Bytes& s, const Layout& l) { s[l.block_data + 2] ^= 0x10; }, XZ_DATA_ERROR},
        {"compressed_data_early", [](Bytes& s, const Layout& l) { s[l.block_data + 100] ^= 0x55; },
            XZ_DATA_ERROR},
        {"compressed_data_late", [](Bytes& s, const Layout& l) { s[l.index - 300] ^= 0x01; }, XZ_DATA_ERROR},
        {"block_check", [](Bytes& s, const Layout& l) { s[l.index - 1] ^= 0x01; }, XZ_DATA_ERROR},
        {"index_indicator", [](Bytes& s, const Layout& l) { s[l.index] = 0x01; }, XZ_DATA_ERROR},
        {"index_record", [](Bytes& s, const Layout& l) { s[l.index + 2] ^= 0x01; }, XZ_DATA_ERROR},
        {"index_record_with_crc", [](Bytes& s, const Layout& l) {
             // The index starts with its indicator and the count, so this is the low byte of the
             // first unpadded size. The repaired CRC leaves the mismatch with the decoded block as
             // the error.
             s[l.index + 2] ^= 0x04;
             fix_crc(s, l.index, l.footer - 4);
         }, XZ_DATA_ERROR},
        {"index_crc", [](Bytes& s, const Layout& l) { s[l.footer - 1] ^= 0x01; }, XZ_DATA_ERROR},
        {"footer_crc", [](Bytes& s, const Layout& l) { s[l.footer] ^= 0x01; }, XZ_DATA_ERROR},
        {"backward_size", [](Bytes& s, const Layout& l) { s[l.footer + 4] ^= 0x01; }, XZ_DATA_ERROR},
        {"backward_size_with_crc", [](Bytes& s, const Layout& l) {
             s[l.footer + 4] ^= 0x01;
             // The footer's CRC stands before the bytes it covers, so fix_crc does not fit here.
             uint32_t c = crc32(s.data() + l.footer + 4, 6);
             for (int i = 0; i < 4; ++i)
                 s[l.footer + i] = uint8_t(c >> (8 * i));
         }, XZ_DATA_ERROR},
        {"footer_flags", [](Bytes& s, const Layout& l) { s[l.footer + 9] = 0x00; }, XZ_DATA_ERROR},
        {"footer_magic", [](Bytes& s, const Layout& l) { s[l.footer + 10] = 'y'; }, XZ_DATA_ERROR},
        {"footer_magic_last", [](Bytes& s, const Layout& l) { s[l.footer + 11] = 'z'; }, XZ_DATA_ERROR},
    };
    for (const Mutation& m : mutations) {
        SCOPED_TRACE(m.name);
        // A fresh copy for each row keeps the changes from adding up.
        Bytes s = original;
        m.apply(s, l);
        Result r = decode(s);
        EXPECT_EQ(r.ret, m.expected);
        if (m.expected == XZ_STREAM_END)
            EXPECT_EQ(r.out, expected);
    }
}

// Every single-byte change of a CRC32-checked stream is refused.
TEST(XzMutation, EveryChangedByteIsRefused)
{
    const Bytes original = fixture("blocks_one_byte_each.xz");
    for (size_t i = 0; i < original.size(); ++i) {
        // Flips the lowest bit, the highest bit and then all eight.
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            Bytes s = original;
            s[i] ^= flip;
            xz_ret ret = decode(s).ret;
            ASSERT_NE(ret, XZ_STREAM_END) << "byte " << i << " ^ " << int(flip);
            // Damage to the six magic bytes means the input is not this format at all, which has
            // its own result. For later bytes the exact error depends on the field hit, so any
            // refusal will do.
            if (i < 6)
                ASSERT_EQ(ret, XZ_FORMAT_ERROR) << "byte " << i;
        }
    }
}

// The input ending anywhere before the footer's end is an early end.
TEST(XzTruncation, EndingEarlyIsABufferError)
{
    for (const char* name : {"blocks_one_byte_each.xz", "image_arm_code_odd_size.xz", "image_empty.xz"}) {
        const Bytes original = fixture(name);
        // Small files are cut at each length. Larger ones advance by 97 bytes, but by one within
        // the first 64 and once fewer than 64 bytes remain.
        const size_t step = original.size() < 1000 ? 1 : 97;
        for (size_t n = 0; n < original.size(); n += n < 64 || original.size() - n < 64 ? 1 : step) {
            Bytes s(original.begin(), original.begin() + n);
            // The bytes present are all correct, so the decoder must report missing input and not
            // damage. The first cut leaves no input at all.
            ASSERT_EQ(decode(s).ret, XZ_BUF_ERROR) << name << " cut at " << n;
        }
    }
}

TEST(XzInterface, NotXzAtAll)
{
    // Five bytes are fewer than a stream header, yet they already contradict the magic. The next
    // input is a correct beginning that stops too soon, so it counts as an early end.
    EXPECT_EQ(decode(Bytes{'h', 'e', 'l', 'l', 'o'}).ret, XZ_FORMAT_ERROR);
    EXPECT_EQ(decode(Bytes{0xFD, '7', 'z'}).ret, XZ_BUF_ERROR);
    EXPECT_EQ(decode(Bytes{}).ret, XZ_BUF_ERROR);
}

// Positions are offsets into the buffers: decoding starts at in_pos and
// out_pos, and one state decodes stream after stream.
TEST(XzInterface, StartsAtTheGivenPositionsAndDecodesAgain)
{
    xz_test::fill_crc32_table();
    xz_test::heap_reset();
    const Bytes stream = fixture("check_none_arm.xz");
    const Bytes expected = fixture("check_none_arm.bin");
    // Three foreign bytes stand before the stream and five guard bytes before the output; the
    // decoder must neither read the former as a header nor touch the latter.
    Bytes in(3, 0xAA);
    in.insert(in.end(), stream.begin(), stream.end());
    Bytes out(expected.size() + 5, 0xBB);
    xz_dec* s = xz_dec_init(XZ_SINGLE, 1 << 20);
    ASSERT_NE(s, nullptr);
    // The second round gets new positions but the same decoder state, with no call in between.
    for (int round = 0; round < 2; ++round) {
        xz_buf b{in.data(), 3, in.size(), out.data(), 5, out.size()};
        ASSERT_EQ(xz_dec_run(s, &b), XZ_STREAM_END);
        // Positions are absolute, so the end includes the three bytes skipped at the start.
        EXPECT_EQ(b.in_pos, in.size());
        EXPECT_EQ(b.out_pos, out.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), Bytes(5, 0xBB));
        EXPECT_EQ(Bytes(out.begin() + 5, out.end()), expected);
    }
    xz_dec_end(s);
    EXPECT_EQ(xz_test::heap_stats().live, 0);
}

TEST(XzInterface, PositionsPastTheirSizesAreRefused)
{
    xz_test::heap_reset();
    const Bytes stream = fixture("image_empty.xz");
    uint8_t out[4];
    xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(s, nullptr);
    // The input position is one past the input's size. An unsigned subtraction of the two would
    // wrap to a huge remainder, so the order has to be tested first.
    xz_buf b{stream.data(), stream.size() + 1, stream.size(), out, 0, sizeof(out)};
    EXPECT_EQ(xz_dec_run(s, &b), XZ_BUF_ERROR);
    // Now the input is in order and the output position is 5 of 4.
    b = xz_buf{stream.data(), 0, stream.size(), out, 5, sizeof(out)};
    EXPECT_EQ(xz_dec_run(s, &b), XZ_BUF_ERROR);
    xz_dec_end(s);
}

// A BL at offset 0 holding the absolute target 0x40 goes back to the
// relative word offset (0x40 - 8) / 4; other words and the unaligned tail
// stay as they are.
TEST(XzArmConverter, RestoresBranchOffsets)
{
    // The second BL is at offset 8 and holds 0x14 words, or 0x50 bytes: (0x50 - 8 - 8) / 4 = 0x10.
    // The word between ends in 0xEA and is no BL, and the last two bytes are too few for a word.
    const Bytes filtered = {0x10, 0x00, 0x00, 0xEB, 0x10, 0x00, 0x00, 0xEA, 0x14, 0x00, 0x00, 0xEB, 0x01, 0xEB};
    const Bytes original = {0x0E, 0x00, 0x00, 0xEB, 0x10, 0x00, 0x00, 0xEA, 0x10, 0x00, 0x00, 0xEB, 0x01, 0xEB};
    Block b;
    b.filters = cat({kArm, kLzma2});
    b.filter_count = 2;
    b.data = lzma2_stored(filtered);
    // The block's check covers the bytes after the filter has been undone, so the CRC is taken
    // from the restored code and not from the stored data.
    b.output = original;
    Result r = decode(build(one_block(b)));
    ASSERT_EQ(r.ret, XZ_STREAM_END);
    EXPECT_EQ(r.out, original);
}

} // namespace
