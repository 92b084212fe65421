/*
 * The boot core's build_section_table under the procedure call standard, for
 * the section table check. Its code sections come from boot_restart, which
 * here is this program's own code (the start-up code's is not linked in).
 */
#include "boot/asm.h"

    .syntax unified
    .arm
    .section .text.section_table_calls, "ax"

/*
 * call_build_section_table(r0 = destination, r1 = RAM attributes) -> r0 =
 * table. Keeps what the procedure call standard asks (the routine changes
 * r9 and r10 and takes its inputs in r4 and r6).
 */
FUNC(boot_restart)
FUNC(call_build_section_table)
    stmfd   sp!, {r4, r6, r9, r10, lr}
    mov     r4, r0
    mov     r6, r1
    bl      build_section_table
    mov     r0, r3
    ldmfd   sp!, {r4, r6, r9, r10, pc}
ENDFUNC(call_build_section_table)
ENDFUNC(boot_restart)
