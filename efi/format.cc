// The formatter works in one pass over the format. Numbers are built from the
// end of a stack scratch area; 64-bit decimals use base-10000 limbs so that
// only 32-bit arithmetic (and no division routine) is needed.
#include "efi/format.h"

#include "efi/utf16.h"

namespace {

// ---- Output with truncation -------------------------------------------------

// pos keeps counting past the end of the buffer, so the result is the length
// of the whole text.
struct text_output {
    char* buffer;
    uint32_t size;
    uint32_t pos;

    void put(char c)
    {
        if (pos < size)
            buffer[pos] = c;
        ++pos;
    }

    void repeat(char c, int64_t count)
    {
        for (; count > 0; --count)
            put(c);
    }

    // A multi-byte character is stored whole, with room for the terminator,
    // or not at all: a 0 byte at its first position ends the text before it.
    void put_sequence(const char* bytes, uint32_t length)
    {
        if (pos + length < size) {
            for (uint32_t i = 0; i < length; ++i)
                buffer[pos + i] = bytes[i];
        } else if (pos < size) {
            buffer[pos] = 0;
        }
        pos += length;
    }

    uint32_t finish()
    {
        if (size != 0)
            buffer[pos < size ? pos : size - 1] = 0;
        return pos;
    }
};

// ---- A conversion and its fields -------------------------------------------

enum conversion_flag : uint32_t {
    flag_left = 0x01,
    flag_plus = 0x02,
    flag_space = 0x04,
    flag_alternate = 0x08,
    flag_zero = 0x10,
    flag_signed = 0x20,
    flag_lower = 0x40,
    flag_wide = 0x80,
};

enum class length_modifier { none, hh, h, l, ll };

struct conversion_fields {
    uint32_t flags;
    // Read as 32 bits; kept wider so that taking the sign and prefix off the
    // most negative '*' width cannot overflow.
    int64_t width;
    int32_t precision;  // -1 when absent
    length_modifier length;
    uint32_t base;
};

constexpr char digit_table[] = "0123456789ABCDEF";

uint32_t read_flags(const char** cursor)
{
    uint32_t flags = 0;
    for (;; ++*cursor) {
        switch (**cursor) {
        case '-': flags |= flag_left; break;
        case '+': flags |= flag_plus; break;
        case ' ': flags |= flag_space; break;
        case '#': flags |= flag_alternate; break;
        case '0': flags |= flag_zero; break;
        default: return flags;
        }
    }
}

length_modifier read_length(const char** cursor)
{
    const char* f = *cursor;
    if (f[0] == 'h' && f[1] == 'h') {
        *cursor += 2;
        return length_modifier::hh;
    }
    if (f[0] == 'l' && f[1] == 'l') {
        *cursor += 2;
        return length_modifier::ll;
    }
    if (f[0] == 'h' || f[0] == 'l') {
        *cursor += 1;
        return f[0] == 'h' ? length_modifier::h : length_modifier::l;
    }
    return length_modifier::none;
}

// Field layout around a body of body_length bytes: fill = width - body.
void pad_before(text_output& out, const conversion_fields& fields, int64_t body_length)
{
    if (!(fields.flags & flag_left))
        out.repeat(' ', fields.width - body_length);
}

void pad_after(text_output& out, const conversion_fields& fields, int64_t body_length)
{
    if (fields.flags & flag_left)
        out.repeat(' ', fields.width - body_length);
}

// ---- Numbers ----------------------------------------------------------------

// Exact for every value below 1.12e9, which covers every limb below.
uint32_t divide_by_10000(uint32_t value) { return uint32_t((uint64_t(value) * 0x346DC5D7u) >> 43); }

// Decimal digits of a non-zero 64-bit magnitude before end; returns their
// start. The value is split into 16-bit pieces a0..a3, and each base-10000
// limb is the sum of the pieces times the base-10000 digits of 2^16, 2^32
// and 2^48; every limb stays below 2^31.
char* decimal_digits(char* end, uint64_t value)
{
    uint32_t a0 = uint32_t(value) & 0xFFFF;
    uint32_t a1 = uint32_t(value) >> 16;
    uint32_t a2 = uint32_t(value >> 32) & 0xFFFF;
    uint32_t a3 = uint32_t(value >> 48);

    char* p = end;
    uint32_t carry = emit_dec4_rem(p, a0 + 5536 * a1 + 7296 * a2 + 656 * a3);
    carry = emit_dec4_rem(p -= 4, carry + 6 * a1 + 9496 * a2 + 7671 * a3);
    carry = emit_dec4_rem(p -= 4, carry + 42 * a2 + 4749 * a3);
    carry = emit_dec4_rem(p -= 4, carry + 281 * a3);
    emit_dec4(p -= 4, carry);
    p -= 4;
    while (*p == '0')
        ++p;
    return p;
}

char* hexadecimal_digits(char* end, uint64_t value, bool lower)
{
    char* p = end;
    for (; value != 0; value >>= 4)
        *--p = char(digit_table[value & 0xF] | (lower ? 0x20 : 0));
    return p;
}

char* octal_digits(char* end, uint64_t value)
{
    char* p = end;
    for (; value != 0; value >>= 3)
        *--p = char('0' + (value & 7));
    return p;
}

uint64_t fetch_integer(const conversion_fields& fields, va_list* arguments)
{
    bool is_signed = fields.flags & flag_signed;
    switch (fields.length) {
    case length_modifier::hh:
        return is_signed ? uint64_t(int64_t(static_cast<signed char>(va_arg(*arguments, int))))
                         : static_cast<unsigned char>(va_arg(*arguments, unsigned));
    case length_modifier::h:
        return is_signed ? uint64_t(int64_t(static_cast<short>(va_arg(*arguments, int))))
                         : static_cast<unsigned short>(va_arg(*arguments, unsigned));
    case length_modifier::ll:
        return is_signed ? uint64_t(va_arg(*arguments, long long)) : va_arg(*arguments, unsigned long long);
    default:
        return is_signed ? uint64_t(int64_t(va_arg(*arguments, int))) : va_arg(*arguments, unsigned);
    }
}

void emit_integer(text_output& out, conversion_fields fields, uint64_t value, char conversion)
{
    char sign = 0;
    if (fields.flags & flag_signed) {
        if (int64_t(value) < 0) {
            value = 0 - value;
            sign = '-';
        } else if (fields.flags & flag_plus) {
            sign = '+';
        } else if (fields.flags & flag_space) {
            sign = ' ';
        }
    }
    if (sign)
        --fields.width;

    char scratch[24];
    char* end = scratch + sizeof scratch;
    char* digits = end;
    if (value != 0) {
        digits = fields.base == 10 ? decimal_digits(end, value)
               : fields.base == 16 ? hexadecimal_digits(end, value, fields.flags & flag_lower)
                                 : octal_digits(end, value);
    }
    int64_t digit_count = end - digits;

    int64_t positions = fields.precision < 0 ? 1 : fields.precision;
    if (positions < digit_count)
        positions = digit_count;

    const char* prefix = nullptr;
    if (fields.flags & flag_alternate) {
        if (fields.base == 8) {
            if (positions == digit_count)
                ++positions;
        } else if (fields.base == 16 && positions > 0) {
            prefix = conversion == 'X' ? "0X" : "0x";
            fields.width -= 2;
        }
    }
    if ((fields.flags & flag_zero) && positions < fields.width)
        positions = fields.width;

    pad_before(out, fields, positions);
    if (sign)
        out.put(sign);
    if (prefix) {
        out.put(prefix[0]);
        out.put(prefix[1]);
    }
    out.repeat('0', positions - digit_count);
    for (char* p = digits; p < end; ++p)
        out.put(*p);
    pad_after(out, fields, positions);
}

// ---- Strings ----------------------------------------------------------------

// The UTF-8 bytes of the UTF-16 units up to the zero unit, at most limit
// bytes (no bound when limit is negative), whole characters only. With
// exactly three bytes of room a high surrogate stops the walk before the unit
// behind it is read, since that unit may lie past the text's end.
uint32_t measure_utf16(const char16_t* text, int32_t limit)
{
    bool bounded = limit >= 0;
    uint32_t room = bounded ? uint32_t(limit) : 0;
    uint32_t count = 0;
    // The bound is tested before a unit is read: a text with a precision
    // need not be terminated.
    for (const char16_t* p = text; !(bounded && count >= room) && *p != 0;) {
        char16_t u = *p;
        uint32_t need = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        uint32_t units = 1;
        if (is_high_surrogate(u)) {
            if (bounded && room - count == 3)
                break;
            if (is_low_surrogate(p[1])) {
                need = 4;
                units = 2;
            }
        }
        if (bounded && need > room - count)
            break;
        count += need;
        p += units;
    }
    return count;
}

// Writes the first `length` bytes (as measured) of the UTF-8 form of text.
// Unpaired surrogates become U+FFFD.
void write_utf16(text_output& out, const char16_t* text, uint32_t length)
{
    const char16_t* p = text;
    for (uint32_t written = 0; written < length;) {
        uint32_t code = *p++;
        if (code < 0x80) {
            out.put(char(code));
            ++written;
            continue;
        }
        if (is_high_surrogate(char16_t(code)) && is_low_surrogate(*p))
            code = 0x10000 + ((code - 0xD800) << 10) + (*p++ - 0xDC00);
        else if (is_surrogate(char16_t(code)))
            code = 0xFFFD;

        char bytes[4];
        uint32_t n;
        if (code < 0x800) {
            bytes[0] = char(0xC0 | code >> 6);
            n = 2;
        } else if (code < 0x10000) {
            bytes[0] = char(0xE0 | code >> 12);
            n = 3;
        } else {
            bytes[0] = char(0xF0 | code >> 18);
            n = 4;
        }
        for (uint32_t i = 1; i < n; ++i)
            bytes[i] = char(0x80 | ((code >> (6 * (n - 1 - i))) & 0x3F));
        out.put_sequence(bytes, n);
        written += n;
    }
}

void emit_utf16(text_output& out, const conversion_fields& fields, const char16_t* text)
{
    uint32_t length = measure_utf16(text, fields.precision);
    pad_before(out, fields, length);
    write_utf16(out, text, length);
    pad_after(out, fields, length);
}

void emit_bytes(text_output& out, const conversion_fields& fields, const char* text)
{
    uint32_t length = 0;
    while ((fields.precision < 0 || length < uint32_t(fields.precision)) && text[length] != 0)
        ++length;
    pad_before(out, fields, length);
    for (uint32_t i = 0; i < length; ++i)
        out.put(text[i]);
    pad_after(out, fields, length);
}

void emit_string(text_output& out, const conversion_fields& fields, const void* text)
{
    if (text == nullptr) {
        bool hidden = fields.precision >= 0 && fields.precision < 6;
        emit_bytes(out, fields, hidden ? "" : "(null)");
    } else if (fields.flags & flag_wide) {
        emit_utf16(out, fields, static_cast<const char16_t*>(text));
    } else {
        emit_bytes(out, fields, static_cast<const char*>(text));
    }
}

// Reads the conversion after its '%' and writes its output. Returns
// false, with nothing written, for a conversion that is not supported.
bool convert(text_output& out, const char** cursor, va_list* arguments)
{
    conversion_fields fields{read_flags(cursor), 0, -1, length_modifier::none, 10};

    fields.width = read_field_number(cursor, arguments);
    if (fields.width < 0) {
        fields.flags |= flag_left;
        fields.width = -fields.width;
    }
    if (fields.flags & flag_left)
        fields.flags &= ~flag_zero;

    if (**cursor == '.') {
        ++*cursor;
        fields.precision = read_field_number(cursor, arguments);
        if (fields.precision >= 0)
            fields.flags &= ~flag_zero;
        else
            fields.precision = -1;
    }

    fields.length = read_length(cursor);
    char conversion = **cursor;
    bool wide = fields.length == length_modifier::l;

    switch (conversion) {
    case 'c': {
        fields.flags &= flag_left;
        unsigned slot = va_arg(*arguments, unsigned);
        if (wide) {
            const char16_t unit[2] = {char16_t(slot), 0};
            fields.precision = -1;
            emit_utf16(out, fields, unit);
        } else {
            pad_before(out, fields, 1);
            out.put(char(slot));
            pad_after(out, fields, 1);
        }
        break;
    }
    case 's':
        fields.flags &= flag_left;
        if (wide)
            fields.flags |= flag_wide;
        emit_string(out, fields, va_arg(*arguments, const void*));
        break;
    case 'd':
    case 'i':
        fields.flags = (fields.flags & ~flag_alternate) | flag_signed;
        emit_integer(out, fields, fetch_integer(fields, arguments), conversion);
        break;
    case 'u':
        fields.flags &= ~(flag_alternate | flag_plus | flag_space);
        emit_integer(out, fields, fetch_integer(fields, arguments), conversion);
        break;
    case 'o':
    case 'x':
    case 'X':
        fields.flags &= ~(flag_plus | flag_space);
        fields.base = conversion == 'o' ? 8 : 16;
        if (conversion == 'x')
            fields.flags |= flag_lower;
        emit_integer(out, fields, fetch_integer(fields, arguments), conversion);
        break;
    case 'p':
        fields.flags = (fields.flags & ~(flag_plus | flag_space)) | flag_lower;
        fields.base = 16;
        if (fields.precision < 0)
            fields.precision = 8;
        emit_integer(out, fields, uintptr_t(va_arg(*arguments, void*)), conversion);
        break;
    default:
        return false;
    }
    ++*cursor;
    return true;
}

}  // namespace

int32_t read_field_number(const char** cursor, va_list* arguments)
{
    const char* f = *cursor;
    if (*f == '*') {
        *cursor = f + 1;
        return va_arg(*arguments, int);
    }
    uint32_t value = 0;
    for (; *f >= '0' && *f <= '9'; ++f)
        value = value * 10 + uint32_t(*f - '0');
    *cursor = f;
    return int32_t(value);
}

char* emit_dec4(char* end, uint32_t value)
{
    // Division by 10 of values below 10000 as (v * 0xCCD) >> 15, exact there.
    char* p = end;
    for (int i = 0; i < 4; ++i) {
        uint32_t quotient = (value * 0xCCD) >> 15;
        *--p = char('0' + (value - quotient * 10));
        value = quotient;
    }
    return end;
}

uint32_t emit_dec4_rem(char* end, uint32_t value)
{
    uint32_t quotient = divide_by_10000(value);
    emit_dec4(end, value - quotient * 10000);
    return quotient;
}

uint32_t vformat_text(char* buffer, uint32_t size, const char* format, va_list arguments)
{
    va_list args;
    va_copy(args, arguments);
    text_output out{buffer, size, 0};
    const char* f = format;
    while (*f != 0) {
        if (*f != '%') {
            out.put(*f++);
        } else if (f[1] == '%') {
            out.put('%');
            f += 2;
        } else {
            ++f;
            if (!convert(out, &f, &args))
                break;
        }
    }
    va_end(args);
    return out.finish();
}

uint32_t format_text(char* buffer, uint32_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    uint32_t length = vformat_text(buffer, size, format, args);
    va_end(args);
    return length;
}
