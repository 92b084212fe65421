#include "efi/entry.h"

#include "efi/command_line.h"
#include "efi/console.h"
#include "efi/cpu_state.h"
#include "efi/device_tree.h"
#include "efi/exit.h"
#include "efi/framebuffer_info.h"
#include "efi/graphics.h"
#include "efi/guids.h"
#include "efi/initrd.h"
#include "efi/memory.h"
#include "efi/options.h"
#include "efi/placement.h"
#include "efi/random_seed.h"
#include "efi/services.h"
#include "efi/tpm_event_log.h"
#include "lib/string.h"

namespace {

// Parsed first when the load options give an empty line.
constexpr char default_command_line[] = "";

// The framebuffer description, filled for the chosen graphics output, or null
// when the firmware has none or it cannot be set up. Nothing here stops the
// boot or prints.
framebuffer_info* set_up_graphics()
{
    UINTN size = 0;
    if (boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr) !=
        EFI_BUFFER_TOO_SMALL)
        return nullptr;
    framebuffer_info* record = alloc_framebuffer_info();
    if (record != nullptr && configure_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size) != EFI_SUCCESS) {
        free_framebuffer_info_table(record);
        record = nullptr;
    }
    return record;
}

void install_memreserve_entry()
{
    memreserve_entry* entry;
    if (allocate_pool(EfiLoaderData, sizeof *entry, &entry) != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    memset(entry, 0, sizeof *entry);
    if (boot_services()->InstallConfigurationTable(&MEMRESERVE_TABLE_GUID, entry) != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
        free_pool(entry);
    }
}

}  // namespace

EFI_STATUS get_command_line(EFI_LOADED_IMAGE_PROTOCOL* image, char** line_out)
{
    uint32_t size;
    char* line = load_options_to_command_line(image, &size);
    if (line == nullptr) {
        log_message(LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }
    EFI_STATUS status = EFI_SUCCESS;
    if (line[0] == 0)
        status = parse_command_line_options(default_command_line);
    if (status == EFI_SUCCESS)
        status = parse_command_line_options(line);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to parse options\n");
        free_pool(line);
        return status;
    }
    *line_out = line;
    return EFI_SUCCESS;
}

EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t image_addr,
                             const char* command_line)
{
    EFI_STATUS status = record_entry_cpu_state();
    if (status != EFI_SUCCESS)
        return status;
    framebuffer_info* framebuffer = set_up_graphics();
    // The optional steps: none of them stops the boot. The log is copied
    // before the initial RAM disk is measured into it.
    install_tpm_event_log_table();
    load_initrd(image, 0xFFFFFFFF, initrd_hard_limit(image_addr), nullptr);
    install_random_seed_table();

    // Firmware that cannot remap its runtime services says so here; the
    // "novamap" option keeps its effect either way.
    const auto* properties =
        static_cast<const EFI_RT_PROPERTIES_TABLE*>(find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID));
    if (properties != nullptr &&
        (properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0)
        novamap_flag = 1;

    install_memreserve_entry();
    status = finish_boot(image_handle, image, image_addr, command_line);
    // Once ExitBootServices was called, nothing may be withdrawn.
    if (!exit_boot_services_called)
        free_framebuffer_info_table(framebuffer);
    return status;
}

extern "C" EFI_STATUS uefi_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table)
{
    system_table_ptr = system_table;
    if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return EFI_INVALID_PARAMETER;

    void* interface = nullptr;
    EFI_STATUS status = boot_services()->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to get loaded image protocol\n");
        return status;
    }
    auto* image = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);

    char* command_line;
    status = get_command_line(image, &command_line);
    if (status != EFI_SUCCESS)
        return status;

    log_message(LOG_INFO "Booting Morva Kernel...\n");

    uint32_t image_addr, reserve_addr, reserve_size;
    status = reserve_kernel_region(&image_addr, &reserve_addr, &reserve_size);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to relocate kernel\n");
        free_pool(command_line);
        return status;
    }

    status = run_boot_sequence(image_handle, image, image_addr, command_line);
    // Once ExitBootServices was called, nothing may be given back.
    if (!exit_boot_services_called) {
        release_pages(reserve_size, reserve_addr);
        free_pool(command_line);
    }
    return status;
}
