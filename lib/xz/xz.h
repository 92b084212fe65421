// XZ stream decoder, single-call mode: the whole stream is in one input
// buffer and the whole output goes to one output buffer, which also serves as
// the LZMA2 dictionary, so no dictionary is allocated whatever size the stream
// declares. It accepts what the boot image carries: check none or CRC32, and
// blocks of LZMA2 alone or the ARM branch converter followed by LZMA2.
//
// The decoder's memory comes from heap_alloc and goes back through heap_free;
// its CRC32 checks read crc32_table, which the caller fills. The embedding
// program defines all three.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Results of xz_dec_run, with the values callers compare against.
enum xz_ret {
    XZ_OK = 0,                // not returned in single-call mode
    XZ_STREAM_END = 1,        // a valid stream footer was read
    XZ_UNSUPPORTED_CHECK = 2, // not returned: unsupported checks give XZ_OPTIONS_ERROR
    XZ_MEM_ERROR = 3,         // not returned by xz_dec_run
    XZ_MEMLIMIT_ERROR = 4,    // not returned: single-call mode has no dictionary
    XZ_FORMAT_ERROR = 5,      // the input does not start with the stream magic bytes
    XZ_OPTIONS_ERROR = 6,     // a filter, check or flag that this decoder does not support
    XZ_DATA_ERROR = 7,        // corrupt data or a check mismatch
    XZ_BUF_ERROR = 8,         // the input ends early or the output is full
};

// Only single-call mode is built; xz_dec_init refuses the streaming modes.
enum xz_mode {
    XZ_SINGLE = 0,
    XZ_PREALLOC = 1,
    XZ_DYNALLOC = 2,
};

// One call's input and output. Positions and sizes count bytes from `in` and
// `out`; an out_size of 0xFFFFFFFF means the output has no bound.
struct xz_buf {
    const uint8_t* in;
    size_t in_pos;
    size_t in_size;
    uint8_t* out;
    size_t out_pos;
    size_t out_size;
};

struct xz_dec;

// A decoder state for `mode`, or NULL when the mode is not XZ_SINGLE or
// heap_alloc fails. The dictionary limit is not used: the output buffer is
// the dictionary.
struct xz_dec* xz_dec_init(enum xz_mode mode, uint32_t dict_max);

// Decodes one whole stream from b->in + b->in_pos into b->out + b->out_pos
// and advances both positions. On XZ_STREAM_END in_pos is just past the
// stream footer (nothing after it is read) and out_pos past the last byte
// written; on an error they point at or before the field or chunk that
// failed. Each call decodes a stream of its own from the start.
enum xz_ret xz_dec_run(struct xz_dec* s, struct xz_buf* b);

// Releases the state through heap_free; NULL is accepted.
void xz_dec_end(struct xz_dec* s);

// Provided by the embedding program: an 8-byte aligned block, or 0.
void* heap_alloc(uint32_t size);
void heap_free(void* block);

// Provided and filled by the embedding program before xz_dec_run: the
// reflected CRC-32 table of polynomial 0xEDB88320.
extern uint32_t crc32_table[256];
}
