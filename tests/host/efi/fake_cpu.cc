/*
 * Register reads return the fields of one shared struct that a test can change, and the hand-off
 * stores its arguments and jumps back into run_to_handoff, which must be running.
 */
#include "tests/host/efi/fake_cpu.h"

#include <cstdio>
#include <cstdlib>

#include "efi/boot_core.h"
#include "efi/cpu_registers.h"
#include "efi/entry.h"

namespace fake {

cpu_registers cpu;

namespace detail {
std::jmp_buf* handoff_return = nullptr;
handoff_record last_handoff;
}  // namespace detail

road_result run_uefi_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table)
{
    return run_to_handoff([&] { return uefi_entry(image_handle, system_table); });
}

}  // namespace fake

uint32_t read_cpsr() { return fake::cpu.cpsr; }
uint32_t read_sctlr() { return fake::cpu.sctlr; }
uint32_t read_hsctlr() { return fake::cpu.hsctlr; }
uint32_t read_id_mmfr0() { return fake::cpu.id_mmfr0; }

extern "C" void handoff_to_boot_core(uint32_t destination, uint32_t tree, uint32_t tree_size)
{
    if (fake::detail::handoff_return == nullptr) {
        std::fprintf(stderr, "fake: the hand-off was reached outside fake::run_to_handoff\n");
        std::abort();
    }
    // Stored before the jump, because longjmp does not return here and the runner reads the record
    // afterwards.
    fake::detail::last_handoff = {true, destination, tree, tree_size};
    std::longjmp(*fake::detail::handoff_return, 1);
}
