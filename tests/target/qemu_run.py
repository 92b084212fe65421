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
              [--forbid REGEX]... [--expect-exit N] [--timeout S]
              [--load FILE@ADDR]... [--word ADDR=VALUE]...
              [--expect-halt ELF:SYMBOL] [--expect-words NAME=ELF:SYMBOL:COUNT]
              [--expect-hash NAME=FILE] [--uboot ENV DISK] [--edk2 [VARS]]
              [--append TEXT] [--disk IMAGE] [--qemu-arg ARG]...
              [--send-after TEXT BYTES]... [--watch TEXT]... [--stop-after TEXT]
              [--uart-copy FILE]

--edk2 starts the board's UEFI firmware (edk2 for 32-bit ARM) with a fresh
copy of its variable store, or of VARS; the program, if any, is what the
firmware starts (QEMU hands it over with --append as its load options).
--disk attaches a disk image (virtio) for U-Boot or the firmware to boot from.

A --word value "@ELF:SYMBOL" stands for the symbol's link address.

--send-after, --watch and --stop-after put the UART on a socket (still
captured as the output): --send-after sends BYTES on the serial line once
TEXT has appeared on it; --stop-after ends QEMU there, for firmware that
would wait on after it, and the run then counts as ended (no exit status).
For every TEXT of these, the run prints how long QEMU went on after TEXT
appeared ("qemu_run: ended S s after TEXT"), and fails when TEXT never
appeared. --uart-copy keeps the UART's bytes, line ends as they came, in FILE.

Every run fails when the processor takes an undefined-instruction or abort
exception (QEMU's exception log), unless --allow-faults: a fault can go
unseen when a handler or QEMU's own boot code restarts the program.

--expect-halt asks, when the time bound is reached, where the processor is:
the run passes only when it spins on a branch to itself inside a copy of
SYMBOL's code as the ELF file (and the flat binary beside it) holds it.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from child_process import die_with_parent  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools"))
from linkmap import symbols  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "probe"))
from pad_probe import checksum as probe_checksum  # noqa: E402

# Board name: QEMU machine options, RAM base and how the program is loaded.
# "kernel" boards use QEMU's own loader (-kernel: raw image at RAM + 0x10000);
# "loader" boards have no kernel loader (-M none) and take the program at
# RAM + 0x10000 through the generic loader device, which also sets the PC.
# virt's tree holds no random seeds, so that a run prints what the last one did.
BOARDS = {
    "virt-a15": (["-M", "virt,dtb-randomness=off", "-cpu", "cortex-a15"], 0x40000000, "kernel"),
    "virt-a7": (["-M", "virt,dtb-randomness=off", "-cpu", "cortex-a7"], 0x40000000, "kernel"),
    "virt-hyp-a15": (["-M", "virt,virtualization=on,dtb-randomness=off", "-cpu", "cortex-a15"],
                     0x40000000, "kernel"),
    "virt-hyp-a7": (["-M", "virt,virtualization=on,dtb-randomness=off", "-cpu", "cortex-a7"],
                    0x40000000, "kernel"),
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
FAULTS = re.compile(r"Taking exception \d+ \[(Undefined Instruction|Prefetch Abort|Data Abort)\]")
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"


def board_load_address(board):
    """Where QEMU's loader puts a program on this board."""
    return BOARDS[board][1] + LOAD_OFFSET


def qemu_command(board, program, workdir, extra, address, serial=None):
    """The QEMU command line; serial replaces the UART's capture into uart.txt."""
    machine, _, method = BOARDS[board]
    if serial is None:
        serial = ["-serial", "file:" + os.path.join(workdir, "uart.txt")]
    cmd = ["qemu-system-arm", *machine, "-display", "none", "-monitor", "none",
           "-nodefaults", "-nic", "none", *serial,
           "-chardev", "file,id=semihost,path=" + os.path.join(workdir, "semihost.txt"),
           "-semihosting-config", "enable=on,target=native,chardev=semihost",
           "-no-reboot"]
    if program is None:
        pass  # firmware given among the extra arguments loads what it boots
    elif method == "kernel" and address is None:
        cmd += ["-kernel", program]
    else:
        addr = address if address is not None else board_load_address(board)
        cmd += ["-device", f"loader,file={program},addr=0x{addr:x},force-raw=on",
                "-device", f"loader,addr=0x{addr:x},cpu-num=0"]
    return cmd + extra


def elf_symbol(elf, symbol):
    """(address, size) of a symbol of an ARM ELF file."""
    found = symbols(elf).get(symbol)
    if found is None:
        raise SystemExit(f"qemu_run: no symbol {symbol} in {elf}")
    return found


def elf_words(elf, symbol, count):
    """The first words of a symbol, read from the flat binary beside the ELF file."""
    start, _ = elf_symbol(elf, symbol)
    image = open(os.path.splitext(elf)[0] + ".bin", "rb").read()
    return list(struct.unpack_from(f"<{count}I", image, start))


def load_args(loads, words):
    args = []
    for item in loads:
        path, _, addr = item.rpartition("@")
        args += ["-device", f"loader,file={path},addr={addr},force-raw=on"]
    for item in words:
        addr, _, value = item.partition("=")
        if value.startswith("@"):  # @ELF:SYMBOL, the symbol's link address
            elf, _, symbol = value[1:].rpartition(":")
            value = hex(elf_symbol(elf, symbol)[0])
        args += ["-device", f"loader,addr={addr},data={value},data-len=4"]
    return args


class Monitor:
    """QEMU's machine protocol (QMP) over a unix socket, for human monitor commands."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect(path)
        self.buf = b""
        self._read()                                    # greeting
        self._call({"execute": "qmp_capabilities"})

    def _read(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("monitor closed")
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return json.loads(line)

    def _call(self, request):
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        while True:
            reply = self._read()
            if "return" in reply or "error" in reply:
                return reply

    def hmp(self, command):
        reply = self._call({"execute": "human-monitor-command", "arguments": {"command-line": command}})
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply["return"]

    def words(self, address, count):
        text = self.hmp(f"xp /{count}wx 0x{address:x}")
        return [int(w, 16) for line in text.splitlines() for w in line.split(":", 1)[1].split()]


class SerialLine:
    """The UART on a unix socket that QEMU waits on before it starts: what
    arrives is appended to the UART file, each (TEXT, BYTES) of sends is
    answered once TEXT has appeared, and QEMU is ended once a TEXT of stops
    has (stopped then names it); seen[TEXT] is when it did (monotonic)."""

    def __init__(self, workdir, sends, watches, stops):
        self.path = os.path.join(workdir, "uart.sock")
        self.capture = os.path.join(workdir, "uart.txt")
        self.sends = [(text.encode("latin-1"), data.encode("latin-1")) for text, data in sends]
        self.stops = [t.encode("latin-1") for t in stops]
        self.watches = [t.encode("latin-1") for t in watches] + [text for text, _ in self.sends] + self.stops
        self.seen = {}
        self.stopped = None
        self.thread = None

    def qemu_args(self):
        return ["-chardev", f"socket,id=uart,path={self.path},server=on,wait=on", "-serial", "chardev:uart"]

    def start(self, proc):
        self.thread = threading.Thread(target=self._run, args=(proc,), daemon=True)
        self.thread.start()

    def finish(self):
        self.thread.join(timeout=5)

    def _connect(self, proc):
        while proc.poll() is None:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(self.path)
                return sock
            except OSError:
                sock.close()
                time.sleep(0.01)
        return None

    def _run(self, proc):
        sock = self._connect(proc)
        if sock is None:
            return
        received, pending = b"", list(self.sends)
        with sock, open(self.capture, "wb") as capture:
            while True:
                try:
                    chunk = sock.recv(65536)
                except OSError:
                    break
                if not chunk:
                    break
                capture.write(chunk)
                capture.flush()
                received += chunk
                for text in self.watches:
                    if text not in self.seen and text in received:
                        self.seen[text] = time.monotonic()
                for item in [item for item in pending if item[0] in received]:
                    sock.sendall(item[1])
                    pending.remove(item)
                for text in self.stops:
                    if self.stopped is None and text in received:
                        self.stopped = text
                        os.killpg(proc.pid, signal.SIGKILL)


def check_halt(monitor, where):
    """Whether the processor spins in a copy of SYMBOL's code; a message if not."""
    elf, _, symbol = where.rpartition(":")
    code = elf_words(elf, symbol, elf_symbol(elf, symbol)[1] // 4)
    if 0xEAFFFFFE not in code:
        return f"{symbol} has no branch to itself"
    spin = code.index(0xEAFFFFFE)
    regs = monitor.hmp("info registers")
    m = re.search(r"R15=([0-9a-f]{8})", regs)
    if not m:
        return "no program counter in: " + regs
    pc = int(m.group(1), 16)
    seen = monitor.words(pc - 4 * spin, len(code))
    if seen != code:
        return f"pc 0x{pc:08x} is not in a copy of {symbol}"
    print(f"qemu_run: spinning in {symbol} at 0x{pc:08x}")
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--board", required=True, choices=sorted(BOARDS))
    ap.add_argument("--program", help="the program QEMU loads and starts")
    ap.add_argument("--uboot", nargs=2, metavar=("ENV", "DISK"),
                    help="start U-Boot from the environment image and boot from the disk image")
    ap.add_argument("--edk2", nargs="?", const=EDK2_VARS, metavar="VARS",
                    help="start the UEFI firmware with a copy of this variable store")
    ap.add_argument("--append", help="the load options that QEMU hands the firmware with the program")
    ap.add_argument("--disk", help="a disk image on a virtio block device")
    ap.add_argument("--timeout", type=float, default=30)
    ap.add_argument("--expect", action="append", default=[], help="regex the output must contain")
    ap.add_argument("--expect-exit", type=int, default=0)
    ap.add_argument("--expect-timeout", action="store_true",
                    help="the program is meant to run until the time bound")
    ap.add_argument("--load-address", type=lambda s: int(s, 0),
                    help="load through the generic loader at this address instead")
    ap.add_argument("--forbid", action="append", default=[], help="regex the output must not contain")
    ap.add_argument("--load", action="append", default=[], help="FILE@ADDR: a further blob in memory")
    ap.add_argument("--word", action="append", default=[], help="ADDR=VALUE: a word in memory")
    ap.add_argument("--expect-halt", metavar="ELF:SYMBOL")
    ap.add_argument("--expect-words", action="append", default=[], metavar="NAME=ELF:SYMBOL:COUNT",
                    help="the output must hold NAME=w0,w1,... (the symbol's first words, in hex)")
    ap.add_argument("--expect-hash", action="append", default=[], metavar="NAME=FILE",
                    help="the output must hold NAME=<the probe kernel's hash of FILE's words>")
    ap.add_argument("--expect-exec", action="append", default=[], type=lambda v: int(v, 0),
                    help="code at this address must run (QEMU's execution log)")
    ap.add_argument("--forbid-exec", action="append", default=[], type=lambda v: int(v, 0),
                    help="code at this address must not run")
    ap.add_argument("--plugin", help="a TCG plugin (PATH[,ARGS]) whose -d plugin output joins the log")
    ap.add_argument("--expect-executions", action="append", default=[], metavar="ADDR=N",
                    help="with the per-instruction counting plugin: the instruction at ADDR ran N times")
    ap.add_argument("--allow-faults", action="store_true",
                    help="do not fail on undefined-instruction or abort exceptions")
    ap.add_argument("--qemu-arg", action="append", default=[])
    ap.add_argument("--send-after", nargs=2, action="append", default=[], metavar=("TEXT", "BYTES"),
                    help="send BYTES on the serial line once TEXT has appeared on it")
    ap.add_argument("--watch", action="append", default=[], metavar="TEXT",
                    help="print how long the run went on after TEXT appeared on the serial line")
    ap.add_argument("--stop-after", action="append", default=[], metavar="TEXT",
                    help="end QEMU once TEXT has appeared on the serial line")
    ap.add_argument("--uart-copy", metavar="FILE", help="keep the UART's bytes as they arrived in FILE")
    a = ap.parse_args()

    for path in [a.program] + (a.uboot or []):
        if path is not None and not os.path.isfile(path):
            print(f"qemu_run: no file {path}", file=sys.stderr)
            return 2
    if a.uboot:
        env, a.disk = a.uboot
        a.qemu_arg = ["-m", "1024", "-bios", UBOOT,
                      "-drive", f"if=pflash,format=raw,index=1,file={env},readonly=on"] + a.qemu_arg
    if a.disk:
        a.qemu_arg = ["-drive", f"if=none,id=hd0,format=raw,file={a.disk},readonly=on",
                      "-device", "virtio-blk-device,drive=hd0"] + a.qemu_arg
    if a.append is not None:
        a.qemu_arg = ["-append", a.append] + a.qemu_arg
    with tempfile.TemporaryDirectory(prefix="qemu-run-") as workdir:
        if a.edk2:
            # The store is written by the firmware: each run gets its own copy.
            vars_copy = os.path.join(workdir, "vars.fd")
            shutil.copyfile(a.edk2, vars_copy)
            a.qemu_arg = ["-m", "1024", "-boot", "menu=on,splash-time=0",
                          "-drive", f"if=pflash,format=raw,readonly=on,file={EDK2_CODE}",
                          "-drive", f"if=pflash,format=raw,file={vars_copy}"] + a.qemu_arg
        exceptions = os.path.join(workdir, "exceptions.log")
        logged = "int,exec" if a.expect_exec or a.forbid_exec else "int"
        plugin = []
        if a.plugin:
            logged += ",plugin"
            plugin = ["-plugin", a.plugin]
        extra = load_args(a.load, a.word) + ["-d", logged, "-D", exceptions] + plugin + a.qemu_arg
        qmp_path = os.path.join(workdir, "qmp.sock")
        if a.expect_halt:
            extra += ["-qmp", f"unix:{qmp_path},server=on,wait=off"]
            a.expect_timeout = True
        line = (SerialLine(workdir, a.send_after, a.watch, a.stop_after)
                if a.send_after or a.watch or a.stop_after else None)
        cmd = qemu_command(a.board, a.program, workdir, extra, a.load_address, line.qemu_args() if line else None)
        print("+ " + " ".join(cmd), flush=True)
        # In a session of its own, so that a timeout ends QEMU with all it
        # started; and ended with this process should that be killed.
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=die_with_parent)
        if line:
            line.start(proc)
        timed_out = False
        halt_failure = None
        try:
            qemu_out, _ = proc.communicate(timeout=a.timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            if a.expect_halt:
                try:
                    halt_failure = check_halt(Monitor(qmp_path), a.expect_halt)
                except (OSError, EOFError, RuntimeError, ValueError) as e:
                    halt_failure = f"monitor: {e}"
            os.killpg(proc.pid, signal.SIGKILL)
            qemu_out, _ = proc.communicate()
        ended = time.monotonic()
        if line:
            line.finish()
        log = open(exceptions, errors="replace").read() if os.path.exists(exceptions) else ""
        faults = FAULTS.findall(log)
        ran = {int(pc, 16) for pc in re.findall(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/", log, re.MULTILINE)}
        executions = {}
        for addr, n in re.findall(r"^([0-9a-f]+) (\d+)$", log, re.MULTILINE):
            executions[int(addr, 16)] = executions.get(int(addr, 16), 0) + int(n)
        uart = os.path.join(workdir, "uart.txt")
        if a.uart_copy and os.path.exists(uart):
            shutil.copyfile(uart, a.uart_copy)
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
    for text in line.watches if line else []:
        shown = text.decode("latin-1")
        if text in line.seen:
            print(f"qemu_run: ended {ended - line.seen[text]:.2f} s after {shown!r}")
        else:
            failures.append(f"the serial line never showed {shown!r}")
    if line and line.stopped:
        print(f"qemu_run: stopped once {line.stopped.decode('latin-1')!r} appeared")
    elif timed_out and not a.expect_timeout:
        failures.append(f"timed out after {a.timeout} s")
    elif not timed_out and a.expect_timeout:
        failures.append(f"exited with {proc.returncode}, expected to run until the time bound")
    elif not timed_out and proc.returncode != a.expect_exit:
        failures.append(f"exit status {proc.returncode}, expected {a.expect_exit}")
    if halt_failure:
        failures.append(halt_failure)
    for item in a.expect_executions:
        addr, _, n = item.partition("=")
        got = executions.get(int(addr, 0), 0)
        if got != int(n, 0):
            failures.append(f"the instruction at {addr} ran {got} times, expected {n}")
    for pc in a.expect_exec:
        if pc not in ran:
            failures.append(f"no code ran at 0x{pc:08x}")
    for pc in a.forbid_exec:
        if pc in ran:
            failures.append(f"code ran at 0x{pc:08x}")
    if faults and not a.allow_faults:
        failures.append(f"exceptions taken: {', '.join(sorted(set(faults)))}")
    for pattern in a.expect:
        if not re.search(pattern, output, re.MULTILINE):
            failures.append(f"output lacks /{pattern}/")
    for item in a.expect_words:
        name, _, where = item.partition("=")
        elf, symbol, count = where.rsplit(":", 2)
        text = name + "=" + ",".join(f"{w:08x}" for w in elf_words(elf, symbol, int(count)))
        if text not in output:
            failures.append(f"output lacks {text}")
    for item in a.expect_hash:
        name, _, path = item.partition("=")
        data = open(path, "rb").read()
        h = probe_checksum(data)
        if f"{name}={h:08x}" not in output:
            failures.append(f"output lacks {name}={h:08x}")
    for pattern in a.forbid:
        if re.search(pattern, output, re.MULTILINE):
            failures.append(f"output holds /{pattern}/")
    for f in failures:
        print("qemu_run: FAIL: " + f)
    if not failures:
        print("qemu_run: PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
