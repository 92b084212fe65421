// Runs the shared library routines on the target processor: the division
// routines (with the division-by-zero hook) and memmove over every overlap.
// Reports each failure and exits with the number of failures.
#include <stdint.h>

#include "lib/divide.h"
#include "lib/string.h"
#include "tests/target/semihost.h"

namespace {

// Counted in the hook, which runs inside the division routines; volatile makes the final check
// read the stored value.
volatile uint32_t zero_divisions;
uint32_t failures;
uint32_t checks;

void check(bool ok, const char* what, uint32_t a, uint32_t b, uint32_t got)
{
    ++checks;
    if (!ok) {
        ++failures;
        report_line().text("FAIL ").text(what).text(" ").hex(a).text(" ").hex(b).text(" got ").hex(got).emit();
    }
}

// Dividend, divisor, quotient and remainder, with n equal to q * d + r modulo 2^32, for the signed
// patterns too.
struct division {
    uint32_t n, d, q, r;
};

// Signed cases are written as their 32-bit patterns.
constexpr division unsigned_cases[] = {
    {7, 2, 3, 1},
    {0xffffffff, 1, 0xffffffff, 0},
    {0xffffffff, 0xffffffff, 1, 0},
    {0xffffffff, 0x80000000, 1, 0x7fffffff},
    {0x80000000, 3, 0x2aaaaaaa, 2},
    {12345678, 1000, 12345, 678},
};
// Quotients truncate towards zero and a nonzero remainder takes the dividend's sign: -7 / 2 is -3
// (0xfffffffd), remainder -1 (0xffffffff).
constexpr division signed_cases[] = {
    {0xfffffff9, 2, 0xfffffffd, 0xffffffff},           // -7 / 2
    {7, 0xfffffffe, 0xfffffffd, 1},                    // 7 / -2
    {0x80000000, 0xffffffff, 0x80000000, 0},           // INT_MIN / -1
    {0x80000000, 3, 0xd5555556, 0xfffffffe},           // INT_MIN / 3
    {0x7fffffff, 0x80000000, 0, 0x7fffffff},           // INT_MAX / INT_MIN
};

void check_divisions()
{
    for (const division& c : unsigned_cases) {
        // The pair comes back as one 64-bit value, quotient in the low word and remainder in the
        // high one: 7 / 2 gives 0x0000000100000003.
        unsigned long long qr = __aeabi_uidivmod(c.n, c.d);
        check(__aeabi_uidiv(c.n, c.d) == c.q, "uidiv", c.n, c.d, __aeabi_uidiv(c.n, c.d));
        check(uint32_t(qr) == c.q && uint32_t(qr >> 32) == c.r, "uidivmod", c.n, c.d, uint32_t(qr >> 32));
        // What the compiler itself emits for '/' and '%'.
        volatile uint32_t n = c.n, d = c.d;
        check(n / d == c.q && n % d == c.r, "operator/", c.n, c.d, n / d);
    }
    // These call the routines by name only, since INT_MIN / -1 written with '/' is undefined in
    // C++.
    for (const division& c : signed_cases) {
        int32_t n = int32_t(c.n), d = int32_t(c.d);
        unsigned long long qr = static_cast<unsigned long long>(__aeabi_idivmod(n, d));
        check(uint32_t(__aeabi_idiv(n, d)) == c.q, "idiv", c.n, c.d, uint32_t(__aeabi_idiv(n, d)));
        check(uint32_t(qr) == c.q && uint32_t(qr >> 32) == c.r, "idivmod", c.n, c.d, uint32_t(qr >> 32));
    }
    zero_divisions = 0;
    // Volatile hides the zero divisor from the compiler. Each of the four calls below must reach
    // the hook exactly once.
    volatile uint32_t zero = 0;
    __aeabi_uidiv(1, zero);
    __aeabi_uidivmod(1, zero);
    __aeabi_idiv(-1, zero);
    __aeabi_idivmod(1, zero);
    check(zero_divisions == 4, "division by zero hook", 0, 0, zero_divisions);
}

// Tries each pair of offsets with each length that keeps both ranges inside the buffer, including
// n = 0 and from == to.
void check_memmove()
{
    constexpr int size = 20;
    for (int from = 0; from < size; ++from)
        for (int to = 0; to < size; ++to)
            for (int n = 0; from + n <= size && to + n <= size; ++n) {
                uint8_t buf[size];
                // The values 1 to 20 are distinct, so a wrong byte can't pass for the right one.
                for (int i = 0; i < size; ++i)
                    buf[i] = uint8_t(i + 1);
                void* r = memmove(buf + to, buf + from, n);
                bool ok = r == buf + to;
                for (int i = 0; i < size; ++i) {
                    // Bytes outside the destination must keep their value. With from 0, to 2 and n
                    // 4, index 4 must hold 3; a plain ascending byte copy would leave 1 there,
                    // having already overwritten its source.
                    uint8_t want = (i >= to && i < to + n) ? uint8_t(from + (i - to) + 1) : uint8_t(i + 1);
                    ok = ok && buf[i] == want;
                }
                check(ok, "memmove", uint32_t(from), uint32_t(to), uint32_t(n));
            }
}

} // namespace

// Returns normally, so the division that called it carries on and the test can go on counting.
extern "C" void report_division_by_zero() { zero_divisions = zero_divisions + 1; }

extern "C" uint32_t program_main()
{
    check_divisions();
    check_memmove();
    report_line().text("lib: ").dec(checks).text(" checks, ").dec(failures).text(" failures").emit();
    return failures;
}
