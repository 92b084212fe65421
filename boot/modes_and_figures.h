/*
 * What the boot core and the UEFI stub share, in assembly and C++ alike: the
 * processor's mode numbers, and the macro that makes an absolute symbol of a
 * figure (boot/layout.S, efi/figures.S). Plain numbers outside the macro: the
 * assembler reads them as well as the compiler.
 */
#pragma once

/* The mode field of the program status registers. */
#define MODE_MASK   0x1f
#define MODE_USR_ZERO_BITS 0x3  /* both clear in User mode (0x10), in no other mode */
#define MODE_SVC    0x13
#define MODE_HYP    0x1a

#ifdef __ASSEMBLER__
/* figure name, value: a global absolute symbol, for the linker script and for
   the tests and tools that read the built ELF file. No code, no data. */
    .macro figure name, value
    .globl \name
    .set \name, \value
    .endm
#endif
