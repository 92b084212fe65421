// The firmware definitions: GUIDs in the EFI_GUID byte layout. (The layouts
// of the tables are checked by static_assert in both builds.)
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efi/guids.h"

namespace {

// Views GUID constants as raw memory, once to compare them with byte sequences written out by hand
// and once to show that no two of the listed constants are equal. bytes_of copies a constant's
// bytes in address order, so byte order and field order both count. Neither test needs a firmware
// or shared state.
std::vector<uint8_t> bytes_of(const EFI_GUID& guid)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&guid);
    return {p, p + sizeof guid};
}

TEST(FirmwareDefinitions, GuidByteLayout)
{
    // The first three fields are stored little-endian: 0A C2 3F E0 is Data1 0xE03FC20A, DC 85 is
    // 0x85DC and 6E 40 is 0x406E. The last eight bytes stand in memory as they are written.
    EXPECT_EQ(bytes_of(FRAMEBUFFER_INFO_TABLE_GUID),
              (std::vector<uint8_t>{0x0A, 0xC2, 0x3F, 0xE0, 0xDC, 0x85, 0x6E, 0x40, 0xB9, 0x0E, 0x4A, 0xB5, 0x02,
                                    0x37, 0x1D, 0x95}));
    EXPECT_EQ(bytes_of(EFI_LOADED_IMAGE_PROTOCOL_GUID),
              (std::vector<uint8_t>{0xA1, 0x31, 0x1B, 0x5B, 0x62, 0x95, 0xD2, 0x11, 0x8E, 0x3F, 0x00, 0xA0, 0xC9,
                                    0x69, 0x72, 0x3B}));
    EXPECT_EQ(bytes_of(EFI_CONSOLE_OUT_DEVICE_GUID),
              (std::vector<uint8_t>{0x2C, 0x6F, 0xB3, 0xD3, 0x51, 0xD5, 0xD4, 0x11, 0x9A, 0x46, 0x00, 0x90, 0x27,
                                    0x3F, 0xC1, 0x4D}));
    EXPECT_EQ(EFI_TCG2_PROTOCOL_GUID.Data1, 0x607F766Cu);
    EXPECT_EQ(EFI_TCG2_PROTOCOL_GUID.Data4[7], 0x0F);
}

TEST(FirmwareDefinitions, GuidsAreDistinct)
{
    const EFI_GUID* all[] = {
        &EFI_LOADED_IMAGE_PROTOCOL_GUID, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &EFI_PCI_IO_PROTOCOL_GUID,
        &EFI_TCG2_PROTOCOL_GUID,         &EFI_DTB_TABLE_GUID,                &EFI_RT_PROPERTIES_TABLE_GUID,
        &MEMRESERVE_TABLE_GUID,          &MEMORY_MAP_TABLE_GUID,             &CPU_STATE_TABLE_GUID,
        &FRAMEBUFFER_INFO_TABLE_GUID,    &TPM_EVENT_LOG_TABLE_GUID,          &RANDOM_SEED_TABLE_GUID,
        &MORVA_EFI_INITRD_MEDIA_GUID,    &EFI_GLOBAL_VARIABLE,               &MOK_VARIABLE_VENDOR_GUID,
        &EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &EFI_CONSOLE_OUT_DEVICE_GUID,
        &EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
        &EFI_LOAD_FILE2_PROTOCOL_GUID, &EFI_RNG_PROTOCOL_GUID, &EFI_FILE_INFO_ID, &EFI_RNG_ALGORITHM_RAW,
        &EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
    };
    // Starting j at i + 1 visits each pair once and never compares an entry with itself. A failure
    // prints both indexes into the array, and a new GUID is covered once it is listed there.
    for (size_t i = 0; i < std::size(all); ++i)
        for (size_t j = i + 1; j < std::size(all); ++j)
            EXPECT_NE(std::memcmp(all[i], all[j], sizeof(EFI_GUID)), 0) << i << " " << j;
}

}  // namespace
