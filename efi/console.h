// Log output of the stub on the firmware's text console (ConOut).
//
// A log text may open with a level marker: the byte 0x01 and a level digit.
// It is shown only when its level is below `log_threshold`, with the prefix
// "EFI stub: ". Texts without a level always print, without the prefix;
// LOG_CONTINUE marks such a text explicitly.
#pragma once

#include <stdint.h>

#include "efi/firmware.h"

#define LOG_MARKER "\001"
#define LOG_ERROR LOG_MARKER "3"
#define LOG_WARNING LOG_MARKER "4"
#define LOG_INFO LOG_MARKER "6"
#define LOG_DEBUG LOG_MARKER "7"
#define LOG_CONTINUE LOG_MARKER "c"

// The level digits run from '0' to this.
constexpr char LOG_LEVEL_LAST = '7';

// Messages print when their level is below log_threshold.
constexpr int32_t LOG_THRESHOLD_DEFAULT = 7;  // all but debug messages
constexpr int32_t LOG_THRESHOLD_QUIET = 4;    // "quiet": errors only
constexpr int32_t LOG_THRESHOLD_DEBUG = 10;   // the "efi" item "debug": every level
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
