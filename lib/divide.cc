#include "lib/divide.h"

namespace {

struct quotient_remainder {
    unsigned quotient;
    unsigned remainder;
};

// Shift-and-subtract division; the caller has excluded a zero denominator.
// Written without '/' so that it cannot call itself.
quotient_remainder divide_unsigned(unsigned n, unsigned d)
{
    unsigned quotient = 0;
    unsigned bit = 1;
    while (!(d & 0x80000000u) && (d << 1) <= n) {
        d <<= 1;
        bit <<= 1;
    }
    while (bit) {
        if (n >= d) {
            n -= d;
            quotient |= bit;
        }
        d >>= 1;
        bit >>= 1;
    }
    return {quotient, n};
}

unsigned long long pack(unsigned quotient, unsigned remainder)
{
    return static_cast<unsigned long long>(remainder) << 32 | quotient;
}

// The value a signed division by zero hands to the hook: the ABI suggests the
// saturated quotient.
int saturated(int numerator)
{
    return numerator > 0 ? 0x7fffffff : numerator < 0 ? static_cast<int>(0x80000000u) : 0;
}

unsigned magnitude(int v)
{
    unsigned u = static_cast<unsigned>(v);
    return v < 0 ? 0u - u : u;
}

// Signed division in unsigned arithmetic, so INT_MIN / -1 wraps to INT_MIN
// with remainder 0 instead of being undefined.
quotient_remainder divide_signed(int n, int d)
{
    quotient_remainder r = divide_unsigned(magnitude(n), magnitude(d));
    if ((n < 0) != (d < 0))
        r.quotient = 0u - r.quotient;
    if (n < 0)
        r.remainder = 0u - r.remainder;
    return r;
}

} // namespace

extern "C" {

int __aeabi_idiv0(int return_value)
{
    report_division_by_zero();
    return return_value;
}

unsigned __aeabi_uidiv(unsigned numerator, unsigned denominator)
{
    if (denominator == 0)
        return static_cast<unsigned>(__aeabi_idiv0(numerator ? -1 : 0));
    return divide_unsigned(numerator, denominator).quotient;
}

unsigned long long __aeabi_uidivmod(unsigned numerator, unsigned denominator)
{
    if (denominator == 0)
        return pack(static_cast<unsigned>(__aeabi_idiv0(numerator ? -1 : 0)), numerator);
    quotient_remainder r = divide_unsigned(numerator, denominator);
    return pack(r.quotient, r.remainder);
}

int __aeabi_idiv(int numerator, int denominator)
{
    if (denominator == 0)
        return __aeabi_idiv0(saturated(numerator));
    return static_cast<int>(divide_signed(numerator, denominator).quotient);
}

long long __aeabi_idivmod(int numerator, int denominator)
{
    if (denominator == 0)
        return static_cast<long long>(pack(static_cast<unsigned>(__aeabi_idiv0(saturated(numerator))),
                                           static_cast<unsigned>(numerator)));
    quotient_remainder r = divide_signed(numerator, denominator);
    return static_cast<long long>(pack(r.quotient, r.remainder));
}

} // extern "C"
