// A kernel of our own for the boot image's tests: it reports the state in
// which the image entered it, checks that its own bytes arrived intact, looks
// at the device tree in r2, and exits QEMU (0 when its bytes are intact).
// It runs on every core from ARMv4 on, at whatever address it was unpacked to.
#include <stdint.h>

#include "lib/fdt/libfdt.h"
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

// The build stores, in probe_checksum, this hash of every word of the probe
// behind the header and the entry state (the words the probe writes itself).
constexpr uint32_t CHECKED_FROM = 44;

uint32_t checksum(const uint32_t* words, uint32_t count)
{
    uint32_t h = 0x811c9dc5;
    for (uint32_t i = 0; i < count; ++i)
        h = (h ^ words[i]) * 0x01000193;
    return h;
}

uint32_t be32(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

void report_tree(const void* tree)
{
    report_line line;
    line.text("probe: dtb=");
    if (!tree || (reinterpret_cast<uintptr_t>(tree) & 3) || be32(tree) != 0xd00dfeed) {
        line.text("none").emit();
        return;
    }
    line.hex(be32(static_cast<const uint8_t*>(tree) + 4));
    if (fdt_check_header(tree) != 0) {
        line.text(" header=bad").emit();
        return;
    }
    int root = fdt_path_offset(tree, "/");
    int len;
    const void* ac = fdt_getprop(tree, root, "#address-cells", &len);
    uint32_t address_cells = ac && len >= 4 ? be32(ac) : 1;
    for (int node = fdt_next_node(tree, -1, nullptr); node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        const char* type = static_cast<const char*>(fdt_getprop(tree, node, "device_type", &len));
        if (!type || len != 7 || be32(type) != 0x6d656d6f)  // "memo"ry
            continue;
        const uint8_t* reg = static_cast<const uint8_t*>(fdt_getprop(tree, node, "reg", &len));
        if (reg && len >= int(4 * address_cells) && address_cells >= 1)
            line.text(" mem=").hex(be32(reg + 4 * (address_cells - 1)));
        break;
    }
    line.emit();
}

} // namespace

extern "C" uint32_t probe_main(const entry_state* s, const uint32_t* base)
{
    const bool intact =
        checksum(base + CHECKED_FROM / 4, (probe_size - CHECKED_FROM) / 4) == probe_checksum;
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
    report_tree(reinterpret_cast<const void*>(s->r2));
    return intact ? 0 : 3;
}
