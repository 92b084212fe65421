// Entry of the flat test programs: position independent, so a loader may put
// them anywhere. Sets a stack above the program, runs program_main and exits
// QEMU with its result.
// Reads: nothing. Changes: sp, and everything program_main changes.
    .syntax unified
    .arm
    .section .text.start, "ax"
    .globl _start
    .type _start, %function
_start:
    ldr     r0, .Lstack_offset
.Lpc:
    add     sp, pc, r0
    bl      program_main
    bl      semihost_exit
.Lstack_offset:
    .word   program_stack_top - (.Lpc + 8)
    .size _start, . - _start
