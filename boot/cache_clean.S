/*
 * Cache clean routines, run from the clean slot of cpu_cache_ops: dirty data
 * reaches memory and the instruction cache is left invalid, before the boot
 * core jumps to code it has just written or the kernel reads memory with the
 * caches off. Some work on the range [r0, r11), the others on the whole
 * cache. While caches_off_flag (bit 0 of r4) is set the boot core has not
 * switched the caches on, and no routine does data-cache work.
 *
 * In .stretch.3_clean, behind caches_clean, inside the stretch the hand-off
 * entry cleans. No stack, no globals. Entered from find_cpu_cache_op with
 * r0 = start, r11 = end (exclusive), r4 = destination and flag, r9 = MIDR,
 * lr = return address. Each routine changes at most r0-r3, r9-r12 and flags
 * and keeps r4-r8, sp and lr: the relocation road keeps its offset in r6.
 */
#include "boot/asm.h"

    .syntax unified
    .arm
    .object_arch armv4
    .section .stretch.3_clean, "ax"

/*
 * cache_clean_v7: cores of the CPUID scheme. Makes sure the CP15 barriers
 * are enabled (even with the flag set), then cleans and invalidates the
 * whole data cache where the core has that operation, else the range line by
 * line. The walk needs 0 < end <= 2^32 - line, which every caller's range
 * meets. Always invalidates the instruction cache, with barriers.
 * Changes r0, r10-r12, flags. Only cores of the CPUID scheme select it.
 */
FUNC(cache_clean_v7)
LATER_CORES_ONLY(cache_clean_v7)
    enable_cp15_barriers r10
    tst     r4, #CACHES_OFF_FLAG
    bne     3f                          @ caches not on: no data-cache work
    mrc     p15, 0, r10, c0, c1, 5      @ ID_MMFR1
    tst     r10, #ID_MMFR1_L1_WHOLE
    movne   r10, #0
    mcrne   p15, 0, r10, c7, c14, 0     @ clean and invalidate the whole data cache
    bne     3f
    mrc     p15, 0, r10, c0, c0, 1      @ CTR
    mov     r10, r10, lsr #CTR_V7_DMINLINE_SHIFT
    and     r10, r10, #CTR_V7_DMINLINE_MASK
    mov     r12, #CTR_V7_LINE_UNIT
    mov     r12, r12, lsl r10           @ line length
    sub     r10, r12, #1
    bic     r0, r0, r10                 @ first line
    sub     r11, r11, #1
    bic     r11, r11, r10               @ last line
    cmp     r0, r11
    bhi     3f                          @ empty range
2:  mcr     p15, 0, r0, c7, c14, 1      @ clean and invalidate the line, to the point of coherency
    add     r0, r0, r12
    cmp     r0, r11
    bls     2b
3:  mov     r10, #0
    mcr     p15, 0, r10, c7, c10, 4     @ data synchronization barrier
    mcr     p15, 0, r10, c7, c5, 0      @ invalidate the instruction cache
    mcr     p15, 0, r10, c7, c10, 4     @ data synchronization barrier
    mcr     p15, 0, r10, c7, c5, 4      @ flush the prefetch buffer
    mov     pc, lr
ENDFUNC(cache_clean_v7)

/*
 * cache_clean_v6: whole data cache and unified cache cleaned and invalidated
 * (not with the flag set), instruction cache invalidated, write buffer
 * drained. Ignores the range. Changes r0 only.
 */
FUNC(cache_clean_v6)
    mov     r0, #0
    tst     r4, #CACHES_OFF_FLAG
    mcreq   p15, 0, r0, c7, c14, 0      @ clean and invalidate the whole data cache
    mcr     p15, 0, r0, c7, c5, 0       @ invalidate the instruction cache
    mcreq   p15, 0, r0, c7, c15, 0      @ clean and invalidate the whole unified cache
    mcr     p15, 0, r0, c7, c10, 4      @ drain the write buffer
    mov     pc, lr
ENDFUNC(cache_clean_v6)

/*
 * cache_clean_whole: the whole data cache cleaned and invalidated in one
 * operation, the instruction cache invalidated, the write buffer drained.
 * Ignores the range. Changes r0 only.
 */
FUNC(cache_clean_whole)
    tst     r4, #CACHES_OFF_FLAG
    movne   pc, lr
    mov     r0, #0
    mcr     p15, 0, r0, c7, c14, 0      @ clean and invalidate the whole data cache
    mcr     p15, 0, r0, c7, c5, 0       @ invalidate the instruction cache
    mcr     p15, 0, r0, c7, c10, 4      @ drain the write buffer
    mov     pc, lr
ENDFUNC(cache_clean_whole)

/*
 * cache_clean_test: test, clean and invalidate until the core reports the
 * data cache clean (Z set), then the instruction cache invalidated and the
 * write buffer drained. Ignores the range. Changes r0, flags.
 */
FUNC(cache_clean_test)
    tst     r4, #CACHES_OFF_FLAG
    movne   pc, lr
1:  mrc     p15, 0, APSR_nzcv, c7, c14, 3   @ test, clean and invalidate
    bne     1b
    mov     r0, #0
    mcr     p15, 0, r0, c7, c5, 0       @ invalidate the instruction cache
    mcr     p15, 0, r0, c7, c10, 4      @ drain the write buffer
    mov     pc, lr
ENDFUNC(cache_clean_test)

/*
 * cache_clean_evict: for cores with no clean operation. Reads enough memory
 * from the running code on to replace every line of the data cache, which
 * writes every dirty line back; then both caches invalidated and the write
 * buffer drained. The cache size comes from the cache type register, whose
 * read gives the MIDR on cores without one; then 64 KiB in 32-byte lines.
 * Ignores the range. Changes r0-r3, r10, flags.
 */
FUNC(cache_clean_evict)
    tst     r4, #CACHES_OFF_FLAG
    movne   pc, lr
    mov     r1, #EVICT_WINDOW
    mov     r2, #EVICT_LINE
    mrc     p15, 0, r3, c0, c0, 1       @ CTR, or the MIDR without one
    cmp     r3, r9
    beq     1f
    mov     r10, r3, lsr #CTR_DSIZE_SHIFT
    and     r10, r10, #CTR_DSIZE_MASK
    mov     r1, #(2 * CTR_DSIZE_UNIT)
    mov     r1, r1, lsl r10             @ twice the data cache
    tst     r3, #CTR_DSIZE_M
    addne   r1, r1, r1, lsr #1
    mov     r10, r3, lsr #CTR_DLEN_SHIFT
    and     r10, r10, #CTR_DLEN_MASK
    mov     r2, #CTR_DLEN_UNIT
    mov     r2, r2, lsl r10             @ line length
1:  mov     r0, pc
    bic     r0, r0, #(EVICT_ALIGN - 1)
    add     r1, r0, r1                  @ end of the window
2:  ldr     r3, [r0], r2
    teq     r0, r1
    bne     2b
    mov     r0, #0
    mcr     p15, 0, r0, c7, c5, 0       @ invalidate the instruction cache
    mcr     p15, 0, r0, c7, c6, 0       @ invalidate the data cache
    mcr     p15, 0, r0, c7, c10, 4      @ drain the write buffer
    mov     pc, lr
ENDFUNC(cache_clean_evict)

/*
 * mpu_cache_clean_split: every entry of the data cache cleaned and
 * invalidated by index, 64 indices in each of 8 segments, segment 7 first;
 * then the instruction cache invalidated and the write buffer drained.
 * Ignores the range. Changes r0-r2, flags.
 */
FUNC(mpu_cache_clean_split)
    tst     r4, #CACHES_OFF_FLAG
    movne   pc, lr
    mov     r1, #((MPU_DCACHE_SEGMENTS - 1) << MPU_DCACHE_SEGMENT_SHIFT)
1:  mov     r0, #((MPU_DCACHE_INDICES - 1) << MPU_DCACHE_INDEX_SHIFT)
2:  orr     r2, r1, r0
    mcr     p15, 0, r2, c7, c14, 2      @ clean and invalidate the entry
    subs    r0, r0, #(1 << MPU_DCACHE_INDEX_SHIFT)
    bcs     2b                          @ down to index 0
    subs    r1, r1, #(1 << MPU_DCACHE_SEGMENT_SHIFT)
    bcs     1b                          @ down to segment 0
    mov     r0, #0
    mcr     p15, 0, r0, c7, c5, 0       @ invalidate the instruction cache
    mcr     p15, 0, r0, c7, c10, 4      @ drain the write buffer
    mov     pc, lr
ENDFUNC(mpu_cache_clean_split)

/*
 * mpu_cache_clean_unified: the unified cache invalidated; nothing is
 * written back, because this core's cache never holds data that memory
 * lacks. Ignores the range. Changes r0 only.
 */
FUNC(mpu_cache_clean_unified)
    tst     r4, #CACHES_OFF_FLAG
    movne   pc, lr
    mov     r0, #0
    mcr     p15, 0, r0, c7, c0, 0       @ invalidate the unified cache
    mov     pc, lr
ENDFUNC(mpu_cache_clean_unified)
