#include "efi/initrd.h"

#include "efi/console.h"
#include "efi/figures.h"
#include "efi/guids.h"
#include "efi/memory.h"
#include "efi/option_files.h"
#include "efi/options.h"
#include "efi/services.h"
#include "efi/tpm_measure.h"

constexpr initrd_media_path initrd_media_device_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, MORVA_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

namespace {

constexpr CHAR16 initrd_option[] = u"initrd=";
constexpr uint32_t initrd_option_bytes = sizeof initrd_option - sizeof(CHAR16);
static_assert(initrd_option_bytes == 14);

// The RAM disk's pages: its bytes, and the size they were allocated for,
// which is what they are released with.
struct initrd_block {
    uint32_t base;
    uint32_t size;
    uint32_t allocated;
};

// Through a LoadFile2 provider on the media path. EFI_NOT_FOUND from the
// lookup or the allocation, or a provider of null interface, leaves the RAM
// disk to the "initrd=" options.
EFI_STATUS load_from_media_path(uint32_t hard_limit, initrd_block& block)
{
    auto* path = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&initrd_media_device_path.vendor.Header);
    EFI_HANDLE handle;
    EFI_STATUS status = boot_services()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (status != EFI_SUCCESS)
        return status;
    void* interface;
    status = boot_services()->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
    if (status != EFI_SUCCESS)
        return status;
    if (interface == nullptr)
        return EFI_NOT_FOUND;
    auto* load_file = static_cast<EFI_LOAD_FILE2_PROTOCOL*>(interface);

    // The probe must ask for a buffer: that answer carries the size.
    UINTN size = 0;
    if (load_file->LoadFile(load_file, path, false, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    uint32_t base;
    status = allocate_pages_below(size, &base, hard_limit);
    if (status != EFI_SUCCESS)
        return status;
    // A provider that reports more than the probe's size has written past
    // the pages.
    UINTN loaded = size;
    status = load_file->LoadFile(load_file, path, false, &loaded, reinterpret_cast<void*>(uintptr_t(base)));
    if (status != EFI_SUCCESS || loaded > size) {
        release_pages(size, base);
        return EFI_LOAD_ERROR;
    }
    block = {base, loaded, size};

    log_message(LOG_INFO "Loaded initrd from MORVA_EFI_INITRD_MEDIA_GUID device path\n");
    if (loaded != 0 && measure_into_pcr(base, loaded, EVENT_INITRD) == EFI_SUCCESS)
        log_message(LOG_INFO "Measured initrd data into PCR 9\n");
    return EFI_SUCCESS;
}

EFI_STATUS load_from_options(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t preferred_limit, uint32_t hard_limit,
                             initrd_block& block)
{
    EFI_STATUS status = load_option_files(image, initrd_option, initrd_option_bytes, preferred_limit, hard_limit,
                                          &block.base, &block.size);
    if (status == EFI_SUCCESS) {
        block.allocated = block.size;
        log_message(LOG_INFO "Loaded initrd from command line option\n");
    }
    return status;
}

// On failure the RAM disk's pages are released too.
EFI_STATUS install_location_table(const initrd_block& block, initrd_location_table** table_out)
{
    initrd_location_table* table;
    EFI_STATUS status = allocate_pool(EfiLoaderData, sizeof *table, &table);
    if (status == EFI_SUCCESS) {
        table->base = block.base;
        table->size = block.size;
        status = boot_services()->InstallConfigurationTable(&MORVA_EFI_INITRD_MEDIA_GUID, table);
        if (status != EFI_SUCCESS)
            free_pool(table);
        else if (table_out != nullptr)
            *table_out = table;
    }
    if (status != EFI_SUCCESS)
        release_pages(block.allocated, block.base);
    return status;
}

}  // namespace

uint32_t initrd_hard_limit(uint32_t image_addr)
{
    // In 32 bits the sum would wrap to a limit below the image.
    const uint64_t limit = uint64_t(image_addr & ~(INITRD_LIMIT_ALIGN - 1)) + INITRD_LIMIT_SPAN;
    return limit > UINT32(0) - 1 ? UINT32(0) - 1 : uint32_t(limit);
}

EFI_STATUS load_initrd(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t preferred_limit, uint32_t hard_limit,
                       initrd_location_table** table_out)
{
    if (noinitrd_flag)
        return EFI_SUCCESS;

    initrd_block block;
    EFI_STATUS status = load_from_media_path(hard_limit, block);
    if (status == EFI_NOT_FOUND) {
        status = load_from_options(image, preferred_limit, hard_limit, block);
        // No option, only empty files, or no way to read them: no RAM disk.
        if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED)
            return EFI_SUCCESS;
    }
    if (status == EFI_SUCCESS)
        status = install_location_table(block, table_out);
    if (status != EFI_SUCCESS)
        log_message(LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}
