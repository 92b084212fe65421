#include "efi/cpu_state.h"

#include "boot/modes_and_figures.h"
#include "efi/console.h"
#include "efi/cpu_registers.h"
#include "efi/guids.h"
#include "efi/services.h"

cpu_state_record* cpu_state_table = nullptr;

namespace {

bool in_hyp_mode(uint32_t cpsr) { return (cpsr & MODE_MASK) == MODE_HYP; }

uint32_t read_control(uint32_t cpsr) { return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr(); }

// The VMSA field of ID_MMFR0 as the signed number it is.
int32_t vmsa_support(uint32_t id_mmfr0)
{
    // In four bits, 8 to 15 stand for negative numbers: 0xF becomes -1 and is refused, where an
    // unsigned 15 would pass the test against 5.
    const int32_t field = int32_t(id_mmfr0 & cpu::id_mmfr0_vmsa_mask);
    return field >= 8 ? field - 16 : field;
}

}  // namespace

EFI_STATUS record_entry_cpu_state()
{
    const uint32_t cpsr = read_cpsr();
    const uint32_t control = read_control(cpsr);
    log_message(LOG_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
                (control & cpu::sctlr_m) != 0 ? "en" : "dis");

    cpu_state_record* record;
    EFI_STATUS status = allocate_pool(EfiLoaderData, sizeof *record, &record);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: allocate_pool() failed\n");
        return status;
    }
    record->entry_cpsr = cpsr;
    record->entry_sctlr = control;
    status = boot_services()->InstallConfigurationTable(&CPU_STATE_TABLE_GUID, record);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: install_configuration_table() failed\n");
        free_pool(record);
        return status;
    }
    cpu_state_table = record;

    // Unconditional: the kernel runs with long descriptors.
    if (vmsa_support(read_id_mmfr0()) < cpu::vmsa_lpae) {
        log_message(LOG_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
        // Installing null under the GUID removes the table. It comes before the free, so that the
        // firmware's list never points at freed pool.
        boot_services()->InstallConfigurationTable(&CPU_STATE_TABLE_GUID, nullptr);
        free_pool(record);
        cpu_state_table = nullptr;
        return EFI_UNSUPPORTED;
    }
    return EFI_SUCCESS;
}

// Runs after ExitBootServices, so it only fills memory allocated earlier.
void record_exit_cpu_state()
{
    const uint32_t cpsr = read_cpsr();
    cpu_state_table->exit_cpsr = cpsr;
    cpu_state_table->exit_sctlr = read_control(cpsr);
}
