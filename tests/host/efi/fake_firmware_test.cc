// The fake firmware itself: the later UEFI tests rely on its recording,
// failure injection, memory accounting and tables behaving like firmware.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "efi/guids.h"
#include "tests/host/efi/fake_firmware.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Exercises the fake through the same boot and runtime service tables that the stub would call,
// then compares the returned status with the fake's own accounting. The fixture builds a fresh
// 64-page firmware with 40-byte map descriptors for each of its tests, and fw comes first because
// bs and rt are read out of its system table. Reading problems() also marks them as read, so a
// test that provokes faults has to look at them before the fake is destroyed. Tests that need
// another memory layout, or need to watch a fake being destroyed, build their own instance.
struct fake_firmware_test : ::testing::Test {
    fake::firmware fw{fake::options{64, 40}};
    EFI_BOOT_SERVICES* bs = fw.system_table()->BootServices;
    EFI_RUNTIME_SERVICES* rt = fw.system_table()->RuntimeServices;
};

TEST_F(fake_firmware_test, SystemTable)
{
    EFI_SYSTEM_TABLE* st = fw.system_table();
    EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
    EXPECT_EQ(st->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
    EXPECT_EQ(st->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
    EXPECT_EQ(st->NumberOfTableEntries, 0u);

    // The fake installs the loaded image protocol on the image handle itself, so the lookup works
    // with no setup and yields the very object that loaded_image() exposes.
    void* image = nullptr;
    EXPECT_EQ(bs->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &image), EFI_SUCCESS);
    EXPECT_EQ(image, &fw.loaded_image());
    EXPECT_EQ(fw.loaded_image().SystemTable, st);
}

TEST_F(fake_firmware_test, RecordsCallsAndInjectsFailures)
{
    // The two rules combine by call number: calls 1 and 3 (10 and 30 bytes) succeed, call 2 runs
    // out of resources, and calls 4 and 5 report a device error.
    fw.fail_call(fake::service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
    fw.fail_calls_from(fake::service::AllocatePool, 4, EFI_DEVICE_ERROR);
    void* a = nullptr;
    // A marker value, neither null nor a real block, so that a write through the pointer by the
    // failing second call would show.
    void* b = reinterpret_cast<void*>(1);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 10, &a), EFI_SUCCESS);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 20, &b), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(b, reinterpret_cast<void*>(1));  // a failed call has no effect
    EXPECT_EQ(bs->AllocatePool(EfiACPIReclaimMemory, 30, &b), EFI_SUCCESS);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 40, &b), EFI_DEVICE_ERROR);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 50, &b), EFI_DEVICE_ERROR);

    const auto calls = fw.calls_of(fake::service::AllocatePool);
    ASSERT_EQ(calls.size(), 5u);
    // Index 2 is the third call. Its arguments are stored in parameter order: type, size, then the
    // address of b itself, not the block it received.
    EXPECT_THAT(calls[2].args, ElementsAre(uint64_t(EfiACPIReclaimMemory), uint64_t(30), uint64_t(uintptr_t(&b))));
    // Injected failures are counted and recorded like served calls, but only the two successes
    // leave a block in pool().
    EXPECT_EQ(fw.count(fake::service::AllocatePool), 5u);
    EXPECT_EQ(fw.pool().size(), 2u);
    EXPECT_EQ(fw.pool().at(uintptr_t(b)).type, EfiACPIReclaimMemory);

    EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
    EXPECT_THAT(fw.problems(), IsEmpty());
}

TEST_F(fake_firmware_test, PoolFaultsAreProblems)
{
    void* a = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 16, &a), EFI_SUCCESS);
    EXPECT_EQ(uintptr_t(a) % 8, 0u);
    // The last byte of the 16-byte block carries the fill pattern too, so code that relies on
    // zeroed pool memory meets garbage here.
    EXPECT_EQ(static_cast<uint8_t*>(a)[15], 0xAF);  // fresh pool memory is not zeroed
    EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
    // The address of a released block is not reused while the fake lives, so a second free cannot
    // hit a newer allocation by accident.
    EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);  // twice
    int local;
    EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 24, &a), EFI_SUCCESS);
    // Two bad frees and one leak give three problems in the order they happened. Type 2 in the
    // message is EfiLoaderData.
    fw.check_leaks();
    EXPECT_THAT(fw.problems(), ElementsAre(HasSubstr("not held"), HasSubstr("not held"),
                                           HasSubstr("24 bytes (type 2) was not freed")));
    // Returned only after the leak check has reported it. A valid free adds no problem, so nothing
    // is left unread when the fixture goes.
    bs->FreePool(a);
}

TEST_F(fake_firmware_test, Pages)
{
    const uint64_t start = fw.arena_start(), end = fw.arena_end();
    // The fixture leaves arena_alignment at its default of 2 MiB, although the arena itself is
    // only 256 KiB.
    EXPECT_EQ(start % (2 << 20), 0u);
    EXPECT_EQ(end - start, 64u * EFI_PAGE_SIZE);

    EFI_PHYSICAL_ADDRESS top = 0;
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 4, &top), EFI_SUCCESS);
    EXPECT_EQ(top, end - 4 * EFI_PAGE_SIZE);  // from the top down

    // The limit is the last byte the block may occupy, here the end of page 9, so two pages land
    // on pages 8 and 9. A limit one byte lower would exclude page 9.
    EFI_PHYSICAL_ADDRESS below = start + 10 * EFI_PAGE_SIZE - 1;
    ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, 2, &below), EFI_SUCCESS);
    EXPECT_EQ(below, start + 8 * EFI_PAGE_SIZE);

    // Page 9 is the second page of the block just placed, so a fixed request for it has to fail
    // even though the block starts at page 8.
    EFI_PHYSICAL_ADDRESS fixed = start + 9 * EFI_PAGE_SIZE;
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &fixed), EFI_NOT_FOUND);  // taken
    fixed = start;
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 3, &fixed), EFI_SUCCESS);
    EXPECT_EQ(fixed, start);
    // One page more than the whole arena, so it could not fit even with nothing allocated.
    EFI_PHYSICAL_ADDRESS huge = 0;
    EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 65, &huge), EFI_OUT_OF_RESOURCES);
    // 4 pages at the top, 2 below the limit and 3 at the start; the two failed requests add none.
    EXPECT_EQ(fw.pages_in_use(), 9u);
    EXPECT_EQ(fw.page_type(uintptr_t(below)), EfiACPIReclaimMemory);

    // Part of a block may be given back.
    EXPECT_EQ(bs->FreePages(start + EFI_PAGE_SIZE, 2), EFI_SUCCESS);
    // Pages 1 and 2 went back out of the block at pages 0 to 2, so page 0 stays held: 1 + 2 + 4 =
    // 7.
    EXPECT_EQ(fw.pages_in_use(), 7u);
    EXPECT_THAT(fw.problems(), IsEmpty());
    // Page 1 was released just above. Unlike a failed allocation, a bad free is also reported as a
    // problem.
    EXPECT_EQ(bs->FreePages(start + EFI_PAGE_SIZE, 1), EFI_NOT_FOUND);
    EXPECT_THAT(fw.problems(), ElementsAre(HasSubstr("not allocated")));

    fw.check_leaks();
    // The earlier problem stays in the list after being read, so the leak message is the last
    // entry, not the only one.
    EXPECT_THAT(fw.problems().back(), HasSubstr("7 pages were not freed"));
    bs->FreePages(start, 1);
    bs->FreePages(below, 2);
    bs->FreePages(top, 4);
    EXPECT_EQ(fw.pages_in_use(), 0u);
}

TEST_F(fake_firmware_test, MemoryMap)
{
    // Eight pages in the middle split the free arena in two, which makes three descriptors: 16
    // free, 8 loader data, 40 free.
    EFI_PHYSICAL_ADDRESS block = fw.arena_start() + 16 * EFI_PAGE_SIZE;
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 8, &block), EFI_SUCCESS);

    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    // The usual size query: with size 0 the call fails but still fills in the bytes needed (3 * 40
    // = 120) and the descriptor size.
    ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 3u * 40);
    EXPECT_EQ(descriptor_size, 40u);

    // The buffer is host memory, not pool memory from the fake, so providing it does not change
    // the map between the two calls.
    std::vector<uint8_t> buffer(size);
    auto* map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data());
    ASSERT_EQ(bs->GetMemoryMap(&size, map, &key, &descriptor_size, &version), EFI_SUCCESS);
    EXPECT_EQ(version, 1u);
    const struct {
        uint32_t type;
        uint64_t first_page, pages;
    } want[] = {{EfiConventionalMemory, 0, 16}, {EfiLoaderData, 16, 8}, {EfiConventionalMemory, 24, 40}};
    for (size_t i = 0; i < 3; ++i) {
        // Steps by the descriptor size that the firmware reported, not by sizeof, because firmware
        // may use larger descriptors than the struct.
        const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(buffer.data() + i * descriptor_size);
        EXPECT_EQ(d->Type, want[i].type);
        EXPECT_EQ(d->PhysicalStart, fw.arena_start() + want[i].first_page * EFI_PAGE_SIZE);
        EXPECT_EQ(d->NumberOfPages, want[i].pages);
    }

    // Freeing the block joins the three stretches into one 64-page descriptor and changes the key.
    // size still holds 120 from the last call, which is enough for the 40 bytes now needed.
    UINTN old_key = key;
    bs->FreePages(block, 8);
    ASSERT_EQ(bs->GetMemoryMap(&size, map, &key, &descriptor_size, &version), EFI_SUCCESS);
    EXPECT_EQ(size, 40u);
    EXPECT_NE(key, old_key);
}

TEST(fake_firmware_regions, ChosenRegionsInTheMap)
{
    fake::firmware fw2{fake::options{0, 48}};  // no arena
    // The region with the higher address is added first, so that a map sorted by address would
    // fail the order check below.
    fw2.add_memory(0x90000000, 0x400, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE);
    fw2.add_memory(0x80000000, 0x200, EfiRuntimeServicesData, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
    EFI_BOOT_SERVICES* bs2 = fw2.system_table()->BootServices;

    // Unbacked memory is handed out only at an address that the caller names.
    EFI_PHYSICAL_ADDRESS any = 0;
    EXPECT_EQ(bs2->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &any), EFI_OUT_OF_RESOURCES);
    // The second page of the region. Taking two pages there leaves one free page before them and
    // 0x3fd after, 0x400 in total.
    EFI_PHYSICAL_ADDRESS at = 0x90001000;
    EXPECT_EQ(bs2->AllocatePages(AllocateAddress, EfiLoaderData, 2, &at), EFI_SUCCESS);
    // This region was added as runtime data, not conventional memory, so its pages cannot be
    // allocated even by address.
    at = 0x80000000;
    EXPECT_EQ(bs2->AllocatePages(AllocateAddress, EfiLoaderData, 1, &at), EFI_NOT_FOUND);
    EXPECT_EQ(fw2.pages_in_use(EfiLoaderData), 2u);
    // The last byte of the two-page block: any address inside a page gives that page's type, not
    // just its start.
    EXPECT_EQ(fw2.page_type(0x90002fff), EfiLoaderData);
    EXPECT_EQ(fw2.page_type(0x80000000), EfiRuntimeServicesData);
    EXPECT_EQ(fw2.page_type(0x70000000), EfiMaxMemoryType);

    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    std::vector<uint8_t> buffer(10 * 48);
    size = buffer.size();
    ASSERT_EQ(bs2->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key,
                                &descriptor_size, &version),
              EFI_SUCCESS);
    // An arena of zero pages gets no descriptor. The four come from the first region split in
    // three plus the untouched second one.
    ASSERT_EQ(size, 4u * 48);  // in the order the regions were added
    const struct {
        uint32_t type;
        uint64_t start, pages, attribute;
    } want[] = {{EfiConventionalMemory, 0x90000000, 1, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE},
                {EfiLoaderData, 0x90001000, 2, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE},
                {EfiConventionalMemory, 0x90003000, 0x3fd, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE},
                {EfiRuntimeServicesData, 0x80000000, 0x200, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME}};
    for (size_t i = 0; i < 4; ++i) {
        const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(buffer.data() + i * 48);
        EXPECT_EQ(d->Type, want[i].type) << i;
        EXPECT_EQ(d->PhysicalStart, want[i].start) << i;
        EXPECT_EQ(d->NumberOfPages, want[i].pages) << i;
        // All three parts of the split region keep the attributes it was added with; an allocation
        // changes only the type.
        EXPECT_EQ(d->Attribute, want[i].attribute) << i;
    }
    EXPECT_EQ(bs2->FreePages(0x90001000, 2), EFI_SUCCESS);
    EXPECT_EQ(bs2->FreePages(0x80000000, 1), EFI_NOT_FOUND);  // the firmware's own
    // Just the free of the runtime page is reported. The refused allocations and the valid free
    // leave no problem.
    EXPECT_THAT(fw2.problems(), ElementsAre(HasSubstr("not allocated")));
}

TEST_F(fake_firmware_test, ExitBootServicesAndTheVirtualMap)
{
    fw.add_memory(0x80000000, 0x10, EfiRuntimeServicesCode, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
    // Makes the first ExitBootServices find a new one-page region, so the key read just before it
    // is already stale.
    fw.change_map_before_exit(1);
    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    std::vector<uint8_t> buffer(16 * 40);
    auto read_map = [&] {
        // GetMemoryMap overwrites size with the bytes it used, so the full capacity has to be set
        // again before each read.
        size = buffer.size();
        return bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key,
                                &descriptor_size, &version);
    };
    ASSERT_EQ(read_map(), EFI_SUCCESS);
    EXPECT_EQ(size, 2u * 40);
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);  // the map changed
    EXPECT_FALSE(fw.boot_services_exited());
    ASSERT_EQ(read_map(), EFI_SUCCESS);
    EXPECT_EQ(size, 3u * 40);
    // A wrong key and a null image handle are each refused without changing the map, so the key
    // from the second read still works for the final call.
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key + 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->ExitBootServices(nullptr, key), EFI_INVALID_PARAMETER);
    EXPECT_THAT(fw.problems(), IsEmpty());  // only these two services so far
    ASSERT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited());

    uint8_t runtime[40];
    // The runtime region is the second descriptor, after the arena and before the region that the
    // first exit attempt added.
    std::memcpy(runtime, buffer.data() + 40, 40);
    auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(runtime);
    ASSERT_EQ(d->PhysicalStart, 0x80000000u);
    d->VirtualStart = 0x20000000;
    // Passes a map of a single 40-byte descriptor, version 1. The fake keeps a copy, which the
    // checks below read back.
    EXPECT_EQ(fw.system_table()->RuntimeServices->SetVirtualAddressMap(40, 40, 1, d), EFI_SUCCESS);
    ASSERT_EQ(fw.virtual_map().size(), 1u);
    EXPECT_EQ(fw.virtual_map()[0].VirtualStart, 0x20000000u);
    EXPECT_THAT(fw.problems(), IsEmpty());
}

TEST_F(fake_firmware_test, BootServicesAfterExitAreProblems)
{
    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    fw.change_map_before_exit(1);
    std::vector<uint8_t> buffer(16 * 40);
    size = buffer.size();
    bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &descriptor_size,
                     &version);
    // The refused attempt already counts as the start of the exit: from here on, only GetMemoryMap
    // and ExitBootServices are allowed.
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);
    void* p = nullptr;
    bs->AllocatePool(EfiLoaderData, 8, &p);  // not allowed once the exit began
    EXPECT_THAT(fw.problems(), ElementsAre(HasSubstr("AllocatePool called after ExitBootServices was called")));
    bs->FreePool(p);
    // The first read shrank size, and its key is stale, so both are renewed before the second
    // attempt.
    size = buffer.size();
    bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &descriptor_size,
                     &version);
    ASSERT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_SUCCESS);
    // One problem for AllocatePool and one for FreePool. The second map read and the retried exit
    // add none.
    EXPECT_EQ(fw.problems().size(), 2u);
    uint8_t value = 0;
    UINTN value_size = 1;
    // Only the absence of a new problem matters here, so the status of the lookup is ignored.
    fw.system_table()->RuntimeServices->GetVariable(u"X", &EFI_GLOBAL_VARIABLE, nullptr, &value_size, &value);
    EXPECT_EQ(fw.problems().size(), 2u);  // runtime services stay
    // Allowed between a failed and a successful exit, GetMemoryMap becomes a fault too once the
    // exit has succeeded.
    bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
    EXPECT_THAT(fw.problems().back(), HasSubstr("GetMemoryMap called after ExitBootServices succeeded"));
}

// A fake that goes with problems nobody read fails the test, leaks
// included, so that no test can forget to look; problems a test has read
// are its own business.
void leak_a_block()
{
    // A local instance, so that its destructor runs, and fails the test, before the function
    // returns to the macro that expects the failure. No leak check is called here: the destructor
    // has to do it.
    fake::firmware f{fake::options{4, 40}};
    void* p = nullptr;
    f.system_table()->BootServices->AllocatePool(EfiLoaderData, 8, &p);
}

void free_what_was_never_given(bool read_the_problems)
{
    fake::firmware f{fake::options{4, 40}};
    // The leak check runs before the fault, so the destructor must notice a problem that was
    // reported after it.
    f.check_leaks();
    // The address of the fake itself is certain not to be a pool block.
    f.system_table()->BootServices->FreePool(&f);
    if (read_the_problems)
        EXPECT_THAT(f.problems(), ElementsAre(HasSubstr("not held")));
}

TEST(fake_firmware_rules, UnreadProblemsFailTheTest)
{
    // The macro swallows the expected failure and itself fails if there is none, or more than one.
    // The last call runs without it, so any failure there would fail this test directly.
    EXPECT_NONFATAL_FAILURE(leak_a_block(), "was not freed");
    EXPECT_NONFATAL_FAILURE(free_what_was_never_given(false), "not held");
    free_what_was_never_given(true);
}

TEST_F(fake_firmware_test, ConfigurationTables)
{
    // Only the addresses of these serve as table pointers; their values are never read.
    int firmware_tree, ours, replacement;
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, &firmware_tree);
    EXPECT_EQ(bs->InstallConfigurationTable(&MEMRESERVE_TABLE_GUID, &ours), EFI_SUCCESS);
    EFI_SYSTEM_TABLE* st = fw.system_table();
    ASSERT_EQ(st->NumberOfTableEntries, 2u);
    EXPECT_EQ(st->ConfigurationTable[1].VendorTable, &ours);

    // Installing under a GUID that is already present replaces the pointer in place, so the count
    // stays at 2.
    EXPECT_EQ(bs->InstallConfigurationTable(&MEMRESERVE_TABLE_GUID, &replacement), EFI_SUCCESS);
    EXPECT_EQ(fw.configuration_table(MEMRESERVE_TABLE_GUID), &replacement);
    EXPECT_EQ(st->NumberOfTableEntries, 2u);

    // A null table removes the entry. Removing it again finds nothing, and the firmware's own
    // table is left untouched.
    EXPECT_EQ(bs->InstallConfigurationTable(&MEMRESERVE_TABLE_GUID, nullptr), EFI_SUCCESS);
    EXPECT_EQ(bs->InstallConfigurationTable(&MEMRESERVE_TABLE_GUID, nullptr), EFI_NOT_FOUND);
    ASSERT_EQ(st->NumberOfTableEntries, 1u);
    EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &firmware_tree);
}

TEST_F(fake_firmware_test, Variables)
{
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
    uint8_t value[4] = {};
    UINTN size = 0;
    UINT32 attributes = 0;
    // Same name, other vendor: a variable is identified by both, so this is not found rather than
    // too small.
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &MOK_VARIABLE_VENDOR_GUID, nullptr, &size, value), EFI_NOT_FOUND);
    // The failed call stores the needed size, 1, in size, and the next call relies on that to
    // succeed.
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &size, value), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, value), EFI_SUCCESS);
    EXPECT_EQ(value[0], 1);
    EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);

    // Writing no data deletes the variable, so repeating the call reports that there is none.
    EXPECT_EQ(rt->SetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, 0, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.find_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE), nullptr);
    EXPECT_EQ(rt->SetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, 0, 0, nullptr), EFI_NOT_FOUND);
}

TEST_F(fake_firmware_test, HandlesAndProtocols)
{
    // Each device sits on its own handle. The fake holds devices by pointer, so first stays valid
    // when the second is added.
    fake::tcg2_device& first = fw.add_tcg2();
    fake::tcg2_device& second = fw.add_tcg2();

    UINTN size = 0;
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_TCG2_PROTOCOL_GUID, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
    EFI_HANDLE handles[2];
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_TCG2_PROTOCOL_GUID, nullptr, &size, handles), EFI_SUCCESS);
    void* interface = nullptr;
    // Handles come back in the order they were added, so index 1 belongs to second.
    EXPECT_EQ(bs->HandleProtocol(handles[1], &EFI_TCG2_PROTOCOL_GUID, &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, &second.protocol);
    // The handle is valid but does not carry this protocol, which gives a different status from a
    // search that finds no handle at all.
    EXPECT_EQ(bs->HandleProtocol(handles[1], &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface), EFI_UNSUPPORTED);

    // With several instances to choose from, the one added first is returned.
    EXPECT_EQ(bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, &first.protocol);
    interface = reinterpret_cast<void*>(1);
    EXPECT_EQ(bs->LocateProtocol(&EFI_PCI_IO_PROTOCOL_GUID, nullptr, &interface), EFI_NOT_FOUND);
    EXPECT_EQ(interface, reinterpret_cast<void*>(1));  // left as it was
    // Back to 0 after the earlier query. With no matching handle the answer is not found, not a
    // request for a larger buffer.
    size = 0;
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr), EFI_NOT_FOUND);
}

}  // namespace
