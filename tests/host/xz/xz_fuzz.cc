// Differential fuzzer: decodes arbitrary bytes with this decoder and with
// liblzma's single-call stream decoder, under ASan and UBSan.
//
//  - Whatever the input, the decoder stays inside its buffers (both are
//    exactly sized heap blocks), returns, and gives back all of its heap.
//  - When it accepts a stream, liblzma accepts it too, with the same output
//    and the same end of stream; the same stream then fits an output of
//    exactly its size and not one byte less.
//  - When liblzma accepts a stream, so does this decoder, unless the stream
//    uses a check or a filter chain outside the boot image's configuration.
//
// `make check` runs it briefly. A longer run, from the build tree:
//   build/host/tests/host/xz/xz_fuzz -max_total_time=3600 -jobs=4 -workers=4 \
//       build/host/tests/host/xz/xz_fuzz-corpus build/host/tests/host/xz/data/seeds
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lzma.h>

#include "lib/xz/xz.h"
#include "tests/host/xz/xz_test_support.h"

namespace {

constexpr size_t kOutSize = 1 << 20;
// Streams that declare a bigger dictionary than this are not compared:
// liblzma would allocate it.
constexpr uint64_t kReferenceMemLimit = 64 << 20;

void require(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "xz_fuzz: %s\n", what);
        abort();
    }
}

struct Ours {
    xz_ret ret;
    size_t in_pos;
    size_t out_pos;
};

// liblzma's allocations, except that its dictionary comes from one block
// kept for the whole run: a fresh sanitized 32 MiB block per input would
// cost more than the decoding.
constexpr size_t kPooledMin = 1 << 20;
uint8_t* pool;
bool pool_in_use;

void* reference_alloc(void*, size_t count, size_t size)
{
    size_t bytes = count * size;
    if (bytes < kPooledMin || pool_in_use || bytes > kReferenceMemLimit)
        return malloc(bytes);
    if (pool == nullptr)
        pool = static_cast<uint8_t*>(malloc(kReferenceMemLimit));
    pool_in_use = true;
    return pool;
}

void reference_free(void*, void* block)
{
    if (block != nullptr && block == pool)
        pool_in_use = false;
    else
        free(block);
}

const lzma_allocator kReferenceAllocator = {reference_alloc, reference_free, nullptr};

Ours decode_ours(const uint8_t* data, size_t size, uint8_t* out, size_t out_size)
{
    xz_test::heap_reset();
    xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
    require(s != nullptr, "xz_dec_init failed in the boot heap");
    xz_buf b{data, 0, size, out, 0, out_size};
    xz_ret ret = xz_dec_run(s, &b);
    require(b.in_pos <= size && b.out_pos <= out_size, "positions past the buffers");
    xz_dec_end(s);
    require(xz_test::heap_stats().live == 0, "heap blocks not released");
    return {ret, b.in_pos, b.out_pos};
}

// Whether the stream of data[0 .. end), which liblzma decoded, has a check
// or a block filter chain that the boot image's decoder does not take.
bool outside_configuration(const uint8_t* data, size_t end)
{
    lzma_stream_flags header;
    lzma_stream_flags footer;
    require(lzma_stream_header_decode(&header, data) == LZMA_OK, "header liblzma accepted");
    if (header.check != LZMA_CHECK_NONE && header.check != LZMA_CHECK_CRC32)
        return true;
    require(lzma_stream_footer_decode(&footer, data + end - LZMA_STREAM_HEADER_SIZE) == LZMA_OK,
        "footer liblzma accepted");
    size_t index_pos = end - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
    lzma_index* index = nullptr;
    uint64_t memlimit = UINT64_MAX;
    require(lzma_index_buffer_decode(&index, &memlimit, nullptr, data, &index_pos, end) == LZMA_OK,
        "index liblzma accepted");

    bool outside = false;
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index);
    while (!outside && !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
        const uint8_t* h = data + iter.block.compressed_file_offset;
        lzma_filter filters[LZMA_FILTERS_MAX + 1];
        lzma_block block{};
        block.version = 1;
        block.check = header.check;
        block.header_size = lzma_block_header_size_decode(h[0]);
        block.filters = filters;
        require(lzma_block_header_decode(&block, nullptr, h) == LZMA_OK, "block header liblzma accepted");
        size_t count = 0;
        while (filters[count].id != LZMA_VLI_UNKNOWN)
            ++count;
        if (count == 2) {
            const auto* arm = static_cast<const lzma_options_bcj*>(filters[0].options);
            outside = filters[0].id != LZMA_FILTER_ARM || (arm != nullptr && arm->start_offset != 0);
        } else {
            outside = count != 1;
        }
        outside = outside || filters[count - 1].id != LZMA_FILTER_LZMA2;
        for (size_t i = 0; i < count; ++i)
            free(filters[i].options);
    }
    lzma_index_end(index, nullptr);
    return outside;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static uint8_t* const ours = static_cast<uint8_t*>(malloc(kOutSize));
    static uint8_t* const reference = static_cast<uint8_t*>(malloc(kOutSize));
    xz_test::fill_crc32_table();

    const Ours r = decode_ours(data, size, ours, kOutSize);

    uint64_t memlimit = kReferenceMemLimit;
    size_t ref_in = 0;
    size_t ref_out = 0;
    const lzma_ret ref = lzma_stream_buffer_decode(&memlimit, 0, &kReferenceAllocator, data, &ref_in, size,
        reference, &ref_out, kOutSize);
    if (ref == LZMA_MEMLIMIT_ERROR)
        return 0;

    if (r.ret == XZ_STREAM_END) {
        require(ref == LZMA_OK, "accepted a stream that liblzma refuses");
        require(r.in_pos == ref_in, "stream end differs from liblzma's");
        require(r.out_pos == ref_out && memcmp(ours, reference, ref_out) == 0,
            "output differs from liblzma's");
        // The same stream into an output of exactly its size, and one less,
        // each in a heap block of that size.
        uint8_t* exact = static_cast<uint8_t*>(malloc(r.out_pos + (r.out_pos == 0)));
        require(decode_ours(data, size, exact, r.out_pos).ret == XZ_STREAM_END, "exact output refused");
        free(exact);
        if (r.out_pos > 1) {
            uint8_t* less = static_cast<uint8_t*>(malloc(r.out_pos - 1));
            require(decode_ours(data, size, less, r.out_pos - 1).ret == XZ_BUF_ERROR,
                "output one byte short not refused");
            free(less);
        }
    } else if (ref == LZMA_OK) {
        require(r.ret == XZ_OPTIONS_ERROR, "refused a stream that liblzma accepts");
        require(outside_configuration(data, ref_in), "options refused inside the configuration");
    }
    return 0;
}
