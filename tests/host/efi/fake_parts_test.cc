// The fake firmware's file, device-path, RNG and event-log parts: the stub's
// tests rely on them answering as firmware does, and on the faults they
// report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "efi/guids.h"
#include "tests/host/efi/fake_files.h"
#include "tests/host/efi/fake_rng.h"
#include "tests/host/efi/fake_tcg2_log.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test gets a fresh fixture, so problems, counts and handles do not carry over between tests.
// The firmware must stay declared before bs, whose initializer reads the system table from it.
struct fake_parts_test : ::testing::Test {
    fake::firmware fw{fake::options{64, 40}};
    EFI_BOOT_SERVICES* bs = fw.system_table()->BootServices;
};

// One volume's path is the beginning of the other's, so both match the path asked for and the
// length of the match has to decide.
TEST_F(fake_parts_test, LocateDevicePathTakesTheLongestMatch)
{
    const auto disk = fake::vendor_node(1, EFI_GLOBAL_VARIABLE);
    const auto partition = fake::vendor_node(4, MOK_VARIABLE_VENDOR_GUID);
    fake::volume& whole = fw.add_part<fake::volume>();
    fake::volume& part = fw.add_part<fake::volume>();
    whole.set_device_path(fake::device_path({disk}));
    part.set_device_path(fake::device_path({disk, partition}));

    const auto path = fake::device_path({disk, partition, fake::file_path_node(u"\\a")});
    // LocateDevicePath takes the path by address and moves p along it, hence a separate pointer.
    // The cast drops const just to fit the protocol's signature.
    auto* p = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(path.data()));
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &p, &handle), EFI_SUCCESS);
    EXPECT_EQ(handle, part.handle());
    // The two matched nodes are skipped, leaving p at the file node that no volume's path covers.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(p), path.data() + disk.size() + partition.size());
    EXPECT_EQ(fake::path_at(p), fake::device_path({fake::file_path_node(u"\\a")}));

    // A path that no handle's path begins, or a protocol none of them has.
    const auto other = fake::device_path({partition});
    // The earlier success moved p, so it is set anew before each call. The partition node alone
    // ends one volume's path but begins neither, so it must not match.
    p = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(other.data()));
    EXPECT_EQ(bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &p, &handle), EFI_NOT_FOUND);
    // This path did match above; now the lookup fails because neither volume carries the requested
    // protocol.
    p = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(path.data()));
    EXPECT_EQ(bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &p, &handle), EFI_NOT_FOUND);
    fw.check_leaks();
    EXPECT_THAT(fw.problems(), IsEmpty());
}

// Follows one file through open, information, reads and close, then misuses it on purpose to see
// that the problems are recorded in order.
TEST_F(fake_parts_test, FilesAnswerAsFirmwareDoes)
{
    fake::volume& v = fw.add_part<fake::volume>();
    // Five bytes at two a read arrive as 2, 2 and 1, and then 0 at the end of the file, so a
    // caller that reads just once gets too little.
    v.add_file(u"dir\\f.bin", {1, 2, 3, 4, 5}).most_per_read = 2;
    void* interface = nullptr;
    ASSERT_EQ(bs->HandleProtocol(v.handle(), &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface), EFI_SUCCESS);
    auto* fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
    EFI_FILE_PROTOCOL* root = nullptr;
    ASSERT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
    EFI_FILE_PROTOCOL* file = nullptr;
    CHAR16 missing[] = u"nothing";
    EXPECT_EQ(root->Open(root, &file, missing, EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
    CHAR16 name[] = u"\\dir\\f.bin";
    ASSERT_EQ(root->Open(root, &file, name, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

    alignas(8) uint8_t info[0x60];
    // 0x50 bytes hold the fixed fields of the record but no name. "f.bin" with its terminator is 6
    // characters of 2 bytes, which gives the 12 more expected below, 0x5C in all and within the
    // 0x60 of the buffer.
    UINTN size = 0x50;
    EXPECT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, info), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 0x50u + 12);  // the record with its own name "f.bin"
    // The size is passed on as the failed call left it, as a caller would do after growing its
    // buffer.
    ASSERT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, info), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<EFI_FILE_INFO*>(info)->FileSize, 5u);
    EXPECT_EQ(std::u16string(reinterpret_cast<EFI_FILE_INFO*>(info)->FileName), u"f.bin");

    uint8_t bytes[8] = {};
    UINTN count = 8;
    ASSERT_EQ(file->Read(file, &count, bytes), EFI_SUCCESS);
    EXPECT_EQ(count, 2u);  // at most two a read
    // The count is both the room offered and the bytes delivered, so it is set back to 8 before
    // each read; otherwise the next read would ask for just the 2 bytes last delivered.
    count = 8;
    file->Read(file, &count, bytes + 2);
    count = 8;
    file->Read(file, &count, bytes + 4);
    EXPECT_EQ(count, 1u);
    count = 8;
    file->Read(file, &count, bytes + 5);
    EXPECT_EQ(count, 0u);  // at the end
    EXPECT_THAT(std::vector<uint8_t>(bytes, bytes + 5), ElementsAre(1, 2, 3, 4, 5));
    // The log keeps names as the caller spelled them, with the leading backslash, and includes the
    // open that failed.
    EXPECT_THAT(v.opened(), ElementsAre(u"nothing", u"\\dir\\f.bin"));

    // Files left open, a second close and a writable open are faults.
    fw.check_leaks();
    // The root counts as an open file too, so root and file make two.
    EXPECT_THAT(fw.problems(), ElementsAre(HasSubstr("2 roots or files")));
    EXPECT_EQ(file->Close(file), EFI_SUCCESS);
    EXPECT_EQ(file->Close(file), EFI_INVALID_PARAMETER);
    // Mode 3 is read and write together. The open still succeeds, and the fault shows up in
    // problems() alone.
    EXPECT_EQ(root->Open(root, &file, name, 3, 0), EFI_SUCCESS);
    // Problems pile up over the test, so the leak found earlier is still the first entry.
    EXPECT_THAT(fw.problems(), ElementsAre(HasSubstr("2 roots"), HasSubstr("not open"), HasSubstr("not read-only")));
    file->Close(file);
    root->Close(root);
}

// A converted path belongs to the caller: it counts as a leak until freed, and the ordinary
// FreePool accepts it.
TEST_F(fake_parts_test, ConvertedPathsAreTheCallersPool)
{
    // Makes the converter answer null for this one text, while other texts still convert.
    fw.add_part<fake::text_to_path>().set_null(u"bad");
    void* interface = nullptr;
    ASSERT_EQ(bs->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
    auto* t = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL*>(interface);
    EXPECT_EQ(t->ConvertTextToDevicePath(u"bad"), nullptr);
    EFI_DEVICE_PATH_PROTOCOL* path = t->ConvertTextToDevicePath(u"a\\b");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(fake::path_at(path), fake::device_path({fake::file_path_node(u"a\\b")}));
    fw.check_leaks();
    EXPECT_THAT(fw.problems(), ElementsAre(HasSubstr("was not freed")));
    EXPECT_EQ(bs->FreePool(path), EFI_SUCCESS);
    EXPECT_EQ(fw.count(fake::service::AllocatePool), 0u);  // the firmware's own, not recorded
}

// Covers two devices in turn; the closing check shows that none of their refusals counts as a
// problem.
TEST_F(fake_parts_test, RngAndEventLog)
{
    fake::rng_device& rng = fw.add_part<fake::rng_device>();
    void* interface = nullptr;
    ASSERT_EQ(bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
    auto* r = static_cast<EFI_RNG_PROTOCOL*>(interface);
    uint8_t bytes[4];
    EXPECT_EQ(r->GetRNG(r, &EFI_RNG_ALGORITHM_RAW, 4, bytes), EFI_SUCCESS);
    rng.raw_supported = false;
    EXPECT_EQ(r->GetRNG(r, &EFI_RNG_ALGORITHM_RAW, 4, bytes), EFI_UNSUPPORTED);
    // A null algorithm asks for the default, which the device still serves after raw has been
    // turned off.
    EXPECT_EQ(r->GetRNG(r, nullptr, 4, bytes), EFI_SUCCESS);
    // The first call took 1 to 4 and the third 5 to 8, so the refused call in between used up none
    // of the pattern.
    EXPECT_THAT(rng.delivered(), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));

    fake::tcg2_device& tpm = fw.add_tcg2();
    // The answer holds the log's address rather than a copy, so the log must live as long as the
    // device may be asked. It is taken after both entries are added, so that last_entry names the
    // second one.
    fake::tcg::event_log log;
    log.add(fake::tcg::spec_id_header(fake::tcg::sha1_sha256));
    log.add(fake::tcg::pcr_event2(9, 6, fake::tcg::sha1_sha256, {1}));
    tpm.event_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = log.answer();
    EFI_PHYSICAL_ADDRESS location = 0, last = 0;
    // Starts at 1 so that the 0 expected below proves the call wrote it.
    BOOLEAN truncated = 1;
    // No log was stored for this format, so the device refuses it.
    EXPECT_EQ(tpm.protocol.GetEventLog(&tpm.protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated),
              EFI_INVALID_PARAMETER);
    ASSERT_EQ(tpm.protocol.GetEventLog(&tpm.protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated),
              EFI_SUCCESS);
    EXPECT_EQ(location, uintptr_t(log.bytes().data()));
    // The header entry takes 32 bytes before its event data (4 + 4 + 20 + 4), then 29 fixed bytes
    // of data and 4 for each of the two algorithms: 69 in all, where the second entry starts.
    EXPECT_EQ(last - location, 32u + 29 + 8);  // behind the header of two algorithms
    EXPECT_EQ(truncated, 0);
    EXPECT_THAT(fw.problems(), IsEmpty());
}

}  // namespace
