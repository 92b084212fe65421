// The initial RAM disk: the media route through a LoadFile2 provider, the
// "initrd=" route, the choice between them, the location table, the
// measurement, and what every failure releases.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "efi/initrd.h"
#include "efi/memory.h"
#include "efi/options.h"
#include "efi/tpm_measure.h"
#include "tests/host/efi/fake_files.h"
#include "tests/host/efi/firmware_test.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 13 is odd, so the pattern repeats only after 256 bytes, and two seeds differ at every index.
// Seed 3 gives 3, 14, 25 for i = 0, 1, 2, seed 2 gives 2, 15, 24. Loading the wrong source, or the
// right one at the wrong offset, therefore shows up in a comparison.
std::vector<uint8_t> ramdisk_bytes(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(seed ^ (i * 13));
    return bytes;
}

// The path a firmware driver installs its provider on, built from the text
// of the device-path format rather than from the stub's constant.
fake::path_bytes media_path() { return fake::device_path({fake::vendor_node(4, MORVA_EFI_INITRD_MEDIA_GUID)}); }

// Fixture for the cases that need one firmware. It gives the loaded image a boot volume to resolve
// "initrd=" names on; a provider is present only where a test adds one.
class initrd_test : public firmware_test {
protected:
    // boot_volume is set up by its default member initializer, which runs after the base class and
    // before this body, so its handle already exists here.
    initrd_test() { fw.loaded_image().DeviceHandle = boot_volume.handle(); }

    // Returns the provider by reference so that a test can change how it answers (reported_size,
    // probe_succeeds) before calling load().
    fake::load_file2_provider& add_provider(std::vector<uint8_t> bytes)
    {
        return fw.add_part<fake::load_file2_provider>(media_path(), std::move(bytes));
    }

    // Runs one load with the soft limit held at its maximum; only the hard limit varies. The out
    // pointer is cleared first, so a value left by an earlier call in the same test cannot pass
    // for a new one.
    EFI_STATUS load(std::u16string_view options = u"", uint32_t hard_limit = 0xFFFFFFFF)
    {
        fw.set_load_options(options);
        table = nullptr;
        return load_initrd(&fw.loaded_image(), 0xFFFFFFFF, hard_limit, &table);
    }

    // Looks the table up the way a later boot stage would, by GUID, independently of the pointer
    // load_initrd hands back. Null means nothing was published.
    const initrd_location_table* installed() const
    {
        return static_cast<const initrd_location_table*>(fw.configuration_table(MORVA_EFI_INITRD_MEDIA_GUID));
    }

    // The table's base is an address in the fake's arena that the host can read directly. The
    // bytes are copied out, so the result does not depend on the pages staying allocated.
    std::vector<uint8_t> bytes_at(const initrd_location_table* t) const
    {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(uintptr_t(t->base));
        return {p, p + t->size};
    }

    fake::volume& boot_volume = fw.add_part<fake::volume>();
    initrd_location_table* table = nullptr;
};

TEST(initrd_rows, MediaDevicePathBytes)
{
    const uint8_t expected[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F,
                                  0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68, 0x7F, 0xFF, 0x04, 0x00};
    EXPECT_EQ(std::memcmp(&initrd_media_device_path, expected, sizeof expected), 0);
}

// The rows fit one rule: round the image address down to 4 MiB, then add 512 MiB. 0x80208000
// becomes 0x80000000 and gives 0xA0000000; 0x403FFFFF still rounds to 0x40000000, while 0x40400000
// is the next step and gives 0x60400000. From 0xE0000000 up, the sum no longer fits 32 bits and
// the limit stays at 0xFFFFFFFF.
TEST(initrd_rows, HardLimitFromTheImageAddress)
{
    const struct {
        uint32_t image_addr, limit;
    } rows[] = {
        {0x80208000, 0xA0000000}, {0x40008000, 0x60000000}, {0x403FFFFF, 0x60000000}, {0x40400000, 0x60400000},
        {0xDFC08000, 0xFFC00000}, {0xE0000000, 0xFFFFFFFF},  // would wrap to 0: saturates
        {0xF0008000, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto& row : rows)
        EXPECT_EQ(initrd_hard_limit(row.image_addr), row.limit) << std::hex << row.image_addr;
}

// Both routes have something to load, so the flag alone explains the empty result.
TEST_F(initrd_test, NoinitrdSwitchesBothRoutesOff)
{
    add_provider(ramdisk_bytes(100, 1));
    boot_volume.add_file(u"x", ramdisk_bytes(10, 2));
    noinitrd_flag = 1;
    EXPECT_EQ(load(u"initrd=x"), EFI_SUCCESS);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(table, nullptr);
    // No call at all, not even the media lookup: the flag has to be tested before either route
    // starts.
    EXPECT_TRUE(fw.calls().empty());
    EXPECT_EQ(console_text(), "");
}

TEST_F(initrd_test, MediaRouteLoadsMeasuresAndPublishes)
{
    fake::tcg2_device& tpm = fw.add_tcg2();
    const auto bytes = ramdisk_bytes(10000, 3);
    fake::load_file2_provider& provider = add_provider(bytes);
    boot_volume.add_file(u"x", ramdisk_bytes(10, 2));
    // Keeps the top 1 MiB of the arena off limits, so an allocation that ignored the limit and
    // took the highest free pages would fail the check below.
    const uint32_t hard_limit = uint32_t(fw.arena_end()) - 0x100000;

    ASSERT_EQ(load(u"initrd=x", hard_limit), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(table, installed());
    EXPECT_EQ(installed()->size, 10000u);
    EXPECT_EQ(bytes_at(installed()), bytes);
    // 10000 bytes need three 4096-byte pages. The limit applies to the last byte of the last page,
    // not to the base or to the end of the data.
    EXPECT_LE(installed()->base + 3 * EFI_PAGE_SIZE - 1, hard_limit);
    EXPECT_EQ(fw.page_type(installed()->base), EfiLoaderData);
    EXPECT_EQ(fw.pages_in_use(), 3u);
    // The lookup by address also proves that the published table is a live pool block; at() throws
    // if it is not.
    const fake::pool_block& pool = fw.pool().at(uintptr_t(installed()));
    EXPECT_EQ(pool.size, 8u);
    EXPECT_EQ(pool.type, EfiLoaderData);

    // Both LoadFile calls get the rest of the path behind the vendor node,
    // and BootPolicy FALSE.
    const fake::path_bytes end_node = {0x7F, 0xFF, 0x04, 0x00};
    // Two calls because the first only asks for the size and the second loads into the pages
    // allocated for it. The lookup has moved the path past the vendor node, which leaves just the
    // end node.
    EXPECT_THAT(provider.paths(), ElementsAre(end_node, end_node));
    EXPECT_THAT(provider.boot_policies(), ElementsAre(0, 0));
    const auto lookups = fw.calls_of(fake::service::LocateDevicePath);
    ASSERT_EQ(lookups.size(), 1u);
    // The log keeps the argument as an address, so the GUID is read through it after load_initrd
    // has returned. That works only while the stub passes a GUID that outlives the call.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(uintptr_t(lookups[0].args[0])),
                          &EFI_LOAD_FILE2_PROTOCOL_GUID, 16), 0);

    // Measured as the RAM disk's tagged event; the options were never read.
    ASSERT_EQ(tpm.events.size(), 1u);
    EXPECT_EQ(tpm.events[0].data, bytes);
    EXPECT_EQ(tpm.events[0].record.size(), 39u);
    // The options name a file that exists, so a count of zero shows that the media route won, not
    // that the other had nothing to offer.
    EXPECT_EQ(fw.count(fake::service::Open), 0u);
    EXPECT_EQ(console_text(), "EFI stub: Loaded initrd from MORVA_EFI_INITRD_MEDIA_GUID device path\n"
                              "EFI stub: Measured initrd data into PCR 9\n");
    // On success the pages and the table are meant to outlive the call. This takes the place of
    // the leak check used where a load fails.
    fw.hand_over_memory();
}

TEST_F(initrd_test, MediaRouteWithoutTpmAndWithoutAnOutTable)
{
    add_provider(ramdisk_bytes(100, 3));
    fw.set_load_options(u"");
    // Called directly because load() always passes an out pointer. With null there, the
    // configuration table is the only way to find the RAM disk.
    ASSERT_EQ(load_initrd(&fw.loaded_image(), 0xFFFFFFFF, 0xFFFFFFFF, nullptr), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(installed()->size, 100u);
    EXPECT_EQ(console_text(), "EFI stub: Loaded initrd from MORVA_EFI_INITRD_MEDIA_GUID device path\n");
    fw.hand_over_memory();
}

// A second LoadFile that reports 0 bytes still publishes the table, with
// size 0, and measures nothing; the pages stay as allocated.
TEST_F(initrd_test, MediaRouteWithNothingLoaded)
{
    fake::tcg2_device& tpm = fw.add_tcg2();
    add_provider(ramdisk_bytes(5000, 3)).reported_size = 0;
    ASSERT_EQ(load(), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(installed()->size, 0u);
    // Two pages come from the 5000 bytes the probe asked for; the 0 reported later does not change
    // the allocation.
    EXPECT_EQ(fw.pages_in_use(), 2u);
    EXPECT_TRUE(tpm.events.empty());
    EXPECT_EQ(console_text(), "EFI stub: Loaded initrd from MORVA_EFI_INITRD_MEDIA_GUID device path\n");
    fw.hand_over_memory();
}

// The probe passes no buffer, so a provider with data has to answer that the buffer is too small.
// Plain success gives no usable size and becomes EFI_LOAD_ERROR, before any page is allocated.
TEST_F(initrd_test, SizeProbeMustAskForABuffer)
{
    add_provider(ramdisk_bytes(100, 3)).probe_succeeds = true;
    boot_volume.add_file(u"x", ramdisk_bytes(10, 2));
    EXPECT_EQ(load(u"initrd=x"), EFI_LOAD_ERROR);
    EXPECT_EQ(console_text(), "EFI stub: ERROR: Failed to load initrd: 0x80000001\n");
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fw.count(fake::service::AllocatePages), 0u);
    EXPECT_EQ(fw.count(fake::service::Open), 0u);  // no option route after this
}

// The media route's failures, row by row: EFI_NOT_FOUND from the lookup, the
// protocol or the allocation, or a provider of null interface, hands over to
// the options; anything else ends the step with its status.
TEST(initrd_rows, MediaRouteFailures)
{
    const struct {
        fake::service service;
        unsigned nth;
        EFI_STATUS injected, returned;
        bool option_route;
        bool null_interface = false;  // the call is served, its interface null
    } rows[] = {
        {fake::service::LocateDevicePath, 1, EFI_NOT_FOUND, EFI_SUCCESS, true},
        {fake::service::HandleProtocol, 1, EFI_NOT_FOUND, EFI_SUCCESS, true},
        {fake::service::HandleProtocol, 1, EFI_SUCCESS, EFI_SUCCESS, true, true},
        {fake::service::AllocatePages, 1, EFI_NOT_FOUND, EFI_SUCCESS, true},
        {fake::service::LocateDevicePath, 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, false},
        {fake::service::HandleProtocol, 1, EFI_UNSUPPORTED, EFI_UNSUPPORTED, false},
        {fake::service::AllocatePages, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, false},
        {fake::service::LoadFile, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR, false},  // the probe
        {fake::service::LoadFile, 2, EFI_DEVICE_ERROR, EFI_LOAD_ERROR, false},  // the load: pages released
    };
    for (const auto& row : rows) {
        const std::string what = std::string(fake::service_name(row.service)) + " #" + std::to_string(row.nth) +
                                 " " + (row.null_interface ? "null" : std::to_string(row.injected));
        reset_stub_globals();
        fake::firmware f;
        system_table_ptr = f.system_table();
        fake::volume& v = f.add_part<fake::volume>();
        f.loaded_image().DeviceHandle = v.handle();
        v.add_file(u"x", ramdisk_bytes(10, 2));
        f.add_part<fake::load_file2_provider>(media_path(), ramdisk_bytes(100, 1));
        f.set_load_options(u"initrd=x");
        if (row.null_interface)
            hand_back_null_interface(f, row.service, row.nth);
        else
            f.fail_call(row.service, row.nth, row.injected);
        initrd_location_table* table = nullptr;
        EXPECT_EQ(load_initrd(&f.loaded_image(), 0xFFFFFFFF, 0xFFFFFFFF, &table), row.returned) << what;
        std::string console = fake::utf8_of(f.console());
        std::erase(console, '\r');
        const auto* installed =
            static_cast<const initrd_location_table*>(f.configuration_table(MORVA_EFI_INITRD_MEDIA_GUID));
        if (row.option_route) {
            EXPECT_EQ(console, "EFI stub: Loaded initrd from command line option\n") << what;
            ASSERT_NE(installed, nullptr) << what;
            EXPECT_EQ(installed->size, 10u) << what;
            EXPECT_EQ(table, installed) << what;
            f.hand_over_memory();
        } else {
            char expected[64];
            std::snprintf(expected, sizeof expected, "EFI stub: ERROR: Failed to load initrd: 0x%x\n",
                          unsigned(row.returned));
            EXPECT_EQ(console, expected) << what;
            EXPECT_EQ(installed, nullptr) << what;
            EXPECT_EQ(table, nullptr) << what;
            EXPECT_EQ(f.count(fake::service::Open), 0u) << what;
            f.check_leaks();
        }
        EXPECT_THAT(f.problems(), IsEmpty()) << what;
    }
    system_table_ptr = nullptr;
}

// A provider that claims more than the probe asked for has overrun the
// pages: refused, and the pages go back as allocated.
TEST_F(initrd_test, LoadLargerThanTheProbeIsRefused)
{
    // 4096 bytes fill exactly one page, so 4097 is the smallest claim that passes both the probed
    // size and the allocation.
    add_provider(ramdisk_bytes(4096, 3)).reported_size = 4097;
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    EXPECT_EQ(console_text(), "EFI stub: ERROR: Failed to load initrd: 0x80000001\n");
    EXPECT_EQ(installed(), nullptr);
    const auto freed = fw.calls_of(fake::service::FreePages);
    ASSERT_EQ(freed.size(), 1u);
    // The second argument of FreePages is the page count: one, from the probed 4096, where the
    // claimed 4097 would round up to two.
    EXPECT_EQ(freed[0].args[1], 1u);
}

TEST_F(initrd_test, HardLimitBoundsTheMediaRoute)
{
    add_provider(ramdisk_bytes(100, 3));
    // The limit lies one byte below the arena, so no page can satisfy it.
    EXPECT_EQ(load(u"", uint32_t(fw.arena_start()) - 1), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console_text(), "EFI stub: ERROR: Failed to load initrd: 0x80000009\n");
    const auto asked = fw.calls_of(fake::service::AllocatePages);
    // One request only: the stub neither retries with a looser limit nor goes on to the options.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].args[0], uint64_t(AllocateMaxAddress));
}

TEST_F(initrd_test, OptionRouteJoinsTheFilesAndMeasuresNothing)
{
    fake::tcg2_device& tpm = fw.add_tcg2();
    const auto a = ramdisk_bytes(3000, 1), b = ramdisk_bytes(2000, 2);
    boot_volume.add_file(u"a.img", a);
    boot_volume.add_file(u"b.img", b);
    ASSERT_EQ(load(u"root=/dev/ram initrd=a.img initrd=b.img"), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(table, installed());
    std::vector<uint8_t> both = a;
    // The files are joined with no padding: b starts at offset 3000, and the size is 3000 + 2000 =
    // 5000.
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(installed()->size, 5000u);
    EXPECT_EQ(bytes_at(installed()), both);
    // A TPM is present, so the empty log means that this route does not measure, not that it had
    // no device to use.
    EXPECT_TRUE(tpm.events.empty());
    EXPECT_EQ(console_text(), "EFI stub: Loaded initrd from command line option\n");
    fw.hand_over_memory();
}

// No RAM disk at all is no failure: nothing named, only empty files, or no
// way to reach the image's volume (whose own error is all that prints).
TEST_F(initrd_test, NoRamDiskIsNoFailure)
{
    boot_volume.add_file(u"empty", {});
    const struct {
        std::u16string options;
        std::string console;
    } rows[] = {
        {u"", ""},
        {u"root=/dev/vda", ""},
        {u"initrd=empty", ""},
    };
    for (const auto& row : rows) {
        fw.clear_console();
        EXPECT_EQ(load(row.options), EFI_SUCCESS);
        EXPECT_EQ(installed(), nullptr);
        EXPECT_EQ(console_text(), row.console);
    }
    // No file system on the image's device (EFI_UNSUPPORTED), then one of
    // null interface: the same.
    fw.loaded_image().DeviceHandle = fw.add_handle();
    for (bool null_interface : {false, true}) {
        fw.clear_console();
        if (null_interface)
            fw.install_protocol(fw.loaded_image().DeviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr);
        EXPECT_EQ(load(u"initrd=x"), EFI_SUCCESS) << null_interface;
        EXPECT_EQ(installed(), nullptr) << null_interface;
        EXPECT_EQ(console_text(), "EFI stub: ERROR: Failed to handle fs_proto\n") << null_interface;
    }
}

TEST_F(initrd_test, OptionRouteFailureIsReturned)
{
    // EFI_NOT_FOUND is final here, unlike in the media route, where it hands over to the options.
    // The file error prints first, then the summary with the status: the error bit plus 14, hence
    // 0x8000000e.
    EXPECT_EQ(load(u"initrd=missing"), EFI_NOT_FOUND);
    EXPECT_EQ(console_text(), "EFI stub: ERROR: Failed to open file: missing\n"
                              "EFI stub: ERROR: Failed to load initrd: 0x8000000e\n");
    EXPECT_EQ(installed(), nullptr);
}

// The same unreachable limit as for the media route, but the allocation now belongs to the file
// loader, which adds its own message before the summary.
TEST_F(initrd_test, HardLimitReachesTheOptionRoute)
{
    boot_volume.add_file(u"a", ramdisk_bytes(10, 1));
    EXPECT_EQ(load(u"initrd=a", uint32_t(fw.arena_start()) - 1), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console_text(), "EFI stub: ERROR: Failed to allocate memory for files\n"
                              "EFI stub: ERROR: Failed to load initrd: 0x80000009\n");
}

// The table's own failures release the RAM disk's pages, for the size they
// were allocated for: a load that reported fewer bytes leaks nothing.
TEST(initrd_rows, TableFailuresReleaseTheRamDisk)
{
    const struct {
        bool media;
        fake::service service;
        unsigned nth;
    } rows[] = {
        {true, fake::service::AllocatePool, 1},
        {true, fake::service::InstallConfigurationTable, 1},
        {false, fake::service::AllocatePool, 1},
        {false, fake::service::InstallConfigurationTable, 1},
    };
    for (const auto& row : rows) {
        const std::string what = std::string(row.media ? "media " : "options ") + fake::service_name(row.service);
        reset_stub_globals();
        fake::firmware f;
        system_table_ptr = f.system_table();
        fake::volume& v = f.add_part<fake::volume>();
        f.loaded_image().DeviceHandle = v.handle();
        v.add_file(u"x", ramdisk_bytes(9000, 2));
        if (row.media)
            f.add_part<fake::load_file2_provider>(media_path(), ramdisk_bytes(9000, 1)).reported_size = 100;
        f.set_load_options(u"initrd=x");
        f.fail_call(row.service, row.nth, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(load_initrd(&f.loaded_image(), 0xFFFFFFFF, 0xFFFFFFFF, nullptr), EFI_OUT_OF_RESOURCES) << what;
        EXPECT_EQ(f.configuration_table(MORVA_EFI_INITRD_MEDIA_GUID), nullptr) << what;
        // Only the end is compared, so lines printed earlier by either route do not matter. The
        // "\r" is still in the text here.
        EXPECT_THAT(fake::utf8_of(f.console()), ::testing::EndsWith("ERROR: Failed to load initrd: 0x80000009\r\n"))
            << what;
        const auto freed = f.calls_of(fake::service::FreePages);
        ASSERT_EQ(freed.size(), 1u) << what;
        // 9000 bytes take three pages on both routes. Freeing by the reported 100 bytes would give
        // back one page and leak two.
        EXPECT_EQ(freed[0].args[1], 3u) << what;
        f.check_leaks();
        EXPECT_THAT(f.problems(), IsEmpty()) << what;
    }
    system_table_ptr = nullptr;
}

// Every firmware call of both routes failed in turn: either the RAM disk and
// its table are in place, or nothing is held.
TEST(initrd_rows, EveryCallFailedInTurn)
{
    for (bool media : {true, false}) {
        // Shared by the clean run and each failing run: the call numbers taken from the first only
        // fit the second if both start from the same setup.
        auto arrange = [media](fake::firmware& f) {
            f.add_tcg2();
            fake::volume& v = f.add_part<fake::volume>();
            f.loaded_image().DeviceHandle = v.handle();
            v.add_file(u"a", ramdisk_bytes(3000, 2));
            v.add_file(u"b", ramdisk_bytes(3000, 3));
            if (media)
                f.add_part<fake::load_file2_provider>(media_path(), ramdisk_bytes(5000, 1));
            f.set_load_options(u"initrd=a initrd=b");
        };
        std::vector<fake::call> clean;
        {
            reset_stub_globals();
            fake::firmware f;
            system_table_ptr = f.system_table();
            arrange(f);
            ASSERT_EQ(load_initrd(&f.loaded_image(), 0xFFFFFFFF, 0xFFFFFFFF, nullptr), EFI_SUCCESS);
            // Copied out because the firmware and its log end with this scope.
            clean = f.calls();
            f.hand_over_memory();
        }
        std::map<fake::service, unsigned> seen;
        for (const fake::call& c : clean) {
            // Counted per service, and before the skip below, so the number matches what fail_call
            // expects: the second Open in the log is Open #2.
            const unsigned nth = ++seen[c.what];
            const std::string what = std::string(media ? "media " : "options ") + fake::service_name(c.what) +
                                     " #" + std::to_string(nth);
            // What the firmware refuses to take back stays with it.
            if (c.what == fake::service::FreePool || c.what == fake::service::FreePages ||
                c.what == fake::service::Close)
                continue;
            reset_stub_globals();
            fake::firmware f;
            system_table_ptr = f.system_table();
            arrange(f);
            // EFI_DEVICE_ERROR rather than EFI_NOT_FOUND, so a failed media lookup ends the step
            // instead of moving on to the options.
            f.fail_call(c.what, nth, EFI_DEVICE_ERROR);
            const EFI_STATUS status = load_initrd(&f.loaded_image(), 0xFFFFFFFF, 0xFFFFFFFF, nullptr);
            const auto* table =
                static_cast<const initrd_location_table*>(f.configuration_table(MORVA_EFI_INITRD_MEDIA_GUID));
            // Success alone is not enough: a volume that cannot be reached also returns
            // EFI_SUCCESS, with no table. That case belongs in the other branch, where nothing may
            // be held.
            if (status == EFI_SUCCESS && table != nullptr) {
                // 5000 bytes from the provider or 3000 + 3000 from the files: two pages either
                // way. The one pool block allowed to remain is the table itself.
                EXPECT_EQ(f.pages_in_use(), pages_for(table->size)) << what;
                EXPECT_EQ(f.pool().size(), 1u) << what;
                f.hand_over_memory();
            } else {
                EXPECT_EQ(table, nullptr) << what;
                f.check_leaks();
            }
            EXPECT_THAT(f.problems(), IsEmpty()) << what;
        }
    }
    system_table_ptr = nullptr;
}

}  // namespace
