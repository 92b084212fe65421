// The device tree for the kernel: which source is used, what "/chosen" holds,
// the hand-off's values, and what each failure prints and gives back.
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "efi/cpu_state.h"
#include "efi/device_tree.h"
#include "efi/exit.h"
#include "efi/figures.h"
#include "efi/guids.h"
#include "efi/options.h"
#include "lib/fdt/libfdt.h"
#include "tests/host/efi/fake_files.h"
#include "tests/host/efi/firmware_test.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs finish_boot on a fake firmware up to the jump into the kernel, then reads back the
// handed-over tree, the console text, the status and the memory still held. The tree comes from a
// dtb= file, else from the firmware's configuration table, else it is made empty, and the tests
// cover each source and its failures. The stub works through globals, so each boot needs the
// system table pointer set and a successful record_entry_cpu_state first. The fixtures arrange
// this in SetUp, the plain tests in their own bodies. Boots that leave memory allocated end with
// hand_over_memory.
constexpr uint32_t image_addr = 0x80008000;

// Bytes on the 8-byte boundary that a tree needs.
struct tree_buffer {
    // The count is rounded up to whole 64-bit words, which gives the alignment: 100 bytes take
    // (100 + 7) / 8 = 13 words, or 104 bytes. The field size keeps the 100, so bytes() leaves the
    // padding out.
    explicit tree_buffer(size_t n) : words((n + 7) / 8), size(n) {}
    uint8_t* data() { return reinterpret_cast<uint8_t*>(words.data()); }
    std::vector<uint8_t> bytes() { return std::vector<uint8_t>(data(), data() + size); }
    std::vector<uint64_t> words;
    size_t size;
};

// Reads the sample tree from the directory named by EFI_TREE_DIR and copies it into aligned
// storage, since a buffer of char promises no 8-byte boundary.
tree_buffer firmware_tree()
{
    std::ifstream in(std::string(EFI_TREE_DIR) + "/firmware.dtb", std::ios::binary);
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tree_buffer tree(bytes.size());
    std::memcpy(tree.data(), bytes.data(), bytes.size());
    return tree;
}

std::string prop_text(const void* tree, const char* path, const char* name)
{
    int len = 0;
    const char* p = static_cast<const char*>(fdt_getprop(tree, fdt_path_offset(tree, path), name, &len));
    return p ? std::string(p, size_t(len)) : "<none>";
}

// Picks one big-endian 32-bit cell out of a property. A 64-bit value takes two cells, high half
// first, so word 1 is its low half and needs a length of at least 8. A missing or shorter property
// gives 0xDEADBEEF, which then shows up as a mismatch in the caller's comparison.
uint32_t prop_word(const void* tree, const char* path, const char* name, int word = 0)
{
    int len = 0;
    const void* p = fdt_getprop(tree, fdt_path_offset(tree, path), name, &len);
    return p && len >= 4 * (word + 1) ? read_be32(static_cast<const uint8_t*>(p) + 4 * word) : 0xDEADBEEF;
}

// Gives each test one runtime region, which becomes the single entry of the virtual map, and an
// installed processor record, which is the one pool block that remains after a failed boot.
class finish_boot_test : public firmware_test {
protected:
    void SetUp() override
    {
        firmware_test::SetUp();
        fw.add_memory(0x80000000, 0x10, EfiRuntimeServicesData, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
        ASSERT_EQ(record_entry_cpu_state(), EFI_SUCCESS);
        // Drops anything printed so far, so that console_text() in a test begins with the output
        // of finish_boot.
        fw.clear_console();
    }

    fake::road_result finish(const char* line)
    {
        return fake::run_to_handoff(
            [&] { return finish_boot(fw.image_handle(), &fw.loaded_image(), image_addr, line); });
    }

    // The hand-off carries the tree's address as a number, which is valid host memory here and can
    // be read through a pointer. Check handoff.reached first, as there is no tree without a
    // hand-off.
    const void* handed_tree(const fake::road_result& r) const
    {
        return reinterpret_cast<const void*>(uintptr_t(r.handoff.tree));
    }
};

// One case of a table: a fresh firmware with the processor record that the
// exit writes into, the console cleared after it.
struct finish_case : case_firmware {
    finish_case()
    {
        EXPECT_EQ(record_entry_cpu_state(), EFI_SUCCESS);
        fw.clear_console();
    }

    fake::road_result finish(const char* line)
    {
        return fake::run_to_handoff(
            [&] { return finish_boot(fw.image_handle(), &fw.loaded_image(), image_addr, line); });
    }
};

TEST_F(finish_boot_test, EmptyTreeWithoutFirmwareTree)
{
    const fake::road_result r = finish("console=ttyAMA0 quiet");
    ASSERT_TRUE(r.handoff.reached);
    EXPECT_EQ(r.handoff.destination, image_addr);
    const void* tree = handed_tree(r);
    EXPECT_EQ(fw.page_type(r.handoff.tree), EfiLoaderData);
    // The size passed along has to agree with the one in the tree's own header.
    EXPECT_EQ(r.handoff.tree_size, fdt_totalsize(tree));
    EXPECT_LT(r.handoff.tree_size, uint32_t(NEW_TREE_BUFFER_SIZE));  // packed, in the bigger buffer
    // Packing shrinks the tree but not its allocation: the whole 2 MiB buffer, 512 pages of 4 KiB,
    // stays in use.
    EXPECT_EQ(fw.pages_in_use(EfiLoaderData), NEW_TREE_BUFFER_SIZE / EFI_PAGE_SIZE);
    EXPECT_EQ(prop_word(tree, "/", "#address-cells"), 2u);
    EXPECT_EQ(prop_word(tree, "/", "#size-cells"), 2u);
    EXPECT_EQ(prop_text(tree, "/chosen", "bootargs"), std::string("console=ttyAMA0 quiet", 22));
    // Addresses are stored as two cells. The table lies below 4 GiB, so the high cell is zero and
    // the low cell holds the full address.
    EXPECT_EQ(prop_word(tree, "/chosen", "morva,uefi-system-table", 0), 0u);
    EXPECT_EQ(prop_word(tree, "/chosen", "morva,uefi-system-table", 1), uint32_t(uintptr_t(fw.system_table())));
    const auto* block = static_cast<memory_map_block*>(fw.configuration_table(MEMORY_MAP_TABLE_GUID));
    ASSERT_NE(block, nullptr);
    // The property points at the first descriptor, which lies 24 bytes into the block, not at the
    // start of the block.
    EXPECT_EQ(prop_word(tree, "/chosen", "morva,uefi-mmap-start", 1), uint32_t(uintptr_t(block)) + 24);
    EXPECT_EQ(prop_word(tree, "/chosen", "morva,uefi-mmap-size"), block->map_size);
    // The firmware's step between descriptors is 48 bytes, more than the 40 of
    // EFI_MEMORY_DESCRIPTOR itself, so a reader of the map has to advance by this value and not by
    // sizeof.
    EXPECT_EQ(prop_word(tree, "/chosen", "morva,uefi-mmap-desc-size"), 48u);
    EXPECT_EQ(prop_word(tree, "/chosen", "morva,uefi-mmap-desc-ver"), 1u);
    EXPECT_EQ(console_text(), "EFI stub: Generating empty DTB\nEFI stub: Exiting boot services...\n");
    // After the exit: the virtual map, then the exit state.
    EXPECT_EQ(fw.virtual_map().size(), 1u);
    EXPECT_EQ(cpu_state_table->exit_cpsr, fake::cpu.cpsr);
    EXPECT_THAT(fw.problems(), IsEmpty());
    // The tree buffer, the map block and the processor record are still allocated at this point,
    // as the kernel goes on using them.
    fw.hand_over_memory();
}

// Covers both forms of "no command line", an empty string and a null pointer. GoogleTest does not
// allow TEST and TEST_F in one suite, so the tests without a fixture need a suite name of their
// own.
TEST(finish_boot_rows, EmptyCommandLineWritesNoBootargs)
{
    // The cast gives both list elements the type const char*; with a bare nullptr the element type
    // could not be deduced.
    for (const char* line : {"", static_cast<const char*>(nullptr)}) {
        // Each pass is a separate boot, so the globals left by the previous one are cleared before
        // the new firmware is put in place.
        reset_stub_globals();
        fake::firmware f;
        system_table_ptr = f.system_table();
        ASSERT_EQ(record_entry_cpu_state(), EFI_SUCCESS);
        const fake::road_result r = fake::run_to_handoff(
            [&] { return finish_boot(f.image_handle(), &f.loaded_image(), image_addr, line); });
        ASSERT_TRUE(r.handoff.reached);
        const void* tree = reinterpret_cast<const void*>(uintptr_t(r.handoff.tree));
        EXPECT_EQ(prop_text(tree, "/chosen", "bootargs"), "<none>");
        int count = 0;
        // The walk starts at the root, offset 0, and fdt_next_node steps past it, so the root is
        // not counted. A negative offset marks the end of the tree.
        for (int p = fdt_next_node(tree, 0, nullptr); p >= 0; p = fdt_next_node(tree, p, nullptr))
            ++count;
        EXPECT_EQ(count, 1);  // only "/chosen"
        f.hand_over_memory();
    }
    // The firmware of the last pass is gone, and the global must not keep pointing at its table.
    system_table_ptr = nullptr;
}

// A line replaces the firmware's "bootargs"; with an empty one they stay.
TEST(finish_boot_rows, FirmwareTreeIsCopiedWithoutReservations)
{
    const struct {
        const char* line;
        std::string bootargs;
    } rows[] = {
        {"root=/dev/vda", std::string("root=/dev/vda", 14)},
        {"", std::string("from the firmware", 18)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("line \"") + row.line + "\"");
        finish_case stub;
        tree_buffer source = firmware_tree();
        const std::vector<uint8_t> before = source.bytes();
        stub.fw.add_configuration_table(EFI_DTB_TABLE_GUID, source.data());
        const fake::road_result r = stub.finish(row.line);
        ASSERT_TRUE(r.handoff.reached);
        const void* tree = reinterpret_cast<const void*>(uintptr_t(r.handoff.tree));
        EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
        EXPECT_EQ(prop_text(tree, "/", "compatible"), std::string("morva,test-board", 17));
        EXPECT_EQ(prop_word(tree, "/memory@40000000", "reg", 1), 0x40000000u);
        EXPECT_EQ(prop_text(tree, "/chosen", "bootargs"), row.bootargs);
        EXPECT_EQ(prop_text(tree, "/chosen", "stdout-path"), std::string("/pl011@9000000", 15));
        EXPECT_EQ(console_text(stub.fw),
                  "EFI stub: Using DTB from configuration table\nEFI stub: Exiting boot services...\n");
        EXPECT_EQ(source.bytes(), before);  // the firmware's own tree is only read
        stub.fw.hand_over_memory();
    }
}

TEST_F(finish_boot_test, FirmwareTreeWithABadHeaderIsIgnored)
{
    tree_buffer source = firmware_tree();
    // The magic is 0xD00DFEED with its most significant byte first, so byte 3 is 0xED; the change
    // turns it into 0xD00DFEEE.
    source.data()[3] = 0xEE;  // the magic
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, source.data());
    const fake::road_result r = finish("x");
    ASSERT_TRUE(r.handoff.reached);
    // A bad header is reported as an error but does not end the boot: it goes on as if the
    // firmware had supplied no tree.
    EXPECT_EQ(console_text(),
              "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n"
              "EFI stub: Generating empty DTB\nEFI stub: Exiting boot services...\n");
    EXPECT_EQ(prop_word(handed_tree(r), "/", "#size-cells"), 2u);
    fw.hand_over_memory();
}

// A tree whose contents do not fit 2 MiB cannot be opened into the buffer.
TEST_F(finish_boot_test, SourceTooLargeForTheBuffer)
{
    // 0x280000 bytes are 2.5 MiB, enough to add a property of 2 MiB. That property alone is as
    // large as the stub's buffer, so no room is left there for the header and the structure.
    tree_buffer source(0x280000);
    fdt_create_empty_tree(source.data(), int(source.size));
    std::vector<uint8_t> big(NEW_TREE_BUFFER_SIZE, 1);
    ASSERT_EQ(fdt_setprop(source.data(), 0, "blob", big.data(), int(big.size())), 0);
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, source.data());
    const fake::road_result r = finish("x");
    EXPECT_FALSE(r.handoff.reached);
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    // "Exiting boot services..." is printed before the new tree is built. Its presence does not
    // mean that ExitBootServices was called, and the stub can still print errors and free memory.
    EXPECT_EQ(console_text(), "EFI stub: Using DTB from configuration table\nEFI stub: Exiting boot services...\n"
                              "EFI stub: ERROR: Unable to construct new device tree.\n"
                              "EFI stub: ERROR: Failed to update FDT and exit boot services\n");
    EXPECT_EQ(fw.pages_in_use(), 0u);
    EXPECT_EQ(fw.pool().size(), 1u);  // the processor record only, which stays installed
    fw.hand_over_memory();
}

// The rows follow the order of the road: the runtime map, the tree buffer, the final map, the
// map's table. The pool failure keeps its own status, while the other rows end in EFI_LOAD_ERROR.
// The first row injects EFI_SUCCESS because a size probe is expected to answer
// EFI_BUFFER_TOO_SMALL, so success there counts as a failure.
TEST_F(finish_boot_test, FailuresBeforeTheExit)
{
    const struct {
        const char* what;
        fake::service service;
        unsigned nth;
        EFI_STATUS injected, returned;
        const char* messages;
    } rows[] = {
        {"runtime map probe", fake::service::GetMemoryMap, 1, EFI_SUCCESS, EFI_LOAD_ERROR,
         "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n"
         "EFI stub: ERROR: Failed to update FDT and exit boot services\n"},
        {"runtime map pool", fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n"
         "EFI stub: ERROR: Failed to update FDT and exit boot services\n"},
        {"tree buffer", fake::service::AllocatePages, 1, EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR,
         "EFI stub: Generating empty DTB\nEFI stub: Exiting boot services...\n"
         "EFI stub: ERROR: Unable to allocate memory for new device tree.\n"
         "EFI stub: ERROR: Failed to update FDT and exit boot services\n"},
        {"final map", fake::service::GetMemoryMap, 2, EFI_DEVICE_ERROR, EFI_LOAD_ERROR,
         "EFI stub: Generating empty DTB\nEFI stub: Exiting boot services...\n"
         "EFI stub: ERROR: Exit boot services failed.\n"
         "EFI stub: ERROR: Failed to update FDT and exit boot services\n"},
        {"map table", fake::service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR,
         "EFI stub: Generating empty DTB\nEFI stub: Exiting boot services...\n"
         "EFI stub: ERROR: Exit boot services failed.\n"
         "EFI stub: ERROR: Failed to update FDT and exit boot services\n"},
    };
    for (const auto& row : rows) {
        // All rows share one firmware and its call counters, so nth is relative to the calls
        // already made: with 3 earlier calls of a service, nth 1 fails call 4.
        fw.fail_call(row.service, fw.count(row.service) + row.nth, row.injected);
        fw.clear_console();
        const fake::road_result r = finish("x");
        EXPECT_FALSE(r.handoff.reached) << row.what;
        EXPECT_EQ(r.status, row.returned) << row.what;
        EXPECT_EQ(console_text(), row.messages) << row.what;
        EXPECT_EQ(fw.pages_in_use(), 0u) << row.what;
        EXPECT_EQ(fw.pool().size(), 1u) << row.what;  // the processor record only
        // The map block has been freed, so a table entry left behind would point at released
        // memory.
        EXPECT_EQ(fw.configuration_table(MEMORY_MAP_TABLE_GUID), nullptr) << row.what;
    }
    fw.hand_over_memory();
}

// One runtime region more than the runtime map, sized by its probe, has room
// for, added at the first ExitBootServices: the key is stale, and on the
// re-read the final-map callback finds no room for their copies.
void overflow_runtime_map_on_the_retry(fake::firmware& f)
{
    auto room = std::make_shared<uint32_t>(0);  // descriptors
    f.after_call(fake::service::AllocatePool, f.count(fake::service::AllocatePool) + 1,
                 [room](const fake::call& c) { *room = uint32_t(c.args[1]) / fake::options{}.descriptor_size; });
    f.before_call(fake::service::ExitBootServices, 1, [&f, room](const fake::call&) {
        for (uint32_t i = 0; i <= *room; ++i)
            f.add_memory(0x90000000 + 2 * i * EFI_PAGE_SIZE, 1, EfiRuntimeServicesData,
                         EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
    });
}

// Once ExitBootServices was called, the firmware allows only GetMemoryMap and
// ExitBootServices: a failed exit prints and frees nothing more, the final map
// stays published, and the exit's status is what the firmware gets.
TEST(finish_boot_rows, FailedExitLeavesEverythingAsItIs)
{
    const struct {
        const char* what;
        std::function<void(fake::firmware&)> arrange;
        EFI_STATUS status;
    } rows[] = {
        {"refused other than for the key",
         [](fake::firmware& f) { f.fail_call(fake::service::ExitBootServices, 1, EFI_DEVICE_ERROR); },
         EFI_DEVICE_ERROR},
        {"callback fails on the retry", overflow_runtime_map_on_the_retry, EFI_LOAD_ERROR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        finish_case stub;
        row.arrange(stub.fw);
        const fake::road_result r = stub.finish("x");
        EXPECT_FALSE(r.handoff.reached);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(stub.fw.count(fake::service::ExitBootServices), 1u);
        EXPECT_EQ(console_text(stub.fw), "EFI stub: Generating empty DTB\nEFI stub: Exiting boot services...\n");
        EXPECT_EQ(stub.fw.pages_in_use(EfiLoaderData), NEW_TREE_BUFFER_SIZE / EFI_PAGE_SIZE);
        EXPECT_NE(stub.fw.configuration_table(MEMORY_MAP_TABLE_GUID), nullptr);
        EXPECT_EQ(stub.fw.pool().size(), 3u);  // the processor record, the runtime map and the map's block
        stub.fw.hand_over_memory();
    }
}

TEST_F(finish_boot_test, Novamap)
{
    // Set directly, as finish_boot does not parse options; in a full boot "efi=novamap" sets it.
    novamap_flag = 1;
    const fake::road_result r = finish("x");
    ASSERT_TRUE(r.handoff.reached);
    EXPECT_EQ(fw.count(fake::service::SetVirtualAddressMap), 0u);
    EXPECT_EQ(fw.pool().size(), 2u);  // no runtime map: the processor record and the map
    const auto* block = static_cast<memory_map_block*>(fw.configuration_table(MEMORY_MAP_TABLE_GUID));
    // Descriptors start at byte 24 and are desc_size apart: with 48 bytes each, the second one is
    // at 24 + 48 = 72.
    for (uint32_t offset = 0; offset < block->map_size; offset += block->desc_size) {
        const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(
            reinterpret_cast<const uint8_t*>(block) + 24 + offset);
        // Without a virtual map the kernel finds runtime regions at their physical addresses, so
        // both starts have to be equal.
        if (d->Attribute & EFI_MEMORY_RUNTIME)
            EXPECT_EQ(d->VirtualStart, d->PhysicalStart);
    }
    fw.hand_over_memory();
}

// By the time SetVirtualAddressMap runs, boot services have ended and there is no way back to the
// firmware. A refusal is therefore not fatal, and nothing can be printed about it.
TEST_F(finish_boot_test, RefusedVirtualMapStillHandsOver)
{
    fw.fail_call(fake::service::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
    const fake::road_result r = finish("x");
    ASSERT_TRUE(r.handoff.reached);
    EXPECT_EQ(console_text(), "EFI stub: Generating empty DTB\nEFI stub: Exiting boot services...\n");
    fw.hand_over_memory();
}

// ---- A tree from "dtb=" files -------------------------------------------------

std::vector<uint8_t> firmware_tree_bytes(size_t keep = SIZE_MAX)
{
    tree_buffer tree = firmware_tree();
    std::vector<uint8_t> bytes = tree.bytes();
    if (keep < bytes.size())
        bytes.resize(keep);
    return bytes;
}

// The image was loaded from a volume that holds the files the load options name.
class dtb_file_test : public finish_boot_test {
protected:
    void SetUp() override
    {
        finish_boot_test::SetUp();
        // Files named by dtb= are looked up on the volume behind this handle.
        fw.loaded_image().DeviceHandle = boot_volume.handle();
    }

    // The two arguments are independent: options is where the dtb= files are read from, and line
    // is what becomes bootargs.
    fake::road_result finish_with(const std::u16string& options, const char* line)
    {
        fw.set_load_options(options);
        return finish(line);
    }

    fake::volume boot_volume{fw};
};

// The same for one case of a table.
struct dtb_case : finish_case {
    dtb_case() { fw.loaded_image().DeviceHandle = volume.handle(); }

    fake::volume volume{fw};
};

TEST_F(dtb_file_test, FileTreeWhileSecureBootIsOff)
{
    boot_volume.add_file(u"a.dtb", firmware_tree_bytes());
    tree_buffer firmware = firmware_tree();
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, firmware.data());  // not used: the file wins
    const fake::road_result r = finish_with(u"dtb=a.dtb", "dtb=a.dtb");
    ASSERT_TRUE(r.handoff.reached);
    EXPECT_EQ(prop_text(handed_tree(r), "/", "compatible"), std::string("morva,test-board", 17));
    EXPECT_EQ(prop_text(handed_tree(r), "/chosen", "bootargs"), std::string("dtb=a.dtb", 10));
    EXPECT_EQ(console_text(), "EFI stub: Using DTB from command line\nEFI stub: Exiting boot services...\n");
    // The file's pages pass to the kernel with the tree's buffer.
    EXPECT_EQ(fw.pages_in_use(EfiLoaderData), NEW_TREE_BUFFER_SIZE / EFI_PAGE_SIZE + 1);
    fw.hand_over_memory();
}

void secure_boot_on(fake::firmware& f)
{
    f.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
    f.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0});
}

// A "SecureBoot" variable that cannot be read.
void secure_boot_undetermined(fake::firmware& f)
{
    secure_boot_on(f);
    f.fail_call(fake::service::GetVariable, f.count(fake::service::GetVariable) + 1, EFI_DEVICE_ERROR);
}

// Unless Secure Boot is known to be off, a tree from a file could bypass what
// the firmware checked: the option is ignored, with a message when the line
// names one, and no file is opened.
TEST(dtb_file_rows, FileIgnoredUnlessSecureBootIsOff)
{
    const std::string enabled = "EFI stub: UEFI Secure Boot is enabled.\n";
    const std::string ignored = "EFI stub: ERROR: Ignoring DTB from command line.\n";
    const std::string firmware_tree_used =
        "EFI stub: Using DTB from configuration table\nEFI stub: Exiting boot services...\n";
    const struct {
        const char* what;
        void (*secure_boot)(fake::firmware&);
        const char* line;
        std::string messages;
    } rows[] = {
        {"on", secure_boot_on, "dtb=a.dtb", enabled + ignored + firmware_tree_used},
        {"undetermined", secure_boot_undetermined, "dtb=a.dtb",
         "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n" + ignored + firmware_tree_used},
        {"on, no dtb= on the line", secure_boot_on, "root=/dev/vda", enabled + firmware_tree_used},
        {"on, no line", secure_boot_on, nullptr, enabled + firmware_tree_used},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        dtb_case stub;
        stub.volume.add_file(u"a.dtb", firmware_tree_bytes());
        tree_buffer firmware = firmware_tree();
        stub.fw.add_configuration_table(EFI_DTB_TABLE_GUID, firmware.data());
        stub.fw.set_load_options(u"dtb=a.dtb");  // in every row: only the state keeps the file out
        row.secure_boot(stub.fw);
        const fake::road_result r = stub.finish(row.line);
        ASSERT_TRUE(r.handoff.reached);
        EXPECT_EQ(console_text(stub.fw), row.messages);
        EXPECT_TRUE(stub.volume.opened().empty());
        stub.fw.hand_over_memory();
    }
}

TEST_F(dtb_file_test, TwoFilesUseTheFirstTree)
{
    boot_volume.add_file(u"a.dtb", firmware_tree_bytes());
    // These 100 bytes hold no valid tree, so "compatible" could not be read back if the second
    // file were used. The empty line passed below also shows that the files come from the load
    // options.
    boot_volume.add_file(u"b.dtb", std::vector<uint8_t>(100, 0xEE));
    const fake::road_result r = finish_with(u"dtb=a.dtb dtb=b.dtb", "");
    ASSERT_TRUE(r.handoff.reached);
    EXPECT_EQ(prop_text(handed_tree(r), "/", "compatible"), std::string("morva,test-board", 17));
    fw.hand_over_memory();
}

TEST(dtb_file_rows, FailuresReleaseTheFile)
{
    const struct {
        const char* what;
        size_t keep;       // bytes of the tree that the file holds
        bool bad_magic;
        bool tree_buffer;  // whether the 2 MiB buffer can be had
        const char* messages;
    } rows[] = {
        {"truncated", 200, false, true,
         "EFI stub: Using DTB from command line\nEFI stub: Exiting boot services...\n"
         "EFI stub: ERROR: Truncated device tree! foo!\n"
         "EFI stub: ERROR: Unable to construct new device tree.\n"
         "EFI stub: ERROR: Failed to update FDT and exit boot services\n"},
        {"bad header", SIZE_MAX, true, true,
         "EFI stub: Using DTB from command line\nEFI stub: Exiting boot services...\n"
         "EFI stub: ERROR: Device Tree header not valid!\n"
         "EFI stub: ERROR: Unable to construct new device tree.\n"
         "EFI stub: ERROR: Failed to update FDT and exit boot services\n"},
        {"no buffer", SIZE_MAX, false, false,
         "EFI stub: Using DTB from command line\nEFI stub: Exiting boot services...\n"
         "EFI stub: ERROR: Unable to allocate memory for new device tree.\n"
         "EFI stub: ERROR: Failed to update FDT and exit boot services\n"},
    };
    for (const auto& row : rows) {
        dtb_case stub;
        std::vector<uint8_t> file = firmware_tree_bytes(row.keep);
        if (row.bad_magic)
            file[3] ^= 0xFF;
        stub.volume.add_file(u"a.dtb", file);
        stub.fw.set_load_options(u"dtb=a.dtb");
        if (!row.tree_buffer)
            stub.fw.fail_call(fake::service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
        const fake::road_result r = stub.finish("x");
        EXPECT_EQ(r.status, EFI_LOAD_ERROR) << row.what;
        EXPECT_EQ(console_text(stub.fw), row.messages) << row.what;
        EXPECT_EQ(stub.fw.pages_in_use(), 0u) << row.what;
        stub.fw.hand_over_memory();  // the processor record stays
    }
}

// A named file that is missing ends the boot; there is no fallback to the firmware's tree or to an
// empty one, as there is for a bad firmware header.
TEST_F(dtb_file_test, FileThatCannotBeLoaded)
{
    const fake::road_result r = finish_with(u"dtb=missing.dtb", "dtb=missing.dtb");
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    EXPECT_EQ(console_text(), "EFI stub: ERROR: Failed to open file: missing.dtb\n"
                              "EFI stub: ERROR: Failed to load device tree!\n"
                              "EFI stub: ERROR: Failed to update FDT and exit boot services\n");
    EXPECT_EQ(fw.pages_in_use(), 0u);
    EXPECT_EQ(fw.pool().size(), 1u);  // the processor record
    fw.hand_over_memory();
}

TEST(read_be32, MostSignificantByteFirst)
{
    const uint8_t bytes[] = {0xD0, 0x0D, 0xFE, 0xED, 0x01};
    // The second check reads from the next byte on, so at least one of the two addresses is not
    // 4-byte aligned: the function must not depend on alignment.
    EXPECT_EQ(read_be32(bytes), 0xD00DFEEDu);
    EXPECT_EQ(read_be32(bytes + 1), 0x0DFEED01u);
}

}  // namespace
