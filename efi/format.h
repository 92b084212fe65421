// Bounded text formatter of the stub, with the calling convention of the
// standard bounded print routines: it returns the length that the whole text
// needs, stores at most size - 1 bytes and a NUL (nothing at all for size 0).
//
// Conversions: c d i o p s u x X, lengths hh h l ll, flags - + space # 0,
// width and precision as digits or '*'. "%ls" and "%lc" take UTF-16 and write
// UTF-8; their precision counts output bytes and no character is ever split.
// Any other conversion ends the output at that point.
#pragma once

#include <stdarg.h>
#include <stdint.h>

uint32_t vformat_text(char* buffer, uint32_t size, const char* format, va_list arguments);
uint32_t format_text(char* buffer, uint32_t size, const char* format, ...);

// A width or precision at *cursor: decimal digits (accumulated in 32 bits
// without an overflow test) or '*' (the next int argument) are consumed;
// anything else gives 0 and is left in place.
int32_t read_field_number(const char** cursor, va_list* arguments);

// Four ASCII digits of value (below 10000), leading zeros included, into the
// four bytes before end; returns end.
char* emit_dec4(char* end, uint32_t value);

// value mod 10000 through emit_dec4 before end; returns value / 10000.
uint32_t emit_dec4_rem(char* end, uint32_t value);
