/*
 * A loader of our own for the boot image's tests, for what QEMU's loaders
 * cannot do: enter the image with chosen r1 and r2 and in a chosen mode. QEMU
 * starts it (with -kernel, on virt); the test writes its parameters into the
 * four words 0x100 bytes below it with -device loader,data=...:
 *   image address, r1, r2, and bits 8..0 of the CPSR to enter the image with
 *   (A, I, F and the mode).
 * For an entry in User mode it installs a vector table whose supervisor call
 * answers the debug monitor's request for Supervisor mode (reason 0x17),
 * which QEMU's semihosting does not provide.
 * Runs on ARMv7 (it sets VBAR). Reads the parameter words; changes r0-r6, r9.
 */
    .syntax unified
    .arch armv7-a
    .arm
    .section .text.start, "ax"
    .globl _start
_start:
    sub     r0, pc, #(0x100 + 8)        @ the parameter words
    ldmia   r0, {r4, r5, r6, r9}
    adr     r0, shim_vectors
    mcr     p15, 0, r0, c12, c0, 0      @ VBAR
    isb
    mrs     r0, cpsr
    bic     r0, r0, #0xff
    bic     r0, r0, #0x100
    orr     r0, r0, r9
    msr     cpsr_cx, r0                 @ the entry mode and masks
    mov     r0, #0
    mov     r1, r5
    mov     r2, r6
    mov     pc, r4

    .balign 32
shim_vectors:
    b       .                           @ reset
    b       .                           @ undefined instruction
    b       supervisor_call
    b       .                           @ prefetch abort
    b       .                           @ data abort
    b       .
    b       .                           @ IRQ
    b       .                           @ FIQ

/*
 * The debug monitor's "enter Supervisor mode" (r0 = 0x17): continue after the
 * call, in Supervisor mode. Any other call returns to the caller's mode.
 */
supervisor_call:
    cmp     r0, #0x17
    moveq   pc, lr                      @ granted: on in Supervisor mode
    movs    pc, lr                      @ back to the caller's mode
