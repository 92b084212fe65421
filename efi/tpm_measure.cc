#include "efi/tpm_measure.h"

#include "efi/console.h"
#include "efi/guids.h"
#include "efi/services.h"
#include "lib/string.h"

namespace {

// The PCR that the stub's measurements extend, and the IDs of its tagged events.
constexpr uint32_t MEASUREMENT_PCR = 9;
constexpr uint32_t INITRD_EVENT_ID = 0x8F3B22EC;
constexpr uint32_t LOAD_OPTIONS_EVENT_ID = 0x8F3B22ED;

}  // namespace

constexpr tagged_event_description tagged_event_descriptions[2] = {
    {MEASUREMENT_PCR, INITRD_EVENT_ID, sizeof "Morva initrd", "Morva initrd"},
    {MEASUREMENT_PCR, LOAD_OPTIONS_EVENT_ID, sizeof "LOADED_IMAGE::LoadOptions", "LOADED_IMAGE::LoadOptions"},
};
// 12 characters plus the NUL. Rows are indexed by tagged_event_index, so swapping them would stop
// the build here.
static_assert(tagged_event_descriptions[EVENT_INITRD].event_data_size == 13);
static_assert(tagged_event_descriptions[EVENT_LOAD_OPTIONS].event_data_size == 26);

EFI_STATUS measure_into_pcr(uint32_t address, uint32_t size, tagged_event_index event)
{
    EFI_TCG2_PROTOCOL* tcg2;
    if (locate_protocol(EFI_TCG2_PROTOCOL_GUID, &tcg2) != EFI_SUCCESS)
        return EFI_UNSUPPORTED;

    const tagged_event_description& row = tagged_event_descriptions[event];
    uint32_t record_size = sizeof(tagged_event_record) + row.event_data_size;
    tagged_event_record* record;
    EFI_STATUS status = allocate_pool(EfiLoaderData, record_size, &record);
    if (status == EFI_SUCCESS) {
        record->Size = record_size;
        record->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
        record->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
        record->Header.PCRIndex = row.pcr_index;
        record->Header.EventType = EV_EVENT_TAG;
        record->taggedEventID = row.event_id;
        record->taggedEventDataSize = row.event_data_size;
        memcpy(record->taggedEventData, row.description, row.event_data_size);

        status = tcg2->HashLogExtendEvent(tcg2, 0, address, size, reinterpret_cast<EFI_TCG2_EVENT*>(record));
        free_pool(record);
        if (status == EFI_SUCCESS)
            return EFI_SUCCESS;
    }
    log_message(LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", int(event), status);
    return status;
}
