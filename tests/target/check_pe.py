#!/usr/bin/env python3
"""Reads a built boot image's PE/COFF header with an independent parser
(Debian's python3-pefile) and checks every field against the layout the ELF
file's symbols give: the header at 0x40, the two sections mapping the file
one to one, the data section's memory reaching the end of the decoder heap,
the entry point, no base relocations (and the relocations-stripped flag
clear), the two no-op words and the zero fill up to the code.

  check_pe.py IMAGE.elf     (the .bin beside it is read)
Run it with the interpreter that Debian's python3-* packages serve.
"""
import os
import struct
import sys

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools"))
from linkmap import addresses  # noqa: E402

failures = []


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: {got!r}, expected {want!r}" if not isinstance(got, int)
                        else f"{what}: 0x{got:x}, expected 0x{want:x}")


def main():
    elf = sys.argv[1]
    path = elf[:-4] + ".bin"
    data = open(path, "rb").read()
    s = addresses(elf)
    code, data_start, file_end, memory_end = (s[n] for n in (
        "code_section_start", "data_section_start", "image_file_end", "image_memory_end"))
    pe = pefile.PE(path)
    expect("parser warnings", pe.get_warnings(), [])

    expect("e_lfanew", pe.DOS_HEADER.e_lfanew, 0x40)
    expect("signature", data[0x40:0x44], b"PE\0\0")
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    for name, want in [("Machine", 0x1C2), ("NumberOfSections", 2), ("TimeDateStamp", 0),
                       ("PointerToSymbolTable", 0), ("NumberOfSymbols", 0), ("SizeOfOptionalHeader", 0x90),
                       ("Characteristics", 0x0306)]:
        expect(name, getattr(fh, name), want)
    expect("relocations stripped", fh.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"], 0)
    for name, want in [
            ("Magic", 0x10B), ("MajorLinkerVersion", 0x02), ("MinorLinkerVersion", 0x14),
            ("SizeOfCode", data_start - code), ("SizeOfInitializedData", memory_end - data_start),
            ("SizeOfUninitializedData", 0), ("AddressOfEntryPoint", s["uefi_entry"]), ("BaseOfCode", code),
            ("BaseOfData", data_start), ("ImageBase", 0), ("SectionAlignment", 0x1000), ("FileAlignment", 0x200),
            ("MajorOperatingSystemVersion", 0), ("MinorOperatingSystemVersion", 0), ("MajorImageVersion", 3),
            ("MinorImageVersion", 0), ("MajorSubsystemVersion", 0), ("MinorSubsystemVersion", 0),
            ("Reserved1", 0), ("SizeOfImage", memory_end), ("SizeOfHeaders", 0x1000), ("CheckSum", 0),
            ("Subsystem", 10), ("DllCharacteristics", 0), ("SizeOfStackReserve", 0), ("SizeOfStackCommit", 0),
            ("SizeOfHeapReserve", 0), ("SizeOfHeapCommit", 0), ("LoaderFlags", 0), ("NumberOfRvaAndSizes", 6)]:
        expect(name, getattr(oh, name), want)
    expect("code start", code, 0x1000)
    expect("data directories", [(d.VirtualAddress, d.Size) for d in oh.DATA_DIRECTORY], [(0, 0)] * 6)

    sections = [(x.Name.rstrip(b"\0"), x.Misc_VirtualSize, x.VirtualAddress, x.SizeOfRawData, x.PointerToRawData,
                 x.PointerToRelocations, x.PointerToLinenumbers, x.NumberOfRelocations, x.NumberOfLinenumbers,
                 x.Characteristics) for x in pe.sections]
    expect("sections", sections, [
        (b".text", data_start - code, code, data_start - code, code, 0, 0, 0, 0, 0x60000020),
        (b".data", memory_end - data_start, data_start, file_end - data_start, data_start, 0, 0, 0, 0, 0xC0000040),
    ])
    expect("data section: the file's end", file_end, len(data))
    expect("data section's memory reaches the heap's end", data_start + pe.sections[1].Misc_VirtualSize, memory_end)
    expect("header end", pe.sections[1].get_file_offset() + 40, 0x138)
    expect("no-op words", struct.unpack_from("<2I", data, 0x138), (0xE320F000, 0xE320F000))
    expect("zero fill to the code", data[0x140:code].count(0), code - 0x140)

    # What a PE loader maps is the file, byte for byte, then zeros.
    mapped = pe.get_memory_mapped_image()
    expect("mapped image", mapped[:len(data)] == data, True)

    for f in failures:
        print("check_pe: " + f)
    print("check_pe: " + ("FAIL" if failures else "PASS"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
