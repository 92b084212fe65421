#include "efi/secure_boot.h"

#include "efi/console.h"
#include "efi/guids.h"
#include "efi/services.h"

namespace {

// Each variable is read into one byte: a longer one fails with
// EFI_BUFFER_TOO_SMALL. A read that succeeds with any other size than that
// byte has given no value to decide on, and fails as well.
EFI_STATUS read_byte_variable(const CHAR16* name, const EFI_GUID& vendor, UINT32* attributes, UINT8* byte)
{
    UINTN size = sizeof *byte;
    EFI_STATUS status = runtime_services()->GetVariable(name, &vendor, attributes, &size, byte);
    return status == EFI_SUCCESS && size != sizeof *byte ? EFI_BAD_BUFFER_SIZE : status;
}

}  // namespace

int query_secure_boot_mode()
{
    UINT8 secure_boot = 0;
    EFI_STATUS status = read_byte_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return secure_boot_disabled;
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return secure_boot_undetermined;
    }

    // An unreadable "SetupMode" counts as user mode.
    UINT8 setup_mode;
    const bool setup =
        read_byte_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, nullptr, &setup_mode) == EFI_SUCCESS && setup_mode == 1;
    if (secure_boot == 0 || setup)
        return secure_boot_disabled;

    // A volatile "MokSBStateRT" of 1 says that image validation is off for
    // this boot; a non-volatile one could have been planted beforehand and
    // counts for nothing.
    UINT32 attributes = 0;
    UINT8 mok_state = 0;
    status = read_byte_variable(u"MokSBStateRT", MOK_VARIABLE_VENDOR_GUID, &attributes, &mok_state);
    if (status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1)
        return secure_boot_disabled;

    log_message(LOG_INFO "UEFI Secure Boot is enabled.\n");
    return secure_boot_enabled;
}
