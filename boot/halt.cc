// The boot core's failure exit and its fixed-text entries. They reach their
// texts PC-relatively and touch no global, so they work at any time, also
// from the UEFI stub, where a division by zero ends here.
#include "boot/unpack.h"
#include "lib/divide.h"

extern "C" {

void boot_console_write(const char* text)
{
    // Each byte is read, and goes nowhere: there is no console to drive.
    for (const volatile char* p = text; *p; ++p) {
    }
}

void halt_with_message(const char* text)
{
    boot_console_write("\n\n");
    boot_console_write(text);
    boot_console_write("\n\n -- System halted");
    for (;;)
        asm volatile("");  // a branch to itself; masks, mode and caches stay as they are
}

void report_division_by_zero() { halt_with_message("Attempting division by 0!"); }

void report_buffer_overflow(const char*) { halt_with_message("detected buffer overflow"); }

} // extern "C"
