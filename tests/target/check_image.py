#!/usr/bin/env python3
"""Checks a built boot image against its layout: the header words, the tag
table, the payload and its size word, the zero fill, the global offset table,
the end word and the layout table, read from the flat file and the ELF
file's symbols (through tools/boot_image.py, with the figures of
boot/layout.h).

  check_image.py IMAGE.elf KERNEL
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools"))
from boot_image import BootImage  # noqa: E402

failures = []


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: 0x{got:x}, expected 0x{want:x}" if isinstance(got, int)
                        else f"{what}: {got!r}, expected {want!r}")


def main():
    elf, kernel = sys.argv[1:3]
    boot_image = BootImage(elf)
    image, s = boot_image.data, boot_image.symbols
    kernel_size = len(open(kernel, "rb").read())

    def word(offset):
        return struct.unpack_from("<I", image, offset)[0]

    # The header, as loaders read it and as the processor executes it.
    expect("MZ word", word(0), 0xE2255A4D)
    expect("second MZ word", word(4), 0xE2255A4D)
    for off in range(8, 0x20, 4):
        expect(f"no-op at 0x{off:x}", word(off), 0xE1A00000)
    expect("branch to the start-up code", word(0x20), 0xEA0003F6)
    expect("boot_entry", s["boot_entry"], 0x1000)
    expect("magic", word(0x24), 0x016F2818)
    expect("start address", word(0x28), 0)
    expect("end word", word(0x2C), len(image))
    expect("byte order", word(0x30), 0x04030201)
    expect("second magic", word(0x34), 0x45454545)
    expect("tag table offset", word(0x38), s["header_tag_table"])
    expect("PE header offset", word(0x3C), 0x40)
    expect("file size alignment", len(image) % 0x200, 0)

    # The tag table directly after the code, one record, stepped by length.
    tags = s["header_tag_table"]
    expect("tag table place", tags, (s["cache_stretch_end"] + 3) & ~3)
    record = boot_image.klsz_record()
    expect("KLSZ record", tuple(record),
           (6, b"KLSZ", s["unpacked_size"], record.loader_size, boot_image.kernel_offset, boot_image.heap_size))
    expect("end of tag table", word(tags + 4 * word(tags)), 0)

    # The payload: one XZ stream, then the unpacked size, then zeros to 4 KiB.
    stream, size_word = s["payload_stream"], s["unpacked_size"]
    expect("stream magic", image[stream:stream + 6], b"\xfd7zXZ\x00")
    expect("stream footer magic", image[size_word - 2:size_word], b"YZ")
    expect("unpacked size", boot_image.kernel_size, kernel_size)
    expect("end of decoder input", s["payload_input_end"], size_word + 4)
    got = s["got_start"]
    expect("data section alignment", got % 0x1000, 0)
    expect("zero fill", image[size_word + 4:got].count(0), got - size_word - 4)

    # The global offset table: link-time addresses of what the unpacker reaches.
    reached = {"payload_stream", "payload_input_end", "heap_start", "heap_end", "heap_next",
               "heap_live_count", "crc32_table", "halt_with_message"}
    reached_at = {s[n]: n for n in reached}
    entries = [word(a) for a in range(got, s["got_end"], 4)]
    named = sorted(reached_at[e] for e in entries if e in reached_at)
    expect("global offset table entries", named, sorted(reached))
    expect("other global offset table words", [e for e in entries if e not in reached_at and e != 0], [])

    # Memory beyond the file.
    expect("BSS start", s["bss_start"], len(image))
    expect("stack top", s["stack_top"], s["bss_end"] + boot_image.stack_size)
    expect("heap", s["image_memory_end"] - s["stack_top"], boot_image.heap_size)
    expect("heap start alignment", s["stack_top"] % boot_image.heap_align, 0)

    # The layout table: link addresses, then differences, nine words.
    lt = s["layout_table"]
    expect("layout words 0-4", [word(lt + 4 * i) for i in range(5)],
           [lt, s["bss_start"], s["bss_end"], s["got_start"], s["got_end"]])
    expect("layout table words", [s[n] - lt for n in ("layout_stack_top", "layout_data_end",
                                                       "layout_early_cache_bound", "layout_unpacked_size")],
           [20, 24, 28, 32])
    expect("stack top word", boot_image.stack_top, s["stack_top"])
    expect("data end word", boot_image.data_end, len(image))
    expect("early-cache bound word", boot_image.early_cache_bound, s["bss_end"] + boot_image.early_cache_slack)
    expect("size word", boot_image.unpacked_size_at, size_word)

    # The cache code: the enable routines between boot_restart and the stretch
    # (they run with the MMU on, in the sections mapped from boot_restart),
    # then in the stretch the lookup with its table, the disable routines, the
    # clean routines and the kernel entry, in this order.
    order = ["boot_restart", "caches_enable", "build_section_table", "mmu_switch_on",
             "mmu_cache_enable_v4", "mmu_cache_enable_v6", "mmu_cache_enable_v4_inval",
             "mmu_cache_enable_v7", "mpu_cache_enable_split", "mpu_cache_enable_unified",
             "cache_stretch_start", "find_cpu_cache_op", "cpu_cache_ops",
             "caches_disable", "mmu_cache_disable_v4", "mmu_cache_disable_v7",
             "mpu_cache_disable_split", "mpu_cache_disable_unified",
             "caches_clean", "cache_clean_v7", "cache_clean_v6", "cache_clean_whole",
             "cache_clean_test", "cache_clean_evict", "mpu_cache_clean_split",
             "mpu_cache_clean_unified", "jump_to_kernel", "cache_stretch_end"]
    expect("cache code order", sorted(order, key=lambda n: s[n]), order)
    expect("stretch start", s["cache_stretch_start"], s["find_cpu_cache_op"])

    for f in failures:
        print("check_image: " + f)
    print("check_image: " + ("FAIL" if failures else "PASS"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
