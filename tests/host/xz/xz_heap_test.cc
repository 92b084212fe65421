// The decoder's memory: what xz_dec_init takes from the boot core's 64 KiB
// heap, and that all of it comes back.
#include <gtest/gtest.h>

#include "boot/layout.h"
#include "lib/xz/xz.h"
#include "tests/host/xz/xz_test_support.h"

namespace {

// The boot core's last heap byte is never handed out and its start is
// aligned, so a decoder that takes more cannot start.
constexpr uint32_t kHeapLimit = HEAP_SIZE - HEAP_ALIGN;
// What the decoder configuration of the boot image was planned with.
constexpr uint32_t kPlannedBytes = 29720;

TEST(XzHeap, InitTakesOneBlockThatFitsTheBootHeap)
{
    xz_test::heap_reset();
    xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(s, nullptr);
    xz_test::HeapStats taken = xz_test::heap_stats();
    RecordProperty("decoder_heap_bytes", int(taken.peak));
    printf("decoder heap: %u bytes in %u block(s)\n", taken.peak, taken.blocks);
    EXPECT_EQ(taken.blocks, 1u);
    EXPECT_LE(taken.peak, kHeapLimit);
    EXPECT_LE(taken.peak, kPlannedBytes);
    xz_dec_end(s);
    EXPECT_EQ(xz_test::heap_stats().live, 0);
}

TEST(XzHeap, InitFailsCleanlyInAHeapTooSmall)
{
    xz_test::heap_reset();
    xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(s, nullptr);
    const uint32_t needed = xz_test::heap_stats().peak;
    xz_dec_end(s);

    // The block must end strictly below the heap's end.
    xz_test::heap_reset(needed);
    EXPECT_EQ(xz_dec_init(XZ_SINGLE, 0), nullptr);
    EXPECT_EQ(xz_test::heap_stats().live, 0);
    xz_test::heap_reset(needed + 1);
    s = xz_dec_init(XZ_SINGLE, 0);
    EXPECT_NE(s, nullptr);
    xz_dec_end(s);
}

TEST(XzHeap, OnlySingleCallModeAndNullEnd)
{
    xz_test::heap_reset();
    EXPECT_EQ(xz_dec_init(XZ_PREALLOC, 1 << 20), nullptr);
    EXPECT_EQ(xz_dec_init(XZ_DYNALLOC, 1 << 20), nullptr);
    EXPECT_EQ(xz_test::heap_stats().blocks, 0u);
    xz_dec_end(nullptr);
}

} // namespace
