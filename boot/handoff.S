/*
 * The UEFI stub's way into the boot core: from firmware context, with the
 * firmware's MMU on or off and in HYP or another mode, to the rebase step of
 * the bootloader road. It skips the memory-start search, the overlap test and
 * the move: the stub chose the destination and keeps it clear of the image.
 */
#include "boot/asm.h"

    .syntax unified
    .arch armv7-a
    .arch_extension virt
    .object_arch armv4
    .arm
    .section .stretch.5_handoff, "ax"

/*
 * handoff_to_boot_core(r0 = destination, r1 = device tree, r2 = its total
 * size): called by a branch with link from the UEFI stub, never returns.
 * Destination must be even (bit 0 becomes caches_off_flag). Sets r4 =
 * destination (+ flag), r7 = 0xFFFFFFFF (no machine number), r8 = tree,
 * SPSR = the entry mode (MODE_HYP: kernel in HYP mode), sp = the image's stack
 * top, and continues at rebase_and_unpack.
 */
FUNC(handoff_to_boot_core)
LATER_CORES_ONLY(handoff_to_boot_core)
    bic     r4, r0, #CACHES_OFF_FLAG
    mov     r8, r1
    mov     r5, r2                      @ tree size, kept by caches_clean
    /*
     * In HYP mode the CP15 barrier operations of the clean routines depend on
     * HSCTLR's CP15 barrier enable, which firmware may leave clear.
     */
    mrs     r0, cpsr
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    mrceq   p15, 4, r0, c1, c0, 0       @ HSCTLR
    orreq   r0, r0, #SCTLR_CP15BEN
    mcreq   p15, 4, r0, c1, c0, 0
    isb
    /* The code that runs on, from the processor lookup to here, in memory. */
    ldr     r0, .Lstretch_offset
.Lstretch_pc:
    add     r0, pc, r0
    adr     r1, handoff_end
    bl      caches_clean

    mrs     r0, cpsr
    msr     spsr_cxsf, r0               @ the entry mode
    and     r1, r0, #MODE_MASK
    cmp     r1, #MODE_HYP
    bne     2f
    mrc     p15, 4, r1, c1, c0, 0       @ HSCTLR
    tst     r1, #SCTLR_M
    beq     1f
    /*
     * HYP with its MMU on: stay in HYP under the firmware's mapping; the
     * kernel is entered through the HVC slot of kernel_entry_hyp_vectors.
     */
    bic     r1, r1, #HSCTLR_TE          @ exceptions to HYP in ARM state
    mcr     p15, 4, r1, c1, c0, 0
    ldr     r0, .Lvectors_offset
.Lvectors_pc:
    add     r0, pc, r0
    mcr     p15, 4, r0, c12, c0, 0      @ HVBAR = kernel_entry_hyp_vectors
    isb
    b       3f
    /*
     * HYP with its MMU off: install the stub and unpack in SVC mode as the
     * bootloader road does; the kernel is entered in HYP through the stub.
     */
1:  bl      setup_hyp_stub
    bl      drop_to_svc
    mov     r0, #MODE_HYP
    msr     spsr_cxsf, r0               @ SPSR_svc: enter the kernel in HYP mode
    orr     r4, r4, #CACHES_OFF_FLAG    @ the boot core's own caches and table
    b       3f
    /* Another mode: the mode and masks stay as the firmware had them. */
2:  mrc     p15, 0, r1, c1, c0, 0       @ SCTLR
    tst     r1, #SCTLR_M
    orreq   r4, r4, #CACHES_OFF_FLAG    @ MMU off: the boot core's own caches and table

3:  mov     r0, r8
    add     r1, r8, r5
    bl      caches_clean                @ the tree reaches memory before the caches go off
    ldr     r0, .Lstack_offset
.Lstack_pc:
    add     sp, pc, r0
    mvn     r7, #0
    b       rebase_and_unpack

.Lstretch_offset:
    .word   find_cpu_cache_op - (.Lstretch_pc + 8)
.Lstack_offset:
    .word   stack_top - (.Lstack_pc + 8)
.Lvectors_offset:
    .word   kernel_entry_hyp_vectors - (.Lvectors_pc + 8)
handoff_end:
ENDFUNC(handoff_to_boot_core)
