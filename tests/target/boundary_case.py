#!/usr/bin/env python3
"""The boundaries of the start-up code's overlap test: the loader shim
enters the image, placed so that one of the test's comparisons sits exactly
on its edge, and QEMU's execution log shows whether the image moved: the
rebase step runs at its place in the loaded image only when there was no
move (after a move it runs in the copy).

  boundary_case.py IMAGE.elf CASE [-- QEMU_RUN_ARGS...]
CASE:
  at-limit       destination = the heap's end + 16 KiB: no move
  below-limit    4 bytes less room: the image moves
  end-at-rebase  the kernel ends at the rebase step's address: no move
  past-rebase    4 bytes further: the image moves
The destination comes from the tree at 0x47000000 (given with --load among
the QEMU_RUN_ARGS), whose usable memory must start at 0x42000000.
"""
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from linkmap import addresses  # noqa: E402

DEST = 0x42008000
SHIM_PARAMS = 0x4000FF00
TREE = 0x47000000
HEAP_AND_TABLE = 0x10000 + 0x4000


def main():
    elf, case = sys.argv[1:3]
    rest = sys.argv[4:] if len(sys.argv) > 3 and sys.argv[3] == "--" else sys.argv[3:]
    s = addresses(elf)
    image = elf[:-4] + ".bin"
    kernel = struct.unpack_from("<I", open(image, "rb").read(), s["unpacked_size"])[0]
    load = {
        "at-limit": DEST - HEAP_AND_TABLE - s["stack_top"],
        "below-limit": DEST - HEAP_AND_TABLE - s["stack_top"] + 4,
        "end-at-rebase": DEST + kernel - s["rebase_and_unpack"],
        "past-rebase": DEST + kernel - s["rebase_and_unpack"] - 4,
    }[case]
    moves = case in ("below-limit", "past-rebase")
    cmd = [sys.executable, os.path.join(HERE, "qemu_run.py"), "--board", "virt-a15",
           "--program", os.path.join(os.path.dirname(elf), "loader_shim.bin"),
           "--load", f"{image}@0x{load:x}",
           "--word", f"0x{SHIM_PARAMS:x}=0x{load:x}", "--word", f"0x{SHIM_PARAMS + 4:x}=0",
           "--word", f"0x{SHIM_PARAMS + 8:x}=0x{TREE:x}", "--word", f"0x{SHIM_PARAMS + 12:x}=0x1d3",
           "--expect", f"base={DEST:08x} .* sum=ok",
           "--forbid-exec" if moves else "--expect-exec", hex(load + s["rebase_and_unpack"]), *rest]
    print(f"boundary_case: {case}: image at 0x{load:08x}, kernel {kernel} bytes at 0x{DEST:08x}, "
          f"{'expects a move' if moves else 'expects no move'}", flush=True)
    return subprocess.run(cmd).returncode


if __name__ == "__main__":
    sys.exit(main())
