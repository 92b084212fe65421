// The stub's memory services: the firmware's memory map read into a block
// with room to grow (published for the kernel on request), and whole pages of
// loader data below an address limit.
#pragma once

#include <stdint.h>

#include "efi/firmware.h"

// The memory map with its header. Published, it is the configuration table
// under MEMORY_MAP_TABLE_GUID, so its layout is read by the kernel.
struct memory_map_block {
    UINT32 map_size;   // bytes of valid descriptors; before a read, the capacity the firmware may fill
    UINT32 desc_size;  // stride between descriptors, as the firmware reports it
    UINT32 desc_ver;
    UINT32 map_key;    // of the last read: what ExitBootServices needs
    UINT32 buff_size;  // capacity of the descriptor area
    UINT32 padding;    // keeps the descriptors 8-byte aligned

    uint8_t* descriptors() { return reinterpret_cast<uint8_t*>(this + 1); }
    EFI_MEMORY_DESCRIPTOR* descriptor(uint32_t offset)
    {
        return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(descriptors() + offset);
    }
};
static_assert(sizeof(memory_map_block) == 24);

// Descriptors beyond the probe's count that the block has room for.
constexpr uint32_t memory_map_slack_descriptors = 8;

// Reads the map into a new pool block: EfiACPIReclaimMemory and installed as
// a configuration table before the read when publish is set, EfiLoaderData
// otherwise. On failure nothing stays allocated or installed.
EFI_STATUS fetch_memory_map(memory_map_block** block_out, bool publish);

// Reads the map again into the same block, without allocating anything (the
// one re-read allowed between two ExitBootServices calls).
EFI_STATUS refetch_memory_map(memory_map_block* block);

// Pages of loader data for size bytes, ending at or below highest.
EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* address_out, uint32_t highest);

// Gives back what allocate_pages_below took for size bytes; size 0 holds nothing.
void release_pages(uint32_t size, uint32_t address);

// Pages for size bytes, or 0 when size rounds up past 32 bits (then nothing
// can be allocated for it).
constexpr uint32_t pages_for(uint32_t size)
{
    return size > UINT32(0) - EFI_PAGE_SIZE ? 0 : (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
}
