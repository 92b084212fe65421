/*
 * Builds event-log entries byte by byte, strings them together in memory and answers GetEventLog
 * with addresses into them. The builders return plain byte vectors, which go either into an
 * event_log or into the final-events table. An event_log's answer, stored in the device under its
 * format, is what get_event_log later looks up; it refers to the log's storage, which must
 * therefore stay alive and in place.
 */
#include "tests/host/efi/fake_tcg2_log.h"

#include <cstdlib>
#include <cstring>

namespace fake {

namespace tcg {

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) { out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)}); }

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

// The part that both pcr_event2 builders share, up to the event size. Each digest follows its
// algorithm's number without padding, so SHA-1 and SHA-256 take 12 + (2 + 20) + (2 + 32) = 68
// bytes.
std::vector<uint8_t> pcr_event2_head(uint32_t pcr, uint32_t type, const std::vector<algorithm>& digests,
                                     uint8_t fill)
{
    std::vector<uint8_t> e;
    put32(e, pcr);
    put32(e, type);
    put32(e, uint32_t(digests.size()));
    for (const algorithm& a : digests) {
        put16(e, a.id);
        e.insert(e.end(), a.digest_size, fill);
    }
    return e;
}

}  // namespace

std::vector<uint8_t> pcr_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& event, uint8_t fill)
{
    std::vector<uint8_t> e;
    put32(e, pcr);
    put32(e, type);
    e.insert(e.end(), TCG_SHA1_DIGEST_SIZE, fill);
    put32(e, uint32_t(event.size()));
    e.insert(e.end(), event.begin(), event.end());
    return e;
}

// The event size is written as given and the data is not cut or padded to it, so a test can make
// the two disagree.
std::vector<uint8_t> spec_id_header(const std::vector<algorithm>& algorithms, uint32_t event_size)
{
    std::vector<uint8_t> data(16);
    // The text has 15 characters, and its terminating zero is the 16th byte copied.
    std::memcpy(data.data(), "Spec ID Event03", 16);
    put32(data, 0);                             // platformClass
    data.insert(data.end(), {0, 2, 0, 1});      // version 2.0, errata 0, UINTN of 4 bytes
    put32(data, uint32_t(algorithms.size()));  // numberOfAlgorithms
    for (const algorithm& a : algorithms) {
        put16(data, a.id);
        put16(data, a.digest_size);
    }
    data.push_back(0);  // vendorInfoSize

    std::vector<uint8_t> e;
    put32(e, 0);  // PCRIndex
    put32(e, EV_NO_ACTION);
    e.insert(e.end(), TCG_SHA1_DIGEST_SIZE, 0);
    put32(e, event_size);
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

std::vector<uint8_t> spec_id_header(const std::vector<algorithm>& algorithms)
{
    // These are the sizes of the fields the other overload writes, in order; for two algorithms
    // the sum is 37. It must change along with them.
    return spec_id_header(algorithms, uint32_t(16 + 4 + 4 + 4 + 4 * algorithms.size() + 1));
}

std::vector<uint8_t> pcr_event2(uint32_t pcr, uint32_t type, const std::vector<algorithm>& digests,
                                const std::vector<uint8_t>& event, uint8_t fill)
{
    std::vector<uint8_t> e = pcr_event2_head(pcr, type, digests, fill);
    put32(e, uint32_t(event.size()));
    e.insert(e.end(), event.begin(), event.end());
    return e;
}

std::vector<uint8_t> pcr_event2_claiming(uint32_t pcr, uint32_t type, const std::vector<algorithm>& digests,
                                         uint32_t event_size)
{
    std::vector<uint8_t> e = pcr_event2_head(pcr, type, digests, 0x22);
    put32(e, event_size);
    return e;
}

// The offset is noted before the bytes go in, so it marks where the entry begins. Growing past the
// reserved capacity would reallocate and leave addresses already handed out dangling, hence the
// abort.
void event_log::add(const std::vector<uint8_t>& entry)
{
    if (bytes_.size() + entry.size() > bytes_.capacity())
        std::abort();  // the log would move
    starts_.push_back(bytes_.size());
    bytes_.insert(bytes_.end(), entry.begin(), entry.end());
}

// The number of events is stored as given and not compared with the entries, so a table may claim
// more or fewer than it holds.
final_events::final_events(uint64_t number_of_events, const std::vector<std::vector<uint8_t>>& entries)
{
    std::vector<uint8_t> bytes(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE));
    const EFI_TCG2_FINAL_EVENTS_TABLE head{1, number_of_events};
    std::memcpy(bytes.data(), &head, sizeof head);
    for (const auto& e : entries)
        bytes.insert(bytes.end(), e.begin(), e.end());
    entries_bytes_ = uint32_t(bytes.size() - sizeof head);
    // Rounds up to whole 8-byte words, which give the table its alignment: 86 bytes take 11 words,
    // and the 2 spare bytes stay zero.
    storage_.resize((bytes.size() + 7) / 8);
    std::memcpy(storage_.data(), bytes.data(), bytes.size());
}

}  // namespace tcg

// A wrong table or a null output is reported as a problem, while a format without a log is merely
// refused, as a caller may probe for it. The outputs are written just when the stored answer is a
// success.
EFI_STATUS firmware::get_event_log(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                   EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry,
                                   BOOLEAN* truncated)
{
    tcg2_device* device = nullptr;
    for (const auto& d : tcg2_devices_)
        if (&d->protocol == self)
            device = d.get();
    if (device == nullptr || location == nullptr || last_entry == nullptr || truncated == nullptr) {
        report("GetEventLog without a TCG2 device or an output");
        return EFI_INVALID_PARAMETER;
    }
    auto it = device->event_logs.find(format);
    if (it == device->event_logs.end())
        return EFI_INVALID_PARAMETER;
    const event_log_answer& answer = it->second;
    if (answer.status == EFI_SUCCESS) {
        *location = answer.location;
        *last_entry = answer.last_entry;
        *truncated = answer.truncated;
    }
    return answer.status;
}

}  // namespace fake
