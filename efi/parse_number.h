// String-to-number routines over the character-class table. They skip no
// white space and test no overflow: the value wraps.
#pragma once

#include <stdint.h>

// Reads an unsigned number in `base` (2 to 16). With base 0 the text picks it:
// "0x" or "0X" before a hexadecimal digit gives 16 (the prefix is skipped), a
// leading '0' gives 8 (the '0' is a digit), anything else 10. The first byte
// that is no digit of the base ends the number; *end, when not null, receives
// its position.
uint64_t parse_unsigned(const char* text, const char** end, unsigned base);

// The same after an optional '-'; the low 32 bits, negated after a '-'.
int32_t parse_signed(const char* text, const char** end, unsigned base);
