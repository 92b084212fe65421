// Graphics outputs of the fake firmware: QueryMode hands out each mode's
// information in pool memory that the caller frees, SetMode switches the
// mode record and its Info, and an output's handle may carry the
// console-out tag (without an interface, as firmware installs it).
#include <cstring>

#include "efi/guids.h"
#include "tests/host/efi/fake_service.h"

namespace fake {

namespace {

// What the fake reports; the stub computes its own size.
UINTN frame_buffer_size(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info)
{
    return UINTN(info.PixelsPerScanLine * info.VerticalResolution * sizeof(uint32_t));
}

}  // namespace

struct graphics_services : service_entry {
    static EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 mode, UINTN* size,
                                       EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info)
    {
        return serve(service::QueryMode, args_of(self, mode, size, info),
                     [&](firmware& fw) { return query_mode(fw, self, mode, size, info); });
    }
    static EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 mode)
    {
        return serve(service::SetMode, args_of(self, mode), [&](firmware& fw) { return set_mode(fw, self, mode); });
    }

    static EFI_STATUS query_mode(firmware& fw, EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 mode, UINTN* size,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info)
    {
        graphics_output* g = device_of(fw, fw.devices_.graphics, self, "graphics output");
        if (g == nullptr || size == nullptr || info == nullptr || mode >= g->modes.size())
            return EFI_INVALID_PARAMETER;
        if (g->failing_queries.count(mode))
            return EFI_DEVICE_ERROR;
        void* buffer;
        EFI_STATUS status = fw.allocate_pool(EfiBootServicesData, sizeof **info, &buffer);
        if (status != EFI_SUCCESS)
            return status;
        std::memcpy(buffer, &g->modes[mode], sizeof **info);
        *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(buffer);
        *size = sizeof **info;
        return EFI_SUCCESS;
    }

    static EFI_STATUS set_mode(firmware& fw, EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 mode)
    {
        graphics_output* g = device_of(fw, fw.devices_.graphics, self, "graphics output");
        if (g == nullptr)
            return EFI_INVALID_PARAMETER;
        if (mode >= g->modes.size())
            return EFI_UNSUPPORTED;
        g->mode.Mode = mode;
        g->current = g->modes[mode];
        g->mode.FrameBufferSize = frame_buffer_size(g->current);
        return EFI_SUCCESS;
    }
};

graphics_output& firmware::add_graphics_output(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes,
                                               uint32_t current, bool console_out)
{
    devices_.graphics.push_back(std::make_unique<graphics_output>());
    graphics_output& g = *devices_.graphics.back();
    g.modes = std::move(modes);
    g.protocol.QueryMode = graphics_services::QueryMode;
    g.protocol.SetMode = graphics_services::SetMode;
    g.protocol.Mode = &g.mode;
    g.mode.MaxMode = uint32_t(g.modes.size());
    g.mode.Mode = current;
    g.mode.Info = &g.current;
    g.mode.SizeOfInfo = sizeof g.current;
    // Framebuffers lie apart, 256 MiB from 0x80000000 on, as none is ever written.
    g.mode.FrameBufferBase = 0x80000000 + (uint64_t(devices_.graphics.size() - 1) << 28);
    if (current < g.modes.size()) {
        g.current = g.modes[current];
        g.mode.FrameBufferSize = frame_buffer_size(g.current);
    }
    g.handle = add_handle();
    install_protocol(g.handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &g.protocol);
    if (console_out)
        install_protocol(g.handle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
    return g;
}

}  // namespace fake
