// The system table that the EFI entry stores, and the small typed helpers
// through which the stub calls the firmware, so that each routine reads as its
// algorithm. Every firmware call of the stub goes through `system_table_ptr`.
#pragma once

#include "efi/firmware.h"

extern EFI_SYSTEM_TABLE* system_table_ptr;

inline EFI_BOOT_SERVICES* boot_services() { return system_table_ptr->BootServices; }
inline EFI_RUNTIME_SERVICES* runtime_services() { return system_table_ptr->RuntimeServices; }

// AllocatePool into a typed pointer; *buffer is null when it fails.
template <typename T>
EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, T** buffer)
{
    void* memory = nullptr;
    EFI_STATUS status = boot_services()->AllocatePool(type, size, &memory);
    *buffer = status == EFI_SUCCESS ? static_cast<T*>(memory) : nullptr;
    return status;
}

inline EFI_STATUS free_pool(void* buffer) { return boot_services()->FreePool(buffer); }

// LocateProtocol without a registration key. *interface is null unless an
// interface was found: whatever a failed call left in the pointer is
// dropped, and a call that succeeds with a null interface has found none
// (EFI_NOT_FOUND).
template <typename T>
EFI_STATUS locate_protocol(const EFI_GUID& protocol, T** interface)
{
    void* found = nullptr;
    EFI_STATUS status = boot_services()->LocateProtocol(&protocol, nullptr, &found);
    if (status == EFI_SUCCESS && found == nullptr)
        status = EFI_NOT_FOUND;
    *interface = status == EFI_SUCCESS ? static_cast<T*>(found) : nullptr;
    return status;
}

// The VendorTable of the first configuration table whose GUID matches byte
// for byte, or null. The system table is read afresh on every call.
void* find_configuration_table(const EFI_GUID& guid);

// HandleProtocol into a typed pointer. *interface is written only on success,
// and may then be null (a tag protocol carries no interface).
template <typename T>
EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID& protocol, T** interface)
{
    void* found = nullptr;
    EFI_STATUS status = boot_services()->HandleProtocol(handle, &protocol, &found);
    if (status == EFI_SUCCESS)
        *interface = static_cast<T*>(found);
    return status;
}
