// The TPM event log table: the size of crypto-agile entries, the copy in
// both formats, the final events counted, and the logs that are refused.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efi/event_log_entries.h"
#include "efi/guids.h"
#include "efi/tpm_event_log.h"
#include "tests/host/efi/fake_tcg2_log.h"
#include "tests/host/efi/firmware_test.h"

namespace {

using namespace fake::tcg;
using ::testing::ElementsAre;

// Where the log's first entry holds its EventSize, its Spec ID structure and
// in it the algorithm count.
constexpr size_t event_size_at = offsetof(TCG_PCR_EVENT, EventSize);
constexpr size_t spec_id_at = offsetof(TCG_PCR_EVENT, Event);
constexpr size_t algorithm_count_at = spec_id_at + offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms);
// Counted from the start of Event, as EventSize is, so the rows below can use it directly as an
// EventSize. Each algorithm adds a 4-byte pair of id and digest size there, so two algorithms need
// pairs_in_event + 8 bytes.
constexpr size_t pairs_in_event = offsetof(TCG_EfiSpecIDEventStruct, digestSizes);

// Writes value low byte first, as the log stores its fields, and needs no alignment: 0xFFFFFFF0
// becomes F0 FF FF FF. The four bytes from offset on must lie inside the vector.
void put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = uint8_t(value >> (8 * i));
}

TEST(pcr_event2_size, EntriesAndHeaders)
{
    const std::vector<uint8_t> event(10, 0xEE);
    // PCRIndex, EventType and the digest count take 12 bytes, each digest has a 2-byte algorithm
    // id before it, and EventSize takes 4: 12 + 22 + 34 + 4 = 72, or 82 with the 10 bytes of
    // event.
    const uint32_t both = 12 + (2 + 20) + (2 + 32) + 4;  // without event data
    // A size of 0 means the entry is refused. The last two rows stand on either side of the 32-bit
    // limit: 72 + 0xFFFFFFF0 would wrap to 0x38, a size that looks plausible, while 72 +
    // 0xFFFFFFB7 is exactly 0xFFFFFFFF and still counts.
    const struct {
        const char* what;
        std::function<void(std::vector<uint8_t>& header)> header_change;
        std::vector<uint8_t> entry;
        uint32_t size;
    } rows[] = {
        {"both digests", nullptr, pcr_event2(9, 6, sha1_sha256, event), both + 10},
        {"digests in another order", nullptr, pcr_event2(9, 6, {{TPM_ALG_SHA256, 32}, {TPM_ALG_SHA1, 20}}, event),
         both + 10},
        {"no event data", nullptr, pcr_event2(9, 6, sha1_sha256, {}), both},
        {"EventType 0 with data", nullptr, pcr_event2(9, 0, sha1_sha256, event), both + 10},
        {"EventType 0 and EventSize 0", nullptr, pcr_event2(9, 0, sha1_sha256, {}), 0},
        {"one digest for two algorithms", nullptr, pcr_event2(9, 6, {{TPM_ALG_SHA1, 20}}, event), 0},
        {"an algorithm the header lacks", nullptr, pcr_event2(9, 6, {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA384, 48}}, event),
         0},
        {"header PCRIndex not 0", [](std::vector<uint8_t>& h) { put32(h, offsetof(TCG_PCR_EVENT, PCRIndex), 1); }, pcr_event2(9, 6, sha1_sha256, event),
         0},
        {"header EventType not EV_NO_ACTION", [](std::vector<uint8_t>& h) { put32(h, offsetof(TCG_PCR_EVENT, EventType), 4); },
         pcr_event2(9, 6, sha1_sha256, event), 0},
        {"header digest not zero", [](std::vector<uint8_t>& h) { h[offsetof(TCG_PCR_EVENT, Digest) + 19] = 1; }, pcr_event2(9, 6, sha1_sha256, event),
         0},
        {"header signature", [](std::vector<uint8_t>& h) { h[spec_id_at + 14] = '2'; }, pcr_event2(9, 6, sha1_sha256, event),
         0},
        {"header signature without its NUL", [](std::vector<uint8_t>& h) { h[spec_id_at + 15] = ' '; },
         pcr_event2(9, 6, sha1_sha256, event), 0},
        {"no algorithms", [](std::vector<uint8_t>& h) { put32(h, algorithm_count_at, 0); }, pcr_event2(9, 6, {}, event), 0},
        // More algorithm pairs than the header's event holds: refused.
        {"pairs past the header's event", [](std::vector<uint8_t>& h) { put32(h, event_size_at, pairs_in_event + 4); },
         pcr_event2(9, 6, sha1_sha256, event), 0},
        {"pairs filling the header's event", [](std::vector<uint8_t>& h) { put32(h, event_size_at, pairs_in_event + 8); },
         pcr_event2(9, 6, sha1_sha256, event), both + 10},
        {"header EventSize below the pairs' start", [](std::vector<uint8_t>& h) { put32(h, event_size_at, pairs_in_event - 8); },
         pcr_event2(9, 6, sha1_sha256, event), 0},
        // A size past 32 bits is no size.
        {"EventSize past 32 bits", nullptr, pcr_event2_claiming(9, 6, sha1_sha256, 0xFFFFFFF0), 0},
        {"EventSize up to 32 bits", nullptr, pcr_event2_claiming(9, 6, sha1_sha256, 0xFFFFFFFF - both),
         0xFFFFFFFF},
    };
    for (const auto& row : rows) {
        std::vector<uint8_t> header = spec_id_header(sha1_sha256);
        if (row.header_change)
            row.header_change(header);
        EXPECT_EQ(pcr_event2_size(row.entry.data(), header.data()), row.size) << row.what;
    }
}

// The table as installed, taken back from the firmware.
struct copied_table {
    // take_table() returns these defaults when no table is installed. Size 0 is also right for an
    // empty log, so it is the version, 1 or 2 in an installed table, that tells the two apart.
    uint32_t size = 0;
    uint32_t final_events_bytes = 0;
    uint8_t version = 0;
    std::vector<uint8_t> log;
    std::vector<uint8_t> tail;  // the bytes behind the log
    uint32_t allocated = 0;
    EFI_MEMORY_TYPE type = EfiMaxMemoryType;
};

class tpm_event_log_test : public firmware_test {
protected:
    bool installed() const { return fw.configuration_table(TPM_EVENT_LOG_TABLE_GUID) != nullptr; }

    // Copies the table out, then removes it from the firmware and frees it, so that a test can
    // install again and see only the new table.
    copied_table take_table()
    {
        auto* table = static_cast<tpm_event_log_table*>(fw.configuration_table(TPM_EVENT_LOG_TABLE_GUID));
        copied_table t;
        if (table == nullptr)
            return t;
        t.size = table->size;
        t.final_events_bytes = table->final_events_bytes;
        t.version = table->version;
        t.log.assign(table->log, table->log + table->size);
        // These bytes lie past the log but must still belong to the allocation, which therefore
        // has to be at least three bytes longer than the table with its log.
        t.tail.assign(table->log + table->size, table->log + table->size + 3);
        t.allocated = fw.pool().at(uintptr_t(table)).size;
        t.type = fw.pool().at(uintptr_t(table)).type;
        // A null table pointer makes the firmware drop the entry for this GUID. This comes before
        // the free, or the firmware's list would still point to freed memory.
        system_table_ptr->BootServices->InstallConfigurationTable(&TPM_EVENT_LOG_TABLE_GUID, nullptr);
        free_pool(table);
        return t;
    }

    // A crypto-agile log: the header and three events.
    void fill_agile_log()
    {
        // The header goes first because its algorithm list gives the digest sizes for the entries
        // after it. Those take 72 bytes plus their data, so 75, 112 and 85; the different lengths
        // make a size taken from the wrong entry show.
        agile.add(spec_id_header(sha1_sha256));
        agile.add(pcr_event2(0, 8, sha1_sha256, {1, 2, 3}));
        agile.add(pcr_event2(7, 0x80000001, sha1_sha256, std::vector<uint8_t>(40, 7)));
        agile.add(pcr_event2(9, 6, sha1_sha256, std::vector<uint8_t>(13, 9)));
    }

    fake::tcg2_device& tpm = fw.add_tcg2();
    event_log agile;
};

TEST(tpm_event_log, WithoutTcg2NothingHappens)
{
    // A plain TEST with its own firmware, since the fixture would add the device whose absence is
    // tested. The reset comes before system_table_ptr is set because it clears that pointer.
    reset_stub_globals();
    fake::firmware f;
    system_table_ptr = f.system_table();
    install_tpm_event_log_table();
    EXPECT_EQ(f.calls().size(), 1u);  // the lookup
    EXPECT_EQ(f.console(), u"");
    system_table_ptr = nullptr;
}

TEST_F(tpm_event_log_test, CryptoAgileLogIsCopiedWhole)
{
    fill_agile_log();
    tpm.event_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = agile.answer();
    tpm.event_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2].truncated = true;  // not looked at
    install_tpm_event_log_table();

    const auto requests = fw.calls_of(fake::service::GetEventLog);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].args[0], uintptr_t(&tpm.protocol));
    EXPECT_EQ(requests[0].args[1], uint64_t(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2));
    const copied_table t = take_table();
    EXPECT_EQ(t.version, 2);
    // The firmware reports where the log starts and where its last entry starts, not where it
    // ends. The total is that distance plus the last entry's own size, 85 bytes here, which has to
    // be worked out from the entry and the header.
    EXPECT_EQ(t.size, agile.bytes().size());
    EXPECT_EQ(t.log, agile.bytes());
    EXPECT_EQ(t.final_events_bytes, 0u);  // no final-events table
    EXPECT_THAT(t.tail, ElementsAre(0, 0, 0));
    EXPECT_EQ(t.allocated, t.size + tpm_event_log_table_overhead);
    EXPECT_EQ(t.type, EfiACPIReclaimMemory);
    EXPECT_EQ(console_text(), "");
}

// The final events: NumberOfEvents read as a signed low word, the sum
// stopped at the first entry that fails the checks or would wrap.
TEST(tpm_event_log, FinalEventsCounted)
{
    const auto good = pcr_event2(9, 6, sha1_sha256, {1, 2, 3, 4});
    const auto other = pcr_event2(9, 0x80000001, sha1_sha256, std::vector<uint8_t>(20, 5));
    // It has two digests, as the header demands, but SHA-512 is not among the header's algorithms,
    // so its size is 0.
    const auto bad = pcr_event2(9, 6, {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA512, 64}}, {});
    const auto huge = pcr_event2_claiming(9, 6, sha1_sha256, 0xFFFFFF00);  // fits 32 bits alone
    const uint32_t g = uint32_t(good.size()), o = uint32_t(other.size());
    // Read as a signed 32-bit number, 0x80000000 is the lowest negative value and 0xFFFFFFFF is
    // -1, so no entry may be counted for them; 0x100000002 keeps just its low word, 2.
    const struct {
        uint64_t number_of_events;
        std::vector<std::vector<uint8_t>> entries;
        uint32_t counted;
    } rows[] = {
        {2, {good, other}, g + o},
        {1, {good, other}, g},
        {0, {good, other}, 0},
        {0x100000000, {good, other}, 0},     // low word 0
        {0x100000002, {good, other}, g + o},  // only the low word counts
        {0x80000000, {good, other}, 0},      // negative
        {0xFFFFFFFF, {good, other}, 0},
        {3, {good, bad, other}, g},           // stops at the first size of 0
        {3, {good, huge, other}, g},          // stops before the sum would wrap
    };
    for (const auto& row : rows) {
        reset_stub_globals();
        fake::firmware f;
        system_table_ptr = f.system_table();
        fake::tcg2_device& tpm = f.add_tcg2();
        event_log l;
        // Needed for the final events too: their digest sizes come from this header in the main
        // log, not from the final-events table.
        l.add(spec_id_header(sha1_sha256));
        l.add(good);
        tpm.event_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = l.answer();
        final_events finals(row.number_of_events, row.entries);
        f.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.table());
        install_tpm_event_log_table();
        const auto* table = static_cast<const tpm_event_log_table*>(f.configuration_table(TPM_EVENT_LOG_TABLE_GUID));
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->final_events_bytes, row.counted) << std::hex << row.number_of_events;
        EXPECT_EQ(table->size, l.bytes().size());
        f.hand_over_memory();
    }
    system_table_ptr = nullptr;
}

// What the copy holds at the edges of the crypto-agile rules.
TEST_F(tpm_event_log_test, CryptoAgileEdges)
{
    // 72 + 2 = 74 bytes, the size of final events expected from the first installation. The table
    // stays registered for all three.
    const auto entry = pcr_event2(9, 6, sha1_sha256, {1, 2});
    final_events finals(1, {entry});
    fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.table());

    // An empty log still gets its table, and the final events are counted.
    event_log empty;
    empty.add(spec_id_header(sha1_sha256));
    // A last entry of 0 beside a valid location marks a log without entries. The location still
    // leads to the header, which is what lets the final events be measured.
    tpm.event_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {EFI_SUCCESS, empty.location(), 0, false};
    install_tpm_event_log_table();
    copied_table t = take_table();
    EXPECT_EQ(t.version, 2);
    EXPECT_EQ(t.size, 0u);
    EXPECT_EQ(t.allocated, tpm_event_log_table_overhead);
    EXPECT_EQ(t.final_events_bytes, entry.size());

    // A log that is only its header: read as an event, its digest count is
    // 0, so the size ends where it begins.
    tpm.event_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = empty.answer();
    // The last entry is the header itself, 0 bytes from the start. A crypto-agile entry has its
    // digest count at offset 8, where the header has the first bytes of its all-zero digest.
    install_tpm_event_log_table();
    t = take_table();
    EXPECT_EQ(t.size, 0u);

    // A first entry that is no Spec ID header: the last entry is left out,
    // and no final event counts.
    event_log plain;
    // EventType 8 is not EV_NO_ACTION, so this entry cannot serve as a header and the entries
    // after it have size 0. The copy then ends where the last entry starts: 32 + 3 + 74 = 109
    // bytes.
    plain.add(pcr_event(0, 8, {1, 2, 3}));
    plain.add(entry);
    plain.add(entry);
    tpm.event_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = plain.answer();
    install_tpm_event_log_table();
    t = take_table();
    EXPECT_EQ(t.version, 2);
    EXPECT_EQ(t.size, plain.last_entry() - plain.location());
    EXPECT_EQ(t.final_events_bytes, 0u);
}

TEST_F(tpm_event_log_test, Tcg12FormatWhenTheAgileOneGivesNoLog)
{
    event_log old;
    old.add(pcr_event(0, 8, {1, 2, 3}));  // no header tests in this format
    old.add(pcr_event(9, 6, std::vector<uint8_t>(50, 4)));
    // Present so that the 0 expected below shows that version 1 leaves final events uncounted, not
    // that there were none.
    final_events finals(1, {pcr_event2(9, 6, sha1_sha256, {})});
    fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.table());
    // An answer is used only if the call succeeds and also gives a location; one without the other
    // leads to the older format.
    const struct {
        const char* what;
        bool agile_answer;
        fake::event_log_answer agile;
    } rows[] = {
        {"the format refused", false, {}},
        {"success without a location", true, {EFI_SUCCESS, 0, 0x1234, false}},
        {"a failure with a location", true, {EFI_DEVICE_ERROR, 0x1000, 0x1000, false}},
    };
    for (const auto& row : rows) {
        tpm.event_logs.clear();
        if (row.agile_answer)
            tpm.event_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = row.agile;
        tpm.event_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2] = old.answer();
        install_tpm_event_log_table();
        const copied_table t = take_table();
        EXPECT_EQ(t.version, 1) << row.what;
        EXPECT_EQ(t.size, old.bytes().size()) << row.what;  // up to the end of the last entry
        EXPECT_EQ(t.log, old.bytes()) << row.what;
        EXPECT_EQ(t.final_events_bytes, 0u) << row.what;
    }
    const auto requests = fw.calls_of(fake::service::GetEventLog);
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[1].args[1], uint64_t(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2));
}

TEST_F(tpm_event_log_test, NoLogInstallsNothing)
{
    const struct {
        const char* what;
        std::vector<std::pair<uint32_t, fake::event_log_answer>> answers;
    } rows[] = {
        {"neither format", {}},
        {"no location in either", {{2, {EFI_SUCCESS, 0, 0, false}}, {1, {EFI_SUCCESS, 0, 0, false}}}},
        {"the old format fails", {{1, {EFI_DEVICE_ERROR, 0, 0, false}}}},
    };
    for (const auto& row : rows) {
        tpm.event_logs.clear();
        for (const auto& [format, answer] : row.answers)
            tpm.event_logs[format] = answer;
        install_tpm_event_log_table();
        EXPECT_FALSE(installed()) << row.what;
        EXPECT_EQ(fw.count(fake::service::AllocatePool), 0u) << row.what;
    }
    EXPECT_EQ(console_text(), "");
}

TEST_F(tpm_event_log_test, AllocationAndInstallationFailures)
{
    fill_agile_log();
    tpm.event_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = agile.answer();
    fw.fail_call(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    install_tpm_event_log_table();
    EXPECT_FALSE(installed());
    EXPECT_EQ(console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\n");

    fw.clear_console();
    fw.fail_call(fake::service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    install_tpm_event_log_table();
    EXPECT_FALSE(installed());
    // The firmware did not take the table, so the stub still owns the buffer and must free it.
    EXPECT_EQ(fw.count(fake::service::FreePool), 1u);
    EXPECT_EQ(console_text(), "");
}

// Logs that cannot be copied as they are described are refused like a
// failed allocation, before anything is allocated or read from them.
TEST_F(tpm_event_log_test, LogsThatCannotBeHeldAreRefused)
{
    fill_agile_log();
    event_log old;
    old.add(pcr_event(0, 8, {1}));
    std::vector<uint8_t> huge = pcr_event(9, 6, {});
    put32(huge, event_size_at, 0xFFFFFFF0);  // EventSize: the table would pass 4 GiB
    old.add(huge);
    const struct {
        const char* what;
        uint32_t format;
        fake::event_log_answer answer;
    } rows[] = {
        {"location above 4 GiB", 2, {EFI_SUCCESS, agile.location() | 1ull << 32, agile.last_entry(), false}},
        {"last entry above 4 GiB", 2, {EFI_SUCCESS, agile.location(), agile.last_entry() | 1ull << 32, false}},
        {"both above 4 GiB", 2, {EFI_SUCCESS, agile.location() | 1ull << 32, agile.last_entry() | 1ull << 32, false}},
        {"empty, its header above 4 GiB", 2, {EFI_SUCCESS, agile.location() | 1ull << 32, 0, false}},
        {"last entry before the log", 2, {EFI_SUCCESS, agile.location() + 16, agile.location(), false}},
        // Read there, the last entry's EventSize comes from the first
        // entry's digest: the size would wrap to something that fits.
        {"last entry before an old log", 1, {EFI_SUCCESS, old.location(), old.location() - 16, false}},
        {"a table past 4 GiB", 1, old.answer()},
    };
    for (const auto& row : rows) {
        fw.clear_console();
        tpm.event_logs.clear();
        tpm.event_logs[row.format] = row.answer;
        install_tpm_event_log_table();
        EXPECT_FALSE(installed()) << row.what;
        EXPECT_EQ(fw.count(fake::service::AllocatePool), 0u) << row.what;
        EXPECT_EQ(console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\n") << row.what;
    }

    // On both sides of the bound, a log of these many bytes whose last entry
    // claims the rest: up to it the allocation is asked for (and refused
    // here, as memory would refuse it), past it the size check refuses.
    const uint32_t largest_log = 0xFFFFFFFF - tpm_event_log_table_overhead;
    const struct {
        uint32_t log_bytes;
        bool allocation_asked;
    } edges[] = {{largest_log, true}, {largest_log + 1, false}, {0xFFFFFFFF, false}};
    fw.fail_calls_from(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    const std::vector<uint8_t> first_entry = pcr_event(0, 8, {1});
    for (const auto& row : edges) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.log_bytes);
        std::vector<uint8_t> last_entry = pcr_event(9, 6, {});
        put32(last_entry, event_size_at, row.log_bytes - uint32_t(first_entry.size()) - spec_id_at);
        event_log edge;
        edge.add(first_entry);
        edge.add(last_entry);
        tpm.event_logs.clear();
        tpm.event_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2] = edge.answer();
        fw.clear_console();
        const size_t asked_before = fw.calls_of(fake::service::AllocatePool).size();
        install_tpm_event_log_table();
        const auto allocations = fw.calls_of(fake::service::AllocatePool);
        EXPECT_FALSE(installed());
        EXPECT_EQ(console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\n");
        EXPECT_EQ(allocations.size() - asked_before, row.allocation_asked ? 1u : 0u);
        if (row.allocation_asked && allocations.size() > asked_before)
            EXPECT_EQ(allocations.back().args[1], 0xFFFFFFFFu);
    }
}

}  // namespace
