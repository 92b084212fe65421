// Completes the stub's objects into a program of their own, linked only so
// that the position-independence check reads them in a build that has no
// image yet: an entry, and the division-by-zero report of the boot core.
#include "lib/divide.h"

extern "C" void _start()
{
    for (;;) {
    }
}

void report_division_by_zero()
{
    for (;;) {
    }
}
