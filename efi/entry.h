// The EFI application's entry and the boot sequence of the UEFI road.
#pragma once

#include <stdint.h>

#include "efi/firmware.h"

// The record published under MEMRESERVE_TABLE_GUID: the kernel's to fill,
// written as zero.
struct memreserve_entry {
    UINT32 size;
    UINT32 count;
    UINT64 next;
};
static_assert(sizeof(memreserve_entry) == 16);

// Bit 7 of RuntimeServicesSupported in the runtime-properties table.
constexpr uint32_t EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

struct EFI_RT_PROPERTIES_TABLE {
    UINT16 Version;
    UINT16 Length;
    UINT32 RuntimeServicesSupported;
};

// The PE entry point. Returns only when the boot fails.
extern "C" EFI_STATUS uefi_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table);

// The command line from the load options, its options parsed; *line is the
// caller's on success.
EFI_STATUS get_command_line(EFI_LOADED_IMAGE_PROTOCOL* image, char** line);

// The steps after the kernel placement, ending in the hand-off; returns only
// when the boot fails.
EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t image_addr,
                             const char* command_line);
