// Completes the stub's objects into a program of their own, linked only so
// that the position-independence check reads them in a build that has no
// image entry for them yet; the boot core's halt path (boot/halt.cc) is
// linked beside them for the division-by-zero report.
extern "C" void _start()
{
    for (;;) {
    }
}
