#!/usr/bin/env python3
"""The edges of the start-up road's overlap test and of its move: the loader
shim enters the image, placed so that one comparison of the road sits exactly
on its edge, and QEMU's execution log shows where the rebase step ran: at its
place in the loaded image when there was no move, else at its place in the
copy, which must be where tools/boot_image.py predicts it.

  boundary_case.py IMAGE.elf CASE --memory-start ADDR --shim-params ADDR
                   --tree ADDR [-- QEMU_RUN_ARGS...]
CASE:
  at-limit              destination = the heap's end + the section table: no move
  below-limit           4 bytes less room: the image moves
  end-at-rebase         the kernel ends at the rebase step's address: no move
  past-rebase           4 bytes further: the image moves, and its new base,
                        which would lie below the end of the cleaned stretch
                        that still runs in the loaded image, is raised above it
  stretch-end-at-base   the cleaned stretch ends exactly at the new base: the
                        copy goes there
  stretch-end-past-base it ends 4 bytes past it: the new base is raised by one
                        alignment step
The tree (given with --load among the QEMU_RUN_ARGS, at --tree) must make
--memory-start the memory start; the shim reads its four words at
--shim-params.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from boot_image import BootImage, align_down  # noqa: E402

# Whether each case moves the image, and whether the new base is raised.
CASES = {"at-limit": (False, False), "below-limit": (True, False),
         "end-at-rebase": (False, False), "past-rebase": (True, True),
         "stretch-end-at-base": (True, False), "stretch-end-past-base": (True, True)}


def unraised_base(image, dest):
    return align_down(dest + image.kernel_size + image.relocation_gap, image.relocation_align)


def load_address(image, case, dest):
    s = image.symbols
    kernel_end = dest + image.kernel_size
    unraised = unraised_base(image, dest)
    return {
        "at-limit": dest - image.move_limit,
        "below-limit": dest - image.move_limit + 4,
        "end-at-rebase": kernel_end - s["rebase_and_unpack"],
        "past-rebase": kernel_end - s["rebase_and_unpack"] - 4,
        "stretch-end-at-base": unraised - s["cache_stretch_end"],
        "stretch-end-past-base": unraised - s["cache_stretch_end"] + 4,
    }[case]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("elf")
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--memory-start", type=lambda v: int(v, 0), required=True)
    ap.add_argument("--shim-params", type=lambda v: int(v, 0), required=True)
    ap.add_argument("--tree", type=lambda v: int(v, 0), required=True)
    argv = sys.argv[1:]
    split = argv.index("--") if "--" in argv else len(argv)
    a = ap.parse_args(argv[:split])
    run_args = argv[split + 1:]

    image = BootImage(a.elf)
    rebase = image.symbols["rebase_and_unpack"]
    dest = a.memory_start + image.kernel_offset
    load = load_address(image, a.case, dest)
    road = image.road(load, dest)
    if (road.moves, road.raised) != CASES[a.case]:
        print(f"boundary_case: FAIL: the road's rule gives moves={road.moves} raised={road.raised}"
              f" for {a.case}")
        return 1
    checks = ["--expect-exec", hex(road.runs_at(rebase))]
    if road.moves:
        checks += ["--forbid-exec", hex(road.loaded_at(rebase))]
        print(f"boundary_case: {a.case}: the copy at 0x{road.new_base:08x}"
              f"{', raised above the cleaned stretch' if road.raised else ''}")
    if road.raised:
        checks += ["--forbid-exec", hex(road.runs_at(rebase) - road.new_base + unraised_base(image, dest))]
    cmd = [sys.executable, os.path.join(HERE, "qemu_run.py"), "--board", "virt-a15",
           "--program", os.path.join(os.path.dirname(a.elf), "loader_shim.bin"),
           "--load", f"{image.bin}@0x{load:x}",
           "--word", f"0x{a.shim_params:x}=0x{load:x}", "--word", f"0x{a.shim_params + 4:x}=0",
           "--word", f"0x{a.shim_params + 8:x}=0x{a.tree:x}", "--word", f"0x{a.shim_params + 12:x}=0x1d3",
           "--expect", f"base={dest:08x} .* sum=ok", *checks, *run_args]
    print(f"boundary_case: {a.case}: image at 0x{load:08x}, kernel {image.kernel_size} bytes at "
          f"0x{dest:08x}, {'expects a move' if road.moves else 'expects no move'}", flush=True)
    return subprocess.run(cmd).returncode


if __name__ == "__main__":
    sys.exit(main())
