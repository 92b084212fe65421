// The firmware's TPM event log, copied into a configuration table for the
// kernel (TPM_EVENT_LOG_TABLE_GUID), with the bytes of the final-events
// table's entries that were logged by then.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/firmware.h"

// EfiACPIReclaimMemory pool, zeroed, allocated with 12 bytes beyond the log.
struct __attribute__((packed)) tpm_event_log_table {
    UINT32 size;                // bytes of log
    UINT32 final_events_bytes;  // 0 for the TCG 1.2 format
    UINT8 version;              // the EFI_TCG2_EVENT_LOG_FORMAT it was obtained in
    UINT8 log[];
};
static_assert(offsetof(tpm_event_log_table, log) == 9);

// What the allocation holds beyond the log: the fields, and three zero bytes
// behind the log.
constexpr uint32_t tpm_event_log_table_overhead = sizeof(tpm_event_log_table) + 3;

// Copies the log when the firmware offers EFI_TCG2_PROTOCOL and a log, in
// the crypto-agile format if it can, else in the TCG 1.2 format. Failures
// are silent but for a log that cannot be held, which is logged as an
// error; nothing of it stops the boot.
void install_tpm_event_log_table();
