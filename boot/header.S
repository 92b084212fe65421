/*
 * The image's first 64 bytes. Read as data they are the header that loaders
 * test; executed from offset 0 they change nothing but the program counter:
 * the "MZ" word is an exclusive-OR of r5 that the second, equal word undoes,
 * six no-op moves follow, and the branch at 0x20 enters the start-up code.
 * The word at 0x3C doubles as the PE/COFF header offset.
 */
#include "boot/asm.h"

    .syntax unified
    .arm
    .section .boot_header, "ax"
    .globl boot_header
    .type boot_header, %object
boot_header:
    .word   0xe2255a4d          /* "MZ": eor r5, r5, #0x4d000 */
    .word   0xe2255a4d          /* the same again: r5 as it was */
    .rept 6
    mov     r0, r0
    .endr
    b       boot_entry          /* offset 0x20 */
    .word   0x016f2818          /* image magic */
    .word   0                   /* start address: position independent */
    .word   image_file_end      /* end of the loaded data = file size */
    .word   0x04030201          /* byte order */
    .word   0x45454545          /* the next word holds the tag table offset */
    .word   header_tag_table
    .word   0x40                /* PE signature offset (e_lfanew): right after this header */
    .size boot_header, . - boot_header
