// The one pointer through which the stub reaches the firmware. The EFI entry
// stores it first thing; it is null in the stored image.
#include "efi/services.h"

EFI_SYSTEM_TABLE* system_table_ptr = nullptr;
