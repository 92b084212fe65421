// The run-time ABI division routines: results, the quotient/remainder
// register pair of the divmod forms, and the division-by-zero hook.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>

#include "lib/divide.h"

namespace {
// Checks the division helpers against fixed tables, against the host's own operators and for calls
// to the zero-divisor hook. The hook is defined here, so the library's calls land in this counter,
// which the last test clears before it counts. The divmod forms return two 32-bit results in one
// 64-bit value, which split takes apart.
int zero_divisions;
}

extern "C" void report_division_by_zero() { ++zero_divisions; }

namespace {

struct Pair {
    uint32_t quotient, remainder;
};

// The quotient is the low word and the remainder the high one: 7 / 2 comes back as
// 0x0000000100000003.
Pair split(unsigned long long v) { return {uint32_t(v), uint32_t(v >> 32)}; }

TEST(Divide, Unsigned)
{
    struct Case {
        uint32_t n, d, q, r;
    };
    const Case cases[] = {
        {0, 1, 0, 0},
        {7, 2, 3, 1},
        {1, 7, 0, 1},
        {0xffffffff, 1, 0xffffffff, 0},
        {0xffffffff, 0xffffffff, 1, 0},
        {0xfffffffe, 0xffffffff, 0, 0xfffffffe},
        {0xffffffff, 0x80000000, 1, 0x7fffffff},
        {0x80000000, 3, 0x2aaaaaaa, 2},
        {1000000, 1000, 1000, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(__aeabi_uidiv(c.n, c.d), c.q) << c.n << "/" << c.d;
        Pair p = split(__aeabi_uidivmod(c.n, c.d));
        EXPECT_EQ(p.quotient, c.q);
        EXPECT_EQ(p.remainder, c.r);
    }
}

TEST(Divide, Signed)
{
    struct Case {
        int32_t n, d, q, r;
    };
    // Quotients round toward zero and the remainder takes the dividend's sign: -7 / 2 is -3 with
    // -1 left, since -3 * 2 - 1 = -7.
    const Case cases[] = {
        {7, 2, 3, 1},
        {-7, 2, -3, -1},
        {7, -2, -3, 1},
        {-7, -2, 3, -1},
        {INT_MIN, -1, INT_MIN, 0},  // wraps as the instruction would
        {INT_MIN, 1, INT_MIN, 0},
        {INT_MIN, INT_MIN, 1, 0},
        {INT_MAX, INT_MIN, 0, INT_MAX},
        {INT_MIN, 3, -715827882, -2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(__aeabi_idiv(c.n, c.d), c.q) << c.n << "/" << c.d;
        Pair p = split(static_cast<unsigned long long>(__aeabi_idivmod(c.n, c.d)));
        EXPECT_EQ(int32_t(p.quotient), c.q);
        EXPECT_EQ(int32_t(p.remainder), c.r);
    }
}

TEST(Divide, AgreesWithHardwareOnRandomOperands)
{
    std::mt19937 rng(12345);
    for (int i = 0; i < 100000; ++i) {
        // The second draw shifts by 0 to 31 bits, so short operands occur as well as full 32-bit
        // ones.
        uint32_t n = rng() >> (rng() % 32), d = rng() >> (rng() % 32);
        if (d == 0)
            continue;
        ASSERT_EQ(split(__aeabi_uidivmod(n, d)).quotient, n / d);
        ASSERT_EQ(split(__aeabi_uidivmod(n, d)).remainder, n % d);
        int32_t sn = int32_t(n), sd = int32_t(d);
        // This quotient overflows, which is undefined for the host's operators; the signed table
        // covers the pair.
        if (sn == INT_MIN && sd == -1)
            continue;
        ASSERT_EQ(__aeabi_idiv(sn, sd), sn / sd);
        ASSERT_EQ(int32_t(__aeabi_idivmod(sn, sd) >> 32), sn % sd);
    }
}

TEST(Divide, ByZeroReachesTheHook)
{
    zero_divisions = 0;
    __aeabi_uidiv(5, 0);
    EXPECT_EQ(zero_divisions, 1);
    __aeabi_uidivmod(5, 0);
    EXPECT_EQ(zero_divisions, 2);
    __aeabi_idiv(-5, 0);
    EXPECT_EQ(zero_divisions, 3);
    // A divmod call must add one, not one per result, and the valid division below adds none.
    __aeabi_idivmod(0, 0);
    EXPECT_EQ(zero_divisions, 4);
    EXPECT_EQ(__aeabi_uidiv(1, 1), 1u);
    EXPECT_EQ(zero_divisions, 4);
}

} // namespace
