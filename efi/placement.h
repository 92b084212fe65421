// Where the kernel is unpacked: a reserve of conventional memory found in the
// firmware's memory map, taken before anything else is allocated for it.
#pragma once

#include <stdint.h>

#include "efi/firmware.h"

// Takes the 34 MiB allocation, keeps the 32 MiB reserve and gives back the
// rest. *image_addr receives the unpack destination (kernel base + 0x8000);
// the caller gives the reserve back with release_pages(*reserve_size,
// *reserve_addr) when the boot fails later.
EFI_STATUS reserve_kernel_region(uint32_t* image_addr, uint32_t* reserve_addr, uint32_t* reserve_size);

// Allocates size bytes of loader data at the first place in the firmware's
// map order that lies at or above minimum, on the alignment (at least a page),
// and wholly below 4 GiB. EFI_NOT_FOUND when no descriptor takes it.
EFI_STATUS alloc_lowest_above(uint32_t size, uint32_t alignment, uint32_t* address_out, uint32_t minimum);

// Copies an image of image_size bytes to allocation_size bytes at the
// preferred address, or else at the lowest fit above minimum, and stores the
// new address in *image_address. The old copy is not freed.
EFI_STATUS relocate_image(uint32_t* image_address, uint32_t image_size, uint32_t allocation_size,
                          uint32_t preferred_address, uint32_t alignment, uint32_t minimum);
