// A fake EFI_RNG_PROTOCOL (made with firmware::add_part): GetRNG fills the
// buffer with a counting pattern; a device that lacks the raw algorithm
// refuses it with EFI_UNSUPPORTED. GetInfo is not served.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/efi/fake_firmware.h"

namespace fake {

class rng_device {
public:
    explicit rng_device(firmware& fw);
    ~rng_device();
    rng_device(const rng_device&) = delete;
    rng_device& operator=(const rng_device&) = delete;

    bool raw_supported = true;

    // The algorithm of each GetRNG call that reached the device (all zeros
    // for the default), and the bytes it delivered.
    const std::vector<EFI_GUID>& requests() const { return requests_; }
    const std::vector<uint8_t>& delivered() const { return delivered_; }

private:
    friend struct rng_services;

    EFI_RNG_PROTOCOL protocol_{};
    std::vector<EFI_GUID> requests_;
    std::vector<uint8_t> delivered_;
    uint8_t next_ = 1;
};

}  // namespace fake
