// PCI bus-master shutdown on the fake firmware: which functions lose their
// drivers, which bridges stop mastering the bus, and every failure on the way.
#include <string>

#include "efi/guids.h"
#include "efi/pci_dma.h"
#include "tests/host/efi/firmware_test.h"

namespace {

// PCI class words as read from configuration space: the base class in the high byte and the
// subclass in the low byte, so 0x0300 and 0x0380 are both display controllers.
constexpr uint16_t vga = 0x0300, other_display = 0x0380, network = 0x0200, host_bridge = 0x0600, pci_bridge = 0x0604;
// Command register values: bit 0 enables I/O, bit 1 memory and bit 2 bus mastering. Clearing bit 2
// turns 0x0007 into 0x0003.
constexpr uint16_t io_memory_master = 0x0007, io_memory = 0x0003;
constexpr uint32_t command_offset = 0x04, class_offset = 0x0A;

const std::u16string locate_failed = u"EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
const std::u16string write_failed = u"EFI stub: ERROR: Failed to disable PCI busmastering\r\n";

// One run over functions that differ in bus and class. The first pass disconnects drivers from
// everything that is neither on bus 0 nor VGA; the second clears the bus-master bit of PCI-to-PCI
// bridges on any bus. The bridge on bus 2 goes through both, and 0xFFFF becomes 0xFFFB because the
// other command bits must survive.
TEST(PciDma, Passes)
{
    const struct {
        const char* name;
        UINTN bus;
        uint16_t class_word, command;
        unsigned disconnects;
        uint16_t command_after;
    } functions[] = {
        {"VGA behind a bridge stays connected", 1, vga, io_memory_master, 0, io_memory_master},
        {"another display controller is disconnected", 1, other_display, io_memory_master, 1, io_memory_master},
        {"a network controller behind a bridge is disconnected", 1, network, io_memory_master, 1, io_memory_master},
        {"bus 0 stays connected", 0, network, io_memory_master, 0, io_memory_master},
        {"a bridge on bus 0 stops mastering", 0, pci_bridge, io_memory_master, 0, io_memory},
        {"a bridge behind a bridge: both", 2, pci_bridge, 0xFFFF, 1, 0xFFFB},
        {"a host bridge is no PCI-to-PCI bridge", 0, host_bridge, io_memory_master, 0, io_memory_master},
        {"a bridge already quiet is not written", 0, pci_bridge, io_memory, 0, io_memory},
    };
    case_firmware stub;
    // Filled in table order, so index i below means the same function in both arrays.
    std::vector<fake::pci_device*> devices;
    for (const auto& f : functions)
        devices.push_back(&stub.fw.add_pci_device(f.bus, f.class_word, f.command));

    stop_pci_dma();
    for (size_t i = 0; i < std::size(functions); ++i) {
        EXPECT_EQ(devices[i]->disconnects, functions[i].disconnects) << functions[i].name;
        EXPECT_EQ(devices[i]->config_word(command_offset), functions[i].command_after) << functions[i].name;
    }
    // Only the mastering bridges on bus 0 and bus 2 are written; the third bridge has the bit
    // clear already.
    EXPECT_EQ(stub.fw.count(fake::service::PciWrite), 2u);
    EXPECT_EQ(stub.fw.console(), u"");

    // The handle buffer is loader data of 4 bytes a handle, freed at the end.
    const auto allocation = stub.fw.calls_of(fake::service::AllocatePool);
    ASSERT_EQ(allocation.size(), 1u);
    EXPECT_EQ(allocation[0].args[0], uint64_t(EfiLoaderData));
    // Eight functions make 32 bytes.
    EXPECT_EQ(allocation[0].args[1], 4 * std::size(functions));

    // Every access is one 16-bit word, of the class or the command register.
    for (fake::service s : {fake::service::PciRead, fake::service::PciWrite}) {
        for (const fake::call& c : stub.fw.calls_of(s)) {
            EXPECT_EQ(c.args[1], uint64_t(EfiPciIoWidthUint16));
            EXPECT_TRUE(c.args[2] == class_offset || c.args[2] == command_offset) << c.args[2];
            // A count of one, so a single access never runs on into the neighbouring register.
            EXPECT_EQ(c.args[3], 1u);
        }
    }
    // Disconnection asks for every driver and every child.
    for (const fake::call& c : stub.fw.calls_of(fake::service::DisconnectController)) {
        EXPECT_EQ(c.args[1], 0u);
        EXPECT_EQ(c.args[2], 0u);
    }
}

// A machine without PCI handles is no error: the first search finds nothing, and the function
// returns without allocating or printing.
TEST(PciDma, NoPciHandles)
{
    case_firmware stub;
    stop_pci_dma();
    EXPECT_EQ(stub.fw.count(fake::service::LocateHandle), 1u);
    EXPECT_EQ(stub.fw.count(fake::service::AllocatePool), 0u);
    EXPECT_EQ(stub.fw.console(), u"");
}

// The handles are found in two steps: a probe that is expected to fail with EFI_BUFFER_TOO_SMALL
// and tells the size, then a second search into the allocated buffer. Each row forces one result
// on the way, and any other outcome of the probe ends the work before the allocation.
TEST(PciDma, HandleSearchFailures)
{
    const struct {
        const char* name;
        fake::service failing;
        // Which call of that service gets the forced status, counted from 1: LocateHandle 1 is the
        // probe and 2 is the real search.
        unsigned nth;
        EFI_STATUS status;
        std::u16string console;
        // Counts attempts, so the row whose allocation fails still expects 1.
        unsigned allocations;
    } cases[] = {
        {"the probe finds them at once", fake::service::LocateHandle, 1, EFI_SUCCESS, u"", 0},
        {"the probe finds none", fake::service::LocateHandle, 1, EFI_NOT_FOUND, u"", 0},
        {"the probe fails", fake::service::LocateHandle, 1, EFI_DEVICE_ERROR, locate_failed, 0},
        {"no buffer", fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
         u"EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n", 1},
        {"the search fails", fake::service::LocateHandle, 2, EFI_BUFFER_TOO_SMALL, locate_failed, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        case_firmware stub;
        // A function that would normally be disconnected, so zero disconnects below shows that the
        // work really stopped.
        fake::pci_device& d = stub.fw.add_pci_device(1, network, io_memory_master);
        stub.fw.fail_call(c.failing, c.nth, c.status);
        stop_pci_dma();
        EXPECT_EQ(stub.fw.console(), c.console);
        EXPECT_EQ(stub.fw.count(fake::service::AllocatePool), c.allocations);
        // Both passes begin by asking a handle for its protocol, so no such call means that
        // neither pass started.
        EXPECT_EQ(stub.fw.count(fake::service::HandleProtocol), 0u);
        EXPECT_EQ(d.disconnects, 0u);
    }
}

// Each function fails in its own way within a single run, which shows that an error costs only the
// step it hits and that the loops carry on to the remaining handles.
TEST(PciDma, FailingCallsSkipOnlyTheirFunction)
{
    case_firmware stub;
    fake::firmware& fw = stub.fw;
    // Pass 1 skips it; pass 2 still stops it, bus 1 or not.
    fake::pci_device& no_location = fw.add_pci_device(1, pci_bridge, io_memory_master);
    no_location.failing_location = true;
    fake::pci_device& no_class = fw.add_pci_device(1, network, io_memory_master);
    // Without a class the function can be told neither from VGA nor from a bridge, so both passes
    // leave it alone.
    no_class.failing_reads = {class_offset};
    fake::pci_device& no_command = fw.add_pci_device(0, pci_bridge, io_memory_master);
    // Marks only the upper byte of the command register. The 16-bit read at 0x04 covers 0x05 too,
    // so it fails and the bridge keeps its old value.
    no_command.failing_reads = {command_offset + 1};
    fake::pci_device& refuses_write = fw.add_pci_device(0, pci_bridge, io_memory_master);
    refuses_write.failing_writes = true;
    fake::pci_device& refuses_disconnect = fw.add_pci_device(1, network, io_memory_master);
    refuses_disconnect.disconnect_status = EFI_DEVICE_ERROR;
    // A handle whose PCI I/O protocol has no interface is skipped in both passes.
    fw.install_protocol(fw.add_handle(), EFI_PCI_IO_PROTOCOL_GUID, nullptr);
    // Added after all the failing functions, so it is handled properly only if none of them ended
    // a pass early.
    fake::pci_device& last_bridge = fw.add_pci_device(3, pci_bridge, io_memory_master);

    stop_pci_dma();
    EXPECT_EQ(no_location.disconnects, 0u);
    // The second pass looks at the class and not at the bus, so the unknown location does not
    // matter to it.
    EXPECT_EQ(no_location.config_word(command_offset), io_memory);
    EXPECT_EQ(no_class.disconnects, 0u);
    EXPECT_EQ(no_command.config_word(command_offset), io_memory_master);
    EXPECT_EQ(refuses_write.config_word(command_offset), io_memory_master);
    // The fake counts the attempt even though it returns an error.
    EXPECT_EQ(refuses_disconnect.disconnects, 1u);
    EXPECT_EQ(last_bridge.disconnects, 1u);                         // after a refused disconnection
    EXPECT_EQ(last_bridge.config_word(command_offset), io_memory);  // after a refused write
    EXPECT_EQ(fw.console(), write_failed);                          // one line, for the refused write only
}

// Each pass fetches the protocol anew, and with a single handle call 1 belongs to the first pass
// and call 2 to the second. Failing call 1 leaves the drivers connected but still clears the bit;
// failing call 2 does the reverse.
TEST(PciDma, HandleProtocolFailureSkipsOnePass)
{
    const struct {
        unsigned failing_call;  // the handle's HandleProtocol in the first or the second pass
        unsigned disconnects;
        uint16_t command_after;
    } cases[] = {{1, 0, io_memory}, {2, 1, io_memory_master}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing_call);
        case_firmware stub;
        // A bridge on bus 1 is a target of both passes, so the effect of losing either one can be
        // seen.
        fake::pci_device& bridge = stub.fw.add_pci_device(1, pci_bridge, io_memory_master);
        stub.fw.fail_call(fake::service::HandleProtocol, c.failing_call, EFI_UNSUPPORTED);
        stop_pci_dma();
        EXPECT_EQ(bridge.disconnects, c.disconnects);
        EXPECT_EQ(bridge.config_word(command_offset), c.command_after);
    }
}

}  // namespace
