"""Reading the link: the symbols of an ARM ELF file, and which object each
input section came from (GNU ld map files)."""
import os
import re
import subprocess


def symbols(elf):
    """{name: (address, size)} of the defined symbols; size 0 where the symbol
    has none (linker-script symbols). A name defined more than once (file-local
    symbols) keeps its first definition."""
    out = {}
    nm = subprocess.run(["arm-none-eabi-nm", "-S", elf], check=True, capture_output=True, text=True).stdout
    for line in nm.splitlines():
        f = line.split()
        if len(f) == 4:
            out.setdefault(f[3], (int(f[0], 16), int(f[1], 16)))
        elif len(f) == 3:
            out.setdefault(f[2], (int(f[0], 16), 0))
    return out


def addresses(elf):
    """{name: address} of the defined symbols."""
    return {name: addr for name, (addr, _size) in symbols(elf).items()}


def read_map(path, base, root):
    """Input sections from a GNU ld map file: (name, address, size, object),
    the object's path resolved from base and taken relative to root."""
    sections = []
    pending = None
    # The discarded input sections listed before the memory map all claim
    # address 0; they would hide the object that really lies there.
    in_memory_map = False
    for line in open(path, encoding="utf-8", errors="replace"):
        if line.startswith("Linker script and memory map"):
            in_memory_map = True
        if not in_memory_map or line.startswith("LOAD ") or line.startswith("OUTPUT("):
            continue
        m = re.match(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if m is None and pending is not None:
            m2 = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if m2:
                m = (pending, m2.group(1), m2.group(2), m2.group(3))
            pending = None
        elif m is None:
            m1 = re.match(r"^ (\.\S+)$", line.rstrip("\n"))
            pending = m1.group(1) if m1 else None
            continue
        if m is None:
            continue
        name, addr, size, obj = m if isinstance(m, tuple) else m.groups()
        obj = obj.strip()
        if not (obj.endswith(".o") or obj.endswith(".obj")):
            continue
        obj = os.path.relpath(os.path.normpath(os.path.join(base, obj)), root)
        sections.append((name, int(addr, 16), int(size, 16), obj))
    return sections
