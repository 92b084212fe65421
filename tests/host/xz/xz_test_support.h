// What the XZ decoder's host tests, fuzzer and benchmark provide in place of
// the boot core: the heap hooks, over an arena that behaves like the boot
// core's bump heap and counts what the decoder takes, and the CRC table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "boot/layout.h"

namespace xz_test {

struct HeapStats {
    int live;           // blocks handed out and not yet released
    uint32_t blocks;    // blocks handed out since the last reset
    uint32_t peak;      // highest offset past the arena start handed out
};

constexpr uint32_t kBootHeapSize = HEAP_SIZE;

// Empties the heap and gives it `size` bytes (at most kBootHeapSize) from an
// 8-byte aligned start.
void heap_reset(uint32_t size = kBootHeapSize);
HeapStats heap_stats();

// Fills crc32_table as the boot core does before each decode.
void fill_crc32_table();

std::vector<uint8_t> read_file(const std::string& path);

} // namespace xz_test
