// Runs the boot core's build_section_table on the target for destinations at
// the edges of its rules and compares all 4096 entries of each table with
// them: the RAM form inside the window (256 MiB from the table's address
// rounded down to 256 KiB, none when that wraps past 4 GiB), the RAM form in
// the two sections from boot_restart, the uncached form everywhere else.
// Named entries from the rules' examples are checked by value as well.
// Needs RAM up to the top of the address space (virt with 3 GiB).
// Exits with the number of failures.
#include <stdint.h>

#include "boot/layout.h"
#include "tests/target/semihost.h"

extern "C" {
uint32_t call_build_section_table(uint32_t destination, uint32_t ram_form);
__attribute__((visibility("hidden"))) extern const char boot_restart[];
}

namespace {

uint32_t checks, failures;

void check(uint32_t destination, uint32_t index, uint32_t got, uint32_t want)
{
    ++checks;
    if (got != want) {
        ++failures;
        report_line().text("FAIL destination ").hex(destination).text(" entry ").hex(index, 3)
            .text(" got ").hex(got).text(" expected ").hex(want).emit();
    }
}

uint32_t expected_entry(uint32_t table, uint32_t ram, uint32_t code, uint32_t n)
{
    const uint32_t base = n << 20, window = table & ~0x3ffffu, end = window + 0x10000000u;
    if (n == code >> 20 || n == (code >> 20) + 1)
        return base | 0xc00 | ram | 4;
    return base | 0xc02 | (base >= window && base < end ? ram : 0x10);
}

struct named_entry {
    uint32_t index, value;
};

struct table_case {
    uint32_t destination, ram;
    named_entry named[4];
};

constexpr table_case CASES[] = {
    // Table at 0x80004000: the window is sections 0x800 to 0x8ff.
    {0x80008000, 0x1e, {{0x7ff, 0x7ff00c12}, {0x800, 0x80000c1e}, {0x8ff, 0x8ff00c1e}, {0x900, 0x90000c12}}},
    // Table at 0x80044000: W = 0x80040000, so section 0x800 lies below the
    // window, whose 256 sections begin at 0x801.
    {0x80048000, 0x1e, {{0x800, 0x80000c12}, {0x801, 0x80100c1e}, {0x900, 0x90000c1e}, {0x901, 0x90100c12}}},
    // The ARMv7 RAM form, with the window up to the last section but one.
    {0xeff08000, 0x0e, {{0xefe, 0xefe00c12}, {0xeff, 0xeff00c0e}, {0xffe, 0xffe00c0e}, {0xfff, 0xfff00c12}}},
    // W = 0xf0000000: the window wraps past 4 GiB and holds no section.
    {0xf0008000, 0x0e, {{0x000, 0x00000c12}, {0xf00, 0xf0000c12}, {0xfff, 0xfff00c12}, {0x800, 0x80000c12}}},
};

} // namespace

extern "C" uint32_t program_main()
{
    const uint32_t code = reinterpret_cast<uintptr_t>(boot_restart);
    for (const table_case& c : CASES) {
        const uint32_t table = call_build_section_table(c.destination, c.ram);
        check(c.destination, 0x1000, table, c.destination - SECTION_TABLE_SIZE);
        const uint32_t* entries = reinterpret_cast<const uint32_t*>(table);
        for (uint32_t n = 0; n < SECTION_TABLE_SIZE / 4; ++n)
            check(c.destination, n, entries[n], expected_entry(table, c.ram, code, n));
        for (const named_entry& e : c.named)
            check(c.destination, e.index, entries[e.index], e.value);
        // The code sections have the RAM form wherever they lie.
        const uint32_t i = code >> 20;
        check(c.destination, i, entries[i], (i << 20) | 0xc00 | c.ram | 4);
        check(c.destination, i + 1, entries[i + 1], ((i + 1) << 20) | 0xc00 | c.ram | 4);
    }
    report_line().text("tables: ").dec(checks).text(" checks, ").dec(failures).text(" failures").emit();
    return failures;
}
