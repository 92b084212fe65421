#include "efi/tpm_event_log.h"

#include "efi/console.h"
#include "efi/guids.h"
#include "efi/services.h"
#include "lib/string.h"

namespace {

constexpr char spec_id_signature[16] = "Spec ID Event03";  // with its NUL

// Offsets in the log's first entry, whose event is the Spec ID structure.
constexpr uint32_t spec_id_offset = offsetof(TCG_PCR_EVENT, Event);
constexpr uint32_t algorithm_count_offset = spec_id_offset + offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms);
constexpr uint32_t algorithm_pairs_offset = spec_id_offset + offsetof(TCG_EfiSpecIDEventStruct, digestSizes);
constexpr uint32_t algorithm_pair_size = sizeof(TCG_EfiSpecIdEventAlgorithmSize);

constexpr uint32_t address_limit = UINT32(0) - 1;

uint16_t read_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t read_le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

const uint8_t* memory_at(uint32_t address) { return reinterpret_cast<const uint8_t*>(uintptr_t(address)); }

bool is_spec_id_header(const uint8_t* header)
{
    if (read_le32(header + offsetof(TCG_PCR_EVENT, PCRIndex)) != 0 ||
        read_le32(header + offsetof(TCG_PCR_EVENT, EventType)) != EV_NO_ACTION)
        return false;
    for (uint32_t i = 0; i < TCG_SHA1_DIGEST_SIZE; ++i)
        if (header[offsetof(TCG_PCR_EVENT, Digest) + i] != 0)
            return false;
    return memcmp(header + spec_id_offset, spec_id_signature, sizeof spec_id_signature) == 0;
}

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

// The bytes of the final-events table's entries, up to the first that fails
// the checks, or whose end would pass the top of the address space (where the
// sum would wrap).
uint32_t final_events_bytes(const uint8_t* header)
{
    const auto* table =
        static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE*>(find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    if (table == nullptr || table->NumberOfEvents == 0)
        return 0;
    const int32_t count = int32_t(uint32_t(table->NumberOfEvents));
    const uint8_t* const entries = reinterpret_cast<const uint8_t*>(table + 1);
    uint32_t sum = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t size = pcr_event2_size(entries + sum, header);
        if (size == 0 || size > address_limit - uint32_t(uintptr_t(entries + sum)))
            break;
        sum += size;
    }
    return sum;
}

}  // namespace

uint32_t pcr_event2_size(const uint8_t* entry, const uint8_t* header)
{
    if (!is_spec_id_header(header))
        return 0;
    // The algorithm pairs must lie inside the header's own event.
    const uint32_t algorithms = read_le32(header + algorithm_count_offset);
    const uint32_t header_event_size = read_le32(header + offsetof(TCG_PCR_EVENT, EventSize));
    const uint32_t pairs_start = offsetof(TCG_EfiSpecIDEventStruct, digestSizes);
    const uint32_t pairs_in_event =
        header_event_size < pairs_start ? 0 : (header_event_size - pairs_start) / algorithm_pair_size;
    if (algorithms == 0 || algorithms > pairs_in_event ||
        algorithms != read_le32(entry + offsetof(TCG_PCR_EVENT2, DigestCount)))
        return 0;

    uint64_t position = offsetof(TCG_PCR_EVENT2, Digests);
    for (uint32_t digest = 0; digest < algorithms; ++digest) {
        const uint16_t hash_alg = read_le16(entry + position);
        const uint8_t* pair = header + algorithm_pairs_offset;
        const uint8_t* const pairs_end = pair + algorithms * algorithm_pair_size;
        while (pair != pairs_end &&
               read_le16(pair + offsetof(TCG_EfiSpecIdEventAlgorithmSize, algorithmId)) != hash_alg)
            pair += algorithm_pair_size;
        if (pair == pairs_end)
            return 0;
        position += sizeof hash_alg + read_le16(pair + offsetof(TCG_EfiSpecIdEventAlgorithmSize, digestSize));
    }
    const uint32_t event_size = read_le32(entry + position);
    if (read_le32(entry + offsetof(TCG_PCR_EVENT2, EventType)) == 0 && event_size == 0)
        return 0;
    const uint64_t size = position + sizeof event_size + event_size;
    return size > address_limit ? 0 : uint32_t(size);
}

void install_tpm_event_log_table()
{
    EFI_TCG2_PROTOCOL* tcg2 = nullptr;
    if (locate_protocol(EFI_TCG2_PROTOCOL_GUID, &tcg2) != EFI_SUCCESS || tcg2 == nullptr)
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
