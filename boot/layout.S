/*
 * The figures of boot/layout.h as absolute symbols of the image: the linker
 * script sizes the stack and the heap with them, and the tests and tools read
 * them from the built ELF file. No code, no data.
 */
#include "boot/layout.h"
#include "boot/modes_and_figures.h"

    figure kernel_offset, KERNEL_OFFSET
    figure stack_size, STACK_SIZE
    figure heap_size, HEAP_SIZE
    figure heap_align, HEAP_ALIGN
    figure section_table_size, SECTION_TABLE_SIZE
    figure ram_guess_mask, RAM_GUESS_MASK
    figure early_cache_slack, EARLY_CACHE_SLACK
    figure relocation_gap, RELOCATION_GAP
    figure relocation_align, RELOCATION_ALIGN
    figure move_unit, MOVE_UNIT
