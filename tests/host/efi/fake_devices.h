// The devices of the fake firmware: graphics outputs with their modes, PCI
// I/O functions, timer events with a simulated clock and a queue of key
// strokes, and the memory attribute protocol. Their state lives in the
// firmware object; each kind is served in its own file (fake_graphics.cc,
// fake_pci.cc, fake_events.cc, fake_memory_attributes.cc).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "efi/firmware.h"

namespace fake {

// A graphics output on a handle of its own. The protocol comes first, so
// that the interface pointer that the stub passes back leads to the device.
struct graphics_output {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};        // protocol.Mode
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current{};  // mode.Info
    std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
    std::set<uint32_t> failing_queries;  // QueryMode answers EFI_DEVICE_ERROR for these
    EFI_HANDLE handle = nullptr;
};

// One PCI function with its configuration space, on a handle of its own.
// The protocol comes first, as above.
struct pci_device {
    EFI_PCI_IO_PROTOCOL protocol{};
    EFI_HANDLE handle = nullptr;
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    uint8_t config[256] = {};
    std::set<uint32_t> failing_reads;  // a read that touches one of these offsets fails
    bool failing_location = false;
    bool failing_writes = false;
    EFI_STATUS disconnect_status = EFI_SUCCESS;
    unsigned disconnects = 0;

    uint16_t config_word(uint32_t offset) const { return uint16_t(config[offset] | config[offset + 1] << 8); }
};

// An event of CreateEvent, or ConIn's WaitForKey.
struct event_record {
    bool armed = false;     // a relative timer is running
    uint64_t deadline = 0;  // clock time at which it fires
};

struct key_stroke {
    EFI_INPUT_KEY key;
    uint64_t at;  // clock time from which it can be read
};

// Memory attributes per 4 KiB page, `initial` for every page not changed.
struct memory_attribute_device {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol{};
    uint64_t initial = 0;
    std::map<uint64_t, uint64_t> changed;

    uint64_t attributes_of(uint64_t page) const
    {
        auto it = changed.find(page);
        return it == changed.end() ? initial : it->second;
    }
};

// A graphics mode of width x height in a format (blue-green-red unless told),
// one pixel a line's column; masks only for the bit-mask format.
inline EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_of(UINT32 width, UINT32 height,
                                                    UINT32 format = PixelBlueGreenRedReserved8BitPerColor,
                                                    EFI_PIXEL_BITMASK masks = {})
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION m{};
    m.HorizontalResolution = width;
    m.VerticalResolution = height;
    m.PixelFormat = EFI_GRAPHICS_PIXEL_FORMAT(format);
    m.PixelInformation = format == PixelBitMask ? masks : EFI_PIXEL_BITMASK{};
    m.PixelsPerScanLine = width;
    return m;
}

struct devices {
    std::vector<std::unique_ptr<graphics_output>> graphics;
    std::vector<std::unique_ptr<pci_device>> pci;
    std::vector<std::unique_ptr<memory_attribute_device>> memory_attributes;
    std::vector<std::unique_ptr<event_record>> events;  // open, in creation order
    event_record key_event;
    std::deque<key_stroke> keys;
    uint64_t clock = 0;  // in 100 ns, the unit of SetTimer
};

}  // namespace fake
