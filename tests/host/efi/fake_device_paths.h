// Device paths for the fake firmware: nodes built as bytes, and the
// LocateDevicePath service over the paths installed on handles.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "efi/guids.h"

namespace fake {

// Installed on handles for LocateDevicePath; the stub itself never names it.
constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = guid_from_text("09576E91-6D3F-11D2-8E39-00A0C969723B");

using path_bytes = std::vector<uint8_t>;

// One node: its header (Length = 4 + payload, unless given) and payload.
path_bytes path_node(uint8_t type, uint8_t sub_type, const std::vector<uint8_t>& payload);
path_bytes path_node(uint8_t type, uint8_t sub_type, const std::vector<uint8_t>& payload, uint16_t length);
// A File Path node whose name ends in its NUL.
path_bytes file_path_node(std::u16string_view name);
// A vendor-defined node of that type (hardware 1, media 4) carrying guid.
path_bytes vendor_node(uint8_t type, const EFI_GUID& guid);
// The nodes one behind the other, the end node last.
path_bytes device_path(std::initializer_list<path_bytes> nodes);

// A path the stub handed over, up to and with its end node.
path_bytes path_at(const EFI_DEVICE_PATH_PROTOCOL* path);

}  // namespace fake
