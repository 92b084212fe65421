/*
 * Builds UEFI device paths as byte vectors and finds the handle whose path best matches a given
 * one. Nodes are made one at a time, with a four-byte header before the payload, and device_path
 * joins them and adds the end node that every walk here relies on to stop. The lookup compares
 * each handle's path with the caller's and moves the caller's pointer past the matched part.
 */
#include "tests/host/efi/fake_device_paths.h"

#include <cstring>

#include "tests/host/efi/fake_firmware.h"

namespace fake {

namespace {

constexpr size_t header_size = sizeof(EFI_DEVICE_PATH_PROTOCOL);

uint16_t node_length(const uint8_t* node) { return uint16_t(node[2] | node[3] << 8); }

// The bytes of own's nodes before its end node when they are the leading
// nodes of given; -1 when they are not. Headers are compared first, so that
// nothing past the end of given is read.
long matched_prefix(const uint8_t* own, const uint8_t* given)
{
    size_t offset = 0;
    while (own[offset] != END_DEVICE_PATH_TYPE) {
        const uint16_t length = node_length(own + offset);
        // A length below the header size would stop the walk from advancing properly, and 0 would
        // make it loop forever, so such a node counts as no match.
        if (length < header_size || std::memcmp(own + offset, given + offset, header_size) != 0 ||
            std::memcmp(own + offset, given + offset, length) != 0)
            return -1;
        offset += length;
    }
    return long(offset);
}

}  // namespace

// The length is a separate argument, so a node can state a length that differs from its payload.
path_bytes path_node(uint8_t type, uint8_t sub_type, const std::vector<uint8_t>& payload, uint16_t length)
{
    path_bytes node{type, sub_type, uint8_t(length), uint8_t(length >> 8)};
    node.insert(node.end(), payload.begin(), payload.end());
    return node;
}

path_bytes path_node(uint8_t type, uint8_t sub_type, const std::vector<uint8_t>& payload)
{
    return path_node(type, sub_type, payload, uint16_t(header_size + payload.size()));
}

path_bytes file_path_node(std::u16string_view name)
{
    std::vector<uint8_t> payload;
    // Each unit is written low byte first and a null unit ends the name: "ab" gives 6 payload
    // bytes and a node of 10.
    for (char16_t unit : name) {
        payload.push_back(uint8_t(unit));
        payload.push_back(uint8_t(unit >> 8));
    }
    payload.insert(payload.end(), {0, 0});
    return path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, payload);
}

path_bytes vendor_node(uint8_t type, const EFI_GUID& guid)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&guid);
    return path_node(type, MEDIA_VENDOR_DP, {bytes, bytes + sizeof guid});
}

path_bytes device_path(std::initializer_list<path_bytes> nodes)
{
    path_bytes path;
    for (const path_bytes& node : nodes)
        path.insert(path.end(), node.begin(), node.end());
    const path_bytes end = path_node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
    path.insert(path.end(), end.begin(), end.end());
    return path;
}

path_bytes path_at(const EFI_DEVICE_PATH_PROTOCOL* path)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(path);
    size_t offset = 0;
    // A malformed length also ends the walk, and the four bytes found there are taken as the last
    // header.
    while (bytes[offset] != END_DEVICE_PATH_TYPE && node_length(bytes + offset) >= header_size)
        offset += node_length(bytes + offset);
    return {bytes, bytes + offset + header_size};
}

EFI_STATUS firmware::locate_device_path(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                                        EFI_HANDLE* device)
{
    if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr)
        return EFI_INVALID_PARAMETER;
    const uint8_t* given = reinterpret_cast<const uint8_t*>(*path);
    // The closest match: the longest path among the handles with the protocol.
    handle_record* found = nullptr;
    // Starting below zero lets a path of only an end node, which matches 0 bytes, still be found.
    long best = -1;
    for (const auto& h : handles_) {
        void* const* path_slot = find_protocol(*h, EFI_DEVICE_PATH_PROTOCOL_GUID);
        const auto* own = static_cast<const uint8_t*>(path_slot != nullptr ? *path_slot : nullptr);
        if (own == nullptr || find_protocol(*h, *protocol) == nullptr)
            continue;
        const long matched = matched_prefix(own, given);
        // The strict comparison keeps the first handle when two match equally far.
        if (matched > best) {
            best = matched;
            found = h.get();
        }
    }
    if (found == nullptr)
        return EFI_NOT_FOUND;
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(given + best));
    *device = found;
    return EFI_SUCCESS;
}

}  // namespace fake
