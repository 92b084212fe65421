/*
 * Finds the start of RAM by walking the device tree's nodes and keeping the lowest candidate
 * address. The root's cell counts come first, because they fix the layout by which read_entry
 * decodes each address and size pair. An optional range under /chosen then clips the entries.
 * Without that range, an entry containing the guess ends the walk at once and the guess goes back
 * unrounded. Otherwise the lowest candidate is rounded up, and input that cannot be used falls
 * back to the guess.
 */
#include "boot/mem_start.h"

#include "lib/fdt/libfdt.h"
#include "lib/string.h"

namespace {

constexpr uint32_t NO_CANDIDATE = 0xffffffff;
constexpr uint32_t TWO_MIB = 0x200000;

// One address/size entry, as the root's cell counts lay it out.
struct memory_entry {
    bool usable;    // a non-zero size and an address below 4 GiB
    uint32_t base;  // the last address cell
    uint64_t end;
};

memory_entry read_entry(const uint8_t* entry, uint32_t address_cells, uint32_t size_cells)
{
    uint64_t size = read_dt_cells(entry + 4 * address_cells, size_cells);
    if (size == 0 || (address_cells == 2 && fdt32_ld(entry) != 0))
        return {false, 0, 0};
    uint32_t base = fdt32_ld(entry + 4 * (address_cells - 1));
    // Widening before the sum keeps an end at 4 GiB: base 0x80000000 with size 0x80000000 gives
    // 0x100000000, where 32 bits would wrap to 0.
    return {true, base, uint64_t(base) + size};
}

} // namespace

extern "C" uint64_t read_dt_cells(const void* cells, uint32_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(cells);
    if (n <= 1)
        return fdt32_ld(p);
    return uint64_t(fdt32_ld(p)) << 32 | fdt32_ld(p + 4);
}

extern "C" uint32_t root_cell_count(const void* tree, const char* name)
{
    int root = fdt_path_offset(tree, "/");
    if (root < 0)
        return 1;
    int len;
    const void* value = fdt_getprop(tree, root, name, &len);
    if (!value || len < 4)
        return 1;
    return fdt32_ld(value);
}

extern "C" uint32_t find_mem_start(uint32_t guess, const void* tree)
{
    if (!tree || fdt_magic(tree) != FDT_MAGIC)
        return guess;

    uint32_t ac = root_cell_count(tree, "#address-cells");
    uint32_t sc = root_cell_count(tree, "#size-cells");
    // Entries without an address or without a size cannot name memory.
    if (ac > 2 || sc > 2 || ac == 0 || sc == 0)
        return guess;
    const uint32_t entry_cells = ac + sc;

    bool ranged = false;
    uint32_t rbase = 0;
    uint64_t rend = 0;
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen >= 0) {
        int len;
        const void* range = fdt_getprop(tree, chosen, "morva,usable-memory-range", &len);
        // A range shorter than one entry counts as absent, while a complete but unusable one ends
        // the search.
        if (range && len >= int(4 * entry_cells)) {
            memory_entry r = read_entry(static_cast<const uint8_t*>(range), ac, sc);
            if (!r.usable)
                return guess;
            ranged = true;
            rbase = r.base;
            rend = r.end;
        }
    }

    int node = fdt_next_node(tree, -1, nullptr);
    if (node < 0)
        return guess;
    uint32_t best = NO_CANDIDATE;
    for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        int len;
        const char* type = static_cast<const char*>(fdt_getprop(tree, node, "device_type", &len));
        // When strnlen returns len, the property holds no NUL and strcmp would read past its end.
        if (!type || len < 1 || strnlen(type, len) == size_t(len) || strcmp(type, "memory") != 0)
            continue;
        const void* regs = fdt_getprop(tree, node, "morva,usable-memory", &len);
        if (!regs)
            regs = fdt_getprop(tree, node, "reg", &len);
        if (!regs || uint32_t(len) / 4 < entry_cells)
            continue;
        // Only whole entries count: at three cells each, 28 bytes are 7 cells and give 2 entries.
        const uint32_t entries = uint32_t(len) / 4 / entry_cells;
        const uint8_t* entry = static_cast<const uint8_t*>(regs);
        for (uint32_t i = 0; i < entries; ++i, entry += 4 * entry_cells) {
            memory_entry m = read_entry(entry, ac, sc);
            if (!m.usable)
                continue;
            uint32_t candidate;
            if (!ranged) {
                if (m.base <= guess && guess < m.end)
                    return guess;
                candidate = m.base;
            } else {
                // Both starts fit in 32 bits, so the larger does too and narrowing lo to the
                // candidate loses nothing.
                uint64_t lo = m.base > rbase ? m.base : rbase;
                uint64_t hi = m.end < rend ? m.end : rend;
                if (lo >= hi)
                    continue;
                candidate = uint32_t(lo);
            }
            if (candidate <= best)
                best = candidate;
        }
    }
    // No memory entry qualifies, or the lowest lies in the last 2 MiB below
    // 4 GiB, where rounding up would wrap to 0.
    if (best == NO_CANDIDATE || best > 0u - TWO_MIB)
        return guess;
    // Subtracting one first leaves an aligned start alone: 0x80000000 stays, while 0x80008000
    // becomes 0x80200000.
    return ((best - 1) | (TWO_MIB - 1)) + 1;
}
