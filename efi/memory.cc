#include "efi/memory.h"

#include "efi/guids.h"
#include "efi/services.h"

namespace {

// What GetMemoryMap wrote is used as the layout of the block: a stride below
// one descriptor, or more bytes than the block holds, would send every reader
// outside it.
bool map_is_sound(const memory_map_block* block)
{
    return block->desc_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && block->map_size <= block->buff_size;
}

EFI_STATUS read_map_into(memory_map_block* block)
{
    block->map_size = block->buff_size;
    EFI_STATUS status = boot_services()->GetMemoryMap(&block->map_size, block->descriptor(0), &block->map_key,
                                                      &block->desc_size, &block->desc_ver);
    if (status == EFI_SUCCESS && !map_is_sound(block))
        return EFI_LOAD_ERROR;
    return status;
}

}  // namespace

EFI_STATUS fetch_memory_map(memory_map_block** block_out, bool publish)
{
    const EFI_MEMORY_TYPE type = publish ? EfiACPIReclaimMemory : EfiLoaderData;

    UINTN size = 0, key = 0, desc_size = 0;
    UINT32 desc_ver = 0;
    if (boot_services()->GetMemoryMap(&size, nullptr, &key, &desc_size, &desc_ver) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    // The block (header, map and slack) must be a pool size: at exactly 4 GiB
    // it would wrap to an empty allocation.
    const uint64_t capacity = uint64_t(size) + uint64_t(memory_map_slack_descriptors) * desc_size;
    if (desc_size < sizeof(EFI_MEMORY_DESCRIPTOR) || capacity + sizeof(memory_map_block) > UINT32(~0u))
        return EFI_LOAD_ERROR;

    memory_map_block* block;
    EFI_STATUS status = allocate_pool(type, UINTN(capacity) + sizeof(memory_map_block), &block);
    if (status != EFI_SUCCESS)
        return status;
    if (publish) {
        status = boot_services()->InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, block);
        if (status != EFI_SUCCESS) {
            free_pool(block);
            return status;
        }
    }
    block->buff_size = UINT32(capacity);
    status = read_map_into(block);
    if (status != EFI_SUCCESS) {
        if (publish)
            boot_services()->InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, nullptr);
        free_pool(block);
        return status;
    }
    *block_out = block;
    return EFI_SUCCESS;
}

EFI_STATUS refetch_memory_map(memory_map_block* block) { return read_map_into(block); }

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* address_out, uint32_t highest)
{
    const uint32_t pages = pages_for(size);
    if (pages == 0 && size != 0)
        return EFI_INVALID_PARAMETER;
    // The last byte of the last whole page at or below highest.
    EFI_PHYSICAL_ADDRESS address = uint32_t((highest + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages, &address);
    if (status == EFI_SUCCESS)
        *address_out = uint32_t(address);
    return status;
}

void release_pages(uint32_t size, uint32_t address)
{
    if (size != 0)
        boot_services()->FreePages(address, pages_for(size));
}
