/*
 * Cache disable routines, run from the disable slot of cpu_cache_ops just
 * before the kernel entry. They switch the MMU or protection unit and the
 * data cache off; none of them cleans (the caller has just cleaned the
 * kernel) and none clears I, so the instruction cache stays as the enable
 * routine left it.
 *
 * In .stretch.2_disable, behind caches_disable, inside the stretch the
 * hand-off entry cleans. No stack, no globals. Entered from
 * find_cpu_cache_op; each routine changes r0 and flags only besides the
 * registers of the lookup (r1-r3, r9, r12) and returns to lr.
 */
#include "boot/asm.h"

    .syntax unified
    .arm
    .section .stretch.2_disable, "ax"

/*
 * mmu_cache_disable_v4: MMU, data cache and write buffer off; both caches
 * and the TLB invalidated. Reads nothing; changes r0; keeps the rest.
 */
FUNC(mmu_cache_disable_v4)
    mrc     p15, 0, r0, c1, c0, 0
    bic     r0, r0, #(SCTLR_W | SCTLR_C | SCTLR_M)
    mcr     p15, 0, r0, c1, c0, 0
    mov     r0, #0
    mcr     p15, 0, r0, c7, c7, 0       @ invalidate both caches
    mcr     p15, 0, r0, c8, c7, 0       @ invalidate the TLB
    mov     pc, lr
ENDFUNC(mmu_cache_disable_v4)

/*
 * mmu_cache_disable_v7: MMU and data cache off; TLB and branch predictor
 * invalidated, then the barriers. Reads nothing; changes r0; keeps the rest.
 */
FUNC(mmu_cache_disable_v7)
    mrc     p15, 0, r0, c1, c0, 0
    bic     r0, r0, #(SCTLR_C | SCTLR_M)
    mcr     p15, 0, r0, c1, c0, 0
    mov     r0, #0
    mcr     p15, 0, r0, c8, c7, 0       @ invalidate the TLB
    mcr     p15, 0, r0, c7, c5, 6       @ invalidate the branch predictor
    mcr     p15, 0, r0, c7, c10, 4      @ data synchronization barrier
    mcr     p15, 0, r0, c7, c5, 4       @ flush the prefetch buffer
    mov     pc, lr
ENDFUNC(mmu_cache_disable_v7)

/*
 * mpu_cache_disable_split: protection unit, data cache and write buffer off;
 * both caches invalidated. Reads nothing; changes r0; keeps the rest.
 */
FUNC(mpu_cache_disable_split)
    mrc     p15, 0, r0, c1, c0, 0
    bic     r0, r0, #(SCTLR_W | SCTLR_C | SCTLR_M)
    mcr     p15, 0, r0, c1, c0, 0
    mov     r0, #0
    mcr     p15, 0, r0, c7, c10, 4      @ drain the write buffer
    mcr     p15, 0, r0, c7, c6, 0       @ invalidate the data cache
    mcr     p15, 0, r0, c7, c5, 0       @ invalidate the instruction cache
    mov     pc, lr
ENDFUNC(mpu_cache_disable_split)

/*
 * mpu_cache_disable_unified: protection unit, cache and write buffer off;
 * the cache invalidated. Reads nothing; changes r0; keeps the rest.
 */
FUNC(mpu_cache_disable_unified)
    mrc     p15, 0, r0, c1, c0, 0
    bic     r0, r0, #(SCTLR_W | SCTLR_C | SCTLR_M)
    mcr     p15, 0, r0, c1, c0, 0
    mov     r0, #0
    mcr     p15, 0, r0, c7, c0, 0       @ invalidate the unified cache
    mov     pc, lr
ENDFUNC(mpu_cache_disable_unified)
