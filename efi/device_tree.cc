/*
 * Builds the kernel's device tree, leaves boot services and hands over to the boot core.
 * finish_boot picks a source tree (a file named by the options, else the firmware's table, else
 * none), copies it into a fresh buffer and lets write_chosen add the properties the kernel needs.
 * The memory map is not known yet at that point, so its properties are written as placeholders,
 * which on_final_memory_map overwrites during the exit. The exit context carries the runtime map
 * and the new tree to that callback. Until ExitBootServices is called, each failure gives back
 * what was taken; after it, the status is simply returned.
 */
#include "efi/device_tree.h"

#include "efi/boot_core.h"
#include "efi/chosen.h"
#include "efi/console.h"
#include "efi/cpu_state.h"
#include "efi/exit.h"
#include "efi/figures.h"
#include "efi/guids.h"
#include "efi/memory.h"
#include "efi/option_files.h"
#include "efi/options.h"
#include "efi/secure_boot.h"
#include "efi/services.h"
#include "lib/fdt/libfdt.h"
#include "lib/string.h"

namespace {

constexpr uint32_t totalsize_offset = 4;  // of the header's big-endian total size
constexpr uint32_t root_cells = 2;  // of a tree made here: 64-bit addresses and sizes
constexpr uint32_t placeholder_word = 0xFFFFFFFF;

constexpr CHAR16 dtb_option[] = u"dtb=";
// The length in bytes without the terminating NUL: five CHAR16 make 10 bytes, less 2 leaves 8.
constexpr uint32_t dtb_option_bytes = sizeof dtb_option - sizeof(CHAR16);

int set_cells(void* tree, int node, const char* name, const be_cells& value)
{
    return fdt_setprop(tree, node, name, value.bytes, value.length);
}

// The "/chosen" properties that the kernel reads. The memory-map ones are
// placeholders of their final length: the exit rewrites them in place, when
// nothing may change the tree's layout any more.
int write_chosen(void* tree, const char* command_line)
{
    int chosen = fdt_subnode_offset(tree, 0, "chosen");
    if (chosen < 0)
        chosen = fdt_add_subnode(tree, 0, "chosen");
    if (chosen < 0)
        return chosen;
    // The + 1 stores the string's NUL too. Without a command line, a "bootargs" that the source
    // tree already has stays as it is.
    if (command_line != nullptr && strlen(command_line) != 0) {
        int err = fdt_setprop(tree, chosen, chosen_bootargs, command_line, int(strlen(command_line) + 1));
        if (err != 0)
            return err;
    }
    chosen = fdt_subnode_offset(tree, 0, "chosen");
    // Eight bytes, because the exit writes a two-cell address here and fdt_setprop_inplace refuses
    // a value whose length differs from the stored one.
    const be_cells unknown_start = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 8};
    // From here each property is written only if the one before succeeded, so the first libfdt
    // error is the one returned.
    int err = set_cells(tree, chosen, chosen_system_table, cells(uint32_t(uintptr_t(system_table_ptr)), 2));
    if (err == 0)
        err = set_cells(tree, chosen, chosen_mmap_start, unknown_start);
    if (err == 0)
        err = set_cells(tree, chosen, chosen_mmap_size, cells(placeholder_word));
    if (err == 0)
        err = set_cells(tree, chosen, chosen_mmap_desc_size, cells(placeholder_word));
    if (err == 0)
        err = set_cells(tree, chosen, chosen_mmap_desc_ver, cells(placeholder_word));
    return err;
}

// Fills the buffer from the source tree, or with an empty tree; 0 on success.
bool build_tree(void* tree, const void* source, uint32_t source_size, const char* command_line)
{
    if (source != nullptr) {
        if (fdt_check_header(source) != 0) {
            log_message(LOG_ERROR "ERROR: Device Tree header not valid!\n");
            return false;
        }
        // For a tree from a file this compares the file's length with the size its header claims,
        // so that the copy does not read past the file. For the firmware's tree, source_size comes
        // from that same header and the two agree.
        if (source_size != 0 && source_size < fdt_totalsize(source)) {
            log_message(LOG_ERROR "ERROR: Truncated device tree! foo!\n");
            return false;
        }
        // Copies the tree and sets its total size to the whole buffer, which gives the edits below
        // room to grow. The source itself is not changed.
        if (fdt_open_into(source, tree, int(NEW_TREE_BUFFER_SIZE)) != 0)
            return false;
    } else {
        if (fdt_create_empty_tree(tree, int(NEW_TREE_BUFFER_SIZE)) != 0)
            return false;
        const int root = fdt_path_offset(tree, "/");
        set_cells(tree, root, "#address-cells", cells(root_cells));
        set_cells(tree, root, "#size-cells", cells(root_cells));
    }
    // The kernel gets no reservations from the firmware's tree.
    for (int n = fdt_num_mem_rsv(tree) - 1; n >= 0; --n)
        fdt_del_mem_rsv(tree, n);
    return write_chosen(tree, command_line) == 0;
}

// What finish_boot gives back when it fails before the exit: a tree it
// loaded from files (never the firmware's own) and the runtime map.
EFI_STATUS fail_before_exit(const exit_context& context, uint32_t file_size, uint32_t file_address)
{
    release_pages(file_size, file_address);
    // With novamap no runtime map was allocated, and the pointer is still the null that
    // finish_boot's context started with.
    if (!novamap_flag)
        free_pool(context.runtime_map);
    log_message(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
    return EFI_LOAD_ERROR;
}

}  // namespace

// fdt32_ld puts the value together byte by byte, so p needs no alignment.
uint32_t read_be32(const void* p) { return fdt32_ld(p); }

const void* tree_from_config_table(uint32_t* size)
{
    const void* tree = find_configuration_table(EFI_DTB_TABLE_GUID);
    if (tree == nullptr)
        return nullptr;
    // A bad header counts as no tree at all: finish_boot then generates an empty one and the boot
    // goes on.
    if (fdt_check_header(tree) != 0) {
        log_message(LOG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = read_be32(static_cast<const uint8_t*>(tree) + totalsize_offset);
    return tree;
}

// The order matters: the runtime map, the file and the tree buffer are all allocated before the
// final memory map is read, because an allocation after that would change the map and make its key
// stale.
EFI_STATUS finish_boot(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t image_addr,
                       const char* command_line)
{
    exit_context context{};
    if (!novamap_flag) {
        EFI_STATUS status = alloc_runtime_map(&context.runtime_map, &context.runtime_map_size);
        if (status != EFI_SUCCESS) {
            log_message(LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
            log_message(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
            return status;
        }
    }

    // A tree from a file only while Secure Boot is known to be off: it would
    // otherwise be a way around the firmware's checks.
    uint32_t file_address = 0, file_size = 0;
    if (query_secure_boot_mode() == secure_boot_disabled) {
        EFI_STATUS status = load_option_files(image, dtb_option, dtb_option_bytes, 0xFFFFFFFF, 0xFFFFFFFF,
                                              &file_address, &file_size);
        // EFI_NOT_READY does not stop the boot: while file_address is 0, the tree comes from the
        // configuration table or is generated.
        if (status != EFI_SUCCESS && status != EFI_NOT_READY) {
            log_message(LOG_ERROR "ERROR: Failed to load device tree!\n");
            return fail_before_exit(context, 0, 0);
        }
    } else if (command_line != nullptr && strstr(command_line, "dtb=") != nullptr) {
        log_message(LOG_ERROR "ERROR: Ignoring DTB from command line.\n");
    }

    // A copy, since tree_from_config_table may overwrite it. file_size and file_address must go on
    // describing only the loaded file, because fail_before_exit releases pages by them.
    uint32_t source_size = file_size;
    const void* source = reinterpret_cast<const void*>(uintptr_t(file_address));
    if (source != nullptr) {
        log_message(LOG_INFO "Using DTB from command line\n");
    } else {
        source = tree_from_config_table(&source_size);
        if (source != nullptr)
            log_message(LOG_INFO "Using DTB from configuration table\n");
        else
            log_message(LOG_INFO "Generating empty DTB\n");
    }
    log_message(LOG_INFO "Exiting boot services...\n");

    uint32_t tree_address;
    // The limit keeps the buffer within 32 bits, the width in which its address is stored and
    // handed on.
    if (allocate_pages_below(NEW_TREE_BUFFER_SIZE, &tree_address, 0xFFFFFFFF) != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
    } else if (void* tree = reinterpret_cast<void*>(uintptr_t(tree_address));
               !build_tree(tree, source, source_size, command_line)) {
        log_message(LOG_ERROR "ERROR: Unable to construct new device tree.\n");
        release_pages(NEW_TREE_BUFFER_SIZE, tree_address);
    } else {
        // Packing moves the tree's blocks and shrinks its total size, so it has to come before the
        // exit, where values are only overwritten in place. The size given to the boot core below
        // is this packed one.
        fdt_pack(tree);
        context.new_tree = static_cast<uint8_t*>(tree);
        EFI_STATUS status = exit_boot_services_with_retry(image_handle, &context, on_final_memory_map);
        if (status == EFI_SUCCESS) {
            // Boot services are gone: nothing is printed or freed from here on.
            if (!novamap_flag)
                set_runtime_virtual_map(&context);
            // Last before the hand-off, which does not return, so the record shows the state in
            // which the stub leaves the processor.
            record_exit_cpu_state();
            handoff_to_boot_core(image_addr, tree_address,
                                 read_be32(static_cast<const uint8_t*>(tree) + totalsize_offset));
        }
        // With the flag still clear, either the final map could not be read or the callback
        // rejected it. Boot services still work then, so the message and the releases below are
        // allowed.
        if (exit_boot_services_called)
            return status;
        log_message(LOG_ERROR "ERROR: Exit boot services failed.\n");
        release_pages(NEW_TREE_BUFFER_SIZE, tree_address);
    }
    return fail_before_exit(context, file_size, file_address);
}
