#!/usr/bin/env python3
"""Boots the image around the probe kernel on one board (through qemu_run.py)
and checks the cache and MMU state in which the kernel was entered against the
rules of the processor row the board's core must select:

  * the core's MIDR selects ROW of boot/cpu_cache_ops.def (the table the
    assembly is built from), and that row's routines give the rules below;
  * SCTLR at kernel entry is the board's reset value with the row's enable and
    then its disable rule applied (so MMU or protection unit and data cache
    are off);
  * the 16 KiB below the destination hold the section table the row's enable
    routine builds (window, the two sections from boot_restart, the row's RAM
    form, the uncached form elsewhere), or no table for rows that build none;
  * a protection-unit row left region 7 and its attributes as programmed;
  * the kernel's bytes arrived intact, after a move of the image unless
    --no-move says that the road has none;
  * no undefined instruction or abort was taken on the way (QEMU's exception
    log), so no fault went unnoticed by re-entering the image.

  cache_case.py --image IMAGE.elf --row N --reset-sctlr HEX [--no-vmsa]
                [--image-at ADDR] [--no-move] -- QEMU_RUN_ARGS...

The image runs at --image-at, by default where qemu_run.py loads it.
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import qemu_run  # noqa: E402
from boot_image import BootImage  # noqa: E402

TABLE_DEF = os.path.join(HERE, "..", "..", "boot", "cpu_cache_ops.def")

# SCTLR after each enable routine, from the value before it (vmsa: whether
# the core has an MMU, which only the ARMv7 routine asks).
ENABLE = {
    "return": lambda s, vmsa: s,
    "mmu_cache_enable_v4": lambda s, vmsa: s | 0x503D,
    "mmu_cache_enable_v6": lambda s, vmsa: (s & ~0x2) | 0x40503D,
    "mmu_cache_enable_v4_inval": lambda s, vmsa: s | 0x100D,
    "mmu_cache_enable_v7": lambda s, vmsa:
        ((((s | 0x20) & ~0x10000000) | 0x503C) & ~0x2) | 0x400000 | (1 if vmsa else 0),
    "mpu_cache_enable_split": lambda s, vmsa: s | 0x102D,
    "mpu_cache_enable_unified": lambda s, vmsa: s | 0x0D,
}
DISABLE = {
    "return": lambda s: s,
    "mmu_cache_disable_v4": lambda s: s & ~0x0D,
    "mmu_cache_disable_v7": lambda s: s & ~0x05,
    "mpu_cache_disable_split": lambda s: s & ~0x0D,
    "mpu_cache_disable_unified": lambda s: s & ~0x0D,
}
# The low five bits of the RAM form that each enable routine builds with.
RAM_FORM = {"mmu_cache_enable_v4": 0x1E, "mmu_cache_enable_v6": 0x1E,
            "mmu_cache_enable_v4_inval": 0x1E, "mmu_cache_enable_v7": 0x0E}
SECTION_FORMS = {0xC12, 0xC1E, 0xC0E}
SPLIT_MPU = "mpu region7=0000003f,0000003f cacheable=00000080,00000080 " \
            "bufferable=00000080 ap=0000c000,0000c000"


def read_rows():
    """The rows of the table, in order: (id, mask, enable, disable, clean)."""
    rows = []
    for m in re.finditer(r"^CPU_ROW\(([^)]*)\)", open(TABLE_DEF).read(), re.MULTILINE):
        f = [x.strip() for x in m.group(1).split(",")]
        rows.append((int(f[0], 16), int(f[1], 16), f[2], f[3], f[4]))
    return rows


def select_row(rows, midr):
    return next(n for n, r in enumerate(rows, 1) if (midr ^ r[0]) & r[1] == 0)


def code_address(image, road):
    """Where boot_restart runs when the section table is built: in the loaded
    image when the caches go on at once, else after the move, if any."""
    link = image.symbols["boot_restart"]
    return road.runs_at(link) if road.late else road.loaded_at(link)


def section_table(image, dest, ram, code):
    table = (dest - image.section_table_size) & ~(image.section_table_size - 1)
    window = table & ~0x3FFFF
    end = (window + 0x10000000) & 0xFFFFFFFF
    entries = [(n << 20) | 0xC02 | (ram if window <= n << 20 < end else 0x10)
               for n in range(image.section_table_size // 4)]
    i = code >> 20
    for n in (i, i + 1):
        entries[n] = (n << 20) | 0xC00 | ram | 4
    return table, entries


def summary(table, entries):
    """The probe's report of a table: runs of equal low 12 bits."""
    runs, first = [], 0
    while first < len(entries):
        last = first
        while last + 1 < len(entries) and entries[last + 1] & 0xFFF == entries[first] & 0xFFF:
            last += 1
        runs.append(f"{entries[first] & 0xFFF:03x}:{first:03x}-{last:03x}")
        first = last + 1
    text = " ".join(runs[:8]) + (" ..." if len(runs) > 8 else "")
    return f"probe: table={table:08x} {text} bases=ok"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", required=True, help="the image's ELF file (the .bin beside it boots)")
    ap.add_argument("--row", type=int, required=True)
    ap.add_argument("--reset-sctlr", type=lambda v: int(v, 16), required=True)
    ap.add_argument("--no-vmsa", action="store_true", help="the core has no MMU")
    ap.add_argument("--image-at", type=lambda v: int(v, 0))
    ap.add_argument("--no-move", action="store_true")
    ap.add_argument("run", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    run_args = a.run[1:] if a.run[:1] == ["--"] else a.run
    known = argparse.ArgumentParser(add_help=False, allow_abbrev=False)
    known.add_argument("--board")
    known.add_argument("--program")
    known.add_argument("--load-address", type=lambda v: int(v, 0))
    given, _ = known.parse_known_args(run_args)

    image = BootImage(a.image)
    load = a.image_at
    if load is None:
        load = given.load_address
    if load is None:
        load = qemu_run.board_load_address(given.board)
    rows = read_rows()
    _id, _mask, enable, disable, _clean = rows[a.row - 1]

    program = [] if given.program else ["--program", image.bin]
    # qemu_run.py also fails the run on any fault taken on the way.
    cmd = [sys.executable, os.path.join(HERE, "qemu_run.py"), *program, *run_args]
    run = subprocess.run(cmd, capture_output=True, text=True)
    print(run.stdout + run.stderr, end="")

    failures = []
    if run.returncode:
        failures.append(f"qemu_run.py exited with {run.returncode}")
    m = re.search(r"^probe: r0=(\w+) .* sctlr=(\w+) midr=(\w+) base=(\w+) .* sum=(\w+)$",
                  run.stdout, re.MULTILINE)
    if not m:
        failures.append("no probe report")
    else:
        sctlr, midr, dest = (int(m.group(i), 16) for i in (2, 3, 4))
        if m.group(5) != "ok":
            failures.append("the kernel's bytes did not arrive intact")
        got_row = select_row(rows, midr)
        if got_row != a.row:
            failures.append(f"MIDR {midr:08x} selects row {got_row}, expected row {a.row}")
        want = DISABLE[disable](ENABLE[enable](a.reset_sctlr, not a.no_vmsa)) & 0xFFFFFFFF
        print(f"cache_case: row {a.row} ({enable}, {disable}): SCTLR {a.reset_sctlr:08x} -> {want:08x}")
        if sctlr != want:
            failures.append(f"SCTLR {sctlr:08x} at kernel entry, expected {want:08x}")

        road = image.road(load, dest)
        code = code_address(image, road)
        if road.moves == a.no_move:
            failures.append("the image moved" if road.moves else "the image did not move")
        tm = re.search(r"^probe: table=.*$", run.stdout, re.MULTILINE)
        table_line = tm.group(0) if tm else ""
        ram = RAM_FORM.get(enable)
        if enable == "mmu_cache_enable_v7" and a.no_vmsa:
            ram = None
        if ram is not None:
            want_table = summary(*section_table(image, dest, ram, code))
            print(f"cache_case: code at {code:08x}, expected {want_table}")
            if table_line != want_table:
                failures.append(f"section table: {table_line!r}, expected {want_table!r}")
        else:
            forms = {int(f, 16) for f in re.findall(r" ([0-9a-f]{3}):", table_line)}
            if not table_line or forms & SECTION_FORMS:
                failures.append(f"a section table below the destination: {table_line!r}")
        if enable == "mpu_cache_enable_split" and "probe: " + SPLIT_MPU not in run.stdout:
            failures.append("protection unit region 7 not as programmed")

    for f in failures:
        print("cache_case: FAIL: " + f)
    if not failures:
        print("cache_case: PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
