/* The jump into the unpacked kernel, in the current mode or in HYP mode. */
#include "boot/asm.h"

    .syntax unified
    .arch armv7-a
    .arch_extension virt
    .object_arch armv4                  @ the HYP entries run only on ARMv7 cores
    .arm
    .section .stretch.4_kernel_entry, "ax"

/*
 * The HYP vectors the kernel is entered through. Slot 5 takes the HVC issued
 * in SVC mode (after the stub has installed this table); slot 2 an HVC
 * issued in HYP mode. Every other exception spins in its slot.
 */
    .balignl HYP_VECTORS_ALIGN, ARMV4_NOP
    .globl kernel_entry_hyp_vectors
    .type kernel_entry_hyp_vectors, %object
kernel_entry_hyp_vectors:
    b       .                           @ not used
    b       .                           @ undefined instruction in HYP
    b       hyp_mmu_off_and_enter       @ HVC in HYP
    b       .                           @ prefetch abort in HYP
    b       .                           @ data abort in HYP
    b       jump_to_kernel              @ Hyp Trap: HVC from SVC mode
    b       .                           @ IRQ
    b       .                           @ FIQ
    .size kernel_entry_hyp_vectors, . - kernel_entry_hyp_vectors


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

/*
 * hyp_mmu_off_and_enter: HYP MMU and data cache off, then jump_to_kernel in
 * HYP mode. Changes r0 (and then what jump_to_kernel sets).
 */
FUNC(hyp_mmu_off_and_enter)
LATER_CORES_ONLY(hyp_mmu_off_and_enter)
    mrc     p15, 4, r0, c1, c0, 0       @ HSCTLR
    bic     r0, r0, #(SCTLR_M | SCTLR_C)
    mcr     p15, 4, r0, c1, c0, 0
    isb
    b       jump_to_kernel
ENDFUNC(hyp_mmu_off_and_enter)

/*
 * enter_kernel: the rest of the road once the kernel has been cleaned to
 * memory: caches and MMU off, then into the kernel, in HYP mode when the
 * entry mode (SPSR) says so. It lies in the stretch that the hand-off entry
 * cleans, so that the code that runs with the caches off is in memory.
 * Reads r4, r7, r8, SPSR. Never returns.
 */
FUNC(enter_kernel)
    bl      caches_disable
    mrs     r0, spsr
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    beq     enter_kernel_in_hyp         @ entered in HYP: so is the kernel
    b       jump_to_kernel              @ else it starts in the current mode
ENDFUNC(enter_kernel)

/*
 * enter_kernel_in_hyp: r4, r7, r8 as for jump_to_kernel. Points the HYP
 * vectors at kernel_entry_hyp_vectors and issues HVC #0: from SVC mode the
 * stub moves the vectors and returns, and the second HVC enters the kernel
 * through slot 5; in HYP mode the first HVC is taken at once, to slot 2 of
 * the table the hand-off installed. Never returns.
 */
FUNC(enter_kernel_in_hyp)
LATER_CORES_ONLY(enter_kernel_in_hyp)
    adr     r0, kernel_entry_hyp_vectors
    bl      hyp_set_vector_base
    hvc     #0
ENDFUNC(enter_kernel_in_hyp)
