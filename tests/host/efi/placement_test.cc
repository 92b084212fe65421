// Kernel placement: the reserve chosen from the start of the allocation, the
// walk over the firmware's map, and the copying variant.
#include <cstring>
#include <vector>

#include "efi/console.h"
#include "efi/figures.h"
#include "efi/placement.h"
#include "tests/host/efi/firmware_test.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using placement_test = chosen_map_test;

// With the figures used here this is 0x2200 pages (0x2200000 bytes): a 32 MiB reserve (0x2000000)
// plus 2 MiB of slack. The slack lets the reserve slide to a suitable base wherever the allocation
// starts.
constexpr uint32_t allocation_pages = KERNEL_ALLOCATION_SIZE / EFI_PAGE_SIZE;

TEST(placement_rows, ExamplesFromTheStartOfTheAllocation)
{
    // Plain TEST cases have no fixture, so the globals are reset by hand and system_table_ptr is
    // pointed at each row's own firmware inside the loop.
    reset_stub_globals();
    const struct {
        // The base is the lowest 2 MiB boundary whose address plus 0x3000 is not below a. So
        // 0x80003000 still gets base 0x80000000, which lies under the allocation itself, while
        // 0x80004000 is one page too late and moves on to 0x80200000.
        uint32_t a, kernel_base;
        // Head and tail around the reserve, adding up to 512 pages in every row. For a =
        // 0x80004000 the reserve is 0x80203000 to 0x82203000: 0x1FF pages go back below it and one
        // page above. An empty head, as for 0x80003000, must produce no call at all.
        std::vector<std::vector<uint64_t>> frees;  // FreePages(address, pages), in order
        bool moved;                                // the info line about the new base
    } rows[] = {
        {0x80000000, 0x80000000, {{0x80000000, 3}, {0x82003000, 509}}, false},
        {0x80003000, 0x80000000, {{0x82003000, 512}}, false},
        {0x80004000, 0x80200000, {{0x80004000, 511}, {0x82203000, 1}}, true},
        {0x801FF000, 0x80200000, {{0x801FF000, 4}, {0x82203000, 508}}, true},
    };
    for (const auto& row : rows) {
        fake::firmware f{fake::options{0, 48}};
        system_table_ptr = f.system_table();
        f.add_memory(row.a, allocation_pages, EfiConventionalMemory);
        uint32_t image_addr = 0, reserve_addr = 0, reserve_size = 0;
        ASSERT_EQ(reserve_kernel_region(&image_addr, &reserve_addr, &reserve_size), EFI_SUCCESS);
        // The image address is measured from the chosen base, not from the reserve. With the
        // offset of 0x8000 seen in the debug line below, it lies 0x5000 above the reserve's start.
        EXPECT_EQ(image_addr, row.kernel_base + KERNEL_OFFSET);
        EXPECT_EQ(reserve_addr, row.kernel_base + 0x3000);
        EXPECT_EQ(reserve_size, uint32_t(KERNEL_RESERVE_SIZE));
        std::vector<std::vector<uint64_t>> frees;
        for (const fake::call& c : f.calls_of(fake::service::FreePages))
            frees.push_back(c.args);
        EXPECT_EQ(frees, row.frees) << std::hex << row.a;
        // Only the reserve stays held.
        EXPECT_EQ(f.pages_in_use(EfiLoaderData), KERNEL_RESERVE_SIZE / EFI_PAGE_SIZE);
        EXPECT_EQ(f.page_type(reserve_addr), EfiLoaderData);
        EXPECT_EQ(f.page_type(reserve_addr + KERNEL_RESERVE_SIZE - 1), EfiLoaderData);
        // Together with the line before, this pins the end exactly: the last byte of the reserve
        // is held, and the next one already belongs to the freed tail.
        EXPECT_EQ(f.page_type(reserve_addr + KERNEL_RESERVE_SIZE), EfiConventionalMemory);

        char moved[128];
        std::snprintf(moved, sizeof moved, "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\r\n",
                      row.a, row.kernel_base);
        // The raw console text is compared here, so the line ends in CR LF; the cases that use
        // console_text() expect a bare LF.
        EXPECT_EQ(fake::utf8_of(f.console()), row.moved ? std::string(moved) : "");
        EXPECT_THAT(f.problems(), IsEmpty());
        f.hand_over_memory();
    }
    // The last firmware was destroyed with its loop iteration, so the global must not keep
    // pointing at its table.
    system_table_ptr = nullptr;
}

TEST_F(placement_test, DebugLineOnlyWithTheDebugThreshold)
{
    fw.add_memory(0x80000000, allocation_pages, EfiConventionalMemory);
    // A second region is needed because the first call keeps its reserve. Only 512 pages of the
    // first region are free afterwards, too few for another 0x2200, so the second call lands at
    // 0x90000000.
    fw.add_memory(0x90000000, allocation_pages, EfiConventionalMemory);
    uint32_t image_addr, reserve_addr, reserve_size;
    ASSERT_EQ(reserve_kernel_region(&image_addr, &reserve_addr, &reserve_size), EFI_SUCCESS);
    EXPECT_EQ(console_text(), "");
    log_threshold = LOG_THRESHOLD_DEBUG;
    ASSERT_EQ(reserve_kernel_region(&image_addr, &reserve_addr, &reserve_size), EFI_SUCCESS);
    EXPECT_EQ(console_text(), "EFI stub: DEBUG: image addr == 0x90008000, reserve_addr == 0x90003000\n");
    fw.hand_over_memory();
}

// Which descriptor the walk takes, and where in it.
TEST(placement_rows, TheWalk)
{
    reset_stub_globals();
    struct region {
        uint64_t start, pages;
        uint32_t type;
        // Carried separately from the type because conventional memory can still be unusable: the
        // hot-pluggable row differs from the fitting ones in this bit, not in its type.
        uint64_t attribute;
    };
    const struct {
        const char* what;
        std::vector<region> map;
        // All three narrow the fit. Size 0x2001 needs three pages and fails in a region of two;
        // alignment 16 acts as a whole page; a minimum of 0x82001000 fails for 0x1000000 bytes in
        // a region ending at 0x83000000, because the last possible start is 0x82000000.
        uint32_t size, alignment, minimum;
        EFI_STATUS status;
        // The upper limit is inclusive of the last byte below 4 GiB: 0xFFFFE000 plus 0x2000 ends
        // exactly at 0x100000000 and is accepted, while the same size from 0xFFFFF000 is not.
        // Refused rows expect 0, the value the variable starts with.
        uint32_t address;
    } rows[] = {
        {"exact fit", {{0x80000000, 0x2200, EfiConventionalMemory, EFI_MEMORY_WB}}, KERNEL_ALLOCATION_SIZE, 0x1000, 0,
         EFI_SUCCESS, 0x80000000},
        {"one page short", {{0x80000000, 0x21FF, EfiConventionalMemory, EFI_MEMORY_WB}}, KERNEL_ALLOCATION_SIZE,
         0x1000, 0, EFI_NOT_FOUND, 0},
        {"not conventional", {{0x80000000, 0x4000, EfiBootServicesData, EFI_MEMORY_WB}}, 0x1000, 0x1000, 0,
         EFI_NOT_FOUND, 0},
        {"hot-pluggable, however large",
         {{0x80000000, 0x40000, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE}},
         0x1000, 0x1000, 0, EFI_NOT_FOUND, 0},
        {"minimum inside the descriptor", {{0x80000000, 0x3000, EfiConventionalMemory, EFI_MEMORY_WB}}, 0x1000000,
         0x1000, 0x81000000, EFI_SUCCESS, 0x81000000},
        {"minimum too close to the real end", {{0x80000000, 0x3000, EfiConventionalMemory, EFI_MEMORY_WB}},
         0x1000000, 0x1000, 0x82001000, EFI_NOT_FOUND, 0},
        {"aligned up", {{0x80001000, 0x3000, EfiConventionalMemory, EFI_MEMORY_WB}}, 0x1000, 0x200000, 0,
         EFI_SUCCESS, 0x80200000},
        {"alignment below a page", {{0x80001000, 0x10, EfiConventionalMemory, EFI_MEMORY_WB}}, 0x1000, 16, 0,
         EFI_SUCCESS, 0x80001000},
        {"size rounded up to pages", {{0x80000000, 2, EfiConventionalMemory, EFI_MEMORY_WB}}, 0x2001, 0x1000, 0,
         EFI_NOT_FOUND, 0},
        {"map order, not address order",
         {{0xA0000000, 0x10000, EfiConventionalMemory, EFI_MEMORY_WB},
          {0x80000000, 0x10, EfiConventionalMemory, EFI_MEMORY_WB}},
         0x1000, 0x1000, 0, EFI_SUCCESS, 0xA0000000},
        // Addresses are 32 bits: a fit at or across 4 GiB is out of reach.
        {"at 4 GiB", {{0x100000000, 0x10000, EfiConventionalMemory, EFI_MEMORY_WB}}, 0x1000, 0x1000, 0,
         EFI_NOT_FOUND, 0},
        {"across 4 GiB", {{0xFFFFF000, 0x10, EfiConventionalMemory, EFI_MEMORY_WB}}, 0x2000, 0x1000, 0,
         EFI_NOT_FOUND, 0},
        {"just below 4 GiB", {{0xFFFFE000, 0x10, EfiConventionalMemory, EFI_MEMORY_WB}}, 0x2000, 0x1000, 0,
         EFI_SUCCESS, 0xFFFFE000},
        {"first below 4 GiB after one above",
         {{0x100000000, 0x10000, EfiConventionalMemory, EFI_MEMORY_WB},
          {0x40000000, 0x10, EfiConventionalMemory, EFI_MEMORY_WB}},
         0x1000, 0x1000, 0, EFI_SUCCESS, 0x40000000},
        // A size past the last whole page would ask for a wrapped page count.
        {"the largest size", {{0x1000, 0xFFFFF, EfiConventionalMemory, EFI_MEMORY_WB}}, 0xFFFFF000, 0x1000, 0,
         EFI_SUCCESS, 0x1000},
        {"a size whose pages wrap", {{0x1000, 0xFFFFF, EfiConventionalMemory, EFI_MEMORY_WB}}, 0xFFFFF001, 0x1000,
         0, EFI_INVALID_PARAMETER, 0},
    };
    for (const auto& row : rows) {
        fake::firmware f{fake::options{0, 40}};
        system_table_ptr = f.system_table();
        // Regions are added in the order the row lists them, which the map-order row depends on:
        // 0xA0000000 comes first there and wins over the lower address.
        for (const region& r : row.map)
            f.add_memory(r.start, r.pages, EFI_MEMORY_TYPE(r.type), r.attribute);
        uint32_t address = 0;
        EXPECT_EQ(alloc_lowest_above(row.size, row.alignment, &address, row.minimum), row.status) << row.what;
        EXPECT_EQ(address, row.address) << row.what;
        EXPECT_TRUE(f.pool().empty()) << row.what;  // the map block is freed in every case
        if (row.status == EFI_INVALID_PARAMETER)
            EXPECT_THAT(f.calls(), IsEmpty()) << row.what;  // refused before the map is read
        // The 32-bit sum cannot wrap in rows that get here: 0xFFFFF000 + 0xFFF is 0xFFFFFFFF. One
        // byte more would give 0 pages, and that row expects EFI_INVALID_PARAMETER instead.
        if (row.status == EFI_SUCCESS)
            EXPECT_EQ(f.pages_in_use(EfiLoaderData), (row.size + 0xFFF) / 0x1000) << row.what;
        EXPECT_THAT(f.problems(), IsEmpty()) << row.what;
        f.hand_over_memory();
    }
    system_table_ptr = nullptr;
}

TEST_F(placement_test, EveryRefusalGivesNotFound)
{
    fw.add_memory(0x80000000, 0x10, EfiConventionalMemory);
    fw.add_memory(0x90000000, 0x10, EfiConventionalMemory);
    fw.fail_calls_from(fake::service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    // A value that no allocation could return, so an output written on the way to a failure would
    // show.
    uint32_t address = 7;
    EXPECT_EQ(alloc_lowest_above(0x1000, 0x1000, &address, 0), EFI_NOT_FOUND);
    EXPECT_EQ(address, 7u);
    // One attempt per fitting descriptor: a refused allocation sends the walk on to the next one.
    // When the map runs out, the caller sees EFI_NOT_FOUND and not the firmware's own
    // EFI_OUT_OF_RESOURCES.
    EXPECT_EQ(fw.count(fake::service::AllocatePages), 2u);
}

TEST_F(placement_test, FailuresOfThePlacement)
{
    const struct {
        fake::service service;
        // Only the pool failure passes through unchanged; a map that can't be read becomes
        // EFI_LOAD_ERROR, and refused pages become EFI_NOT_FOUND.
        EFI_STATUS injected, returned;
    } rows[] = {
        {fake::service::GetMemoryMap, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
        {fake::service::AllocatePool, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        {fake::service::AllocatePages, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND},
    };
    fw.add_memory(0x80000000, allocation_pages, EfiConventionalMemory);
    for (const auto& row : rows) {
        // Call numbers run over the firmware's whole life and the rows share one firmware, so the
        // call to fail is the next one of that service, not number 1.
        fw.fail_call(row.service, fw.count(row.service) + 1, row.injected);
        fw.clear_console();
        uint32_t image_addr = 7, reserve_addr = 7, reserve_size = 7;
        EXPECT_EQ(reserve_kernel_region(&image_addr, &reserve_addr, &reserve_size), row.returned);
        EXPECT_EQ(console_text(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n");
        EXPECT_THAT(std::vector<uint32_t>({image_addr, reserve_addr, reserve_size}), ElementsAre(7, 7, 7));
        // This also keeps the rows independent: a page left behind by one would leave the region
        // too small for the next.
        EXPECT_EQ(fw.pages_in_use(), 0u);
    }
}

TEST_F(placement_test, FreePagesRefusalsDoNotFailThePlacement)
{
    fw.add_memory(0x80000000, allocation_pages, EfiConventionalMemory);
    fw.fail_calls_from(fake::service::FreePages, 1, EFI_DEVICE_ERROR);
    uint32_t image_addr, reserve_addr, reserve_size;
    EXPECT_EQ(reserve_kernel_region(&image_addr, &reserve_addr, &reserve_size), EFI_SUCCESS);
    // Base 0x80000000 has both a head of 3 pages and a tail of 509, and the refusal of the first
    // must not stop the attempt at the second.
    EXPECT_EQ(fw.count(fake::service::FreePages), 2u);
    EXPECT_EQ(fw.pages_in_use(), allocation_pages);  // those pages simply stay held
    fw.hand_over_memory();
}

using relocate_test = firmware_test;  // backed memory: the image is copied

TEST_F(relocate_test, CopiesToThePreferredAddressOrTheLowestFit)
{
    std::vector<uint8_t> image(0x1800);
    // The factor 7 is odd, so the bytes run through all 256 values before repeating, and a copy
    // shifted by a few bytes would not compare equal.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7);
    // Addresses travel as uint32_t, so the source buffer has to lie below 4 GiB for this
    // conversion to keep its whole address.
    const uint32_t old_address = uint32_t(uintptr_t(image.data()));
    const uint32_t preferred = uint32_t(fw.arena_start()) + 0x10000;

    // The argument works both ways: the source address goes in and the new address comes out, so
    // it is set again before the second call.
    uint32_t address = old_address;
    ASSERT_EQ(relocate_image(&address, 0x1800, 0x3000, preferred, 0x1000, 0), EFI_SUCCESS);
    EXPECT_EQ(address, preferred);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(uintptr_t(address)), image.data(), image.size()), 0);
    // The pages follow the allocation size of 0x3000, not the image's 0x1800 bytes, which would
    // need only two.
    EXPECT_EQ(fw.pages_in_use(EfiLoaderData), 3u);

    // The preferred place is taken now: the lowest fit above the minimum.
    address = old_address;
    // A minimum of preferred + 1 rules out the preferred address itself, and rounding it up to the
    // alignment of 0x10000 gives preferred + 0x10000. The first copy stays held, hence six pages
    // below.
    ASSERT_EQ(relocate_image(&address, 0x1800, 0x3000, preferred, 0x10000, preferred + 1), EFI_SUCCESS);
    EXPECT_EQ(address, preferred + 0x10000);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(uintptr_t(address)), image.data(), image.size()), 0);
    EXPECT_EQ(fw.pages_in_use(EfiLoaderData), 6u);
    fw.hand_over_memory();
}

TEST_F(relocate_test, Refusals)
{
    uint32_t address = 0x1000;
    const struct {
        uint32_t* address;
        // In turn: no address, an empty image, an image larger than its allocation, and a size
        // whose rounding up to pages would wrap past 32 bits.
        uint32_t image_size, allocation_size;
    } invalid[] = {{nullptr, 1, 1}, {&address, 0, 1}, {&address, 2, 1}, {&address, 0xFFFFF001, 0xFFFFF001}};
    for (const auto& row : invalid)
        EXPECT_EQ(relocate_image(row.address, row.image_size, row.allocation_size, 0, 0x1000, 0),
                  EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw.calls().empty());

    fw.fail_calls_from(fake::service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    // Both the preferred address and the fallback walk are refused. The source address 0x1000
    // names no buffer of this test, so nothing may be copied before an allocation has succeeded.
    EXPECT_EQ(relocate_image(&address, 1, 0x1000, 0x80000000, 0x1000, 0), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0x1000u);
    EXPECT_EQ(console_text(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\n");
}

}  // namespace
