// PCI I/O functions of the fake firmware: configuration-space reads and
// writes of any width and count, GetLocation, failures per function, and
// DisconnectController, which counts the disconnections of each function.
#include <cstring>

#include "efi/guids.h"
#include "tests/host/efi/fake_service.h"

namespace fake {

namespace {

constexpr uint32_t pci_command_offset = 0x04;
// The word here has the subclass in its low byte and the base class in its high byte, so 0x0300
// stands for base class 3, subclass 0.
constexpr uint32_t pci_class_offset = 0x0A;

// Configuration space is little-endian: 0x0107 is stored as 07 and then 01, whatever the byte
// order of the host.
void set_config_word(pci_device& d, uint32_t offset, uint16_t value)
{
    d.config[offset] = uint8_t(value);
    d.config[offset + 1] = uint8_t(value >> 8);
}

}  // namespace

// Reads and writes meet in access(), while DisconnectController is a boot service and finds its
// function by handle instead of by protocol table.
struct pci_services : service_entry {
    static EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                     UINTN count, void* buffer)
    {
        return serve(service::PciRead, args_of(self, width, offset, count, buffer),
                     [&](firmware& fw) { return access(fw, self, width, offset, count, buffer, false); });
    }
    static EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                      UINTN count, void* buffer)
    {
        return serve(service::PciWrite, args_of(self, width, offset, count, buffer),
                     [&](firmware& fw) { return access(fw, self, width, offset, count, buffer, true); });
    }
    static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device,
                                         UINTN* function)
    {
        return serve(service::GetLocation, args_of(self, segment, bus, device, function), [&](firmware& fw) {
            pci_device* d = device_of(fw, fw.devices_.pci, self, "PCI I/O");
            if (d == nullptr || segment == nullptr || bus == nullptr || device == nullptr || function == nullptr)
                return EFI_INVALID_PARAMETER;
            // The outputs are written after both checks, so a failing call leaves all four as they
            // were.
            if (d->failing_location)
                return EFI_DEVICE_ERROR;
            *segment = d->segment;
            *bus = d->bus;
            *device = d->device;
            *function = d->function;
            return EFI_SUCCESS;
        });
    }
    static EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child)
    {
        return serve(service::DisconnectController, args_of(controller, driver, child), [&](firmware& fw) {
            if (fw.find_handle(controller) == nullptr)
                return EFI_INVALID_PARAMETER;
            // The count goes up before the status is returned, so a disconnection set to fail is
            // counted as well. Driver and child do not affect the result.
            for (const auto& d : fw.devices_.pci) {
                if (d->handle == controller) {
                    ++d->disconnects;
                    return d->disconnect_status;
                }
            }
            return EFI_SUCCESS;  // no driver manages it
        });
    }

    // All checks come before the copy, so a refused or failing access moves no bytes in either
    // direction.
    static EFI_STATUS access(firmware& fw, EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                             UINTN count, void* buffer, bool write)
    {
        pci_device* d = device_of(fw, fw.devices_.pci, self, "PCI I/O");
        // The plain widths are numbered 0 to 3; the FIFO and fill widths lie above them and are
        // refused.
        if (d == nullptr || buffer == nullptr || width > EfiPciIoWidthUint64)
            return EFI_INVALID_PARAMETER;
        // The width's number is the power of two of its size, so it serves as the shift: three
        // 32-bit units (width 2) are 3 << 2 = 12 bytes.
        const uint64_t bytes = uint64_t(count) << width;
        // The sum is 64 bits wide, as bytes is, so a large offset does not wrap round. An access
        // may end exactly at the end of the space.
        if (offset + bytes > sizeof d->config)
            return EFI_UNSUPPORTED;
        if (write && d->failing_writes)
            return EFI_DEVICE_ERROR;
        // Failing reads are marked by byte: with 0x0A marked, a 4-byte read at 0x08 fails too. For
        // writes the condition is false at once, as they fail per function above.
        for (uint64_t i = 0; !write && i < bytes; ++i)
            if (d->failing_reads.count(uint32_t(offset + i)))
                return EFI_DEVICE_ERROR;
        // A write stores each byte as given, with no read-only registers, so even the class word
        // can be overwritten.
        if (write)
            std::memcpy(d->config + offset, buffer, size_t(bytes));
        else
            std::memcpy(buffer, d->config + offset, size_t(bytes));
        return EFI_SUCCESS;
    }
};

// Just the boot service is set here; the PCI I/O entries are set per device in add_pci_device.
void firmware::install_pci_services() { boot_services_.DisconnectController = pci_services::DisconnectController; }

pci_device& firmware::add_pci_device(UINTN bus, uint16_t class_word, uint16_t command)
{
    devices_.pci.push_back(std::make_unique<pci_device>());
    pci_device& d = *devices_.pci.back();
    d.protocol.Pci.Read = pci_services::PciRead;
    d.protocol.Pci.Write = pci_services::PciWrite;
    d.protocol.GetLocation = pci_services::GetLocation;
    d.bus = bus;
    // The count is taken after the push, so devices are numbered from 1 and differ in location
    // even on the same bus.
    d.device = UINTN(devices_.pci.size());
    set_config_word(d, pci_class_offset, class_word);
    set_config_word(d, pci_command_offset, command);
    // The handle is kept because DisconnectController looks the function up by it.
    d.handle = add_handle();
    install_protocol(d.handle, EFI_PCI_IO_PROTOCOL_GUID, &d.protocol);
    return d;
}

}  // namespace fake
