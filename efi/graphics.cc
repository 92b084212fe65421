#include "efi/graphics.h"

#include "efi/console.h"
#include "efi/figures.h"
#include "efi/framebuffer_info.h"
#include "efi/guids.h"
#include "efi/key_wait.h"
#include "efi/services.h"
#include "efi/video_options.h"

namespace {

constexpr UINTN listing_wait_microseconds = LISTING_WAIT_MICROSECONDS;

// What the choice reads of one mode, copied out of the firmware's record.
struct mode_facts {
    UINT32 width;
    UINT32 height;
    UINT32 pixel_format;
    EFI_PIXEL_BITMASK masks;

    bool usable() const { return pixel_format <= PixelBitMask; }
    uint8_t depth() const { return bits_per_pixel(pixel_format, masks); }
    UINT32 area() const { return width * height; }  // wraps in 32 bits
};

mode_facts facts_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info)
{
    return {info.HorizontalResolution, info.VerticalResolution, info.PixelFormat, info.PixelInformation};
}

// QueryMode allocates the information; it is released once copied.
EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, UINT32 mode, mode_facts* facts)
{
    UINTN size;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info;
    EFI_STATUS status = output->QueryMode(output, mode, &size, &info);
    if (status != EFI_SUCCESS)
        return status;
    *facts = facts_of(*info);
    free_pool(info);
    return EFI_SUCCESS;
}

// An output without a mode record or without its current mode's information
// has no mode to use.
bool has_usable_mode(const EFI_GRAPHICS_OUTPUT_PROTOCOL* output)
{
    return output != nullptr && output->Mode != nullptr && output->Mode->Info != nullptr &&
           facts_of(*output->Mode->Info).usable();
}

EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_output(const EFI_HANDLE* handles, UINTN count, const EFI_GUID& protocol)
{
    EFI_GRAPHICS_OUTPUT_PROTOCOL* fallback = nullptr;
    for (UINTN i = 0; i < count; ++i) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL* output = nullptr;
        if (handle_protocol(handles[i], protocol, &output) != EFI_SUCCESS || !has_usable_mode(output))
            continue;
        void* console_tag;
        if (handle_protocol(handles[i], EFI_CONSOLE_OUT_DEVICE_GUID, &console_tag) == EFI_SUCCESS)
            return output;
        if (fallback == nullptr)
            fallback = output;
    }
    return fallback;
}

UINT32 mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, UINT32 current, UINT32 max)
{
    const UINT32 n = efifb_request.mode;
    if (n == current)
        return current;
    mode_facts m;
    if (n >= max)
        log_message(LOG_ERROR "ERROR: Requested mode is invalid\n");
    else if (query_mode(output, n, &m) != EFI_SUCCESS)
        log_message(LOG_ERROR "ERROR: Couldn't get mode information\n");
    else if (!m.usable())
        log_message(LOG_ERROR "ERROR: Invalid PixelFormat\n");
    else
        return n;
    return current;
}

bool matches_request(const mode_facts& m)
{
    const efifb_request_record& r = efifb_request;
    return m.width == r.width && m.height == r.height &&
           (r.format == efifb_any_format || UINT32(r.format) == m.pixel_format) &&
           (r.depth == 0 || r.depth == m.depth());
}

// The mode with the given number, when QueryMode answers and the mode is usable.
bool usable_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, UINT32 mode, mode_facts* facts)
{
    return query_mode(output, mode, facts) == EFI_SUCCESS && facts->usable();
}

// The current mode when it matches, else the first other usable one that does.
UINT32 mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, UINT32 current, UINT32 max)
{
    if (matches_request(facts_of(*output->Mode->Info)))
        return current;
    for (UINT32 i = 0; i < max; ++i) {
        mode_facts m;
        if (i != current && usable_mode(output, i, &m) && matches_request(m))
            return i;
    }
    log_message(LOG_ERROR "ERROR: Couldn't find requested mode\n");
    return current;
}

// The largest area, then the highest depth; the earlier mode on a tie, the
// current one before all others.
UINT32 mode_by_size(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, UINT32 current, UINT32 max)
{
    const mode_facts now = facts_of(*output->Mode->Info);
    UINT32 best = current, best_area = now.area();
    uint8_t best_depth = now.depth();
    for (UINT32 i = 0; i < max; ++i) {
        mode_facts m;
        if (i == current || !usable_mode(output, i, &m))
            continue;
        const UINT32 area = m.area();
        const uint8_t depth = m.depth();
        if (area < best_area || (area == best_area && depth <= best_depth))
            continue;
        best = i;
        best_area = area;
        best_depth = depth;
    }
    return best;
}

// Listing names of the pixel formats; the last serves every unknown format.
constexpr char format_names[][4] = {"rgb", "bgr", "", "blt", "xxx"};
constexpr UINT32 unknown_format_name = sizeof format_names / sizeof format_names[0] - 1;

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, UINT32 current, UINT32 max)
{
    log_message("Available graphics modes are 0-%u\n", max - 1);
    con_out_puts("  * = current mode\n  - = unusable mode\n");
    for (UINT32 i = 0; i < max; ++i) {
        mode_facts m;
        if (query_mode(output, i, &m) != EFI_SUCCESS)
            continue;
        const UINT32 name = m.pixel_format < unknown_format_name ? m.pixel_format : unknown_format_name;
        // "%.0hhu" prints nothing for 0: only bit-mask modes show their depth.
        const unsigned depth = m.pixel_format == PixelBitMask ? m.depth() : 0;
        log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i, i == current ? '*' : ' ', m.usable() ? ' ' : '-',
                    m.width, m.height, format_names[name], depth);
    }
    con_out_puts("\nPress any key to continue (or wait 10 seconds)\n");

    EFI_INPUT_KEY key;
    EFI_STATUS status = wait_for_key_or_timeout(listing_wait_microseconds, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        log_message(LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
        boot_services()->Stall(listing_wait_microseconds);
    }
}

// The mode that the request asks for; the current one where it asks for none.
UINT32 requested_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* output)
{
    const UINT32 current = output->Mode->Mode, max = output->Mode->MaxMode;
    switch (efifb_request.kind) {
    case efifb_kind::mode:
        return mode_by_number(output, current, max);
    case efifb_kind::resolution:
        return mode_by_resolution(output, current, max);
    case efifb_kind::automatic:
        return mode_by_size(output, current, max);
    case efifb_kind::list:
        list_modes(output, current, max);
        return current;
    default:  // none, or a kind that no option writes
        return current;
    }
}

}  // namespace

uint8_t bits_per_pixel(UINT32 pixel_format, const EFI_PIXEL_BITMASK& masks)
{
    if (pixel_format != PixelBitMask)
        return fixed_format_bits_per_pixel;
    uint8_t lowest, span;
    mask_position_size(masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask, &lowest, &span);
    return span;
}

EFI_STATUS configure_framebuffer(framebuffer_info* record, const EFI_GUID* protocol, UINTN handle_buffer_size)
{
    EFI_HANDLE* handles;
    EFI_STATUS status = allocate_pool(EfiLoaderData, handle_buffer_size, &handles);
    if (status != EFI_SUCCESS)
        return status;

    UINTN size = handle_buffer_size;
    status = boot_services()->LocateHandle(ByProtocol, protocol, nullptr, &size, handles);
    if (status == EFI_SUCCESS) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL* output = choose_output(handles, size / sizeof(EFI_HANDLE), *protocol);
        if (output != nullptr) {
            const UINT32 chosen = requested_mode(output);
            // Compared with the mode record as it stands after the choice.
            if (chosen != output->Mode->Mode && output->SetMode(output, chosen) != EFI_SUCCESS)
                log_message(LOG_ERROR "ERROR: Failed to set requested mode\n");
            fill_framebuffer_info(record, *output->Mode);
        } else {
            status = EFI_NOT_FOUND;
        }
    }
    free_pool(handles);
    return status;
}
