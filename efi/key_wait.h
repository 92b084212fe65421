// A wait for a key stroke on ConIn, bounded by a relative timer.
#pragma once

#include "efi/firmware.h"

// Waits up to microseconds for a key. EFI_SUCCESS with the stroke read into
// *key, EFI_TIMEOUT when the time ran out first, EFI_UNSUPPORTED without
// ConIn, else the status of the failed service. The timer event is closed on
// every path that created it.
EFI_STATUS wait_for_key_or_timeout(UINTN microseconds, EFI_INPUT_KEY* key);
