// The freestanding string routines against their standard meanings.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/host/string_renames.h"
#include "lib/string.h"

namespace {

// Runs the renamed routines on small inputs and compares return values and memory with results
// written out by hand or made by plain loops. The first two tests compare whole buffers, so a
// stray write outside the target shows up too. The comparison and search tests walk tables, with
// results reduced to a sign or an index. Buffers are compared through std::vector, so these checks
// do not rest on the memcmp under test.
TEST(String, MemmoveEveryOverlap)
{
    constexpr int size = 24;
    for (int from = 0; from < size; ++from)
        for (int to = 0; to < size; ++to)
            for (int n = 0; from + n <= size && to + n <= size; ++n) {
                // Moving 4 bytes from 2 to 3 must leave 1, 2, 3, 3, 4, 5, 6, 8 at the start; a
                // plain forward copy would smear the 3. The expected bytes go through tmp, so
                // overlap cannot affect them.
                uint8_t buf[size], want[size];
                for (int i = 0; i < size; ++i)
                    buf[i] = want[i] = static_cast<uint8_t>(i + 1);
                uint8_t tmp[size];
                for (int i = 0; i < n; ++i)
                    tmp[i] = want[from + i];
                for (int i = 0; i < n; ++i)
                    want[to + i] = tmp[i];
                ASSERT_EQ(memmove(buf + to, buf + from, n), buf + to);
                ASSERT_EQ(0, std::vector<uint8_t>(buf, buf + size) != std::vector<uint8_t>(want, want + size))
                    << "from " << from << " to " << to << " n " << n;
            }
}

TEST(String, MemcpyMemsetLeaveBytesOutsideAlone)
{
    // The nines left at 0, 5 and 7 are guards around the two writes.
    uint8_t dst[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    const uint8_t src[4] = {1, 2, 3, 4};
    EXPECT_EQ(memcpy(dst + 1, src, 4), dst + 1);
    EXPECT_EQ(memcpy(dst, src, 0), dst);
    EXPECT_EQ(memset(dst + 6, 0x1ff, 1), dst + 6);  // value taken as a byte
    const uint8_t want[8] = {9, 1, 2, 3, 4, 9, 0xff, 9};
    EXPECT_EQ(0, std::vector<uint8_t>(dst, dst + 8) != std::vector<uint8_t>(want, want + 8));
}

// Only the sign of a comparison result is specified, so the size is dropped before comparing.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(String, Comparisons)
{
    struct Case {
        const char* a;
        const char* b;
        // Bounds memcmp and strncmp but not strcmp: "abd" against "abc" with 2 is equal for the
        // first two and positive for strcmp.
        size_t n;
        int memcmp_sign, strcmp_sign, strncmp_sign;
    };
    const Case cases[] = {
        {"abc", "abc", 3, 0, 0, 0},
        {"abc", "abd", 3, -1, -1, -1},
        {"abd", "abc", 2, 0, 1, 0},
        {"\x80", "\x01", 1, 1, 1, 1},  // bytes compare unsigned
        {"ab", "abc", 2, 0, -1, 0},
        {"ab", "abc", 3, -1, -1, -1},
        {"x", "y", 0, 0, -1, 0},
        {"", "", 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(memcmp(c.a, c.b, c.n)), c.memcmp_sign) << c.a << " " << c.b;
        EXPECT_EQ(sign(strcmp(c.a, c.b)), c.strcmp_sign) << c.a << " " << c.b;
        EXPECT_EQ(sign(strncmp(c.a, c.b, c.n)), c.strncmp_sign) << c.a << " " << c.b;
    }
    // strncmp stops at a NUL common to both, whatever follows it.
    EXPECT_EQ(strncmp("a\0x", "a\0y", 3), 0);
}

TEST(String, Searches)
{
    const char text[] = "abcabc";
    EXPECT_EQ(memchr(text, 'c', 6), text + 2);
    // The first 'c' is at index 2, just outside the two bytes searched.
    EXPECT_EQ(memchr(text, 'c', 2), nullptr);
    EXPECT_EQ(memchr(text, 0x100 + 'b', 6), text + 1);  // searched as a byte
    EXPECT_EQ(memchr(text, 0, 7), text + 6);
    EXPECT_EQ(strrchr(text, 'a'), text + 3);
    EXPECT_EQ(strrchr(text, 'z'), nullptr);
    EXPECT_EQ(strrchr(text, 0), text + 6);

    struct Case {
        const char* haystack;
        const char* needle;
        int at;  // -1: not found
    };
    // Finding "aab" in "aaab" needs a restart one byte after the failed partial match at 0. The
    // last row has a needle that runs on past the haystack's end.
    const Case cases[] = {
        {"hello", "", 0}, {"", "", 0}, {"", "a", -1}, {"aaab", "aab", 1},
        {"abc", "abcd", -1}, {"abc", "c", 2}, {"abcabd", "abd", 3}, {"ab", "b\xff", -1},
    };
    for (const Case& c : cases) {
        const char* got = strstr(c.haystack, c.needle);
        EXPECT_EQ(got, c.at < 0 ? nullptr : c.haystack + c.at) << c.haystack << " / " << c.needle;
    }
}

TEST(String, Lengths)
{
    EXPECT_EQ(strlen(""), 0u);
    EXPECT_EQ(strlen("abc"), 3u);
    // The result is the smaller of the string's length and the bound.
    EXPECT_EQ(strnlen("abc", 2), 2u);
    EXPECT_EQ(strnlen("abc", 3), 3u);
    EXPECT_EQ(strnlen("abc", 100), 3u);
    EXPECT_EQ(strnlen("abc", 0), 0u);
    // strnlen reads no byte at or past the bound.
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(strnlen(unterminated, 3), 3u);
}

} // namespace
