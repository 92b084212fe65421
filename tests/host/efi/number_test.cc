// The string-to-number routines and the number readers that no road calls.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "efi/number_list.h"
#include "efi/parse_number.h"

namespace {

// Runs tables of texts through the number parsers and checks for each row both the value and how
// many characters were consumed, since callers go on reading where a parser stopped. The
// single-number routines come first, then the list item reader and the list parser, and last the
// sizes with a suffix. Outputs are preset to marker values where a test must show that nothing was
// written.
TEST(ParseNumber, Unsigned)
{
    const struct {
        const char* text;
        unsigned base;
        uint64_t value;
        int consumed;
    } cases[] = {
        {"0x1F", 0, 31, 4},
        {"0X1f", 0, 31, 4},
        {"017", 0, 15, 3},
        {"08", 0, 0, 1},  // '8' is no octal digit
        {"0x", 0, 0, 1},  // no hexadecimal digit after the prefix: octal "0"
        {"0xg", 0, 0, 1},
        {"0", 0, 0, 1},
        {"", 0, 0, 0},
        {"42,", 0, 42, 2},
        {"123abc", 10, 123, 3},
        {"ff", 16, 255, 2},
        {"0x10", 16, 0, 1},  // only base 0 reads a prefix
        {"1010", 2, 10, 4},
        {"9", 8, 0, 0},
        {" 1", 10, 0, 0},  // no white space is skipped
        {"-1", 10, 0, 0},  // and no sign read
        {"\xB2", 10, 0, 0},  // a Latin-1 superscript is no digit
        {"FFFFFFFFFFFFFFFFF", 16, 0xFFFFFFFFFFFFFFFF, 17},
        {"18446744073709551616", 10, 0, 20},  // 2^64 wraps without notice
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
        EXPECT_EQ(end, c.text + c.consumed) << c.text << " base " << c.base;
        // The end pointer is optional; the value must not depend on it.
        EXPECT_EQ(parse_unsigned(c.text, nullptr, c.base), c.value);
    }
}

TEST(ParseNumber, Signed)
{
    const struct {
        const char* text;
        int32_t value;
        // A lone "-" is consumed although no digit follows, unlike in read_list_item, which moves
        // back to the start.
        int consumed;
    } cases[] = {
        {"5", 5, 1},
        {"-5", -5, 2},
        {"-0x10", -16, 5},
        {"4294967295", -1, 10},   // the low 32 bits
        {"-4294967297", -1, 11},  // the low 32 bits, negated
        {"-", 0, 1},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        // Base 0 lets the prefix count after the sign: "-0x10" is -16.
        EXPECT_EQ(parse_signed(c.text, &end, 0), c.value) << c.text;
        EXPECT_EQ(end, c.text + c.consumed) << c.text;
    }
}

TEST(NumberList, ReadListItem)
{
    // Both a null cursor and a cursor to a null text mean no number, and neither may be followed.
    EXPECT_EQ(read_list_item(nullptr, nullptr), 0);
    const char* none = nullptr;
    EXPECT_EQ(read_list_item(&none, nullptr), 0);

    const struct {
        const char* text;
        // 0 is no number, 1 a number alone, 2 a number whose comma was consumed too, 3 a number
        // before a '-'. That '-' is left in place, so "5-6" moves the cursor by 1.
        int code;
        int32_t value;
        int consumed;
    } cases[] = {
        {"", 0, 99, 0},
        {"x", 0, 99, 0},
        {"-x", 0, 99, 0},
        {"5", 1, 5, 1},
        {"5,6", 2, 5, 2},
        {"5-6", 3, 5, 1},
        {"-5,", 2, -5, 3},
        {"0x10;", 1, 16, 4},
        {"4294967297", 1, 1, 10},
    };
    for (const auto& c : cases) {
        const char* cursor = c.text;
        // Stays 99 if there is no number to store.
        int32_t value = 99;
        EXPECT_EQ(read_list_item(&cursor, &value), c.code) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(cursor, c.text + c.consumed) << c.text;
    }
}

std::vector<int32_t> number_list(const char* text, uint32_t capacity, const char** stop = nullptr)
{
    // Slot 0 takes the count, so a capacity of 5 holds at most 4 numbers. The two extra slots show
    // a write past the end, and give the count a place when the capacity is 0.
    std::vector<int32_t> numbers(capacity + 2, -99);  // sentinels behind the capacity
    const char* end = parse_number_list(text, capacity, numbers.data());
    if (stop)
        *stop = end;
    return numbers;
}

TEST(NumberList, Fill)
{
    using v = std::vector<int32_t>;
    const struct {
        const char* text;
        uint32_t capacity;
        // With capacity 5, "1,3,5-8" stores 1, 3, 5 and 6 and counts 4. An empty item or a
        // reversed range ends the list: "1,,2" counts just the 1.
        v numbers;  // numbers[0] is the count
    } cases[] = {
        {"1,3,5-8", 10, {6, 1, 3, 5, 6, 7, 8, -99, -99, -99, -99, -99}},
        {"1,3,5-8", 5, {4, 1, 3, 5, 6, -99, -99}},  // the count never covers more than was filled
        {"1-1000", 4, {3, 1, 2, 3, -99, -99}},
        {"5-5", 3, {1, 5, -99, -99, -99}},
        {"-3--1", 5, {3, -3, -2, -1, -99, -99, -99}},
        {"1,8-5,9", 5, {1, 1, 8, -99, -99, -99, -99}},  // the range's start is written, not counted
        {"1,,2", 4, {1, 1, -99, -99, -99, -99}},
        {"", 3, {0, -99, -99, -99, -99}},
        {"1,2", 1, {0, -99, -99}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(number_list(c.text, c.capacity), c.numbers) << c.text << " capacity " << c.capacity;

    const char* stop;
    // The returned pointer is the first character that is not part of the list.
    number_list("1,2 rest", 5, &stop);
    EXPECT_STREQ(stop, " rest");
}

TEST(NumberList, CapacityZeroOnlyCounts)
{
    // The count goes to slot 0 even with capacity 0, which lets a caller size its array first.
    EXPECT_EQ(number_list("1,3,5-8", 0), (std::vector<int32_t>{6, -99}));
    // The range holds 2^31 numbers, one more than an int32_t can count; the count stops at
    // INT32_MAX instead of turning negative.
    EXPECT_EQ(number_list("0-2147483647", 0), (std::vector<int32_t>{INT32_MAX, -99}));
    const char* stop;
    const char* text = "7,8 x";
    // With capacity 0 the array may be null, and the text is still read to its end.
    EXPECT_EQ(parse_number_list(text, 0, nullptr), text + 3);
    number_list("7,8 x", 0, &stop);
    EXPECT_STREQ(stop, " x");
}

TEST(NumberList, SizeSuffixes)
{
    const struct {
        const char* text;
        uint64_t value;
        // One suffix letter at most is consumed, in either case: "5KB" stops before the B, and
        // "10X" before a letter that is no suffix.
        int consumed;
    } cases[] = {
        {"10", 10, 2},
        {"4K", 4096, 2},
        {"4k", 4096, 2},
        {"1M", 1ull << 20, 2},
        {"2g", 2ull << 30, 2},
        {"3T", 3ull << 40, 2},
        {"1p", 1ull << 50, 2},
        {"1E", 1ull << 60, 2},
        {"16E", 0, 3},  // the shift loses the bits above 64
        {"0x10M", 16ull << 20, 5},
        {"0x1E", 30, 4},  // E is a hexadecimal digit there
        {"10X", 10, 2},
        {"5KB", 5120, 2},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(parse_size_suffix(c.text, &end), c.value) << c.text;
        EXPECT_EQ(end, c.text + c.consumed) << c.text;
    }
    EXPECT_EQ(parse_size_suffix("2K", nullptr), 2048u);
}

}  // namespace
