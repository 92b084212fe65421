/*
 * The boot image's figures: where the kernel goes, the memory the boot core
 * takes beyond the file, and the start-up road's move rule. This is the one
 * definition of each. The boot core's assembly and C++, the UEFI stub and the
 * host tests include it; the linker script and the Python tests and tools
 * read the symbols that boot/layout.S makes of them. Plain numbers only: the
 * assembler reads it.
 */
#pragma once

/* The kernel starts this far above the 2 MiB-aligned start of its memory. */
#define KERNEL_OFFSET       0x8000
#define STACK_SIZE          0x1000      /* the boot core's stack, above the BSS */
#define HEAP_SIZE           0x10000     /* the decoder heap, above the stack top */
#define HEAP_ALIGN          8           /* heap start and every block on it */
#define SECTION_TABLE_SIZE  0x4000      /* section table just below the destination,
                                           4096 entries, aligned to its size */
#define RAM_GUESS_MASK      0xf8000000  /* first guess: running address in 128 MiB */

/*
 * A destination above the running code and below the BSS end plus this
 * (1 MiB + 16 KiB - 8) defers the cache enable until after any move.
 */
#define EARLY_CACHE_SLACK   0x103ff8

/*
 * The move: the new base lies RELOCATION_GAP past the kernel's end, rounded
 * down to RELOCATION_ALIGN, and never below the end of the stretch that the
 * loaded image still runs; the copy starts MOVE_UNIT aligned just ahead of
 * boot_restart and goes MOVE_UNIT bytes a step.
 */
#define RELOCATION_GAP      0x900
#define RELOCATION_ALIGN    0x100
#define MOVE_UNIT           32
