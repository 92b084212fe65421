#include "tests/host/efi/stub_globals.h"

#include "efi/console.h"
#include "efi/services.h"

void reset_stub_globals()
{
    system_table_ptr = nullptr;
    log_threshold = 7;
}
