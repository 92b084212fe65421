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
