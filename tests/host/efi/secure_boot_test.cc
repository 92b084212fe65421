// The Secure Boot state: the whole decision over the three variables, row
// by row, with the messages and the reads it makes.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "efi/console.h"
#include "efi/guids.h"
#include "efi/secure_boot.h"
#include "tests/host/efi/firmware_test.h"

namespace {

using ::testing::IsEmpty;

// The attributes of a variable that lives only until the next reset. They are the default in the
// rows below, as the decision looks at attributes only for MokSBStateRT.
constexpr uint32_t volatile_attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The same with the non-volatile bit, which marks a value that was stored across resets.
constexpr uint32_t non_volatile_attributes = volatile_attributes | EFI_VARIABLE_NON_VOLATILE;

// The content of one variable. It holds a vector, not a single byte, so that rows can have
// variables of the wrong length.
struct variable_value {
    std::vector<uint8_t> data;
    uint32_t attributes = volatile_attributes;
};

TEST(secure_boot, TheDecision)
{
    using value = std::optional<variable_value>;
    const value none;
    const std::string enabled = "EFI stub: UEFI Secure Boot is enabled.\n";
    const struct {
        const char* what;
        value secure_boot, setup_mode, mok_state;
        unsigned failing_read;  // GetVariable call to fail with EFI_DEVICE_ERROR, 0 for none
        int result;
        unsigned reads;
        std::string console;
        // GetVariable call that is served but then reports reported_size
        // bytes, 0 for none.
        unsigned misreporting_read = 0;
        UINTN reported_size = 0;
    } rows[] = {
        {"no SecureBoot", none, none, none, 0, secure_boot_disabled, 1, ""},
        {"SecureBoot of two bytes", value{{{1, 0}}}, none, none, 0, secure_boot_undetermined, 1,
         "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n"},
        {"SecureBoot unreadable", value{{{1}}}, none, none, 1, secure_boot_undetermined, 1,
         "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n"},
        // A read that succeeds with other than the one byte is a failed one.
        {"SecureBoot of no bytes", value{{{}}}, value{{{0}}}, none, 0, secure_boot_undetermined, 1,
         "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n"},
        {"SecureBoot 0 reported as two bytes", value{{{0}}}, value{{{0}}}, none, 0, secure_boot_undetermined, 1,
         "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n", 1, 2},
        {"SecureBoot 0", value{{{0}}}, value{{{0}}}, value{{{0}}}, 0, secure_boot_disabled, 2, ""},
        {"SecureBoot 1, SetupMode 1", value{{{1}}}, value{{{1}}}, value{{{0}}}, 0, secure_boot_disabled, 2, ""},
        {"SecureBoot 2, SetupMode 0, no MokSBStateRT", value{{{2}}}, value{{{0}}}, none, 0, secure_boot_enabled,
         3, enabled},
        {"SetupMode missing counts as 0", value{{{1}}}, none, none, 0, secure_boot_enabled, 3, enabled},
        {"SetupMode of two bytes counts as 0", value{{{1}}}, value{{{1, 1}}}, none, 0, secure_boot_enabled, 3,
         enabled},
        {"SetupMode unreadable counts as 0", value{{{1}}}, value{{{1}}}, none, 2, secure_boot_enabled, 3, enabled},
        {"SetupMode 1 reported as no bytes counts as 0", value{{{1}}}, value{{{1}}}, none, 0, secure_boot_enabled, 3,
         enabled, 2, 0},
        {"SetupMode 1 reported as two bytes counts as 0", value{{{1}}}, value{{{1}}}, none, 0, secure_boot_enabled, 3,
         enabled, 2, 2},
        {"SetupMode 2 is user mode", value{{{1}}}, value{{{2}}}, none, 0, secure_boot_enabled, 3, enabled},
        {"volatile MokSBStateRT 1", value{{{1}}}, value{{{0}}}, value{{{1}}}, 0, secure_boot_disabled, 3, ""},
        {"non-volatile MokSBStateRT 1", value{{{1}}}, value{{{0}}}, value{{{1}, non_volatile_attributes}}, 0,
         secure_boot_enabled, 3, enabled},
        {"volatile MokSBStateRT 0", value{{{1}}}, value{{{0}}}, value{{{0}}}, 0, secure_boot_enabled, 3, enabled},
        {"volatile MokSBStateRT 2", value{{{1}}}, value{{{0}}}, value{{{2}}}, 0, secure_boot_enabled, 3, enabled},
        {"MokSBStateRT of two bytes", value{{{1}}}, value{{{0}}}, value{{{1, 0}}}, 0, secure_boot_enabled, 3,
         enabled},
        {"MokSBStateRT unreadable", value{{{1}}}, value{{{0}}}, value{{{1}}}, 3, secure_boot_enabled, 3, enabled},
        {"volatile MokSBStateRT 1 reported as no bytes", value{{{1}}}, value{{{0}}}, value{{{1}}}, 0,
         secure_boot_enabled, 3, enabled, 3, 0},
    };
    for (const auto& row : rows) {
        reset_stub_globals();
        fake::firmware f;
        system_table_ptr = f.system_table();
        if (row.secure_boot)
            f.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, row.secure_boot->attributes, row.secure_boot->data);
        if (row.setup_mode)
            f.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, row.setup_mode->attributes, row.setup_mode->data);
        if (row.mok_state)
            f.set_variable(u"MokSBStateRT", MOK_VARIABLE_VENDOR_GUID, row.mok_state->attributes,
                           row.mok_state->data);
        if (row.failing_read != 0)
            f.fail_call(fake::service::GetVariable, row.failing_read, EFI_DEVICE_ERROR);
        if (row.misreporting_read != 0)
            f.after_call(fake::service::GetVariable, row.misreporting_read, [&row](const fake::call& c) {
                *reinterpret_cast<UINTN*>(uintptr_t(c.args[3])) = row.reported_size;
            });

        EXPECT_EQ(query_secure_boot_mode(), row.result) << row.what;
        EXPECT_EQ(f.count(fake::service::GetVariable), row.reads) << row.what;
        std::string console = fake::utf8_of(f.console());
        std::erase(console, '\r');
        EXPECT_EQ(console, row.console) << row.what;
        EXPECT_EQ(f.count(fake::service::SetVariable), 0u) << row.what;  // nothing is written back
        f.check_leaks();
        EXPECT_THAT(f.problems(), IsEmpty()) << row.what;
    }
    system_table_ptr = nullptr;
}

// Each read asks for one byte; only "MokSBStateRT" asks for its attributes.
TEST(secure_boot, TheReads)
{
    reset_stub_globals();
    fake::firmware f;
    system_table_ptr = f.system_table();
    f.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_attributes, {1});
    f.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, volatile_attributes, {0});
    // The size is both input and output, and the call may overwrite it. The hooks therefore note
    // it before each call, since the recorded argument is just a pointer to it.
    std::vector<UINTN> sizes;
    for (unsigned n = 1; n <= 3; ++n)
        f.before_call(fake::service::GetVariable, n, [&sizes](const fake::call& c) {
            sizes.push_back(*reinterpret_cast<const UINTN*>(uintptr_t(c.args[3])));
        });
    EXPECT_EQ(query_secure_boot_mode(), secure_boot_enabled);
    const auto reads = f.calls_of(fake::service::GetVariable);
    ASSERT_EQ(reads.size(), 3u);
    const std::u16string names[] = {u"SecureBoot", u"SetupMode", u"MokSBStateRT"};
    // SecureBoot and SetupMode belong to the global vendor GUID and MokSBStateRT to one of its
    // own. A read with the right name but the wrong GUID would not find the variable.
    const EFI_GUID* vendors[] = {&EFI_GLOBAL_VARIABLE, &EFI_GLOBAL_VARIABLE, &MOK_VARIABLE_VENDOR_GUID};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(uintptr_t(reads[i].args[0]))), names[i]);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(uintptr_t(reads[i].args[1])), vendors[i], 16), 0);
        // The third argument is the pointer for the attributes. It is null for the first two
        // reads, and only the third needs the value, to tell a volatile variable from a stored
        // one.
        EXPECT_EQ(reads[i].args[2] != 0, i == 2) << i;
        EXPECT_EQ(sizes[i], 1u) << i;
    }

    // "quiet" hides the info line; the undetermined state's error stays.
    f.clear_console();
    log_threshold = 4;
    // The result must not depend on the threshold: the state is still enabled, only its line is
    // gone.
    EXPECT_EQ(query_secure_boot_mode(), secure_boot_enabled);
    EXPECT_EQ(f.console(), u"");
    // Two bytes do not fit the one byte that is asked for, so the read fails and the state becomes
    // undetermined. Its message is an error and passes the threshold of 4.
    f.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_attributes, {1, 1});
    EXPECT_EQ(query_secure_boot_mode(), secure_boot_undetermined);
    EXPECT_EQ(f.console(), u"EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n");
    system_table_ptr = nullptr;
}

}  // namespace
