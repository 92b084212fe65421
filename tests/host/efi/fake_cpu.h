// The processor as the stub's host tests present it: the registers it reads,
// and the boot core's hand-off entry, which records its arguments and returns
// to the test through the road runner.
#pragma once

#include <stdint.h>

#include <csetjmp>

#include "efi/firmware.h"

namespace fake {

// Registers as edk2 leaves them on a Cortex-A15 unless a test says otherwise.
struct cpu_registers {
    uint32_t cpsr = 0x600001d3;     // SVC
    uint32_t sctlr = 0x00c5187d;    // MMU and caches on
    uint32_t hsctlr = 0;
    uint32_t id_mmfr0 = 0x10201105;  // VMSA 5: long descriptors
};
extern cpu_registers cpu;

// What the hand-off received, when it was reached.
struct handoff_record {
    bool reached = false;
    uint32_t destination = 0, tree = 0, tree_size = 0;
};

// Runs the EFI entry to its end: the firmware's status when it returns, or
// the hand-off's arguments when it hands over (status then EFI_SUCCESS).
struct road_result {
    EFI_STATUS status;
    handoff_record handoff;
};
road_result run_uefi_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table);

namespace detail {
extern std::jmp_buf* handoff_return;
extern handoff_record last_handoff;
}  // namespace detail

// Runs any routine that ends in the hand-off (finish_boot and its callers).
// setjmp runs here, in the frame that stays alive while the routine runs; the
// hand-off returns to it.
template <typename F>
road_result run_to_handoff(F body)
{
    std::jmp_buf back;
    detail::handoff_return = &back;
    detail::last_handoff = {};
    if (setjmp(back) != 0) {
        detail::handoff_return = nullptr;
        return {EFI_SUCCESS, detail::last_handoff};
    }
    EFI_STATUS status = body();
    detail::handoff_return = nullptr;
    return {status, {}};
}

}  // namespace fake
