// Leaving boot services on the final memory map, and the runtime services'
// virtual addresses.
#pragma once

#include <stdint.h>

#include "efi/firmware.h"
#include "efi/memory.h"

// finish_boot's record of the exit, on its stack.
struct exit_context {
    memory_map_block* map_block;  // the published final map, set by the callback every time it runs
    uint8_t* runtime_map;         // copies of the runtime descriptors (without novamap)
    uint32_t runtime_count;
    uint8_t* new_tree;
    uint32_t runtime_map_size;  // bytes the runtime map holds
};

// Set once ExitBootServices has been called: from then on the firmware allows
// nothing but GetMemoryMap and ExitBootServices, whatever the call returned,
// so no failure path may print, free or uninstall anything.
extern uint8_t exit_boot_services_called;

using final_map_callback = EFI_STATUS (*)(memory_map_block* block, exit_context* context);

// The runtime map: loader-data pool of the size that a probe of the whole map
// reports. *size_out receives that size.
EFI_STATUS alloc_runtime_map(uint8_t** map_out, uint32_t* size_out);

// Stops PCI bus masters first with "efi=disable_early_pci_dma". Publishes the
// final map, runs the callback on it and calls ExitBootServices;
// after a stale map key it re-reads the map into the same block, runs the
// callback again and tries once more.
EFI_STATUS exit_boot_services_with_retry(EFI_HANDLE image_handle, exit_context* context,
                                         final_map_callback callback);

// Between the final map and ExitBootServices: assigns the runtime addresses
// and writes the map's place into the new tree's "/chosen", in place. Calls
// no firmware service. EFI_LOAD_ERROR when a step fails.
EFI_STATUS on_final_memory_map(memory_map_block* block, exit_context* context);

// Gives every runtime descriptor a virtual address (its physical one with
// novamap) and copies it into the runtime map. EFI_BUFFER_TOO_SMALL, when the
// map holds more runtime descriptors than the runtime map has room for.
EFI_STATUS assign_runtime_addresses(uint8_t* descriptors, uint32_t map_size, uint32_t desc_size,
                                    uint8_t* runtime_map, uint32_t runtime_map_size, uint32_t* count);

// SetVirtualAddressMap with the runtime map; on failure every runtime
// descriptor of the published map is marked with a virtual start of all ones.
void set_runtime_virtual_map(exit_context* context);
