// The processor state record: the mode line, the values recorded at entry
// and exit, the LPAE refusal and what each failure leaves installed.
#include <string>

#include "efi/cpu_state.h"
#include "efi/guids.h"
#include "tests/host/efi/firmware_test.h"

namespace {

using cpu_state_test = firmware_test;

// Each row runs entry and exit once and checks that the record keeps the two sets of values apart.
TEST_F(cpu_state_test, ModesAndControlRegisters)
{
    // The low five bits of cpsr give the mode: 0x1a is HYP, and the other values here, 0x13 and
    // 0x1f, are reported as SVC. HYP rows take the control register from hsctlr, the others from
    // sctlr. Bit 0 of that register is the MMU switch, so 0x1005 reads as enabled and 0x30c50830
    // as disabled.
    const struct {
        uint32_t cpsr, sctlr, hsctlr;
        const char* line;
        uint32_t recorded;
    } rows[] = {
        {0x600001d3, 0x00c5187d, 0, "EFI stub: Entering in SVC mode with MMU enabled\n", 0x00c5187d},
        {0x600001da, 0x00c5187d, 0x30c50830, "EFI stub: Entering in HYP mode with MMU disabled\n", 0x30c50830},
        {0x600001da, 0x00c50878, 0x1005, "EFI stub: Entering in HYP mode with MMU enabled\n", 0x1005},
        {0x0000001f, 0x00c50878, 0x1005, "EFI stub: Entering in SVC mode with MMU disabled\n", 0x00c50878},
    };
    for (const auto& row : rows) {
        fake::cpu.cpsr = row.cpsr;
        fake::cpu.sctlr = row.sctlr;
        fake::cpu.hsctlr = row.hsctlr;
        fw.clear_console();
        ASSERT_EQ(record_entry_cpu_state(), EFI_SUCCESS);
        EXPECT_EQ(console_text(), row.line);
        ASSERT_NE(cpu_state_table, nullptr);
        // The installed table is the pool block itself and not a copy, so values written at exit
        // are visible through the configuration table.
        EXPECT_EQ(fw.configuration_table(CPU_STATE_TABLE_GUID), cpu_state_table);
        EXPECT_EQ(fw.pool().at(uintptr_t(cpu_state_table)).type, EfiLoaderData);
        EXPECT_EQ(fw.pool().at(uintptr_t(cpu_state_table)).size, 16u);
        EXPECT_EQ(cpu_state_table->entry_cpsr, row.cpsr);
        EXPECT_EQ(cpu_state_table->entry_sctlr, row.recorded);

        // Bit 7 lies outside the mode bits, so the exit still picks the same control register as
        // the entry did.
        fake::cpu.cpsr ^= 0x80;  // the exit sees the registers as they are then
        // Both control registers flip bit 0, so the exit value is the recorded one with that bit
        // changed, whichever register the mode selects.
        fake::cpu.sctlr ^= 1;
        fake::cpu.hsctlr ^= 1;
        record_exit_cpu_state();
        EXPECT_EQ(cpu_state_table->entry_cpsr, row.cpsr);
        EXPECT_EQ(cpu_state_table->exit_cpsr, row.cpsr ^ 0x80);
        EXPECT_EQ(cpu_state_table->exit_sctlr, row.recorded ^ 1);
        // Every row allocates its own table, so this one is released first.
        free_pool(cpu_state_table);
    }
    fw.hand_over_memory();  // the table stays installed
}

// The VMSA field is signed: only 5, 6 and 7 pass.
TEST_F(cpu_state_test, LpaeCheck)
{
    // The field is the low four bits of id_mmfr0. Read as signed, 8 to 15 stand for -8 to -1 and
    // so fall below 5.
    for (uint32_t field = 0; field < 16; ++field) {
        fake::cpu.id_mmfr0 = 0x10201100 | field;
        fw.clear_console();
        const bool passes = field >= 5 && field <= 7;
        EXPECT_EQ(record_entry_cpu_state(), passes ? EFI_SUCCESS : EFI_UNSUPPORTED) << field;
        if (passes) {
            EXPECT_EQ(fw.configuration_table(CPU_STATE_TABLE_GUID), cpu_state_table);
            free_pool(cpu_state_table);
            // Installing a null pointer removes the entry, so a later refusal can be checked for
            // leaving no table.
            fw.system_table()->BootServices->InstallConfigurationTable(&CPU_STATE_TABLE_GUID, nullptr);
            continue;
        }
        // The mode line comes first, so it appears even when the CPU is refused.
        EXPECT_EQ(console_text(), "EFI stub: Entering in SVC mode with MMU enabled\n"
                                  "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n");
        EXPECT_EQ(fw.configuration_table(CPU_STATE_TABLE_GUID), nullptr);
        // This has to hold at field 8 too, directly after the pass at 7.
        EXPECT_EQ(cpu_state_table, nullptr);
        EXPECT_TRUE(fw.pool().empty());
    }
}

TEST_F(cpu_state_test, Failures)
{
    fw.fail_call(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(record_entry_cpu_state(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console_text(), "EFI stub: Entering in SVC mode with MMU enabled\n"
                              "EFI stub: ERROR: allocate_pool() failed\n");
    fw.clear_console();
    // The allocation succeeds this time and only the installation fails, so the empty pool below
    // shows that the block was given back.
    fw.fail_call(fake::service::InstallConfigurationTable, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(record_entry_cpu_state(), EFI_DEVICE_ERROR);
    EXPECT_EQ(console_text(), "EFI stub: Entering in SVC mode with MMU enabled\n"
                              "EFI stub: ERROR: install_configuration_table() failed\n");
    EXPECT_TRUE(fw.pool().empty());
    EXPECT_EQ(fw.configuration_table(CPU_STATE_TABLE_GUID), nullptr);
    EXPECT_EQ(cpu_state_table, nullptr);
}

}  // namespace
