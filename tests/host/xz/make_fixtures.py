#!/usr/bin/env python3
"""Builds the XZ decoder's test streams with the real xz tool.

Writes, into OUT:
  fixtures/NAME.bin, fixtures/NAME.xz   round-trip cases: original and stream
  fixtures.txt                          one line per case: NAME, then the xz options
  seeds/NAME.xz                         small streams that seed the fuzzer

Inputs are generated from fixed seeds, except the ARM machine code, which is
read from the bare-metal toolchain's libgcc (ARM state).

Usage: make_fixtures.py OUT
"""
import concurrent.futures
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tools"))
from xz_settings import IMAGE  # noqa: E402

ARM_LIBRARY = "/usr/lib/gcc/arm-none-eabi/12.2.1/libgcc.a"

KiB = 1024
MiB = 1024 * KiB


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def text(size, seed):
    """Words from a small vocabulary: compresses by about three."""
    rng = random.Random(seed)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(300)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words).encode() + rng.choice([b" ", b" ", b" ", b", ", b".\n"])
    return bytes(out[:size])


def low_entropy(size, seed):
    """A 1 KiB pattern repeated with rare changes: LZMA chunks reach their
    2 MiB uncompressed limit before their 64 KiB compressed one."""
    rng = random.Random(seed)
    pattern = bytearray(text(1 * KiB, seed))
    out = bytearray()
    while len(out) < size:
        pattern[rng.randrange(len(pattern))] = rng.randrange(256)
        out += pattern
    return bytes(out[:size])


def far_repeats(size, seed):
    """A 16 KiB block repeated at distances beyond a 4 KiB dictionary."""
    block = text(16 * KiB, seed)
    return (block * (size // len(block) + 1))[:size]


def mixed(size, seed):
    """Alternating incompressible and text stretches: the encoder switches
    between uncompressed and LZMA chunks."""
    out = bytearray()
    n = 0
    while len(out) < size:
        out += random_bytes(100 * KiB, seed + n) if n % 2 == 0 else text(100 * KiB, seed + n)
        n += 1
    return bytes(out[:size])


def arm_code(size):
    with open(ARM_LIBRARY, "rb") as f:
        data = f.read(size)
    if len(data) != size:
        sys.exit(f"make_fixtures: {ARM_LIBRARY} is shorter than {size} bytes")
    return data


def cases():
    arm = arm_code(1536 * KiB)
    return [
        # The image's settings over machine code, odd sizes and the extremes.
        ("image_arm_code", arm, IMAGE),
        ("image_arm_code_odd_size", arm[:300001], IMAGE),
        ("image_empty", b"", IMAGE),
        ("image_one_byte", b"\xeb", IMAGE),
        ("image_incompressible", random_bytes(300 * KiB, 1), IMAGE),
        ("image_zeros", bytes(3 * MiB), IMAGE),
        ("image_mixed", mixed(800 * KiB, 2), IMAGE),
        # Check none, no branch converter, small dictionary, several blocks.
        ("check_none_arm", arm[:256 * KiB], ["--check=none", "--arm", "--lzma2=preset=6"]),
        ("check_none_lzma2", text(256 * KiB, 3), ["--check=none", "--lzma2=preset=6"]),
        ("lzma2_crc32", text(1 * MiB, 4), ["--check=crc32", "--lzma2=preset=6"]),
        ("dict_4k", far_repeats(512 * KiB, 5), ["--check=crc32", "--lzma2=preset=6,dict=4KiB"]),
        ("blocks_arm", arm[:1 * MiB], ["--check=crc32", "--arm", "--lzma2=preset=6",
                                       "--block-size=200000"]),
        ("blocks_check_none", mixed(300 * KiB, 6), ["--check=none", "--lzma2=preset=6",
                                                     "--block-size=65536"]),
        ("blocks_sizes_in_headers", arm[:600 * KiB], ["--threads=2", "--check=crc32", "--arm",
                                                       "--lzma2=preset=6", "--block-size=150000"]),
        ("blocks_one_byte_each", text(7, 7), ["--check=crc32", "--arm", "--lzma2=preset=6",
                                              "--block-size=1"]),
        # Uncompressed chunks hold at most 64 KiB.
        ("incompressible_64k_less_1", random_bytes(64 * KiB - 1, 8), ["--check=crc32", "--lzma2=preset=0"]),
        ("incompressible_64k", random_bytes(64 * KiB, 9), ["--check=crc32", "--lzma2=preset=0"]),
        ("incompressible_64k_more_1", random_bytes(64 * KiB + 1, 10), ["--check=crc32", "--lzma2=preset=0"]),
        # LZMA chunks hold at most 2 MiB of output.
        ("chunk_2m_less_1", low_entropy(2 * MiB - 1, 11), IMAGE),
        ("chunk_2m", low_entropy(2 * MiB, 12), IMAGE),
        ("chunk_2m_more_1", low_entropy(2 * MiB + 1, 13), IMAGE),
        # Literal context and position bits at their limits.
        ("lc0_lp4_pb4", arm[:200 * KiB], ["--check=crc32", "--lzma2=preset=6,lc=0,lp=4,pb=4"]),
        ("lc4_lp0_pb0", text(200 * KiB, 14), ["--check=crc32", "--lzma2=preset=6,lc=4,lp=0,pb=0"]),
        ("lc1_lp3_pb1", arm[:200 * KiB], ["--check=crc32", "--arm", "--lzma2=preset=6,lc=1,lp=3,pb=1"]),
        ("extreme_arm_code", arm[:512 * KiB], ["--check=crc32", "--arm", "--lzma2=preset=9e,dict=32MiB"]),
    ]


def seed_cases():
    """Small streams for the fuzzer: a few KiB each, small dictionaries."""
    arm = arm_code(64 * KiB)[32 * KiB:]
    small = ["--lzma2=preset=6,dict=64KiB"]
    return [
        ("arm_crc32", arm[:3000], ["--check=crc32", "--arm"] + small),
        ("arm_none", arm[3000:5000], ["--check=none", "--arm"] + small),
        ("text_crc32", text(4000, 20), ["--check=crc32"] + small),
        ("mixed_blocks", mixed(4000, 21)[:4000], ["--check=crc32", "--block-size=1500"] + small),
        ("incompressible", random_bytes(700, 22), ["--check=crc32", "--arm"] + small),
        ("repeats", far_repeats(5000, 23), ["--check=none", "--lzma2=preset=6,dict=4KiB,lc=0,lp=2,pb=3"]),
        ("empty", b"", ["--check=crc32", "--arm"] + small),
        ("image_settings", arm[5000:6000], IMAGE),
    ]


def compress(data, options):
    result = subprocess.run(["xz", "--format=xz", "--threads=1", "--stdout", *options],
                            input=data, stdout=subprocess.PIPE, check=True)
    return result.stdout


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "fixtures"), exist_ok=True)
    os.makedirs(os.path.join(out, "seeds"), exist_ok=True)
    jobs = [("fixtures", c) for c in cases()] + [("seeds", c) for c in seed_cases()]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        streams = list(pool.map(lambda job: compress(job[1][1], job[1][2]), jobs))
    manifest = []
    for (kind, (name, data, options)), stream in zip(jobs, streams):
        write(os.path.join(out, kind, name + ".xz"), stream)
        if kind == "fixtures":
            write(os.path.join(out, kind, name + ".bin"), data)
            manifest.append(" ".join([name] + options))
    write(os.path.join(out, "fixtures.txt"), ("\n".join(manifest) + "\n").encode())


if __name__ == "__main__":
    main()
