// The exit from boot services: the runtime addresses, the callback on the
// final map, the one retry after a stale key, the virtual map, and what each
// failure leaves.
#include <cstring>
#include <utility>
#include <vector>

#include "efi/chosen.h"
#include "efi/exit.h"
#include "efi/guids.h"
#include "efi/options.h"
#include "lib/fdt/libfdt.h"
#include "tests/host/efi/firmware_test.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint64_t runtime_attribute = EFI_MEMORY_WB | EFI_MEMORY_RUNTIME;

// A map of `stride`-byte descriptors for assign_runtime_addresses.
struct map_bytes {
    uint32_t stride;
    std::vector<uint8_t> bytes;

    // The reference points into bytes, so the next add, which resizes the vector, can invalidate
    // it.
    EFI_MEMORY_DESCRIPTOR& at(size_t i) { return *reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(&bytes[i * stride]); }
    void add(uint64_t start, uint64_t pages, uint64_t attribute, uint32_t type = EfiRuntimeServicesData)
    {
        // With a stride of 48 the last 8 of the new bytes lie behind the descriptor and keep 0x5A,
        // so a copy of only the 40-byte structure would differ from its source.
        bytes.resize(bytes.size() + stride, 0x5A);
        EFI_MEMORY_DESCRIPTOR& d = at(bytes.size() / stride - 1);
        d = {};
        d.Type = type;
        d.PhysicalStart = start;
        // A marker that equals none of the expected addresses, so an entry left alone can be told
        // from one that was written.
        d.VirtualStart = 0x1234;
        d.NumberOfPages = pages;
        d.Attribute = attribute;
    }
};

using runtime_addresses_test = firmware_test;

// The rows expect each region at the next free address, rounded up to 2 MiB for the aligned
// regions of 2 and 4 MiB and to 64 KiB for the others. The 3 pages at 0x80203000 get 0x20200000
// plus their offset 0x3000 and end at 0x20206000, so the 4 MiB region after them moves up to
// 0x20400000.
TEST_F(runtime_addresses_test, AssignmentInMapOrder)
{
    const struct {
        uint64_t start, pages, virtual_start;
    } rows[] = {
        {0x80000000, 0x200, 0x20000000},  // 2 MiB-aligned and 2 MiB long
        {0x80203000, 3, 0x20203000},      // keeps its offset in its 64 KiB page
        {0x90000000, 0x400, 0x20400000},
        {0xA0000000, 0x100, 0x20800000},  // on 2 MiB but only 1 MiB long: 64 KiB rule
        {0xA0410000, 1, 0x20900000},
    };
    for (uint32_t stride : {40u, 48u}) {
        map_bytes map{stride, {}};
        map.add(0x40000000, 0x100, EFI_MEMORY_WB, EfiConventionalMemory);
        for (const auto& row : rows)
            map.add(row.start, row.pages, runtime_attribute);
        std::vector<uint8_t> runtime(map.bytes.size(), 0);
        uint32_t count = 99;
        ASSERT_EQ(assign_runtime_addresses(map.bytes.data(), uint32_t(map.bytes.size()), stride, runtime.data(),
                                           uint32_t(runtime.size()), &count),
                  EFI_SUCCESS);
        ASSERT_EQ(count, 5u);
        EXPECT_EQ(map.at(0).VirtualStart, 0x1234u);  // not a runtime region
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(map.at(i + 1).VirtualStart, rows[i].virtual_start) << i;
            // The whole descriptor, stride bytes, with its new address.
            EXPECT_EQ(std::memcmp(&runtime[i * stride], &map.bytes[(i + 1) * stride], stride), 0) << i;
        }
    }
}

// With the flag set, a runtime region's virtual address is its physical one. Nothing is copied, so
// a null runtime map of size 0 is accepted and the count is 0.
TEST_F(runtime_addresses_test, NovamapKeepsPhysicalAddressesAndCopiesNothing)
{
    novamap_flag = 1;
    map_bytes map{48, {}};
    map.add(0x80203000, 3, runtime_attribute);
    map.add(0x40000000, 1, EFI_MEMORY_WB, EfiConventionalMemory);
    uint32_t count = 99;
    EXPECT_EQ(assign_runtime_addresses(map.bytes.data(), uint32_t(map.bytes.size()), 48, nullptr, 0, &count),
              EFI_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(map.at(0).VirtualStart, 0x80203000u);
    EXPECT_EQ(map.at(1).VirtualStart, 0x1234u);
}

// More runtime descriptors than the runtime map was sized for stop the
// assignment instead of writing past it.
TEST_F(runtime_addresses_test, RuntimeMapFull)
{
    map_bytes map{40, {}};
    for (int i = 0; i < 3; ++i)
        map.add(0x80000000 + i * 0x10000, 1, runtime_attribute);
    // Room for two descriptors of 40 bytes and all but one byte of a third, the tightest case in
    // which the third must be refused.
    std::vector<uint8_t> runtime(2 * 40 + 39, 0xEE);
    uint32_t count;
    EXPECT_EQ(assign_runtime_addresses(map.bytes.data(), uint32_t(map.bytes.size()), 40, runtime.data(), 2 * 40 + 39,
                                       &count),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(runtime[2 * 40], 0xEE);  // nothing beyond the room
}

// ---- The exit itself -----------------------------------------------------------

// A tree whose "/chosen" holds the memory-map placeholders (or not).
std::vector<uint8_t> tree_with_chosen(bool chosen = true, int size_length = 4)
{
    // libfdt edits a tree in place and cannot enlarge its buffer, so the tree is created over all
    // 4096 bytes to leave room for the node and its properties.
    std::vector<uint8_t> tree(4096);
    fdt_create_empty_tree(tree.data(), int(tree.size()));
    if (chosen) {
        int node = fdt_add_subnode(tree.data(), 0, "chosen");
        // Placeholders give the properties their final lengths, so filling them in later moves
        // nothing in the tree. A size_length other than 4 makes a size placeholder that the
        // callback refuses.
        const uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        fdt_setprop(tree.data(), node, chosen_mmap_start, ones, 8);
        fdt_setprop(tree.data(), node, chosen_mmap_size, ones, size_length);
        fdt_setprop(tree.data(), node, chosen_mmap_desc_size, ones, 4);
        fdt_setprop(tree.data(), node, chosen_mmap_desc_ver, ones, 4);
    }
    return tree;
}

// Reads one 32-bit cell of a property, stored big-endian as in every device tree. In an 8-byte
// value word 0 is the upper half and word 1 the lower. The property must exist and hold the word
// asked for.
uint32_t chosen_word(const std::vector<uint8_t>& tree, const char* name, int word = 0)
{
    int len;
    const uint8_t* p = static_cast<const uint8_t*>(
        fdt_getprop(tree.data(), fdt_path_offset(tree.data(), "/chosen"), name, &len));
    p += 4 * word;
    return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Runs the exit on firmware with two runtime regions, the same as the first two rows of
// AssignmentInMapOrder, so their expected addresses are again 0x20000000 and 0x20203000.
class exit_test : public firmware_test {
protected:
    void SetUp() override
    {
        firmware_test::SetUp();
        fw.add_memory(0x80000000, 0x200, EfiRuntimeServicesCode, runtime_attribute);
        fw.add_memory(0x80203000, 3, EfiRuntimeServicesData, runtime_attribute);
    }

    // The exit as finish_boot drives it.
    EFI_STATUS exit(std::vector<uint8_t>& tree)
    {
        // The runtime map is allocated before the final map is read, since a later allocation
        // could make that map's key stale. The check is not fatal because ASSERT_EQ cannot be used
        // in a function that returns a value.
        EXPECT_EQ(alloc_runtime_map(&context.runtime_map, &context.runtime_map_size), EFI_SUCCESS);
        context.new_tree = tree.data();
        return exit_boot_services_with_retry(fw.image_handle(), &context, on_final_memory_map);
    }

    memory_map_block* published() const
    {
        return static_cast<memory_map_block*>(fw.configuration_table(MEMORY_MAP_TABLE_GUID));
    }

    exit_context context{};
};

TEST_F(exit_test, FirstTry)
{
    std::vector<uint8_t> tree = tree_with_chosen();
    ASSERT_EQ(exit(tree), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited());
    memory_map_block* block = published();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(context.map_block, block);
    // Unlike loader data, memory of this type is not free for general use once boot services end,
    // so the map stays intact for the next stage.
    EXPECT_EQ(fw.pool().at(uintptr_t(block)).type, EfiACPIReclaimMemory);
    // The start is a 64-bit value in two cells. It names the first descriptor, 24 bytes into the
    // block, and not the block itself.
    EXPECT_EQ(chosen_word(tree, "morva,uefi-mmap-start", 0), 0u);
    EXPECT_EQ(chosen_word(tree, "morva,uefi-mmap-start", 1), uint32_t(uintptr_t(block) + 24));
    EXPECT_EQ(chosen_word(tree, "morva,uefi-mmap-size"), block->map_size);
    EXPECT_EQ(chosen_word(tree, "morva,uefi-mmap-desc-size"), 48u);
    EXPECT_EQ(chosen_word(tree, "morva,uefi-mmap-desc-ver"), 1u);
    EXPECT_EQ(context.runtime_count, 2u);
    EXPECT_EQ(fw.count(fake::service::ExitBootServices), 1u);

    // SetVirtualAddressMap may be called only after boot services have ended, hence the order.
    set_runtime_virtual_map(&context);
    ASSERT_EQ(fw.virtual_map().size(), 2u);
    EXPECT_EQ(fw.virtual_map()[0].PhysicalStart, 0x80000000u);
    EXPECT_EQ(fw.virtual_map()[0].VirtualStart, 0x20000000u);
    EXPECT_EQ(fw.virtual_map()[1].VirtualStart, 0x20203000u);
    EXPECT_THAT(fw.calls_of(fake::service::SetVirtualAddressMap)[0].args,
                ElementsAre(2u * 48, 48u, 1u, uint64_t(uintptr_t(context.runtime_map))));
    fw.hand_over_memory();
}

// A stale key: the map is read again into the same block, the callback runs
// again, and the second call succeeds with the new key.
TEST_F(exit_test, StaleKeyOnce)
{
    fw.change_map_before_exit(1);
    std::vector<uint8_t> tree = tree_with_chosen();
    const unsigned pools = fw.count(fake::service::AllocatePool);
    uint32_t first_size = 0;
    // The third GetMemoryMap call is the exit's first full read. Its size is saved at once,
    // because the second read replaces it in the block.
    fw.after_call(fake::service::GetMemoryMap, 3, [&first_size](const fake::call& c) {
        first_size = *reinterpret_cast<UINTN*>(uintptr_t(c.args[0]));
    });
    ASSERT_EQ(exit(tree), EFI_SUCCESS);
    EXPECT_EQ(fw.count(fake::service::ExitBootServices), 2u);
    // An allocation between the tries could change the map again, so the second read has to fit in
    // the block's spare room.
    EXPECT_EQ(fw.count(fake::service::AllocatePool), pools + 2);  // runtime map and block, no more
    memory_map_block* block = published();
    const fake::call second = fw.calls_of(fake::service::ExitBootServices)[1];
    EXPECT_EQ(second.args[1], block->map_key);
    EXPECT_EQ(block->map_key, fw.map_key());
    EXPECT_EQ(chosen_word(tree, "morva,uefi-mmap-size"), block->map_size);  // the re-read map
    EXPECT_EQ(block->map_size, first_size + 48);  // one region more than at the first read
    EXPECT_THAT(fw.problems(), IsEmpty());
    fw.hand_over_memory();
}

// A runtime region that appears between the two reads: the runtime map and
// so SetVirtualAddressMap describe the re-read map, and the published map
// carries the same virtual addresses.
TEST_F(exit_test, StaleKeyAfterARuntimeRegionAppeared)
{
    fw.before_call(fake::service::ExitBootServices, 1, [this](const fake::call&) {
        fw.add_memory(0x90000000, 1, EfiRuntimeServicesData, runtime_attribute);
    });
    std::vector<uint8_t> tree = tree_with_chosen();
    ASSERT_EQ(exit(tree), EFI_SUCCESS);
    EXPECT_EQ(fw.count(fake::service::ExitBootServices), 2u);
    set_runtime_virtual_map(&context);
    EXPECT_THAT(fw.calls_of(fake::service::SetVirtualAddressMap)[0].args,
                ElementsAre(3u * 48, 48u, 1u, uint64_t(uintptr_t(context.runtime_map))));
    std::vector<std::pair<uint64_t, uint64_t>> given, published_runtime;  // physical and virtual starts
    for (const EFI_MEMORY_DESCRIPTOR& d : fw.virtual_map())
        given.push_back({d.PhysicalStart, d.VirtualStart});
    EXPECT_THAT(given, ElementsAre(std::pair<uint64_t, uint64_t>{0x80000000, 0x20000000},
                                   std::pair<uint64_t, uint64_t>{0x80203000, 0x20203000},
                                   std::pair<uint64_t, uint64_t>{0x90000000, 0x20210000}));
    memory_map_block* block = published();
    for (uint32_t offset = 0; offset < block->map_size; offset += block->desc_size) {
        const EFI_MEMORY_DESCRIPTOR& d = *block->descriptor(offset);
        if (d.Attribute & EFI_MEMORY_RUNTIME)
            published_runtime.push_back({d.PhysicalStart, d.VirtualStart});
    }
    EXPECT_EQ(published_runtime, given);
    fw.hand_over_memory();
}

// The map changes before both calls. The second refusal is final, and the status that a wrong key
// gives is passed on to the caller.
TEST_F(exit_test, StaleKeyTwiceEndsAfterTheSecondCall)
{
    fw.change_map_before_exit(2);
    std::vector<uint8_t> tree = tree_with_chosen();
    EXPECT_EQ(exit(tree), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.count(fake::service::ExitBootServices), 2u);
    // A flag and not a count: it is 1 after two calls.
    EXPECT_EQ(exit_boot_services_called, 1);
    EXPECT_NE(published(), nullptr);  // neither withdrawn nor freed
    fw.hand_over_memory();
}

// A failure before the first call of ExitBootServices withdraws the table and frees the block;
// from that call on both stay. Only a stale key leads to a second try, so a device error ends the
// exit after one call.
TEST(exit_rows, FailuresBeforeAndAfterTheFirstExitCall)
{
    const struct {
        const char* what;
        // Runs before the stub does anything, so call numbers count from a fresh firmware:
        // GetMemoryMap call 1 is the probe for the runtime map, 3 the first full read and 4 the
        // read after a stale key.
        std::function<void(fake::firmware&)> arrange;
        bool chosen;
        EFI_STATUS status;
        unsigned exit_calls;
        bool block_stays;
    } rows[] = {
        {"map not read", [](fake::firmware& f) { f.fail_call(fake::service::GetMemoryMap, 3, EFI_DEVICE_ERROR); },
         true, EFI_DEVICE_ERROR, 0, false},
        {"no /chosen", [](fake::firmware&) {}, false, EFI_LOAD_ERROR, 0, false},
        {"refused other than for the key",
         [](fake::firmware& f) { f.fail_call(fake::service::ExitBootServices, 1, EFI_DEVICE_ERROR); }, true,
         EFI_DEVICE_ERROR, 1, true},
        // The map grew by more than the block's slack between the tries.
        {"re-read too small", [](fake::firmware& f) { f.change_map_before_exit(1, 9); }, true,
         EFI_BUFFER_TOO_SMALL, 1, true},
        {"re-read fails",
         [](fake::firmware& f) {
             f.change_map_before_exit(1);
             f.fail_call(fake::service::GetMemoryMap, 4, EFI_DEVICE_ERROR);
         },
         true, EFI_DEVICE_ERROR, 1, true},
        {"second call refused",
         [](fake::firmware& f) {
             // A second exit call happens only if the first is refused for its key, so the map has
             // to change before the failure can be reached.
             f.change_map_before_exit(1);
             f.fail_call(fake::service::ExitBootServices, 2, EFI_DEVICE_ERROR);
         },
         true, EFI_DEVICE_ERROR, 2, true},
    };
    for (const auto& row : rows) {
        reset_stub_globals();
        fake::firmware f;
        system_table_ptr = f.system_table();
        row.arrange(f);
        exit_context c{};
        ASSERT_EQ(alloc_runtime_map(&c.runtime_map, &c.runtime_map_size), EFI_SUCCESS);
        std::vector<uint8_t> tree = tree_with_chosen(row.chosen);
        c.new_tree = tree.data();
        EXPECT_EQ(exit_boot_services_with_retry(f.image_handle(), &c, on_final_memory_map), row.status) << row.what;
        EXPECT_EQ(f.count(fake::service::ExitBootServices), row.exit_calls) << row.what;
        EXPECT_EQ(exit_boot_services_called, row.exit_calls != 0) << row.what;
        EXPECT_EQ(f.configuration_table(MEMORY_MAP_TABLE_GUID) != nullptr, row.block_stays) << row.what;
        EXPECT_EQ(f.pool().size(), row.block_stays ? 2u : 1u) << row.what;  // the runtime map is the caller's
        EXPECT_THAT(f.problems(), IsEmpty()) << row.what;
        f.hand_over_memory();
    }
    // The firmware it pointed to was local to the loop body and is gone.
    system_table_ptr = nullptr;
}

// The callback writes only into placeholders of the final length.
TEST_F(exit_test, PlaceholderOfAnotherLength)
{
    // The size placeholder has 8 bytes where 4 are needed. The callback refuses it before the exit
    // call, so the block is still taken back.
    std::vector<uint8_t> tree = tree_with_chosen(true, 8);
    EXPECT_EQ(exit(tree), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.count(fake::service::ExitBootServices), 0u);
    EXPECT_EQ(published(), nullptr);
    // Boot services never ended, so the runtime map can still be freed as pool memory.
    free_pool(context.runtime_map);
}

TEST_F(exit_test, RuntimeMapSizedByTheProbe)
{
    // The probe needs EFI_BUFFER_TOO_SMALL, the answer that carries the required size. Success is
    // therefore as much a failure as a device error, and the caller's pointer stays null.
    for (EFI_STATUS answer : {EFI_SUCCESS, EFI_DEVICE_ERROR}) {
        fw.fail_call(fake::service::GetMemoryMap, fw.count(fake::service::GetMemoryMap) + 1, answer);
        uint8_t* map = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(alloc_runtime_map(&map, &size), EFI_LOAD_ERROR);
        EXPECT_EQ(map, nullptr);
    }
    // Only the first allocation is set to fail, so the same request succeeds when it is repeated
    // below.
    fw.fail_call(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    uint8_t* map = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(alloc_runtime_map(&map, &size), EFI_OUT_OF_RESOURCES);
    ASSERT_EQ(alloc_runtime_map(&map, &size), EFI_SUCCESS);
    EXPECT_EQ(size, 3u * 48);  // the arena and the two runtime regions: no slack
    EXPECT_EQ(fw.pool().at(uintptr_t(map)).size, size);
    EXPECT_EQ(fw.pool().at(uintptr_t(map)).type, EfiLoaderData);
    free_pool(map);
}

// The runtime map grows past its probe when the final map holds more runtime
// regions than the probe saw: the callback fails before anything is written
// past it.
TEST_F(exit_test, MoreRuntimeRegionsThanTheProbeSaw)
{
    std::vector<uint8_t> tree = tree_with_chosen();
    // Allocated here and not through exit, because the new regions must appear between the probe
    // and the final read. The probe gave 144 bytes, room for three descriptors of 48; four runtime
    // regions need 192.
    ASSERT_EQ(alloc_runtime_map(&context.runtime_map, &context.runtime_map_size), EFI_SUCCESS);
    for (int i = 0; i < 2; ++i)
        fw.add_memory(0x90000000 + i * 0x20000, 1, EfiRuntimeServicesData, runtime_attribute);
    context.new_tree = tree.data();
    EXPECT_EQ(exit_boot_services_with_retry(fw.image_handle(), &context, on_final_memory_map), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.count(fake::service::ExitBootServices), 0u);
    free_pool(context.runtime_map);
}

// The callback has already put virtual addresses into the published map when the firmware refuses
// them. They are overwritten with all ones, so that a reader does not take them for addresses in
// force.
TEST_F(exit_test, VirtualMapRefused)
{
    fw.fail_call(fake::service::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
    std::vector<uint8_t> tree = tree_with_chosen();
    ASSERT_EQ(exit(tree), EFI_SUCCESS);
    set_runtime_virtual_map(&context);
    memory_map_block* block = published();
    for (uint32_t offset = 0; offset < block->map_size; offset += block->desc_size) {
        const EFI_MEMORY_DESCRIPTOR& d = *block->descriptor(offset);
        if (d.Attribute & EFI_MEMORY_RUNTIME)
            EXPECT_EQ(d.VirtualStart, ~uint64_t(0));
        else
            EXPECT_EQ(d.VirtualStart, 0u);  // as the firmware reported it
    }
    fw.hand_over_memory();
}

TEST(exit_rows, NoRuntimeRegionsStillSetTheMap)
{
    reset_stub_globals();
    fake::firmware f;
    system_table_ptr = f.system_table();
    exit_context c{};
    ASSERT_EQ(alloc_runtime_map(&c.runtime_map, &c.runtime_map_size), EFI_SUCCESS);
    std::vector<uint8_t> tree = tree_with_chosen();
    c.new_tree = tree.data();
    ASSERT_EQ(exit_boot_services_with_retry(f.image_handle(), &c, on_final_memory_map), EFI_SUCCESS);
    set_runtime_virtual_map(&c);
    ASSERT_EQ(f.count(fake::service::SetVirtualAddressMap), 1u);
    EXPECT_EQ(f.calls_of(fake::service::SetVirtualAddressMap)[0].args[0], 0u);
    EXPECT_THAT(f.problems(), IsEmpty());
    f.hand_over_memory();
    system_table_ptr = nullptr;
}

// The runtime map's copies carry the final map's stride, so SetVirtualAddressMap
// gets that stride, even when the probe reported another.
TEST_F(exit_test, VirtualMapNamesTheFinalStride)
{
    // Argument 3 points to the descriptor size. Only the probe reports 40; the final read reports
    // 48, the distance at which the two copies lie.
    fw.after_call(fake::service::GetMemoryMap, 1, [](const fake::call& c) {
        *reinterpret_cast<UINTN*>(uintptr_t(c.args[3])) = 40;
    });
    std::vector<uint8_t> tree = tree_with_chosen();
    ASSERT_EQ(exit(tree), EFI_SUCCESS);
    set_runtime_virtual_map(&context);
    EXPECT_THAT(fw.problems(), IsEmpty());
    EXPECT_EQ(fw.virtual_map().size(), 2u);
    fw.hand_over_memory();
}

}  // namespace
