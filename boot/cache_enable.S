/*
 * Cache and MMU enable routines, run from the enable slot of cpu_cache_ops.
 * MMU cores get a one-to-one map of the 4 GiB in 1 MiB sections, just below
 * the kernel destination; protection-unit cores one region over all memory.
 *
 * All of this lies in .text.caches_enable: after boot_restart and before the
 * stretch that the hand-off entry cleans, in the part of the image a move
 * copies. No stack, no globals, PC-relative only. Entered from
 * find_cpu_cache_op with r4 = destination (bit 0 clear), r9 = MIDR,
 * lr = the return address of caches_enable's caller; each routine keeps r4,
 * r5, r7, r8 and sp, as caches_enable promises.
 */
#include "boot/asm.h"

    .syntax unified
    .arm
    .object_arch armv4
    .section .text.caches_enable, "ax"

/*
 * build_section_table: writes the section entries at table =
 * (r4 - SECTION_TABLE_SIZE) AND NOT (SECTION_TABLE_SIZE - 1). Sections inside the window (256 MiB
 * from the table rounded down to 256 KiB) get the RAM form, section base OR
 * 0xc02 OR r6; every other section the uncached form, base OR 0xc12 (on
 * ARMv7 its bit 4 is execute-never). The two sections from the one holding
 * boot_restart get the RAM form whatever the window. Everything that runs
 * with the MMU on lies at or after boot_restart and within 1 MiB of it (the
 * image's linker script checks that), so those two sections are the running
 * code's, before and after a move; taking them from boot_restart rather
 * than from this routine's own address keeps the start-up code that runs
 * between boot_restart and here executable as well.
 * Reads r4 = destination, r6 = RAM attributes (SECTION_RAM_V4 or _V7).
 * Returns r3 = table. Changes r0-r2, r9, r10, flags. Keeps the rest.
 */
FUNC(build_section_table)
    sub     r3, r4, #SECTION_TABLE_SIZE
    bic     r3, r3, #(SECTION_TABLE_SIZE - 1) & 0xff00
    bic     r3, r3, #(SECTION_TABLE_SIZE - 1) & 0x00ff
    mov     r9, r3, lsr #SECTION_WINDOW_SHIFT  @ window start W: the table in 256 KiB
    mov     r9, r9, lsl #SECTION_WINDOW_SHIFT
    add     r10, r9, #SECTION_WINDOW_SIZE   @ window end; wraps to below W near 4 GiB
    mov     r0, r3                      @ entry pointer
    mov     r1, #0                      @ section base
1:  orr     r2, r1, #SECTION_AP_FULL
    orr     r2, r2, #SECTION_TYPE
    cmp     r1, r9
    cmphs   r10, r1
    orrhi   r2, r2, r6                  @ W <= base < window end: RAM form
    orrls   r2, r2, #SECTION_BIT4       @ else uncached
    str     r2, [r0], #4
    adds    r1, r1, #SECTION_SIZE
    bne     1b                          @ until the base wraps past 4 GiB

    ldr     r1, .Lboot_restart_offset
.Lboot_restart_pc:
    add     r1, pc, r1                  @ run-time boot_restart
    mov     r1, r1, lsr #SECTION_SHIFT
    orr     r2, r6, #SECTION_AP_FULL
    orr     r2, r2, #SECTION_B
    orr     r2, r2, r1, lsl #SECTION_SHIFT
    str     r2, [r3, r1, lsl #2]
    add     r2, r2, #SECTION_SIZE       @ the image never reaches the last MiB
    add     r1, r1, #1
    str     r2, [r3, r1, lsl #2]
    mov     pc, lr
.Lboot_restart_offset:
    .word   boot_restart - (.Lboot_restart_pc + 8)
ENDFUNC(build_section_table)

/*
 * mmu_switch_on: the common tail of the ARMv4-style enables. Sets TTBR0 =
 * r3 (no walk attributes) and all sixteen domains to manager, then writes
 * SCTLR = r0 OR M, C, W from a 32-byte aligned block, so that the write, the
 * read-back and the return come from one cache line; the return waits for
 * the read-back through a data dependency (lr minus r0 shifted out).
 * Reads r0 = SCTLR value to build on, r3 = table, lr. Changes r0, r1.
 * Keeps the rest.
 */
FUNC(mmu_switch_on)
    orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    mcr     p15, 0, r3, c2, c0, 0       @ TTBR0
    mov     r1, #DACR_ALL_MANAGER
    mcr     p15, 0, r1, c3, c0, 0       @ DACR
    b       1f
    .balign 32                          @ filled with no-ops
1:  mcr     p15, 0, r0, c1, c0, 0       @ SCTLR: the MMU goes on
    mrc     p15, 0, r0, c1, c0, 0
    sub     pc, lr, r0, lsr #32
ENDFUNC(mmu_switch_on)

/*
 * mmu_cache_enable_v4: section table with the ARMv4 RAM form, then MMU,
 * caches, write buffer, instruction cache and round-robin replacement on:
 * SCTLR ends as old OR 0x503d.
 * Changes r0-r3, r6, r9, r10, r12, flags; returns through r12 (= lr).
 */
FUNC(mmu_cache_enable_v4)
    mov     r12, lr
    mov     r6, #SECTION_RAM_V4
    bl      build_section_table
    mov     r0, #0
    mcr     p15, 0, r0, c7, c10, 4      @ drain the write buffer
    mcr     p15, 0, r0, c8, c7, 0       @ invalidate the TLB
    mrc     p15, 0, r0, c1, c0, 0
    orr     r0, r0, #(SCTLR_I | SCTLR_RR)
    orr     r0, r0, #(SCTLR_D | SCTLR_P)
    bl      mmu_switch_on
    mov     r0, #0
    mcr     p15, 0, r0, c8, c7, 0       @ invalidate the TLB
    mov     pc, r12
ENDFUNC(mmu_cache_enable_v4)

/*
 * mmu_cache_enable_v6: alignment checks off and the unaligned access model
 * on, then as mmu_cache_enable_v4: SCTLR ends as (old AND NOT 2) OR 0x40503d.
 * Changes and keeps as mmu_cache_enable_v4.
 */
FUNC(mmu_cache_enable_v6)
    mrc     p15, 0, r0, c1, c0, 0
    bic     r0, r0, #SCTLR_A
    orr     r0, r0, #SCTLR_U
    mcr     p15, 0, r0, c1, c0, 0
    b       mmu_cache_enable_v4
ENDFUNC(mmu_cache_enable_v6)

/*
 * mmu_cache_enable_v4_inval: for cores that need both caches invalidated
 * before they go on; sets only I besides M, C, W: SCTLR ends as old OR 0x100d.
 * Changes r0-r3, r6, r9, r10, r12, flags; returns through r12 (= lr).
 */
FUNC(mmu_cache_enable_v4_inval)
    mov     r12, lr
    mov     r6, #SECTION_RAM_V4
    bl      build_section_table
    mov     r0, #0
    mcr     p15, 0, r0, c7, c7, 0       @ invalidate both caches
    mcr     p15, 0, r0, c7, c10, 4      @ drain the write buffer
    mcr     p15, 0, r0, c8, c7, 0       @ invalidate the TLB
    mrc     p15, 0, r0, c1, c0, 0
    orr     r0, r0, #SCTLR_I
    bl      mmu_switch_on
    mov     r0, #0
    mcr     p15, 0, r0, c8, c7, 0       @ invalidate the TLB
    mov     pc, r12
ENDFUNC(mmu_cache_enable_v4_inval)

/*
 * mmu_cache_enable_v7: cores of the CPUID scheme. With an MMU (ID_MMFR0
 * bits 3..0 non-zero): section table with the ARMv7 RAM form, short
 * descriptors through TTBR0 alone, domain 0 client so that the uncached
 * sections are execute-never, MMU on. Without one: no table, and TTBR0, DACR
 * and TTBCR untouched. Either way the caches go on: SCTLR = old with TRE and
 * A clear and C, bits 3 and 4, CP15BEN, I, RR and U set, and M with an MMU.
 * Changes r0-r3, r6, r9-r12, flags; returns through r12 (= lr).
 * Only cores of the CPUID scheme select it.
 */
FUNC(mmu_cache_enable_v7)
LATER_CORES_ONLY(mmu_cache_enable_v7)
    enable_cp15_barriers r0             @ the CP15 barriers below need them
    mov     r12, lr
    mrc     p15, 0, r11, c0, c1, 4      @ ID_MMFR0
    ands    r11, r11, #ID_MMFR0_VMSA    @ r11: non-zero with an MMU
    movne   r6, #SECTION_RAM_V7
    blne    build_section_table
    mov     r0, #0
    mcr     p15, 0, r0, c7, c10, 4      @ data synchronization barrier
    cmp     r11, #0
    mcrne   p15, 0, r0, c8, c7, 0       @ invalidate the TLB
    mrc     p15, 0, r0, c1, c0, 0
    bic     r0, r0, #SCTLR_TRE
    orr     r0, r0, #(SCTLR_I | SCTLR_RR)
    orr     r0, r0, #(SCTLR_CP15BEN | SCTLR_D | SCTLR_W | SCTLR_C)
    bic     r0, r0, #SCTLR_A
    orr     r0, r0, #SCTLR_U
    cmp     r11, #0
    beq     2f
    orr     r0, r0, #SCTLR_M
    mrc     p15, 0, r1, c2, c0, 2       @ TTBCR
    bic     r1, r1, #TTBCR_EAE          @ short descriptors
    bic     r1, r1, #(TTBCR_PD0 | TTBCR_N)  @ TTBR0 walks for every address
    mcr     p15, 0, r3, c2, c0, 0       @ TTBR0
    mov     r2, #DACR_D0_CLIENT
    mcr     p15, 0, r2, c3, c0, 0       @ DACR
    mcr     p15, 0, r1, c2, c0, 2       @ TTBCR
2:  mov     r1, #0
    mcr     p15, 0, r1, c7, c5, 4       @ flush the prefetch buffer
    mcr     p15, 0, r0, c1, c0, 0       @ SCTLR
    mrc     p15, 0, r0, c1, c0, 0
    mcr     p15, 0, r1, c7, c5, 4       @ flush the prefetch buffer
    mov     pc, r12
ENDFUNC(mmu_cache_enable_v7)

/*
 * mpu_cache_enable_split: protection unit with separate instruction and data
 * regions. Region 7 of both covers the 4 GiB, cacheable, bufferable, full
 * access; then protection unit, data cache, write buffer, bit 5 and
 * instruction cache on: SCTLR ends as old OR 0x102d.
 * Changes r0 only.
 */
FUNC(mpu_cache_enable_split)
    mov     r0, #MPU_REGION_ALL
    mcr     p15, 0, r0, c6, c7, 0       @ data region 7
    mcr     p15, 0, r0, c6, c7, 1       @ instruction region 7
    mov     r0, #MPU_REGION7
    mcr     p15, 0, r0, c2, c0, 0       @ data cacheable bits
    mcr     p15, 0, r0, c2, c0, 1       @ instruction cacheable bits
    mcr     p15, 0, r0, c3, c0, 0       @ write-buffer bits
    mov     r0, #MPU_AP_FULL_REGION7
    mcr     p15, 0, r0, c5, c0, 1       @ instruction access permissions
    mcr     p15, 0, r0, c5, c0, 0       @ data access permissions
    mov     r0, #0
    mcr     p15, 0, r0, c7, c10, 4      @ drain the write buffer
    mcr     p15, 0, r0, c7, c5, 0       @ invalidate the instruction cache
    mcr     p15, 0, r0, c7, c6, 0       @ invalidate the data cache
    mrc     p15, 0, r0, c1, c0, 0
    orr     r0, r0, #SCTLR_I
    orr     r0, r0, #(SCTLR_P | SCTLR_W | SCTLR_C | SCTLR_M)
    mcr     p15, 0, r0, c1, c0, 0
    mov     r0, #0
    mcr     p15, 0, r0, c7, c5, 0       @ invalidate the instruction cache
    mcr     p15, 0, r0, c7, c6, 0       @ invalidate the data cache
    mov     pc, lr
ENDFUNC(mpu_cache_enable_split)

/*
 * mpu_cache_enable_unified: protection unit with one unified region set.
 * Region 7 over the 4 GiB as above; protection unit, cache and write buffer
 * on: SCTLR ends as old OR 0x0d.
 * Changes r0 only.
 */
FUNC(mpu_cache_enable_unified)
    mov     r0, #MPU_REGION_ALL
    mcr     p15, 0, r0, c6, c7, 0       @ region 7
    mov     r0, #MPU_REGION7
    mcr     p15, 0, r0, c2, c0, 0       @ cacheable bits
    mcr     p15, 0, r0, c3, c0, 0       @ write-buffer bits
    mov     r0, #MPU_AP_FULL_REGION7
    mcr     p15, 0, r0, c5, c0, 0       @ access permissions
    mov     r0, #0
    mcr     p15, 0, r0, c7, c0, 0       @ invalidate the unified cache
    mrc     p15, 0, r0, c1, c0, 0
    orr     r0, r0, #(SCTLR_W | SCTLR_C | SCTLR_M)
    mcr     p15, 0, r0, c1, c0, 0
    mov     r0, #0
    mcr     p15, 0, r0, c7, c0, 0       @ invalidate the unified cache
    mov     pc, lr
ENDFUNC(mpu_cache_enable_unified)
