// The processor's state for the kernel: the program status and system
// control registers when the stub starts and just before the hand-off,
// published as a configuration table. The start also refuses processors
// without the large physical address extension that the kernel needs.
#pragma once

#include <stdint.h>

#include "efi/firmware.h"

struct cpu_state_record {
    UINT32 entry_cpsr;
    UINT32 entry_sctlr;  // HSCTLR when the stub runs in HYP mode
    UINT32 exit_cpsr;
    UINT32 exit_sctlr;
};
static_assert(sizeof(cpu_state_record) == 16);

// Null until record_entry_cpu_state has installed the record.
extern cpu_state_record* cpu_state_table;

EFI_STATUS record_entry_cpu_state();

// Only after record_entry_cpu_state succeeded.
void record_exit_cpu_state();
