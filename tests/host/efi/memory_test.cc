// The memory map block and the page services: sizes, limits, what each
// failure leaves behind, and the firmware answers that are not trusted.
#include <cstring>
#include <vector>

#include "efi/guids.h"
#include "efi/memory.h"
#include "tests/host/efi/firmware_test.h"

namespace {

using ::testing::ElementsAre;

using memory_test = firmware_test;

// The first probe size whose block (header, size and slack) passes 32 bits:
// its allocation size would wrap to nothing.
constexpr uint32_t wrapping_probe_size =
    UINT32(0) - sizeof(memory_map_block) - memory_map_slack_descriptors * fake::options{}.descriptor_size;

// A firmware whose map is exactly `descriptors` regions of `desc_size` bytes.
struct sized_map_test : ::testing::Test {
    void SetUp() override
    {
        reset_stub_globals();
        system_table_ptr = fw.system_table();
        // Ten regions of 16 pages, 2 MiB apart so that no two touch: ten descriptors of 48 bytes
        // make a map of 480 bytes.
        for (uint64_t i = 0; i < 10; ++i)
            fw.add_memory(0x80000000 + i * 0x200000, 16, EfiConventionalMemory);
    }
    void TearDown() override
    {
        fw.check_leaks();
        EXPECT_THAT(fw.problems(), ::testing::IsEmpty());
        // The firmware dies with the fixture, so the global must not go on pointing at its table.
        system_table_ptr = nullptr;
    }
    fake::firmware fw{fake::options{0, 48}};
};

TEST_F(sized_map_test, BlockHasRoomForEightMoreDescriptors)
{
    for (bool publish : {false, true}) {
        memory_map_block* block = nullptr;
        ASSERT_EQ(fetch_memory_map(&block, publish), EFI_SUCCESS);
        // 480 bytes for the map as probed and 384 for the slack give 864.
        EXPECT_EQ(block->buff_size, 480u + 8 * 48);
        EXPECT_EQ(block->map_size, 480u);
        EXPECT_EQ(block->desc_size, 48u);
        EXPECT_EQ(block->desc_ver, 1u);
        // The key is still current when the fetch returns, so nothing may change the map after the
        // read; allocating and publishing the block come before it.
        EXPECT_EQ(block->map_key, fw.map_key());
        // The argument is a byte offset, not an index: 48 is the second descriptor, the region at
        // 0x80200000.
        EXPECT_EQ(block->descriptor(48)->PhysicalStart, 0x80200000u);
        const fake::pool_block& pool = fw.pool().at(uintptr_t(block));
        // A header of 24 bytes stands in front of the 864 bytes for the map.
        EXPECT_EQ(pool.size, 24u + 864);
        EXPECT_EQ(pool.type, publish ? EfiACPIReclaimMemory : EfiLoaderData);
        EXPECT_EQ(fw.configuration_table(MEMORY_MAP_TABLE_GUID), publish ? block : nullptr);
        // Installing a null table removes the entry. It has to happen before the block is freed,
        // or the firmware would keep a pointer to freed pool memory.
        if (publish)
            system_table_ptr->BootServices->InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, nullptr);
        free_pool(block);
    }
}

// Nine descriptors more than the probe saw do not fit: the block is freed, and
// withdrawn first when it was published. Eight fit.
TEST_F(sized_map_test, MapGrownBeyondTheSlack)
{
    for (unsigned growth : {8u, 9u}) {
        for (bool publish : {false, true}) {
            fake::firmware& f = fw;
            // A fetch calls GetMemoryMap twice, to probe and to read. The count runs on over the
            // rounds, so two more than now is the coming read, and the map grows between the two.
            const unsigned read = f.count(fake::service::GetMemoryMap) + 2;
            f.before_call(fake::service::GetMemoryMap, read, [&f, growth](const fake::call&) {
                // Static, so that later rounds add regions at new addresses. Steps of two pages
                // for regions of one page keep a gap between them, and each needs its own
                // descriptor.
                static uint64_t next = 0xA0000000;
                for (unsigned i = 0; i < growth; ++i, next += 0x2000)
                    f.add_memory(next, 1, EfiBootServicesData);
            });
            memory_map_block* block = nullptr;
            EFI_STATUS status = fetch_memory_map(&block, publish);
            if (growth == 8) {
                ASSERT_EQ(status, EFI_SUCCESS);
                // Eight more descriptors fill the block to its last byte.
                EXPECT_EQ(block->map_size, block->buff_size);
                if (publish)
                    system_table_ptr->BootServices->InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, nullptr);
                free_pool(block);
            } else {
                // The firmware's own status reaches the caller, whose pointer is still null.
                EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
                EXPECT_EQ(block, nullptr);
                EXPECT_TRUE(fw.pool().empty());
                EXPECT_EQ(fw.configuration_table(MEMORY_MAP_TABLE_GUID), nullptr);
            }
        }
    }
}

TEST(memory_rows, FailuresLeaveNothingBehind)
{
    const struct {
        fake::service service;
        // Counted per service: GetMemoryMap 1 is the probe and 2 the read into the block.
        unsigned nth;
        EFI_STATUS injected, returned;
        unsigned installs;  // InstallConfigurationTable calls made
    } rows[] = {
        {fake::service::GetMemoryMap, 1, EFI_SUCCESS, EFI_LOAD_ERROR, 0},  // the probe must ask for room
        {fake::service::GetMemoryMap, 1, EFI_INVALID_PARAMETER, EFI_LOAD_ERROR, 0},
        {fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 0},
        {fake::service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 1},
        {fake::service::GetMemoryMap, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 2},
    };
    for (const auto& row : rows) {
        fake::firmware f;
        system_table_ptr = f.system_table();
        // The probe is expected to fail with EFI_BUFFER_TOO_SMALL. An injected success or another
        // error there comes back as EFI_LOAD_ERROR, while later failures are returned unchanged.
        f.fail_call(row.service, row.nth, row.injected);
        memory_map_block* block = nullptr;
        EXPECT_EQ(fetch_memory_map(&block, true), row.returned);
        EXPECT_EQ(block, nullptr);
        // A failed read makes two installs, publishing the block and withdrawing it. If publishing
        // itself fails there is nothing to withdraw, so the count stays at one.
        EXPECT_EQ(f.count(fake::service::InstallConfigurationTable), row.installs);
        EXPECT_EQ(f.configuration_table(MEMORY_MAP_TABLE_GUID), nullptr);
        f.check_leaks();
        EXPECT_THAT(f.problems(), ::testing::IsEmpty());
    }
    system_table_ptr = nullptr;
}

// GetMemoryMap's answers become the block's layout: a stride below one
// descriptor (0 would divide by zero later) or more bytes than the block holds
// are refused, on the probe, on the read and on the re-read; so is a probe
// whose size, with the slack and the header, does not fit 32 bits.
TEST(memory_rows, UntrustworthyAnswersAreRefused)
{
    constexpr unsigned probe = 1, read = 2, reread = 3;  // GetMemoryMap calls
    constexpr int size_field = 0, stride_field = 3;      // its arguments
    const struct {
        unsigned nth;
        int field;  // argument index of GetMemoryMap to rewrite
        uint32_t value;
    } rows[] = {
        {probe, stride_field, 0},           {probe, stride_field, 39},   {read, stride_field, 0},
        {read, stride_field, 24},           {read, size_field, 0x10000}, {probe, size_field, 0xFFFFFFFF},
        {probe, size_field, wrapping_probe_size}, {reread, stride_field, 0},   {reread, stride_field, 39},
        {reread, size_field, 0x10000},
    };
    for (const auto& row : rows) {
        fake::firmware f;
        system_table_ptr = f.system_table();
        f.after_call(fake::service::GetMemoryMap, row.nth, [&row](const fake::call& c) {
            *reinterpret_cast<UINTN*>(uintptr_t(c.args[row.field])) = row.value;
        });
        memory_map_block* block = nullptr;
        EFI_STATUS status = fetch_memory_map(&block, true);
        if (row.nth == reread) {
            EXPECT_EQ(status, EFI_SUCCESS);
            status = refetch_memory_map(block);
            // The re-read leaves the published block as it is.
            EXPECT_EQ(f.configuration_table(MEMORY_MAP_TABLE_GUID), block);
            system_table_ptr->BootServices->InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, nullptr);
            free_pool(block);
        }
        EXPECT_EQ(status, EFI_LOAD_ERROR) << row.nth << " " << row.field << " " << std::hex << row.value;
        EXPECT_EQ(f.configuration_table(MEMORY_MAP_TABLE_GUID), nullptr);
        f.check_leaks();
        EXPECT_THAT(f.problems(), ::testing::IsEmpty());
    }
    system_table_ptr = nullptr;
}

// One byte below the wrap, the block takes the whole 32-bit range.
TEST_F(memory_test, TheLargestProbeAsksForTheWholeRange)
{
    fw.after_call(fake::service::GetMemoryMap, 1, [](const fake::call& c) {
        *reinterpret_cast<UINTN*>(uintptr_t(c.args[0])) = wrapping_probe_size - 1;
    });
    fw.fail_call(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    memory_map_block* block = nullptr;
    ASSERT_EQ(fetch_memory_map(&block, false), EFI_OUT_OF_RESOURCES);
    EXPECT_THAT(fw.calls_of(fake::service::AllocatePool)[0].args,
                ElementsAre(uint64_t(EfiLoaderData), 0xFFFFFFFFu, ::testing::_));
}

TEST_F(memory_test, RefetchReadsIntoTheSameBlock)
{
    memory_map_block* block = nullptr;
    ASSERT_EQ(fetch_memory_map(&block, false), EFI_SUCCESS);
    const uint32_t first_size = block->map_size;
    fw.add_memory(0xB0000000, 1, EfiBootServicesData);
    const unsigned pools = fw.count(fake::service::AllocatePool);
    EXPECT_EQ(refetch_memory_map(block), EFI_SUCCESS);
    // The new region takes one 48-byte descriptor out of the slack, so no new block is needed.
    EXPECT_EQ(block->map_size, first_size + 48);
    EXPECT_EQ(block->map_key, fw.map_key());
    EXPECT_EQ(fw.count(fake::service::AllocatePool), pools);
    free_pool(block);
}

TEST_F(memory_test, AllocatePagesBelow)
{
    const struct {
        uint32_t size, highest;
        uint64_t pages, limit;
    } rows[] = {
        {0x200000, 0xFFFFFFFF, 512, 0xFFFFFFFF},
        {0x1001, 0xFFFFFFFF, 2, 0xFFFFFFFF},
        {1, 0x30000000, 1, 0x2FFFFFFF},
        {4096, 0x30000FFF, 1, 0x30000FFF},
        {0xFFFFF000, 0xFFFFFFFF, 0xFFFFF, 0xFFFFFFFF},
    };
    for (const auto& row : rows) {
        const unsigned nth = fw.count(fake::service::AllocatePages) + 1;
        // The in-out address lives only during the call: its value is read there.
        std::vector<uint64_t> args;
        fw.before_call(fake::service::AllocatePages, nth, [&args](const fake::call& c) {
            args = c.args;
            args[3] = *reinterpret_cast<EFI_PHYSICAL_ADDRESS*>(uintptr_t(c.args[3]));
        });
        fw.fail_call(fake::service::AllocatePages, nth, EFI_NOT_FOUND);
        uint32_t address = 7;
        EXPECT_EQ(allocate_pages_below(row.size, &address, row.highest), EFI_NOT_FOUND);
        EXPECT_EQ(address, 7u);  // untouched on failure
        EXPECT_EQ(fw.count(fake::service::AllocatePages), nth);
        // The limit arrives as the in-out address.
        EXPECT_THAT(args, ElementsAre(uint64_t(AllocateMaxAddress), uint64_t(EfiLoaderData), row.pages, row.limit));
    }

    uint32_t address = 0;
    ASSERT_EQ(allocate_pages_below(0x1001, &address, 0xFFFFFFFF), EFI_SUCCESS);
    EXPECT_EQ(fw.page_type(address), EfiLoaderData);
    EXPECT_EQ(fw.pages_in_use(EfiLoaderData), 2u);
    release_pages(0x1001, address);
    EXPECT_EQ(fw.pages_in_use(), 0u);
}

// A size that rounds up past 32 bits would ask for a wrapped page count.
TEST_F(memory_test, SizesBeyondTheLastPageAreRefused)
{
    // The refusal must come before any firmware call. In 32 bits 0xFFFFF001 + 0xFFF wraps to 0,
    // which would ask for no pages; 0xFFFFF000 is the largest size that passes.
    const unsigned calls = unsigned(fw.calls().size());
    for (uint32_t size : {0xFFFFF001u, 0xFFFFFFFFu}) {
        uint32_t address = 7;
        EXPECT_EQ(allocate_pages_below(size, &address, 0xFFFFFFFF), EFI_INVALID_PARAMETER);
        EXPECT_EQ(address, 7u);
    }
    EXPECT_EQ(fw.calls().size(), calls);
}

TEST_F(memory_test, ReleasePages)
{
    uint32_t address = 0;
    ASSERT_EQ(allocate_pages_below(0x3000, &address, 0xFFFFFFFF), EFI_SUCCESS);
    // Size 0 is no page at all and never reaches the firmware.
    release_pages(0, address);
    EXPECT_EQ(fw.count(fake::service::FreePages), 0u);
    // Three pages go back in two parts: 1 byte rounds up to the first page, 0x1001 bytes to the
    // two behind it.
    release_pages(1, address);
    release_pages(0x1001, address + 0x1000);
    const auto frees = fw.calls_of(fake::service::FreePages);
    ASSERT_EQ(frees.size(), 2u);
    EXPECT_THAT(frees[0].args, ElementsAre(uint64_t(address), 1u));
    EXPECT_THAT(frees[1].args, ElementsAre(uint64_t(address) + 0x1000, 2u));
    EXPECT_EQ(fw.pages_in_use(), 0u);
}

}  // namespace
