// The probe's hash: 32-bit FNV-1a over the little-endian words of a block,
// its last word zero-padded. Tests compute the same of the bytes they gave
// (pad_probe.py's checksum) to see that a block arrived intact.
#pragma once

#include <stdint.h>

uint32_t probe_hash(const void* data, uint32_t size);
