/*
 * Keeps one framebuffer record through its life: allocated zeroed and published empty, filled in
 * place later, then withdrawn and freed if need be. Filling copies the resolution and base
 * address, then lets the pixel format pick fixed colour fields or ones measured from bit masks.
 * The image size comes last because it needs the line length which that choice sets.
 */
#include "efi/framebuffer_info.h"

#include "efi/guids.h"
#include "efi/services.h"
#include "lib/string.h"

namespace {

constexpr uint8_t fixed_field_size = 8;

// The 8-bit fields of the two fixed formats: green at 8 and reserved at 24,
// red and blue at 0 and 16 in one order or the other.
void set_fixed_fields(framebuffer_info* record, uint8_t red_pos, uint8_t blue_pos, uint32_t pixels_per_line)
{
    record->red_size = record->green_size = record->blue_size = record->reserved_size = fixed_field_size;
    record->red_pos = red_pos;
    record->green_pos = 8;
    record->blue_pos = blue_pos;
    record->reserved_pos = 24;
    record->depth = fixed_format_bits_per_pixel;
    // 1920 pixels of 4 bytes give 7680; the field keeps 16 bits.
    record->line_length = uint16_t(pixels_per_line * (fixed_format_bits_per_pixel / 8));
}

void set_bit_mask_fields(framebuffer_info* record, const EFI_PIXEL_BITMASK& masks, uint32_t pixels_per_line)
{
    mask_position_size(masks.RedMask, &record->red_pos, &record->red_size);
    mask_position_size(masks.GreenMask, &record->green_pos, &record->green_size);
    mask_position_size(masks.BlueMask, &record->blue_pos, &record->blue_size);
    mask_position_size(masks.ReservedMask, &record->reserved_pos, &record->reserved_size);
    // Depth sums the four sizes, so gaps between masks don't count: 5, 6, 5 and 0 give 16, and 800
    // pixels then take 1600 bytes.
    record->depth = uint16_t(record->red_size + record->green_size + record->blue_size + record->reserved_size);
    record->line_length = uint16_t((pixels_per_line * record->depth) >> 3);
}

}  // namespace

framebuffer_info* alloc_framebuffer_info_table()
{
    framebuffer_info* record;
    if (allocate_pool(EfiACPIReclaimMemory, sizeof(framebuffer_info), &record) != EFI_SUCCESS)
        return nullptr;
    // Pool memory arrives with arbitrary contents, and filling only ORs bits into flags, so the
    // record must start at zero.
    memset(record, 0, sizeof *record);
    if (boot_services()->InstallConfigurationTable(&FRAMEBUFFER_INFO_TABLE_GUID, record) != EFI_SUCCESS) {
        free_pool(record);
        return nullptr;
    }
    return record;
}

framebuffer_info* alloc_framebuffer_info() { return alloc_framebuffer_info_table(); }

EFI_STATUS free_framebuffer_info_table(framebuffer_info* record)
{
    if (record == nullptr)
        return EFI_SUCCESS;
    // A null table removes the entry for this GUID. It goes first, so that the system table
    // doesn't point at freed memory.
    boot_services()->InstallConfigurationTable(&FRAMEBUFFER_INFO_TABLE_GUID, nullptr);
    return free_pool(record);
}

void mask_position_size(uint32_t mask, uint8_t* position, uint8_t* size)
{
    // The bit-scan builtins below are undefined for 0.
    if (mask == 0) {
        *position = *size = 0;
        return;
    }
    uint32_t lowest = uint32_t(__builtin_ctz(mask));
    // For 0x07E0 the lowest bit is 5 and the highest 10, giving position 5 and size 6.
    uint32_t highest = 31 - uint32_t(__builtin_clz(mask));
    *position = uint8_t(lowest);
    *size = uint8_t(highest - lowest + 1);
}

void fill_framebuffer_info(framebuffer_info* record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE& mode)
{
    // Info must not be null; choose_output in efi/graphics.cc skips outputs without it.
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info = *mode.Info;
    record->type_code = framebuffer_type_code;
    record->width = uint16_t(info.HorizontalResolution);
    record->height = uint16_t(info.VerticalResolution);

    record->base_high = uint32_t(mode.FrameBufferBase >> 32);
    record->base_low = uint32_t(mode.FrameBufferBase);
    if (record->base_high != 0)
        record->flags |= framebuffer_flag_base_high;
    record->count = 1;

    if (info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor)
        set_fixed_fields(record, 0, 16, info.PixelsPerScanLine);
    else if (info.PixelFormat == PixelBitMask)
        set_bit_mask_fields(record, info.PixelInformation, info.PixelsPerScanLine);
    else  // blue-green-red, and any other format
        set_fixed_fields(record, 16, 0, info.PixelsPerScanLine);
    // Widened first, since two 16-bit factors would multiply as signed int: 7680 x 1080 is
    // 8294400.
    record->size = uint32_t(record->line_length) * record->height;
    record->flags |= framebuffer_flag_filled;
}
