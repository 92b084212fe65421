/*
 * Turns list and size text into numbers on top of parse_unsigned and parse_signed. The list parser
 * lets read_list_item advance its cursor and steers by the return code, expanding ranges itself;
 * the size reader stands apart.
 */
#include "efi/number_list.h"

#include "efi/parse_number.h"

int read_list_item(const char** cursor, int32_t* out)
{
    if (cursor == nullptr || *cursor == nullptr || **cursor == 0)
        return 0;
    const char* start = *cursor;
    bool negative = *start == '-';
    const char* digits = negative ? start + 1 : start;
    const char* end;
    uint32_t value = uint32_t(parse_unsigned(digits, &end, 0));
    if (end == digits)
        return 0;
    // Negation is done unsigned, where it may wrap: "-5" gives 0xFFFFFFFB, stored as -5.
    if (out)
        *out = int32_t(negative ? 0u - value : value);
    *cursor = end;
    if (*end == ',') {
        ++*cursor;
        return 2;
    }
    return *end == '-' ? 3 : 1;
}

const char* parse_number_list(const char* text, uint32_t capacity, int32_t* numbers)
{
    const bool counting = capacity == 0;
    uint64_t next = 1;  // index of the entry that the next number fills
    const char* cursor = text;
    while (counting || next < capacity) {
        int32_t first;
        int code = read_list_item(&cursor, &first);
        if (code == 0)
            break;
        if (!counting)
            numbers[next] = first;
        if (code == 3) {
            // first .. last - 1 here; last itself is read as the next item.
            ++cursor;
            int32_t last = parse_signed(cursor, nullptr, 0);
            if (last < first)
                break;
            // "5-8" has span 3: the slots get 5, 6 and 7, then 8 follows as an ordinary item.
            // Unsigned subtraction holds even the span from the lowest to the highest int32_t.
            uint32_t span = uint32_t(last) - uint32_t(first);
            for (uint32_t k = 0; !counting && k < span && next + k < capacity; ++k)
                numbers[next + k] = int32_t(uint32_t(first) + k);
            next += span;
            continue;
        }
        ++next;
        if (code == 1)
            break;
    }
    uint64_t filled = next - 1;
    // A range can push next beyond the array: "1-9" with capacity 4 stores 1, 2 and 3 but leaves
    // next at 9, so 8 is cut to 3.
    if (!counting && filled > capacity - 1)
        filled = capacity - 1;
    if (numbers)
        numbers[0] = filled > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(filled);
    return cursor;
}

uint64_t parse_size_suffix(const char* text, const char** end)
{
    const char* p;
    uint64_t value = parse_unsigned(text, &p, 0);
    constexpr char units[] = "KMGTPE";
    for (unsigned i = 0; units[i] != 0; ++i) {
        // Bit 0x20 folds letter case; "4m" matches at i = 1 and shifts by 20, giving 4194304.
        if ((*p | 0x20) == (units[i] | 0x20)) {
            value <<= 10 * (i + 1);
            ++p;
            break;
        }
    }
    if (end)
        *end = p;
    return value;
}
