#include "efi/random_seed.h"

#include "efi/console.h"
#include "efi/figures.h"
#include "efi/guids.h"
#include "efi/services.h"
#include "lib/string.h"

namespace {

constexpr CHAR16 random_seed_variable[] = u"RandomSeed";

// A sum of sizes that does not fit in 32 bits becomes the largest request,
// which no allocation grants.
uint32_t saturating_add(uint32_t a, uint32_t b) { return a > UINT32(0) - 1 - b ? UINT32(0) - 1 : a + b; }

void report_no_seed(const random_seed_table* earlier, const char* warning)
{
    log_message(warning);
    if (earlier != nullptr)
        log_message(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

// Reads the variable behind the seed gathered so far and deletes it.
// Returns the bytes counted: 0 when the read or the deletion failed (*status
// then holds the failure), and then the bytes read are zeroed where they
// lie. A read that reports more than the probe found is refused: it would
// lie past what was allocated for it.
uint32_t take_variable(uint8_t* destination, uint32_t probed, EFI_STATUS* status)
{
    UINTN size = probed;
    EFI_STATUS result =
        runtime_services()->GetVariable(random_seed_variable, &RANDOM_SEED_TABLE_GUID, nullptr, &size, destination);
    if (result == EFI_SUCCESS && size > probed)
        result = EFI_BUFFER_TOO_SMALL;
    if (result == EFI_SUCCESS)
        result = runtime_services()->SetVariable(random_seed_variable, &RANDOM_SEED_TABLE_GUID, 0, 0, nullptr);
    if (result == EFI_SUCCESS)
        return size;
    memset(destination, 0, probed);
    *status = result;
    return 0;
}

}  // namespace

EFI_STATUS install_random_seed_table()
{
    EFI_RNG_PROTOCOL* rng;
    EFI_STATUS status = locate_protocol(EFI_RNG_PROTOCOL_GUID, &rng);
    const bool rng_present = status == EFI_SUCCESS;

    // The probe's own status does not matter: the size it leaves does.
    UINTN probed = 0;
    runtime_services()->GetVariable(random_seed_variable, &RANDOM_SEED_TABLE_GUID, nullptr, &probed, nullptr);
    if (!rng_present && probed == 0)
        return status;

    auto* const earlier = static_cast<random_seed_table*>(find_configuration_table(RANDOM_SEED_TABLE_GUID));
    const uint32_t merged = earlier != nullptr && earlier->size <= earlier_seed_limit ? earlier->size : 0;

    uint32_t allocation = sizeof(random_seed_table) + (rng_present ? RNG_SEED_BYTES : 0);
    allocation = saturating_add(saturating_add(allocation, probed), merged);
    random_seed_table* table;
    status = allocate_pool(EfiACPIReclaimMemory, allocation, &table);
    if (status != EFI_SUCCESS) {
        report_no_seed(earlier, LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
        return status;
    }

    // The status of the step that failed last; a seed of no bytes is one
    // not found.
    EFI_STATUS failed = EFI_NOT_FOUND;
    uint32_t count = 0;
    if (rng_present) {
        status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, RNG_SEED_BYTES, table->seed);
        if (status == EFI_UNSUPPORTED)
            status = rng->GetRNG(rng, nullptr, RNG_SEED_BYTES, table->seed);
        if (status == EFI_SUCCESS)
            count = RNG_SEED_BYTES;
        else
            failed = status;
    }
    if (probed != 0)
        count += take_variable(table->seed + count, probed, &failed);

    if (count != 0) {
        if (merged != 0)
            memcpy(table->seed + count, earlier->seed, merged);
        table->size = count + merged;
        status = boot_services()->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, table);
        if (status == EFI_SUCCESS) {
            // The earlier seed has been taken over: it must not stay readable.
            if (merged != 0) {
                memset(earlier->seed, 0, merged);
                free_pool(earlier);
            }
            return EFI_SUCCESS;
        }
        failed = status;
    }
    memset(table, 0, allocation);
    free_pool(table);
    report_no_seed(earlier, LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    return failed;
}

EFI_STATUS rng_get_bytes(uint32_t size, uint8_t* buffer)
{
    EFI_RNG_PROTOCOL* rng;
    EFI_STATUS status = locate_protocol(EFI_RNG_PROTOCOL_GUID, &rng);
    if (status != EFI_SUCCESS)
        return status;
    return rng->GetRNG(rng, nullptr, size, buffer);
}
