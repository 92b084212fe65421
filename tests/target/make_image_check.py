#!/usr/bin/env python3
"""Shows that `make image` leaves the other commands' builds as it found
them: after `make image KERNEL=x` and the removal of x, `make run` still
configures, builds and boots the ARM build; a second `make image` with
another kernel gives that kernel's image; and each image is byte for byte the
one the ARM build makes around the same kernel.

  make_image_check.py SOURCE_DIR ARM_BUILD_DIR WORK_DIR

The images are built in WORK_DIR (the Makefile's IMAGE_TREE); `make run`
runs on ARM_BUILD_DIR, whose CMake cache must come out unchanged.
"""
import filecmp
import os
import shutil
import subprocess
import sys


def make(source, *args):
    # A make of its own, not a part of the one that may be running the tests.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    r = subprocess.run(["make", "-C", source, "JOBS=4", *args], env=env, capture_output=True, text=True)
    print(f"+ make {' '.join(args)}\n{r.stdout}{r.stderr}", end="", flush=True)
    return r


def main():
    source, arm, work = (os.path.abspath(p) for p in sys.argv[1:4])
    tree = os.path.join(work, "tree")
    targets = os.path.join(arm, "tests", "target")
    cache = os.path.join(arm, "CMakeCache.txt")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    cache_before = open(cache).read()
    failures = []

    def image(kernel, same_as):
        r = make(source, "image", f"KERNEL={kernel}", f"IMAGE_TREE={tree}")
        if r.returncode:
            failures.append(f"make image KERNEL={os.path.basename(kernel)} failed")
        elif not filecmp.cmp(os.path.join(tree, "boot", "image.bin"), os.path.join(targets, same_as),
                             shallow=False):
            failures.append(f"the image around {os.path.basename(kernel)} differs from {same_as}")

    first = os.path.join(work, "first-kernel.bin")
    shutil.copy(os.path.join(targets, "probe-small.bin"), first)
    image(first, "image-probe.bin")
    os.remove(first)

    r = make(source, "run", f"ARM={arm}")
    if r.returncode or "qemu_run: PASS" not in r.stdout:
        failures.append("make run failed after the kernel of make image was removed")
    if open(cache).read() != cache_before:
        failures.append(f"{cache} changed")

    second = os.path.join(work, "second-kernel.bin")
    shutil.copy(os.path.join(targets, "probe-64k.bin"), second)
    image(second, "image-probe64k.bin")

    for f in failures:
        print("make_image_check: FAIL: " + f)
    if not failures:
        print("make_image_check: PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
