#include "tests/host/efi/stub_globals.h"

#include "efi/services.h"

void reset_stub_globals()
{
    system_table_ptr = nullptr;
}
