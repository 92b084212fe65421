// The graphics output and its mode: one output is chosen, the "video=efifb:"
// request (efifb_request) is applied to it, and the framebuffer description
// is filled from the mode that results.
#pragma once

#include <stdint.h>

#include "efi/firmware.h"

struct framebuffer_info;

// Chooses among the handles that carry protocol (the graphics output GUID;
// handle_buffer_size is what the caller's LocateHandle probe reported) the
// first with a usable current mode and the console-out tag, else the first
// with a usable current mode. Applies the request, sets the mode when the
// choice differs and fills record. EFI_SUCCESS whenever an output was chosen;
// EFI_NOT_FOUND without one, or the status of the failed allocation or search.
EFI_STATUS configure_framebuffer(framebuffer_info* record, const EFI_GUID* protocol, UINTN handle_buffer_size);

// A mode's colour depth for matching, ranking and listing: 32 for every
// format but PixelBitMask; for that one the span from the lowest to the
// highest bit of the four masks together, 0 without any bit.
uint8_t bits_per_pixel(UINT32 pixel_format, const EFI_PIXEL_BITMASK& masks);
