// Completes the stub's objects into a program of their own, linked without
// discarding unreferenced code, so that the position-independence check reads
// every routine of the stub, also those that the image leaves out. The boot
// core's halt path (boot/halt.cc) is linked beside them for the
// division-by-zero report; the boot core's hand-off entry is a stand-in here.
#include <stdint.h>

extern "C" void _start()
{
    for (;;) {
    }
}

extern "C" void handoff_to_boot_core(uint32_t, uint32_t, uint32_t)
{
    for (;;) {
    }
}
