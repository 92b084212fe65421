// The decoder's bump heap.
#include <gtest/gtest.h>

#include <cstdint>

#include "boot/layout.h"
#include "boot/unpack.h"
#include "lib/xz/xz.h"

namespace {

constexpr uint32_t H = 0x10000;  // a heap start, aligned

void fresh(uint32_t start, uint32_t end)
{
    heap_start = start;
    heap_end = end;
    heap_next = 0;
    heap_live_count = 0;
}

uint32_t alloc(uint32_t size) { return uint32_t(reinterpret_cast<uintptr_t>(heap_alloc(size))); }

TEST(Heap, FirstBlockAtTheAlignedStart)
{
    fresh(H + 3, H + HEAP_SIZE);
    EXPECT_EQ(alloc(16), H + 8);
}

TEST(Heap, LastByteIsNeverHandedOut)
{
    fresh(H, H + HEAP_SIZE);
    EXPECT_EQ(alloc(HEAP_SIZE), 0u);
    EXPECT_EQ(heap_live_count, 0);
    fresh(H, H + HEAP_SIZE);
    EXPECT_EQ(alloc(HEAP_SIZE - 1), H);
    EXPECT_EQ(heap_live_count, 1);
}

TEST(Heap, SizeZeroCountsAsABlock)
{
    fresh(H, H + 0x100);
    EXPECT_EQ(alloc(0), H);
    EXPECT_EQ(alloc(0), H);
    EXPECT_EQ(heap_live_count, 2);
}

TEST(Heap, HugeRequestChangesNothing)
{
    fresh(H, H + HEAP_SIZE);
    EXPECT_EQ(alloc(8), H);
    EXPECT_EQ(alloc(0x80000000), 0u);
    EXPECT_EQ(alloc(0xffffffff), 0u);
    EXPECT_EQ(heap_next, H + 8);
    EXPECT_EQ(heap_live_count, 1);
}

TEST(Heap, TheDecodersThreeBlocksAndStartingOver)
{
    fresh(H, H + HEAP_SIZE);
    EXPECT_EQ(alloc(1208), H);
    EXPECT_EQ(alloc(56), H + 1208);
    EXPECT_EQ(alloc(28456), H + 1264);
    for (int i = 0; i < 3; ++i)
        heap_free(nullptr);
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(alloc(4), H);
}

TEST(Heap, AfterARefusalEveryRequestFailsUntilAllIsReleased)
{
    fresh(H, H + 0x100);
    EXPECT_EQ(alloc(0x80), H);
    EXPECT_EQ(alloc(0x100), 0u);
    EXPECT_EQ(alloc(0), 0u);
    EXPECT_EQ(heap_live_count, 1);
    heap_free(nullptr);
    EXPECT_EQ(alloc(0x10), H);
}

TEST(Heap, HighInMemoryTheBoundCannotWrap)
{
    // A heap ending at the top of the address space: a request that would
    // carry the position past 4 GiB is refused, not wrapped to a low address.
    fresh(0xffff0000, 0xfffffff8);
    EXPECT_EQ(alloc(0x100), 0xffff0000u);
    EXPECT_EQ(alloc(0x7fffffff), 0u);
    EXPECT_EQ(alloc(8), 0u);
    // Aligning the position up would itself wrap to 0.
    fresh(0xfffffff9, 0xfffffffe);
    EXPECT_EQ(alloc(0), 0u);
}

} // namespace
