// Seed material for the kernel, published as the configuration table under
// RANDOM_SEED_TABLE_GUID: bytes from the firmware's RNG, then those of the
// "RandomSeed" variable (deleted once read), then the seed of a table that
// an earlier loader installed under the same GUID.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/firmware.h"

// EfiACPIReclaimMemory pool; the allocation may run past the seed.
struct random_seed_table {
    UINT32 size;  // seed bytes that follow
    UINT8 seed[];
};
static_assert(offsetof(random_seed_table, seed) == 4);

constexpr uint32_t earlier_seed_limit = 512;  // an earlier table's seed is merged up to this size

// 0 when the table was installed (an earlier one it merged is then zeroed
// and freed); otherwise, when there is no source at all, the status of
// LocateProtocol (EFI_NOT_FOUND for an RNG of null interface), or the status
// of the step that failed last. Every failure leaves an earlier table in
// force.
EFI_STATUS install_random_seed_table();

// size bytes from the RNG's default algorithm; without an RNG the failed
// lookup's status (EFI_NOT_FOUND for an RNG of null interface).
EFI_STATUS rng_get_bytes(uint32_t size, uint8_t* buffer);
