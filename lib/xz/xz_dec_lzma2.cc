// LZMA2 chunks and the LZMA decoder with its range coder.
//
// LZMA2 data is a sequence of chunks, each opened by a control byte:
//   0x00         end of the LZMA2 data;
//   0x01, 0x02   uncompressed chunk (with, without dictionary reset), then the
//                size - 1 in 16 bits big-endian and the bytes themselves;
//   0x80-0xFF    LZMA chunk: bits 0-4 are bits 16-20 of the uncompressed
//                size - 1, followed by its low 16 bits and the compressed
//                size - 1 (16 bits), all big-endian; bits 5-6 say what is
//                reset first: 0 nothing, 1 the LZMA state, 2 the state with
//                new properties (one more header byte), 3 all that and the
//                dictionary.
// The first chunk must reset the dictionary, and after a dictionary reset the
// next LZMA chunk must bring properties. Every LZMA chunk starts a range
// coder of its own and ends on a symbol boundary, so a chunk decodes without
// suspending: single-call mode has all of its bytes at hand, and the decoder
// checks that they are there before it starts.
//
// The dictionary is the output buffer: a match copies from bytes already
// written since the last dictionary reset, and never from farther back than
// the dictionary size that the block's filter properties declare.
#include "lib/xz/xz_private.h"

#define XZ_INLINE inline __attribute__((always_inline))

namespace xz {
namespace {

constexpr uint32_t kProbBits = 11;
constexpr uint32_t kProbInit = 1u << (kProbBits - 1);
constexpr uint32_t kProbMoveBits = 5;
constexpr uint32_t kRangeTop = 1u << 24;
constexpr uint32_t kMatchLenMin = 2;
constexpr uint32_t kRangeInitBytes = 5;

static_assert(sizeof(LzmaProbs) % sizeof(Prob) == 0 && offsetof(LzmaProbs, is_match) == 0,
    "the probability model is one array of Prob");

// Range decoder over the compressed bytes of one LZMA chunk. Past the chunk's
// end it shifts in zeros but keeps counting, so the symbol loop needs only
// one test per symbol to stop on data that runs out. It normalizes before
// each bit rather than after, so that a bit's two outcomes part at the
// comparison and each goes straight on to what the caller does with it;
// finish() takes the last normalization. The next byte is addressed from
// the chunk's end, so that one register tells both where it is and whether
// the chunk has bytes left.
struct RangeDecoder {
    const uint8_t* end;
    ptrdiff_t next; // negative while the chunk has bytes left
    uint32_t range;
    uint32_t code;

    XZ_INLINE void normalize()
    {
        if (range < kRangeTop) {
            range <<= 8;
            code = (code << 8) | (next < 0 ? end[next] : 0u);
            ++next;
        }
    }

    XZ_INLINE void finish() { normalize(); }

    // One bit; the caller branches on it.
    XZ_INLINE bool bit(Prob& prob)
    {
        normalize();
        uint32_t p = prob;
        uint32_t bound = (range >> kProbBits) * p;
        if (code < bound) {
            range = bound;
            prob = Prob(p + (((1u << kProbBits) - p) >> kProbMoveBits));
            return false;
        }
        range -= bound;
        code -= bound;
        prob = Prob(p - (p >> kProbMoveBits));
        return true;
    }

    // A symbol of `Bits` bits, most significant first, over probs[1 ..].
    template <uint32_t Bits> XZ_INLINE uint32_t tree(Prob* probs)
    {
        uint32_t m = 1;
        do {
            if (bit(probs[m]))
                m = (m << 1) + 1;
            else
                m <<= 1;
        } while (m < (1u << Bits));
        return m - (1u << Bits);
    }

    // A symbol of `bits` bits, least significant first, over probs[1 ..].
    XZ_INLINE uint32_t reverse_tree(Prob* probs, uint32_t bits)
    {
        uint32_t m = 1;
        uint32_t symbol = 0;
        for (uint32_t weight = 1; weight < (1u << bits); weight <<= 1) {
            if (bit(probs[m])) {
                m = (m << 1) + 1;
                symbol |= weight;
            } else {
                m <<= 1;
            }
        }
        return symbol;
    }

    // `bits` (at least 1) bits of probability one half.
    XZ_INLINE uint32_t direct(uint32_t bits)
    {
        uint32_t result = 0;
        do {
            normalize();
            range >>= 1;
            result <<= 1;
            if (code >= range) {
                code -= range;
                ++result;
            }
        } while (--bits);
        return result;
    }
};

// Match length - kMatchLenMin: 0-7, 8-15 or 16-271.
XZ_INLINE uint32_t decode_len(RangeDecoder& rc, LenProbs& len, uint32_t pos_state)
{
    if (!rc.bit(len.choice))
        return rc.tree<3>(len.low[pos_state]);
    if (!rc.bit(len.choice2))
        return 8 + rc.tree<3>(len.mid[pos_state]);
    return 16 + rc.tree<8>(len.high);
}

// Distance - 1 of a new match whose length - kMatchLenMin is `len`.
XZ_INLINE uint32_t decode_dist(RangeDecoder& rc, LzmaProbs& p, uint32_t len)
{
    uint32_t slot = rc.tree<6>(p.dist_slot[len < kLenStates ? len : kLenStates - 1]);
    if (slot < 4)
        return slot;
    uint32_t direct_bits = (slot >> 1) - 1;
    uint32_t dist = (2 | (slot & 1)) << direct_bits;
    if (slot < kDistModelEnd)
        return dist + rc.reverse_tree(p.dist_special + dist - slot, direct_bits);
    dist += rc.direct(direct_bits - kAlignBits) << kAlignBits;
    return dist + rc.reverse_tree(p.dist_align, kAlignBits);
}

// Copies `len` bytes from `dist` bytes back to `dst`, with `room` bytes of
// the chunk left from `dst`. Where unaligned loads are cheap, a source at
// least 8 bytes back moves in 8-byte pieces, each read wholly before it is
// written; the last piece may spill into the chunk's next bytes, which later
// symbols write over. Cores without unaligned access copy byte by byte.
XZ_INLINE void copy_match(uint8_t* dst, size_t dist, uint32_t len, size_t room)
{
    const uint8_t* src = dst - dist;
#if !defined(__arm__) || defined(__ARM_FEATURE_UNALIGNED)
    if (dist >= 8 && room - len >= 7) {
        for (uint32_t i = 0; i < len; i += 8)
            __builtin_memcpy(dst + i, src + i, 8);
        return;
    }
#else
    (void)room;
#endif
    do
        *dst++ = *src++;
    while (--len);
}

void reset_state(Lzma2Decoder& s)
{
    s.state = 0;
    s.rep0 = s.rep1 = s.rep2 = s.rep3 = 0;
    // Only the literal coders that lc + lp select are ever read.
    uint32_t literal_coders = (s.literal_pos_mask + 1) << s.lc;
    size_t count = offsetof(LzmaProbs, literal) / sizeof(Prob) + literal_coders * kLiteralCoderSize;
    Prob* probs = &s.probs.is_match[0][0];
    for (size_t i = 0; i < count; ++i)
        probs[i] = Prob(kProbInit);
}

// The properties byte is (pb * 5 + lp) * 9 + lc; LZMA2 allows lc + lp <= 4.
bool set_properties(Lzma2Decoder& s, uint32_t props)
{
    if (props >= 9 * 5 * 5)
        return false;
    uint32_t pb = 0;
    while (props >= 9 * 5) {
        props -= 9 * 5;
        ++pb;
    }
    uint32_t lp = 0;
    while (props >= 9) {
        props -= 9;
        ++lp;
    }
    if (props + lp > 4)
        return false;
    s.lc = props;
    s.literal_pos_mask = (1u << lp) - 1;
    s.pos_mask = (1u << pb) - 1;
    return true;
}

// One LZMA chunk: `packed` bytes at `in` that decode to exactly `unpacked`
// bytes at out[out_pos], for which the caller has checked the room.
xz_ret decode_lzma_chunk(Lzma2Decoder& s, const uint8_t* in, size_t packed, uint8_t* out,
    size_t& out_pos, size_t unpacked)
{
    // The encoder's first byte is always 0; then come 4 bytes of code.
    if (packed < kRangeInitBytes || in[0] != 0)
        return XZ_DATA_ERROR;
    RangeDecoder rc{in + packed, ptrdiff_t(kRangeInitBytes) - ptrdiff_t(packed), 0xFFFFFFFFu,
        uint32_t(in[1]) << 24 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 8 | in[4]};

    LzmaProbs& p = s.probs;
    uint32_t state = s.state;
    uint32_t rep0 = s.rep0, rep1 = s.rep1, rep2 = s.rep2, rep3 = s.rep3;
    // A literal's coder: the low lp bits of its position and the high lc
    // bits of the byte before it, taken from (position << 8 | byte) at once.
    const uint32_t literal_shift = 8 - s.lc;
    const uint32_t literal_mask = ((s.literal_pos_mask + 1) << s.lc) - 1;
    const uint32_t pos_mask = s.pos_mask;
    const uint32_t dict_size = s.dict_size;
    const uint8_t* const dict = out + s.dict_start;
    uint8_t* dst = out + out_pos;
    uint8_t* const end = dst + unpacked;

    while (dst < end) {
        if (rc.next > 0)
            return XZ_DATA_ERROR; // the compressed bytes ran out before the chunk's end
        // Bytes in the dictionary; positions count from its last reset.
        const size_t full = size_t(dst - dict);
        const uint32_t pos_state = uint32_t(full) & pos_mask;

        if (!rc.bit(p.is_match[state][pos_state])) {
            uint32_t prev = full != 0 ? dst[-1] : 0;
            Prob* probs = p.literal[((uint32_t(full) << 8 | prev) >> literal_shift) & literal_mask];
            uint32_t symbol = 1;
            if (state < kLiteralStates) {
                state = state < 4 ? 0 : state - 3;
            } else {
                // After a match the byte at rep0 steers the model (over
                // probs[0x100 ..]) until the first bit that differs from it;
                // the bits after that decode as in a plain literal.
                uint32_t match_byte = *(dst - (rep0 + 1));
                do {
                    match_byte <<= 1;
                    const uint32_t match_bit = match_byte & 0x100;
                    if (rc.bit(probs[0x100 + match_bit + symbol])) {
                        symbol = (symbol << 1) + 1;
                        if (match_bit == 0)
                            break;
                    } else {
                        symbol <<= 1;
                        if (match_bit != 0)
                            break;
                    }
                } while (symbol < 0x100);
                state = state < 10 ? state - 3 : state - 6;
            }
            while (symbol < 0x100) {
                if (rc.bit(probs[symbol]))
                    symbol = (symbol << 1) + 1;
                else
                    symbol <<= 1;
            }
            *dst++ = uint8_t(symbol);
            continue;
        }

        uint32_t len;
        if (!rc.bit(p.is_rep[state])) {
            len = decode_len(rc, p.match_len, pos_state);
            state = state < kLiteralStates ? 7 : 10;
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            rep0 = decode_dist(rc, p, len);
        } else {
            if (!rc.bit(p.is_rep0[state])) {
                if (!rc.bit(p.is_rep0_long[state][pos_state])) {
                    // Short rep: one byte from distance rep0.
                    if (rep0 >= full)
                        return XZ_DATA_ERROR;
                    state = state < kLiteralStates ? 9 : 11;
                    *dst = *(dst - (rep0 + 1));
                    ++dst;
                    continue;
                }
            } else {
                uint32_t dist;
                if (!rc.bit(p.is_rep1[state])) {
                    dist = rep1;
                } else {
                    if (!rc.bit(p.is_rep2[state])) {
                        dist = rep2;
                    } else {
                        dist = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = dist;
            }
            len = decode_len(rc, p.rep_len, pos_state);
            state = state < kLiteralStates ? 8 : 11;
        }

        // The end-of-payload marker (rep0 = 0xFFFFFFFF) has no place in
        // LZMA2 and fails here like any other distance beyond the dictionary.
        if (rep0 >= full || rep0 >= dict_size)
            return XZ_DATA_ERROR;
        len += kMatchLenMin;
        if (len > size_t(end - dst))
            return XZ_DATA_ERROR; // a match never crosses the chunk's end
        copy_match(dst, rep0 + 1, len, size_t(end - dst));
        dst += len;
    }

    // A chunk uses all of its bytes, and a flushed range coder ends at 0.
    rc.finish();
    if (rc.next != 0 || rc.code != 0)
        return XZ_DATA_ERROR;
    s.state = state;
    s.rep0 = rep0;
    s.rep1 = rep1;
    s.rep2 = rep2;
    s.rep3 = rep3;
    out_pos = size_t(dst - out);
    return XZ_OK;
}

} // namespace

void lzma2_start(Lzma2Decoder& s, uint32_t dict_size)
{
    s.dict_size = dict_size;
    s.dict_start = 0;
    s.need_dict_reset = true;
    s.need_props = true;
}

xz_ret lzma2_decode(Lzma2Decoder& s, const uint8_t* in, size_t& in_pos, size_t in_size,
    uint8_t* out, size_t& out_pos, size_t out_size)
{
    for (;;) {
        if (in_pos >= in_size)
            return XZ_BUF_ERROR;
        const uint8_t* chunk = in + in_pos;
        const uint32_t control = chunk[0];
        if (control == 0x00) {
            ++in_pos;
            return XZ_STREAM_END;
        }
        if (control >= 0xE0 || control == 0x01) {
            s.need_dict_reset = false;
            s.need_props = true;
            s.dict_start = out_pos;
        } else if (s.need_dict_reset) {
            return XZ_DATA_ERROR;
        }

        if (control >= 0x80) {
            const size_t header = control >= 0xC0 ? 6 : 5;
            if (in_size - in_pos < header)
                return XZ_BUF_ERROR;
            const size_t unpacked = ((control & 0x1F) << 16 | uint32_t(chunk[1]) << 8 | chunk[2]) + 1;
            const size_t packed = (uint32_t(chunk[3]) << 8 | chunk[4]) + 1;
            if (control >= 0xC0) {
                if (!set_properties(s, chunk[5]))
                    return XZ_DATA_ERROR;
                s.need_props = false;
                reset_state(s);
            } else if (s.need_props) {
                return XZ_DATA_ERROR;
            } else if (control >= 0xA0) {
                reset_state(s);
            }
            in_pos += header;
            if (in_size - in_pos < packed || out_size - out_pos < unpacked)
                return XZ_BUF_ERROR;
            xz_ret ret = decode_lzma_chunk(s, in + in_pos, packed, out, out_pos, unpacked);
            if (ret != XZ_OK)
                return ret;
            in_pos += packed;
        } else {
            if (control > 0x02)
                return XZ_DATA_ERROR;
            if (in_size - in_pos < 3)
                return XZ_BUF_ERROR;
            const size_t size = (uint32_t(chunk[1]) << 8 | chunk[2]) + 1;
            in_pos += 3;
            if (in_size - in_pos < size || out_size - out_pos < size)
                return XZ_BUF_ERROR;
            const uint8_t* src = in + in_pos;
            uint8_t* dst = out + out_pos;
            for (size_t i = 0; i < size; ++i)
                dst[i] = src[i];
            in_pos += size;
            out_pos += size;
        }
    }
}

} // namespace xz
