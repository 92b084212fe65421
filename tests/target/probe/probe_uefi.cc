// Lines (each "probe: uefi ..."):
//   bootargs=[TEXT]                         the command line in "/chosen"
//   systab=ADDR sig=ok|bad tables=N         the system table and its table count
//   mmap=ok|bad start=.. size=.. desc=.. ver=..   "/chosen" against the memory-map table
//   runtime phys=.. pages=.. virt=..        each runtime descriptor, in map order
//   cpu entry=CPSR,SCTLR exit=CPSR,SCTLR    the processor state record
//   table NAME=ADDR                         each configuration table the probe knows
//   memreserve=SIZE,COUNT,NEXT              the reservation entry
//   framebuffer base=HIGH:LOW size=.. width=.. height=.. depth=.. line=..
//       red=SIZE@POS green=.. blue=.. reserved=.. count=.. flags=.. rest=zero|set
//       map=TYPE|none                       the framebuffer description; rest is
//                                           every byte the record does not name, map
//                                           the type of the map region that holds
//                                           the framebuffer
//   initrd base=.. size=.. sum=..           the initial RAM disk's location table and
//                                           the probe's hash of the bytes it names
//   random-seed size=N                      the random seed table, its seed in bytes lines
//   tpm-log version=N size=.. final-events-bytes=..
//                                           the TPM event log table, its log in bytes lines
//   final-events count=N size=..            the firmware's final-events table, whole
//                                           (header and the entries the log's header
//                                           sizes), in bytes lines
//   bytes NAME +OFFSET HEX                  a block's bytes, 64 a line, at most 64 KiB
// After SetVirtualAddressMap the system table's own pointers are virtual; the
// probe runs with the MMU off and follows them back through the runtime
// descriptors of the published map.
#include "tests/target/probe/probe_uefi.h"

#include <stdint.h>

#include "efi/chosen.h"
#include "efi/cpu_state.h"
#include "efi/entry.h"
#include "efi/firmware.h"
#include "efi/framebuffer_info.h"
#include "efi/event_log_entries.h"
#include "efi/guids.h"
#include "efi/initrd.h"
#include "efi/memory.h"
#include "efi/random_seed.h"
#include "efi/tpm_event_log.h"
#include "lib/fdt/libfdt.h"
#include "lib/string.h"
#include "tests/target/probe/probe_hash.h"
#include "tests/target/semihost.h"

namespace {

// A "/chosen" property of 4 or 8 bytes as a number (the low word of 8).
bool chosen_value(const void* tree, int chosen, const char* name, uint32_t* value)
{
    int len = 0;
    const uint8_t* p = static_cast<const uint8_t*>(fdt_getprop(tree, chosen, name, &len));
    if (p == nullptr || (len != 4 && len != 8))
        return false;
    *value = fdt32_ld(p + len - 4);
    return true;
}

struct mmap_view {
    uint32_t start = 0, size = 0, desc_size = 0, desc_ver = 0;

    const EFI_MEMORY_DESCRIPTOR* at(uint32_t offset) const
    {
        return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(uintptr_t(start + offset));
    }

    // The physical address behind a pointer the firmware may have made virtual.
    uint32_t physical(uint32_t address) const
    {
        for (uint32_t offset = 0; desc_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && offset < size; offset += desc_size) {
            const EFI_MEMORY_DESCRIPTOR* d = at(offset);
            const uint64_t bytes = d->NumberOfPages * EFI_PAGE_SIZE;
            if ((d->Attribute & EFI_MEMORY_RUNTIME) && address >= d->VirtualStart &&
                address - d->VirtualStart < bytes)
                return uint32_t(d->PhysicalStart + (address - d->VirtualStart));
        }
        return address;
    }

    // The descriptor that holds the whole of [high:low, + size), or null.
    const EFI_MEMORY_DESCRIPTOR* holding(uint32_t high, uint32_t low, uint32_t bytes) const
    {
        const uint64_t first = uint64_t(high) << 32 | low;
        for (uint32_t offset = 0; desc_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && offset < size; offset += desc_size) {
            const EFI_MEMORY_DESCRIPTOR* d = at(offset);
            if (first >= d->PhysicalStart && first + bytes <= d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE)
                return d;
        }
        return nullptr;
    }
};

bool same_guid(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

// The name of a table the probe knows, or null. (A chain of tests, not a
// table of pointers: the probe runs where no relocation fixes those up.)
const char* table_name(const EFI_GUID& g)
{
    if (same_guid(g, MEMORY_MAP_TABLE_GUID))
        return "memory-map";
    if (same_guid(g, CPU_STATE_TABLE_GUID))
        return "cpu-state";
    if (same_guid(g, MEMRESERVE_TABLE_GUID))
        return "memreserve";
    if (same_guid(g, FRAMEBUFFER_INFO_TABLE_GUID))
        return "framebuffer";
    if (same_guid(g, TPM_EVENT_LOG_TABLE_GUID))
        return "tpm-log";
    if (same_guid(g, RANDOM_SEED_TABLE_GUID))
        return "random-seed";
    if (same_guid(g, EFI_TCG2_FINAL_EVENTS_TABLE_GUID))
        return "final-events";
    if (same_guid(g, MORVA_EFI_INITRD_MEDIA_GUID))
        return "initrd";
    if (same_guid(g, EFI_DTB_TABLE_GUID))
        return "dtb";
    if (same_guid(g, EFI_RT_PROPERTIES_TABLE_GUID))
        return "rt-properties";
    return nullptr;
}

// The table at address, as the record that the GUID names, when it does.
template <typename T>
void take_table(const EFI_GUID& guid, const EFI_GUID& wanted, uint32_t address, const T*& record)
{
    if (same_guid(guid, wanted))
        record = reinterpret_cast<const T*>(uintptr_t(address));
}

void report_bootargs(const void* tree, int chosen)
{
    int len = 0;
    const char* args = static_cast<const char*>(fdt_getprop(tree, chosen, chosen_bootargs, &len));
    semihost_write("probe: uefi bootargs=[");
    if (args != nullptr && len > 0 && args[len - 1] == 0)
        semihost_write(args);
    semihost_write("]\n");
}

void report_runtime(const mmap_view& map)
{
    for (uint32_t offset = 0; map.desc_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && offset < map.size;
         offset += map.desc_size) {
        const EFI_MEMORY_DESCRIPTOR* d = map.at(offset);
        if ((d->Attribute & EFI_MEMORY_RUNTIME) == 0)
            continue;
        report_line()
            .text("probe: uefi runtime phys=").hex(uint32_t(d->PhysicalStart))
            .text(" pages=").hex(uint32_t(d->NumberOfPages))
            .text(" virt=").hex(uint32_t(d->VirtualStart >> 32)).hex(uint32_t(d->VirtualStart))
            .emit();
    }
}

report_line& colour_field(report_line& line, const char* name, uint8_t size, uint8_t position)
{
    return line.text(" ").text(name).text("=").dec(size).text("@").dec(position);
}

void report_framebuffer(const framebuffer_info& fb, const mmap_view& map)
{
    // The bytes that no field names (the type code is one, though not shown):
    // a copy with every named field cleared must be all zero.
    framebuffer_info rest = fb;
    rest.type_code = 0;
    rest.width = rest.height = rest.depth = rest.line_length = rest.count = 0;
    rest.base_low = rest.size = rest.flags = rest.base_high = 0;
    rest.red_size = rest.red_pos = rest.green_size = rest.green_pos = 0;
    rest.blue_size = rest.blue_pos = rest.reserved_size = rest.reserved_pos = 0;
    const framebuffer_info zero{};
    const bool rest_zero = memcmp(&rest, &zero, sizeof rest) == 0;

    report_line line;
    line.text("probe: uefi framebuffer base=").hex(fb.base_high).text(":").hex(fb.base_low)
        .text(" size=").hex(fb.size)
        .text(" width=").dec(fb.width).text(" height=").dec(fb.height)
        .text(" depth=").dec(fb.depth).text(" line=").dec(fb.line_length);
    colour_field(line, "red", fb.red_size, fb.red_pos);
    colour_field(line, "green", fb.green_size, fb.green_pos);
    colour_field(line, "blue", fb.blue_size, fb.blue_pos);
    colour_field(line, "reserved", fb.reserved_size, fb.reserved_pos);
    line.text(" count=").dec(fb.count).text(" flags=").hex(fb.flags)
        .text(" rest=").text(rest_zero ? "zero" : "set");
    const EFI_MEMORY_DESCRIPTOR* region = map.holding(fb.base_high, fb.base_low, fb.size);
    line.text(" map=");
    if (region != nullptr)
        line.dec(region->Type);
    else
        line.text("none");
    line.emit();
}

// Blocks are reported whole up to this size, which no table of a test run
// reaches; a longer one is cut there, and its reader finds it short.
constexpr uint32_t BYTES_LIMIT = 0x10000;
constexpr uint32_t BYTES_PER_LINE = 64;

void report_bytes(const char* name, const uint8_t* data, uint32_t size)
{
    const uint32_t shown = size < BYTES_LIMIT ? size : BYTES_LIMIT;
    for (uint32_t offset = 0; offset < shown; offset += BYTES_PER_LINE) {
        report_line line;
        line.text("probe: uefi bytes ").text(name).text(" +").hex(offset).text(" ");
        for (uint32_t i = offset; i < shown && i < offset + BYTES_PER_LINE; ++i)
            line.hex(data[i], 2);
        line.emit();
    }
}

void report_initrd(const initrd_location_table& initrd)
{
    report_line()
        .text("probe: uefi initrd base=").hex(initrd.base).text(" size=").hex(initrd.size)
        .text(" sum=").hex(probe_hash(reinterpret_cast<const void*>(uintptr_t(initrd.base)), initrd.size))
        .emit();
}

void report_random_seed(const random_seed_table& seed)
{
    report_line().text("probe: uefi random-seed size=").dec(seed.size).emit();
    report_bytes("random-seed", seed.seed, seed.size);
}

void report_tpm_log(const tpm_event_log_table& log)
{
    report_line()
        .text("probe: uefi tpm-log version=").dec(log.version).text(" size=").hex(log.size)
        .text(" final-events-bytes=").hex(log.final_events_bytes)
        .emit();
    report_bytes("tpm-log", log.log, log.size);
}

// The entries are sized as the copied log's header describes them: without
// a crypto-agile header only the table's own header is shown.
void report_final_events(const EFI_TCG2_FINAL_EVENTS_TABLE& table, const tpm_event_log_table* log)
{
    uint32_t size = sizeof table;
    if (log != nullptr && log->version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 && log->size != 0)
        size += final_events_size(&table, log->log);
    report_line()
        .text("probe: uefi final-events count=").dec(uint32_t(table.NumberOfEvents)).text(" size=").hex(size)
        .emit();
    report_bytes("final-events", reinterpret_cast<const uint8_t*>(&table), size);
}

uint32_t read_ttbcr()
{
    uint32_t v;
    asm volatile("mrc p15, 0, %0, c2, c0, 2" : "=r"(v));
    return v;
}

}  // namespace

void report_uefi(const void* tree)
{
    const int chosen = fdt_path_offset(tree, "/chosen");
    uint32_t systab_address;
    if (chosen < 0 || !chosen_value(tree, chosen, chosen_system_table, &systab_address))
        return;
    report_bootargs(tree, chosen);

    mmap_view map;
    const bool placed = chosen_value(tree, chosen, chosen_mmap_start, &map.start) &&
                        chosen_value(tree, chosen, chosen_mmap_size, &map.size) &&
                        chosen_value(tree, chosen, chosen_mmap_desc_size, &map.desc_size) &&
                        chosen_value(tree, chosen, chosen_mmap_desc_ver, &map.desc_ver);

    const auto* systab = reinterpret_cast<const EFI_SYSTEM_TABLE*>(uintptr_t(systab_address));
    const bool signed_ok = systab->Hdr.Signature == EFI_SYSTEM_TABLE_SIGNATURE;
    report_line()
        .text("probe: uefi systab=").hex(systab_address)
        .text(" sig=").text(signed_ok ? "ok" : "bad")
        .text(" tables=").dec(systab->NumberOfTableEntries)
        .text(" ttbcr=").hex(read_ttbcr())
        .emit();
    if (!signed_ok || !placed)
        return;

    const auto* tables = reinterpret_cast<const EFI_CONFIGURATION_TABLE*>(
        uintptr_t(map.physical(uint32_t(uintptr_t(systab->ConfigurationTable)))));
    const memory_map_block* block = nullptr;
    const cpu_state_record* cpu = nullptr;
    const memreserve_entry* reserve = nullptr;
    const framebuffer_info* framebuffer = nullptr;
    const initrd_location_table* initrd = nullptr;
    const random_seed_table* seed = nullptr;
    const tpm_event_log_table* tpm_log = nullptr;
    const EFI_TCG2_FINAL_EVENTS_TABLE* final_events = nullptr;
    for (UINTN i = 0; i < systab->NumberOfTableEntries; ++i) {
        const EFI_GUID& guid = tables[i].VendorGuid;
        const uint32_t table = map.physical(uint32_t(uintptr_t(tables[i].VendorTable)));
        if (const char* name = table_name(guid))
            report_line().text("probe: uefi table ").text(name).text("=").hex(table).emit();
        take_table(guid, MEMORY_MAP_TABLE_GUID, table, block);
        take_table(guid, CPU_STATE_TABLE_GUID, table, cpu);
        take_table(guid, MEMRESERVE_TABLE_GUID, table, reserve);
        take_table(guid, FRAMEBUFFER_INFO_TABLE_GUID, table, framebuffer);
        take_table(guid, MORVA_EFI_INITRD_MEDIA_GUID, table, initrd);
        take_table(guid, RANDOM_SEED_TABLE_GUID, table, seed);
        take_table(guid, TPM_EVENT_LOG_TABLE_GUID, table, tpm_log);
        take_table(guid, EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table, final_events);
    }

    // "/chosen" must describe the published table.
    const bool same = block != nullptr && uint32_t(uintptr_t(block)) + sizeof *block == map.start &&
                      block->map_size == map.size && block->desc_size == map.desc_size &&
                      block->desc_ver == map.desc_ver;
    report_line()
        .text("probe: uefi mmap=").text(same ? "ok" : "bad")
        .text(" start=").hex(map.start).text(" size=").hex(map.size)
        .text(" desc=").hex(map.desc_size).text(" ver=").hex(map.desc_ver)
        .emit();
    report_runtime(map);
    if (cpu != nullptr)
        report_line()
            .text("probe: uefi cpu entry=").hex(cpu->entry_cpsr).text(",").hex(cpu->entry_sctlr)
            .text(" exit=").hex(cpu->exit_cpsr).text(",").hex(cpu->exit_sctlr)
            .emit();
    if (reserve != nullptr)
        report_line()
            .text("probe: uefi memreserve=").hex(reserve->size).text(",").hex(reserve->count)
            .text(",").hex(uint32_t(reserve->next))
            .emit();
    if (framebuffer != nullptr)
        report_framebuffer(*framebuffer, map);
    if (initrd != nullptr)
        report_initrd(*initrd);
    if (seed != nullptr)
        report_random_seed(*seed);
    if (tpm_log != nullptr)
        report_tpm_log(*tpm_log);
    if (final_events != nullptr)
        report_final_events(*final_events, tpm_log);
}
