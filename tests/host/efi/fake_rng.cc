#include "tests/host/efi/fake_rng.h"

#include <algorithm>
#include <cstring>

#include "efi/guids.h"

namespace fake {

namespace {

std::vector<rng_device*> devices;

}  // namespace

struct rng_services {
    static EFI_STATUS EFIAPI GetRNG(EFI_RNG_PROTOCOL* self, const EFI_RNG_ALGORITHM* algorithm, UINTN length,
                                    UINT8* value)
    {
        return active().serve(service::GetRNG, args_of(self, algorithm, length, value), [&] {
            auto it = std::find_if(devices.begin(), devices.end(),
                                   [self](rng_device* d) { return &d->protocol_ == self; });
            if (it == devices.end() || (length != 0 && value == nullptr)) {
                active().report("GetRNG without a device or a buffer");
                return EFI_INVALID_PARAMETER;
            }
            rng_device& d = **it;
            d.requests_.push_back(algorithm != nullptr ? *algorithm : EFI_GUID{});
            if (algorithm != nullptr && std::memcmp(algorithm, &EFI_RNG_ALGORITHM_RAW, sizeof *algorithm) == 0 &&
                !d.raw_supported)
                return EFI_UNSUPPORTED;
            for (UINTN i = 0; i < length; ++i) {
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
    devices.push_back(this);
}

rng_device::~rng_device() { devices.erase(std::remove(devices.begin(), devices.end(), this), devices.end()); }

}  // namespace fake
