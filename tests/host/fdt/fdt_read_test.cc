#include <gtest/gtest.h>
#include "lib/fdt/libfdt.h"
#include "tests/host/fdt/fixture.h"
TEST(FdtRead, Placeholder) { EXPECT_EQ(0, fdt_check_header(fdt_test::load_fixture("nested").data())); }
