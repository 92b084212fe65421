// The initial RAM disk: from a LoadFile2 provider on the initrd media device
// path, else from the files that "initrd=" options name. Its place reaches
// the kernel through the configuration table under
// MORVA_EFI_INITRD_MEDIA_GUID, never through the device tree.
#pragma once

#include <stdint.h>

#include "efi/firmware.h"

// A vendor media node carrying MORVA_EFI_INITRD_MEDIA_GUID, then the end node.
struct __attribute__((packed)) initrd_media_path {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_media_path) == 24);

extern const initrd_media_path initrd_media_device_path;

// Loader-data pool memory, installed for the kernel.
struct initrd_location_table {
    UINT32 base;
    UINT32 size;
};
static_assert(sizeof(initrd_location_table) == 8);

// The highest address the RAM disk may reach: image_addr rounded down to
// 4 MiB, plus 512 MiB, at most 0xFFFFFFFF.
uint32_t initrd_hard_limit(uint32_t image_addr);

// Loads the RAM disk below hard_limit (the option route first tries below
// preferred_limit when that is lower) and installs its location table; a
// RAM disk that came through the media path is measured into PCR 9.
// EFI_SUCCESS also when "noinitrd" is given or there is no RAM disk: then no
// table is installed. *table_out, when table_out is not null, receives the
// installed table. Any other status is a logged failure that holds nothing.
EFI_STATUS load_initrd(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t preferred_limit, uint32_t hard_limit,
                       initrd_location_table** table_out);
