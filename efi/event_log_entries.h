// The sizes of crypto-agile TPM event log entries (TCG_PCR_EVENT2), read as
// the log's first entry, its Spec ID header, describes their digests; and of
// the entries in the firmware's final-events table. Both read byte by byte:
// entries are unaligned. Pure functions over memory: the probe kernel links
// them too, to tell how much of the final-events table to report.
#pragma once

#include <stdint.h>

#include "efi/firmware.h"

// A little-endian field of a log entry.
inline uint32_t read_le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The bytes of the TCG_PCR_EVENT2 entry; 0 when the header is no valid Spec
// ID header (its algorithm pairs inside its event), the entry's digest count
// or an algorithm does not match it, or the entry's EventType and EventSize
// are both 0.
uint32_t pcr_event2_size(const uint8_t* entry, const uint8_t* header);

// The bytes of the table's entries, up to the first whose size is 0, or
// whose end would pass the top of the address space (where the sum would
// wrap); 0 when NumberOfEvents, taken in its low 32 bits as a signed count,
// is not positive.
uint32_t final_events_size(const EFI_TCG2_FINAL_EVENTS_TABLE* table, const uint8_t* header);
