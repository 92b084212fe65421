// The "video=efifb:" option: a comma list of items, the last valid one
// deciding the graphics request that the mode choice reads later.
#pragma once

#include <stdint.h>

enum class efifb_kind : uint32_t {
    none = 0,        // no request
    mode = 1,        // "mode=N"
    resolution = 2,  // "WxH", "WxH-rgb", "WxH-bgr", "WxH-D"
    automatic = 3,   // "auto"
    list = 4,        // "list"
};

struct efifb_request_record {
    efifb_kind kind;
    union {
        uint32_t mode;   // kind mode
        uint32_t width;  // kind resolution
    };
    uint32_t height;
    int32_t format;  // -1 any, else the UEFI pixel format: 0 red-green-blue, 1 blue-green-red
    uint8_t depth;   // bits per pixel, 0 any
};

constexpr int32_t efifb_any_format = -1;
constexpr int32_t efifb_format_rgb = 0;  // PixelRedGreenBlueReserved8BitPerColor
constexpr int32_t efifb_format_bgr = 1;  // PixelBlueGreenRedReserved8BitPerColor

// All zero (kind none) in the image; only parse_efifb_options writes it.
extern efifb_request_record efifb_request;

// Applies the items of the text after "efifb:" to `efifb_request`. A rejected
// item changes nothing; the text is not changed.
void parse_efifb_options(const char* text);

// 1 when s begins with prefix (byte-exact), else 0.
int has_prefix(const char* s, const char* prefix);
