/*
 * The HYP-mode stub. An image entered in HYP mode does its work in SVC mode;
 * this stub lets it reach HYP mode again through HVC: to move the HYP vector
 * base when the image moves, and to enter the kernel in HYP mode.
 *
 * HVC interface (HVC #0 from a lower mode; r0 = call, r1 = argument):
 *   0  HVBAR = r1 (a 32-byte aligned vector table); returns r0 = 0
 *   1  continue at r1 in HYP mode; does not return
 *   other: returns r0 = 0x0BADCA11
 * The handler changes no register but r0 and uses no stack.
 */
#include "boot/asm.h"

    .syntax unified
    .arch armv7-a
    .arch_extension virt
    .object_arch armv4
    .arm
    .section .text.hyp_stub, "ax"

/*
 * setup_hyp_stub: in HYP mode, installs the stub's vector table and puts the
 * HYP configuration into a plain state; in any other mode returns at once,
 * writing no system register. Uses no stack or memory. Changes r0 only;
 * returns in the mode it was called in.
 */
FUNC(setup_hyp_stub)
LATER_CORES_ONLY(setup_hyp_stub)
    mrs     r0, cpsr
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    movne   pc, lr
    adr     r0, hyp_stub_vector_table
    mcr     p15, 4, r0, c12, c0, 0      @ HVBAR
    /* One zero serves the four registers that are left all zero. */
    .if HCR_PLAIN | HCPTR_PLAIN | HSTR_PLAIN | HSCTLR_PLAIN
    .error "the plain HYP configuration is no longer all zero"
    .endif
    mov     r0, #HCR_PLAIN
    mcr     p15, 4, r0, c1, c1, 0       @ HCR: no traps, no routing to HYP
    mcr     p15, 4, r0, c1, c1, 2       @ HCPTR: no coprocessor traps
    mcr     p15, 4, r0, c1, c1, 3       @ HSTR: no system register traps
    mcr     p15, 4, r0, c1, c0, 0       @ HSCTLR: HYP MMU and caches off, ARM, little-endian
    mrc     p15, 4, r0, c1, c1, 1       @ HDCR: keep HPMN only
    and     r0, r0, #HDCR_HPMN
    mcr     p15, 4, r0, c1, c1, 1
    mrc     p15, 0, r0, c1, c0, 0       @ SCTLR
    orr     r0, r0, #SCTLR_CP15BEN
    bic     r0, r0, #(SCTLR_B | SCTLR_S)
    bic     r0, r0, #(SCTLR_WXN | SCTLR_UWXN)
    mcr     p15, 0, r0, c1, c0, 0
    mrc     p15, 0, r0, c0, c0, 0       @ what SVC mode reads as MIDR
    mcr     p15, 4, r0, c0, c0, 0       @ VPIDR
    mrc     p15, 0, r0, c0, c0, 5       @ and as MPIDR
    mcr     p15, 4, r0, c0, c0, 5       @ VMPIDR
    mrc     p15, 0, r0, c0, c1, 1       @ ID_PFR1
    tst     r0, #ID_PFR1_GIC
    beq     1f
    mrc     p15, 4, r0, c12, c9, 5      @ ICC_HSRE
    orr     r0, r0, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
    mcr     p15, 4, r0, c12, c9, 5
    isb
    mrc     p15, 4, r0, c12, c9, 5
    tst     r0, #ICC_HSRE_SRE           @ only if SRE stuck
    movne   r0, #0
    mcrne   p15, 4, r0, c12, c11, 0     @ ICH_HCR: nothing enabled
1:  mov     pc, lr
ENDFUNC(setup_hyp_stub)

    .balignl HYP_VECTORS_ALIGN, ARMV4_NOP
    .globl hyp_stub_vector_table
    .type hyp_stub_vector_table, %object
hyp_stub_vector_table:
    b       .                           @ not used
    b       .                           @ undefined instruction in HYP
    b       .                           @ HVC in HYP
    b       .                           @ prefetch abort in HYP
    b       .                           @ data abort in HYP
    b       hyp_call_handler            @ Hyp Trap: HVC from a lower mode
    b       .                           @ IRQ
    b       .                           @ FIQ
    .size hyp_stub_vector_table, . - hyp_stub_vector_table

/* hyp_call_handler: the HVC interface above. Changes r0 only; no stack. */
FUNC(hyp_call_handler)
LATER_CORES_ONLY(hyp_call_handler)
    cmp     r0, #HVC_SET_VECTORS
    beq     1f
    cmp     r0, #HVC_JUMP
    moveq   pc, r1                      @ on in HYP mode, no return
    ldr     r0, .Lbad_call
    eret
1:  mcr     p15, 4, r1, c12, c0, 0      @ HVBAR
    mov     r0, #0
    eret
.Lbad_call:
    .word   HVC_BAD_CALL
ENDFUNC(hyp_call_handler)

/*
 * drop_to_svc: from HYP mode to SVC mode with A, I and F masked (the other
 * status bits as they are), continuing at the caller's return address, by an
 * exception return. Changes r0; the stack is not used.
 */
FUNC(drop_to_svc)
LATER_CORES_ONLY(drop_to_svc)
    mrs     r0, cpsr
    bic     r0, r0, #MODE_MASK
    orr     r0, r0, #(MODE_SVC | PSR_I | PSR_F)
    orr     r0, r0, #PSR_A
    msr     spsr_cxsf, r0
    msr     elr_hyp, lr
    eret
ENDFUNC(drop_to_svc)

/*
 * hyp_set_vector_base: r0 = vector table. Call 0 from SVC mode while the stub
 * (or a copy of it) is installed; returns r0 = 0. Issued in HYP mode, the HVC
 * goes to slot 2 of whatever table is installed. Changes r0 and r1 only.
 */
FUNC(hyp_set_vector_base)
LATER_CORES_ONLY(hyp_set_vector_base)
    mov     r1, r0
    mov     r0, #HVC_SET_VECTORS
    hvc     #0
    mov     pc, lr
ENDFUNC(hyp_set_vector_base)

/* hyp_jump_to: r0 = address; continues there in HYP mode (call 1). */
FUNC(hyp_jump_to)
LATER_CORES_ONLY(hyp_jump_to)
    mov     r1, r0
    mov     r0, #HVC_JUMP
    hvc     #0
ENDFUNC(hyp_jump_to)
