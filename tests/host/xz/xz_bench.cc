// Benchmark: decodes one .xz stream with this decoder and with liblzma's
// single-call lzma_stream_buffer_decode, alternating, several times, and
// prints the output throughput of each, their ratio and the decoder's heap.
// Run through `make bench-xz` (input: make_bench_corpus.py).
//
// Usage: xz_bench FILE.xz [REPETITIONS]
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include <lzma.h>

#include "lib/xz/xz.h"
#include "tests/host/xz/xz_test_support.h"

namespace {

// Times two decoders on the same stream and reports their throughput. The output size comes from
// the stream's index and sizes the output buffers; both decoders must then produce the same bytes
// once before any timing starts. In the timed loop they take turns, so slow drifts in machine
// speed touch both, and the medians of the two sample lists give the ratio. The clock is
// monotonic, so a change of the wall time cannot distort an interval.
double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// True only when the end of the stream was reached. Heap reset, table fill and decoder set-up are
// inside the call, so the timed runs include them. Output starts at 0, which makes out_pos the
// number of bytes written.
bool decode_ours(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, size_t& out_pos)
{
    xz_test::heap_reset();
    xz_test::fill_crc32_table(); // as the boot core does before each decode
    xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
    if (s == nullptr)
        return false;
    xz_buf b{in.data(), 0, in.size(), out.data(), 0, out.size()};
    xz_ret ret = xz_dec_run(s, &b);
    xz_dec_end(s);
    out_pos = b.out_pos;
    return ret == XZ_STREAM_END;
}

bool decode_liblzma(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, size_t& out_pos)
{
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0;
    // liblzma starts writing at this position, so the value left by an earlier decode must be
    // cleared.
    out_pos = 0;
    return lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &in_pos, in.size(), out.data(),
               &out_pos, out.size())
        == LZMA_OK;
}

// The uncompressed size that the index of a one-stream file records.
size_t uncompressed_size(const std::vector<uint8_t>& in)
{
    // The size test keeps the footer pointer inside the input. A result of 0 stands for failure,
    // and the caller also turns down a stream with empty output.
    lzma_stream_flags footer;
    if (in.size() < 2 * LZMA_STREAM_HEADER_SIZE
        || lzma_stream_footer_decode(&footer, in.data() + in.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK)
        return 0;
    // The index ends where the footer starts: with 1000 bytes and a backward size of 8 it begins
    // at 1000 - 12 - 8 = 980.
    size_t pos = in.size() - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
    uint64_t memlimit = UINT64_MAX;
    lzma_index* index = nullptr;
    if (lzma_index_buffer_decode(&index, &memlimit, nullptr, in.data(), &pos, in.size()) != LZMA_OK)
        return 0;
    size_t size = size_t(lzma_index_uncompressed_size(index));
    // The decoded index is a heap object owned here, so it is freed once the size has been read.
    lzma_index_end(index, nullptr);
    return size;
}

// Takes a copy, so sorting leaves the caller's samples in order. With an even count it returns the
// upper of the two middle values.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE.xz [REPETITIONS]\n", argv[0]);
        return 2;
    }
    const int repetitions = argc > 2 ? atoi(argv[2]) : 7;
    const std::vector<uint8_t> in = xz_test::read_file(argv[1]);

    // The output size from the stream's index, then both outputs compared once.
    const size_t size = uncompressed_size(in);
    std::vector<uint8_t> expected(size);
    size_t got = 0;
    if (size == 0 || !decode_liblzma(in, expected, got) || got != size) {
        fprintf(stderr, "liblzma cannot decode %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> out(size, 0);
    if (!decode_ours(in, out, got) || got != size || memcmp(out.data(), expected.data(), size) != 0) {
        fprintf(stderr, "this decoder's output differs from liblzma's\n");
        return 1;
    }
    // Read before the loop, from the decode that was just verified.
    const uint32_t heap = xz_test::heap_stats().peak;

    std::vector<double> ours_mbs, liblzma_mbs;
    for (int i = 0; i < repetitions; ++i) {
        double t0 = now();
        bool ok = decode_ours(in, out, got);
        double t1 = now();
        // The call comes before ok, so liblzma is run and timed even if the first decode failed.
        ok = decode_liblzma(in, out, got) && ok;
        double t2 = now();
        if (!ok)
            return 1;
        // Megabytes are 10^6 bytes: 10,000,000 bytes in 0.05 s are 200 MB/s.
        ours_mbs.push_back(double(size) / (t1 - t0) / 1e6);
        liblzma_mbs.push_back(double(size) / (t2 - t1) / 1e6);
    }

    printf("input: %s, %zu bytes of stream, %zu bytes of output, %d repetitions\n", argv[1], in.size(),
        size, repetitions);
    printf("this decoder: %7.1f MB/s median, %7.1f best\n", median(ours_mbs),
        *std::max_element(ours_mbs.begin(), ours_mbs.end()));
    printf("liblzma %s: %7.1f MB/s median, %7.1f best\n", lzma_version_string(), median(liblzma_mbs),
        *std::max_element(liblzma_mbs.begin(), liblzma_mbs.end()));
    printf("ratio (this decoder / liblzma, medians): %.3f\n", median(ours_mbs) / median(liblzma_mbs));
    printf("decoder heap: %u bytes\n", heap);
    return 0;
}
