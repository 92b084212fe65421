/*
 * Walks the firmware's PCI I/O handles twice, reading each device's class from configuration space
 * to decide what to do with it. Drivers are disconnected first and bridges silenced second, so a
 * driver that is being stopped can still reach memory through its bridge. Both passes use one
 * handle buffer, and a handle that cannot be queried is skipped without ending the pass.
 */
#include "efi/pci_dma.h"

#include "efi/console.h"
#include "efi/guids.h"
#include "efi/services.h"

namespace {

// Configuration-space words.
constexpr UINT32 pci_command_offset = 0x04;
constexpr UINT32 pci_class_offset = 0x0A;  // base class in the high byte, sub-class in the low
constexpr UINT16 pci_command_bus_master = 0x4;
constexpr UINT16 pci_class_vga = 0x0300;
// Base class 0x06, sub-class 0x04. The programming interface byte at offset 0x09 lies outside the
// word read, so it plays no part in the match.
constexpr UINT16 pci_class_bridge = 0x0604;

// The handle's PCI I/O interface, or null when it has none to use.
EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL* pci = nullptr;
    if (handle_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, &pci) != EFI_SUCCESS)
        return nullptr;
    return pci;
}

EFI_STATUS read_config_word(EFI_PCI_IO_PROTOCOL* pci, UINT32 offset, UINT16* value)
{
    return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value);
}

EFI_STATUS write_config_word(EFI_PCI_IO_PROTOCOL* pci, UINT32 offset, UINT16 value)
{
    return pci->Pci.Write(pci, EfiPciIoWidthUint16, offset, 1, &value);
}

// A device behind a bridge that is no VGA controller loses its drivers.
void disconnect_devices(const EFI_HANDLE* handles, UINTN count)
{
    for (UINTN i = 0; i < count; ++i) {
        EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handles[i]);
        UINTN segment, bus, device, function;
        UINT16 class_word;
        // The order matters: bus and class_word are set only by the calls before them, and each
        // test relies on the earlier ones having passed.
        if (pci == nullptr || pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0 ||
            read_config_word(pci, pci_class_offset, &class_word) != EFI_SUCCESS || class_word == pci_class_vga)
            continue;
        // With null for driver and child, every driver managing the handle is disconnected. The
        // status is dropped, so a refusal does not stop the loop.
        boot_services()->DisconnectController(handles[i], nullptr, nullptr);
    }
}

// Every bridge, on any bus, with bus mastering on gets it cleared.
void stop_bridges(const EFI_HANDLE* handles, UINTN count)
{
    for (UINTN i = 0; i < count; ++i) {
        EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handles[i]);
        UINT16 class_word, command;
        if (pci == nullptr || read_config_word(pci, pci_class_offset, &class_word) != EFI_SUCCESS ||
            class_word != pci_class_bridge || read_config_word(pci, pci_command_offset, &command) != EFI_SUCCESS ||
            (command & pci_command_bus_master) == 0)
            continue;
        // Only the one bit changes: a command of 0x0007 becomes 0x0003, so the bridge goes on
        // decoding I/O and memory accesses to the devices behind it.
        if (write_config_word(pci, pci_command_offset, UINT16(command & ~pci_command_bus_master)) != EFI_SUCCESS)
            log_message(LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
    }
}

}  // namespace

void stop_pci_dma()
{
    EFI_BOOT_SERVICES* bs = boot_services();
    UINTN size = 0;
    // A probe with no buffer: EFI_BUFFER_TOO_SMALL is the expected answer and leaves the needed
    // byte count in size.
    EFI_STATUS status = bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;  // no PCI I/O handles
    if (status != EFI_BUFFER_TOO_SMALL) {
        log_message(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }

    EFI_HANDLE* pci_handle;
    if (allocate_pool(EfiLoaderData, size, &pci_handle) != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    // This call updates size to the bytes delivered, hence count is computed after it.
    if (bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, pci_handle) == EFI_SUCCESS) {
        const UINTN count = size / sizeof(EFI_HANDLE);
        disconnect_devices(pci_handle, count);
        stop_bridges(pci_handle, count);
    } else {
        log_message(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    }
    free_pool(pci_handle);
}
