// UTF-16 code units: the surrogate ranges that pair up above U+FFFF.
#pragma once

inline bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
inline bool is_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }
