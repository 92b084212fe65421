// The decoder's CRC-32 against a bitwise one, over lengths on both sides of
// the four-lane pieces and from a running value.
#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

#include "lib/xz/xz_private.h"
#include "tests/host/xz/xz_test_support.h"

namespace {

uint32_t bitwise_crc32(const uint8_t* p, size_t n, uint32_t crc)
{
    crc = ~crc;
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320u : 0);
    }
    return ~crc;
}

TEST(XzCrc32, MatchesABitwiseCrc)
{
    xz_test::fill_crc32_table();
    std::vector<uint8_t> data(3 * 4096 + 5);
    uint32_t x = 12345;
    for (uint8_t& b : data)
        b = uint8_t((x = x * 1103515245 + 12345) >> 16);
    // The check value of the format's CRC-32.
    EXPECT_EQ(xz::crc32_update(reinterpret_cast<const uint8_t*>("123456789"), 9, 0), 0xCBF43926u);
    for (size_t n : {0, 1, 4095, 4096, 4097, 8191, 8192, 3 * 4096 + 5}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(xz::crc32_update(data.data(), n, 0), bitwise_crc32(data.data(), n, 0));
        EXPECT_EQ(xz::crc32_update(data.data() + 1, n - (n != 0), 0x12345678),
            bitwise_crc32(data.data() + 1, n - (n != 0), 0x12345678));
    }
}

} // namespace
