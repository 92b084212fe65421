// The kernel command line from the loaded image's load options.
#pragma once

#include <stdint.h>

#include "efi/firmware.h"

// Measures the raw load options into the TPM, then converts their UTF-16
// text, up to a zero unit or a line feed, into a NUL-terminated UTF-8 line in
// EfiLoaderData pool memory of at most 1024 bytes with the NUL. A longer line
// is cut at the last white space outside double quotes. Returns the line
// (the caller's to free) and its buffer size in *size_out, or null without
// pool memory (*size_out unchanged).
char* load_options_to_command_line(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size_out);
