// The "/chosen" properties that the stub writes for the kernel, and their
// values as big-endian cells. The memory-map ones are written twice: as
// placeholders of their final length when the tree is built, then in place
// on the final memory map.
#pragma once

#include <stdint.h>

constexpr char chosen_bootargs[] = "bootargs";
constexpr char chosen_system_table[] = "morva,uefi-system-table";  // two cells
constexpr char chosen_mmap_start[] = "morva,uefi-mmap-start";      // two cells
constexpr char chosen_mmap_size[] = "morva,uefi-mmap-size";
constexpr char chosen_mmap_desc_size[] = "morva,uefi-mmap-desc-size";
constexpr char chosen_mmap_desc_ver[] = "morva,uefi-mmap-desc-ver";

// A value of one cell, or of two whose high cell is 0 (a 32-bit address as a
// 64-bit number).
struct be_cells {
    uint8_t bytes[8];
    int length;
};

constexpr be_cells cells(uint32_t v, int count = 1)
{
    be_cells c{};
    c.length = 4 * count;
    uint8_t* p = c.bytes + c.length - 4;
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
    return c;
}
