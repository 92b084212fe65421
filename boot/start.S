/*
 * The bootloader road: from the header's branch to the kernel entry.
 *
 * Register use along the road (the cache operations, the HYP stub and the
 * unpacker keep these):
 *   r4  destination of the kernel; bit 0 is caches_off_flag, set while the
 *       caches have not been switched on by the boot core
 *   r7  machine number (bootloader's r1)
 *   r8  device tree or other parameter list (bootloader's r2), or 0
 *   sp  the image's stack top
 *   SPSR of the running mode: the CPSR at entry; mode MODE_HYP = entered in HYP
 */
#include "boot/asm.h"

    .syntax unified
    .arm
    .section .text.boot_road, "ax"

/*
 * boot_entry: entered in any mode from offset 0x20 with r1 = machine number
 * and r2 = tree address; r0 and all other registers are ignored. Writes no
 * memory before the stack is set. Ends in SVC mode, IRQ and FIQ masked, with
 * r4, r7, r8, sp and SPSR as above, at boot_restart (directly, or through
 * caches_enable, which returns there).
 */
FUNC(boot_entry)
    mrs     r9, cpsr                    @ entry status word
    bl      setup_hyp_stub              @ acts only in HYP mode; changes only r0
    mov     r7, r1
    mov     r8, r2
    tst     r9, #MODE_USR_ZERO_BITS     @ User mode?
    bne     1f
    mov     r0, #ANGEL_ENTER_SVC        @ ask the debug monitor for Supervisor mode
    svc     ANGEL_SVC
1:  mrs     r0, cpsr
    and     r1, r0, #MODE_MASK
    cmp     r1, #MODE_HYP
    beq     2f
    bic     r0, r0, #MODE_MASK
    orr     r0, r0, #(MODE_SVC | PSR_I | PSR_F)
    msr     cpsr_c, r0                  @ mode and masks only; A and the flags as found
    b       3f
2:  bl      drop_to_svc                 @ from HYP by an exception return, A masked too
3:  msr     spsr_cxsf, r9

    mov     r0, pc
    and     r0, r0, #RAM_GUESS_MASK     @ guess of the memory start
    adr     r1, layout_stack_top
    ldr     r2, [r1]
    add     sp, r1, r2                  @ stack top
    mov     r1, r8
    bl      find_mem_start
    add     r4, r0, #KERNEL_OFFSET

    /*
     * A destination just above the running code would put the section table
     * into the image: switch the caches on only after any move then.
     */
    ldr     r1, layout_early_cache_bound
early_cache_bound_base:
    add     r1, pc, r1                  @ early-cache bound
cache_decision_base:
    mov     r0, pc
    cmp     r0, r4
    cmpcc   r4, r1
    orrcc   r4, r4, #CACHES_OFF_FLAG    @ caches_off_flag: enable deferred
    bcc     boot_restart
    adr     lr, boot_restart            @ so that no code before boot_restart
    b       caches_enable               @ runs with the MMU on
ENDFUNC(boot_entry)

/*
 * boot_restart: entered from boot_entry, and in the moved copy. Moves the
 * image above the kernel's end when the unpacked kernel would overwrite code
 * that still has to run, then falls into rebase_and_unpack.
 * Reads r4, r7, r8, SPSR. Changes r0-r3, r5, r6, r9-r12, lr, sp.
 * Everything from the 32-byte boundary here to the end of the loaded data is
 * what a move copies.
 */
    .balign MOVE_UNIT
FUNC(boot_restart)
    adr     r0, layout_stack_top
    ldr     r1, [r0]
    add     sp, r0, r1                  @ stack top
    ldr     r1, [r0, #(layout_data_end - layout_stack_top)]
    add     r10, r0, r1                 @ end of the loaded data
    bl      read_unpacked_size
    mov     r9, r0                      @ kernel size

    add     r2, sp, #(HEAP_SIZE + SECTION_TABLE_SIZE)
    bic     r3, r4, #CACHES_OFF_FLAG    @ destination without the flag
    cmp     r3, r2
    bhs     rebase_and_unpack           @ kernel starts above heap and table
    add     r0, r3, r9
    adr     r1, rebase_and_unpack
    cmp     r0, r1
    bls     rebase_and_unpack           @ kernel ends below the code still to run

    add     r0, r0, #RELOCATION_GAP
    bic     r6, r0, #(RELOCATION_ALIGN - 1) @ new base, just under the gap past the kernel
    /*
     * The clean after the copy still runs here, in the loaded image: the copy
     * must not land on that code. A kernel ending just past the rebase step
     * would put the new base below it; then the copy goes above it instead.
     */
    ldr     r1, .Lstretch_end_offset
.Lstretch_end_pc:
    add     r1, pc, r1
    cmp     r6, r1
    addlo   r6, r1, #(RELOCATION_ALIGN - 1)
    biclo   r6, r6, #(RELOCATION_ALIGN - 1)
    adr     r5, boot_restart
    bic     r5, r5, #(MOVE_UNIT - 1)    @ source start
    sub     r0, r10, r5
    add     r0, r0, #(MOVE_UNIT - 1)
    bic     r0, r0, #(MOVE_UNIT - 1)    @ length, whole units
    mrs     r1, spsr
    and     r1, r1, #MODE_MASK
    cmp     r1, #MODE_HYP               @ entered in HYP: the stub's vector base
    bne     3f                          @ moves to where the copy will have it
    mov     r9, r0
    ldr     r0, .Lhyp_stub_offset
.Lhyp_stub_pc:
    add     r0, pc, r0
    sub     r0, r0, r5
    add     r0, r0, r6
    bl      hyp_set_vector_base
    mov     r0, r9
3:  add     lr, r5, r0                  @ source end
    add     r6, r6, r0                  @ destination end
    /* Downwards, one unit of eight words a step: safe where the copy overlaps its source. */
    .if MOVE_UNIT != 8 * 4
    .error "the copy loop moves eight words a step"
    .endif
2:  ldmdb   lr!, {r0-r3, r9-r12}
    stmdb   r6!, {r0-r3, r9-r12}
    cmp     lr, r5
    bhi     2b
    mov     r0, r6                      @ new base
    sub     r6, r6, r5                  @ relocation offset, kept by caches_clean
    add     r1, sp, r6                  @ the copy's stack top
    bl      caches_clean
    adr     r0, boot_restart
    add     pc, r0, r6                  @ continue in the copy
.Lhyp_stub_offset:
    .word   hyp_stub_vector_table - (.Lhyp_stub_pc + 8)
.Lstretch_end_offset:
    .word   cache_stretch_end - (.Lstretch_end_pc + 8)
ENDFUNC(boot_restart)

/*
 * rebase_and_unpack: the common second half of both roads. Rebases the
 * global offset table to the running address, clears the BSS, switches the
 * caches on when that is still pending, unpacks the kernel, cleans it to
 * memory, switches the caches off and enters the kernel. Never returns.
 */
FUNC(rebase_and_unpack)
    adr     r0, layout_table
    ldmia   r0, {r1, r2, r3, r5, r6}    @ link addresses: itself, BSS, GOT bounds
    subs    r1, r0, r1                  @ load offset
    beq     2f
    add     r2, r2, r1
    add     r3, r3, r1
    add     r5, r5, r1
    add     r6, r6, r1
1:  cmp     r5, r6
    ldrlo   r0, [r5]
    addlo   r0, r0, r1
    strlo   r0, [r5], #4
    blo     1b
2:  mov     r0, #0
3:  cmp     r2, r3
    strlo   r0, [r2], #4
    blo     3b

    tst     r4, #CACHES_OFF_FLAG
    bicne   r4, r4, #CACHES_OFF_FLAG    @ from here on the flag is clear
    blne    caches_enable

    mov     r0, r4
    mov     r1, sp
    add     r2, sp, #HEAP_SIZE          @ the heap, directly above the stack top
    mov     r3, r7
    bl      unpack_payload

    bl      read_unpacked_size
    add     r1, r4, r0
    mov     r0, r4
    bl      caches_clean                @ the kernel reaches memory before the caches go off
    b       enter_kernel
ENDFUNC(rebase_and_unpack)

/*
 * read_unpacked_size: r0 = the size word behind the payload, read byte by
 * byte (it need not be aligned). Changes r0-r2; keeps everything else.
 */
FUNC(read_unpacked_size)
    adr     r1, layout_unpacked_size
    ldr     r0, [r1]
    add     r1, r1, r0
    ldrb    r0, [r1]
    ldrb    r2, [r1, #1]
    orr     r0, r0, r2, lsl #8
    ldrb    r2, [r1, #2]
    orr     r0, r0, r2, lsl #16
    ldrb    r2, [r1, #3]
    orr     r0, r0, r2, lsl #24
    mov     pc, lr
ENDFUNC(read_unpacked_size)

/*
 * The addresses the road needs, without relocation records: words 0-4 are
 * link addresses (the load offset is the run-time address of word 0 minus
 * word 0), words 5-8 differences from a point whose run-time address the
 * code knows: the stack top and the end of the loaded data from the stack
 * top word, the early-cache bound from the pc at early_cache_bound_base, the
 * size word from its own word.
 */
    .balign 4
    .globl layout_table
    .type layout_table, %object
layout_table:
    .word   layout_table
    .word   bss_start
    .word   bss_end
    .word   got_start
    .word   got_end
layout_stack_top:
    .word   stack_top - layout_stack_top
layout_data_end:
    .word   image_file_end - layout_stack_top
layout_early_cache_bound:
    .word   bss_end + EARLY_CACHE_SLACK - (early_cache_bound_base + 8)
layout_unpacked_size:
    .word   unpacked_size - layout_unpacked_size
    .size layout_table, . - layout_table
