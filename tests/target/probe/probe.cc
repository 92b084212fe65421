// A kernel of our own for the boot image's tests: it reports the state in
// which the image entered it, checks that its own bytes arrived intact, looks
// at the device tree in r2, and exits QEMU (0 when its bytes are intact).
// It runs on every core from ARMv4 on, at whatever address it was unpacked to.
#include <stdint.h>

#include "boot/layout.h"
#include "boot/modes_and_figures.h"
#include "lib/string.h"
#include "lib/fdt/libfdt.h"
#include "tests/target/probe/probe_devices.h"
#include "tests/target/probe/probe_hash.h"
#include "tests/target/probe/probe_uefi.h"
#include "tests/target/semihost.h"

extern "C" {
__attribute__((visibility("hidden"))) extern const uint32_t probe_size;
__attribute__((visibility("hidden"))) extern const uint32_t probe_checksum;
}

namespace {

struct entry_state {
    uint32_t r0, r1, r2, r3, cpsr, sp, lr;
};

uint32_t read_midr()
{
    uint32_t v;
    asm volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(v));
    return v;
}

uint32_t read_sctlr()
{
    uint32_t v;
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
    return v;
}

// Entered in HYP mode: the HYP vector base, control and configuration, and
// the table the vector base points at.
void report_hyp()
{
    uint32_t hvbar, hsctlr, hcr;
    asm volatile("mrc p15, 4, %0, c12, c0, 0" : "=r"(hvbar));
    asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(hsctlr));
    asm volatile("mrc p15, 4, %0, c1, c1, 0" : "=r"(hcr));
    report_line line;
    line.text("probe: hyp hvbar=").hex(hvbar).text(" hsctlr=").hex(hsctlr).text(" hcr=").hex(hcr).text(" vectors=");
    const uint32_t* vectors = reinterpret_cast<const uint32_t*>(hvbar);
    for (int i = 0; i < 8; ++i)
        line.text(i ? "," : "").hex(vectors[i]);
    line.emit();
}

// The section table that the boot core's MMU routines leave just below the
// destination, in runs of equal low 12 bits ("form:first-last",
// indices in hex, at most eight runs, then "..."), and whether every entry's
// bits 31..12 hold its own section base, as a one-to-one map has them.
void report_section_table(uint32_t base)
{
    constexpr uint32_t ENTRIES = SECTION_TABLE_SIZE / 4, MAX_RUNS = 8;
    const uint32_t* table = reinterpret_cast<const uint32_t*>((base - SECTION_TABLE_SIZE) & ~(SECTION_TABLE_SIZE - 1u));
    report_line line;
    line.text("probe: table=").hex(reinterpret_cast<uintptr_t>(table));
    bool one_to_one = true;
    uint32_t runs = 0;
    for (uint32_t first = 0; first < ENTRIES;) {
        const uint32_t form = table[first] & 0xfff;
        uint32_t last = first;
        while (last + 1 < ENTRIES && (table[last + 1] & 0xfff) == form)
            ++last;
        for (uint32_t n = first; n <= last; ++n)
            one_to_one = one_to_one && (table[n] >> 12) == n << 8;
        if (runs++ < MAX_RUNS)
            line.text(" ").hex(form, 3).text(":").hex(first, 3).text("-").hex(last, 3);
        else if (runs == MAX_RUNS + 1)
            line.text(" ...");
        first = last + 1;
    }
    line.text(" bases=").text(one_to_one ? "ok" : "other").emit();
}

// A core with the ARMv5 protection unit (ARM940T, ARM946E-S: parts 0x94x;
// ARM740T: 0x74x): its region 7 and the attribute registers the boot core's
// protection-unit routines write.
bool has_v5_protection_unit(uint32_t midr)
{
    const uint32_t part = (midr >> 8) & 0xff;
    return midr >> 24 == 0x41 && (part == 0x94 || part == 0x74);
}

void report_protection_unit()
{
    uint32_t data_region, insn_region, data_cacheable, insn_cacheable, bufferable, data_ap, insn_ap;
    asm volatile("mrc p15, 0, %0, c6, c7, 0" : "=r"(data_region));
    asm volatile("mrc p15, 0, %0, c6, c7, 1" : "=r"(insn_region));
    asm volatile("mrc p15, 0, %0, c2, c0, 0" : "=r"(data_cacheable));
    asm volatile("mrc p15, 0, %0, c2, c0, 1" : "=r"(insn_cacheable));
    asm volatile("mrc p15, 0, %0, c3, c0, 0" : "=r"(bufferable));
    asm volatile("mrc p15, 0, %0, c5, c0, 0" : "=r"(data_ap));
    asm volatile("mrc p15, 0, %0, c5, c0, 1" : "=r"(insn_ap));
    report_line()
        .text("probe: mpu region7=").hex(data_region).text(",").hex(insn_region)
        .text(" cacheable=").hex(data_cacheable).text(",").hex(insn_cacheable)
        .text(" bufferable=").hex(bufferable)
        .text(" ap=").hex(data_ap).text(",").hex(insn_ap)
        .emit();
}

// The build stores, in probe_checksum, the hash of every word of the probe
// behind the header and the entry state (the words the probe writes itself);
// the tree's hash lets a test see that the tree arrived intact.
constexpr uint32_t CHECKED_FROM = 44;

void report_tree(const void* tree)
{
    report_line line;
    line.text("probe: dtb=");
    if (!tree || (reinterpret_cast<uintptr_t>(tree) & 3) || fdt_magic(tree) != FDT_MAGIC) {
        line.text("none").emit();
        return;
    }
    const uint32_t size = fdt_totalsize(tree);
    line.hex(size).text(" dtbsum=").hex(probe_hash(tree, size));
    if (fdt_check_header(tree) != 0) {
        line.text(" header=bad").emit();
        return;
    }
    int root = fdt_path_offset(tree, "/");
    int len;
    const void* ac = fdt_getprop(tree, root, "#address-cells", &len);
    uint32_t address_cells = ac && len >= 4 ? fdt32_ld(ac) : 1;
    for (int node = fdt_next_node(tree, -1, nullptr); node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        const char* type = static_cast<const char*>(fdt_getprop(tree, node, "device_type", &len));
        if (!type || len != 7 || memcmp(type, "memory", 7) != 0)
            continue;
        const uint8_t* reg = static_cast<const uint8_t*>(fdt_getprop(tree, node, "reg", &len));
        if (reg && len >= int(4 * address_cells) && address_cells >= 1)
            line.text(" mem=").hex(fdt32_ld(reg + 4 * (address_cells - 1)));
        break;
    }
    // The first name the root claims to be compatible with tells the trees apart.
    const char* compatible = static_cast<const char*>(fdt_getprop(tree, root, "compatible", &len));
    if (compatible && len > 0 && compatible[len - 1] == 0)
        line.text(" compatible=").text(compatible);
    line.emit();
    report_uefi(tree);
    report_devices(tree);
}

} // namespace

uint32_t probe_hash(const void* data, uint32_t size)
{
    constexpr uint32_t FNV_OFFSET = 0x811c9dc5, FNV_PRIME = 0x01000193;
    const uint8_t* const bytes = static_cast<const uint8_t*>(data);
    uint32_t h = FNV_OFFSET;
    for (uint32_t i = 0; i < size; i += 4) {
        uint32_t word = 0;
        if (size - i >= 4 && (reinterpret_cast<uintptr_t>(bytes + i) & 3) == 0)
            word = *reinterpret_cast<const uint32_t*>(bytes + i);
        else
            for (uint32_t k = 0; k < 4 && i + k < size; ++k)
                word |= uint32_t(bytes[i + k]) << 8 * k;
        h = (h ^ word) * FNV_PRIME;
    }
    return h;
}

extern "C" uint32_t probe_main(const entry_state* s, const uint32_t* base)
{
    const bool intact =
        probe_hash(base + CHECKED_FROM / 4, probe_size - CHECKED_FROM) == probe_checksum;
    report_line()
        .text("probe: r0=").hex(s->r0)
        .text(" r1=").hex(s->r1)
        .text(" r2=").hex(s->r2)
        .text(" cpsr=").hex(s->cpsr)
        .text(" sctlr=").hex(read_sctlr())
        .text(" midr=").hex(read_midr())
        .text(" base=").hex(reinterpret_cast<uintptr_t>(base))
        .text(" size=").hex(probe_size)
        .text(" sum=").text(intact ? "ok" : "bad")
        .emit();
    if ((s->cpsr & MODE_MASK) == MODE_HYP)
        report_hyp();
    report_tree(reinterpret_cast<const void*>(s->r2));
    report_section_table(reinterpret_cast<uintptr_t>(base));
    if (has_v5_protection_unit(read_midr()))
        report_protection_unit();
    return intact ? 0 : 3;
}
