// Protection of an image region through the firmware's memory attribute
// protocol: its code part becomes read-only and executable, the rest of the
// region non-executable.
#pragma once

#include <stdint.h>

// The code part is the first code_size bytes of the size bytes at base. A
// code_size above size is refused before any firmware call. Without the
// protocol nothing happens; each failing step logs a warning and ends the
// routine without undoing the steps before it.
void protect_image_region(uint32_t base, uint32_t size, uint32_t code_size);
