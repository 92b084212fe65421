// TPM event logs for the fake TCG2 device: entries in the TCG 1.2 and the
// crypto-agile formats built as bytes, logs that hand out their addresses
// for GetEventLog, and the final-events table.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/efi/fake_firmware.h"

namespace fake::tcg {

constexpr uint16_t TPM_ALG_SHA1 = 0x0004;
constexpr uint16_t TPM_ALG_SHA256 = 0x000B;
constexpr uint16_t TPM_ALG_SHA384 = 0x000C;
constexpr uint16_t TPM_ALG_SHA512 = 0x000D;

struct algorithm {
    uint16_t id;
    uint16_t digest_size;
};
const std::vector<algorithm> sha1_sha256 = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}};

// A TCG_PCR_EVENT (the TCG 1.2 entry) with a digest of `fill` bytes.
std::vector<uint8_t> pcr_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& event, uint8_t fill = 0x11);
// The first entry of a crypto-agile log: "Spec ID Event03" naming the
// algorithms (EventSize as the structure needs, unless given).
std::vector<uint8_t> spec_id_header(const std::vector<algorithm>& algorithms);
std::vector<uint8_t> spec_id_header(const std::vector<algorithm>& algorithms, uint32_t event_size);
// A TCG_PCR_EVENT2 with one digest of `fill` bytes per algorithm, in order,
// and its event data.
std::vector<uint8_t> pcr_event2(uint32_t pcr, uint32_t type, const std::vector<algorithm>& digests,
                                const std::vector<uint8_t>& event, uint8_t fill = 0x22);
// The same with an EventSize that claims event_size bytes, none following.
std::vector<uint8_t> pcr_event2_claiming(uint32_t pcr, uint32_t type, const std::vector<algorithm>& digests,
                                         uint32_t event_size);

// A log in memory, entries back to back. Its storage is reserved up front
// so that the addresses stay put while entries are added.
class event_log {
public:
    event_log() { bytes_.reserve(1 << 16); }
    void add(const std::vector<uint8_t>& entry);
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    uint64_t location() const { return uintptr_t(bytes_.data()); }
    uint64_t last_entry() const { return starts_.empty() ? 0 : location() + starts_.back(); }
    // The answer for GetEventLog that hands out this log.
    event_log_answer answer() const { return {EFI_SUCCESS, location(), last_entry(), false}; }

private:
    std::vector<uint8_t> bytes_;
    std::vector<size_t> starts_;
};

// EFI_TCG2_FINAL_EVENTS_TABLE: Version 1, the given NumberOfEvents, and the
// entries; 8-byte aligned.
class final_events {
public:
    final_events(uint64_t number_of_events, const std::vector<std::vector<uint8_t>>& entries);
    void* table() { return storage_.data(); }
    uint32_t entries_bytes() const { return entries_bytes_; }

private:
    std::vector<uint64_t> storage_;
    uint32_t entries_bytes_ = 0;
};

}  // namespace fake::tcg
