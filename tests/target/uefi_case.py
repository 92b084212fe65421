#!/usr/bin/env python3
"""Starts the image around the probe kernel as an EFI application (through
qemu_run.py) and checks what the probe found against what the firmware was
asked to do:

  * the kernel was entered with r1 all ones, in the expected mode, its bytes
    intact;
  * "/chosen" "bootargs" holds the load options, exactly;
  * the system table that "/chosen" names is signed, and its configuration
    tables hold the processor state record, the reservation entry and the
    memory map, whose place and sizes "/chosen" gives;
  * every runtime region of that map carries the virtual address that the
    stub's assignment gives it (its physical address with --novamap);
  * the processor state record holds the entry and exit mode, MMU on;
  * the stub's console text as the options ask: shown, "quiet" or "debug".

  uefi_case.py --image IMAGE.bin --firmware edk2|uboot|systemd-boot|grub
               --options TEXT [--mode svc|hyp] [--novamap] [--console normal|quiet|debug]
               [--expect-options TEXT] [--lpae] [--boot-managers DIR] -- QEMU_RUN_ARGS...

The ELF file beside IMAGE.bin gives the figures the image was built with.
--expect-options is what the image should receive where the boot manager
changes the text it was given; --lpae asks that the firmware ran the stub
with long-descriptor tables.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from fat_disk import make_disk  # noqa: E402
from linkmap import addresses  # noqa: E402
from uboot_media import make_environment  # noqa: E402

MODES = {"svc": 0x13, "hyp": 0x1A}
PAGE = 4096
TTBCR_EAE = 1 << 31
SCTLR_M = 1


def expected_virtual(regions, novamap, figures):
    """The stub's assignment over the runtime regions (phys, pages) in map
    order, with the figures the image was built with (efi/figures.h)."""
    large, small = figures["runtime_large_align"], figures["runtime_small_align"]
    out, cursor = [], figures["runtime_virtual_base"]
    for phys, pages in regions:
        if novamap:
            out.append(phys)
            continue
        base = phys & ~(small - 1)
        span = phys + pages * PAGE - base
        align = large if phys % large == 0 and span >= large else small
        cursor = (cursor + align - 1) & ~(align - 1)
        out.append(cursor + (phys & (small - 1)))
        cursor += span
    return out


def media(firmware, image, options, workdir, boot_managers):
    """qemu_run.py arguments that start the image from this firmware."""
    if firmware == "edk2":
        return ["--edk2", "--program", image, "--append", options]
    if firmware == "uboot":
        env, disk = os.path.join(workdir, "env.img"), os.path.join(workdir, "disk.img")
        make_environment(env, "bootefi", options)
        make_disk(disk, {"/image": image})
        return ["--uboot", env, disk]
    disk = os.path.join(workdir, "disk.img")
    if firmware == "systemd-boot":
        make_disk(disk, {
            "/EFI/BOOT/BOOTARM.EFI": os.path.join(boot_managers, "systemd-bootarm.efi"),
            "/loader/loader.conf": b"timeout 0\ndefault test.conf\n",
            "/loader/entries/test.conf": f"title Morva\nefi /image.efi\noptions {options}\n".encode(),
            "/image.efi": image,
        })
    else:
        config = os.path.join(workdir, "grub.cfg")
        open(config, "w").write("insmod part_msdos\ninsmod fat\ninsmod chain\n"
                                "search --no-floppy --file --set=root /image.efi\n"
                                f"chainloader /image.efi {options}\nboot\n")
        grub = os.path.join(workdir, "grub.efi")
        subprocess.run(["grub-mkimage", "-O", "arm-efi", "-d", os.path.join(boot_managers, "grub-arm-efi"),
                        "-o", grub, "-p", "/EFI/BOOT", "-c", config,
                        "part_msdos", "fat", "chain", "search", "search_fs_file", "echo"], check=True)
        make_disk(disk, {"/EFI/BOOT/BOOTARM.EFI": grub, "/image.efi": image})
    return ["--edk2", "--disk", disk]


def check(out, a):
    failures = []
    probe = re.search(r"^probe: r0=\w+ r1=(\w+) r2=\w+ cpsr=(\w+) .* sum=(\w+)$", out, re.MULTILINE)
    if not probe:
        return ["no probe report"]
    if probe.group(1) != "ffffffff":
        failures.append(f"r1={probe.group(1)}, expected all ones")
    mode = MODES[a.mode]
    if int(probe.group(2), 16) & 0x1F != mode:
        failures.append(f"kernel entered with CPSR {probe.group(2)}, expected mode {mode:02x}")
    if probe.group(3) != "ok":
        failures.append("the kernel's bytes did not arrive intact")

    want = a.options if a.expect_options is None else a.expect_options
    got = re.search(r"^probe: uefi bootargs=\[(.*)\]$", out, re.MULTILINE)
    if not got or got.group(1) != want:
        failures.append(f"bootargs {got.group(1) if got else None!r}, expected {want!r}")
    systab = re.search(r"^probe: uefi systab=\w+ sig=(\w+) tables=\d+ ttbcr=(\w+)$", out, re.MULTILINE)
    if not systab or systab.group(1) != "ok":
        failures.append("no signed system table at the address in /chosen")
    elif a.lpae and not int(systab.group(2), 16) & TTBCR_EAE:
        failures.append(f"TTBCR {systab.group(2)}: the firmware did not use long descriptors")
    for table in ("memory-map", "cpu-state", "memreserve"):
        if not re.search(rf"^probe: uefi table {table}=\w+$", out, re.MULTILINE):
            failures.append(f"no {table} configuration table")
    if not re.search(r"^probe: uefi mmap=ok ", out, re.MULTILINE):
        failures.append("/chosen does not describe the published memory map")
    if not re.search(r"^probe: uefi memreserve=00000000,00000000,00000000$", out, re.MULTILINE):
        failures.append("no zero reservation entry")

    runtime = [(int(p, 16), int(n, 16), int(v, 16)) for p, n, v in
               re.findall(r"^probe: uefi runtime phys=(\w+) pages=(\w+) virt=(\w+)$", out, re.MULTILINE)]
    if not runtime:
        failures.append("no runtime regions in the published map")
    figures = addresses(os.path.splitext(a.image)[0] + ".elf")
    want_virtual = expected_virtual([(p, n) for p, n, _ in runtime], a.novamap, figures)
    for (phys, pages, virt), v in zip(runtime, want_virtual):
        if virt != v:
            failures.append(f"runtime region {phys:08x} ({pages} pages) at virtual {virt:x}, expected {v:x}")

    cpu = re.search(r"^probe: uefi cpu entry=(\w+),(\w+) exit=(\w+),(\w+)$", out, re.MULTILINE)
    if not cpu:
        failures.append("no processor state record")
    else:
        entry_cpsr, entry_sctlr, exit_cpsr, exit_sctlr = (int(cpu.group(i), 16) for i in range(1, 5))
        if entry_cpsr & 0x1F != mode or exit_cpsr & 0x1F != mode:
            failures.append(f"processor state modes {entry_cpsr:08x} / {exit_cpsr:08x}, expected {mode:02x}")
        if not entry_sctlr & SCTLR_M or not exit_sctlr & SCTLR_M:
            failures.append(f"processor state control {entry_sctlr:08x} / {exit_sctlr:08x}: MMU not on")

    stub = re.findall(r"EFI stub: .*", out)
    if a.console == "quiet":
        if stub:
            failures.append(f"stub text despite quiet: {stub[0]!r}")
    elif "EFI stub: Booting Morva Kernel..." not in out:
        failures.append("no stub text on the console")
    if a.console == "debug" and not re.search(r"EFI stub: DEBUG: image addr == 0x", out):
        failures.append("no debug line")
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", required=True)
    ap.add_argument("--firmware", required=True, choices=["edk2", "uboot", "systemd-boot", "grub"])
    ap.add_argument("--options", required=True)
    ap.add_argument("--expect-options")
    ap.add_argument("--mode", default="svc", choices=sorted(MODES))
    ap.add_argument("--novamap", action="store_true")
    ap.add_argument("--console", default="normal", choices=["normal", "quiet", "debug"])
    ap.add_argument("--lpae", action="store_true")
    ap.add_argument("--boot-managers")
    ap.add_argument("run", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    run_args = a.run[1:] if a.run[:1] == ["--"] else a.run

    with tempfile.TemporaryDirectory(prefix="uefi-case-") as workdir:
        cmd = [sys.executable, os.path.join(HERE, "qemu_run.py"),
               *media(a.firmware, a.image, a.options, workdir, a.boot_managers), *run_args]
        run = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    print(run.stdout + run.stderr, end="")
    failures = [f"qemu_run.py exited with {run.returncode}"] if run.returncode else []
    failures += check(run.stdout, a)
    for f in failures:
        print("uefi_case: FAIL: " + f)
    if not failures:
        print("uefi_case: PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
