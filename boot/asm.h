/* Macros and constants for the boot core's hand-written routines. */
#pragma once

#include "boot/layout.h"
#include "boot/modes_and_figures.h"

/* Each routine gets its symbol type and size, so maps and disassembly read well. */
#define FUNC(name)              \
    .globl name;                \
    .type name, %function;      \
    name:
#define ENDFUNC(name) .size name, . - name

/*
 * LATER_CORES_ONLY(name): only cores above ARMv4 run the routine (the HYP
 * routines need the virtualization extensions, the ARMv7 cache routines the
 * CPUID scheme), so tools/check-pic lets its instructions above ARMv4 pass
 * in an ARMv4 object. The mark is the name in a section that is not loaded.
 */
#define LATER_CORES_ONLY(name)                          \
    .pushsection .v4_exempt, "", %progbits;             \
    .asciz #name;                                       \
    .popsection

/* Status bits beside the mode (boot/modes_and_figures.h). */
#define PSR_F       0x40
#define PSR_I       0x80
#define PSR_A       0x100

/* HYP vector tables lie on 32 bytes (HVBAR); code is padded with no-ops. */
#define HYP_VECTORS_ALIGN   32
#define ARMV4_NOP           0xe1a00000  /* mov r0, r0 */

/*
 * caches_off_flag: bit 0 of the destination (r4), a multiple of 32 KiB, set
 * while the boot core has not switched the caches on itself.
 */
#define CACHES_OFF_FLAG 1

/* System control register (c1, c0, 0) bits. */
#define SCTLR_M     (1 << 0)
#define SCTLR_A     (1 << 1)
#define SCTLR_C     (1 << 2)
#define SCTLR_W     (1 << 3)
#define SCTLR_D     (1 << 4)    /* 32-bit data addressing on ARMv4; fixed at one later */
#define SCTLR_P     (1 << 5)    /* 32-bit exception handlers on ARMv4 */
#define SCTLR_CP15BEN (1 << 5)  /* the same bit on ARMv7: CP15 barrier operations on */
#define SCTLR_B     (1 << 7)    /* big-endian words before ARMv7; reserved, zero, there */
#define SCTLR_S     (1 << 8)    /* system protection before ARMv7; reserved, zero, there */
#define SCTLR_I     (1 << 12)
#define SCTLR_RR    (1 << 14)
#define SCTLR_WXN   (1 << 19)   /* writable means execute-never */
#define SCTLR_UWXN  (1 << 20)   /* user-writable means execute-never at PL1 */
#define SCTLR_U     (1 << 22)
#define SCTLR_TRE   (1 << 28)

/* HYP system control register (c1, c0, 0 with opc1 4): M and C as in SCTLR. */
#define HSCTLR_TE   (1 << 30)   /* exceptions to HYP taken in Thumb state */

/*
 * The HYP configuration that setup_hyp_stub leaves: every field of HCR
 * (traps, routing of exceptions to HYP, stage 2), HCPTR (coprocessor traps),
 * HSTR (system register traps) and HSCTLR (HYP MMU and caches, Thumb and
 * big-endian exceptions) zero, and of HDCR only the field HPMN kept.
 */
#define HCR_PLAIN           0
#define HCPTR_PLAIN         0
#define HSTR_PLAIN          0
#define HSCTLR_PLAIN        0
#define HDCR_HPMN           0x1f        /* event counters that PL1 may use */
#define ID_PFR1_GIC         0xf0000000  /* non-zero: GIC system register interface */
#define ICC_HSRE_SRE        (1 << 0)    /* HYP uses the system register interface */
#define ICC_HSRE_ENABLE     (1 << 3)    /* PL1 may use it too */

/* The HYP stub's call interface: r0 = call, r1 = argument. */
#define HVC_SET_VECTORS     0           /* HVBAR = r1; returns 0 */
#define HVC_JUMP            1           /* continue at r1 in HYP mode */
#define HVC_BAD_CALL        0x0badca11  /* the result of any other call */

/* The debug monitor's supervisor call: from User mode, ask for SVC mode. */
#define ANGEL_SVC           0x123456
#define ANGEL_ENTER_SVC     0x17        /* the reason, in r0 */

/*
 * The cache and MMU routines (boot/cache_*.S).
 *
 * Short-descriptor section entries of the one-to-one section table: 1 MiB
 * each, domain 0, full access.
 */
#define SECTION_SHIFT       20
#define SECTION_SIZE        (1 << SECTION_SHIFT)
#define SECTION_TYPE        0x002       /* bits 1..0 = 0b10: a section */
#define SECTION_B           0x004
#define SECTION_C           0x008
#define SECTION_BIT4        0x010       /* execute-never on ARMv7 */
#define SECTION_AP_FULL     0xc00
#define SECTION_RAM_V4      (SECTION_BIT4 | SECTION_C | SECTION_B | SECTION_TYPE)   /* 0x1e */
#define SECTION_RAM_V7      (SECTION_C | SECTION_B | SECTION_TYPE)                  /* 0x0e */
#define SECTION_WINDOW_SHIFT 18         /* the cacheable window starts on 256 KiB */
#define SECTION_WINDOW_SIZE 0x10000000  /* and spans 256 MiB */

#define DACR_ALL_MANAGER    0xffffffff
#define DACR_D0_CLIENT      0xfffffffd  /* domain 0 client, so execute-never counts */
#define TTBCR_EAE           (1 << 31)
#define TTBCR_PD0           (1 << 4)
#define TTBCR_N             0x7
#define ID_MMFR0_VMSA       0xf         /* non-zero: an MMU */
#define ID_MMFR1_L1_WHOLE   0xf0000     /* non-zero: whole-cache maintenance */
#define ID_ISAR4_BARRIER    0xf0000     /* non-zero: the DMB, DSB and ISB instructions */

/* Cache type register (c0, c0, 1): ARMv7 form. */
#define CTR_V7_DMINLINE_SHIFT 16        /* log2 words of the smallest data line */
#define CTR_V7_DMINLINE_MASK 0xf
#define CTR_V7_LINE_UNIT    4           /* bytes of a word */
/* And the form before ARMv7: data cache size and line length fields. */
#define CTR_DSIZE_SHIFT     18          /* the size is CTR_DSIZE_UNIT << field */
#define CTR_DSIZE_MASK      0x7
#define CTR_DSIZE_UNIT      512
#define CTR_DSIZE_M         (1 << 14)   /* size times 1.5 */
#define CTR_DLEN_SHIFT      12          /* the line is CTR_DLEN_UNIT << field bytes */
#define CTR_DLEN_MASK       0x3
#define CTR_DLEN_UNIT       8

/* Cleaning by eviction: a window of twice the data cache, read line by line. */
#define EVICT_WINDOW        0x10000     /* defaults without a cache type register */
#define EVICT_LINE          32
#define EVICT_ALIGN         0x40        /* the window starts on 64 bytes */

/* The ARM946's data cache, cleaned entry by entry: segment and index fields. */
#define MPU_DCACHE_SEGMENT_SHIFT 5
#define MPU_DCACHE_SEGMENTS 8
#define MPU_DCACHE_INDEX_SHIFT 26
#define MPU_DCACHE_INDICES  64

/* Protection unit: region 7 over the whole 4 GiB, cacheable, full access. */
#define MPU_REGION_ALL      0x3f        /* base 0, size 2^32, enabled */
#define MPU_REGION7         0x80
#define MPU_AP_FULL_REGION7 0xc000

/*
 * enable_cp15_barriers tmp: the CP15 barrier operations work on ARMv7 only
 * with SCTLR.CP15BEN set, so set it when it is clear. The write takes effect
 * at an instruction synchronization barrier: the ISB instruction where
 * ID_ISAR4 reports the barrier instructions, else the CP15 prefetch flush.
 * The CPUID-scheme cores of ARMv6 (ARM1176, ARM11MPCore) have no ISB
 * instruction (it is undefined there), and on them the CP15 operations work
 * whatever the bit says. For cores of the CPUID scheme only.
 * Changes \tmp and flags.
 */
    .macro enable_cp15_barriers tmp
    mrc     p15, 0, \tmp, c1, c0, 0
    tst     \tmp, #SCTLR_CP15BEN
    bne     .Lcp15_barriers_on\@
    orr     \tmp, \tmp, #SCTLR_CP15BEN
    mcr     p15, 0, \tmp, c1, c0, 0
    mrc     p15, 0, \tmp, c0, c2, 4     @ ID_ISAR4
    tst     \tmp, #ID_ISAR4_BARRIER
    moveq   \tmp, #0
    mcreq   p15, 0, \tmp, c7, c5, 4     @ flush the prefetch buffer
    beq     .Lcp15_barriers_on\@
    .arch   armv7-a
    isb
    .arch   armv4
.Lcp15_barriers_on\@:
    .endm
