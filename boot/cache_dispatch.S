/*
 * The three cache operations. Each finds the running processor's row of
 * cpu_cache_ops by its main ID register and executes the row's slot for the
 * operation, which returns at once or branches to the routine; the routine
 * returns straight to the caller. No stack, no globals, PC-relative only.
 */
#include "boot/asm.h"

    .syntax unified
    .arm

/*
 * caches_enable: r4 = kernel destination (bit 0 clear); MMU rows build their
 * section table below it. Changes r0-r3, r6, r9-r12, lr, flags; keeps r4, r5,
 * r7, r8, sp. Lies before the stretch the hand-off entry cleans.
 */
    .section .text.caches_enable, "ax"
FUNC(caches_enable)
    mov     r3, #8
    b       find_cpu_cache_op
ENDFUNC(caches_enable)

/*
 * find_cpu_cache_op: r3 = offset of the slot in a row (8, 12 or 16). Leaves
 * r9 = MIDR, r12 = the matched row, r1 = id XOR MIDR, r2 = mask, and jumps to
 * the slot with lr untouched. Changes r1, r2, r9, r12, flags.
 */
    .section .stretch.1_lookup, "ax"
FUNC(find_cpu_cache_op)
    adr     r12, cpu_cache_ops
    mrc     p15, 0, r9, c0, c0, 0       @ MIDR
1:  ldr     r1, [r12]
    ldr     r2, [r12, #4]
    eor     r1, r1, r9
    tst     r1, r2
    addeq   pc, r12, r3
    add     r12, r12, #20
    b       1b
ENDFUNC(find_cpu_cache_op)

    .macro cpu_slot target
    .ifc \target,return
    mov     pc, lr
    .else
    b       \target
    .endif
    .endm

#define CPU_ROW(id, mask, enable, disable, clean) \
    .word id, mask; cpu_slot enable; cpu_slot disable; cpu_slot clean;

    /*
     * Rows of five words: id, mask and three slots. Deliberately without an
     * object type: disassembly (and the build's ARMv4 scan) then follows the
     * mapping symbols and shows the slots as the instructions they are.
     */
    .balign 4
    .globl cpu_cache_ops
cpu_cache_ops:
#include "boot/cpu_cache_ops.def"
    .size cpu_cache_ops, . - cpu_cache_ops

/*
 * caches_disable: switches MMU or protection unit and data cache off.
 * Changes r0-r3, r9, r12, flags; keeps r4-r8, r10, r11, sp, lr.
 */
    .section .stretch.2_disable, "ax"
FUNC(caches_disable)
    mov     r3, #12
    b       find_cpu_cache_op
ENDFUNC(caches_disable)

/*
 * caches_clean: r0 = start, r1 = end (exclusive); bit 0 of r4 =
 * caches_off_flag (no data-cache work while set). Writes dirty data back and
 * leaves the instruction cache invalid. The routine finds the end in r11 and
 * the start in r0. Changes r0-r3, r9-r12, flags; keeps r4-r8, sp, lr.
 */
    .section .stretch.3_clean, "ax"
FUNC(caches_clean)
    mov     r3, #16
    mov     r11, r1
    b       find_cpu_cache_op
ENDFUNC(caches_clean)
