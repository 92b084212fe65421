/*
 * hvc_check_call(r0 = call, r1 = argument): issues HVC #0 with every other
 * register set to a known pattern and returns r0 = the call's result and
 * r1 = a mask of what changed across the call: bit n for rn (n = 2..12),
 * bit 1 when r1 no longer holds the argument, bit 13 for sp, bit 14 for lr.
 * Keeps r4-r11 and sp for its caller (AAPCS).
 */
#include "boot/asm.h"

    .syntax unified
    .arch armv7-a
    .arch_extension virt
    .object_arch armv4
    .arm
    .text
FUNC(hvc_check_call)
LATER_CORES_ONLY(hvc_check_call)
    push    {r4-r11, lr}
    push    {r1}                        @ the argument, to compare r1 with
    ldr     r12, .Lsaved_sp_offset
.Lsave_pc:
    add     r12, pc, r12
    str     sp, [r12]
    ldr     r2, =0x22222222
    ldr     r3, =0x33333333
    ldr     r4, =0x44444444
    ldr     r5, =0x55555555
    ldr     r6, =0x66666666
    ldr     r7, =0x77777777
    ldr     r8, =0x88888888
    ldr     r9, =0x99999999
    ldr     r10, =0xaaaaaaaa
    ldr     r11, =0xbbbbbbbb
    ldr     r12, =0xcccccccc
    ldr     lr, =0xeeeeeeee
    hvc     #0
    push    {r1, lr}                    @ r1 and lr after the call
    mov     lr, #0
    ldr     r1, =0x22222222
    cmp     r2, r1
    orrne   lr, lr, #(1 << 2)
    ldr     r1, =0x33333333
    cmp     r3, r1
    orrne   lr, lr, #(1 << 3)
    ldr     r1, =0x44444444
    cmp     r4, r1
    orrne   lr, lr, #(1 << 4)
    ldr     r1, =0x55555555
    cmp     r5, r1
    orrne   lr, lr, #(1 << 5)
    ldr     r1, =0x66666666
    cmp     r6, r1
    orrne   lr, lr, #(1 << 6)
    ldr     r1, =0x77777777
    cmp     r7, r1
    orrne   lr, lr, #(1 << 7)
    ldr     r1, =0x88888888
    cmp     r8, r1
    orrne   lr, lr, #(1 << 8)
    ldr     r1, =0x99999999
    cmp     r9, r1
    orrne   lr, lr, #(1 << 9)
    ldr     r1, =0xaaaaaaaa
    cmp     r10, r1
    orrne   lr, lr, #(1 << 10)
    ldr     r1, =0xbbbbbbbb
    cmp     r11, r1
    orrne   lr, lr, #(1 << 11)
    ldr     r1, =0xcccccccc
    cmp     r12, r1
    orrne   lr, lr, #(1 << 12)
    ldr     r1, [sp]
    ldr     r2, [sp, #8]
    cmp     r1, r2
    orrne   lr, lr, #(1 << 1)
    ldr     r1, [sp, #4]
    ldr     r2, =0xeeeeeeee
    cmp     r1, r2
    orrne   lr, lr, #(1 << 14)
    ldr     r1, .Lsaved_sp_offset2
.Lload_pc:
    add     r1, pc, r1
    ldr     r1, [r1]
    add     r2, sp, #8
    cmp     r1, r2
    orrne   lr, lr, #(1 << 13)
    mov     r1, lr
    add     sp, sp, #12
    pop     {r4-r11, pc}
.Lsaved_sp_offset:
    .word   saved_sp - (.Lsave_pc + 8)
.Lsaved_sp_offset2:
    .word   saved_sp - (.Lload_pc + 8)
    .ltorg
ENDFUNC(hvc_check_call)

/*
 * leave_hyp_mode_to_svc: from HYP to SVC mode (A, I, F masked), going on with
 * the same stack. Changes r0, r1.
 */
FUNC(leave_hyp_mode_to_svc)
    mov     r1, lr
    mov     r12, sp
    bl      drop_to_svc
    mov     sp, r12
    mov     pc, r1
ENDFUNC(leave_hyp_mode_to_svc)

/* A second HYP vector table for call 0 to install; calls still reach the stub. */
    .balignl HYP_VECTORS_ALIGN, ARMV4_NOP
    .globl second_vector_table
    .type second_vector_table, %object
second_vector_table:
    .rept 5
    b       .
    .endr
    b       hyp_call_handler
    b       .
    b       .
    .size second_vector_table, . - second_vector_table

    .data
    .balign 4
saved_sp:
    .word   0
