// Readers of number lists and sizes with a unit suffix. No road of the stub
// calls them; they are kept for the options that may come to need them.
#pragma once

#include <stdint.h>

// Reads one number of a list (an optional '-', then a number with base
// detection) at *cursor, stores its low 32 bits in *out when out is not null
// and leaves the cursor behind it. Returns 0 when there is no text or no
// digit (the cursor stays), 2 when a ',' follows (consumed), 3 when a '-'
// follows (not consumed), else 1: the number ends the list.
int read_list_item(const char** cursor, int32_t* out);

// Fills numbers[1] onward from a list such as "1,3,5-8", never at or past
// numbers[capacity], and stores the count of filled entries in numbers[0].
// With capacity 0 it only counts: nothing but the count is stored, in
// numbers[0] when numbers is not null. A range whose end lies below its
// start ends the list without its start. Returns where reading stopped.
const char* parse_number_list(const char* text, uint32_t capacity, int32_t* numbers);

// An unsigned number with base detection, times 2^10 .. 2^60 for a following
// K, M, G, T, P or E in either case (a shift: bits above 64 are lost). *end,
// when not null, receives the position after the number and its suffix.
uint64_t parse_size_suffix(const char* text, const char** end);
