// Memory attribute protection on the fake firmware: the two ways a region
// ends protected, the failure of each step, and the refusals.
#include <algorithm>
#include <string>

#include "efi/console.h"
#include "efi/memory_attributes.h"
#include "tests/host/efi/firmware_test.h"

namespace {

// Runs protect_image_region against a fake firmware and checks both the page attributes it leaves
// and the protocol calls it makes on the way. The usual region is 16 pages at 0x40000000, the
// first 4 of them code. A case builds its own firmware, adds the attribute protocol with a chosen
// reported value if it needs one, and then reads the result back as one attribute word per page,
// the same form in which the expectation is built.
constexpr uint32_t base = 0x40000000, size = 16 * EFI_PAGE_SIZE, code_size = 4 * EFI_PAGE_SIZE;

// The attributes of every page of the region: code pages, then data pages.
std::vector<uint64_t> region_attributes(const fake::memory_attribute_device& d, uint32_t at = base)
{
    std::vector<uint64_t> pages;
    // The counter and the end are 64 bits wide: for a region at 0xFFFF0000 a 32-bit end would wrap
    // to 0 and no page would be read.
    for (uint64_t page = at; page < uint64_t(at) + size; page += EFI_PAGE_SIZE)
        pages.push_back(d.attributes_of(page));
    return pages;
}

std::vector<uint64_t> code_then_data(uint64_t code, uint64_t data)
{
    // All 16 entries start as data; the first 4 are then overwritten with the code value.
    std::vector<uint64_t> pages(size / EFI_PAGE_SIZE, data);
    std::fill(pages.begin(), pages.begin() + code_size / EFI_PAGE_SIZE, code);
    return pages;
}

TEST(MemoryAttributes, Protection)
{
    const struct {
        const char* name;
        uint64_t reported;
        std::vector<uint64_t> pages;
        // The third protocol call tells the two roads apart: clearing XP on the code or setting it
        // on the data.
        fake::service third;
    } cases[] = {
        // Reported non-executable: the code part gets its execute permission back.
        {"reported XP", EFI_MEMORY_XP, code_then_data(EFI_MEMORY_RO, EFI_MEMORY_XP),
         fake::service::ClearMemoryAttributes},
        {"reported executable", 0, code_then_data(EFI_MEMORY_RO, EFI_MEMORY_XP), fake::service::SetMemoryAttributes},
        // Only XP of the reported attributes is looked at.
        {"reported with other bits", EFI_MEMORY_XP | 0x8, code_then_data(EFI_MEMORY_RO | 0x8, EFI_MEMORY_XP | 0x8),
         fake::service::ClearMemoryAttributes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        case_firmware stub;
        fake::memory_attribute_device& d = stub.fw.add_memory_attributes(c.reported);
        protect_image_region(base, size, code_size);
        EXPECT_EQ(region_attributes(d), c.pages);
        EXPECT_EQ(stub.fw.console(), u"");

        const auto& calls = stub.fw.calls();
        ASSERT_EQ(calls.size(), 4u);  // LocateProtocol and three calls of the protocol
        EXPECT_EQ(calls[1].what, fake::service::GetMemoryAttributes);
        // The attributes are read for the whole region, not just for the code part.
        EXPECT_EQ(calls[1].args[1], base);
        EXPECT_EQ(calls[1].args[2], size);
        // Making the code read-only comes before any change to XP, whichever road follows.
        EXPECT_EQ(calls[2].what, fake::service::SetMemoryAttributes);
        EXPECT_EQ(calls[2].args[1], base);
        EXPECT_EQ(calls[2].args[2], code_size);
        EXPECT_EQ(calls[2].args[3], EFI_MEMORY_RO);
        EXPECT_EQ(calls[3].what, c.third);
        EXPECT_EQ(calls[3].args[3], EFI_MEMORY_XP);
        // With the region reported executable, XP is set on the 12 data pages from 0x40004000;
        // otherwise it is cleared on the 4 code pages from 0x40000000.
        const bool data_part = c.third == fake::service::SetMemoryAttributes;
        EXPECT_EQ(calls[3].args[1], data_part ? base + code_size : base);
        EXPECT_EQ(calls[3].args[2], data_part ? size - code_size : code_size);
    }
}

TEST(MemoryAttributes, FailingSteps)
{
    const std::vector<uint64_t> untouched(size / EFI_PAGE_SIZE, 0), untouched_xp(size / EFI_PAGE_SIZE, EFI_MEMORY_XP);
    const struct {
        const char* name;
        uint64_t reported;
        fake::service failing;
        // Counted per service: the second SetMemoryAttributes is the one for the data part, as the
        // first makes the code read-only.
        unsigned nth;
        std::u16string console;
        std::vector<uint64_t> pages;
    } cases[] = {
        {"reading", 0, fake::service::GetMemoryAttributes, 1,
         u"EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x80000007\r\n", untouched},
        {"read-only", 0, fake::service::SetMemoryAttributes, 1,
         u"EFI stub: WARNING: Failed to remap code region read-only\r\n", untouched},
        // The code part stays read-only: nothing is undone.
        {"executable", EFI_MEMORY_XP, fake::service::ClearMemoryAttributes, 1,
         u"EFI stub: WARNING: Failed to remap code region executable\r\n",
         code_then_data(EFI_MEMORY_RO | EFI_MEMORY_XP, EFI_MEMORY_XP)},
        {"non-executable", 0, fake::service::SetMemoryAttributes, 2,
         u"EFI stub: WARNING: Failed to remap data region non-executable\r\n", code_then_data(EFI_MEMORY_RO, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        case_firmware stub;
        fake::memory_attribute_device& d = stub.fw.add_memory_attributes(c.reported);
        // On this 32-bit target EFI_DEVICE_ERROR is 0x80000007, the number the "reading" warning
        // prints.
        stub.fw.fail_call(c.failing, c.nth, EFI_DEVICE_ERROR);
        protect_image_region(base, size, code_size);
        EXPECT_EQ(stub.fw.console(), c.console);
        EXPECT_EQ(region_attributes(d), c.pages);
        // The failing step ends it: no call of the protocol after it.
        const auto& calls = stub.fw.calls();
        // The warning itself goes out through OutputString after the failing call, so the search
        // runs backwards past the output.
        auto last = std::find_if(calls.rbegin(), calls.rend(),
                                 [](const fake::call& call) { return call.what != fake::service::OutputString; });
        EXPECT_STREQ(fake::service_name(last->what), fake::service_name(c.failing));

        // The warnings are level 4: "quiet" silences them.
        stub.fw.clear_console();
        log_threshold = 4;
        // The first run has already used up the single injected failure, so here every call of the
        // service fails. The "non-executable" row therefore stops at the read-only step this time.
        stub.fw.fail_calls_from(c.failing, 1, EFI_DEVICE_ERROR);
        protect_image_region(base, size, code_size);
        EXPECT_EQ(stub.fw.console(), u"");
    }
}

// No protocol, or a lookup that fails although it left an interface behind:
// the lookup is the only call.
TEST(MemoryAttributes, WithoutTheProtocolNothingHappens)
{
    for (bool interface_left : {false, true}) {
        SCOPED_TRACE(interface_left ? "failed lookup, interface left" : "no protocol");
        case_firmware stub;
        if (interface_left) {
            fake::memory_attribute_device& d = stub.fw.add_memory_attributes(0);
            stub.fw.fail_call(fake::service::LocateProtocol, 1, EFI_DEVICE_ERROR);
            stub.fw.after_call(fake::service::LocateProtocol, 1, [&d](const fake::call& c) {
                *reinterpret_cast<void**>(uintptr_t(c.args[2])) = &d.protocol;
            });
        }
        protect_image_region(base, size, code_size);
        ASSERT_EQ(stub.fw.calls().size(), 1u);
        EXPECT_EQ(stub.fw.calls()[0].what, fake::service::LocateProtocol);
        EXPECT_EQ(stub.fw.calls()[0].args[1], 0u);  // no registration key
        EXPECT_EQ(stub.fw.console(), u"");
    }
}

TEST(MemoryAttributes, CodeLargerThanTheRegionIsRefused)
{
    case_firmware stub;
    fake::memory_attribute_device& d = stub.fw.add_memory_attributes(0);
    // 17 pages of code in a region of 16: the data size, size - code_size, would wrap to
    // 0xFFFFF000.
    protect_image_region(base, size, size + EFI_PAGE_SIZE);
    // The sizes are checked before the protocol is even looked up.
    EXPECT_TRUE(stub.fw.calls().empty());
    EXPECT_EQ(stub.fw.console(), u"");
    EXPECT_TRUE(d.changed.empty());
}

TEST(MemoryAttributes, AddressesAreZeroExtended)
{
    case_firmware stub;
    fake::memory_attribute_device& d = stub.fw.add_memory_attributes(0);
    constexpr uint32_t top = 0xFFFF0000;  // the region ends at 4 GiB
    protect_image_region(top, size, code_size);
    // The 32-bit base has its top bit set; sign extension would turn it into 0xFFFFFFFFFFFF0000.
    EXPECT_EQ(stub.fw.calls()[1].args[1], 0x00000000FFFF0000u);
    // The data part starts 4 pages further on, and the sum must stay zero-extended as well.
    EXPECT_EQ(stub.fw.calls()[3].args[1], 0x00000000FFFF4000u);
    EXPECT_EQ(region_attributes(d, top), code_then_data(EFI_MEMORY_RO, EFI_MEMORY_XP));
}

}  // namespace
