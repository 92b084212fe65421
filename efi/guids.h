// The GUIDs of the protocols, configuration tables and variable vendors that
// the stub names, written in their registry form and turned into the
// EFI_GUID byte layout (first three fields little-endian, the last eight
// bytes in order) at compile time.
//
// Each translation unit that takes a GUID's address gets its own 16-byte
// copy (internal linkage): a shared inline variable would be a weak symbol,
// which -fpic code reaches through the global offset table.
#pragma once

#include "efi/firmware.h"

namespace guid_text {

// Reached only for a malformed GUID text, which then fails to compile: a
// constant evaluation cannot call this function.
void malformed_guid_text();

constexpr UINT32 hex_digit(char c)
{
    return c >= '0' && c <= '9' ? UINT32(c - '0')
         : c >= 'a' && c <= 'f' ? UINT32(c - 'a' + 10)
         : c >= 'A' && c <= 'F' ? UINT32(c - 'A' + 10)
         : (malformed_guid_text(), 0);
}

constexpr UINT32 hex_field(const char* text, int first, int digits)
{
    UINT32 value = 0;
    for (int i = 0; i < digits; ++i)
        value = value << 4 | hex_digit(text[first + i]);
    return value;
}

}  // namespace guid_text

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
constexpr EFI_GUID guid_from_text(const char (&text)[37])
{
    using guid_text::hex_field;
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        guid_text::malformed_guid_text();
    EFI_GUID g{hex_field(text, 0, 8), UINT16(hex_field(text, 9, 4)), UINT16(hex_field(text, 14, 4)), {}};
    g.Data4[0] = UINT8(hex_field(text, 19, 2));
    g.Data4[1] = UINT8(hex_field(text, 21, 2));
    for (int i = 0; i < 6; ++i)
        g.Data4[2 + i] = UINT8(hex_field(text, 24 + 2 * i, 2));
    return g;
}

// Protocols.
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = guid_from_text("5B1B31A1-9562-11D2-8E3F-00A0C969723B");
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = guid_from_text("9042A9DE-23DC-4A38-96FB-7ADED080516A");
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = guid_from_text("4CF5B200-68B8-4CA5-9EEC-B23E3F50029A");
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = guid_from_text("607F766C-7455-42BE-930B-E4D76DB2720F");
constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = guid_from_text("F4560CF6-40EC-4B4A-A192-BF1D57D0B189");
// A tag without an interface on the handles of the firmware's console outputs.
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = guid_from_text("D3B36F2C-D551-11D4-9A46-0090273FC14D");
constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = guid_from_text("05C99A21-C70F-4AD2-8A5F-35DF3343F51E");
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = guid_from_text("964E5B22-6459-11D2-8E39-00A0C969723B");
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = guid_from_text("4006C0C1-FCB3-403E-996D-4A6C8724E06D");
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = guid_from_text("3152BCA5-EADE-433D-862E-C01CDC291F44");

// Information kinds and algorithms that protocol calls name.
constexpr EFI_GUID EFI_FILE_INFO_ID = guid_from_text("09576E92-6D3F-11D2-8E39-00A0C969723B");
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = guid_from_text("E43176D7-B6E8-4827-B784-7FFDC4B68561");

// Configuration tables of the firmware.
constexpr EFI_GUID EFI_DTB_TABLE_GUID = guid_from_text("B1B621D5-F19C-41A5-830B-D9152C69AAE0");
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = guid_from_text("EB66918A-7EEF-402A-842E-931D21C38AE9");
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = guid_from_text("1E2ED096-30E2-4254-BD89-863BBEF82325");

// Configuration tables that the stub publishes for the kernel.
constexpr EFI_GUID MEMRESERVE_TABLE_GUID = guid_from_text("888EB0C6-8EDE-4FF5-A8F0-9AEE5CB977C2");
constexpr EFI_GUID MEMORY_MAP_TABLE_GUID = guid_from_text("800F683F-D08B-423A-A293-965C3C6FE2B4");
constexpr EFI_GUID CPU_STATE_TABLE_GUID = guid_from_text("EF79E4AA-3C3D-4989-B902-07A943E550D2");
constexpr EFI_GUID FRAMEBUFFER_INFO_TABLE_GUID = guid_from_text("E03FC20A-85DC-406E-B90E-4AB502371D95");
constexpr EFI_GUID TPM_EVENT_LOG_TABLE_GUID = guid_from_text("B7799CB0-ECA2-4943-9667-1FAE07B747FA");
constexpr EFI_GUID RANDOM_SEED_TABLE_GUID = guid_from_text("1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B");
constexpr EFI_GUID MORVA_EFI_INITRD_MEDIA_GUID = guid_from_text("5568E427-68FC-4F3D-AC74-CA555231CC68");

// Variable vendors.
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = guid_from_text("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
constexpr EFI_GUID MOK_VARIABLE_VENDOR_GUID = guid_from_text("605DAB50-E046-4300-ABB6-3DD810DD8B23");
