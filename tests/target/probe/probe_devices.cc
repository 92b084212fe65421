// Lines:
//   pci BB:DD.F class=CCCC command=XXXX     each PCI-to-PCI bridge on the host's first
//                                           bus, then each function on its secondary bus
//   ramfb addr=HIGH:LOW fourcc=TEXT width=.. height=.. stride=..
//                                           the display configuration that the
//                                           firmware gave QEMU's ramfb device
// Both read the devices themselves, with the MMU off, at the places the
// device tree gives.
#include "tests/target/probe/probe_devices.h"

#include <stdint.h>

#include "lib/fdt/libfdt.h"
#include "lib/string.h"
#include "tests/target/semihost.h"

namespace {

// Whether the node's "compatible" list holds the name.
bool compatible_with(const void* tree, int node, const char* name)
{
    int len = 0;
    const char* list = static_cast<const char*>(fdt_getprop(tree, node, "compatible", &len));
    if (list == nullptr || len <= 0 || list[len - 1] != 0)
        return false;
    for (const char* entry = list; entry < list + len; entry += strlen(entry) + 1)
        if (strcmp(entry, name) == 0)
            return true;
    return false;
}

// A device among the root's children: its node and the address of its first
// "reg" entry (in the root's address cells), when that lies below 4 GiB.
struct device_node {
    int node = -1;
    uint32_t base = 0;
};

device_node find_device(const void* tree, const char* compatible)
{
    const int root = fdt_path_offset(tree, "/");
    int len = 0;
    const void* cells_prop = fdt_getprop(tree, root, "#address-cells", &len);
    const uint32_t cells = cells_prop != nullptr && len == 4 ? fdt32_ld(cells_prop) : 2;
    int depth = 0;
    for (int node = fdt_next_node(tree, root, &depth); node >= 0 && depth > 0;
         node = fdt_next_node(tree, node, &depth)) {
        if (depth != 1 || !compatible_with(tree, node, compatible))
            continue;
        const uint8_t* reg = static_cast<const uint8_t*>(fdt_getprop(tree, node, "reg", &len));
        if (reg == nullptr || cells < 1 || len < int(4 * cells))
            return {};
        for (uint32_t i = 0; i + 1 < cells; ++i)
            if (fdt32_ld(reg + 4 * i) != 0)
                return {};
        return {node, fdt32_ld(reg + 4 * (cells - 1))};
    }
    return {};
}

// PCI configuration space through the host's memory-mapped window (ECAM):
// one 4 KiB page per function, 32 KiB per device, 1 MiB per bus.
constexpr uint32_t ECAM_FUNCTION_SHIFT = 12, ECAM_DEVICE_SHIFT = 15, ECAM_BUS_SHIFT = 20;
constexpr uint32_t PCI_DEVICES = 32, PCI_FUNCTIONS = 8;
constexpr uint32_t PCI_VENDOR = 0x00, PCI_COMMAND = 0x04, PCI_CLASS = 0x0A, PCI_HEADER_TYPE = 0x0E;
constexpr uint32_t PCI_SECONDARY_BUS = 0x19;  // of a PCI-to-PCI bridge
constexpr uint16_t PCI_NO_DEVICE = 0xFFFF, PCI_CLASS_BRIDGE = 0x0604;
constexpr uint8_t PCI_MULTI_FUNCTION = 0x80;

uint16_t config_read16(uint32_t function_base, uint32_t offset)
{
    return *reinterpret_cast<const volatile uint16_t*>(uintptr_t(function_base + offset));
}

uint8_t config_read8(uint32_t function_base, uint32_t offset)
{
    return *reinterpret_cast<const volatile uint8_t*>(uintptr_t(function_base + offset));
}

// The window starts with the host's first bus and ends with its last.
struct pci_window {
    uint32_t ecam, first_bus, last_bus;

    uint32_t function_base(uint32_t bus, uint32_t device, uint32_t function) const
    {
        return ecam + ((bus - first_bus) << ECAM_BUS_SHIFT) + (device << ECAM_DEVICE_SHIFT) +
               (function << ECAM_FUNCTION_SHIFT);
    }

    void report_function(uint32_t bus, uint32_t device, uint32_t function) const
    {
        const uint32_t base = function_base(bus, device, function);
        report_line()
            .text("probe: pci ").hex(bus, 2).text(":").hex(device, 2).text(".").hex(function, 1)
            .text(" class=").hex(config_read16(base, PCI_CLASS), 4)
            .text(" command=").hex(config_read16(base, PCI_COMMAND), 4)
            .emit();
    }

    // Calls visit(bus, device, function) for every function on the bus.
    template <typename Visit>
    void each_function(uint32_t bus, Visit visit) const
    {
        for (uint32_t device = 0; device < PCI_DEVICES; ++device) {
            for (uint32_t function = 0; function < PCI_FUNCTIONS; ++function) {
                const uint32_t base = function_base(bus, device, function);
                if (config_read16(base, PCI_VENDOR) == PCI_NO_DEVICE) {
                    if (function == 0)
                        break;
                    continue;
                }
                visit(bus, device, function);
                if (function == 0 && (config_read8(base, PCI_HEADER_TYPE) & PCI_MULTI_FUNCTION) == 0)
                    break;
            }
        }
    }
};

void report_pci(const void* tree)
{
    const device_node host = find_device(tree, "pci-host-ecam-generic");
    if (host.node < 0)
        return;
    int len = 0;
    const uint8_t* range = static_cast<const uint8_t*>(fdt_getprop(tree, host.node, "bus-range", &len));
    const bool ranged = range != nullptr && len == 8;
    const pci_window window{host.base, ranged ? fdt32_ld(range) : 0, ranged ? fdt32_ld(range + 4) : 0};
    const auto report = [&](uint32_t bus, uint32_t device, uint32_t function) {
        window.report_function(bus, device, function);
    };
    window.each_function(window.first_bus, [&](uint32_t bus, uint32_t device, uint32_t function) {
        const uint32_t base = window.function_base(bus, device, function);
        if (config_read16(base, PCI_CLASS) != PCI_CLASS_BRIDGE)
            return;
        report(bus, device, function);
        const uint32_t secondary = config_read8(base, PCI_SECONDARY_BUS);
        if (secondary > bus && secondary <= window.last_bus)
            window.each_function(secondary, report);
    });
}

// QEMU's configuration interface (fw_cfg) on its memory-mapped registers:
// an item is selected by its 16-bit big-endian key and then read byte by
// byte from the data register. The file directory lists the named items.
constexpr uint32_t FW_CFG_DATA = 0x00, FW_CFG_SELECTOR = 0x08;
constexpr uint16_t FW_CFG_FILE_DIR = 0x19;
constexpr uint32_t FW_CFG_FILE_NAME_SIZE = 56;

struct fw_cfg {
    uint32_t base;

    void select(uint16_t key) const
    {
        *reinterpret_cast<volatile uint16_t*>(uintptr_t(base + FW_CFG_SELECTOR)) = uint16_t(key >> 8 | key << 8);
    }
    uint8_t byte() const { return *reinterpret_cast<const volatile uint8_t*>(uintptr_t(base + FW_CFG_DATA)); }
    uint32_t word() const  // big-endian
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | byte();
        return v;
    }
    uint16_t half() const  // big-endian
    {
        const uint8_t high = byte();
        return uint16_t(high << 8 | byte());
    }

    // The key of the named file, or 0 when the directory has no such file.
    uint16_t find(const char* name) const
    {
        select(FW_CFG_FILE_DIR);
        const uint32_t count = word();
        for (uint32_t i = 0; i < count; ++i) {
            word();  // size
            const uint16_t key = half();
            half();  // reserved
            char entry[FW_CFG_FILE_NAME_SIZE];
            for (char& c : entry)
                c = char(byte());
            if (strncmp(entry, name, sizeof entry) == 0)
                return key;
        }
        return 0;
    }
};

// The configuration that the firmware writes to the ramfb item, read back.
void report_ramfb(const void* tree)
{
    const device_node device = find_device(tree, "qemu,fw-cfg-mmio");
    if (device.node < 0)
        return;
    const fw_cfg cfg{device.base};
    const uint16_t key = cfg.find("etc/ramfb");
    if (key == 0)
        return;
    cfg.select(key);
    const uint32_t addr_high = cfg.word(), addr_low = cfg.word();
    const uint32_t fourcc = cfg.word();
    cfg.word();  // flags
    const uint32_t width = cfg.word(), height = cfg.word(), stride = cfg.word();
    // The format code is four characters, the first in the low byte.
    const char format[5] = {char(fourcc), char(fourcc >> 8), char(fourcc >> 16), char(fourcc >> 24), 0};
    report_line()
        .text("probe: ramfb addr=").hex(addr_high).text(":").hex(addr_low)
        .text(" fourcc=").text(format)
        .text(" width=").dec(width).text(" height=").dec(height).text(" stride=").dec(stride)
        .emit();
}

}  // namespace

void report_devices(const void* tree)
{
    report_pci(tree);
    report_ramfb(tree);
}
