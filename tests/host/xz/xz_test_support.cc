/*
 * Backs the decoder's heap hooks with a static arena and counts what they hand out. heap_alloc
 * moves heap_next upwards, and heap_free rewinds it once the live count reaches zero. Both share
 * their state with heap_reset, which also sets the limit.
 */
#include "tests/host/xz/xz_test_support.h"

#include <stdio.h>
#include <stdlib.h>

#include "lib/xz/xz.h"

uint32_t crc32_table[256];

namespace xz_test {
namespace {

alignas(8) uint8_t arena[kBootHeapSize];
uintptr_t heap_end = uintptr_t(arena) + kBootHeapSize;
// Zero means an empty heap: the next block starts at the arena.
uintptr_t heap_next;
HeapStats stats;

} // namespace

void heap_reset(uint32_t size)
{
    if (size > kBootHeapSize)
        abort();
    heap_end = uintptr_t(arena) + size;
    heap_next = 0;
    stats = HeapStats{};
}

HeapStats heap_stats()
{
    return stats;
}

void fill_crc32_table()
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // One step per bit, low bit first. Entry 128 shifts down to 1 in seven steps, and the
        // eighth makes it 0xEDB88320.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (c & 1 ? 0xEDB88320u : 0);
        crc32_table[i] = c;
    }
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::vector<uint8_t> data;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        abort();
    }
    uint8_t buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) != 0;)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

} // namespace xz_test

using xz_test::stats;

// The boot core's bump allocator: 8-byte aligned blocks, the arena's last
// byte never handed out, nothing reused until every block is back.
extern "C" void* heap_alloc(uint32_t size)
{
    using namespace xz_test;
    if (int32_t(size) < 0)
        return nullptr;
    uintptr_t p = heap_next != 0 ? heap_next : uintptr_t(arena);
    p = (p + 7) & ~uintptr_t(7);
    // Moves before the limit check, so after a request that doesn't fit, later ones fail too until
    // the heap is rewound.
    heap_next = p + size;
    if (heap_next > heap_end - 1)
        return nullptr;
    ++stats.live;
    ++stats.blocks;
    if (heap_next - uintptr_t(arena) > stats.peak)
        stats.peak = uint32_t(heap_next - uintptr_t(arena));
    return reinterpret_cast<void*>(p);
}

extern "C" void heap_free(void* block)
{
    using namespace xz_test;
    if (block == nullptr || stats.live <= 0)
        abort(); // the decoder releases only what it was given
    if (--stats.live == 0)
        heap_next = 0;
}
