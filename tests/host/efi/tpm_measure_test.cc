// TPM measurements: the exact event records that reach HashLogExtendEvent,
// the failures, and the silence without a TPM.
#include <cstring>
#include <string>
#include <vector>

#include "efi/console.h"
#include "efi/guids.h"
#include "efi/tpm_measure.h"
#include "tests/host/efi/firmware_test.h"

namespace {

using tpm_measure_test = firmware_test;

// Low byte first, so 26 becomes 1A 00 00 00.
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// The packed EFI_TCG2_EVENT with its tagged event, written out field by field.
std::vector<uint8_t> expected_record(uint32_t event_id, const std::string& description)
{
    // The data size counts the closing NUL: "Morva initrd" has 12 characters, so 13.
    uint32_t data_size = uint32_t(description.size() + 1);
    std::vector<uint8_t> r;
    auto append = [&r](const std::vector<uint8_t>& bytes) { r.insert(r.end(), bytes.begin(), bytes.end()); };
    // Size covers the whole record including itself: 4 bytes, the 14-byte header and 8 for the
    // tagged event's id and size make 26. With 13 bytes of data that is 39, the number the tests
    // below expect for the initrd.
    append(le32(26 + data_size));  // Size
    append(le32(14));              // HeaderSize
    append({1, 0});                // HeaderVersion
    append(le32(9));               // PCRIndex
    append(le32(6));               // EventType: EV_EVENT_TAG
    append(le32(event_id));        // taggedEventID
    append(le32(data_size));       // taggedEventDataSize
    r.insert(r.end(), description.begin(), description.end());
    r.push_back(0);
    return r;
}

TEST_F(tpm_measure_test, WithoutTcg2NothingHappens)
{
    const char data[] = "initrd";
    // The function takes a 32-bit address, so the casts keep only the low word of a pointer; where
    // the fake reads the data, as in EventRecords, the data must lie below 4 GiB.
    EXPECT_EQ(measure_into_pcr(uint32_t(uintptr_t(data)), sizeof data, EVENT_INITRD), EFI_UNSUPPORTED);
    EXPECT_EQ(measure_into_pcr(uint32_t(uintptr_t(data)), sizeof data, EVENT_LOAD_OPTIONS), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console(), u"");
    EXPECT_EQ(fw.count(fake::service::AllocatePool), 0u);

    const fake::call locate = fw.calls_of(fake::service::LocateProtocol)[0];
    // The argument is the address of a GUID, so its 16 bytes are compared and not the pointer.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(uintptr_t(locate.args[0])), &EFI_TCG2_PROTOCOL_GUID, 16), 0);
    EXPECT_EQ(locate.args[1], 0u);  // no registration key
}

// A lookup that fails is no TPM, whatever the firmware left in the pointer.
TEST_F(tpm_measure_test, AFailedLookupIsNoTcg2)
{
    fake::tcg2_device& tpm = fw.add_tcg2();
    fw.fail_call(fake::service::LocateProtocol, 1, EFI_DEVICE_ERROR);
    fw.after_call(fake::service::LocateProtocol, 1, [&tpm](const fake::call& c) {
        *reinterpret_cast<void**>(uintptr_t(c.args[2])) = &tpm.protocol;
    });
    const char data[] = "initrd";
    EXPECT_EQ(measure_into_pcr(uint32_t(uintptr_t(data)), sizeof data, EVENT_INITRD), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.calls().size(), 1u);
    EXPECT_TRUE(tpm.events.empty());
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(tpm_measure_test, EventRecords)
{
    fake::tcg2_device& tpm = fw.add_tcg2();
    const std::string initrd = "ramdisk bytes", options = "quiet";
    EXPECT_EQ(measure_into_pcr(uint32_t(uintptr_t(initrd.data())), uint32_t(initrd.size()), EVENT_INITRD),
              EFI_SUCCESS);
    EXPECT_EQ(measure_into_pcr(uint32_t(uintptr_t(options.data())), uint32_t(options.size()), EVENT_LOAD_OPTIONS),
              EFI_SUCCESS);

    ASSERT_EQ(tpm.events.size(), 2u);
    EXPECT_EQ(tpm.events[0].record, expected_record(0x8F3B22EC, "Morva initrd"));
    EXPECT_EQ(tpm.events[0].record.size(), 39u);
    EXPECT_EQ(tpm.events[1].record, expected_record(0x8F3B22ED, "LOADED_IMAGE::LoadOptions"));
    // 25 characters and the NUL make 26 bytes of data: 26 + 26.
    EXPECT_EQ(tpm.events[1].record.size(), 52u);
    for (const fake::tcg2_event& e : tpm.events)
        EXPECT_EQ(e.flags, 0u);
    // Only the given range is hashed.
    EXPECT_EQ(std::string(tpm.events[0].data.begin(), tpm.events[0].data.end()), initrd);
    EXPECT_EQ(std::string(tpm.events[1].data.begin(), tpm.events[1].data.end()), options);

    // Each record lives in loader-data pool memory for the call only.
    const auto allocations = fw.calls_of(fake::service::AllocatePool);
    ASSERT_EQ(allocations.size(), 2u);
    EXPECT_EQ(allocations[0].args[0], uint64_t(EfiLoaderData));
    EXPECT_EQ(allocations[0].args[1], 39u);
    EXPECT_EQ(allocations[1].args[1], 52u);
    EXPECT_EQ(fw.count(fake::service::FreePool), 2u);
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(tpm_measure_test, AddressesAreZeroExtended)
{
    fake::tcg2_device& tpm = fw.add_tcg2();
    // The range below is not real memory, so the fake must not read it; the test looks at the
    // status and the arguments alone.
    tpm.copy_data = false;
    EXPECT_EQ(measure_into_pcr(0xFFFFF000u, 0x80000000u, EVENT_INITRD), EFI_SUCCESS);
    const fake::call c = fw.calls_of(fake::service::HashLogExtendEvent)[0];
    EXPECT_EQ(c.args[1], 0u);  // Flags
    // Both values have bit 31 set, so a sign extension would show here as 0xFFFFFFFFFFFFF000 and
    // in the length as 0xFFFFFFFF80000000.
    EXPECT_EQ(c.args[2], 0x00000000FFFFF000u);
    EXPECT_EQ(c.args[3], 0x0000000080000000u);
}

TEST_F(tpm_measure_test, FailuresWarnWithTheTableIndex)
{
    fake::tcg2_device& tpm = fw.add_tcg2();
    const char data[] = "x";
    const uint32_t address = uint32_t(uintptr_t(data));

    fw.fail_call(fake::service::HashLogExtendEvent, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(measure_into_pcr(address, 1, EVENT_INITRD), EFI_DEVICE_ERROR);
    // The number after "event" is the table index: 0 for EVENT_INITRD, 1 for EVENT_LOAD_OPTIONS.
    EXPECT_EQ(fw.console(), u"EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\r\n");
    EXPECT_EQ(fw.count(fake::service::FreePool), 1u);  // the record is freed after a failure too

    fw.clear_console();
    // The 2 counts from the start of the test: the first allocation was made for the event above
    // and succeeded.
    fw.fail_call(fake::service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(measure_into_pcr(address, 1, EVENT_LOAD_OPTIONS), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console(), u"EFI stub: WARNING: Failed to measure data for event 1: 0x80000009\r\n");
    // Still the one call from before: without a record, nothing is sent to the TPM.
    EXPECT_EQ(fw.count(fake::service::HashLogExtendEvent), 1u);
    EXPECT_TRUE(tpm.events.empty());

    // The warning is level 4: "quiet" silences it.
    fw.clear_console();
    log_threshold = 4;
    fw.fail_call(fake::service::HashLogExtendEvent, 2, EFI_DEVICE_ERROR);
    // Only the message is suppressed; the caller still gets the error.
    EXPECT_EQ(measure_into_pcr(address, 1, EVENT_INITRD), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.console(), u"");
}

}  // namespace
