#!/usr/bin/env python3
"""Runs an ARM program under qemu-system-arm on a named board, with a time
bound, and turns what it reports into pass or fail.

The program reports through semihosting (text and exit status) and may also
write to the board's UART. Both are collected into files and printed. The run
passes when QEMU exits with the expected status (the program's semihosting
exit status) and every --expect pattern occurs in the output; a run that
outlives --timeout is killed and fails, unless --expect-timeout says that the
program is meant to spin.

  qemu_run.py --board virt-a15 --program prog.bin [--expect REGEX]...
              [--expect-exit N] [--timeout S] [--qemu-arg ARG]...
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile

# Board name: QEMU machine options, RAM base and how the program is loaded.
# "kernel" boards use QEMU's own loader (-kernel: raw image at RAM + 0x10000);
# "loader" boards have no kernel loader (-M none) and take the program at
# RAM + 0x10000 through the generic loader device, which also sets the PC.
BOARDS = {
    "virt-a15": (["-M", "virt", "-cpu", "cortex-a15"], 0x40000000, "kernel"),
    "virt-a7": (["-M", "virt", "-cpu", "cortex-a7"], 0x40000000, "kernel"),
    "virt-hyp-a15": (["-M", "virt,virtualization=on", "-cpu", "cortex-a15"], 0x40000000, "kernel"),
    "virt-hyp-a7": (["-M", "virt,virtualization=on", "-cpu", "cortex-a7"], 0x40000000, "kernel"),
    "vexpress-a9": (["-M", "vexpress-a9"], 0x60000000, "kernel"),
    "realview-pb-a8": (["-M", "realview-pb-a8"], 0x70000000, "kernel"),
    "realview-eb-mpcore": (["-M", "realview-eb-mpcore"], 0x0, "kernel"),
    "kzm": (["-M", "kzm"], 0x80000000, "kernel"),
    "raspi0": (["-M", "raspi0"], 0x0, "kernel"),
    "versatilepb": (["-M", "versatilepb"], 0x0, "kernel"),
    "collie": (["-M", "collie"], 0xC0000000, "kernel"),
    "sx1": (["-M", "sx1"], 0x10000000, "kernel"),
    "mainstone": (["-M", "mainstone"], 0xA0000000, "kernel"),
    "none-sa1100": (["-M", "none", "-cpu", "sa1100", "-m", "64M"], 0x0, "loader"),
    "none-pxa270": (["-M", "none", "-cpu", "pxa270", "-m", "64M"], 0x0, "loader"),
    "none-arm1026": (["-M", "none", "-cpu", "arm1026", "-m", "64M"], 0x0, "loader"),
    "none-arm946": (["-M", "none", "-cpu", "arm946", "-m", "64M"], 0x0, "loader"),
    "none-cortex-r5": (["-M", "none", "-cpu", "cortex-r5", "-m", "64M"], 0x0, "loader"),
}
LOAD_OFFSET = 0x10000


def qemu_command(board, program, workdir, extra, load_address):
    machine, ram, method = BOARDS[board]
    cmd = ["qemu-system-arm", *machine, "-display", "none", "-monitor", "none",
           "-nodefaults", "-nic", "none",
           "-serial", "file:" + os.path.join(workdir, "uart.txt"),
           "-chardev", "file,id=semihost,path=" + os.path.join(workdir, "semihost.txt"),
           "-semihosting-config", "enable=on,target=native,chardev=semihost",
           "-no-reboot"]
    if method == "kernel" and load_address is None:
        cmd += ["-kernel", program]
    else:
        addr = load_address if load_address is not None else ram + LOAD_OFFSET
        cmd += ["-device", f"loader,file={program},addr=0x{addr:x},force-raw=on",
                "-device", f"loader,addr=0x{addr:x},cpu-num=0"]
    return cmd + extra


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--board", required=True, choices=sorted(BOARDS))
    ap.add_argument("--program", required=True)
    ap.add_argument("--timeout", type=float, default=30)
    ap.add_argument("--expect", action="append", default=[], help="regex the output must contain")
    ap.add_argument("--expect-exit", type=int, default=0)
    ap.add_argument("--expect-timeout", action="store_true",
                    help="the program is meant to run until the time bound")
    ap.add_argument("--load-address", type=lambda s: int(s, 0),
                    help="load through the generic loader at this address instead")
    ap.add_argument("--qemu-arg", action="append", default=[])
    a = ap.parse_args()

    if not os.path.isfile(a.program):
        print(f"qemu_run: no program {a.program}", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="qemu-run-") as workdir:
        cmd = qemu_command(a.board, a.program, workdir, a.qemu_arg, a.load_address)
        print("+ " + " ".join(cmd), flush=True)
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True)
        timed_out = False
        try:
            qemu_out, _ = proc.communicate(timeout=a.timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            os.killpg(proc.pid, signal.SIGKILL)
            qemu_out, _ = proc.communicate()
        output = ""
        for name in ("semihost.txt", "uart.txt"):
            path = os.path.join(workdir, name)
            if os.path.exists(path):
                text = open(path, encoding="latin-1").read()
                if text:
                    print(f"--- {name}\n{text}", end="" if text.endswith("\n") else "\n")
                output += text
        if qemu_out:
            print("--- qemu\n" + qemu_out.decode("latin-1"), end="")

    failures = []
    if timed_out and not a.expect_timeout:
        failures.append(f"timed out after {a.timeout} s")
    elif not timed_out and a.expect_timeout:
        failures.append(f"exited with {proc.returncode}, expected to run until the time bound")
    elif not timed_out and proc.returncode != a.expect_exit:
        failures.append(f"exit status {proc.returncode}, expected {a.expect_exit}")
    for pattern in a.expect:
        if not re.search(pattern, output, re.MULTILINE):
            failures.append(f"output lacks /{pattern}/")
    for f in failures:
        print("qemu_run: FAIL: " + f)
    if not failures:
        print("qemu_run: PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
