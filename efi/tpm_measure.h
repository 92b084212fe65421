// Measurements into the TPM through EFI_TCG2_PROTOCOL, as tagged events
// (EV_EVENT_TAG) whose descriptions come from a fixed table.
#pragma once

#include <stdint.h>

#include "efi/firmware.h"

enum tagged_event_index : uint32_t {
    EVENT_INITRD = 0,
    EVENT_LOAD_OPTIONS = 1,
};

struct tagged_event_description {
    uint32_t pcr_index;
    uint32_t event_id;
    uint32_t event_data_size;  // the description with its NUL
    char description[52];
};
static_assert(sizeof(tagged_event_description) == 64);

extern const tagged_event_description tagged_event_descriptions[2];

// The record handed to HashLogExtendEvent: an EFI_TCG2_EVENT whose event data
// is a tagged event, packed, followed by the description.
struct __attribute__((packed)) tagged_event_record {
    UINT32 Size;  // the whole record
    EFI_TCG2_EVENT_HEADER Header;
    UINT32 taggedEventID;
    UINT32 taggedEventDataSize;
    UINT8 taggedEventData[];
};
static_assert(offsetof(tagged_event_record, Header) == 4);
static_assert(offsetof(tagged_event_record, Header.PCRIndex) == 10);
static_assert(offsetof(tagged_event_record, Header.EventType) == 14);
static_assert(offsetof(tagged_event_record, taggedEventID) == 18);
static_assert(offsetof(tagged_event_record, taggedEventDataSize) == 22);
static_assert(offsetof(tagged_event_record, taggedEventData) == 26);

// Measures size bytes at address into the row's PCR and logs the event.
// Returns 0 on success, EFI_UNSUPPORTED without a TPM (silently), else the
// failing status of the allocation or of HashLogExtendEvent (with a warning).
EFI_STATUS measure_into_pcr(uint32_t address, uint32_t size, tagged_event_index event);
