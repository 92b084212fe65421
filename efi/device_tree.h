// The last step of the UEFI road: the device tree for the kernel, built in a
// fresh 2 MiB buffer from the firmware's tree or an empty one, with "/chosen"
// filled in; then the exit from boot services and the hand-off.
#pragma once

#include <stdint.h>

#include "efi/firmware.h"

// Returns only on failure: the status of the runtime map's allocation, the
// status of a failed exit from boot services once ExitBootServices has been
// called, else EFI_LOAD_ERROR. A null or empty command line writes no
// "bootargs".
EFI_STATUS finish_boot(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t image_addr,
                       const char* command_line);

// The firmware's own tree (EFI_DTB_TABLE_GUID) when its header is sound, with
// its total size in *size; else null, and *size untouched.
const void* tree_from_config_table(uint32_t* size);

// The big-endian 32-bit value at p.
uint32_t read_be32(const void* p);
