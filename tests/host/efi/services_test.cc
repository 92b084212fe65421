// The typed firmware helpers: what a caller finds in the pointer after each
// kind of answer.
#include "efi/guids.h"
#include "efi/services.h"
#include "tests/host/efi/firmware_test.h"

namespace {

// LocateProtocol's answers: an interface, a failure that still wrote a
// pointer, and a success without an interface.
TEST(services, LocateProtocolHandsOutOnlyAnInterfaceFound)
{
    const struct {
        const char* what;
        EFI_STATUS injected;
        bool interface_written;
        EFI_STATUS returned;
        bool found;
    } rows[] = {
        {"found", EFI_SUCCESS, true, EFI_SUCCESS, true},
        {"failed, a pointer left behind", EFI_DEVICE_ERROR, true, EFI_DEVICE_ERROR, false},
        {"succeeded with a null interface", EFI_SUCCESS, false, EFI_NOT_FOUND, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        case_firmware stub;
        fake::tcg2_device& tpm = stub.fw.add_tcg2();
        if (row.injected != EFI_SUCCESS)
            stub.fw.fail_call(fake::service::LocateProtocol, 1, row.injected);
        stub.fw.after_call(fake::service::LocateProtocol, 1, [&](const fake::call& c) {
            *reinterpret_cast<void**>(uintptr_t(c.args[2])) = row.interface_written ? &tpm.protocol : nullptr;
        });
        EFI_TCG2_PROTOCOL* tcg2 = &tpm.protocol;
        EXPECT_EQ(locate_protocol(EFI_TCG2_PROTOCOL_GUID, &tcg2), row.returned);
        EXPECT_EQ(tcg2, row.found ? &tpm.protocol : nullptr);
    }
}

}  // namespace
