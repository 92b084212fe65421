// The processor registers that the stub reads. On the target they are read
// directly; the host tests serve them from values they choose.
#pragma once

#include <stdint.h>

namespace cpu {
constexpr uint32_t sctlr_m = 1;              // MMU on (SCTLR and HSCTLR alike)
constexpr uint32_t id_mmfr0_vmsa_mask = 0xf;  // VMSA support, a signed 4-bit field
constexpr int32_t vmsa_lpae = 5;             // long descriptors (LPAE) from this value on
}  // namespace cpu

uint32_t read_cpsr();
uint32_t read_sctlr();
uint32_t read_hsctlr();  // HYP mode only
uint32_t read_id_mmfr0();
