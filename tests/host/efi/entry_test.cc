// The EFI entry and the boot sequence: statuses and messages of each step,
// the whole road on the fake firmware, and a sweep that fails every firmware
// call of the road in turn.
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "boot/layout.h"
#include "efi/cpu_state.h"
#include "efi/entry.h"
#include "efi/exit.h"
#include "efi/figures.h"
#include "efi/framebuffer_info.h"
#include "efi/guids.h"
#include "efi/initrd.h"
#include "efi/options.h"
#include "efi/services.h"
#include "lib/fdt/libfdt.h"
#include "tests/host/efi/fake_device_paths.h"
#include "tests/host/efi/fake_devices.h"
#include "tests/host/efi/fake_files.h"
#include "tests/host/efi/fake_rng.h"
#include "tests/host/efi/fake_tcg2_log.h"
#include "tests/host/efi/firmware_test.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The fixture's tests share one firmware, fw, for a whole test. The entry_rows tests instead build
// a new firmware for each boot, because calls, tables and console text pile up in it and a second
// boot would be counted together with the first.
class entry_test : public firmware_test {
protected:
    // Faults, graphics outputs and processor values have to be set before this call, since it runs
    // the road to its end. The result tells a handoff from a failure status.
    fake::road_result boot(std::u16string_view options = u"console=ttyAMA0")
    {
        fw.set_load_options(options);
        return fake::run_uefi_entry(fw.image_handle(), fw.system_table());
    }

    // A table that was withdrawn and one that was never installed look the same here, as both give
    // a null pointer. Tests that must tell them apart search the recorded calls instead.
    bool installed(const EFI_GUID& guid) const { return fw.configuration_table(guid) != nullptr; }
};

using call_match = std::function<bool(const fake::call&)>;

call_match of(fake::service s)
{
    return [s](const fake::call& c) { return c.what == s; };
}

// InstallConfigurationTable of the GUID, with a table or withdrawing it.
call_match table_call(const EFI_GUID& guid, bool install)
{
    // The GUID is captured by reference, so it has to outlive the matcher.
    return [&guid, install](const fake::call& c) {
        // args[0] is the recorded address of the caller's GUID and is read only when the matcher
        // runs, after the boot, so that address must still be valid then. args[1] is the table
        // pointer, where zero means a withdrawal.
        return c.what == fake::service::InstallConfigurationTable && (c.args[1] != 0) == install &&
               std::memcmp(reinterpret_cast<const void*>(uintptr_t(c.args[0])), &guid, sizeof guid) == 0;
    };
}

call_match installs(const EFI_GUID& guid) { return table_call(guid, true); }
call_match withdraws(const EFI_GUID& guid) { return table_call(guid, false); }

// args[2] is a page count, so bytes should be a whole number of pages: the division drops a
// remainder, and 8192 bytes match a call for 2 pages of 4096.
call_match allocates_pages(uint32_t bytes)
{
    return [bytes](const fake::call& c) {
        return c.what == fake::service::AllocatePages && c.args[2] == bytes / EFI_PAGE_SIZE;
    };
}

// Events are told apart by the length of the hashed data alone, so a road searched with this needs
// measurements of different sizes.
call_match measures(uint32_t bytes)
{
    return [bytes](const fake::call& c) { return c.what == fake::service::HashLogExtendEvent && c.args[3] == bytes; };
}

TEST_F(entry_test, TheWholeRoad)
{
    const fake::road_result r = boot(u"console=ttyAMA0 root=/dev/vda");
    ASSERT_TRUE(r.handoff.reached);
    EXPECT_EQ(r.handoff.destination % KERNEL_BASE_ALIGN, uint32_t(KERNEL_OFFSET));
    // The reserve holds the destination and the boot core's page table below it.
    EXPECT_EQ(fw.page_type(r.handoff.destination - SECTION_TABLE_SIZE), EfiLoaderData);
    // The last byte of the room is tested, not the one after it, which may already belong to
    // another page.
    EXPECT_EQ(fw.page_type(r.handoff.destination + KERNEL_ROOM - 1), EfiLoaderData);
    // The total is exact: the kernel reserve and the tree buffer are the only loader-data pages
    // left, so any further page allocation of that type that is not given back breaks this sum.
    EXPECT_EQ(fw.pages_in_use(EfiLoaderData), (KERNEL_RESERVE_SIZE + NEW_TREE_BUFFER_SIZE) / EFI_PAGE_SIZE);
    const void* tree = reinterpret_cast<const void*>(uintptr_t(r.handoff.tree));
    int len;
    // If /chosen is missing, fdt_path_offset returns a negative offset and fdt_getprop then
    // returns null. The string comparison reports that as a failure rather than reading through
    // it.
    EXPECT_STREQ(static_cast<const char*>(fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), "bootargs", &len)),
                 "console=ttyAMA0 root=/dev/vda");
    EXPECT_TRUE(installed(CPU_STATE_TABLE_GUID));
    EXPECT_TRUE(installed(MEMRESERVE_TABLE_GUID));
    EXPECT_TRUE(installed(MEMORY_MAP_TABLE_GUID));
    const auto* reserve = static_cast<const memreserve_entry*>(fw.configuration_table(MEMRESERVE_TABLE_GUID));
    EXPECT_EQ(reserve->size, 0u);
    EXPECT_EQ(reserve->count, 0u);
    EXPECT_EQ(reserve->next, 0u);
    // The entry must be a pool block of its own: at() throws if the table's address is not the
    // start of one.
    EXPECT_EQ(fw.pool().at(uintptr_t(reserve)).type, EfiLoaderData);
    // The whole text is compared, so an additional, missing or reordered message fails the test,
    // and so does a debug line printed without efi=debug.
    EXPECT_EQ(console_text(), "EFI stub: Booting Morva Kernel...\n"
                              "EFI stub: Entering in SVC mode with MMU enabled\n"
                              "EFI stub: Generating empty DTB\n"
                              "EFI stub: Exiting boot services...\n");
    EXPECT_TRUE(fw.boot_services_exited());
    // A boot that reaches the handoff leaves memory held for the kernel, so its test ends with
    // this call. EarlyFailures, where nothing may stay held, uses check_leaks instead.
    fw.hand_over_memory();
}

TEST_F(entry_test, QuietAndDebug)
{
    EXPECT_TRUE(boot(u"quiet").handoff.reached);
    EXPECT_EQ(console_text(), "");
    fw.hand_over_memory();
}

TEST(entry_rows, DebugShowsThePlacement)
{
    reset_stub_globals();
    // The processor values are a global that LpaeRefusalGivesEverythingBack changes, so a test
    // without the fixture puts the defaults back before it boots.
    fake::cpu = {};
    fake::firmware f;
    f.set_load_options(u"efi=debug");
    ASSERT_TRUE(fake::run_uefi_entry(f.image_handle(), f.system_table()).handoff.reached);
    // Only the start of the line is matched, because the address after it depends on where the
    // image was loaded.
    EXPECT_THAT(fake::utf8_of(f.console()), HasSubstr("EFI stub: DEBUG: image addr == 0x"));
    f.hand_over_memory();
    // The global still points to the system table of f, which is destroyed at the end of this
    // test.
    system_table_ptr = nullptr;
}

TEST_F(entry_test, WrongSignatureCallsNothing)
{
    EFI_SYSTEM_TABLE copy = *fw.system_table();
    // Flipping one bit gives a wrong signature whatever the right value is, and doing it in a copy
    // leaves the firmware's own table intact.
    copy.Hdr.Signature ^= 1;
    const fake::road_result r = fake::run_uefi_entry(fw.image_handle(), &copy);
    EXPECT_EQ(r.status, EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw.calls().empty());
    EXPECT_EQ(system_table_ptr, &copy);  // stored first
    // copy is a local, so the global must stop pointing to it before the test returns.
    system_table_ptr = fw.system_table();
}

TEST(entry_rows, EarlyFailures)
{
    fake::cpu = {};
    // nth counts from 1 and separately for each service. injected is what the firmware call
    // returns and returned is what the entry makes of it: most rows pass the status on, while the
    // placement turns EFI_DEVICE_ERROR into EFI_LOAD_ERROR.
    const struct {
        const char* what;
        std::u16string_view options;
        fake::service service;
        unsigned nth;
        EFI_STATUS injected, returned;
        const char* messages;
    } rows[] = {
        {"loaded image", u"x", fake::service::HandleProtocol, 1, EFI_UNSUPPORTED, EFI_UNSUPPORTED,
         "EFI stub: ERROR: Failed to get loaded image protocol\n"},
        {"command line", u"x", fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n"},
        {"option parser's copy", u"x", fake::service::AllocatePool, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to parse options\n"},
        // The empty line itself is then not parsed.
        {"built-in default's copy", u"", fake::service::AllocatePool, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to parse options\n"},
        {"placement", u"x", fake::service::GetMemoryMap, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR,
         "EFI stub: Booting Morva Kernel...\n"
         "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n"
         "EFI stub: ERROR: Failed to relocate kernel\n"},
        {"processor record", u"x", fake::service::AllocatePool, 4, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
         "EFI stub: Booting Morva Kernel...\n"
         "EFI stub: Entering in SVC mode with MMU enabled\n"
         "EFI stub: ERROR: allocate_pool() failed\n"},
    };
    for (const auto& row : rows) {
        // Parsed options and the system table pointer are globals, so without this a row would
        // start with what the previous boot left.
        reset_stub_globals();
        fake::firmware f;
        f.set_load_options(row.options);
        f.fail_call(row.service, row.nth, row.injected);
        const fake::road_result r = fake::run_uefi_entry(f.image_handle(), f.system_table());
        EXPECT_FALSE(r.handoff.reached) << row.what;
        EXPECT_EQ(r.status, row.returned) << row.what;
        EXPECT_EQ(console_text(f), row.messages) << row.what;
        // The failure ends the road: nothing is allocated after it.
        const std::vector<fake::call>& calls = f.calls();
        // The predicate finds the nth call of the service: && evaluates the count only for calls
        // of that service, so with nth 2 the first AllocatePool gives 1 and the search goes on,
        // and the second gives 2 and ends it. seen is captured by reference because find_if may
        // copy the predicate.
        unsigned seen = 0;
        const auto failed = std::find_if(calls.begin(), calls.end(), [&](const fake::call& c) {
            return c.what == row.service && ++seen == row.nth;
        });
        // The fault must really have been met; this also keeps failed + 1 below within the vector.
        ASSERT_NE(failed, calls.end()) << row.what;
        // Only new allocations are refused here. Calls that free memory or print the error are
        // expected after a failure.
        for (auto c = failed + 1; c != calls.end(); ++c)
            EXPECT_TRUE(c->what != fake::service::AllocatePool && c->what != fake::service::AllocatePages)
                << row.what << ": " << fake::service_name(c->what) << " after the failure";
        // This has to come before the look at problems(), so that leaks are among the problems
        // found.
        f.check_leaks();
        EXPECT_THAT(f.problems(), IsEmpty()) << row.what;
    }
    system_table_ptr = nullptr;
}

TEST_F(entry_test, LpaeRefusalGivesEverythingBack)
{
    fake::cpu.id_mmfr0 = 0x10201104;
    const fake::road_result r = boot();
    EXPECT_EQ(r.status, EFI_UNSUPPORTED);
    EXPECT_FALSE(installed(CPU_STATE_TABLE_GUID));
    EXPECT_THAT(console_text(), HasSubstr("EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n"));
}

// An empty line parses the built-in default first, then the line itself.
TEST(entry_rows, EmptyLoadOptions)
{
    fake::cpu = {};
    // The two forms of an empty line are no load options at all and a single UTF-16 NUL. The NUL
    // needs its explicit length of 1, since a view made from the literal alone would stop before
    // it and equal the first form.
    for (std::u16string_view options : {std::u16string_view(), std::u16string_view(u"\0", 1)}) {
        reset_stub_globals();
        fake::firmware f;
        f.set_load_options(options);
        ASSERT_TRUE(fake::run_uefi_entry(f.image_handle(), f.system_table()).handoff.reached);
        // The line, two parser copies, the processor record, the reservation entry...
        const auto pools = f.calls_of(fake::service::AllocatePool);
        // This guards the three index operations below. It is a lower bound because later steps
        // allocate from the pool too.
        ASSERT_GE(pools.size(), 3u);
        // args[1] is the size in bytes. An empty string needs one byte for its terminator, so 1 in
        // all three calls shows that the line and the built-in default are both empty.
        EXPECT_EQ(pools[0].args[1], 1u);  // the empty line
        EXPECT_EQ(pools[1].args[1], 1u);  // the default's copy
        EXPECT_EQ(pools[2].args[1], 1u);  // the line's copy
        f.hand_over_memory();
    }
    system_table_ptr = nullptr;
}

TEST(entry_rows, RuntimePropertiesTable)
{
    fake::cpu = {};
    // Without the table, remapping counts as supported. 0x1b0 and 0x130 differ only in bit 0x80,
    // so that bit alone decides the third and fourth rows; efi=novamap wins even where the bit is
    // set.
    const struct {
        bool table;
        uint32_t supported;
        const char16_t* options;
        bool remapped;
    } rows[] = {
        {false, 0, u"", true},
        {false, 0, u"efi=novamap", false},
        {true, 0x1b0, u"", true},
        {true, 0x130, u"", false},  // cannot remap
        {true, 0x1b0, u"efi=novamap", false},
    };
    for (const auto& row : rows) {
        reset_stub_globals();
        fake::firmware f;
        // The region carries EFI_MEMORY_RUNTIME, so there is something to give a virtual address
        // to.
        f.add_memory(0x80000000, 16, EfiRuntimeServicesData, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
        // The 8 is the table's own length: two 16-bit fields and one 32-bit field. The table is
        // handed over by address and so has to live until the row's boot is over.
        EFI_RT_PROPERTIES_TABLE properties{1, 8, row.supported};
        if (row.table)
            f.add_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID, &properties);
        f.set_load_options(row.options);
        ASSERT_TRUE(fake::run_uefi_entry(f.image_handle(), f.system_table()).handoff.reached);
        EXPECT_EQ(f.count(fake::service::SetVirtualAddressMap), row.remapped ? 1u : 0u);
        // The flag ends up set whether the option or the properties table ruled the remap out, so
        // later code needs to look only at the flag.
        EXPECT_EQ(novamap_flag, !row.remapped);
        f.hand_over_memory();
    }
    system_table_ptr = nullptr;
}

TEST(entry_rows, ReservationEntryFailuresDoNotStopTheBoot)
{
    fake::cpu = {};
    // The second InstallConfigurationTable is the reservation entry's, as the processor record is
    // installed first. In that row the entry is already allocated and has to be freed again.
    const struct {
        fake::service service;
        unsigned nth;
        const char* message;
    } rows[] = {
        {fake::service::AllocatePool, 5, "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n"},
        {fake::service::InstallConfigurationTable, 2, "EFI stub: ERROR: Failed to install memreserve config table!\r\n"},
    };
    for (const auto& row : rows) {
        reset_stub_globals();
        fake::firmware f;
        f.set_load_options(u"x");
        f.fail_call(row.service, row.nth, EFI_OUT_OF_RESOURCES);
        ASSERT_TRUE(fake::run_uefi_entry(f.image_handle(), f.system_table()).handoff.reached);
        EXPECT_THAT(fake::utf8_of(f.console()), HasSubstr(row.message));
        EXPECT_EQ(f.configuration_table(MEMRESERVE_TABLE_GUID), nullptr);
        // The processor record and the reservation entry are both 16-byte blocks, so an entry that
        // was kept would make the count 2.
        unsigned records = 0;
        for (const auto& [address, block] : f.pool())
            records += block.size == 16;
        EXPECT_EQ(records, 1u) << "only the processor record, no reservation entry";
        f.hand_over_memory();
    }
    system_table_ptr = nullptr;
}

// A failure of the last step: the reserve is given back, while the processor
// record and the reservation entry stay installed.
TEST_F(entry_test, FailureAfterThePlacement)
{
    // The first AllocatePages call is the kernel placement, which has to succeed for this test to
    // reach the tree buffer.
    fw.fail_call(fake::service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);  // the tree buffer
    const fake::road_result r = boot();
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.pages_in_use(), 0u);
    EXPECT_TRUE(installed(CPU_STATE_TABLE_GUID));
    EXPECT_TRUE(installed(MEMRESERVE_TABLE_GUID));
    EXPECT_FALSE(installed(MEMORY_MAP_TABLE_GUID));
    // Just the two installed records may remain, so the command line and other working buffers
    // must have been freed by now.
    EXPECT_EQ(fw.pool().size(), 2u);
    fw.hand_over_memory();
}

// The framebuffer description stays with a boot that goes on, and goes with
// one that fails before the exit.
TEST_F(entry_test, GraphicsStep)
{
    // The output starts in mode 1, 800 by 600, and the option asks for mode 0. A width of 640
    // therefore proves that the mode was switched and that the description was taken afterwards.
    fw.add_graphics_output({fake::mode_of(640, 480), fake::mode_of(800, 600)}, 1, true);
    ASSERT_TRUE(boot(u"video=efifb:mode=0").handoff.reached);
    const auto* table = static_cast<const framebuffer_info*>(fw.configuration_table(FRAMEBUFFER_INFO_TABLE_GUID));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->width, 640u);
    // 640 pixels of 4 bytes each make 2560 bytes a line.
    EXPECT_EQ(table->line_length, 2560u);
    EXPECT_EQ(fw.pool().at(uintptr_t(table)).type, EfiACPIReclaimMemory);
    fw.hand_over_memory();
}

TEST(entry_rows, GraphicsTableWithdrawnWhenTheBootFails)
{
    case_firmware stub;
    stub.fw.add_graphics_output({fake::mode_of(640, 480)}, 0, true);
    stub.fw.set_load_options(u"x");
    stub.fw.fail_call(fake::service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);  // the tree buffer
    EXPECT_EQ(fake::run_uefi_entry(stub.fw.image_handle(), stub.fw.system_table()).status, EFI_LOAD_ERROR);
    EXPECT_EQ(stub.fw.configuration_table(FRAMEBUFFER_INFO_TABLE_GUID), nullptr);
    stub.fw.hand_over_memory();  // the processor record and the reservation entry stay
}

// An output that cannot be described (block transfers only): its record is
// withdrawn and freed before the initial RAM disk is looked for, and a boot
// that fails later does not free it again.
TEST(entry_rows, GraphicsTableWithdrawnWhenTheSetUpFails)
{
    for (bool boot_fails : {false, true}) {
        SCOPED_TRACE(boot_fails ? "the boot fails later" : "the boot goes on");
        case_firmware stub;
        stub.fw.add_graphics_output({fake::mode_of(1280, 800, PixelBltOnly)}, 0, true);
        stub.fw.set_load_options(u"x");
        if (boot_fails)
            stub.fw.fail_call(fake::service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);  // the tree buffer
        const fake::road_result r = fake::run_uefi_entry(stub.fw.image_handle(), stub.fw.system_table());
        EXPECT_EQ(r.handoff.reached, !boot_fails);
        EXPECT_EQ(stub.fw.configuration_table(FRAMEBUFFER_INFO_TABLE_GUID), nullptr);
        const std::vector<fake::call>& calls = stub.fw.calls();
        const auto installed = std::find_if(calls.begin(), calls.end(), installs(FRAMEBUFFER_INFO_TABLE_GUID));
        // The record must have been installed at first, otherwise the checks below would prove
        // nothing; its address is also read from this call.
        ASSERT_NE(installed, calls.end());
        EXPECT_EQ(stub.fw.pool().count(uintptr_t(installed->args[1])), 0u) << "the record is freed";
        // Exactly one withdrawal is allowed: when the boot fails later, the clean-up at the end
        // must notice that the record is already gone.
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), withdraws(FRAMEBUFFER_INFO_TABLE_GUID)), 1);
        // Both iterators run over the same vector, so the smaller one is the earlier call.
        EXPECT_LT(std::find_if(calls.begin(), calls.end(), withdraws(FRAMEBUFFER_INFO_TABLE_GUID)),
                  std::find_if(calls.begin(), calls.end(), of(fake::service::LocateDevicePath)));
        stub.fw.hand_over_memory();
    }
}

TEST(entry_rows, BusMastersStoppedOnlyWhenAsked)
{
    for (bool asked : {false, true}) {
        case_firmware stub;
        fake::pci_device& bridge = stub.fw.add_pci_device(0, 0x0604, 0x0007);
        fake::pci_device& behind = stub.fw.add_pci_device(1, 0x0200, 0x0006);
        stub.fw.set_load_options(asked ? u"efi=disable_early_pci_dma" : u"x");
        ASSERT_TRUE(fake::run_uefi_entry(stub.fw.image_handle(), stub.fw.system_table()).handoff.reached);
        // Only the bus master bit, 0x0004, of the command register at offset 0x04 is cleared:
        // 0x0007 becomes 0x0003, and the bridge keeps its I/O and memory decoding. The device
        // behind it is instead checked for having been disconnected.
        EXPECT_EQ(bridge.config_word(0x04), asked ? 0x0003 : 0x0007);
        EXPECT_EQ(behind.disconnects, asked ? 1u : 0u);
        stub.fw.hand_over_memory();
    }
}

TEST_F(entry_test, FindConfigurationTable)
{
    // Only the addresses of these two matter, as the lookup returns the stored pointer and the
    // values are never read.
    int first, second;
    EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), nullptr);
    // An entry with another GUID comes first, so the lookup must step past it, and of the two DTB
    // entries after it the earlier one must win.
    fw.add_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID, &second);
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, &first);
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, &second);
    EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), &first);
    EXPECT_EQ(find_configuration_table(MEMRESERVE_TABLE_GUID), nullptr);
}

// A firmware on which every step of the road has something to do: a TPM
// with a crypto-agile log, an RNG and a seed variable, an initial RAM disk on
// its media path, the tree file on the image's volume, a runtime region and a
// stale key at the first exit, a graphics output switched to its second mode,
// and a bridge and a device behind it to stop.
class every_step {
public:
    // The size is not a whole number of pages, so the sweep's page count has to round up, and it
    // is far from the length of the load options, so measures() cannot confuse the two events.
    static constexpr uint32_t initrd_size = 5000;

    every_step()
    {
        // The specification ID event has to be first in a crypto-agile log, because it lists the
        // digest sizes needed to walk the events after it.
        log_.add(fake::tcg::spec_id_header(fake::tcg::sha1_sha256));
        log_.add(fake::tcg::pcr_event2(0, 8, fake::tcg::sha1_sha256, {1, 2, 3}));
        // The new tree claims the whole 4096-byte buffer as its size. Packing lowers that to what
        // it uses, and the vector is then cut to match, so the file served as a.dtb is exactly as
        // long as its header says.
        fdt_create_empty_tree(tree_.data(), int(tree_.size()));
        fdt_pack(tree_.data());
        tree_.resize(fdt_totalsize(tree_.data()));
    }

    // This is const so that one arrangement can set up any number of firmwares alike. The sweep
    // relies on that: the nth call of a service must be the same call in each boot up to the point
    // of the fault.
    void arrange(fake::firmware& f) const
    {
        f.set_load_options(u"console=ttyAMA0 efi=debug,disable_early_pci_dma video=efifb:mode=1 dtb=a.dtb");
        f.add_tcg2().event_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = log_.answer();
        f.add_part<fake::rng_device>();
        f.set_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID,
                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {1, 2, 3, 4});
        f.add_part<fake::load_file2_provider>(fake::device_path({fake::vendor_node(4, MORVA_EFI_INITRD_MEDIA_GUID)}),
                                              std::vector<uint8_t>(initrd_size, 7));
        fake::volume& boot_volume = f.add_part<fake::volume>();
        boot_volume.add_file(u"a.dtb", tree_);
        // The tree file is looked for on the volume the image was loaded from, so the loaded image
        // has to name this volume's handle.
        f.loaded_image().DeviceHandle = boot_volume.handle();
        f.add_memory(0x80000000, 16, EfiRuntimeServicesData, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
        f.change_map_before_exit(1);  // the retry is part of the road
        // The output starts in mode 0 while the options ask for mode 1, which makes a SetMode call
        // necessary.
        f.add_graphics_output({fake::mode_of(640, 480), fake::mode_of(800, 600)}, 0, true);
        f.add_pci_device(0, 0x0604, 0x0007);
        f.add_pci_device(1, 0x0200, 0x0006);
    }

private:
    fake::tcg::event_log log_;
    std::vector<uint8_t> tree_ = std::vector<uint8_t>(4096);
};

// Each step by a call that only it makes: they come in the road's order, so
// that no two steps can trade places unseen.
TEST(entry_rows, StepsInTheirOrder)
{
    const every_step road;
    case_firmware stub;
    road.arrange(stub.fw);
    // The table is built after arrange(), because its first row reads the load options' size from
    // the firmware.
    const struct {
        const char* step;
        call_match mark;
    } steps[] = {
        {"command line, its load options measured", measures(stub.fw.loaded_image().LoadOptionsSize)},
        {"kernel placement", allocates_pages(KERNEL_ALLOCATION_SIZE)},
        {"processor record", installs(CPU_STATE_TABLE_GUID)},
        {"graphics", installs(FRAMEBUFFER_INFO_TABLE_GUID)},
        {"event log copy", installs(TPM_EVENT_LOG_TABLE_GUID)},
        {"initial RAM disk", of(fake::service::LoadFile)},
        {"its measurement, into the copied log", measures(every_step::initrd_size)},
        {"random seed", of(fake::service::GetRNG)},
        {"reservation entry", installs(MEMRESERVE_TABLE_GUID)},
        {"device tree buffer", allocates_pages(NEW_TREE_BUFFER_SIZE)},
        {"final memory map", installs(MEMORY_MAP_TABLE_GUID)},
        {"exit", of(fake::service::ExitBootServices)},
    };
    ASSERT_TRUE(fake::run_uefi_entry(stub.fw.image_handle(), stub.fw.system_table()).handoff.reached);
    stub.fw.hand_over_memory();
    const std::vector<fake::call>& calls = stub.fw.calls();
    // Starting at -1 lets the first step be the very first call, at index 0.
    ptrdiff_t previous = -1;
    const char* previous_step = "the start";
    for (const auto& s : steps) {
        // A mark that matches nothing gives the end, whose index equals the number of calls, and
        // the assertion below catches it. For a call made more than once, such as the exit with
        // its retry, the first one counts.
        const ptrdiff_t at = std::find_if(calls.begin(), calls.end(), s.mark) - calls.begin();
        ASSERT_LT(at, ptrdiff_t(calls.size())) << s.step << " made no call";
        EXPECT_GT(at, previous) << s.step << " came before " << previous_step;
        previous = at;
        previous_step = s.step;
    }
}

// Every firmware call of the road failed in turn: the boot either goes on
// (an optional step) or returns a failure, with nothing held beyond what stays
// installed, nothing used that the firmware no longer allows, and nothing
// printed once ExitBootServices was called.
TEST(entry_sweep, EveryCallFailedInTurn)
{
    const every_step arrangement;
    std::vector<fake::call> road;
    {
        reset_stub_globals();
        fake::cpu = {};
        fake::firmware f;
        arrangement.arrange(f);
        ASSERT_TRUE(fake::run_uefi_entry(f.image_handle(), f.system_table()).handoff.reached);
        // The calls are copied, because f is destroyed at the end of this block while the sweep
        // below still walks them.
        road = f.calls();
        f.hand_over_memory();
    }
    // The road as arranged passes every step.
    std::set<fake::service> used;
    for (const fake::call& c : road)
        used.insert(c.what);
    // The sweep can only fail calls that were recorded, so an arrangement that no longer reached
    // one of these services would leave it untested without any other sign.
    for (fake::service s : {fake::service::QueryMode, fake::service::SetMode, fake::service::GetEventLog,
                            fake::service::LoadFile, fake::service::HashLogExtendEvent, fake::service::GetRNG,
                            fake::service::SetVariable, fake::service::Open, fake::service::Read,
                            fake::service::PciWrite, fake::service::DisconnectController,
                            fake::service::ExitBootServices, fake::service::SetVirtualAddressMap})
        EXPECT_TRUE(used.count(s)) << fake::service_name(s) << " is not on the road";

    std::map<fake::service, unsigned> seen;
    unsigned handed_over = 0;
    for (const fake::call& c : road) {
        // The count turns a position on the road into a service and its nth call: AllocatePool,
        // GetMemoryMap, AllocatePool become #1, #1 and #2.
        const unsigned nth = ++seen[c.what];
        const std::string what = std::string(fake::service_name(c.what)) + " #" + std::to_string(nth);
        reset_stub_globals();
        fake::cpu = {};
        fake::firmware f;
        arrangement.arrange(f);
        f.fail_call(c.what, nth, EFI_DEVICE_ERROR);
        // SIZE_MAX stands for a boot that never called ExitBootServices. The hook below runs ahead
        // of the first such call only, so a retry does not move the mark.
        size_t console_at_exit = SIZE_MAX;
        f.before_call(fake::service::ExitBootServices, 1,
                      [&f, &console_at_exit](const fake::call&) { console_at_exit = f.console().size(); });
        const fake::road_result r = fake::run_uefi_entry(f.image_handle(), f.system_table());
        // This is checked before the three outcomes part: a handoff, a failure once the exit was
        // tried, and a failure before it.
        EXPECT_THAT(f.problems(), IsEmpty()) << what;
        if (r.handoff.reached) {
            ++handed_over;
            f.hand_over_memory();
            continue;
        }
        EXPECT_NE(r.status, EFI_SUCCESS) << what;
        // After the first ExitBootServices call, even a refused one, the console may no longer be
        // used, so the status is the only sign of failure and the text must not have grown.
        if (console_at_exit != SIZE_MAX) {
            EXPECT_EQ(f.console().size(), console_at_exit) << what << ": printed after ExitBootServices";
            f.hand_over_memory();
            continue;
        }
        // A boot that ends before the exit says why.
        EXPECT_THAT(fake::utf8_of(f.console()), HasSubstr("EFI stub: ERROR: ")) << what;
        EXPECT_EQ(f.configuration_table(MEMORY_MAP_TABLE_GUID), nullptr) << what;
        EXPECT_EQ(f.configuration_table(FRAMEBUFFER_INFO_TABLE_GUID), nullptr) << what;
        // What may stay: the tables installed by then (the processor record,
        // the event log, the initial RAM disk and its location, the seed, the
        // reservation entry).
        std::set<uintptr_t> allowed;
        // A table that is not installed adds address 0 to the set, which does no harm because no
        // pool block lies there.
        for (const EFI_GUID& g : {CPU_STATE_TABLE_GUID, TPM_EVENT_LOG_TABLE_GUID, MORVA_EFI_INITRD_MEDIA_GUID,
                                  RANDOM_SEED_TABLE_GUID, MEMRESERVE_TABLE_GUID})
            allowed.insert(uintptr_t(f.configuration_table(g)));
        // The initial RAM disk is the only thing that may still hold pages, rounded up: 5000 bytes
        // take (5000 + 4095) / 4096 = 2 pages. Without its table, no page at all may be held.
        if (const auto* initrd =
                static_cast<const initrd_location_table*>(f.configuration_table(MORVA_EFI_INITRD_MEDIA_GUID)))
            EXPECT_EQ(f.pages_in_use(), (initrd->size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE) << what;
        else
            EXPECT_EQ(f.pages_in_use(), 0u) << what;
        // Every block left must itself be an installed table, so a forgotten working buffer is
        // reported with its size.
        for (const auto& [address, block] : f.pool())
            EXPECT_TRUE(allowed.count(address)) << what << ": " << block.size << " bytes held";
        f.hand_over_memory();
    }
    // The output and the measurement steps, the reservation entry and the
    // virtual map may fail without stopping the boot.
    EXPECT_GT(handed_over, 0u);
    system_table_ptr = nullptr;
}

}  // namespace
