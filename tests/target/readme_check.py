#!/usr/bin/env python3
"""Holds the README to the build: its sample of `make run`'s output is what
`make run` prints, and the figures it states of the image (stack, heap,
kernel offset, first guess of the memory start, xz settings, the UEFI
road's reserve, tree buffer and runtime base) are those of the built image
(tools/boot_image.py, the image's symbols) and of tools/xz_settings.py.

  readme_check.py SOURCE_DIR ARM_BUILD_DIR
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools"))
from boot_image import MASK, BootImage  # noqa: E402
from xz_settings import IMAGE as XZ_IMAGE  # noqa: E402

SAMPLE_LINE = re.compile(r"^    (probe: .*)$", re.MULTILINE)
OUTPUT_LINE = re.compile(r"^(probe: .*)$", re.MULTILINE)


def figures(image):
    """(what, pattern with one group, the value the group must read) for each
    figure: every occurrence of the pattern counts, and there must be one. A
    space in a pattern stands for any white space: the README wraps lines."""
    guess_span = ((MASK ^ image.ram_guess_mask) + 1) >> 20
    table_at = image.kernel_offset - image.section_table_size
    s = image.symbols
    return [
        ("stack", r"the (\d+) KiB stack", str(image.stack_size // 1024)),
        ("decoder heap", r"the (\d+) KiB decoder heap", str(image.heap_size // 1024)),
        ("kernel offset", r"(?<!table\sat\s)(?:memory start|kernel base) \+ (0x[0-9A-Fa-f]+)",
         f"0x{image.kernel_offset:X}"),
        # What the image writes below and above the kernel.
        ("section table", r"the (\d+) KiB section table", str(image.section_table_size >> 10)),
        ("section table place", r"section table at memory start \+ (0x[0-9A-Fa-f]+)", f"0x{table_at:X}"),
        ("tree under the table", r"once it is larger than (\d+) KiB", str(table_at >> 10)),
        ("relocation gap", r"copies itself to (0x[0-9A-Fa-f]+) bytes past", f"0x{image.relocation_gap:X}"),
        ("relocation alignment", r"rounded down to (\d+) bytes", str(image.relocation_align)),
        ("first guess", r"running address rounded down to (\d+) MiB", str(guess_span)),
        ("xz settings", r"`xz ([^`]*)`", " ".join(XZ_IMAGE)),
        # The UEFI road's figures (efi/figures.h).
        ("kernel reserve", r"reserves (\d+) MiB of conventional", str(s["kernel_reserve_size"] >> 20)),
        ("room for the kernel", r"(?:unpack to at most |bytes \()(\d+ MiB - \d+ KiB)",
         mib_less_kib(s["kernel_room"])),
        ("room in bytes", r"larger than (\d+) bytes", str(s["kernel_room"])),
        ("tree buffer", r"into a (\d+) MiB buffer", str(s["new_tree_buffer_size"] >> 20)),
        ("runtime base", r"virtual addresses from (0x[0-9A-Fa-f]+)", f"0x{s['runtime_virtual_base']:08X}"),
    ]


def mib_less_kib(size):
    """A size just below a whole number of MiB, as "N MiB - M KiB"."""
    mib = (size + (1 << 20) - 1) >> 20
    return f"{mib} MiB - {((mib << 20) - size) >> 10} KiB"


def main():
    source, arm = (os.path.abspath(p) for p in sys.argv[1:3])
    readme = open(os.path.join(source, "README.md")).read()
    image = BootImage(os.path.join(arm, "tests", "target", "image-probe.elf"))
    failures = []

    for what, pattern, want in figures(image):
        found = [" ".join(m.split()) for m in re.findall(pattern.replace(" ", r"\s+"), readme)]
        if not found:
            failures.append(f"the README states no {what} (/{pattern}/)")
        for got in found:
            if got != want:
                failures.append(f"the README's {what} is {got!r}, the build's {want!r}")

    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    run = subprocess.run(["make", "-C", source, "run", "JOBS=4", f"ARM={arm}"], env=env,
                         capture_output=True, text=True)
    print(run.stdout + run.stderr, end="")
    printed = OUTPUT_LINE.findall(run.stdout)
    sample = SAMPLE_LINE.findall(readme)
    if run.returncode or not printed:
        failures.append("make run failed")
    elif sample != printed:
        failures.append("the README's sample is not what make run prints; it prints:\n" +
                        "\n".join("    " + line for line in printed))

    for f in failures:
        print("readme_check: FAIL: " + f)
    if not failures:
        print("readme_check: PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
