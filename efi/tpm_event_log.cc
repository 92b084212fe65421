#include "efi/tpm_event_log.h"

#include "efi/console.h"
#include "efi/event_log_entries.h"
#include "efi/guids.h"
#include "efi/services.h"
#include "lib/string.h"

namespace {

constexpr uint32_t address_limit = UINT32(0) - 1;

const uint8_t* memory_at(uint32_t address) { return reinterpret_cast<const uint8_t*>(uintptr_t(address)); }

// The log bytes to copy: up to the end of the last entry, or to its start
// when a crypto-agile entry fails the checks. False for a log that does not
// lie in the 32-bit space, ends before it starts, or whose table would not
// fit in 32 bits.
bool copied_log_size(uint8_t version, EFI_PHYSICAL_ADDRESS location, EFI_PHYSICAL_ADDRESS last_entry,
                     uint32_t* size)
{
    if (location > address_limit || last_entry > address_limit)
        return false;
    if (last_entry == 0) {
        *size = 0;
        return true;
    }
    if (last_entry < location)
        return false;
    const uint8_t* last = memory_at(uint32_t(last_entry));
    uint64_t bytes = last_entry - location;
    if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
        bytes += offsetof(TCG_PCR_EVENT, Event) + uint64_t(read_le32(last + offsetof(TCG_PCR_EVENT, EventSize)));
    else
        bytes += pcr_event2_size(last, memory_at(uint32_t(location)));
    if (bytes > address_limit - tpm_event_log_table_overhead)
        return false;
    *size = uint32_t(bytes);
    return true;
}

// The bytes of the final-events table's entries logged so far; none when
// the firmware publishes no such table.
uint32_t final_events_bytes(const uint8_t* header)
{
    const auto* table =
        static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE*>(find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    return table != nullptr ? final_events_size(table, header) : 0;
}

}  // namespace

void install_tpm_event_log_table()
{
    EFI_TCG2_PROTOCOL* tcg2;
    if (locate_protocol(EFI_TCG2_PROTOCOL_GUID, &tcg2) != EFI_SUCCESS)
        return;

    EFI_PHYSICAL_ADDRESS location = 0, last_entry = 0;
    BOOLEAN truncated;
    uint8_t version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    EFI_STATUS status = tcg2->GetEventLog(tcg2, version, &location, &last_entry, &truncated);
    if (status != EFI_SUCCESS || location == 0) {
        version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        status = tcg2->GetEventLog(tcg2, version, &location, &last_entry, &truncated);
        if (status != EFI_SUCCESS || location == 0)
            return;
    }

    // A log that cannot be held is refused as if its table could not be
    // allocated.
    uint32_t size;
    tpm_event_log_table* table;
    if (!copied_log_size(version, location, last_entry, &size) ||
        allocate_pool(EfiACPIReclaimMemory, size + tpm_event_log_table_overhead, &table) != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }
    const uint8_t* const log = memory_at(uint32_t(location));
    const uint32_t final_bytes = version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? final_events_bytes(log) : 0;
    memset(table, 0, size + tpm_event_log_table_overhead);
    table->size = size;
    table->final_events_bytes = final_bytes;
    table->version = version;
    memcpy(table->log, log, size);
    if (boot_services()->InstallConfigurationTable(&TPM_EVENT_LOG_TABLE_GUID, table) != EFI_SUCCESS)
        free_pool(table);
}
