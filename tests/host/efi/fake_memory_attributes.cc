// The memory attribute protocol of the fake firmware, over attributes kept
// per 4 KiB page: Get reports a range whose pages agree, Set and Clear add
// and remove bits page by page.
#include "efi/guids.h"
#include "tests/host/efi/fake_service.h"

namespace fake {

namespace {

constexpr EFI_STATUS no_mapping = EFI_ERROR_BIT | 23;  // EFI_NO_MAPPING: the pages disagree

// A zero length is refused, so a range that passes has at least one page and Get has a first page
// to compare the others with. Base 0x1000 with length 0x1800 fails, as 0x800 bytes would be left
// over from the last whole page.
bool page_range(EFI_PHYSICAL_ADDRESS base, UINT64 length)
{
    return length != 0 && base % EFI_PAGE_SIZE == 0 && length % EFI_PAGE_SIZE == 0;
}

}  // namespace

// Set and Clear share change() and differ just in the function that turns a page's old bits into
// its new ones; Get walks the same pages without changing them.
struct memory_attribute_services : service_entry {
    static EFI_STATUS EFIAPI GetMemoryAttributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                                 UINT64 length, UINT64* attributes)
    {
        return serve(service::GetMemoryAttributes, args_of(self, base, length, attributes), [&](firmware& fw) {
            memory_attribute_device* d = device_of(fw, fw.devices_.memory_attributes, self, "memory attribute");
            if (d == nullptr || attributes == nullptr || !page_range(base, length))
                return EFI_INVALID_PARAMETER;
            // The first page gives the value that the rest must match. The output is written after
            // the whole walk, so a range with differing pages leaves the caller's variable as it
            // was.
            const uint64_t first = d->attributes_of(base);
            for (uint64_t page = base; page < base + length; page += EFI_PAGE_SIZE)
                if (d->attributes_of(page) != first)
                    return no_mapping;
            *attributes = first;
            return EFI_SUCCESS;
        });
    }
    static EFI_STATUS EFIAPI SetMemoryAttributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                                 UINT64 length, UINT64 attributes)
    {
        return serve(service::SetMemoryAttributes, args_of(self, base, length, attributes), [&](firmware& fw) {
            // Bits already set stay set: a page holding 0x1, given 0x2, ends with 0x3.
            return change(fw, self, base, length, [&](uint64_t a) { return a | attributes; });
        });
    }
    static EFI_STATUS EFIAPI ClearMemoryAttributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                                   UINT64 length, UINT64 attributes)
    {
        return serve(service::ClearMemoryAttributes, args_of(self, base, length, attributes), [&](firmware& fw) {
            // Clearing 0x2 from a page holding 0x3 leaves 0x1, and bits that were not set make no
            // difference.
            return change(fw, self, base, length, [&](uint64_t a) { return a & ~attributes; });
        });
    }

    // The arguments are checked before the first page is touched, so a refused call changes
    // nothing.
    template <typename Change>
    static EFI_STATUS change(firmware& fw, EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                             UINT64 length, Change new_attributes)
    {
        memory_attribute_device* d = device_of(fw, fw.devices_.memory_attributes, self, "memory attribute");
        if (d == nullptr || !page_range(base, length))
            return EFI_INVALID_PARAMETER;
        // Each page is computed from its own old value, so pages that differed before still differ
        // in the bits not named. The right-hand side is evaluated first, so attributes_of sees the
        // state before changed[page] is touched.
        for (uint64_t page = base; page < base + length; page += EFI_PAGE_SIZE)
            d->changed[page] = new_attributes(d->attributes_of(page));
        return EFI_SUCCESS;
    }
};

// The reference stays valid when more devices are added, since the vector holds pointers to them.
// The installed table is the device's own member, which is how device_of finds the device again
// from self.
memory_attribute_device& firmware::add_memory_attributes(uint64_t initial)
{
    devices_.memory_attributes.push_back(std::make_unique<memory_attribute_device>());
    memory_attribute_device& d = *devices_.memory_attributes.back();
    d.initial = initial;
    d.protocol.GetMemoryAttributes = memory_attribute_services::GetMemoryAttributes;
    d.protocol.SetMemoryAttributes = memory_attribute_services::SetMemoryAttributes;
    d.protocol.ClearMemoryAttributes = memory_attribute_services::ClearMemoryAttributes;
    install_protocol(add_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &d.protocol);
    return d;
}

}  // namespace fake
