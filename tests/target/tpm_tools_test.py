#!/usr/bin/env python3
"""The TPM tools of the UEFI cases, on the host:

  * tpm_event_log.py reads a crypto-agile log with final events and replays
    its PCRs as tpm2_eventlog (tpm2-tools) does;
  * software_tpm.py keeps a swtpm instance's PCRs across the stop that ends
    a run: a PCR extended through tpm2-tools reads back after the instance
    stored its state and a second one took it up.
"""
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
import software_tpm  # noqa: E402
import tpm_event_log  # noqa: E402

SHA1, SHA256 = 0x0004, 0x000B
ALGORITHMS = [(SHA1, 20), (SHA256, 32)]
results = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    results.append(condition)


def spec_id_header():
    data = (b"Spec ID Event03\0" + struct.pack("<IBBBBI", 0, 0, 2, 0, 2, len(ALGORITHMS)) +
            b"".join(struct.pack("<HH", a, s) for a, s in ALGORITHMS) + b"\0")
    return struct.pack("<II20sI", 0, tpm_event_log.EV_NO_ACTION, bytes(20), len(data)) + data


def pcr_event2(pcr, event_type, event):
    entry = struct.pack("<III", pcr, event_type, len(ALGORITHMS))
    for alg, _ in ALGORITHMS:
        entry += struct.pack("<H", alg) + hashlib.new(tpm_event_log.HASHES[alg], event).digest()
    return entry + struct.pack("<I", len(event)) + event


def tagged(event_id, description):
    return struct.pack("<II", event_id, len(description)) + description


def eventlog_pcrs(path):
    """tpm2_eventlog's replay: {(bank, pcr): bytes}."""
    out = subprocess.run(["tpm2_eventlog", path], check=True, capture_output=True, text=True).stdout
    pcrs, bank = {}, None
    for line in out[out.index("\npcrs:"):].splitlines():
        m = re.match(r"^  (\w+):$", line)
        if m:
            bank = m.group(1)
        m = re.match(r"^\s+(\d+)\s*: 0x([0-9a-fA-F]+)$", line)
        if m:
            pcrs[(bank, int(m.group(1)))] = bytes.fromhex(m.group(2))
    return pcrs


def test_event_log(workdir):
    options = pcr_event2(9, tpm_event_log.EV_EVENT_TAG, tagged(0x8F3B22ED, b"LOADED_IMAGE::LoadOptions\0"))
    firmware = pcr_event2(0, 0x0D, b"firmware event")
    initrd = pcr_event2(9, tpm_event_log.EV_EVENT_TAG, tagged(0x8F3B22EC, b"Morva initrd\0"))
    late = pcr_event2(9, 0x0D, b"after the copy")
    log = spec_id_header() + options + firmware
    # The final-events table holds the second entry of the log again, then
    # two that came after the copy.
    final = struct.pack("<QQ", 1, 3) + firmware + initrd + late
    entries = tpm_event_log.entries(log, final, final_events_bytes=len(firmware))
    check([(e.pcr, e.type) for e in entries] == [(9, 6), (0, 0x0D), (9, 6), (9, 0x0D)],
          "the log's entries, then the final events past the bytes already copied")
    check([e.tagged() for e in entries if e.type == tpm_event_log.EV_EVENT_TAG] ==
          [(0x8F3B22ED, b"LOADED_IMAGE::LoadOptions\0"), (0x8F3B22EC, b"Morva initrd\0")],
          "tagged events with their ids and descriptions")

    whole = os.path.join(workdir, "whole.log")
    open(whole, "wb").write(spec_id_header() + options + firmware + initrd + late)
    reference = eventlog_pcrs(whole)
    for bank in ("sha1", "sha256"):
        for pcr in (0, 9):
            check(tpm_event_log.replay(entries, bank, pcr) == reference[(bank, pcr)],
                  f"{bank}:{pcr} replayed as tpm2_eventlog replays it")


def test_software_tpm(workdir):
    state = os.path.join(workdir, "state")
    os.makedirs(state)
    digest = hashlib.sha256(b"measured").digest()
    instance, port = software_tpm.tcp_instance(state, os.path.join(workdir, "first.log"))
    try:
        tcti = ["-T", f"swtpm:host=127.0.0.1,port={port}"]
        subprocess.run(["tpm2_startup", "-c"] + tcti, check=True, capture_output=True)
        subprocess.run(["tpm2_pcrextend", "9:sha256=" + digest.hex()] + tcti, check=True, capture_output=True)
        instance.store_and_stop()
    finally:
        instance.end()
    pcrs = software_tpm.read_stored_pcrs(state, "sha256", [8, 9])
    check(pcrs == {8: bytes(32), 9: hashlib.sha256(bytes(32) + digest).digest()},
          "PCR 9 kept across the stop, PCR 8 untouched")


def main():
    with tempfile.TemporaryDirectory() as workdir:
        test_event_log(workdir)
        test_software_tpm(workdir)
    failed = results.count(False)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
