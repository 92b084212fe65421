#!/usr/bin/env python3
"""Pads the probe kernel to a given size and writes its size and checksum
words (offsets 8 and 12), so that the probe can tell whether it arrived
intact: the checksum covers everything behind the header and the entry-state
words (from offset 44), which the probe writes itself. The filler is deterministic and compressible about as well as real
kernel code, so that large probes exercise the decoder at kernel scale.

  pad_probe.py IN OUT [SIZE]      (SIZE in bytes; default: IN rounded to 4)
"""
import struct
import sys

CHECKED_FROM = 44


def filler(count):
    # Words drawn from 64 fixed tokens: about 6 bits of entropy per word.
    state = 0x2545F491
    tokens = []
    for _ in range(64):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        tokens.append(state)
    out = bytearray()
    for _ in range(count):
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        out += struct.pack("<I", tokens[state & 63])
    return bytes(out)


def checksum(data):
    """The probe's hash of the bytes: FNV-1a over their little-endian words,
    the last one zero-padded."""
    h = 0x811C9DC5
    for (w,) in struct.iter_unpack("<I", bytes(data) + bytes(-len(data) % 4)):
        h = ((h ^ w) * 0x01000193) & 0xFFFFFFFF
    return h


def seal(data):
    """Writes the size and checksum words of a padded probe in place."""
    struct.pack_into("<I", data, 8, len(data))
    struct.pack_into("<I", data, 12, checksum(data[CHECKED_FROM:]))


def main():
    src, dst = sys.argv[1], sys.argv[2]
    data = bytearray(open(src, "rb").read())
    data += bytes(-len(data) % 4)
    size = int(sys.argv[3], 0) if len(sys.argv) > 3 else len(data)
    if size < len(data) or size % 4:
        sys.exit(f"pad_probe: size {size} below {len(data)} or not a multiple of 4")
    if data[4:8] != b"PRBE":
        sys.exit("pad_probe: not the probe kernel")
    data += filler((size - len(data)) // 4)
    seal(data)
    open(dst, "wb").write(data)


if __name__ == "__main__":
    main()
