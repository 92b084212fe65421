// Log output of the stub on the firmware's text console (ConOut).
//
// A log text may open with a level marker: the byte 0x01 and a level digit.
// It is shown only when its level is below `log_threshold`, with the prefix
// "EFI stub: ". Texts without a level always print, without the prefix;
// LOG_CONTINUE marks such a text explicitly.
#pragma once

#include <stdint.h>

#include "efi/firmware.h"

#define LOG_ERROR "\001" "3"
#define LOG_WARNING "\001" "4"
#define LOG_INFO "\001" "6"
#define LOG_DEBUG "\001" "7"
#define LOG_CONTINUE "\001" "c"

// Messages print when their level is below it: 7 by default, 4 after
// "quiet", 10 after the "efi" item "debug".
extern int32_t log_threshold;

// Formats one log text (see efi/format.h) into a 256-byte buffer and writes
// it. Returns 0 when the level suppresses it (no argument is read), the
// formatted length of the text after its marker when that is at most 255,
// and -1 when it needed more (the first 255 bytes are written, then
// "[Message truncated]\n").
int32_t log_message(const char* format, ...);

// Writes NUL-terminated UTF-8 as UTF-16, a carriage return before every line
// feed, in chunks of at most 127 units. A byte that does not begin a valid
// sequence becomes the unit of its own value (Latin-1).
void con_out_puts(const char* text);

// Hands a NUL-terminated UTF-16 string to ConOut's OutputString.
EFI_STATUS con_out_write(const CHAR16* text);
