/*
 * The probe kernel's entry at its first byte. It records the registers and
 * status word it was entered with before it touches them, sets a stack
 * above its own (padded) end, and reports through probe_main.
 * Reads r0-r3, sp, lr, CPSR. Changes r12, then everything probe_main changes.
 */
    .syntax unified
    .arm
    .section .text.start, "ax"
    .globl _start, probe_size, probe_checksum
_start:
    b       1f
    .ascii  "PRBE"
probe_size:
    .word   0                   /* the probe's whole size, padding included (written by the build) */
probe_checksum:
    .word   0                   /* of all words, this one taken as 0 (written by the build) */
entry_state:
    .space  7 * 4               /* r0, r1, r2, r3, cpsr, sp, lr */
1:  adr     r12, entry_state
    stmia   r12, {r0-r3}
    mrs     r0, cpsr
    str     r0, [r12, #16]
    str     sp, [r12, #20]
    str     lr, [r12, #24]
    adr     r1, _start
    ldr     r2, probe_size
    add     sp, r1, r2
    add     sp, sp, #0x10000
    bic     sp, sp, #7
    mov     r0, r12
    bl      probe_main          @ (entry_state, base)
    bl      semihost_exit
