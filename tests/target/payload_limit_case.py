#!/usr/bin/env python3
"""The image's payload refuses a kernel that unpacks to more than the UEFI
road reserves above its destination: boot/payload.S assembled around a small
stream whose size word says the kernel's size, at the limit (accepted) and one
byte above it (refused, with the message). The limit is the image's
kernel_room symbol (efi/figures.S).

  payload_limit_case.py ASSEMBLER SOURCE_DIR IMAGE.elf
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools"))
from linkmap import addresses  # noqa: E402


def assemble(assembler, root, workdir, size):
    payload = os.path.join(workdir, "k.payload")
    open(payload, "wb").write(b"\xfd7zXZ\0" + size.to_bytes(4, "little"))
    open(payload + ".inc", "w").write(f"    .set payload_unpacked_size, {size}\n")
    return subprocess.run([assembler, "-march=armv4", "-marm", "-c", "-I", root,
                           os.path.join(root, "boot", "payload.S"), "-o", os.path.join(workdir, "k.o"),
                           f'-DPAYLOAD_FILE="{payload}"', f'-DPAYLOAD_SIZE_FILE="{payload}.inc"',
                           "-DKLSZ_LOADER_SIZE=0"], capture_output=True, text=True)


def main():
    assembler, root, elf = sys.argv[1:4]
    room = addresses(elf)["kernel_room"]
    print(f"payload_limit_case: the reserve offers {room} bytes above the destination")
    failures = []
    with tempfile.TemporaryDirectory() as workdir:
        at = assemble(assembler, root, workdir, room)
        if at.returncode != 0:
            failures.append("a kernel of exactly the room was refused:\n" + at.stderr)
        above = assemble(assembler, root, workdir, room + 1)
        if above.returncode == 0:
            failures.append("a kernel one byte larger than the room was accepted")
        elif "that the UEFI road reserves above its destination" not in above.stderr:
            failures.append("refused without the message:\n" + above.stderr)
        print(above.stderr, end="")
    for f in failures:
        print("payload_limit_case: FAIL: " + f)
    print("payload_limit_case: " + ("FAIL" if failures else "PASS"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
