// Internal interface between the parts of the XZ decoder: the container
// (xz_dec_stream.cc), LZMA2 with its LZMA decoder and range coder
// (xz_dec_lzma2.cc), the ARM branch converter (xz_dec_bcj.cc) and the CRC
// (xz_crc32.cc). The routines here are hidden: the embedding program links
// only the interface of xz.h.
#pragma once

#include "lib/xz/xz.h"

#define XZ_HIDDEN __attribute__((visibility("hidden")))

namespace xz {

// CRC-32 of `size` bytes continued from `crc` (0 for a fresh value), through
// the caller's crc32_table. It goes fastest over whole rounds of
// kCrc32Round bytes from a 4-byte aligned start.
XZ_HIDDEN uint32_t crc32_update(const uint8_t* buf, size_t size, uint32_t crc);
constexpr size_t kCrc32Round = 8192;

// Undoes the ARM branch converter in place over `size` bytes that start at
// offset `pos` of their block. Only whole 4-byte words at offsets that are
// multiples of 4 within the block change; `pos` must be such a multiple.
XZ_HIDDEN void bcj_arm_decode(uint8_t* buf, size_t size, uint32_t pos);

// LZMA probability model: 11-bit probabilities of a bit being 0.
using Prob = uint16_t;

constexpr uint32_t kStates = 12;
constexpr uint32_t kLiteralStates = 7;       // states below this follow a literal
constexpr uint32_t kPosStatesMax = 16;       // pb <= 4
constexpr uint32_t kLiteralCoderSize = 0x300;
constexpr uint32_t kLiteralCodersMax = 16;   // LZMA2 requires lc + lp <= 4
constexpr uint32_t kLenStates = 4;
constexpr uint32_t kDistSlots = 64;
constexpr uint32_t kDistModelEnd = 14;       // slots below this use the tree models
constexpr uint32_t kFullDistances = 128;     // 1 << (kDistModelEnd / 2)
constexpr uint32_t kAlignBits = 4;

struct LenProbs {
    Prob choice;
    Prob choice2;
    Prob low[kPosStatesMax][8];
    Prob mid[kPosStatesMax][8];
    Prob high[256];
};

struct LzmaProbs {
    Prob is_match[kStates][kPosStatesMax];
    Prob is_rep[kStates];
    Prob is_rep0[kStates];
    Prob is_rep1[kStates];
    Prob is_rep2[kStates];
    Prob is_rep0_long[kStates][kPosStatesMax];
    Prob dist_slot[kLenStates][kDistSlots];
    Prob dist_special[kFullDistances - kDistModelEnd + 1];
    Prob dist_align[1 << kAlignBits];
    LenProbs match_len;
    LenProbs rep_len;
    Prob literal[kLiteralCodersMax][kLiteralCoderSize]; // last: reset only what lc + lp use
};

// LZMA2 state of one block. The dictionary is the output buffer itself:
// `dict_start` is the output position of the last dictionary reset.
struct Lzma2Decoder {
    LzmaProbs probs;
    uint32_t state;
    uint32_t rep0, rep1, rep2, rep3;
    uint32_t lc;
    uint32_t literal_pos_mask;
    uint32_t pos_mask;
    uint32_t dict_size;
    size_t dict_start;
    bool need_dict_reset;
    bool need_props;
};

// Prepares for a block whose filter properties declare `dict_size`.
XZ_HIDDEN void lzma2_start(Lzma2Decoder& s, uint32_t dict_size);

// Decodes the block's LZMA2 data from in[in_pos] into out[out_pos] up to and
// including its end marker (XZ_STREAM_END), never reading at or past in_size
// nor writing at or past out_size; both positions advance as decoding goes.
XZ_HIDDEN xz_ret lzma2_decode(Lzma2Decoder& s, const uint8_t* in, size_t& in_pos, size_t in_size,
    uint8_t* out, size_t& out_pos, size_t out_size);

} // namespace xz
