/*
 * A caller of the boot image's hand-off entry, standing in for the UEFI stub
 * in the firmware context it leaves: QEMU starts it on virt (-kernel, SVC
 * mode; with virtualization=on, HYP mode) and the test writes six words 0x100
 * bytes below it with -device loader,data=...:
 *   image address, offset of handoff_to_boot_core in the image, destination,
 *   device tree address, firmware state (0: MMU off; 1: an identity map with
 *   the caches on, short descriptors in SVC mode, long descriptors for HYP).
 * Then it calls handoff_to_boot_core(destination, tree, tree's total size).
 * Reads the parameter words; writes its translation table at 0x40100000.
 */
#include "boot/modes_and_figures.h"

    .syntax unified
    .arch armv7-a
    .arch_extension virt
    .arm
    .section .text.start, "ax"
    .globl _start
_start:
    sub     r12, pc, #(0x100 + 8)
    ldmia   r12, {r4, r5, r6, r8, r9}
    ldr     r10, =0x40100000            @ translation table
    cmp     r9, #1
    bne     call
    mrs     r0, cpsr
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    beq     hyp_mmu_on

    /* SVC: 1 MiB sections, the RAM of virt (1 GiB from 0x40000000) normal and
       cacheable, everything else device. */
    mov     r0, #0
1:  lsl     r1, r0, #20
    cmp     r0, #0x400
    blo     2f
    cmp     r0, #0x800
    orrlo   r1, r1, #0xc00              @ full access
    orrlo   r1, r1, #0x00e              @ section, C, B
    blo     3f
2:  orr     r1, r1, #0xc00
    orr     r1, r1, #0x012              @ section, execute-never, device
3:  str     r1, [r10, r0, lsl #2]
    add     r0, r0, #1
    cmp     r0, #0x1000
    blo     1b
    mov     r0, #0
    mcr     p15, 0, r0, c2, c0, 2       @ TTBCR: short descriptors, TTBR0 only
    mcr     p15, 0, r10, c2, c0, 0      @ TTBR0
    mov     r0, #1
    mcr     p15, 0, r0, c3, c0, 0       @ DACR: domain 0 client
    mcr     p15, 0, r0, c8, c7, 0       @ TLBIALL
    dsb
    isb
    mrc     p15, 0, r0, c1, c0, 0
    orr     r0, r0, #0x5                @ M, C
    orr     r0, r0, #0x1000             @ I
    mcr     p15, 0, r0, c1, c0, 0
    isb
    b       call

    /* HYP: long descriptors, four 1 GiB blocks, the second (RAM) normal
       write-back cacheable, the others device. */
hyp_mmu_on:
    mov     r0, #0
    mov     r3, #0                      @ upper words
4:  lsl     r1, r0, #30
    orr     r1, r1, #0x400              @ access flag
    orr     r1, r1, #0x001              @ block
    cmp     r0, #1
    orreq   r1, r1, #0x300              @ inner shareable, attribute 0 (normal)
    orrne   r1, r1, #0x004              @ attribute 1 (device)
    add     r2, r10, r0, lsl #3
    str     r1, [r2]
    str     r3, [r2, #4]
    add     r0, r0, #1
    cmp     r0, #4
    blo     4b
    mov     r0, #0xff                   @ attribute 0 normal write-back, 1 device
    mcr     p15, 4, r0, c10, c2, 0      @ HMAIR0
    ldr     r0, =0x80803500             @ HTCR: T0SZ 0, write-back walks, inner shareable
    mcr     p15, 4, r0, c2, c0, 2
    mov     r1, #0
    mcrr    p15, 4, r10, r1, c2         @ HTTBR
    dsb
    mcr     p15, 4, r0, c8, c7, 0       @ TLBIALLH
    dsb
    isb
    mrc     p15, 4, r0, c1, c0, 0       @ HSCTLR
    orr     r0, r0, #0x5                @ M, C
    orr     r0, r0, #0x1000             @ I
    orr     r0, r0, #0x40000000         @ TE: exceptions to HYP in Thumb state, which
    mcr     p15, 4, r0, c1, c0, 0       @ the hand-off must undo for its vectors
    isb

call:
    mov     r0, r6
    mov     r1, r8
    ldr     r2, [r8, #4]
    rev     r2, r2                      @ the tree's total size, big-endian in its header
    add     r3, r4, r5
    blx     r3
    b       .
    .ltorg
