// The memory-start search: where RAM begins, from the device tree the
// bootloader passes. Runs before the global offset table is rebased, so it
// uses no globals, only the stack and PC-relative constants.
#pragma once

#include <stdint.h>

extern "C" {
// The lowest usable memory start that the tree's memory nodes give (inside
// the usable range of /chosen, if any), rounded up to 2 MiB; the guess when it
// lies in RAM itself, and whenever the tree is missing or unusable.
uint32_t find_mem_start(uint32_t guess, const void* tree);

// A device-tree number of n big-endian cells: one cell zero-extended, two
// cells high half first.
uint64_t read_dt_cells(const void* cells, uint32_t n);

// The first cell of the root's property of that name; 1 when the root or the
// property is missing or shorter than one cell.
uint32_t root_cell_count(const void* tree, const char* name);
}
