#include "efi/option_files.h"

#include "efi/console.h"
#include "efi/guids.h"
#include "efi/memory.h"
#include "efi/services.h"
#include "lib/string.h"

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* text_to_path_proto = nullptr;

void noop_hook(const CHAR16**, uint32_t*) {}

namespace {

// One buffer serves GetInfo and, in its name area behind the fixed fields,
// the name to open, which GetInfo then overwrites.
constexpr uint32_t file_info_buffer_size = 0x250;
constexpr uint32_t name_area_units = (file_info_buffer_size - offsetof(EFI_FILE_INFO, FileName)) / sizeof(CHAR16);
constexpr uint32_t name_limit_units = name_area_units - 1;  // with room for the NUL
static_assert(name_area_units == 256);

// The largest total whose whole pages still end below 4 GiB.
constexpr uint32_t block_limit_bytes = UINT32(0) - EFI_PAGE_SIZE;

uint8_t* memory_at(uint32_t address) { return reinterpret_cast<uint8_t*>(uintptr_t(address)); }

// The part of the load options not yet searched.
struct option_window {
    const CHAR16* start;
    uint32_t units;
};

// The loaded files so far: address 0 while no page is held.
struct file_block {
    uint32_t address;
    uint32_t total;
};

struct page_limits {
    uint32_t preferred;
    uint32_t hard;
};

// Finds the option's next occurrence that has a unit behind it anywhere in
// the window, even inside another word, and copies the name after it
// (leading separators skipped) into name: up to a NUL, space or line feed,
// which is consumed, or 255 units. The window moves past what was consumed.
bool next_name(option_window& window, const CHAR16* option, uint32_t option_bytes, CHAR16* name)
{
    const uint32_t option_units = option_bytes / sizeof(CHAR16);
    uint32_t k = 0;
    while (k + option_units < window.units && memcmp(window.start + k, option, option_bytes) != 0)
        ++k;
    if (k + option_units >= window.units)
        return false;

    uint32_t j = k + option_units;
    while (j < window.units && (window.start[j] == u'\\' || window.start[j] == u'/'))
        ++j;
    uint32_t length = 0;
    while (length < name_limit_units && j < window.units) {
        const CHAR16 unit = window.start[j++];
        if (unit == 0 || unit == u' ' || unit == u'\n')
            break;
        name[length++] = unit;
    }
    name[length] = 0;
    window.start += j;
    window.units -= j;
    return true;
}

// The path name of a File Path node over the name area. The node must hold
// its header, and its name a NUL within what the area takes (512 bytes), so
// that the copy stays inside the node and the name stays terminated.
bool copy_path_name(const EFI_DEVICE_PATH_PROTOCOL* node, CHAR16* name)
{
    const uint32_t length = device_path_node_length(*node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL))
        return false;
    uint32_t bytes = length - sizeof(EFI_DEVICE_PATH_PROTOCOL);
    if (bytes > name_area_units * sizeof(CHAR16))
        bytes = name_area_units * sizeof(CHAR16);
    const uint8_t* path_name = reinterpret_cast<const uint8_t*>(node) + offsetof(FILEPATH_DEVICE_PATH, PathName);
    uint32_t end = 0;
    while (end + 1 < bytes && (path_name[end] != 0 || path_name[end + 1] != 0))
        end += sizeof(CHAR16);
    if (end + 1 >= bytes)
        return false;
    memcpy(name, path_name, bytes);
    return true;
}

// The volume that the converted path leads to, its File Path name copied
// over the name area. EFI_NOT_FOUND or EFI_UNSUPPORTED send the caller to
// the image's own volume.
EFI_STATUS open_root_on_path(EFI_DEVICE_PATH_PROTOCOL* path, CHAR16* name, EFI_FILE_PROTOCOL** root)
{
    EFI_HANDLE handle;
    if (boot_services()->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &handle) != EFI_SUCCESS)
        return EFI_NOT_FOUND;
    void* interface;
    if (boot_services()->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface) != EFI_SUCCESS ||
        interface == nullptr)
        return EFI_NOT_FOUND;
    auto* volume = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);

    if (path->Type != MEDIA_DEVICE_PATH || path->SubType != MEDIA_FILEPATH_DP) {
        log_message(LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", path->Type, path->SubType);
        return EFI_LOAD_ERROR;
    }
    if (!copy_path_name(path, name)) {
        log_message(LOG_WARNING "WARNING: Malformed file path node (length %d)\n",
                    int(device_path_node_length(*path)));
        return EFI_LOAD_ERROR;
    }
    EFI_STATUS status = volume->OpenVolume(volume, root);
    if (status != EFI_SUCCESS)
        log_message(LOG_ERROR "ERROR: Failed to open volume\n");
    return status;
}

EFI_STATUS open_root_by_device_path(CHAR16* name, EFI_FILE_PROTOCOL** root)
{
    if (text_to_path_proto == nullptr) {
        EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* found;
        if (locate_protocol(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &found) != EFI_SUCCESS)
            return EFI_UNSUPPORTED;
        text_to_path_proto = found;
    }
    // A text that is no device path converts to nothing.
    EFI_DEVICE_PATH_PROTOCOL* const path = text_to_path_proto->ConvertTextToDevicePath(name);
    if (path == nullptr)
        return EFI_NOT_FOUND;
    EFI_STATUS status = open_root_on_path(path, name, root);
    free_pool(path);
    return status;
}

// The root of the volume on which the name is to be opened.
EFI_STATUS open_root_for(EFI_LOADED_IMAGE_PROTOCOL* image, CHAR16* name, EFI_FILE_PROTOCOL** root)
{
    EFI_STATUS status = open_root_by_device_path(name, root);
    if (status != EFI_NOT_FOUND && status != EFI_UNSUPPORTED)
        return status;

    void* interface;
    status = boot_services()->HandleProtocol(image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
    // A null interface is no file system: answered as for a handle without one.
    if (status == EFI_SUCCESS && interface == nullptr)
        status = EFI_UNSUPPORTED;
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    auto* volume = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
    status = volume->OpenVolume(volume, root);
    if (status != EFI_SUCCESS)
        log_message(LOG_ERROR "ERROR: Failed to open volume\n");
    return status;
}

EFI_STATUS allocate_block(uint32_t size, uint32_t* address, const page_limits& limits)
{
    if (limits.preferred < limits.hard) {
        EFI_STATUS status = allocate_pages_below(size, address, limits.preferred);
        if (status != EFI_OUT_OF_RESOURCES)
            return status;
    }
    return allocate_pages_below(size, address, limits.hard);
}

// Each Read asks for every byte still missing. One that delivers nothing, or
// claims more than it was asked for, would spin or overrun: the read fails.
EFI_STATUS read_whole(EFI_FILE_PROTOCOL* file, uint8_t* destination, uint32_t size)
{
    while (size != 0) {
        UINTN count = size;
        EFI_STATUS status = file->Read(file, &count, destination);
        if (status == EFI_SUCCESS && (count == 0 || count > size))
            status = EFI_LOAD_ERROR;
        if (status != EFI_SUCCESS) {
            log_message(LOG_ERROR "ERROR: Failed to read file\n");
            return status;
        }
        destination += count;
        size -= count;
    }
    return EFI_SUCCESS;
}

// Appends the open file to the block. The block is replaced only when its
// page-rounded total grows. On failure the block is what must be released:
// the old one, or after a failed read the one grown for this file.
EFI_STATUS append_file(EFI_FILE_PROTOCOL* file, EFI_FILE_INFO* info, const page_limits& limits, file_block& block)
{
    UINTN info_size = file_info_buffer_size;
    EFI_STATUS status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to get file info\n");
        return status;
    }
    // Sizes are 32-bit: a file or a total that the pages below 4 GiB cannot
    // hold is refused, not wrapped.
    const uint64_t new_total = uint64_t(block.total) + info->FileSize;
    if (new_total > block_limit_bytes) {
        log_message(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
        return EFI_OUT_OF_RESOURCES;
    }
    if (pages_for(uint32_t(new_total)) > pages_for(block.total)) {
        uint32_t address;
        status = allocate_block(uint32_t(new_total), &address, limits);
        if (status != EFI_SUCCESS) {
            log_message(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
            return status;
        }
        if (block.address != 0) {
            memcpy(memory_at(address), memory_at(block.address), block.total);
            release_pages(block.total, block.address);
        }
        block.address = address;
    }
    uint8_t* const destination = memory_at(block.address) + block.total;
    const uint32_t size = uint32_t(new_total) - block.total;
    block.total = uint32_t(new_total);
    return read_whole(file, destination, size);
}

// Opens the name built in the buffer's name area on its volume and appends
// the file; closes the file and the root whatever happens.
EFI_STATUS load_named_file(EFI_LOADED_IMAGE_PROTOCOL* image, EFI_FILE_INFO* info, const page_limits& limits,
                           file_block& block)
{
    CHAR16* const name = info->FileName;
    EFI_FILE_PROTOCOL* root;
    EFI_STATUS status = open_root_for(image, name, &root);
    if (status != EFI_SUCCESS)
        return status;

    for (CHAR16* unit = name; *unit != 0; ++unit)
        if (*unit == u'/')
            *unit = u'\\';
    EFI_FILE_PROTOCOL* file;
    status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to open file: %ls\n", name);
    } else {
        status = append_file(file, info, limits, block);
        file->Close(file);
    }
    root->Close(root);
    return status;
}

}  // namespace

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* option, uint32_t option_bytes,
                             uint32_t preferred_limit, uint32_t hard_limit, uint32_t* address_out,
                             uint32_t* total_out)
{
    const CHAR16* options = static_cast<const CHAR16*>(image->LoadOptions);
    uint32_t options_size = image->LoadOptionsSize;
    noop_hook(&options, &options_size);

    alignas(EFI_FILE_INFO) uint8_t info_buffer[file_info_buffer_size];
    auto* const info = reinterpret_cast<EFI_FILE_INFO*>(info_buffer);
    option_window window{options, options != nullptr ? options_size / uint32_t(sizeof(CHAR16)) : 0};
    const page_limits limits{preferred_limit, hard_limit};
    file_block block{0, 0};
    while (next_name(window, option, option_bytes, info->FileName)) {
        EFI_STATUS status = load_named_file(image, info, limits, block);
        if (status != EFI_SUCCESS) {
            release_pages(block.total, block.address);
            return status;
        }
    }
    *address_out = block.address;
    *total_out = block.total;
    return block.total != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}
