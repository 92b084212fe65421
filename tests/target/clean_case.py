#!/usr/bin/env python3
"""Runs caches_clean on its own (tests/target/cache/clean_check.cc) over a
range, on one board, with the flag clear and then set, and checks that it
kept r4-r8 and sp each time. With --lines it also counts, through the
per-instruction counting plugin, how often the line-by-line walk of
cache_clean_v7 cleaned a line, against the lines of LINE bytes that meet
[START, END).

  clean_case.py ELF START END [--lines LINE --plugin SO] -- QEMU_RUN_ARGS...
"""
import argparse
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
import qemu_run  # noqa: E402

CLEAN_LINE = (0x0FFF0FFF, 0x0E070F3E)  # mcr p15, 0, Rt, c7, c14, 1


def main():
    argv = sys.argv[1:]
    split = argv.index("--") if "--" in argv else len(argv)
    ap = argparse.ArgumentParser()
    ap.add_argument("elf")
    ap.add_argument("start", type=lambda v: int(v, 0))
    ap.add_argument("end", type=lambda v: int(v, 0))
    ap.add_argument("--lines", type=lambda v: int(v, 0))
    ap.add_argument("--plugin")
    a = ap.parse_args(argv[:split])
    run_args = argv[split + 1:]
    board = run_args[run_args.index("--board") + 1]
    load = qemu_run.board_load_address(board)
    cmd = [sys.executable, os.path.join(HERE, "qemu_run.py"), "--program", a.elf[:-4] + ".bin",
           "--word", f"0x{load - 0x100:x}=0x{a.start:x}", "--word", f"0x{load - 0xfc:x}=0x{a.end:x}",
           "--expect", "clean: .* flag=0 changed=00000000", "--expect", "clean: .* flag=1 changed=00000000",
           *run_args]
    if a.lines:
        start, size = qemu_run.elf_symbol(a.elf, "cache_clean_v7")
        words = qemu_run.elf_words(a.elf, "cache_clean_v7", size // 4)
        at = [start + 4 * i for i, w in enumerate(words) if w & CLEAN_LINE[0] == CLEAN_LINE[1]]
        if len(at) != 1:
            sys.exit(f"clean_case: {len(at)} line-clean instructions in cache_clean_v7")
        first = a.start & ~(a.lines - 1)
        lines = 0 if a.end <= a.start else ((a.end - 1 - first) // a.lines + 1)
        print(f"clean_case: [0x{a.start:08x}, 0x{a.end:08x}) meets {lines} lines of {a.lines} bytes")
        cmd += ["--plugin", a.plugin + ",per-insn=on", "--expect-executions", f"0x{load + at[0]:x}={lines}"]
    return subprocess.run(cmd).returncode


if __name__ == "__main__":
    sys.exit(main())
