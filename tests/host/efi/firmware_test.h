// Fixture of the stub's host tests: a fresh fake firmware behind
// system_table_ptr and the stub's globals at their initial values. A test
// fails when the fake saw a fault or memory is still held at its end.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "efi/services.h"
#include "tests/host/efi/fake_firmware.h"
#include "tests/host/efi/stub_globals.h"

class firmware_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_stub_globals();
        system_table_ptr = fw.system_table();
    }

    void TearDown() override
    {
        fw.check_leaks();
        EXPECT_THAT(fw.problems(), ::testing::IsEmpty());
        system_table_ptr = nullptr;
    }

    fake::firmware fw;
};

// A fresh fake firmware behind system_table_ptr for one case of a table, in
// a plain TEST (beside a fixture's firmware it would be a second instance).
struct case_firmware {
    case_firmware()
    {
        reset_stub_globals();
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
