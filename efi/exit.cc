/*
 * Takes the stub out of boot services. exit_boot_services_with_retry reads the final memory map,
 * has the callback lay out the runtime regions and write the map's place into the device tree,
 * then calls ExitBootServices with the map's key. The callback can run twice, so it starts its
 * count and addresses afresh each time and only overwrites what is there. After a successful exit,
 * set_runtime_virtual_map passes the collected runtime descriptors to the firmware.
 */
#include "efi/exit.h"

#include "efi/chosen.h"
#include "efi/figures.h"
#include "efi/guids.h"
#include "efi/options.h"
#include "efi/pci_dma.h"
#include "efi/services.h"
#include "lib/fdt/libfdt.h"
#include "lib/string.h"

uint8_t exit_boot_services_called = 0;

namespace {

constexpr uint64_t all_ones = ~uint64_t(0);

bool is_runtime(const EFI_MEMORY_DESCRIPTOR& d) { return (d.Attribute & EFI_MEMORY_RUNTIME) != 0; }

// The alignment must be a power of two; a value already aligned stays as it is.
uint64_t round_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

int set_inplace(void* tree, int node, const char* name, const be_cells& value)
{
    return fdt_setprop_inplace(tree, node, name, value.bytes, value.length);
}

}  // namespace

EFI_STATUS alloc_runtime_map(uint8_t** map_out, uint32_t* size_out)
{
    UINTN size = 0, key = 0, desc_size = 0;
    UINT32 desc_ver = 0;
    // A null buffer of size 0 makes the firmware report the needed size through
    // EFI_BUFFER_TOO_SMALL, so any other answer is a failure.
    if (boot_services()->GetMemoryMap(&size, nullptr, &key, &desc_size, &desc_ver) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    EFI_STATUS status = allocate_pool(EfiLoaderData, size, map_out);
    if (status == EFI_SUCCESS)
        *size_out = size;
    return status;
}

EFI_STATUS assign_runtime_addresses(uint8_t* descriptors, uint32_t map_size, uint32_t desc_size,
                                    uint8_t* runtime_map, uint32_t runtime_map_size, uint32_t* count)
{
    *count = 0;
    uint64_t cursor = RUNTIME_VIRTUAL_BASE;
    for (uint32_t offset = 0; offset < map_size; offset += desc_size) {
        EFI_MEMORY_DESCRIPTOR& d = *reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(descriptors + offset);
        if (!is_runtime(d))
            continue;
        // With novamap this identity address is final, and the count stays 0 because nothing is
        // copied.
        d.VirtualStart = d.PhysicalStart;
        if (novamap_flag)
            continue;
        // Three pages at 0x7F012000 give base 0x7F010000 and span 0x5000. As the first region it
        // gets 0x20002000, keeping its offset of 0x2000, and the cursor moves to 0x20005000. The
        // next small region then starts from 0x20010000.
        const uint64_t base = d.PhysicalStart & ~(RUNTIME_SMALL_ALIGN - 1);
        const uint64_t span = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE - base;
        const bool large = (d.PhysicalStart & (RUNTIME_LARGE_ALIGN - 1)) == 0 && span >= RUNTIME_LARGE_ALIGN;
        cursor = round_up(cursor, large ? RUNTIME_LARGE_ALIGN : RUNTIME_SMALL_ALIGN);
        d.VirtualStart = cursor + (d.PhysicalStart & (RUNTIME_SMALL_ALIGN - 1));
        cursor += span;
        // The runtime map was sized when the map was smaller.
        if ((*count + 1) * uint64_t(desc_size) > runtime_map_size)
            return EFI_BUFFER_TOO_SMALL;
        // Copies the firmware's whole stride, which may be larger than the structure declared
        // here.
        memcpy(runtime_map + *count * desc_size, &d, desc_size);
        ++*count;
    }
    return EFI_SUCCESS;
}

EFI_STATUS on_final_memory_map(memory_map_block* block, exit_context* context)
{
    // set_runtime_virtual_map later finds the map through this pointer.
    context->map_block = block;
    if (assign_runtime_addresses(block->descriptors(), block->map_size, block->desc_size, context->runtime_map,
                                 context->runtime_map_size, &context->runtime_count) != EFI_SUCCESS)
        return EFI_LOAD_ERROR;
    void* tree = context->new_tree;
    const int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen < 0)
        return EFI_LOAD_ERROR;
    // In-place writes need neither memory nor a change of layout. Each value must have the length
    // of its placeholder from write_chosen, or libfdt returns an error and the exit is given up.
    if (set_inplace(tree, chosen, chosen_mmap_start, cells(uint32_t(uintptr_t(block->descriptors())), 2)) != 0 ||
        set_inplace(tree, chosen, chosen_mmap_size, cells(block->map_size)) != 0 ||
        set_inplace(tree, chosen, chosen_mmap_desc_size, cells(block->desc_size)) != 0 ||
        set_inplace(tree, chosen, chosen_mmap_desc_ver, cells(block->desc_ver)) != 0)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

EFI_STATUS exit_boot_services_with_retry(EFI_HANDLE image_handle, exit_context* context,
                                         final_map_callback callback)
{
    // Devices that keep writing to memory would do so into what becomes the
    // kernel's, once the firmware's drivers are gone.
    if (disable_pci_dma_flag)
        stop_pci_dma();
    memory_map_block* block;
    EFI_STATUS status = fetch_memory_map(&block, true);
    if (status != EFI_SUCCESS)
        return status;
    status = callback(block, context);
    if (status != EFI_SUCCESS) {
        // Still before ExitBootServices, so the map can be withdrawn; the table goes first, then
        // the block it points to.
        boot_services()->InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, nullptr);
        free_pool(block);
        return status;
    }

    // Set before the call, so that callers see it even when the call fails.
    exit_boot_services_called = 1;
    status = boot_services()->ExitBootServices(image_handle, block->map_key);
    // Success leaves here as well; only a rejected key goes on to the second try.
    if (status != EFI_INVALID_PARAMETER)
        return status;
    // The key was stale: the map changed since it was read. One more try on
    // a fresh read into the same block, allocating nothing.
    status = refetch_memory_map(block);
    if (status != EFI_SUCCESS)
        return status;
    // The fresh read replaced the descriptors, so addresses, copies and tree values must all be
    // made again for the new map.
    status = callback(block, context);
    if (status != EFI_SUCCESS)
        return status;
    return boot_services()->ExitBootServices(image_handle, block->map_key);
}

void set_runtime_virtual_map(exit_context* context)
{
    memory_map_block* block = context->map_block;
    // The copies have the final map's stride, so that is the size to name.
    EFI_STATUS status = runtime_services()->SetVirtualAddressMap(
        context->runtime_count * block->desc_size, block->desc_size, block->desc_ver,
        reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(context->runtime_map));
    // Nothing to update: assign_runtime_addresses wrote the same addresses into the published map
    // as into the copies.
    if (status == EFI_SUCCESS)
        return;
    // Steps by the firmware's descriptor size, not by sizeof, and changes the published map
    // itself, since that is the one the tree points to.
    for (uint32_t offset = 0; offset < block->map_size; offset += block->desc_size) {
        EFI_MEMORY_DESCRIPTOR& d = *block->descriptor(offset);
        if (is_runtime(d))
            d.VirtualStart = all_ones;
    }
}
