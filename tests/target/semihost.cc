/*
 * Builds each report line in a buffer and hands it over in one supervisor call when emit runs,
 * with the exit status going through the same call.
 */
#include "tests/target/semihost.h"

namespace {

constexpr uint32_t SYS_WRITE0 = 0x04;
constexpr uint32_t SYS_EXIT_EXTENDED = 0x20;
constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;

uint32_t semihost_call(uint32_t op, const void* arg)
{
    register uint32_t r0 asm("r0") = op;
    register const void* r1 asm("r1") = arg;
    // The memory clobber makes the compiler store the text or block first, as the asm names only
    // its address.
    asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

} // namespace

extern "C" void semihost_write(const char* text) { semihost_call(SYS_WRITE0, text); }

extern "C" void semihost_exit(uint32_t status)
{
    const uint32_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, status};
    semihost_call(SYS_EXIT_EXTENDED, block);
    for (;;) {
    }
}

void report_line::put(char c)
{
    // Keeps two bytes for emit's line feed and zero, so characters past the 198th are dropped.
    if (len_ < sizeof buf_ - 2)
        buf_[len_++] = c;
}

report_line& report_line::text(const char* s)
{
    while (*s)
        put(*s++);
    return *this;
}

report_line& report_line::hex(uint32_t v, unsigned digits)
{
    // Two digits give shifts 4 and 0; more than 8 would shift past the word.
    for (int shift = 4 * static_cast<int>(digits) - 4; shift >= 0; shift -= 4) {
        uint32_t d = (v >> shift) & 15;
        put(static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
    }
    return *this;
}

report_line& report_line::dec(uint32_t v)
{
    // Fits 4294967295; digits arrive lowest first, 120 as 0, 2, 1.
    char digits[10];
    int n = 0;
    do {
        // v % 10 and v / 10 without a division routine.
        uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(v) * 0xCCCCCCCDu) >> 35);
        digits[n++] = static_cast<char>('0' + (v - q * 10));
        v = q;
    } while (v);
    while (n)
        put(digits[--n]);
    return *this;
}

void report_line::emit()
{
    buf_[len_++] = '\n';
    buf_[len_] = 0;
    semihost_write(buf_);
    len_ = 0;
}
