/* The jump into the unpacked kernel. */
#include "boot/asm.h"

    .syntax unified
    .arm
    .section .stretch.4_kernel_entry, "ax"

/*
 * jump_to_kernel: r0 = 0, r1 = machine number (r7), r2 = tree (r8), then to
 * the destination (r4, flag clear) in the current mode. Never returns.
 */
FUNC(jump_to_kernel)
    mov     r0, #0
    mov     r1, r7
    mov     r2, r8
    mov     pc, r4
ENDFUNC(jump_to_kernel)
