// The framebuffer description that the kernel reads: a 64-byte record in
// ACPI-reclaim pool memory, published as a configuration table while the
// graphics mode is still being chosen, filled once the mode is settled and
// withdrawn when graphics setup or the boot fails.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/firmware.h"

// Little-endian and packed: `flags` and `base_high` lie at offsets that are
// only 2-aligned. Every byte without a name stays zero.
struct __attribute__((packed)) framebuffer_info {
    uint8_t zero_00[15];
    uint8_t type_code;
    uint8_t zero_10[2];
    uint16_t width;
    uint16_t height;
    uint16_t depth;  // bits per pixel
    uint32_t base_low;
    uint32_t size;  // line_length x height
    uint8_t zero_20[4];
    uint16_t line_length;  // bytes per scan line
    uint8_t red_size;
    uint8_t red_pos;
    uint8_t green_size;
    uint8_t green_pos;
    uint8_t blue_size;
    uint8_t blue_pos;
    uint8_t reserved_size;
    uint8_t reserved_pos;
    uint8_t zero_2e[4];
    uint16_t count;
    uint8_t zero_34[2];
    uint32_t flags;
    uint32_t base_high;
    uint8_t zero_3e[2];
};
static_assert(offsetof(framebuffer_info, type_code) == 0x0F);
static_assert(offsetof(framebuffer_info, width) == 0x12);
static_assert(offsetof(framebuffer_info, depth) == 0x16);
static_assert(offsetof(framebuffer_info, base_low) == 0x18);
static_assert(offsetof(framebuffer_info, size) == 0x1C);
static_assert(offsetof(framebuffer_info, line_length) == 0x24);
static_assert(offsetof(framebuffer_info, red_size) == 0x26);
static_assert(offsetof(framebuffer_info, reserved_pos) == 0x2D);
static_assert(offsetof(framebuffer_info, count) == 0x32);
static_assert(offsetof(framebuffer_info, flags) == 0x36);
static_assert(offsetof(framebuffer_info, base_high) == 0x3A);
static_assert(sizeof(framebuffer_info) == 64);

constexpr uint8_t framebuffer_type_code = 0x70;
// The depth of the two fixed formats, 8 bits for each of four fields.
constexpr uint8_t fixed_format_bits_per_pixel = 32;
constexpr uint32_t framebuffer_flag_filled = 1 << 0;
constexpr uint32_t framebuffer_flag_base_high = 1 << 1;  // base_high is not zero

// A zeroed record, published under FRAMEBUFFER_INFO_TABLE_GUID; null (and
// nothing held or published) when the pool or the table cannot be had.
framebuffer_info* alloc_framebuffer_info_table();

// The boot sequence's entry to alloc_framebuffer_info_table.
framebuffer_info* alloc_framebuffer_info();

// Withdraws and frees the record; nothing for null. Returns FreePool's status.
EFI_STATUS free_framebuffer_info_table(framebuffer_info* record);

// Fills the published record in place from an output's mode record: the
// current mode's information through Info, and FrameBufferBase.
void fill_framebuffer_info(framebuffer_info* record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE& mode);

// The lowest set bit of mask and the span from it to the highest set bit
// (holes included); 0 and 0 for a mask of 0.
void mask_position_size(uint32_t mask, uint8_t* position, uint8_t* size);
