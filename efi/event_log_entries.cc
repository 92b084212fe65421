/*
 * Measures TPM event log entries, which carry no total length of their own. pcr_event2_size takes
 * the digest sizes from the log's Spec ID header, steps over the entry's digests and adds the
 * event data. final_events_size repeats this along the packed entries of the final-events table,
 * using each size to find the next entry.
 */
#include "efi/event_log_entries.h"

#include <stddef.h>

#include "lib/string.h"

namespace {

constexpr char spec_id_signature[16] = "Spec ID Event03";  // with its NUL

// Offsets in the log's first entry, whose event is the Spec ID structure.
constexpr uint32_t spec_id_offset = offsetof(TCG_PCR_EVENT, Event);
constexpr uint32_t algorithm_count_offset = spec_id_offset + offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms);
constexpr uint32_t algorithm_pairs_offset = spec_id_offset + offsetof(TCG_EfiSpecIDEventStruct, digestSizes);
constexpr uint32_t algorithm_pair_size = sizeof(TCG_EfiSpecIdEventAlgorithmSize);

// Unsigned wrap-around makes this 0xFFFFFFFF, the highest 32-bit address.
constexpr uint32_t address_limit = UINT32(0) - 1;

uint16_t read_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

bool is_spec_id_header(const uint8_t* header)
{
    if (read_le32(header + offsetof(TCG_PCR_EVENT, PCRIndex)) != 0 ||
        read_le32(header + offsetof(TCG_PCR_EVENT, EventType)) != EV_NO_ACTION)
        return false;
    for (uint32_t i = 0; i < TCG_SHA1_DIGEST_SIZE; ++i)
        if (header[offsetof(TCG_PCR_EVENT, Digest) + i] != 0)
            return false;
    return memcmp(header + spec_id_offset, spec_id_signature, sizeof spec_id_signature) == 0;
}

}  // namespace

uint32_t pcr_event2_size(const uint8_t* entry, const uint8_t* header)
{
    if (!is_spec_id_header(header))
        return 0;
    // The algorithm pairs must lie inside the header's own event.
    const uint32_t algorithms = read_le32(header + algorithm_count_offset);
    const uint32_t header_event_size = read_le32(header + offsetof(TCG_PCR_EVENT, EventSize));
    const uint32_t pairs_start = offsetof(TCG_EfiSpecIDEventStruct, digestSizes);
    // Without the first test the subtraction would wrap to a huge count. In the standard layout
    // the pairs start at byte 28 and take 4 bytes each, so an event of 37 bytes has room for (37 -
    // 28) / 4 = 2.
    const uint32_t pairs_in_event =
        header_event_size < pairs_start ? 0 : (header_event_size - pairs_start) / algorithm_pair_size;
    if (algorithms == 0 || algorithms > pairs_in_event ||
        algorithms != read_le32(entry + offsetof(TCG_PCR_EVENT2, DigestCount)))
        return 0;

    // In 64 bits, since an event size near 4 GiB would wrap a 32-bit sum. With SHA-1 and SHA-256
    // digests and a 10-byte event: 12 + (2 + 20) + (2 + 32) = 68, then 4 + 10 gives 82.
    uint64_t position = offsetof(TCG_PCR_EVENT2, Digests);
    for (uint32_t digest = 0; digest < algorithms; ++digest) {
        const uint16_t hash_alg = read_le16(entry + position);
        const uint8_t* pair = header + algorithm_pairs_offset;
        const uint8_t* const pairs_end = pair + algorithms * algorithm_pair_size;
        while (pair != pairs_end &&
               read_le16(pair + offsetof(TCG_EfiSpecIdEventAlgorithmSize, algorithmId)) != hash_alg)
            pair += algorithm_pair_size;
        // An algorithm that the header does not list has no known digest size, so the rest of the
        // entry cannot be located.
        if (pair == pairs_end)
            return 0;
        position += sizeof hash_alg + read_le16(pair + offsetof(TCG_EfiSpecIdEventAlgorithmSize, digestSize));
    }
    const uint32_t event_size = read_le32(entry + position);
    if (read_le32(entry + offsetof(TCG_PCR_EVENT2, EventType)) == 0 && event_size == 0)
        return 0;
    const uint64_t size = position + sizeof event_size + event_size;
    return size > address_limit ? 0 : uint32_t(size);
}

uint32_t final_events_size(const EFI_TCG2_FINAL_EVENTS_TABLE* table, const uint8_t* header)
{
    // A low half of 0x80000000 or more turns negative, and the loop does not run.
    const int32_t count = int32_t(uint32_t(table->NumberOfEvents));
    const uint8_t* const entries = reinterpret_cast<const uint8_t*>(table + 1);
    uint32_t sum = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t size = pcr_event2_size(entries + sum, header);
        // A size of 0 must end the walk, as the next entry's start is unknown. The sum so far is
        // still returned.
        if (size == 0 || size > address_limit - uint32_t(uintptr_t(entries + sum)))
            break;
        sum += size;
    }
    return sum;
}
