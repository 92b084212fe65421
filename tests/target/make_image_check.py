#!/usr/bin/env python3
"""Shows that `make image` refuses bad input by name and leaves no image
behind, and that it leaves the other commands' builds as it found them.

Each bad input of the table (after a good image, whose files are put back
before every row, so that a stale image would be seen) must end with a
non-zero status, print one line that names the problem, and leave no image,
ELF file or map where the image appears. The inputs at the edges of what is
accepted build. After `make image KERNEL=x` and the removal of x, `make run`
still configures, builds and boots the ARM build; a later `make image` with
another kernel, whose path holds a space, gives that kernel's image; and each
image is byte for byte the one the ARM build makes around the same kernel.

  make_image_check.py SOURCE_DIR ARM_BUILD_DIR WORK_DIR

The images are built in WORK_DIR (the Makefile's IMAGE_TREE); `make run`
runs on ARM_BUILD_DIR, whose CMake cache must come out unchanged.
"""
import filecmp
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools"))
from boot_image import BootImage  # noqa: E402
from linkmap import addresses  # noqa: E402

# Make's own report of a failed recipe, which follows the tool's line.
MAKE_ERROR = "make: *** "
# Values of LOADER_SIZE that are not a decimal or 0x-hex number from 0 to
# 0xFFFFFFFF, some of which the linker, the assembler or int() would take.
BAD_LOADER_SIZES = ["abc", "-1", "4294967296", "0x100000000", "99999999999", "1+1", "0x", "1_0", "1 "]
# Characters that kernel paths may hold but the build cannot take.
UNBUILDABLE = [";", "\\", ":", "|", "\t", "\n"]
# As root, a file without read permission is still readable: the run that
# must find it unreadable goes without the capabilities that override it.
UNPRIVILEGED = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"] if os.geteuid() == 0 else []


def make(source, *args, prefix=()):
    # A make of its own, not a part of the one that may be running the tests.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    r = subprocess.run([*prefix, "make", "--no-print-directory", "-C", source, "JOBS=4", *args], env=env,
                       capture_output=True, text=True)
    print(f"+ make {' '.join(map(repr, args))}\n{r.stdout}{r.stderr}", end="", flush=True)
    return r


def cache_entries(path):
    """The CMake cache's entries as a user sets them: CMake's own INTERNAL
    bookkeeping (which a reconfigure may add to) left out."""
    entries = {}
    for line in open(path):
        name, sep, value = line.rstrip("\n").partition("=")
        if sep and not line.startswith(("#", "//")) and not name.endswith(":INTERNAL"):
            entries[name] = value
    return entries


def image_files(tree):
    """The image's ELF file, the image and its map, where they appear."""
    base = os.path.join(tree, "boot", "image")
    return [base + ".elf", base + ".bin", base + ".map"]


def main():
    source, arm, work = (os.path.abspath(p) for p in sys.argv[1:4])
    tree = os.path.join(work, "tree")
    targets = os.path.join(arm, "tests", "target")
    cache = os.path.join(arm, "CMakeCache.txt")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    cache_before = cache_entries(cache)
    room = addresses(os.path.join(targets, "image-probe.elf"))["kernel_room"]
    outputs = image_files(tree)
    elf, image_bin = outputs[:2]
    failures = []

    def fixture(name, size=None, copy_of=None):
        path = os.path.join(work, name)
        if copy_of:
            shutil.copy(os.path.join(targets, copy_of), path)
        else:
            with open(path, "wb") as f:
                f.truncate(size)  # sparse: no time goes into writing it
        return path

    def image(what, args, same_as=None, loader_size=None):
        r = make(source, "image", *args, f"IMAGE_TREE={tree}")
        if r.returncode:
            failures.append(f"make image with {what} failed")
        elif same_as and not filecmp.cmp(image_bin, os.path.join(targets, same_as), shallow=False):
            failures.append(f"the image around {what} differs from {same_as}")
        elif loader_size is not None and BootImage(elf).klsz_record().loader_size != loader_size:
            failures.append(f"the image with {what} does not offer loaders {loader_size:#x}")

    first = fixture("first-kernel.bin", copy_of="probe-small.bin")
    image("the first kernel", [f"KERNEL={first}"], same_as="image-probe.bin")
    earlier = os.path.join(work, "earlier")
    os.makedirs(earlier)
    for path in outputs:
        shutil.copy(path, earlier)

    unreadable = fixture("unreadable.bin", copy_of="probe-small.bin")
    os.chmod(unreadable, 0)
    os.makedirs(os.path.join(work, "a-directory"))
    # (what, make arguments, the run's prefix, texts its one line must hold)
    refusals = [
        ("no KERNEL", [], (), ["usage: make image KERNEL="]),
        ("a missing file", [f"KERNEL={work}/missing.bin"], (), [f"'{work}/missing.bin' does not exist"]),
        ("a directory", [f"KERNEL={work}/a-directory"], (), [f"'{work}/a-directory' is not a regular file"]),
        ("an unreadable file", [f"KERNEL={unreadable}"], UNPRIVILEGED, [f"'{unreadable}' cannot be read"]),
        ("an empty file", [f"KERNEL={fixture('empty.bin', 0)}"], (), ["empty.bin' is empty"]),
        ("a kernel above the room", [f"KERNEL={fixture('above-room.bin', room + 1)}"], (),
         [f"above-room.bin' is {room + 1} bytes", f"than the {room} bytes of room"]),
    ] + [(f"a path holding {c!r}", [f"KERNEL={fixture(f'holds{c}it.bin', copy_of='probe-small.bin')}"], (),
          [f"holds {c!r}, which the build cannot take"]) for c in UNBUILDABLE
         ] + [(f"LOADER_SIZE={v!r}", [f"KERNEL={first}", f"LOADER_SIZE={v}"], (),
               [f"LOADER_SIZE {v!r} is not a decimal or 0x-hex number from 0 to 0xFFFFFFFF"])
              for v in BAD_LOADER_SIZES]
    for what, args, prefix, texts in refusals:
        for path in outputs:
            shutil.copy(os.path.join(earlier, os.path.basename(path)), path)
        start = time.monotonic()
        r = make(source, "image", *args, f"IMAGE_TREE={tree}", prefix=prefix)
        print(f"make_image_check: {what}: status {r.returncode} after {time.monotonic() - start:.2f} s")
        lines = [line for line in (r.stdout + r.stderr).splitlines() if not line.startswith(MAKE_ERROR)]
        if r.returncode == 0:
            failures.append(f"{what}: accepted")
        if len(lines) != 1 or not all(t in lines[0] for t in texts):
            failures.append(f"{what}: not the one line holding {texts}")
        left = [os.path.basename(p) for p in outputs if os.path.exists(p)]
        if left:
            failures.append(f"{what}: left {left} behind")

    # The edges of what is accepted.
    image("a kernel of exactly the room", [f"KERNEL={fixture('room.bin', room)}"])
    os.remove(first)

    r = make(source, "run", f"ARM={arm}")
    if r.returncode or "qemu_run: PASS" not in r.stdout:
        failures.append("make run failed after the kernel of make image was removed")
    cache_after = cache_entries(cache)
    if cache_after != cache_before:
        changed = sorted(set(cache_before.items()) ^ set(cache_after.items()))
        failures.append(f"{cache} changed: {changed}")

    second = fixture("second kernel.bin", copy_of="probe-64k.bin")
    for value, loader_size in (("0xFFFFFFFF", 0xFFFFFFFF), ("010", 10)):
        image(f"LOADER_SIZE={value}", [f"KERNEL={second}", f"LOADER_SIZE={value}"], loader_size=loader_size)
    image("the second kernel, LOADER_SIZE empty", [f"KERNEL={second}", "LOADER_SIZE="],
          same_as="image-probe64k.bin")

    for f in failures:
        print("make_image_check: FAIL: " + f)
    if not failures:
        print("make_image_check: PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
