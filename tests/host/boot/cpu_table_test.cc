// Row selection in the processor table, from the very rows the boot core's
// assembly is built from (boot/cpu_cache_ops.def): the first row whose
// (MIDR XOR id) AND mask is 0 wins.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string>

namespace {

struct cpu_row {
    uint32_t id, mask;
    const char* enable;
    const char* disable;
    const char* clean;
};

#define CPU_ROW(id, mask, enable, disable, clean) {id, mask, #enable, #disable, #clean},
constexpr cpu_row cpu_cache_ops[] = {
#include "boot/cpu_cache_ops.def"
};
#undef CPU_ROW

constexpr unsigned ROWS = sizeof cpu_cache_ops / sizeof cpu_cache_ops[0];

// The 1-based number of the row that find_cpu_cache_op would select; 0 if
// the walk ran past the table.
unsigned select_row(uint32_t midr)
{
    for (unsigned n = 0; n < ROWS; ++n)
        if (((midr ^ cpu_cache_ops[n].id) & cpu_cache_ops[n].mask) == 0)
            return n + 1;
    return 0;
}

TEST(CpuTable, HasNineteenRowsEndingInACatchAll)
{
    ASSERT_EQ(ROWS, 19u);
    EXPECT_EQ(cpu_cache_ops[ROWS - 1].id, 0u);
    EXPECT_EQ(cpu_cache_ops[ROWS - 1].mask, 0u);
    for (unsigned n = 0; n < ROWS; ++n)
        EXPECT_EQ(cpu_cache_ops[n].id & ~cpu_cache_ops[n].mask, 0u) << "row " << n + 1 << ": id bits outside its mask";
}

// One MIDR per row, with the routines that row's slots run.
struct row_case {
    uint32_t midr;
    unsigned row;
    const char* enable;
    const char* disable;
    const char* clean;
};

constexpr row_case ONE_PER_ROW[] = {
    {0x41560610, 1, "return", "return", "return"},
    {0x41007100, 2, "return", "return", "return"},
    {0x41807200, 3, "mmu_cache_enable_v4", "mmu_cache_disable_v4", "return"},
    {0x41807400, 4, "mpu_cache_enable_unified", "mpu_cache_disable_unified", "mpu_cache_clean_unified"},
    {0x41059461, 5, "mpu_cache_enable_split", "mpu_cache_disable_split", "mpu_cache_clean_split"},
    {0x41069265, 6, "mmu_cache_enable_v4", "mmu_cache_disable_v4", "cache_clean_test"},
    {0x41007700, 7, "return", "return", "return"},
    {0x4401a11b, 8, "mmu_cache_enable_v4", "mmu_cache_disable_v4", "cache_clean_evict"},
    {0x6901b119, 9, "mmu_cache_enable_v4", "mmu_cache_disable_v4", "cache_clean_evict"},
    {0x56056930, 10, "mmu_cache_enable_v4", "mmu_cache_disable_v4", "cache_clean_evict"},
    {0x56158010, 11, "mmu_cache_enable_v4", "mmu_cache_disable_v4", "cache_clean_test"},
    {0x56251310, 12, "mmu_cache_enable_v4", "mmu_cache_disable_v4", "cache_clean_test"},
    {0x66015261, 13, "mmu_cache_enable_v4_inval", "mmu_cache_disable_v4", "cache_clean_whole"},
    {0x54029252, 14, "mmu_cache_enable_v4", "mmu_cache_disable_v4", "cache_clean_evict"},
    {0x69054117, 15, "mmu_cache_enable_v4", "mmu_cache_disable_v4", "cache_clean_evict"},
    {0x4106a262, 16, "mmu_cache_enable_v4", "mmu_cache_disable_v4", "cache_clean_test"},
    {0x4117b363, 17, "mmu_cache_enable_v6", "mmu_cache_disable_v4", "cache_clean_v6"},
    {0x410fc0f0, 18, "mmu_cache_enable_v7", "mmu_cache_disable_v7", "cache_clean_v7"},
    {0x00000000, 19, "return", "return", "return"},
};

TEST(CpuTable, EachRowHasItsRoutines)
{
    for (const row_case& c : ONE_PER_ROW) {
        SCOPED_TRACE(testing::Message() << "MIDR 0x" << std::hex << c.midr);
        const unsigned row = select_row(c.midr);
        ASSERT_EQ(row, c.row);
        EXPECT_EQ(std::string(cpu_cache_ops[row - 1].enable), c.enable);
        EXPECT_EQ(std::string(cpu_cache_ops[row - 1].disable), c.disable);
        EXPECT_EQ(std::string(cpu_cache_ops[row - 1].clean), c.clean);
    }
}

struct midr_case {
    uint32_t midr;
    unsigned row;
};

// The table's edge cases: masks that ignore variant and revision, exact
// ranges, rows that take a value before a broader later row would.
constexpr midr_case EDGES[] = {
    // ARM926 with any variant and revision; architecture 5 in place of 6 is row 15.
    {0x41069260, 6}, {0x41f6926f, 6}, {0x41569265, 6},
    {0x41059260, 15}, {0x41f5926f, 15},
    // Row 8 takes exactly 0x4401a100..0x4401a11f; the next value leaves the caches alone.
    {0x4401a100, 8}, {0x4401a11f, 8}, {0x4401a120, 19}, {0x4401a0ff, 19},
    // Part numbers 0x7xxx that rows 1 to 6 do not take: row 7, whatever the architecture.
    {0x41047200, 7}, {0x410f7000, 7}, {0x69057000, 7}, {0x54027000, 7}, {0x560f7000, 7},
    // Architecture 0xF is row 18 unless rows 1, 4, 5, 7 or 13 take it first.
    {0x410f0000, 1}, {0x410f7400, 4}, {0x410f9400, 5}, {0x660f5261, 13}, {0x410fc0f0, 18},
    {0xffffffff, 18},
    // Row 13 tests only bit 16 of the architecture field.
    {0x66035261, 13}, {0x660e5261, 19},
};

// The cores QEMU emulates, by the MIDR each reports.
constexpr midr_case QEMU_CORES[] = {
    {0x414fc0f0, 18}, {0x410fc075, 18}, {0x410fc090, 18}, {0x410fc080, 18},  // Cortex-A15, A7, A9, A8
    {0x411fc153, 18},                                                      // Cortex-R5
    {0x410fb022, 18}, {0x410fb767, 18},                                    // ARM11MPCore, ARM1176
    {0x4117b363, 17}, {0x4107b362, 17},                                    // ARM1136 r1, r2
    {0x41069265, 6}, {0x4106a262, 16}, {0x41059461, 5},                    // ARM926, ARM1026, ARM946
    {0x69052100, 15}, {0x69052d00, 15}, {0x69054110, 15}, {0x69054117, 15},  // PXA250, PXA255, PXA270
    {0x4401a11b, 8}, {0x6901b119, 9}, {0x54029252, 14},                    // SA-1100, SA-1110, TI925T
};

TEST(CpuTable, EdgeCasesSelectTheirRows)
{
    for (const midr_case& c : EDGES)
        EXPECT_EQ(select_row(c.midr), c.row) << "MIDR 0x" << std::hex << c.midr;
}

TEST(CpuTable, QemuCoresSelectTheirRows)
{
    for (const midr_case& c : QEMU_CORES)
        EXPECT_EQ(select_row(c.midr), c.row) << "MIDR 0x" << std::hex << c.midr;
}

TEST(CpuTable, EveryMidrEndsInsideTheTable)
{
    // A spread of values over all 32 bits: every one stops at row 19 at the latest.
    uint32_t midr = 0;
    for (unsigned i = 0; i < (1u << 20); ++i, midr = midr * 1664525u + 1013904223u)
        ASSERT_NE(select_row(midr), 0u) << "MIDR 0x" << std::hex << midr;
}

} // namespace
