// The class table is built at compile time from the class ranges; the bytes
// 0x80..0x9F belong to no class.
#include "efi/char_class.h"

namespace {

// Both ends are inclusive, so a single byte has first equal to last.
struct byte_range {
    uint8_t first, last, classes;
};

// Ranges may overlap, since their bits are combined: 0x09 to 0x0D lie in the first two rows and
// end up as control and space together.
constexpr byte_range class_ranges[] = {
    {0x00, 0x1F, char_class::control},
    {0x09, 0x0D, char_class::space},
    {0x20, 0x20, char_class::space | char_class::hard_space},
    {0x21, 0x2F, char_class::punctuation},
    {'0', '9', char_class::digit},
    {0x3A, 0x40, char_class::punctuation},
    {'A', 'F', char_class::upper | char_class::hex_letter},
    {'G', 'Z', char_class::upper},
    {0x5B, 0x60, char_class::punctuation},
    {'a', 'f', char_class::lower | char_class::hex_letter},
    {'g', 'z', char_class::lower},
    {0x7B, 0x7E, char_class::punctuation},
    {0x7F, 0x7F, char_class::control},
    {0xA0, 0xA0, char_class::space | char_class::hard_space},
    {0xA1, 0xBF, char_class::punctuation},
    {0xC0, 0xD6, char_class::upper},
    {0xD7, 0xD7, char_class::punctuation},
    {0xD8, 0xDE, char_class::upper},
    {0xDF, 0xF6, char_class::lower},
    {0xF7, 0xF7, char_class::punctuation},
    {0xF8, 0xFF, char_class::lower},
};

constexpr char_class_entries build_char_class_table()
{
    char_class_entries table{};
    for (const byte_range& r : class_ranges)
        for (unsigned c = r.first; c <= r.last; ++c)
            table.entry[c] |= r.classes;
    return table;
}

}  // namespace

// constinit rejects any initializer that needs run-time code, so the table is usable without a
// start-up constructor.
constinit const char_class_entries char_class_table = build_char_class_table();
