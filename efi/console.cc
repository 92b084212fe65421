#include "efi/console.h"

#include <stdarg.h>

#include "efi/format.h"
#include "efi/services.h"

int32_t log_threshold = LOG_THRESHOLD_DEFAULT;

namespace {

constexpr uint32_t message_buffer_size = 256;
// Flushed at 126 units or more; a line feed or a surrogate pair appended at
// 125 gives 127, and the terminator one more.
constexpr uint32_t chunk_flush_units = 126;
constexpr uint32_t chunk_buffer_units = 130;

constexpr int32_t no_level = -1;

int32_t message_level(const char* text)
{
    if (text[0] == LOG_MARKER[0] && text[1] >= '0' && text[1] <= LOG_LEVEL_LAST)
        return text[1] - '0';
    return no_level;
}

bool has_marker(const char* text)
{
    return text[0] == LOG_MARKER[0] &&
           ((text[1] >= '0' && text[1] <= LOG_LEVEL_LAST) || text[1] == LOG_CONTINUE[1]);
}

// The code point of a valid UTF-8 sequence of 2 to 4 bytes at text and its
// length, or length 0 when the bytes do not form one: a continuation byte
// missing (a NUL among them), a surrogate, a value beyond U+10FFFF or a
// longer form than the value needs.
struct utf8_char {
    uint32_t code;
    uint32_t length;
};

utf8_char decode_utf8(const unsigned char* text)
{
    uint32_t n = 0;
    while (n < 8 && (text[0] & (0x80 >> n)))
        ++n;
    if (n < 2 || n > 4)
        return {0, 0};
    uint32_t code = text[0] & ((1u << (7 - n)) - 1);
    for (uint32_t i = 1; i < n; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return {0, 0};
        code = code << 6 | (text[i] & 0x3F);
    }
    constexpr uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < shortest[n] || code >= 0x110000 || (code >= 0xD800 && code <= 0xDFFF))
        return {0, 0};
    return {code, n};
}

}  // namespace

EFI_STATUS con_out_write(const CHAR16* text)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out = system_table_ptr->ConOut;
    return con_out->OutputString(con_out, text);
}

void con_out_puts(const char* text)
{
    CHAR16 chunk[chunk_buffer_units];
    uint32_t units = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        if (*p == '\n') {
            chunk[units++] = u'\r';
            chunk[units++] = u'\n';
            ++p;
        } else if (utf8_char c = decode_utf8(p); c.length != 0) {
            if (c.code < 0x10000) {
                chunk[units++] = CHAR16(c.code);
            } else {
                chunk[units++] = CHAR16(0xD800 + ((c.code - 0x10000) >> 10));
                chunk[units++] = CHAR16(0xDC00 + (c.code & 0x3FF));
            }
            p += c.length;
        } else {
            chunk[units++] = *p++;
        }
        if (units >= chunk_flush_units || *p == 0) {
            chunk[units] = 0;
            con_out_write(chunk);
            units = 0;
        }
    }
}

int32_t log_message(const char* format, ...)
{
    int32_t level = message_level(format);
    if (level >= log_threshold)
        return 0;
    if (level != no_level)
        con_out_puts("EFI stub: ");
    const char* text = has_marker(format) ? format + 2 : format;

    char buffer[message_buffer_size];
    va_list args;
    va_start(args, format);
    uint32_t length = vformat_text(buffer, sizeof buffer, text, args);
    va_end(args);

    con_out_puts(buffer);
    if (length > message_buffer_size - 1) {
        con_out_puts("[Message truncated]\n");
        return -1;
    }
    return int32_t(length);
}
