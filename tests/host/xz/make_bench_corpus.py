#!/usr/bin/env python3
"""Makes the XZ benchmark's input: every ARM-state library and object that
the bare-metal toolchain's gcc installs (its default multilib and arm/),
concatenated in path order, compressed with the boot image's xz settings.
Kept between runs; made again only when missing.

Usage: make_bench_corpus.py OUT_DIR   (prints the stream's path)
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tools"))
from xz_settings import IMAGE  # noqa: E402

GCC_LIB = "/usr/lib/gcc/arm-none-eabi/12.2.1"


def arm_state_files():
    found = []
    for top, dirs, files in os.walk(GCC_LIB):
        rel = os.path.relpath(top, GCC_LIB)
        if rel != "." and rel.split(os.sep)[0] != "arm":
            continue
        found += [os.path.join(top, f) for f in files if f.endswith((".a", ".o"))]
    return sorted(found)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    stream = os.path.join(out, "arm-libraries.xz")
    if not os.path.exists(stream):
        os.makedirs(out, exist_ok=True)
        data = b"".join(open(f, "rb").read() for f in arm_state_files())
        if len(data) < 16 << 20:
            sys.exit(f"make_bench_corpus: only {len(data)} bytes of ARM code under {GCC_LIB}")
        print(f"make_bench_corpus: compressing {len(data)} bytes (xz {' '.join(IMAGE)})", file=sys.stderr)
        packed = subprocess.run(["xz", "--format=xz", "--threads=1", "--stdout", *IMAGE],
                                input=data, stdout=subprocess.PIPE, check=True).stdout
        with open(stream + ".tmp", "wb") as f:
            f.write(packed)
        os.replace(stream + ".tmp", stream)
    print(stream)


if __name__ == "__main__":
    main()
