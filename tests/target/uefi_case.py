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
  * the stub's console text as the options ask: shown, "quiet" or "debug";
  * with --framebuffer, the framebuffer description: none, or one of the
    mode asked for that tells what QEMU's ramfb device was set to show
    (place, size, line length, the colour fields of its pixel format) and
    lies in a region of the memory map;
  * with --listing, the stub's listing of the graphics modes on the UART,
    byte for byte, and a key wait that a key (--press-key) ends at once and
    that otherwise lasts as long as the stub waits;
  * with --pci-command, the PCI command words the probe read.

  uefi_case.py --image IMAGE.bin --firmware edk2|uboot|systemd-boot|grub
               --options TEXT [--mode svc|hyp] [--novamap] [--console normal|quiet|debug]
               [--expect-options TEXT] [--lpae] [--boot-managers DIR]
               [--framebuffer none|WxH] [--listing MODES [--press-key]]
               [--pci-command BB:DD.F=XXXX]... -- QEMU_RUN_ARGS...

The ELF file beside IMAGE.bin gives the figures the image was built with.
--expect-options is what the image should receive where the boot manager
changes the text it was given; --lpae asks that the firmware ran the stub
with long-descriptor tables. --listing names the modes in order as the
listing shows them ("640x480-bgr"), the current one marked with a leading
"*".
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
# The colour fields (size, position) of each pixel format that QEMU's ramfb
# names by its four-character code.
RAMFB_FIELDS = {"XR24": {"red": (8, 16), "green": (8, 8), "blue": (8, 0), "reserved": (8, 24)}}
FRAMEBUFFER_FILLED = 1  # the description's flags for a base below 4 GiB
LISTING_PROMPT = "Press any key to continue (or wait 10 seconds)"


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


def line_fields(out, prefix):
    """The key=value fields of the output's line that starts with prefix, or None."""
    m = re.search(rf"^{re.escape(prefix)} (.*)$", out, re.MULTILINE)
    return dict(item.split("=", 1) for item in m.group(1).split()) if m else None


def check_framebuffer(out, want):
    """The framebuffer description against the mode asked for (WxH) and what
    the firmware gave the ramfb device; "none": no description at all."""
    fb = line_fields(out, "probe: uefi framebuffer")
    table = re.search(r"^probe: uefi table framebuffer=", out, re.MULTILINE)
    if want == "none":
        return ["a framebuffer description where none was due"] if fb or table else []
    if not fb or not table:
        return ["no framebuffer description"]
    failures = []
    width, height = (int(n) for n in want.split("x"))
    if (int(fb["width"]), int(fb["height"])) != (width, height):
        failures.append(f"framebuffer {fb['width']}x{fb['height']}, expected {want}")
    high, low = (int(w, 16) for w in fb["base"].split(":"))
    line, size = int(fb["line"]), int(fb["size"], 16)
    if high or not low or low % PAGE:
        failures.append(f"framebuffer base {fb['base']}: not a page below 4 GiB")
    if fb["map"] == "none":
        failures.append("no region of the memory map holds the framebuffer")
    if size != line * int(fb["height"]):
        failures.append(f"framebuffer size {size:#x}, expected line x height")
    if int(fb["count"]) != 1 or int(fb["flags"], 16) != FRAMEBUFFER_FILLED or fb["rest"] != "zero":
        failures.append(f"framebuffer count {fb['count']}, flags {fb['flags']}, other bytes {fb['rest']}")

    ramfb = line_fields(out, "probe: ramfb")
    if not ramfb:
        return failures + ["no ramfb configuration"]
    if int(ramfb["addr"].replace(":", ""), 16) != (high << 32 | low):
        failures.append(f"framebuffer base {fb['base']}, the display shows {ramfb['addr']}")
    if (ramfb["width"], ramfb["height"], int(ramfb["stride"])) != (fb["width"], fb["height"], line):
        failures.append(f"framebuffer {fb['width']}x{fb['height']} line {line}, the display shows "
                        f"{ramfb['width']}x{ramfb['height']} line {ramfb['stride']}")
    fields = RAMFB_FIELDS.get(ramfb["fourcc"])
    if fields is None:
        return failures + [f"unknown ramfb format {ramfb['fourcc']}"]
    for colour, (bits, position) in fields.items():
        if fb[colour] != f"{bits}@{position}":
            failures.append(f"{colour} field {fb[colour]}, the display's format has {bits}@{position}")
    if int(fb["depth"]) != sum(bits for bits, _ in fields.values()):
        failures.append(f"depth {fb['depth']}, the display's format has {sum(b for b, _ in fields.values())}")
    return failures


def expected_listing(modes):
    """The listing's bytes on the UART for the modes ("*" marks the current one)."""
    lines = [f"Available graphics modes are 0-{len(modes) - 1}", "  * = current mode", "  - = unusable mode"]
    for i, mode in enumerate(modes):
        current = mode.startswith("*")
        lines.append(f"Mode {i:3} {'*' if current else ' '} : Resolution {mode.lstrip('*')}")
    lines += ["", LISTING_PROMPT, ""]
    return "\r\n".join(lines).encode()


def check_listing(uart, out, modes, press_key, wait):
    """The listing byte for byte, and how long the run went on after its
    prompt: at once with a key, else the stub's whole wait."""
    failures = []
    if expected_listing(modes) not in uart:
        failures.append("the UART lacks the listing:\n" + expected_listing(modes).decode())
    after = re.search(rf"^qemu_run: ended ([\d.]+) s after '{re.escape(LISTING_PROMPT)}'$", out, re.MULTILINE)
    if not after:
        return failures + ["no time after the listing's prompt"]
    seconds = float(after.group(1))
    if press_key and seconds >= wait / 2:
        failures.append(f"the key ended the wait only {seconds} s after the prompt")
    if not press_key and not wait <= seconds < wait * 1.5:
        failures.append(f"the wait ended {seconds} s after the prompt, expected {wait} s")
    return failures


def check_pci(out, commands):
    failures = []
    for item in commands:
        where, _, want = item.partition("=")
        got = re.search(rf"^probe: pci {re.escape(where)} class=\w+ command=(\w+)$", out, re.MULTILINE)
        if not got or got.group(1) != want:
            failures.append(f"PCI {where} command {got.group(1) if got else None}, expected {want}")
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
    ap.add_argument("--framebuffer", metavar="none|WxH")
    ap.add_argument("--listing", metavar="MODES")
    ap.add_argument("--press-key", action="store_true")
    ap.add_argument("--pci-command", action="append", default=[], metavar="BB:DD.F=XXXX")
    ap.add_argument("run", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    run_args = a.run[1:] if a.run[:1] == ["--"] else a.run

    with tempfile.TemporaryDirectory(prefix="uefi-case-") as workdir:
        uart_copy = os.path.join(workdir, "uart.bin")
        if a.listing:
            key = ["--send-after", LISTING_PROMPT, " "] if a.press_key else ["--watch", LISTING_PROMPT]
            run_args = [*run_args, *key, "--uart-copy", uart_copy]
        cmd = [sys.executable, os.path.join(HERE, "qemu_run.py"),
               *media(a.firmware, a.image, a.options, workdir, a.boot_managers), *run_args]
        run = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
        uart = open(uart_copy, "rb").read() if os.path.exists(uart_copy) else b""
    print(run.stdout + run.stderr, end="")
    failures = [f"qemu_run.py exited with {run.returncode}"] if run.returncode else []
    failures += check(run.stdout, a)
    if a.framebuffer:
        failures += check_framebuffer(run.stdout, a.framebuffer)
    if a.listing:
        wait = addresses(os.path.splitext(a.image)[0] + ".elf")["listing_wait_microseconds"] / 1e6
        failures += check_listing(uart, run.stdout, a.listing.split(), a.press_key, wait)
    failures += check_pci(run.stdout, a.pci_command)
    for f in failures:
        print("uefi_case: FAIL: " + f)
    if not failures:
        print("uefi_case: PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
