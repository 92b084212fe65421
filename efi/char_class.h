// Character classes of ISO 8859-1 (Latin-1), one byte of class bits per byte
// value. The option parser, the command-line conversion and the number
// readers classify bytes through it.
#pragma once

#include <stdint.h>

namespace char_class {
constexpr uint8_t upper = 0x01;
constexpr uint8_t lower = 0x02;
constexpr uint8_t digit = 0x04;
constexpr uint8_t control = 0x08;
constexpr uint8_t punctuation = 0x10;
constexpr uint8_t space = 0x20;
constexpr uint8_t hex_letter = 0x40;
constexpr uint8_t hard_space = 0x80;
}  // namespace char_class

struct char_class_entries {
    uint8_t entry[256];
    constexpr uint8_t operator[](unsigned char c) const { return entry[c]; }
};
static_assert(sizeof(char_class_entries) == 256);

extern const char_class_entries char_class_table;

inline bool is_white_space(char c) { return (char_class_table[static_cast<unsigned char>(c)] & char_class::space) != 0; }
inline bool is_decimal_digit(char c) { return (char_class_table[static_cast<unsigned char>(c)] & char_class::digit) != 0; }
