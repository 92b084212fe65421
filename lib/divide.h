// 32-bit division routines of the ARM run-time ABI. Cores before ARMv7VE have
// no divide instruction, so the compiler calls these for every '/' and '%'.
// The divmod forms return the quotient in r0 and the remainder in r1, which
// the ABI obtains by returning a 64-bit value (low word = quotient).
#pragma once

extern "C" {
unsigned __aeabi_uidiv(unsigned numerator, unsigned denominator);
unsigned long long __aeabi_uidivmod(unsigned numerator, unsigned denominator);
int __aeabi_idiv(int numerator, int denominator);
long long __aeabi_idivmod(int numerator, int denominator);

// Called with the value a division by zero returns; it reports the fault
// through the boot core's halt path, which does not return.
int __aeabi_idiv0(int return_value);

// The boot core's fatal-error entry for a division by zero.
void report_division_by_zero();
}
