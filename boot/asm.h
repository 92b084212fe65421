/* Macros and constants for the boot core's hand-written routines. */
#pragma once

/* Each routine gets its symbol type and size, so maps and disassembly read well. */
#define FUNC(name)              \
    .globl name;                \
    .type name, %function;      \
    name:
#define ENDFUNC(name) .size name, . - name

/* Processor modes and status bits. */
#define MODE_MASK   0x1f
#define MODE_USR    0x10
#define MODE_SVC    0x13
#define MODE_HYP    0x1a
#define PSR_F       0x40
#define PSR_I       0x80
#define PSR_A       0x100

/* System control register (c1, c0, 0) bits. */
#define SCTLR_M     (1 << 0)
#define SCTLR_A     (1 << 1)
#define SCTLR_C     (1 << 2)
#define SCTLR_W     (1 << 3)
#define SCTLR_CP15BEN (1 << 5)
#define SCTLR_I     (1 << 12)
#define SCTLR_RR    (1 << 14)
#define SCTLR_U     (1 << 22)
#define SCTLR_TRE   (1 << 28)

/* Fixed figures of the boot road. */
#define KERNEL_OFFSET       0x8000      /* kernel destination above memory start */
#define HEAP_SIZE           0x10000     /* decoder heap above the stack top */
#define PAGE_TABLE_SIZE     0x4000      /* section table just below the destination */
#define STACK_SIZE          0x1000
#define RAM_GUESS_MASK      0xf8000000  /* first guess: running address in 128 MiB */
#define EARLY_CACHE_SLACK   0x103ff8    /* 1 MiB + 16 KiB - 8 past the BSS end */
#define RELOCATION_GAP      0x900
