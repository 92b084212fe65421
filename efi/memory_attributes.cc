#include "efi/memory_attributes.h"

#include "efi/console.h"
#include "efi/guids.h"
#include "efi/services.h"

void protect_image_region(uint32_t base, uint32_t size, uint32_t code_size)
{
    // The data part's length would wrap.
    if (code_size > size)
        return;
    EFI_MEMORY_ATTRIBUTE_PROTOCOL* memory;
    if (locate_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memory) != EFI_SUCCESS)
        return;

    UINT64 attributes;
    EFI_STATUS status = memory->GetMemoryAttributes(memory, base, size, &attributes);
    if (status != EFI_SUCCESS) {
        log_message(LOG_WARNING "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n", status);
        return;
    }
    if (memory->SetMemoryAttributes(memory, base, code_size, EFI_MEMORY_RO) != EFI_SUCCESS) {
        log_message(LOG_WARNING "WARNING: Failed to remap code region read-only\n");
        return;
    }
    // A region that is already non-executable keeps its data part so; only
    // the code part needs its execute permission back.
    if ((attributes & EFI_MEMORY_XP) != 0) {
        if (memory->ClearMemoryAttributes(memory, base, code_size, EFI_MEMORY_XP) != EFI_SUCCESS)
            log_message(LOG_WARNING "WARNING: Failed to remap code region executable\n");
    } else if (memory->SetMemoryAttributes(memory, UINT64(base) + code_size, size - code_size, EFI_MEMORY_XP) !=
               EFI_SUCCESS) {
        log_message(LOG_WARNING "WARNING: Failed to remap data region non-executable\n");
    }
}
