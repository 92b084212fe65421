// The one pointer through which the stub reaches the firmware, and the lookup
// of the firmware's configuration tables through it. The EFI entry stores the
// pointer first thing; it is null in the stored image.
#include "efi/services.h"
#include "lib/string.h"

EFI_SYSTEM_TABLE* system_table_ptr = nullptr;

void* find_configuration_table(const EFI_GUID& guid)
{
    const EFI_CONFIGURATION_TABLE* tables = system_table_ptr->ConfigurationTable;
    for (UINTN i = 0; i < system_table_ptr->NumberOfTableEntries; ++i)
        if (memcmp(&tables[i].VendorGuid, &guid, sizeof guid) == 0)
            return tables[i].VendorTable;
    return nullptr;
}
