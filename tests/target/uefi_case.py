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
  * with --pci-command, the PCI command words the probe read;
  * with --expect-initrd, the initial RAM disk's location table: none, or
    one that names pages holding the files given, back to back;
  * with --expect-tree, which tree reached the kernel: that of a file given
    (its root's first compatible name) or the firmware's (QEMU's virt);
  * with --seed, the random seed table: the RNG's bytes (as many as the
    image asks for), not all zero and different in a second boot, then
    those of a "RandomSeed" variable that U-Boot set (--seed-variable);
  * with --tpm, a software TPM: the event log table, in the crypto-agile
    format, with the final events logged after its copy, holds for PCR 9
    the tagged events of the load options and of a RAM disk from the media
    path, in that order, with their digests; and PCR 9 replayed from it is
    what the TPM holds after the run;
  * with --refused TEXT (--secure-boot, --unsigned), that the firmware
    refused the image with TEXT on the UART and nothing of it ran.

  uefi_case.py --image IMAGE.bin --firmware edk2|uboot|systemd-boot|grub
               --options TEXT [--mode svc|hyp] [--novamap] [--console normal|quiet|debug]
               [--expect-options TEXT] [--lpae] [--boot-managers DIR]
               [--framebuffer none|WxH] [--listing MODES [--press-key]]
               [--pci-command BB:DD.F=XXXX]... [--file PATH=SIZE|FILE]...
               [--initrd-media SIZE] [--expect-initrd none|media|PATH,...]
               [--expect-tree firmware|PATH] [--seed [--seed-variable HEX]] [--tpm]
               [--secure-boot DIR [--unsigned] [--refused TEXT]] -- QEMU_RUN_ARGS...

The ELF file beside IMAGE.bin gives the figures the image was built with.
--expect-options is what the image should receive where the boot manager
changes the text it was given; --lpae asks that the firmware ran the stub
with long-descriptor tables. --listing names the modes in order as the
listing shows them ("640x480-bgr"), the current one marked with a leading
"*".

--file puts a file on the boot volume (U-Boot's disk or the boot manager's
partition) at PATH: SIZE bytes of a fixed pseudo-random stream, or a copy of
FILE. --initrd-media SIZE gives edk2 such bytes with QEMU's -initrd, which
its LoadFile2 provider serves on the initrd media path; --expect-initrd
names what the RAM disk must be: "media", or volume PATHs in order.
--secure-boot DIR boots with the firmware media that secure_boot_store.py
made there: its variable store (PK, KEK and db enrolled) and copies of the
image and of systemd-boot signed with db's key; --unsigned keeps the image
as built.
"""
import argparse
import hashlib
import os
import random
import re
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "probe"))
import tpm_event_log  # noqa: E402
from child_process import die_with_parent  # noqa: E402
from fat_disk import make_disk  # noqa: E402
from linkmap import addresses  # noqa: E402
from pad_probe import checksum  # noqa: E402
from software_tpm import SoftwareTpm  # noqa: E402
from uboot_media import make_environment  # noqa: E402

MODES_HEADER = os.path.join(HERE, "..", "..", "boot", "modes_and_figures.h")


def mode_number(name):
    """A processor-mode number that boot/modes_and_figures.h defines."""
    return int(re.search(rf"^#define {name}\s+(0x[0-9a-f]+)", open(MODES_HEADER).read(), re.MULTILINE).group(1), 16)


MODES = {"svc": mode_number("MODE_SVC"), "hyp": mode_number("MODE_HYP")}
MODE_MASK = mode_number("MODE_MASK")
PAGE = 4096
TTBCR_EAE = 1 << 31
SCTLR_M = 1
# The colour fields (size, position) of each pixel format that QEMU's ramfb
# names by its four-character code.
RAMFB_FIELDS = {"XR24": {"red": (8, 16), "green": (8, 8), "blue": (8, 0), "reserved": (8, 24)}}
FRAMEBUFFER_FILLED = 1  # the description's flags for a base below 4 GiB
LISTING_PROMPT = "Press any key to continue (or wait 10 seconds)"
GUIDS_HEADER = os.path.join(HERE, "..", "..", "efi", "guids.h")
# The root of the tree that QEMU's virt board gives its firmware.
VIRT_COMPATIBLE = "linux,dummy-virt"
# The PCR that the stub's measurements extend, the bank read back, and the
# descriptions of its tagged events (with their NUL).
MEASUREMENT_PCR = 9
BANK = "sha256"
OPTIONS_EVENT = b"LOADED_IMAGE::LoadOptions\0"
INITRD_EVENT = b"Morva initrd\0"
# What --expect-initrd calls QEMU's -initrd file, which edk2 serves on the
# initrd media path.
MEDIA_INITRD = "media"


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


def efi_guid(name):
    """A GUID that efi/guids.h defines, as text."""
    m = re.search(rf"\b{name} = guid_from_text\(\"([-0-9A-F]+)\"\)", open(GUIDS_HEADER).read())
    return m.group(1).lower()


def generated(size, name):
    """size bytes of a pseudo-random stream that the name selects."""
    return random.Random(name).randbytes(size)


def volume_files(a):
    """{path on the boot volume: bytes or a file to copy} of the --file arguments."""
    files = {}
    for item in a.file:
        path, _, source = item.partition("=")
        files["/" + path.strip("/")] = generated(int(source), path) if source.isdigit() else source
    return files


def content(source):
    """The bytes of a volume file."""
    return source if isinstance(source, bytes) else open(source, "rb").read()


def media(a, workdir):
    """qemu_run.py arguments that start the image from the firmware."""
    image, boot_manager = a.image, os.path.join(a.boot_managers or "", "systemd-bootarm.efi")
    edk2 = ["--edk2"]
    if a.secure_boot:
        edk2 = ["--edk2", os.path.join(a.secure_boot, "vars.fd")]
        boot_manager = os.path.join(a.secure_boot, os.path.basename(boot_manager))
        if not a.unsigned:
            image = os.path.join(a.secure_boot, os.path.basename(image))
    files = volume_files(a)
    if a.firmware == "edk2":
        if files:
            raise SystemExit("uefi_case: edk2 starts the image from QEMU's loader, which has no volume for files")
        return [*edk2, "--program", image, "--append", a.options]
    if a.firmware == "uboot":
        setup = None
        if a.seed_variable:
            setup = f"setenv -e -guid {efi_guid('RANDOM_SEED_TABLE_GUID')} -bs -rt RandomSeed =H{a.seed_variable}"
        env, disk = os.path.join(workdir, "env.img"), os.path.join(workdir, "disk.img")
        make_environment(env, "bootefi", a.options, setup)
        make_disk(disk, {"/image": image, **files})
        return ["--uboot", env, disk]
    disk = os.path.join(workdir, "disk.img")
    if a.firmware == "systemd-boot":
        make_disk(disk, {
            "/EFI/BOOT/BOOTARM.EFI": boot_manager,
            "/loader/loader.conf": b"timeout 0\ndefault test.conf\n",
            "/loader/entries/test.conf": f"title Morva\nefi /image.efi\noptions {a.options}\n".encode(),
            "/image.efi": image,
            **files,
        })
    else:
        config = os.path.join(workdir, "grub.cfg")
        open(config, "w").write("insmod part_msdos\ninsmod fat\ninsmod chain\n"
                                "search --no-floppy --file --set=root /image.efi\n"
                                f"chainloader /image.efi {a.options}\nboot\n")
        grub = os.path.join(workdir, "grub.efi")
        subprocess.run(["grub-mkimage", "-O", "arm-efi", "-d", os.path.join(a.boot_managers, "grub-arm-efi"),
                        "-o", grub, "-p", "/EFI/BOOT", "-c", config,
                        "part_msdos", "fat", "chain", "search", "search_fs_file", "echo"], check=True)
        make_disk(disk, {"/EFI/BOOT/BOOTARM.EFI": grub, "/image.efi": image, **files})
    return [*edk2, "--disk", disk]


def options_due(a):
    """The load options that the image should receive."""
    return a.options if a.expect_options is None else a.expect_options


def check(out, a):
    failures = []
    probe = re.search(r"^probe: r0=\w+ r1=(\w+) r2=\w+ cpsr=(\w+) .* sum=(\w+)$", out, re.MULTILINE)
    if not probe:
        return ["no probe report"]
    if probe.group(1) != "ffffffff":
        failures.append(f"r1={probe.group(1)}, expected all ones")
    mode = MODES[a.mode]
    if int(probe.group(2), 16) & MODE_MASK != mode:
        failures.append(f"kernel entered with CPSR {probe.group(2)}, expected mode {mode:02x}")
    if probe.group(3) != "ok":
        failures.append("the kernel's bytes did not arrive intact")

    want = options_due(a)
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
        if entry_cpsr & MODE_MASK != mode or exit_cpsr & MODE_MASK != mode:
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


def reported_bytes(out, name):
    """The bytes of a block that the probe reported in lines ("bytes NAME
    +OFFSET HEX"), or None when the lines do not follow one another."""
    data = b""
    for offset, text in re.findall(rf"^probe: uefi bytes {re.escape(name)} \+(\w+) (\w*)$", out, re.MULTILINE):
        if int(offset, 16) != len(data):
            return None
        data += bytes.fromhex(text)
    return data


def initrd_hard_limit(destination, figures):
    """The highest address the RAM disk's pages may reach, for the kernel's
    destination (where the probe runs)."""
    align = figures["initrd_limit_align"]
    return min((destination & ~(align - 1)) + figures["initrd_limit_span"], 0xFFFFFFFF)


def check_initrd(out, want, figures):
    """The RAM disk's location table against the bytes due (None: no table):
    whole pages that end at or below the hard limit."""
    fields = line_fields(out, "probe: uefi initrd")
    if want is None:
        return ["an initrd location table where none was due"] if fields else []
    probe = re.search(r"^probe: r0=.* base=(\w+) ", out, re.MULTILINE)
    if not fields or not probe:
        return ["no initrd location table"]
    failures = []
    base, size = int(fields["base"], 16), int(fields["size"], 16)
    limit = initrd_hard_limit(int(probe.group(1), 16), figures)
    last = base + (size + PAGE - 1) // PAGE * PAGE - 1
    if base % PAGE or last > limit:
        failures.append(f"initrd pages {base:08x}-{last:08x}: not whole pages at or below {limit:08x}")
    if size != len(want) or int(fields["sum"], 16) != checksum(want):
        failures.append(f"initrd of {size} bytes (sum {fields['sum']}), expected {len(want)} bytes "
                        f"(sum {checksum(want):08x})")
    return failures


def check_tree(out, want):
    """The root compatible name of the tree that reached the kernel."""
    got = re.search(r"^probe: dtb=\w+ .*compatible=(\S+)", out, re.MULTILINE)
    got = got.group(1) if got else None
    return [] if got == want else [f"the kernel's tree is compatible with {got}, expected {want}"]


def check_seeds(outs, rng_bytes, variable):
    """The random seed table of each boot: the RNG's bytes, then the variable's."""
    failures, rng_seeds = [], []
    for n, out in enumerate(outs, 1):
        size = re.search(r"^probe: uefi random-seed size=(\d+)$", out, re.MULTILINE)
        seed = reported_bytes(out, "random-seed")
        if not size or seed is None or int(size.group(1)) != len(seed):
            failures.append(f"boot {n}: no random seed table, or one the probe could not show whole")
            continue
        if len(seed) != rng_bytes + len(variable):
            failures.append(f"boot {n}: a seed of {len(seed)} bytes, expected {rng_bytes} + {len(variable)}")
        if not any(seed[:rng_bytes]):
            failures.append(f"boot {n}: the RNG's bytes are all zero")
        if seed[rng_bytes:] != variable:
            failures.append(f"boot {n}: {seed[rng_bytes:].hex()} behind the RNG's bytes, expected {variable.hex()}")
        rng_seeds.append(seed[:rng_bytes])
    if len(set(rng_seeds)) != len(rng_seeds):
        failures.append("the RNG gave the same bytes in two boots")
    return failures


def check_tpm(out, pcr, measured):
    """The event log table against the measurements due, in order
    ([(description, bytes)]), and the PCR the TPM held after the run."""
    header = re.search(r"^probe: uefi tpm-log version=(\d+) size=(\w+) final-events-bytes=(\w+)$", out, re.MULTILINE)
    log = reported_bytes(out, "tpm-log")
    if not header or log is None or int(header.group(2), 16) != len(log):
        return ["no TPM event log table, or one the probe could not show whole"]
    if int(header.group(1)) != 2:
        return [f"an event log of format {header.group(1)}, expected the crypto-agile one (2)"]
    final = reported_bytes(out, "final-events")
    try:
        entries = tpm_event_log.entries(log, final or None, int(header.group(3), 16))
    except (ValueError, KeyError, IndexError) as e:
        return [f"the event log does not parse: {e!r}"]
    alg = next(a for a, name in tpm_event_log.HASHES.items() if name == BANK)
    got = [(e.type, e.tagged()[1] if e.type == tpm_event_log.EV_EVENT_TAG else None, e.digests.get(alg, b"").hex())
           for e in entries if e.pcr == MEASUREMENT_PCR]
    want = [(tpm_event_log.EV_EVENT_TAG, text, hashlib.new(BANK, data).hexdigest()) for text, data in measured]
    failures = []
    if got != want:
        failures.append(f"PCR {MEASUREMENT_PCR} events {got}, expected {want}")
    replayed = tpm_event_log.replay(entries, BANK, MEASUREMENT_PCR)
    if replayed != pcr:
        failures.append(f"PCR {MEASUREMENT_PCR} replayed from the table is {replayed.hex()}, "
                        f"the TPM holds {pcr.hex() if pcr else None}")
    return failures


def boot(cmd, workdir, tpm):
    """One run of qemu_run.py, which ends with this process should that be
    killed: (its result, the TPM's measurement PCR after it, or None without
    a TPM or a clean run)."""
    def run_qemu(args):
        return subprocess.run(args, capture_output=True, text=True, errors="replace", preexec_fn=die_with_parent)

    if not tpm:
        return run_qemu(cmd), None
    with SoftwareTpm(os.path.join(workdir, "tpm")) as software_tpm:
        run = run_qemu(cmd + [f"--qemu-arg={arg}" for arg in software_tpm.qemu_args()])
        pcr = software_tpm.read_pcrs(BANK, [MEASUREMENT_PCR])[MEASUREMENT_PCR] if run.returncode == 0 else None
    return run, pcr


def expected_initrd(a):
    """The RAM disk due: None for none, else its bytes."""
    if a.expect_initrd == "none":
        return None
    if a.expect_initrd == MEDIA_INITRD:
        return generated(a.initrd_media, MEDIA_INITRD)
    files = volume_files(a)
    return b"".join(content(files["/" + path.strip("/")]) for path in a.expect_initrd.split(","))


def expected_compatible(a):
    """The first compatible name of the root of the tree due."""
    if a.expect_tree == "firmware":
        return VIRT_COMPATIBLE
    source = volume_files(a)["/" + a.expect_tree.strip("/")]
    return subprocess.run(["fdtget", "-t", "s", source, "/", "compatible"], check=True, capture_output=True,
                          text=True).stdout.split()[0]


def check_refused(run):
    """A run that the firmware ended by refusing the image (qemu_run.py saw
    the refusal's text): neither the stub nor the kernel ran."""
    failures = [f"qemu_run.py exited with {run.returncode}"] if run.returncode else []
    if "EFI stub:" in run.stdout or re.search(r"^probe: ", run.stdout, re.MULTILINE):
        failures.append("the image ran")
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
    ap.add_argument("--file", action="append", default=[], metavar="PATH=SIZE|FILE")
    ap.add_argument("--initrd-media", type=int, metavar="SIZE")
    ap.add_argument("--expect-initrd", metavar="none|media|PATH,...")
    ap.add_argument("--expect-tree", metavar="firmware|PATH")
    ap.add_argument("--seed", action="store_true")
    ap.add_argument("--seed-variable", default="", metavar="HEX")
    ap.add_argument("--tpm", action="store_true")
    ap.add_argument("--secure-boot", metavar="DIR")
    ap.add_argument("--unsigned", action="store_true")
    ap.add_argument("--refused", metavar="TEXT")
    ap.add_argument("run", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    run_args = a.run[1:] if a.run[:1] == ["--"] else a.run
    # A case killed by its time bound cleans up as one that ends.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    figures = addresses(os.path.splitext(a.image)[0] + ".elf")

    runs = []
    with tempfile.TemporaryDirectory(prefix="uefi-case-") as workdir:
        uart_copy = os.path.join(workdir, "uart.bin")
        if a.listing:
            key = ["--send-after", LISTING_PROMPT, " "] if a.press_key else ["--watch", LISTING_PROMPT]
            run_args = [*run_args, *key, "--uart-copy", uart_copy]
        if a.initrd_media is not None:
            initrd = os.path.join(workdir, "initrd")
            open(initrd, "wb").write(generated(a.initrd_media, MEDIA_INITRD))
            run_args = [*run_args, "--qemu-arg=-initrd", "--qemu-arg=" + initrd]
        if a.refused:
            run_args = [*run_args, "--stop-after", a.refused]
        cmd = [sys.executable, os.path.join(HERE, "qemu_run.py"), *media(a, workdir), *run_args]
        # The seed must differ from one boot to the next.
        for n in range(2 if a.seed else 1):
            rundir = os.path.join(workdir, f"run-{n}")
            os.mkdir(rundir)
            runs.append(boot(cmd, rundir, a.tpm))
        uart = open(uart_copy, "rb").read() if os.path.exists(uart_copy) else b""
    for run, _ in runs:
        print(run.stdout + run.stderr, end="")
    run, pcr = runs[0]
    if a.refused:
        failures = check_refused(run)
    else:
        failures = [f"qemu_run.py exited with {r.returncode}" for r, _ in runs if r.returncode]
        for r, _ in runs:
            failures += check(r.stdout, a)
    if a.framebuffer:
        failures += check_framebuffer(run.stdout, a.framebuffer)
    if a.listing:
        failures += check_listing(uart, run.stdout, a.listing.split(), a.press_key,
                                  figures["listing_wait_microseconds"] / 1e6)
    failures += check_pci(run.stdout, a.pci_command)
    if a.expect_initrd:
        failures += check_initrd(run.stdout, expected_initrd(a), figures)
    if a.expect_tree:
        failures += check_tree(run.stdout, expected_compatible(a))
    if a.seed:
        failures += check_seeds([r.stdout for r, _ in runs], figures["rng_seed_bytes"],
                                bytes.fromhex(a.seed_variable))
    if a.tpm:
        measured = [(OPTIONS_EVENT, (options_due(a) + "\0").encode("utf-16-le"))]
        if a.expect_initrd == MEDIA_INITRD:
            measured.append((INITRD_EVENT, expected_initrd(a)))
        failures += check_tpm(run.stdout, pcr, measured)
    for f in failures:
        print("uefi_case: FAIL: " + f)
    if not failures:
        print("uefi_case: PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
