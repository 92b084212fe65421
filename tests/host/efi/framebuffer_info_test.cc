// The framebuffer description: its fill for every pixel format, the mask
// fields, the depth rule of the mode choice, and the table's publication,
// failures and withdrawal.
#include <cstring>

#include "efi/framebuffer_info.h"
#include "efi/graphics.h"
#include "efi/guids.h"
#include "tests/host/efi/firmware_test.h"

namespace {

using framebuffer_info_test = firmware_test;

constexpr UINT32 rgb = PixelRedGreenBlueReserved8BitPerColor;
constexpr UINT32 bgr = PixelBlueGreenRedReserved8BitPerColor;
// Red takes bits 11 to 15, green 5 to 10 and blue 0 to 4, so the three fields fill 16 bits with no
// gap and the reserved field stays empty.
constexpr EFI_PIXEL_BITMASK rgb565{0xF800, 0x07E0, 0x001F, 0};
constexpr EFI_PIXEL_BITMASK rgb888{0x00FF0000, 0x0000FF00, 0x000000FF, 0};
// Same colour masks as rgb888, but the top byte is claimed as reserved, which raises the filled
// depth from 24 to 32.
constexpr EFI_PIXEL_BITMASK xrgb8888{0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};

TEST(FramebufferFields, MaskPositionSize)
{
    // The size runs from the lowest to the highest set bit: 0xF0F0 has its lowest bit at 4 and its
    // highest at 15, so 15 - 4 + 1 = 12 although only eight bits are set. An empty mask yields 0
    // for both values.
    const struct {
        uint32_t mask;
        uint8_t position, size;
    } cases[] = {
        {0, 0, 0},           {0x1, 0, 1},         {0xF800, 11, 5}, {0x07E0, 5, 6},
        {0x80000000, 31, 1}, {0xFFFFFFFF, 0, 32}, {0xF0F0, 4, 12},  // a hole counts
        {0x81, 0, 8},        {0xFF000000, 24, 8},
    };
    for (const auto& c : cases) {
        // Both start at a value that no case expects, so the row with an empty mask passes only if
        // the function really writes its zeros.
        uint8_t position = 0xEE, size = 0xEE;
        mask_position_size(c.mask, &position, &size);
        EXPECT_EQ(position, c.position) << std::hex << c.mask;
        EXPECT_EQ(size, c.size) << std::hex << c.mask;
    }
}

TEST(FramebufferFields, BitsPerPixel)
{
    // For PixelBitMask the result is the span over all four masks together: 0xF000 with 0x000F
    // reaches from bit 0 to bit 15, hence 16, while a lone bit 31 gives 1. Every other format,
    // even an undefined one such as 7, gives 32.
    const struct {
        UINT32 format;
        EFI_PIXEL_BITMASK masks;
        uint8_t bits;
    } cases[] = {
        {PixelRedGreenBlueReserved8BitPerColor, {}, 32},
        {PixelBlueGreenRedReserved8BitPerColor, rgb565, 32},  // masks only count for PixelBitMask
        {PixelBltOnly, {}, 32},
        {7, {}, 32},
        {PixelBitMask, {}, 0},
        {PixelBitMask, rgb565, 16},
        {PixelBitMask, xrgb8888, 32},
        {PixelBitMask, {0xF000, 0, 0x000F, 0}, 16},  // the span, not the bits set
        {PixelBitMask, {0, 0, 0, 0x80000000}, 1},
        {PixelBitMask, {0x3FF00000, 0x000FFC00, 0x000003FF, 0}, 30},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bits_per_pixel(c.format, c.masks), c.bits) << c.format << " " << std::hex << c.masks.RedMask;
}

struct fill_case {
    const char* name;
    UINT32 width, height, format;
    EFI_PIXEL_BITMASK masks;
    UINT32 pixels_per_line;
    uint64_t base;
    // Expected fields.
    uint16_t depth, line_length;
    // Expected as line_length times the 16-bit height, after both have been cut to their field
    // width; a line length that wraps to 0 therefore makes this 0 too.
    uint32_t size;
    uint8_t red[2], green[2], blue[2], reserved[2];  // size, position
    // Bit 0 is set in every row; bit 1 joins it when the base needs its upper half, as at 6 GiB.
    uint32_t flags;
};

// Builds the whole record from zero, so the comparison also catches a stray write to a field that
// no row mentions.
framebuffer_info expected_record(const fill_case& c)
{
    framebuffer_info r{};
    r.type_code = 0x70;
    // The casts drop the upper bits just as the record's fields do: a width of 65536 + 640 is
    // expected as 640.
    r.width = uint16_t(c.width);
    r.height = uint16_t(c.height);
    r.depth = c.depth;
    r.base_low = uint32_t(c.base);
    r.size = c.size;
    r.line_length = c.line_length;
    r.red_size = c.red[0];
    r.red_pos = c.red[1];
    r.green_size = c.green[0];
    r.green_pos = c.green[1];
    r.blue_size = c.blue[0];
    r.blue_pos = c.blue[1];
    r.reserved_size = c.reserved[0];
    r.reserved_pos = c.reserved[1];
    r.count = 1;
    r.flags = c.flags;
    // A base of 0x180000000 splits into 0x80000000 in base_low and 1 here.
    r.base_high = uint32_t(c.base >> 32);
    return r;
}

TEST(FramebufferFields, Fill)
{
    // The depth here is a sum of widths, unlike the span that bits_per_pixel takes: masks
    // 0xFF000000, 0xFF00 and 0xFF give 8 + 8 + 8 = 24, where the span would be 32. Line lengths
    // follow from pixels per line, not from width: 832 pixels of 32 bits are 3328 bytes, and 100
    // pixels of 12 bits are 1200 bits or 150 bytes.
    const fill_case cases[] = {
        {"bgr", 1024, 768, bgr, {}, 1024, 0x80000000,
         32, 4096, 3145728, {8, 16}, {8, 8}, {8, 0}, {8, 24}, 1},
        {"rgb", 1024, 768, rgb, {}, 1024, 0x80000000,
         32, 4096, 3145728, {8, 0}, {8, 8}, {8, 16}, {8, 24}, 1},
        {"Blt only is filled as bgr", 800, 600, PixelBltOnly, {}, 800, 0,
         32, 3200, 1920000, {8, 16}, {8, 8}, {8, 0}, {8, 24}, 1},
        {"an unknown format as bgr", 800, 600, 9, {}, 832, 0x1000,
         32, 3328, 1996800, {8, 16}, {8, 8}, {8, 0}, {8, 24}, 1},
        {"565", 1024, 768, PixelBitMask, rgb565, 1024, 0x40000000,
         16, 2048, 1572864, {5, 11}, {6, 5}, {5, 0}, {0, 0}, 1},
        {"masks of 32 bits", 640, 480, PixelBitMask, xrgb8888, 640, 0x40000000,
         32, 2560, 1228800, {8, 16}, {8, 8}, {8, 0}, {8, 24}, 1},
        // The depth sums the field widths, holes included.
        {"a mask with a hole", 100, 10, PixelBitMask, {0x0F0F, 0, 0, 0}, 100, 0,
         12, 150, 1500, {12, 0}, {0, 0}, {0, 0}, {0, 0}, 1},
        // A gap between fields is not counted: the widths, not the span.
        {"a gap between fields", 640, 480, PixelBitMask, {0xFF000000, 0x0000FF00, 0x000000FF, 0}, 640, 0,
         24, 1920, 921600, {8, 24}, {8, 8}, {8, 0}, {0, 0}, 1},
        // The line's bits are counted in 32 bits before they become bytes.
        {"a line of more than 65535 bits", 4096, 600, PixelBitMask, rgb888, 4096, 0,
         24, 12288, 7372800, {8, 16}, {8, 8}, {8, 0}, {0, 0}, 1},
        {"a base at 6 GiB", 1024, 768, bgr, {}, 1024, 0x180000000,
         32, 4096, 3145728, {8, 16}, {8, 8}, {8, 0}, {8, 24}, 3},
        // 16-bit fields wrap: a line of 16384 pixels is 65536 bytes.
        {"a line of 16384 pixels", 16384, 768, rgb, {}, 16384, 0,
         32, 0, 0, {8, 0}, {8, 8}, {8, 16}, {8, 24}, 1},
        {"a resolution beyond 16 bits", 65536 + 640, 65536 + 480, bgr, {}, 640, 0,
         32, 2560, 1228800, {8, 16}, {8, 8}, {8, 0}, {8, 24}, 1},
    };
    for (const fill_case& c : cases) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
        info.HorizontalResolution = c.width;
        info.VerticalResolution = c.height;
        // The cast lets a row pass a number that the enumeration doesn't name, such as 9.
        info.PixelFormat = EFI_GRAPHICS_PIXEL_FORMAT(c.format);
        info.PixelInformation = c.masks;
        info.PixelsPerScanLine = c.pixels_per_line;
        EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
        mode.MaxMode = 1;
        mode.Info = &info;
        mode.FrameBufferBase = c.base;
        mode.FrameBufferSize = 0x1234;  // not used

        framebuffer_info record{};
        fill_framebuffer_info(&record, mode);
        const framebuffer_info want = expected_record(c);
        EXPECT_EQ(std::memcmp(&record, &want, sizeof record), 0) << c.name;
        // The byte comparison only tells that records differ; these repeat the derived fields so
        // that a failure prints their values.
        EXPECT_EQ(record.size, c.size) << c.name;
        EXPECT_EQ(record.line_length, c.line_length) << c.name;
        EXPECT_EQ(record.depth, c.depth) << c.name;
    }
}

TEST(FramebufferFields, ByteLayout)
{
    // Pins the offsets that a reader of the raw bytes relies on. The flags start at 0x36, which
    // isn't a multiple of four, so the structure has to stay packed; base_high follows directly at
    // 0x3A. Values are stored low byte first.
    framebuffer_info r{};
    r.flags = 0x11223344;
    r.base_high = 0x55667788;
    r.line_length = 0x99AA;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
    const uint8_t flags_and_base[] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
    EXPECT_EQ(std::memcmp(bytes + 0x36, flags_and_base, sizeof flags_and_base), 0);
    EXPECT_EQ(bytes[0x24], 0xAA);
    EXPECT_EQ(bytes[0x25], 0x99);
}

TEST_F(framebuffer_info_test, TableIsPublishedZeroedAndWithdrawn)
{
    framebuffer_info* record = alloc_framebuffer_info();
    ASSERT_NE(record, nullptr);
    const framebuffer_info zero{};
    EXPECT_EQ(std::memcmp(record, &zero, sizeof zero), 0);  // fresh pool memory is not zero
    const auto allocation = fw.calls_of(fake::service::AllocatePool);
    ASSERT_EQ(allocation.size(), 1u);
    // The record is read after boot services have ended, so it needs a memory type that isn't
    // given up at that point, as boot services data would be.
    EXPECT_EQ(allocation[0].args[0], uint64_t(EfiACPIReclaimMemory));
    EXPECT_EQ(allocation[0].args[1], 64u);
    EXPECT_EQ(fw.configuration_table(FRAMEBUFFER_INFO_TABLE_GUID), record);

    EXPECT_EQ(free_framebuffer_info_table(record), EFI_SUCCESS);
    EXPECT_EQ(fw.configuration_table(FRAMEBUFFER_INFO_TABLE_GUID), nullptr);
    EXPECT_EQ(fw.system_table()->NumberOfTableEntries, 0u);
    EXPECT_TRUE(fw.pool().empty());
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(framebuffer_info_test, FailuresLeaveNothing)
{
    fw.fail_call(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(alloc_framebuffer_info_table(), nullptr);
    EXPECT_EQ(fw.count(fake::service::InstallConfigurationTable), 0u);

    // The second attempt gets its memory and fails only at publication, so the allocation must be
    // given back.
    fw.fail_call(fake::service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(alloc_framebuffer_info_table(), nullptr);
    EXPECT_EQ(fw.count(fake::service::FreePool), 1u);
    EXPECT_TRUE(fw.pool().empty());
    EXPECT_EQ(fw.configuration_table(FRAMEBUFFER_INFO_TABLE_GUID), nullptr);
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(framebuffer_info_test, FreeIgnoresTheWithdrawalAndReturnsFreePool)
{
    const size_t before = fw.calls().size();
    EXPECT_EQ(free_framebuffer_info_table(nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.calls().size(), before);  // no firmware call for null

    framebuffer_info* record = alloc_framebuffer_info_table();
    ASSERT_NE(record, nullptr);
    // Calls are counted from the start of the test: the first installation published the record,
    // the second is the withdrawal.
    fw.fail_call(fake::service::InstallConfigurationTable, 2, EFI_NOT_FOUND);
    EXPECT_EQ(free_framebuffer_info_table(record), EFI_SUCCESS);
    EXPECT_TRUE(fw.pool().empty());
    const fake::call withdrawal = fw.calls_of(fake::service::InstallConfigurationTable)[1];
    // A null table pointer asks the firmware to remove the entry for that GUID.
    EXPECT_EQ(withdrawal.args[1], 0u);

    record = alloc_framebuffer_info_table();
    // The first FreePool call released the earlier record, so the second is the one for this
    // record. Its status reaches the caller, while that of the withdrawal doesn't.
    fw.fail_call(fake::service::FreePool, 2, EFI_INVALID_PARAMETER);
    EXPECT_EQ(free_framebuffer_info_table(record), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.configuration_table(FRAMEBUFFER_INFO_TABLE_GUID), nullptr);
    // The injected failure left the record allocated; without this third call the leak check in
    // TearDown would fail the test.
    fw.system_table()->BootServices->FreePool(record);
}

}  // namespace
