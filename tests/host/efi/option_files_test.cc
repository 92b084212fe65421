// Files named on the command line: the raw search of the load options, the
// volume each name resolves to, the block the files are loaded into, each
// failure's message and what it releases, and the firmware answers that are
// not trusted (short, long and empty reads, sizes past 32 bits, malformed
// File Path nodes, a text that converts to nothing).
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "efi/memory.h"
#include "efi/option_files.h"
#include "tests/host/efi/fake_files.h"
#include "tests/host/efi/firmware_test.h"

namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<uint8_t> file_bytes(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(seed + i * 7);
    return bytes;
}

std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct load_result {
    EFI_STATUS status;
    uint32_t address;
    uint32_t total;
    std::vector<uint8_t> bytes;  // the block's total bytes, on success
    uint32_t pages_held;         // loader-data pages held when the call returned
};

// A fake firmware behind system_table_ptr whose image was loaded from
// boot_volume. At its end nothing may be held or open, and the fake may have
// seen no fault. One exists at a time, so row tests make one per row.
class loader {
public:
    explicit loader(std::string label = "") : label_(std::move(label))
    {
        reset_stub_globals();
        system_table_ptr = fw.system_table();
        fw.loaded_image().DeviceHandle = boot_volume.handle();
    }
    ~loader()
    {
        fw.check_leaks();
        EXPECT_THAT(fw.problems(), IsEmpty()) << label_;
        system_table_ptr = nullptr;
    }

    // Loads what the option names in these load options, and releases the
    // block again.
    load_result load(const std::u16string& options, std::u16string_view option = u"dtb=",
                     uint32_t preferred_limit = 0xFFFFFFFF, uint32_t hard_limit = 0xFFFFFFFF)
    {
        fw.set_load_options(options);
        load_result r{0, 0xA5A5A5A5, 0x5A5A5A5A, {}, 0};
        r.status = load_option_files(&fw.loaded_image(), option.data(), uint32_t(option.size() * 2),
                                     preferred_limit, hard_limit, &r.address, &r.total);
        r.pages_held = fw.pages_in_use(EfiLoaderData);
        if (r.status == EFI_SUCCESS) {
            const uint8_t* block = reinterpret_cast<const uint8_t*>(uintptr_t(r.address));
            r.bytes.assign(block, block + r.total);
            release_pages(r.total, r.address);
        }
        return r;
    }

    std::string console() const
    {
        std::string text = fake::utf8_of(fw.console());
        std::erase(text, '\r');
        return text;
    }

    std::vector<uint32_t> freed_page_counts() const
    {
        std::vector<uint32_t> counts;
        for (const fake::call& c : fw.calls_of(fake::service::FreePages))
            counts.push_back(uint32_t(c.args[1]));
        return counts;
    }

    fake::firmware fw;
    fake::volume& boot_volume = fw.add_part<fake::volume>();

private:
    std::string label_;
};

// Beside the image's volume a disk whose path the text converter knows.
class disk_loader : public loader {
public:
    explicit disk_loader(std::string label = "") : loader(std::move(label))
    {
        disk.set_device_path(disk_path());
        disk.add_file(u"EFI\\dtbs\\board.dtb", board);
    }
    static fake::path_bytes disk_node() { return fake::vendor_node(1, EFI_GLOBAL_VARIABLE); }
    static fake::path_bytes disk_path() { return fake::device_path({disk_node()}); }
    // The text converts to the disk's path and this node.
    void name_on_disk(const std::u16string& text, const fake::path_bytes& node)
    {
        converter.set(text, fake::device_path({disk_node(), node}));
    }

    fake::text_to_path& converter = fw.add_part<fake::text_to_path>();
    fake::volume& disk = fw.add_part<fake::volume>();
    const std::vector<uint8_t> board = file_bytes(700, 5);
};

TEST(option_files, NothingNamedLoadsNothing)
{
    loader l;
    l.boot_volume.add_file(u"a.dtb", file_bytes(10, 1));
    for (const std::u16string& options : {u""s, u"console=ttyAMA0"s, u"console=ttyAMA0 dtb="s, u"DTB=a.dtb"s}) {
        const load_result r = l.load(options);
        EXPECT_EQ(r.status, EFI_NOT_READY) << fake::utf8_of(options);
        EXPECT_EQ(r.address, 0u);
        EXPECT_EQ(r.total, 0u);
    }
    EXPECT_EQ(l.fw.count(fake::service::OpenVolume), 0u);
    EXPECT_EQ(l.console(), "");

    // Null load options are searched as none.
    l.fw.loaded_image().LoadOptions = nullptr;
    l.fw.loaded_image().LoadOptionsSize = 8;
    uint32_t address = 1, total = 1;
    EXPECT_EQ(load_option_files(&l.fw.loaded_image(), u"dtb=", 8, 0xFFFFFFFF, 0xFFFFFFFF, &address, &total),
              EFI_NOT_READY);
    EXPECT_EQ(address, 0u);
}

TEST(option_files, EveryOccurrenceInOrderIntoOneBlock)
{
    loader l;
    const auto a = file_bytes(5000, 1), b = file_bytes(300, 2);
    l.boot_volume.add_file(u"a.dtb", a);
    l.boot_volume.add_file(u"b.dtb", b);
    const load_result r = l.load(u"dtb=a.dtb root=/dev/vda dtb=b.dtb");
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.total, 5300u);
    EXPECT_EQ(r.bytes, joined(a, b));
    EXPECT_EQ(r.pages_held, 2u);
    EXPECT_EQ(r.address % EFI_PAGE_SIZE, 0u);
    EXPECT_THAT(l.boot_volume.opened(), ElementsAre(u"a.dtb", u"b.dtb"));
    // The root is opened again for every name; the loader's leak check holds
    // every root and file to being closed.
    EXPECT_EQ(l.boot_volume.roots_opened(), 2u);
    EXPECT_EQ(l.console(), "");
}

// What the search takes for a name, row by row.
TEST(option_files, NamesAsTheSearchCutsThem)
{
    const std::u16string n255(255, u'n');
    const struct {
        std::u16string options;
        std::vector<std::u16string> opened;
    } rows[] = {
        {u"xdtb=a.dtb", {u"a.dtb"}},                                 // inside another word
        {u"dtb=\\boot\\a.dtb", {u"boot\\a.dtb"}},                     // leading separators skipped
        {u"dtb=//boot/a.dtb", {u"boot\\a.dtb"}},                      // and '/' turned into '\'
        {u"dtb=a.dtb\r\nquiet", {u"a.dtb\r"}},                        // only NUL, space and line feed end a name
        {u"dtb=\"a.dtb\"\tx", {u"\"a.dtb\"\tx"}},                    // quotes and TAB are part of it
        {u"quiet\0dtb=a.dtb"s, {u"a.dtb"}},                          // the search goes past a NUL
        {u"quiet\ndtb=a.dtb\0dtb=b.dtb"s, {u"a.dtb", u"b.dtb"}},      // and a line feed
        {u"dtb= dtb=a.dtb", {u"", u"a.dtb"}},                         // an empty name is looked up too
        {u"dtb=a.dtbdtb=b.dtb", {u"a.dtbdtb=b.dtb"}},
        {u"dtb=" + n255 + u"nnnnn", {n255}},                          // cut at 255 units...
        {u"dtb=" + n255 + u"dtb=b.dtb", {n255, u"b.dtb"}},            // ...and the rest searched
        {u"dtb=a.dtb dtb=", {u"a.dtb"}},                              // nothing behind the option
    };
    for (const auto& row : rows) {
        loader l(fake::utf8_of(row.options));
        for (const std::u16string& name : row.opened)
            l.boot_volume.add_file(name, file_bytes(3, 9));
        const load_result r = l.load(row.options);
        EXPECT_EQ(r.status, EFI_SUCCESS) << fake::utf8_of(row.options);
        EXPECT_EQ(l.boot_volume.opened(), row.opened) << fake::utf8_of(row.options);
        EXPECT_EQ(r.total, 3 * row.opened.size());
    }
}

TEST(option_files, SmallFilesShareAPage)
{
    loader l;
    const auto a = file_bytes(1000, 1), b = file_bytes(1000, 2), c = file_bytes(1000, 3);
    l.boot_volume.add_file(u"a", a);
    l.boot_volume.add_file(u"b", b);
    l.boot_volume.add_file(u"c", c);
    const load_result r = l.load(u"initrd=a initrd=b initrd=c", u"initrd=");
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.bytes, joined(joined(a, b), c));
    EXPECT_EQ(l.fw.count(fake::service::AllocatePages), 1u);
    EXPECT_EQ(l.fw.count(fake::service::FreePages), 1u);  // the test's own release
}

TEST(option_files, GrowingBlockIsCopiedOnceAndTheOldOneReleased)
{
    loader l;
    const auto a = file_bytes(4000, 1), b = file_bytes(5000, 2);
    l.boot_volume.add_file(u"a", a);
    l.boot_volume.add_file(u"b", b);
    const load_result r = l.load(u"dtb=a dtb=b");
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.bytes, joined(a, b));
    const auto allocations = l.fw.calls_of(fake::service::AllocatePages);
    ASSERT_EQ(allocations.size(), 2u);
    EXPECT_EQ(allocations[0].args[2], 1u);
    EXPECT_EQ(allocations[1].args[2], 3u);
    EXPECT_THAT(l.freed_page_counts(), ElementsAre(1u, 3u));
}

TEST(option_files, EmptyFilesAddNothing)
{
    loader l;
    l.boot_volume.add_file(u"empty", {});
    l.boot_volume.add_file(u"a", file_bytes(10, 1));
    const load_result none = l.load(u"dtb=empty dtb=empty");
    EXPECT_EQ(none.status, EFI_NOT_READY);
    EXPECT_EQ(none.address, 0u);
    EXPECT_EQ(none.total, 0u);
    EXPECT_EQ(l.fw.count(fake::service::AllocatePages), 0u);
    EXPECT_EQ(l.fw.count(fake::service::Read), 0u);  // a file of 0 bytes is not read

    const load_result some = l.load(u"dtb=empty dtb=a dtb=empty");
    ASSERT_EQ(some.status, EFI_SUCCESS);
    EXPECT_EQ(some.total, 10u);
}

TEST(option_files, TheFirmwareCallsForOneName)
{
    loader l;
    l.fw.add_part<fake::text_to_path>();
    l.boot_volume.add_file(u"a", file_bytes(10, 1));
    ASSERT_EQ(l.load(u"dtb=a").status, EFI_SUCCESS);
    std::vector<std::string> order;
    for (const fake::call& c : l.fw.calls())
        order.push_back(fake::service_name(c.what));
    // The text converts to a lone File Path node, which no volume's path
    // matches: the name falls back to the image's volume. The test's own
    // release comes last.
    EXPECT_THAT(order, ElementsAre("LocateProtocol", "ConvertTextToDevicePath", "LocateDevicePath", "FreePool",
                                   "HandleProtocol", "OpenVolume", "Open", "GetInfo", "AllocatePages", "Read",
                                   "Close", "Close", "FreePages"));
    const fake::call handle = l.fw.calls_of(fake::service::HandleProtocol)[0];
    EXPECT_EQ(handle.args[0], uintptr_t(l.boot_volume.handle()));
    const fake::call open = l.fw.calls_of(fake::service::Open)[0];
    EXPECT_EQ(open.args[3], EFI_FILE_MODE_READ);
    EXPECT_EQ(open.args[4], 0u);
    const fake::call info = l.fw.calls_of(fake::service::GetInfo)[0];
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(uintptr_t(info.args[1])), &EFI_FILE_INFO_ID, 16), 0);
    // Read is asked for every missing byte, into the block.
    const fake::call read = l.fw.calls_of(fake::service::Read)[0];
    EXPECT_EQ(read.args[2], l.fw.calls_of(fake::service::FreePages)[0].args[0]);
}

// The protocol is looked up until it is found and then kept, also across calls.
TEST(option_files, TextToPathProtocolIsKeptOnceFound)
{
    loader l;
    l.boot_volume.add_file(u"a", file_bytes(10, 1));
    ASSERT_EQ(l.load(u"dtb=a dtb=a").status, EFI_SUCCESS);
    EXPECT_EQ(l.fw.count(fake::service::LocateProtocol), 2u);  // none yet: asked for every name
    EXPECT_EQ(text_to_path_proto, nullptr);

    l.fw.add_part<fake::text_to_path>();
    ASSERT_EQ(l.load(u"dtb=a dtb=a").status, EFI_SUCCESS);
    ASSERT_EQ(l.load(u"dtb=a").status, EFI_SUCCESS);
    EXPECT_EQ(l.fw.count(fake::service::LocateProtocol), 3u);
    EXPECT_NE(text_to_path_proto, nullptr);
    EXPECT_EQ(l.fw.count(fake::service::ConvertTextToDevicePath), 3u);
}

TEST(option_files_device_path, NameResolvesToTheVolumeOfItsPath)
{
    disk_loader l;
    l.name_on_disk(u"disk/dtbs/board.dtb", fake::file_path_node(u"\\EFI\\dtbs\\board.dtb"));
    const load_result r = l.load(u"dtb=disk/dtbs/board.dtb");
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.bytes, l.board);
    EXPECT_THAT(l.converter.converted(), ElementsAre(u"disk/dtbs/board.dtb"));
    // The File Path node's own name is opened, on the disk.
    EXPECT_THAT(l.disk.opened(), ElementsAre(u"\\EFI\\dtbs\\board.dtb"));
    EXPECT_THAT(l.boot_volume.opened(), IsEmpty());
    // The converted path is the firmware's pool memory, freed (the leak
    // check would name it otherwise).
    EXPECT_EQ(l.fw.count(fake::service::FreePool), 1u);
}

TEST(option_files_device_path, NodeBehindTheVolumeMustBeAFilePath)
{
    disk_loader l;
    l.name_on_disk(u"disk", fake::vendor_node(MEDIA_DEVICE_PATH, EFI_GLOBAL_VARIABLE));
    EXPECT_EQ(l.load(u"dtb=disk").status, EFI_LOAD_ERROR);
    EXPECT_EQ(l.console(), "EFI stub: WARNING: Unexpected device path node type: (4, 3)\n");
    EXPECT_EQ(l.fw.count(fake::service::OpenVolume), 0u);  // no fallback after this
}

// A node whose name could leave the node or the name area unterminated is
// refused; one whose name ends inside both is used, cut to the area.
TEST(option_files_device_path, FilePathNodesThatCannotBeCopiedAreRefused)
{
    auto name_node = [](const std::u16string& name, uint16_t length) {
        std::vector<uint8_t> payload;
        for (char16_t u : name)
            payload.insert(payload.end(), {uint8_t(u), uint8_t(u >> 8)});
        return fake::path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, payload, length);
    };
    const std::u16string n254(254, u'f');
    const struct {
        fake::path_bytes node;
        bool refused;
        std::u16string opened;
    } rows[] = {
        {name_node(u"", 3), true, u""},                                   // shorter than its header
        {name_node(u"", 4), true, u""},                                   // no name at all
        {name_node(u"ab", 8), true, u""},                                 // no NUL inside the node
        {name_node(u"ab"s + u'\0', 9), true, u""},                        // the NUL half outside it
        {name_node(u"ab"s + u'\0' + u'z', 11), false, u"ab"},             // odd length, NUL inside
        {name_node(n254 + u'g' + u'\0', 516), false, n254 + u'g'},        // 255 units and the NUL fill the area
        {name_node(n254 + u"gh" + u'\0', 518), true, u""},                // the NUL lies past the area
        {name_node(u"ab"s + u'\0' + std::u16string(300, u'x'), 610), false, u"ab"},  // long node, early NUL
    };
    for (const auto& row : rows) {
        const std::string what = "node length " + std::to_string(row.node[2] | row.node[3] << 8);
        disk_loader l(what);
        l.name_on_disk(u"x", row.node);
        l.disk.add_file(row.opened, file_bytes(4, 1));
        const load_result r = l.load(u"dtb=x");
        if (row.refused) {
            EXPECT_EQ(r.status, EFI_LOAD_ERROR) << what;
            EXPECT_THAT(l.console(), ::testing::StartsWith("EFI stub: WARNING: Malformed file path node")) << what;
            EXPECT_EQ(l.fw.count(fake::service::OpenVolume), 0u) << what;
        } else {
            EXPECT_EQ(r.status, EFI_SUCCESS) << what;
            EXPECT_THAT(l.disk.opened(), ElementsAre(row.opened)) << what;
        }
    }
}

// Whatever leads to no volume sends the name to the image's own volume;
// there it is opened as the load options or the File Path node named it.
TEST(option_files_device_path, FallbackToTheImagesVolume)
{
    const struct {
        const char* what;
        std::function<void(disk_loader&)> arrange;
        std::u16string opened;
        std::string console;
    } rows[] = {
        {"the protocol is missing",
         [](disk_loader& l) { l.fw.fail_call(fake::service::LocateProtocol, 1, EFI_NOT_FOUND); }, u"x", ""},
        {"the text converts to nothing", [](disk_loader& l) { l.converter.set_null(u"x"); }, u"x", ""},
        {"no volume on the path",
         [](disk_loader& l) { l.converter.set(u"x", fake::device_path({fake::file_path_node(u"x")})); }, u"x", ""},
        {"LocateDevicePath fails",
         [](disk_loader& l) { l.fw.fail_call(fake::service::LocateDevicePath, 1, EFI_DEVICE_ERROR); }, u"x", ""},
        {"HandleProtocol on the handle fails",
         [](disk_loader& l) { l.fw.fail_call(fake::service::HandleProtocol, 1, EFI_DEVICE_ERROR); }, u"x", ""},
        {"HandleProtocol on the handle gives no interface",
         [](disk_loader& l) { hand_back_null_interface(l.fw, fake::service::HandleProtocol, 1); }, u"x", ""},
        {"OpenVolume on the disk: not found",
         [](disk_loader& l) { l.fw.fail_call(fake::service::OpenVolume, 1, EFI_NOT_FOUND); },
         u"\\EFI\\dtbs\\board.dtb", "EFI stub: ERROR: Failed to open volume\n"},
        {"OpenVolume on the disk: unsupported",
         [](disk_loader& l) { l.fw.fail_call(fake::service::OpenVolume, 1, EFI_UNSUPPORTED); },
         u"\\EFI\\dtbs\\board.dtb", "EFI stub: ERROR: Failed to open volume\n"},
    };
    for (const auto& row : rows) {
        disk_loader l(row.what);
        l.name_on_disk(u"x", fake::file_path_node(u"\\EFI\\dtbs\\board.dtb"));
        l.boot_volume.add_file(u"x", file_bytes(8, 1));
        l.boot_volume.add_file(u"EFI\\dtbs\\board.dtb", file_bytes(8, 2));
        row.arrange(l);
        EXPECT_EQ(l.load(u"dtb=x").status, EFI_SUCCESS) << row.what;
        EXPECT_THAT(l.boot_volume.opened(), ElementsAre(row.opened)) << row.what;
        EXPECT_THAT(l.disk.opened(), IsEmpty()) << row.what;
        EXPECT_EQ(l.console(), row.console) << row.what;
    }
}

TEST(option_files_device_path, OtherOpenVolumeFailuresAreReturned)
{
    disk_loader l;
    l.name_on_disk(u"x", fake::file_path_node(u"\\EFI\\dtbs\\board.dtb"));
    l.fw.fail_call(fake::service::OpenVolume, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(l.load(u"dtb=x").status, EFI_DEVICE_ERROR);
    EXPECT_EQ(l.console(), "EFI stub: ERROR: Failed to open volume\n");
    EXPECT_EQ(l.fw.count(fake::service::OpenVolume), 1u);
}

// The failure rows for the second of two files: message, status, outputs
// untouched, and the block held so far released.
TEST(option_files, FailuresReleaseTheBlockAndCloseWhatIsOpen)
{
    const struct {
        fake::service service;
        std::string console;
        std::vector<uint32_t> freed;  // FreePages page counts
    } rows[] = {
        {fake::service::OpenVolume, "EFI stub: ERROR: Failed to open volume\n", {1}},
        {fake::service::Open, "EFI stub: ERROR: Failed to open file: b\n", {1}},
        {fake::service::GetInfo, "EFI stub: ERROR: Failed to get file info\n", {1}},
        {fake::service::AllocatePages, "EFI stub: ERROR: Failed to allocate memory for files\n", {1}},
        // A failed read releases the block grown for this file: the first
        // block went back after the copy, the grown one now.
        {fake::service::Read, "EFI stub: ERROR: Failed to read file\n", {1, 2}},
    };
    for (const auto& row : rows) {
        loader l(fake::service_name(row.service));
        l.boot_volume.add_file(u"a", file_bytes(4000, 1));
        l.boot_volume.add_file(u"b", file_bytes(2000, 2));
        l.fw.fail_call(row.service, 2, EFI_DEVICE_ERROR);
        const load_result r = l.load(u"dtb=a dtb=b");
        EXPECT_EQ(r.status, EFI_DEVICE_ERROR) << fake::service_name(row.service);
        EXPECT_EQ(r.address, 0xA5A5A5A5u);
        EXPECT_EQ(r.total, 0x5A5A5A5Au);
        EXPECT_EQ(l.console(), row.console);
        EXPECT_EQ(l.freed_page_counts(), row.freed) << fake::service_name(row.service);
    }
}

TEST(option_files, FallbackFailures)
{
    loader l;
    l.fw.loaded_image().DeviceHandle = l.fw.add_handle();  // no file system there
    EXPECT_EQ(l.load(u"dtb=a").status, EFI_UNSUPPORTED);
    EXPECT_EQ(l.console(), "EFI stub: ERROR: Failed to handle fs_proto\n");

    // A file system of no interface is none.
    l.fw.clear_console();
    l.fw.install_protocol(l.fw.loaded_image().DeviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr);
    EXPECT_EQ(l.load(u"dtb=a").status, EFI_UNSUPPORTED);
    EXPECT_EQ(l.console(), "EFI stub: ERROR: Failed to handle fs_proto\n");
    EXPECT_EQ(l.fw.count(fake::service::OpenVolume), 0u);

    l.fw.clear_console();
    l.fw.loaded_image().DeviceHandle = l.boot_volume.handle();
    l.fw.fail_call(fake::service::OpenVolume, 1, EFI_NOT_FOUND);
    EXPECT_EQ(l.load(u"dtb=a").status, EFI_NOT_FOUND);
    EXPECT_EQ(l.console(), "EFI stub: ERROR: Failed to open volume\n");
}

TEST(option_files, PreferredLimitFirstWhenItIsLower)
{
    loader l;
    l.boot_volume.add_file(u"a", file_bytes(100, 1));
    // The limit that each AllocatePages is given.
    std::vector<uint64_t> asked;
    for (unsigned n = 1; n <= 6; ++n)
        l.fw.before_call(fake::service::AllocatePages, n, [&asked](const fake::call& c) {
            asked.push_back(*reinterpret_cast<const EFI_PHYSICAL_ADDRESS*>(uintptr_t(c.args[3])));
        });
    const uint32_t below_arena = uint32_t(l.fw.arena_start()) - 1;
    const uint32_t top = uint32_t(l.fw.arena_end()) - 1;

    // Nothing below the preferred limit: asked again below the hard one.
    ASSERT_EQ(l.load(u"dtb=a", u"dtb=", below_arena, top).status, EFI_SUCCESS);
    EXPECT_THAT(asked, ElementsAre(below_arena, top));

    // A preferred limit at or above the hard limit: the hard limit alone.
    asked.clear();
    ASSERT_EQ(l.load(u"dtb=a", u"dtb=", 0xFFFFFFFF, top).status, EFI_SUCCESS);
    ASSERT_EQ(l.load(u"dtb=a", u"dtb=", top, top).status, EFI_SUCCESS);
    EXPECT_THAT(asked, ElementsAre(top, top));
    asked.clear();
    EXPECT_EQ(l.load(u"dtb=a", u"dtb=", below_arena, below_arena).status, EFI_OUT_OF_RESOURCES);
    EXPECT_THAT(asked, ElementsAre(below_arena));

    // Another failure below the preferred limit is not retried.
    asked.clear();
    l.fw.fail_call(fake::service::AllocatePages, 6, EFI_DEVICE_ERROR);
    EXPECT_EQ(l.load(u"dtb=a", u"dtb=", top - 0x100000, top).status, EFI_DEVICE_ERROR);
    EXPECT_EQ(asked.size(), 1u);
}

TEST(option_files, ShortReadsAreRepeated)
{
    loader l;
    const auto bytes = file_bytes(9000, 3);
    l.boot_volume.add_file(u"chunked", bytes).most_per_read = 1000;
    const load_result r = l.load(u"dtb=chunked");
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.bytes, bytes);
    const auto reads = l.fw.calls_of(fake::service::Read);
    ASSERT_EQ(reads.size(), 9u);
    // Each asks for what is missing, where it belongs.
    EXPECT_EQ(reads[1].args[2] - reads[0].args[2], 1000u);
}

// Firmware answers that would spin, overrun or wrap are failures.
TEST(option_files, ReadsAndSizesThatAreNotTrusted)
{
    const struct {
        const char* what;
        std::function<void(fake::fake_file&)> spoil;
        EFI_STATUS status;
        std::string console;
        unsigned allocations;
    } rows[] = {
        {"nothing delivered while bytes are missing", [](fake::fake_file& f) { f.most_per_read = 0; },
         EFI_LOAD_ERROR, "EFI stub: ERROR: Failed to read file\n", 1},
        {"a file shorter than its size", [](fake::fake_file& f) { f.file_size += 10; }, EFI_LOAD_ERROR,
         "EFI stub: ERROR: Failed to read file\n", 1},
        {"more reported than asked", [](fake::fake_file& f) { f.over_report = 1; }, EFI_LOAD_ERROR,
         "EFI stub: ERROR: Failed to read file\n", 1},
        {"a file of 4 GiB", [](fake::fake_file& f) { f.file_size = 0x100000000; }, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to allocate memory for files\n", 0},
        {"pages that would reach 4 GiB", [](fake::fake_file& f) { f.file_size = 0xFFFFF001; },
         EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for files\n", 0},
    };
    for (const auto& row : rows) {
        loader l(row.what);
        row.spoil(l.boot_volume.add_file(u"a", file_bytes(5000, 1)));
        EXPECT_EQ(l.load(u"dtb=a").status, row.status) << row.what;
        EXPECT_EQ(l.console(), row.console) << row.what;
        EXPECT_EQ(l.fw.count(fake::service::AllocatePages), row.allocations) << row.what;
        EXPECT_LE(l.fw.count(fake::service::Read), 2u) << row.what;
    }

    // Two files whose total would pass the last whole page below 4 GiB: the
    // second is refused before anything is allocated for it.
    loader l;
    l.boot_volume.add_file(u"small", file_bytes(101, 1));
    l.boot_volume.add_file(u"big", {}).file_size = 0xFFFFF000 - 100;
    EXPECT_EQ(l.load(u"dtb=small dtb=big").status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(l.fw.count(fake::service::AllocatePages), 1u);
    EXPECT_THAT(l.freed_page_counts(), ElementsAre(1u));
}

// Every firmware call of a two-file load, one name through the text path
// and one through the fallback, failed in turn: nothing stays held or open,
// and the fake sees no fault. (A FreePool, FreePages or Close that the
// firmware refuses leaves what it was given with the firmware: those calls
// are not failed here.)
TEST(option_files, EveryCallFailedInTurn)
{
    auto arrange = [](disk_loader& l) {
        l.name_on_disk(u"d", fake::file_path_node(u"\\EFI\\dtbs\\board.dtb"));
        l.boot_volume.add_file(u"b", file_bytes(3000, 2)).most_per_read = 2000;
    };
    std::vector<fake::call> clean;
    {
        disk_loader l;
        arrange(l);
        const load_result r = l.load(u"initrd=d initrd=b", u"initrd=");
        ASSERT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.bytes, joined(l.board, file_bytes(3000, 2)));
        clean = l.fw.calls();
    }
    std::map<fake::service, unsigned> seen;
    for (const fake::call& c : clean) {
        const unsigned nth = ++seen[c.what];
        if (c.what == fake::service::FreePool || c.what == fake::service::FreePages ||
            c.what == fake::service::Close)
            continue;
        disk_loader l(std::string(fake::service_name(c.what)) + " #" + std::to_string(nth));
        arrange(l);
        l.fw.fail_call(c.what, nth, EFI_DEVICE_ERROR);
        l.load(u"initrd=d initrd=b", u"initrd=");
    }
}

TEST(option_files, NoopHookChangesNothing)
{
    const CHAR16 options[] = u"dtb=a";
    const CHAR16* pointer = options;
    uint32_t size = sizeof options;
    noop_hook(&pointer, &size);
    EXPECT_EQ(pointer, options);
    EXPECT_EQ(size, sizeof options);
}

}  // namespace
