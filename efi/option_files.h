// Files named by an option ("dtb=", "initrd=") in the image's raw UTF-16 load
// options, loaded back to back into one block of loader-data pages. Each
// name is tried as a text device path first, then as a path on the volume
// the image was loaded from.
#pragma once

#include <stdint.h>

#include "efi/firmware.h"

// Looked up on first use and kept for the rest of the run.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* text_to_path_proto;

// Called with the addresses of the load options and their size in bytes
// before they are searched; changes neither.
void noop_hook(const CHAR16** options, uint32_t* options_size);

// Loads every file that the option names (option_bytes: its length in bytes,
// without a terminator), in the order of the names. Pages are asked for
// below preferred_limit first when it is lower than hard_limit, and below
// hard_limit otherwise or when that fails for want of memory.
// EFI_SUCCESS: *address_out and *total_out receive the block and its bytes
// (the caller's to release_pages). EFI_NOT_READY: no name, or only empty
// files; both outputs receive 0. Any other status: a failure, logged, with
// the block released and the outputs untouched.
EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* option, uint32_t option_bytes,
                             uint32_t preferred_limit, uint32_t hard_limit, uint32_t* address_out,
                             uint32_t* total_out);
