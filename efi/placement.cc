/*
 * Finds room for the kernel below 4 GiB and claims it from the firmware. One first-fit search over
 * the memory map serves the other two routines: the reserve is cut from a larger block that it
 * returns, and a relocation falls back on it when the preferred address is refused. Output
 * parameters are written only on success.
 */
#include "efi/placement.h"

#include "efi/console.h"
#include "efi/figures.h"
#include "efi/memory.h"
#include "efi/services.h"
#include "lib/string.h"

namespace {

constexpr uint64_t four_gib = uint64_t(1) << 32;

// The part of a descriptor that 32-bit addresses reach: its end, clipped at
// 4 GiB (0 for a descriptor that starts there or above).
uint64_t reachable_end(const EFI_MEMORY_DESCRIPTOR& d)
{
    if (d.PhysicalStart >= four_gib)
        return 0;
    // Capping the count at 0x100000 pages (4 GiB) keeps the multiplication from overflowing; a
    // larger count would be clipped anyway.
    const uint64_t pages = d.NumberOfPages < four_gib / EFI_PAGE_SIZE ? d.NumberOfPages : four_gib / EFI_PAGE_SIZE;
    const uint64_t end = d.PhysicalStart + pages * EFI_PAGE_SIZE;
    return end < four_gib ? end : four_gib;
}

void free_pages_at(uint32_t address, uint32_t bytes) { boot_services()->FreePages(address, bytes / EFI_PAGE_SIZE); }

}  // namespace

EFI_STATUS alloc_lowest_above(uint32_t size, uint32_t alignment, uint32_t* address_out, uint32_t minimum)
{
    const uint32_t pages = pages_for(size);
    if (pages == 0)
        return EFI_INVALID_PARAMETER;
    memory_map_block* map;
    EFI_STATUS status = fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS)
        return status;

    const uint64_t bytes = uint64_t(pages) * EFI_PAGE_SIZE;
    if (alignment < EFI_PAGE_SIZE)
        alignment = EFI_PAGE_SIZE;
    status = EFI_NOT_FOUND;
    // Entries are stepped by the firmware's desc_size, which may be larger than the structure
    // declared here.
    const uint32_t count = map->map_size / map->desc_size;
    for (uint32_t i = 0; i < count; ++i) {
        const EFI_MEMORY_DESCRIPTOR& d = *map->descriptor(i * map->desc_size);
        if (d.Type != EfiConventionalMemory || (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE) != 0 ||
            d.NumberOfPages < pages)
            continue;
        EFI_PHYSICAL_ADDRESS start = d.PhysicalStart > minimum ? d.PhysicalStart : minimum;
        // Rounds up; alignment must be a power of two. With 0x200000, 0x101000 becomes 0x200000
        // and 0x200000 stays. A start of 0 wraps to all ones and back to 0.
        start = ((start - 1) | (alignment - 1)) + 1;
        // Rounding may have moved start past the descriptor's end; this test catches that too, and
        // a reachable end of 0 rejects every start.
        if (start + bytes > reachable_end(d))
            continue;
        // One attempt per descriptor: after a refusal the search goes on with the next one, not
        // with a higher address in the same one.
        if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &start) == EFI_SUCCESS) {
            *address_out = uint32_t(start);
            status = EFI_SUCCESS;
            break;
        }
    }
    free_pool(map);
    return status;
}

EFI_STATUS reserve_kernel_region(uint32_t* image_addr, uint32_t* reserve_addr, uint32_t* reserve_size)
{
    uint32_t start;
    EFI_STATUS status = alloc_lowest_above(KERNEL_ALLOCATION_SIZE, EFI_PAGE_SIZE, &start, 0);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    uint32_t kernel_base = start & ~uint32_t(KERNEL_BASE_ALIGN - 1);
    // Rounding down may put the reserve below start, in memory not owned here. Moving up one
    // alignment step prevents that, so reserve is never below start.
    if (start - kernel_base > KERNEL_RESERVE_OFFSET) {
        kernel_base += KERNEL_BASE_ALIGN;
        log_message(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", start, kernel_base);
    }
    const uint32_t reserve = kernel_base + KERNEL_RESERVE_OFFSET;
    const uint32_t reserve_end = reserve + KERNEL_RESERVE_SIZE;
    if (reserve > start)
        free_pages_at(start, reserve - start);
    // The size is unsigned, so the reserve must end within the allocation: the surplus has to
    // cover the distance from start to reserve.
    free_pages_at(reserve_end, start + KERNEL_ALLOCATION_SIZE - reserve_end);

    *image_addr = kernel_base + KERNEL_OFFSET;
    *reserve_addr = reserve;
    *reserve_size = KERNEL_RESERVE_SIZE;
    log_message(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", *image_addr, reserve);
    return EFI_SUCCESS;
}

EFI_STATUS relocate_image(uint32_t* image_address, uint32_t image_size, uint32_t allocation_size,
                          uint32_t preferred_address, uint32_t alignment, uint32_t minimum)
{
    const uint32_t pages = pages_for(allocation_size);
    if (image_address == nullptr || image_size == 0 || image_size > allocation_size || pages == 0)
        return EFI_INVALID_PARAMETER;
    EFI_PHYSICAL_ADDRESS preferred = preferred_address;
    uint32_t address = preferred_address;
    // The preferred address is taken as given: alignment and minimum apply only to the fallback
    // search.
    if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &preferred) != EFI_SUCCESS) {
        EFI_STATUS status = alloc_lowest_above(allocation_size, alignment, &address, minimum);
        if (status != EFI_SUCCESS) {
            log_message(LOG_ERROR "ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }
    // Newly allocated pages cannot overlap a source that is still allocated, as memcpy requires.
    // Bytes from image_size up to allocation_size are left unset.
    memcpy(reinterpret_cast<void*>(uintptr_t(address)), reinterpret_cast<const void*>(uintptr_t(*image_address)),
           image_size);
    *image_address = address;
    return EFI_SUCCESS;
}
