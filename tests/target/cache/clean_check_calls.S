/*
 * caches_clean under the procedure call standard, for the clean check, with
 * a check of the registers its callers rely on.
 */
#include "boot/asm.h"

    .syntax unified
    .arm
    .section .text.clean_check_calls, "ax"

/*
 * clean_checked(r0 = start, r1 = end, r2 = caches_off_flag) -> r0 = a mask
 * of what caches_clean changed of what it must keep: bit n for rn (4..8),
 * bit 13 for sp (lr it must keep to return here at all). r4 carries the
 * flag in bit 0 under a destination-like pattern.
 */
FUNC(clean_checked)
    stmfd   sp!, {r4-r11, lr}
    ldr     r4, =0x44448000
    orr     r4, r4, r2
    ldr     r5, =0x55555555
    ldr     r6, =0x66666666
    ldr     r7, =0x77777777
    ldr     r8, =0x88888888
    mov     r10, sp                     @ r10 and lr are not kept by caches_clean:
    adr     lr, 1f                      @ sp is compared from memory, lr by return
    str     r10, saved_sp
    b       caches_clean
1:  mov     r0, #0
    ldr     r1, =0x44448000
    bic     r2, r4, #1
    cmp     r2, r1
    orrne   r0, r0, #(1 << 4)
    ldr     r1, =0x55555555
    cmp     r5, r1
    orrne   r0, r0, #(1 << 5)
    ldr     r1, =0x66666666
    cmp     r6, r1
    orrne   r0, r0, #(1 << 6)
    ldr     r1, =0x77777777
    cmp     r7, r1
    orrne   r0, r0, #(1 << 7)
    ldr     r1, =0x88888888
    cmp     r8, r1
    orrne   r0, r0, #(1 << 8)
    ldr     r1, saved_sp
    cmp     sp, r1
    orrne   r0, r0, #(1 << 13)
    ldmfd   sp!, {r4-r11, pc}
    .ltorg
saved_sp:
    .word   0
ENDFUNC(clean_checked)

/* build_section_table takes its code sections from boot_restart: here, this file. */
FUNC(boot_restart)
    mov     pc, lr
ENDFUNC(boot_restart)
