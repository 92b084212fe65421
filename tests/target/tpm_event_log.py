"""Reads a TPM event log in the crypto-agile format (TCG PC Client Platform
Firmware Profile): the first entry's Spec ID header with its digest sizes,
then TCG_PCR_EVENT2 entries; and the entries of the firmware's final-events
table behind it. Replays a PCR bank from the entries, as the TPM extended it.

  tpm_event_log.py LOG [FINAL_EVENTS]   prints every entry and the PCRs it gives
"""
import hashlib
import struct
import sys

EV_NO_ACTION = 3
EV_EVENT_TAG = 6
SPEC_ID_SIGNATURE = b"Spec ID Event03\0"
HASHES = {0x0004: "sha1", 0x000B: "sha256", 0x000C: "sha384", 0x000D: "sha512"}


class Entry:
    def __init__(self, pcr, event_type, digests, event):
        self.pcr, self.type, self.digests, self.event = pcr, event_type, digests, event

    def tagged(self):
        """(taggedEventID, taggedEventData) of an EV_EVENT_TAG entry."""
        event_id, size = struct.unpack_from("<II", self.event)
        return event_id, self.event[8:8 + size]


def digest_sizes(log):
    """The algorithm IDs and digest sizes that the log's Spec ID header names."""
    pcr, event_type, _, event_size = struct.unpack_from("<II20sI", log)
    event = log[32:32 + event_size]
    if pcr != 0 or event_type != EV_NO_ACTION or event[:16] != SPEC_ID_SIGNATURE:
        raise ValueError("the log does not begin with a Spec ID header")
    count = struct.unpack_from("<I", event, 24)[0]
    return dict(struct.unpack_from("<HH", event, 28 + 4 * i) for i in range(count)), 32 + event_size


def read_entry(data, offset, sizes):
    """The TCG_PCR_EVENT2 entry at offset and the offset behind it."""
    pcr, event_type, count = struct.unpack_from("<III", data, offset)
    offset += 12
    digests = {}
    for _ in range(count):
        alg = struct.unpack_from("<H", data, offset)[0]
        digests[alg] = bytes(data[offset + 2:offset + 2 + sizes[alg]])
        offset += 2 + sizes[alg]
    event_size = struct.unpack_from("<I", data, offset)[0]
    offset += 4
    return Entry(pcr, event_type, digests, bytes(data[offset:offset + event_size])), offset + event_size


def entries(log, final_events=None, final_events_bytes=0):
    """The log's entries after its header; then those of the final-events
    table (EFI_TCG2_FINAL_EVENTS_TABLE) that lie past final_events_bytes, the
    ones the log already held when it was copied."""
    sizes, offset = digest_sizes(log)
    out = []
    while offset < len(log):
        entry, offset = read_entry(log, offset, sizes)
        out.append(entry)
    if final_events is not None:
        number = struct.unpack_from("<Q", final_events, 8)[0]
        offset = 16
        for _ in range(number):
            entry, after = read_entry(final_events, offset, sizes)
            if offset - 16 >= final_events_bytes:
                out.append(entry)
            offset = after
    return out


def replay(log_entries, bank, pcr):
    """The value of the PCR in that bank ("sha256") after the entries'
    extends; EV_NO_ACTION entries extend nothing."""
    alg = next(a for a, name in HASHES.items() if name == bank)
    value = bytes(hashlib.new(bank).digest_size)
    for e in log_entries:
        if e.pcr == pcr and e.type != EV_NO_ACTION:
            value = hashlib.new(bank, value + e.digests[alg]).digest()
    return value


def main():
    log = open(sys.argv[1], "rb").read()
    final = open(sys.argv[2], "rb").read() if len(sys.argv) > 2 else None
    all_entries = entries(log, final)
    for e in all_entries:
        print(f"pcr {e.pcr} type {e.type:#x} event {e.event[:32].hex()}")
    for bank in sorted({HASHES[a] for e in all_entries for a in e.digests}):
        for pcr in sorted({e.pcr for e in all_entries}):
            print(f"{bank}:{pcr} {replay(all_entries, bank, pcr).hex()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
