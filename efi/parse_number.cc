/*
 * Both readers share one loop: each byte becomes a value from 0 to 16, and the first value not
 * below the base ends the number, so 16 stops every base.
 */
#include "efi/parse_number.h"

#include "efi/char_class.h"

namespace {

constexpr uint8_t digit_classes = char_class::digit | char_class::hex_letter;

// The value of a digit or hexadecimal letter, or 16 for any other byte.
unsigned digit_value(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    if ((char_class_table[u] & digit_classes) == 0)
        return 16;
    // Setting bit 0x20 folds upper case to lower: 'B' (0x42) becomes 'b' (0x62), which gives 11.
    return (char_class_table[u] & char_class::digit) ? u - '0' : (u | 0x20) - 'a' + 10;
}

}  // namespace

uint64_t parse_unsigned(const char* text, const char** end, unsigned base)
{
    if (base == 0) {
        if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && digit_value(text[2]) < 16) {
            base = 16;
            text += 2;
        } else {
            base = text[0] == '0' ? 8 : 10;
        }
    }
    uint64_t value = 0;
    for (unsigned d; (d = digit_value(*text)) < base; ++text)
        value = value * base + d;
    if (end)
        *end = text;
    return value;
}

int32_t parse_signed(const char* text, const char** end, unsigned base)
{
    // A lone '-' gives 0 with *end behind it. Negating as unsigned keeps the wrap well defined.
    if (*text == '-')
        return int32_t(0u - uint32_t(parse_unsigned(text + 1, end, base)));
    return int32_t(uint32_t(parse_unsigned(text, end, base)));
}
