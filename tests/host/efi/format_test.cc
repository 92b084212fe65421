// The text formatter: conversions, flags, widths and precisions, 64-bit
// numbers against the host's own formatting, UTF-16 arguments and truncation.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "efi/format.h"

namespace {

// Runs format_text over tables of formats and arguments and checks both of its results, the stored
// bytes and the returned count. fmt and fmt_sized make the call while a table is being built, so a
// case already holds finished results when expect_cases compares them. The count is the length of
// the whole text even when the buffer cuts it, which is why truncation cases give text and count
// separately. Other tests call format_text directly, or its helpers for digit groups and field
// numbers, where this pattern would hide what they check.
struct formatted {
    std::string format;
    std::string text;  // the bytes stored before the terminator
    uint32_t count;
};

// size is the limit passed to format_text and must not exceed the 512 bytes of the local buffer.
// Arguments are taken by value, so arrays arrive as pointers, as a variadic call needs them.
template <typename... A>
formatted fmt_sized(uint32_t size, const char* format, A... args)
{
    char buffer[512];
    // With this fill a terminator that was not written shows up: strnlen runs on into the 'Z'
    // bytes and the text no longer matches.
    std::memset(buffer, 'Z', sizeof buffer);
    uint32_t count = format_text(buffer, size, format, args...);
    std::string text;
    // At size 0 no terminator is written, so there is nothing to measure and text stays empty.
    if (size != 0)
        text.assign(buffer, strnlen(buffer, size));
    return {format, text, count};
}

// Passes the full size of fmt_sized's buffer, so the expected text of a case must stay below 512
// bytes to come out whole.
template <typename... A>
formatted fmt(const char* format, A... args)
{
    return fmt_sized(512, format, args...);
}

// Fits untruncated output, since the length of want serves as the expected count too.
struct format_case {
    formatted got;
    std::string want;
};

// The cases share these two source lines, so the format string in the message is what identifies a
// failing row.
void expect_cases(const format_case* cases, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const format_case& c = cases[i];
        EXPECT_EQ(c.got.text, c.want) << "format \"" << c.got.format << "\"";
        EXPECT_EQ(c.got.count, c.want.size()) << "format \"" << c.got.format << "\"";
    }
}

// The argument must be a real array. For a pointer the division would give a wrong number of
// cases.
#define EXPECT_CASES(table) expect_cases(table, sizeof table / sizeof table[0])

TEST(Format, StringsAndCharacters)
{
    // Precision cuts first and width pads afterwards: "%-6.2s" keeps "ab" and adds four spaces. A
    // null string prints its six-character substitute whole or not at all, so precisions 3 and 5
    // give nothing and 6 gives "(null)". For "%c" the low byte of the argument counts: 0x141
    // becomes 0x41, 'A'.
    const format_case cases[] = {
        {fmt("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
        {fmt("%5c|%-3c|", 'a', 'b'), "    a|b  |"},
        {fmt("%.3s", "abcdef"), "abc"},
        {fmt("%-6.2s|", "abcdef"), "ab    |"},
        {fmt("%+ #05s", "ab"), "   ab"},  // only '-' acts on strings
        {fmt("%c", 0x141), "A"},
        {fmt("%s", static_cast<const char*>(nullptr)), "(null)"},
        {fmt("%ls", static_cast<const char16_t*>(nullptr)), "(null)"},
        {fmt("%.3s", static_cast<const char*>(nullptr)), ""},
        {fmt("%.5s|", static_cast<const char*>(nullptr)), "|"},
        {fmt("%.6s", static_cast<const char*>(nullptr)), "(null)"},
        {fmt("%hhs%lls", "a", "b"), "ab"},  // these lengths leave s narrow
        {fmt("100%%"), "100%"},
    };
    EXPECT_CASES(cases);
}

TEST(Format, Integers)
{
    // A width covers sign and prefix: "%#05x" of 0x1f spends two of its five places on "0x" and
    // one on a zero, and "%+025lld" of -1 leaves 24 digits after the sign. A precision counts
    // digits, so "%8.3x" gives "0ab" behind five spaces. Short lengths cut the value before it is
    // printed: 300 - 256 = 44 for "%hhu", and 200 - 256 = -56 for "%hhd".
    const format_case cases[] = {
        {fmt("%05d", -42), "-0042"},
        {fmt("%+d", 5), "+5"},
        {fmt("%+.0d", 0), "+"},
        {fmt("% d", 5), " 5"},
        {fmt("%+ d", 5), "+5"},
        {fmt("%.3d", 7), "007"},
        {fmt("%.0d", 0), ""},
        {fmt("%d", 0), "0"},
        {fmt("%i", -7), "-7"},
        {fmt("%3u", 7u), "  7"},
        {fmt("%+ u", 7u), "7"},
        {fmt("%#u", 7u), "7"},
        {fmt("%u", 0xFFFFFFFFu), "4294967295"},
        {fmt("%d", INT_MIN), "-2147483648"},
        {fmt("%#x", 255), "0xff"},
        {fmt("%#X", 255), "0XFF"},
        {fmt("%#x", 0), "0x0"},
        {fmt("%#.0x", 0), ""},
        {fmt("%#05x", 0x1f), "0x01f"},
        {fmt("%#o", 8), "010"},
        {fmt("%#o", 0), "0"},
        {fmt("%#.3o", 8), "010"},
        {fmt("%o", 8), "10"},
        {fmt("%-08x|", 0xab), "ab      |"},
        {fmt("%08x", 0xab), "000000ab"},
        {fmt("%8.3x", 0xab), "     0ab"},
        {fmt("%08.3x", 0xab), "     0ab"},  // a precision drops '0'
        {fmt("%*d|", -5, 42), "42   |"},
        {fmt("%*d", 5, 42), "   42"},
        {fmt("%0*d", 5, 42), "00042"},
        {fmt("%.*d", -1, 42), "42"},
        {fmt("%0.*d", -1, 42), "42"},
        {fmt("%05.*d", -1, 42), "00042"},  // a negative '*' precision is absent: '0' stays
        {fmt("%p", reinterpret_cast<void*>(0x1234)), "00001234"},
        {fmt("%#p", reinterpret_cast<void*>(0x1234)), "0x00001234"},
        {fmt("%llp", reinterpret_cast<void*>(0x1234)), "00001234"},
        {fmt("%12p|%-12p|", reinterpret_cast<void*>(0xab), reinterpret_cast<void*>(0xcd)),
         "    000000ab|000000cd    |"},
        {fmt("%hhu", 300), "44"},
        {fmt("%hhd", 200), "-56"},
        {fmt("%hd", 65535), "-1"},
        {fmt("%hu", 65537), "1"},
        {fmt("%.0hhu", 0), ""},
        {fmt("%.0hhu", 24), "24"},
        {fmt("%lx", 0x80000003u), "80000003"},
        {fmt("%llu", 18446744073709551615ull), "18446744073709551615"},
        {fmt("%lld", LLONG_MIN), "-9223372036854775808"},
        {fmt("%llx", 0x0123456789ABCDEFull), "123456789abcdef"},
        {fmt("%llo", 18446744073709551615ull), "1777777777777777777777"},
        {fmt("%+025lld", -1ll), "-000000000000000000000001"},
        {fmt("%d %llu %d", 1, 2ull, 3), "1 2 3"},  // the 64-bit argument keeps the slots in order
    };
    EXPECT_CASES(cases);
}

TEST(Format, UnsupportedConversionsEndTheOutput)
{
    // Output before the unsupported conversion stays, and nothing from it onward is stored or
    // counted, ordinary text included: "x%dy%qz" ends as "x1y" with count 3.
    const format_case cases[] = {
        {fmt("abc%zdef", 5), "abc"},
        {fmt("abc%"), "abc"},
        {fmt("abc%5%def"), "abc"},
        {fmt("a%-%b"), "a"},
        {fmt("a%jd", 1), "a"},
        {fmt("a%Lf", 1), "a"},
        {fmt("a%hls", u"x"), "a"},  // "hl" is no length: 'l' is read as the conversion
        {fmt("x%dy%qz", 1), "x1y"},
    };
    EXPECT_CASES(cases);
}

TEST(Format, Utf16Arguments)
{
    const char16_t a_e_euro[] = {u'a', 0x00E9, 0x20AC, 0};
    // One code point, U+1F600, that takes four bytes in UTF-8.
    const char16_t pair[] = {0xD83D, 0xDE00, 0};
    const char16_t high_then_a[] = {0xD83D, u'a', 0};
    const char16_t lone_high_x[] = {0xD800, u'x', 0};
    const char16_t lone_low_y[] = {0xDC00, u'y', 0};
    const char16_t high_last[] = {u'a', 0xDBFF, 0};
    // The precision limits output bytes, not UTF-16 units, and a character that does not fit is
    // left out whole. 'a', 0x00E9 and 0x20AC take 1 + 2 + 3 = 6 bytes, so a precision of 3 keeps
    // two characters and 2 keeps just "a". An unpaired surrogate becomes the three bytes EF BF BD.
    // A high surrogate still needs four bytes of room, since it may begin a pair: high_then_a
    // gives nothing at precision 3.
    const format_case cases[] = {
        {fmt("%.*ls", 3, a_e_euro), "a\xC3\xA9"},
        {fmt("%.*ls", 2, a_e_euro), "a"},
        {fmt("%.*ls", 6, a_e_euro), "a\xC3\xA9\xE2\x82\xAC"},
        {fmt("%ls", a_e_euro), "a\xC3\xA9\xE2\x82\xAC"},
        {fmt("%.3ls", pair), ""},
        {fmt("%.4ls", pair), "\xF0\x9F\x98\x80"},
        {fmt("%.3ls", high_then_a), ""},
        {fmt("%.4ls", high_then_a), "\xEF\xBF\xBD"
                                    "a"},
        {fmt("%ls", lone_high_x), "\xEF\xBF\xBDx"},
        {fmt("%ls", lone_low_y), "\xEF\xBF\xBDy"},
        {fmt("%ls", high_last), "a\xEF\xBF\xBD"},
        {fmt("%8ls|", a_e_euro), "  a\xC3\xA9\xE2\x82\xAC|"},  // the width counts bytes
        {fmt("%-7.3ls|", a_e_euro), "a\xC3\xA9    |"},
        {fmt("%lc", 0x20AC), "\xE2\x82\xAC"},
        {fmt("%lc", 0x7F), "\x7F"},
        {fmt("%lc", 0x7FF), "\xDF\xBF"},
        {fmt("%lc", 0xD800), "\xEF\xBF\xBD"},
        {fmt("%.1lc", 0x20AC), "\xE2\x82\xAC"},  // a precision is ignored
        {fmt("%4lc|", 0xE9), "  \xC3\xA9|"},
        {fmt("%lc", 0x1000041), "A"},  // the low 16 bits of the slot
    };
    EXPECT_CASES(cases);
}

// Text that ends right before an inaccessible page: reading one unit too
// many faults.
class guarded_text {
public:
    guarded_text()
    {
        // Two adjacent pages are mapped and access to the second is taken away, so the first byte
        // after the first page faults when it is read.
        memory_ = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(memory_ + page, page, PROT_NONE);
    }
    ~guarded_text() { munmap(memory_, 2 * page); }

    // Copies the text so that its last unit touches the page boundary; five char16_t units start
    // 10 bytes before it. No terminator is added, so a reader must stop by its precision. Every
    // call writes to the end of the same page, so a pointer from an earlier call then sees the new
    // text.
    template <typename T>
    const T* place(const T* text, size_t units)
    {
        T* start = reinterpret_cast<T*>(memory_ + page) - units;
        std::memcpy(start, text, units * sizeof(T));
        return start;
    }

private:
    static constexpr size_t page = 4096;
    uint8_t* memory_;
};

TEST(Format, PrecisionBoundsTheReading)
{
    guarded_text guard;
    const char16_t units[] = {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00};
    const char16_t* wide = guard.place(units, 5);
    // The precision equals the 1 + 2 + 3 + 4 output bytes of the text, so the formatter has to
    // stop once they are used up instead of looking for a terminator.
    EXPECT_EQ(fmt("%.*ls", 10, wide).text, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(fmt("%.*ls", 6, wide).text, "a\xC3\xA9\xE2\x82\xAC");
    const char16_t lone_high[] = {u'a', 0xD800};
    EXPECT_EQ(fmt("%.*ls", 1, guard.place(lone_high, 2)).text, "a");
    EXPECT_EQ(fmt("%.*ls", 4, guard.place(lone_high, 2)).text, "a");  // three bytes of room: not read on
    // The length 3 leaves the literal's own terminator out of the copy.
    EXPECT_EQ(fmt("%.*s", 3, guard.place("abc", 3)).text, "abc");
}

TEST(Format, NulCharacters)
{
    // fmt would cut its text at the first zero byte, so this test looks at the buffer itself.
    char buffer[8];
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(format_text(buffer, sizeof buffer, "%c", 0), 1u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 0);  // the terminator after it

    std::memset(buffer, 'Z', sizeof buffer);
    // Unlike "%c", a wide character of value 0 produces no byte and counts for nothing, which
    // leaves the '|' as the whole output.
    EXPECT_EQ(format_text(buffer, sizeof buffer, "%lc|", 0), 1u);
    EXPECT_STREQ(buffer, "|");
}

TEST(Format, Truncation)
{
    const char16_t euro[] = {0x20AC, 0};
    // The size includes the terminator, so size 10 stores nine bytes of "hello world" and still
    // returns 11. A UTF-8 sequence is never split: at size 5 two bytes are left after "ab" and the
    // three-byte character is dropped. Once something was dropped, later text is not stored even
    // if it would fit: at size 4 the 'c' stays out, while the count is 2 + 3 + 1 = 6.
    const struct {
        formatted got;
        std::string text;
        uint32_t count;
    } cases[] = {
        {fmt_sized(10, "%s", "hello world"), "hello wor", 11},
        {fmt_sized(1, "%s", "hello"), "", 5},
        {fmt_sized(6, "ab%ls", euro), "ab\xE2\x82\xAC", 5},
        {fmt_sized(5, "ab%ls", euro), "ab", 5},
        {fmt_sized(4, "ab%lsc", euro), "ab", 6},
        {fmt_sized(3, "%5d", 42), "  ", 5},
        {fmt_sized(4, "%-6s|", "ab"), "ab ", 7},
        {fmt_sized(256, "%300s", "x"), std::string(255, ' '), 300},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.text, c.text) << c.got.format;
        EXPECT_EQ(c.got.count, c.count) << c.got.format;
    }
}

TEST(Format, SizeZeroOnlyMeasures)
{
    char buffer[4] = {'Z', 'Z', 'Z', 'Z'};
    // "abc-1234" has eight characters. The buffer must stay as it was, terminator included, and
    // the next call shows that a null buffer is accepted at size 0.
    EXPECT_EQ(format_text(buffer, 0, "%s-%d", "abc", 1234), 8u);
    EXPECT_EQ(std::string(buffer, 4), "ZZZZ");
    EXPECT_EQ(format_text(nullptr, 0, "%llu", 18446744073709551615ull), 20u);
}

// The decimal conversion of 64-bit values works in base-10000 limbs; check it
// against the host's formatting over values of every magnitude.
TEST(Format, SixtyFourBitDecimalsMatchTheHost)
{
    // A fixed seed produces the same values in every run, so a failure can be repeated.
    std::mt19937_64 random(0x5eed);
    char ours[64], host[64];
    for (int i = 0; i < 200000; ++i) {
        // The shift by 0 to 63 bits spreads the values over all lengths. Unshifted, nearly all of
        // them would have 19 or 20 digits.
        uint64_t v = random() >> (random() % 64);
        format_text(ours, sizeof ours, "%llu", v);
        std::snprintf(host, sizeof host, "%llu", static_cast<unsigned long long>(v));
        ASSERT_STREQ(ours, host) << "value " << v;

        // Odd values are negated and even ones are kept. Negating in unsigned arithmetic avoids
        // signed overflow.
        int64_t s = int64_t((v & 1) ? 0 - v : v);
        format_text(ours, sizeof ours, "%lld", s);
        std::snprintf(host, sizeof host, "%lld", static_cast<long long>(s));
        ASSERT_STREQ(ours, host) << "value " << s;
    }
    // The limb edges: each 16-bit piece all ones, and powers of ten around them.
    uint64_t p = 1;
    // 10^19 at k = 19 is the largest power of ten that fits in 64 bits; the multiplication after
    // it wraps, but its result is not used. At k = 0 the value p - 1 covers zero, and k % 4 moves
    // the 16 one bits through the four pieces.
    for (int k = 0; k < 20; ++k, p *= 10) {
        for (uint64_t v : {p - 1, p, p + 1, uint64_t(0xFFFF) << (16 * (k % 4))}) {
            format_text(ours, sizeof ours, "%llu", v);
            std::snprintf(host, sizeof host, "%llu", static_cast<unsigned long long>(v));
            ASSERT_STREQ(ours, host);
        }
    }
}

TEST(Format, FourDigitGroups)
{
    char digits[5] = {};
    for (uint32_t v = 0; v < 10000; ++v) {
        char want[8];
        std::snprintf(want, sizeof want, "%04u", v);
        // The pointer passed in is the end of the group: the four digits go in front of it,
        // leading zeros included, and the same pointer comes back. digits[4] is not written and
        // stays the terminator.
        ASSERT_EQ(emit_dec4(digits + 4, v), digits + 4);
        ASSERT_STREQ(digits, want);
    }
    // The quotient by 10000 must be exact up to the largest limb, 1125520954
    // (all four 16-bit pieces 0xFFFF); the reciprocal errs first on the value
    // just below a multiple.
    for (uint32_t q = 0; q <= 112552; ++q) {
        // 9999 is the largest remainder, so a quotient that is rounded up shows here first: 39999
        // must give 3 and "9999", not 4. The last value tested, 1125529999, lies just above the
        // largest limb.
        uint32_t v = q * 10000 + 9999;
        ASSERT_EQ(emit_dec4_rem(digits + 4, v), q);
        ASSERT_STREQ(digits, "9999");
    }
}

// Gives read_field_number a real argument list. It receives the addresses of the text position and
// of the list, so it can advance both; a '*' in the text needs an int among the trailing
// arguments.
uint32_t read_field(const char* text, const char** rest, ...)
{
    va_list args;
    va_start(args, rest);
    va_list copy;
    va_copy(copy, args);
    *rest = text;
    uint32_t value = uint32_t(read_field_number(rest, &copy));
    va_end(copy);
    va_end(args);
    return value;
}

TEST(Format, FieldNumbers)
{
    // Digits are consumed up to the first other character. A '*' takes the number from the
    // argument list instead, and a negative one comes back as its 32-bit pattern. With neither,
    // the result is 0 and the position does not move.
    const char* rest;
    EXPECT_EQ(read_field("123x", &rest), 123u);
    EXPECT_STREQ(rest, "x");
    EXPECT_EQ(read_field("*x", &rest, -9), uint32_t(-9));
    EXPECT_STREQ(rest, "x");
    EXPECT_EQ(read_field("x", &rest), 0u);
    EXPECT_STREQ(rest, "x");
    EXPECT_EQ(read_field("4294967297", &rest), 1u);  // 32 bits, no overflow test
}

}  // namespace
