"""A built boot image as its start-up road sees it, for the tests and tools
that predict a boot: the figures of boot/layout.h (the symbols boot/layout.S
makes of them), the addresses the road derives from layout_table, the kernel
size behind the payload, and the road's rule (boot/start.S) for a load
address and a destination: whether the cache enable waits for a move, whether
the image moves, and where the copy lands. Every number comes from the ELF
file and the flat binary beside it.

Run as a program, it prints what a loader must know of an image:

  boot_image.py IMAGE.elf
"""
import os
import struct
import sys
from collections import namedtuple
from dataclasses import dataclass

from linkmap import addresses

MASK = 0xFFFFFFFF
# An ARM instruction that reads the pc reads its own address plus 8.
PC_AHEAD = 8
# The tag table's record for loaders (boot/payload.S): its length in words,
# "KLSZ", the offset of the kernel's size word, the further size for loaders,
# the kernel offset and the decoder heap size.
KLSZ_FORMAT = struct.Struct("<I4s4I")
KlszRecord = namedtuple("KlszRecord", "length tag size_word loader_size kernel_offset heap_size")


def align_down(value, alignment):
    return value & ~(alignment - 1) & MASK


@dataclass(frozen=True)
class Road:
    """What the start-up road does for one load address and destination."""
    load: int            # where the image's first byte lies
    destination: int     # memory start + the kernel offset
    late: bool           # caches_off_flag: the cache enable waits for the move
    moves: bool
    new_base: int = None         # where the copy starts, when the image moves
    raised: bool = False         # the new base was raised above the clean code
    offset: int = 0              # copy minus loaded image, when the image moves

    def runs_at(self, link):
        """Where code from boot_restart on, at this link address, runs once the
        road has passed the overlap test (in the copy after a move)."""
        return (self.load + link + self.offset) & MASK

    def loaded_at(self, link):
        return (self.load + link) & MASK


class BootImage:
    def __init__(self, elf):
        self.elf = elf
        self.bin = os.path.splitext(elf)[0] + ".bin"
        self.map = os.path.splitext(elf)[0] + ".map"
        self.data = open(self.bin, "rb").read()
        self.symbols = addresses(elf)
        s = self.symbols
        for name in ("kernel_offset", "stack_size", "heap_size", "heap_align", "section_table_size",
                     "ram_guess_mask", "early_cache_slack", "relocation_gap", "relocation_align",
                     "move_unit"):
            setattr(self, name, s[name])
        # Link addresses, as the code finds them from layout_table's words.
        self.stack_top = self._relative("layout_stack_top", s["layout_stack_top"])
        self.data_end = self._relative("layout_data_end", s["layout_stack_top"])
        self.early_cache_bound = self._relative("layout_early_cache_bound",
                                                s["early_cache_bound_base"] + PC_AHEAD)
        self.unpacked_size_at = self._relative("layout_unpacked_size", s["layout_unpacked_size"])
        self.kernel_size = self.word(self.unpacked_size_at)
        # The heap and the section table below the destination must lie below
        # it: a destination at or above load + move_limit needs no move.
        self.move_limit = self.stack_top + self.heap_size + self.section_table_size

    def word(self, link):
        return struct.unpack_from("<I", self.data, link)[0]

    def klsz_record(self):
        return KlszRecord(*KLSZ_FORMAT.unpack_from(self.data, self.symbols["header_tag_table"]))

    def _relative(self, word, base):
        return (base + self.word(self.symbols[word])) & MASK

    def road(self, load, destination):
        s = self.symbols

        def at(link):
            return (load + link) & MASK

        late = at(s["cache_decision_base"] + PC_AHEAD) < destination < at(self.early_cache_bound)
        kernel_end = (destination + self.kernel_size) & MASK
        if destination >= at(self.move_limit) or kernel_end <= at(s["rebase_and_unpack"]):
            return Road(load, destination, late, False)
        new_base = align_down(kernel_end + self.relocation_gap, self.relocation_align)
        # The clean after the copy runs in the loaded image, up to the end of
        # the cleaned stretch: the copy goes above it.
        stretch_end = at(s["cache_stretch_end"])
        raised = new_base < stretch_end
        if raised:
            new_base = align_down(stretch_end + self.relocation_align - 1, self.relocation_align)
        source = align_down(at(s["boot_restart"]), self.move_unit)
        return Road(load, destination, late, True, new_base, raised, new_base - source)


def main():
    image = BootImage(sys.argv[1])
    s = image.symbols
    beyond = s["image_memory_end"] - s["image_file_end"]
    print(f"image: {image.bin}, {len(image.data)} bytes")
    print(f"kernel: {image.kernel_size} bytes, unpacked at the memory start + 0x{image.kernel_offset:x}")
    print(f"memory beyond the file: {beyond} bytes (BSS {s['bss_end'] - s['bss_start']}, "
          f"stack {image.stack_size}, decoder heap {image.heap_size})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
