/*
 * The figures of efi/figures.h as absolute symbols of the image, for the tests
 * and tools that read them from the built ELF file. No code, no data.
 */
#include "boot/modes_and_figures.h"
#include "efi/figures.h"

    figure kernel_allocation_size, KERNEL_ALLOCATION_SIZE
    figure kernel_base_align, KERNEL_BASE_ALIGN
    figure kernel_reserve_offset, KERNEL_RESERVE_OFFSET
    figure kernel_reserve_size, KERNEL_RESERVE_SIZE
    figure kernel_room, KERNEL_ROOM
    figure new_tree_buffer_size, NEW_TREE_BUFFER_SIZE
    figure runtime_virtual_base, RUNTIME_VIRTUAL_BASE
    figure runtime_large_align, RUNTIME_LARGE_ALIGN
    figure runtime_small_align, RUNTIME_SMALL_ALIGN
    figure listing_wait_microseconds, LISTING_WAIT_MICROSECONDS
    figure initrd_limit_align, INITRD_LIMIT_ALIGN
    figure initrd_limit_span, INITRD_LIMIT_SPAN
    figure rng_seed_bytes, RNG_SEED_BYTES
