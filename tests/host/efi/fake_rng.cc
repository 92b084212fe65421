/*
 * Serves random-number requests by matching the protocol table passed in against a list of live
 * devices, which the constructor joins and the destructor leaves. The matched device logs the
 * request, may refuse it, and otherwise hands out the next values of its own counter.
 */
#include "tests/host/efi/fake_rng.h"

#include <algorithm>
#include <cstring>

#include "efi/guids.h"
#include "tests/host/efi/fake_service.h"

namespace fake {

namespace {

// Pointers only, not owned; each is valid because a device can be neither copied nor moved.
std::vector<rng_device*> rng_devices;

}  // namespace

struct rng_services : service_entry {
    static EFI_STATUS EFIAPI GetRNG(EFI_RNG_PROTOCOL* self, const EFI_RNG_ALGORITHM* algorithm, UINTN length,
                                    UINT8* value)
    {
        return serve(service::GetRNG, args_of(self, algorithm, length, value), [&](firmware& fw) {
            auto it = std::find_if(rng_devices.begin(), rng_devices.end(),
                                   [self](rng_device* d) { return &d->protocol_ == self; });
            if (it == rng_devices.end() || (length != 0 && value == nullptr)) {
                fw.report("GetRNG without a device or a buffer");
                return EFI_INVALID_PARAMETER;
            }
            rng_device& d = **it;
            // Logged before the support check, so refused requests appear in requests() too.
            d.requests_.push_back(algorithm != nullptr ? *algorithm : EFI_GUID{});
            if (algorithm != nullptr && std::memcmp(algorithm, &EFI_RNG_ALGORITHM_RAW, sizeof *algorithm) == 0 &&
                !d.raw_supported)
                return EFI_UNSUPPORTED;
            for (UINTN i = 0; i < length; ++i) {
                // The counter is one byte and runs on across calls, so 255 is followed by 0.
                value[i] = d.next_++;
                d.delivered_.push_back(value[i]);
            }
            return EFI_SUCCESS;
        });
    }
};

rng_device::rng_device(firmware& fw)
{
    protocol_.GetRNG = rng_services::GetRNG;
    fw.install_protocol(fw.add_handle(), EFI_RNG_PROTOCOL_GUID, &protocol_);
    rng_devices.push_back(this);
}

rng_device::~rng_device() { rng_devices.erase(std::remove(rng_devices.begin(), rng_devices.end(), this), rng_devices.end()); }

}  // namespace fake
