/*
 * Turns the comma-separated option text into the single global efifb_request. For each item,
 * parse_efifb_options tries the accept functions in turn; the first to return a non-null position
 * has stored its request and says where to continue. An item that all of them refuse is skipped up
 * to the next comma.
 */
#include "efi/video_options.h"

#include "efi/char_class.h"
#include "efi/parse_number.h"
#include "lib/string.h"

efifb_request_record efifb_request = {};

namespace {

bool ends_item(char c) { return c == 0 || c == ','; }

// Each form reads the item at text without writing anything; on acceptance
// it stores its fields and returns the position behind the item, else null.

const char* accept_mode(const char* text)
{
    if (!has_prefix(text, "mode="))
        return nullptr;
    const char* end;
    uint32_t mode = uint32_t(parse_unsigned(text + 5, &end, 0));
    if (!ends_item(*end))
        return nullptr;
    efifb_request.kind = efifb_kind::mode;
    // Shares storage with width, so kind must be tested before either is read.
    efifb_request.mode = mode;
    return end;
}

const char* accept_resolution(const char* text)
{
    if (!is_decimal_digit(*text))
        return nullptr;
    const char* end;
    uint32_t width = uint32_t(parse_unsigned(text, &end, 10));
    // end[1] is read only after an 'x', so never beyond the NUL; "800x" is refused here.
    if (end[0] != 'x' || !is_decimal_digit(end[1]))
        return nullptr;
    uint32_t height = uint32_t(parse_unsigned(end + 1, &end, 10));

    int32_t format = efifb_any_format;
    uint8_t depth = 0;
    // "1024x768-32" gives depth 32 and any format; "1024x768-bgr" gives format 1 and depth 0.
    if (*end == '-') {
        const char* suffix = end + 1;
        if (has_prefix(suffix, "rgb") || has_prefix(suffix, "bgr")) {
            format = suffix[0] == 'r' ? efifb_format_rgb : efifb_format_bgr;
            end = suffix + 3;
        } else if (is_decimal_digit(*suffix)) {
            depth = uint8_t(parse_unsigned(suffix, &end, 10));
        } else {
            return nullptr;
        }
    }
    if (!ends_item(*end))
        return nullptr;
    efifb_request.kind = efifb_kind::resolution;
    efifb_request.width = width;
    efifb_request.height = height;
    efifb_request.format = format;
    efifb_request.depth = depth;
    return end;
}

const char* accept_word(const char* text, const char* word, efifb_kind kind)
{
    size_t length = strlen(word);
    // "automatic" starts with "auto" but is refused, because 'm' follows.
    if (!has_prefix(text, word) || !ends_item(text[length]))
        return nullptr;
    // The other fields keep what an earlier item stored: "800x600,auto" leaves height at 600.
    efifb_request.kind = kind;
    return text + length;
}

}  // namespace

int has_prefix(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

void parse_efifb_options(const char* text)
{
    const char* p = text;
    while (*p != 0) {
        const char* end = accept_mode(p);
        if (!end)
            end = accept_resolution(p);
        if (!end)
            end = accept_word(p, "auto", efifb_kind::automatic);
        if (!end)
            end = accept_word(p, "list", efifb_kind::list);
        if (!end) {
            end = p;
            while (!ends_item(*end))
                ++end;
        }
        // Stepping over the comma moves past even an empty item; at the NUL, p stays there and the
        // loop ends.
        p = *end == ',' ? end + 1 : end;
    }
}
