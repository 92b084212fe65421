// Fixture of the stub's host tests: a fresh fake firmware behind
// system_table_ptr and the stub's globals at their initial values. A test
// fails when the fake saw a fault or memory is still held at its end.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "efi/services.h"
#include "tests/host/efi/fake_cpu.h"
#include "tests/host/efi/fake_firmware.h"
#include "tests/host/efi/stub_globals.h"

// A fake firmware's console text as UTF-8, carriage returns dropped.
inline std::string console_text(const fake::firmware& fw)
{
    std::string out;
    for (char16_t u : fw.console())
        if (u != u'\r')
            out += fake::utf8_of(std::u16string_view(&u, 1));
    return out;
}

// The nth call of HandleProtocol or LocateProtocol is served, but the
// interface it hands back (through its third argument) is null.
inline void hand_back_null_interface(fake::firmware& fw, fake::service s, unsigned nth)
{
    fw.after_call(s, nth, [](const fake::call& c) { *reinterpret_cast<void**>(uintptr_t(c.args[2])) = nullptr; });
}

// fw is built with the options that the fixture's constructor gives.
class firmware_test : public ::testing::Test {
protected:
    explicit firmware_test(const fake::options& options = {}) : fw(options) {}

    void SetUp() override
    {
        reset_stub_globals();
        fake::cpu = {};
        system_table_ptr = fw.system_table();
    }

    void TearDown() override
    {
        fw.check_leaks();
        EXPECT_THAT(fw.problems(), ::testing::IsEmpty());
        system_table_ptr = nullptr;
    }

    std::string console_text() const { return ::console_text(fw); }

    fake::firmware fw;
};

// The same without an arena: the memory map is only what a test adds.
class chosen_map_test : public firmware_test {
protected:
    chosen_map_test() : firmware_test(fake::options{0, 48}) {}
};

// A fresh fake firmware behind system_table_ptr for one case of a table, in
// a plain TEST (beside a fixture's firmware it would be a second instance).
struct case_firmware {
    case_firmware()
    {
        reset_stub_globals();
        fake::cpu = {};
        system_table_ptr = fw.system_table();
    }
    ~case_firmware()
    {
        fw.check_leaks();
        EXPECT_THAT(fw.problems(), ::testing::IsEmpty());
        system_table_ptr = nullptr;
    }
    case_firmware(const case_firmware&) = delete;
    case_firmware& operator=(const case_firmware&) = delete;

    fake::firmware fw;
};
