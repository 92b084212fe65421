// How a service of the fake firmware is entered: the call is recorded with
// its arguments, an injected failure applies, or the body serves it. Shared
// by the files that serve the fake's services.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/host/efi/fake_firmware.h"

namespace fake {

template <typename T>
uint64_t as_arg(T value)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(value);
    else
        return static_cast<uint64_t>(value);
}

template <typename... A>
std::vector<uint64_t> args_of(A... values)
{
    return {as_arg(values)...};
}

struct service_entry {
    template <typename Body>
    static EFI_STATUS serve(service s, std::vector<uint64_t> args, Body body)
    {
        firmware& fw = active();
        EFI_STATUS status;
        if (!fw.enter(s, std::move(args), &status))
            status = body(fw);
        fw.leave(s);
        return status;
    }
};

// The device whose protocol table is self; null, and a problem, when the
// service was called with another table.
template <typename Device, typename Protocol>
Device* device_of(firmware& fw, const std::vector<std::unique_ptr<Device>>& devices, const Protocol* self,
                  const char* kind)
{
    for (const auto& d : devices)
        if (&d->protocol == self)
            return d.get();
    fw.report(std::string("a ") + kind + " service called without its own protocol table");
    return nullptr;
}

}  // namespace fake
