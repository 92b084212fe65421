// The fake firmware's devices: the stub's tests rely on the clock, the
// events and the mode records behaving like firmware, and on the fake
// calling out what real firmware would not survive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "efi/guids.h"
#include "tests/host/efi/fake_firmware.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test gets a fresh firmware, so the clock and the list of problems start over. The bs member
// reads from fw in its initialiser, so fw has to be declared first.
struct fake_devices_test : ::testing::Test {
    fake::firmware fw{fake::options{64, 40}};
    EFI_BOOT_SERVICES* bs = fw.system_table()->BootServices;
};

TEST_F(fake_devices_test, EventsAndClock)
{
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    EFI_EVENT key_event = fw.system_table()->ConIn->WaitForKey;
    EFI_EVENT both[] = {key_event, timer};
    UINTN index = 9;
    EXPECT_EQ(bs->WaitForEvent(2, both, &index), EFI_UNSUPPORTED);  // nothing would ever signal
    EXPECT_THAT(fw.problems(), ElementsAre(HasSubstr("wait forever")));

    EXPECT_EQ(bs->Stall(1500), EFI_SUCCESS);
    EXPECT_EQ(fw.clock(), 15000u);
    // The Stall put the clock at 15000 (1500 µs of ten units each), so a relative trigger of 100
    // fires at 15100. The key's time is absolute, and at 20000 it comes second.
    ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 100), EFI_SUCCESS);
    fw.press_key({0, u'k'}, 20000);
    EXPECT_EQ(bs->WaitForEvent(2, both, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(fw.clock(), 15100u);
    EFI_INPUT_KEY key{};
    // The stroke is queued already, but at 15100 it cannot be read yet.
    EXPECT_EQ(fw.system_table()->ConIn->ReadKeyStroke(fw.system_table()->ConIn, &key), EFI_NOT_READY);
    EXPECT_EQ(bs->WaitForEvent(2, both, &index), EFI_SUCCESS);  // the timer fired once; now the key
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(fw.clock(), 20000u);
    EXPECT_EQ(fw.system_table()->ConIn->ReadKeyStroke(fw.system_table()->ConIn, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'k');

    // The leak check runs while the timer is still open. ConIn's key event is not counted, hence
    // 1.
    fw.check_leaks();
    EXPECT_THAT(fw.problems().back(), HasSubstr("1 events were not closed"));
    EXPECT_EQ(bs->CloseEvent(timer), EFI_SUCCESS);
    EXPECT_EQ(bs->CloseEvent(timer), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->CloseEvent(key_event), EFI_INVALID_PARAMETER);  // the firmware's own
    // One problem each from the endless wait, the leak check and the two refused closes.
    EXPECT_EQ(fw.problems().size(), 4u);
}

TEST_F(fake_devices_test, GraphicsModes)
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION small{}, large{};
    small.HorizontalResolution = 640;
    large.HorizontalResolution = 1024;
    large.PixelsPerScanLine = 1024;
    large.VerticalResolution = 768;
    fake::graphics_output& g = fw.add_graphics_output({small, large}, 0, true);
    g.failing_queries = {1};

    // A non-null start value shows that HandleProtocol really stored the null.
    void* tag = reinterpret_cast<void*>(1);
    EXPECT_EQ(bs->HandleProtocol(g.handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &tag), EFI_SUCCESS);
    EXPECT_EQ(tag, nullptr);  // a tag without an interface

    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = &g.protocol;
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    EXPECT_EQ(gop->QueryMode(gop, 1, &size, &info), EFI_DEVICE_ERROR);
    // With two modes, 2 is the first number past the end. QueryMode and SetMode refuse it with
    // different codes.
    EXPECT_EQ(gop->QueryMode(gop, 2, &size, &info), EFI_INVALID_PARAMETER);
    ASSERT_EQ(gop->QueryMode(gop, 0, &size, &info), EFI_SUCCESS);
    EXPECT_EQ(size, sizeof *info);
    EXPECT_EQ(info->HorizontalResolution, 640u);
    // QueryMode's answer belongs to the caller. It is still held here on purpose, so that the leak
    // check has something to name.
    fw.check_leaks();
    EXPECT_THAT(fw.problems(), ElementsAre(HasSubstr("36 bytes (type 4) was not freed")));
    bs->FreePool(info);

    EXPECT_EQ(gop->SetMode(gop, 2), EFI_UNSUPPORTED);
    EXPECT_EQ(gop->SetMode(gop, 1), EFI_SUCCESS);
    EXPECT_EQ(gop->Mode->Mode, 1u);
    EXPECT_EQ(gop->Mode->Info->HorizontalResolution, 1024u);
    EXPECT_EQ(gop->Mode->FrameBufferSize, 1024u * 768 * 4);
}

TEST_F(fake_devices_test, PciFunctions)
{
    fake::pci_device& d = fw.add_pci_device(2, 0x0604, 0x0007);
    d.failing_reads = {0x0B};
    EFI_PCI_IO_PROTOCOL* pci = &d.protocol;
    UINT16 word = 0;
    EXPECT_EQ(pci->Pci.Read(pci, EfiPciIoWidthUint16, 0x04, 1, &word), EFI_SUCCESS);
    EXPECT_EQ(word, 0x0007);
    // Two byte-wide units from 0x0A also touch 0x0B, which is set to fail, so the whole read
    // fails.
    EXPECT_EQ(pci->Pci.Read(pci, EfiPciIoWidthUint8, 0x0A, 2, &word), EFI_DEVICE_ERROR);
    word = 0x0003;
    EXPECT_EQ(pci->Pci.Write(pci, EfiPciIoWidthUint16, 0x04, 1, &word), EFI_SUCCESS);
    EXPECT_EQ(d.config_word(0x04), 0x0003);
    // Two 32-bit units from 0xFC would end at 0x103, beyond the 256 bytes of the space.
    EXPECT_EQ(pci->Pci.Read(pci, EfiPciIoWidthUint32, 0xFC, 2, &word), EFI_UNSUPPORTED);  // past the space

    UINTN segment, bus, device, function;
    EXPECT_EQ(pci->GetLocation(pci, &segment, &bus, &device, &function), EFI_SUCCESS);
    EXPECT_EQ(bus, 2u);
    EXPECT_EQ(bs->DisconnectController(d.handle, nullptr, nullptr), EFI_SUCCESS);
    // The image handle has no PCI function: the call succeeds, but the device's count stays at 1.
    EXPECT_EQ(bs->DisconnectController(fw.image_handle(), nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(d.disconnects, 1u);
    EXPECT_THAT(fw.problems(), IsEmpty());
}

}  // namespace
