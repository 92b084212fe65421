/*
 * Plain loops over caller-supplied pointers, with no shared state; strstr builds on strlen and
 * strncmp, and the rest stand alone. Counted routines touch no memory when the count is 0. The
 * comparisons read bytes as unsigned, so 0x80 sorts above 0x7F.
 */
#include "lib/string.h"

using byte = unsigned char;

extern "C" {

void* memcpy(void* dest, const void* src, size_t n)
{
    byte* d = static_cast<byte*>(dest);
    const byte* s = static_cast<const byte*>(src);
    while (n--)
        *d++ = *s++;
    return dest;
}

void* memmove(void* dest, const void* src, size_t n)
{
    byte* d = static_cast<byte*>(dest);
    const byte* s = static_cast<const byte*>(src);
    if (d == s || n == 0)
        return dest;
    // Copy away from the overlap: forwards when the destination lies below
    // the source, backwards otherwise.
    if (d < s) {
        while (n--)
            *d++ = *s++;
    } else {
        // Both pointers start one past the end. Moving 3 bytes from offset 0 to 1 writes offsets
        // 3, 2, 1, so each source byte is read before it is overwritten.
        d += n;
        s += n;
        while (n--)
            *--d = *--s;
    }
    return dest;
}

void* memset(void* dest, int c, size_t n)
{
    byte* d = static_cast<byte*>(dest);
    while (n--)
        *d++ = static_cast<byte>(c);
    return dest;
}

int memcmp(const void* a, const void* b, size_t n)
{
    const byte* p = static_cast<const byte*>(a);
    const byte* q = static_cast<const byte*>(b);
    for (; n; --n, ++p, ++q)
        if (*p != *q)
            return *p - *q;
    return 0;
}

// c is narrowed to a byte, so -1 finds 0xFF.
void* memchr(const void* s, int c, size_t n)
{
    const byte* p = static_cast<const byte*>(s);
    for (; n; --n, ++p)
        if (*p == static_cast<byte>(c))
            return const_cast<byte*>(p);
    return nullptr;
}

size_t strlen(const char* s)
{
    const char* p = s;
    while (*p)
        ++p;
    return static_cast<size_t>(p - s);
}

size_t strnlen(const char* s, size_t max)
{
    size_t n = 0;
    // The bound is tested first, so s[max] is not read.
    while (n < max && s[n])
        ++n;
    return n;
}

int strcmp(const char* a, const char* b)
{
    const byte* p = reinterpret_cast<const byte*>(a);
    const byte* q = reinterpret_cast<const byte*>(b);
    // Testing *p alone is enough: if b ends first, the bytes differ.
    while (*p && *p == *q)
        ++p, ++q;
    return *p - *q;
}

int strncmp(const char* a, const char* b, size_t n)
{
    const byte* p = reinterpret_cast<const byte*>(a);
    const byte* q = reinterpret_cast<const byte*>(b);
    for (; n; --n, ++p, ++q) {
        if (*p != *q)
            return *p - *q;
        if (!*p)
            break;
    }
    return 0;
}

char* strrchr(const char* s, int c)
{
    const char* last = nullptr;
    for (;; ++s) {
        // Compared before the end test, so c == 0 yields the terminator's address.
        if (*s == static_cast<char>(c))
            last = s;
        if (!*s)
            return const_cast<char*>(last);
    }
}

char* strstr(const char* haystack, const char* needle)
{
    size_t n = strlen(needle);
    for (; *haystack; ++haystack)
        if (strncmp(haystack, needle, n) == 0)
            return const_cast<char*>(haystack);
    // An empty needle gets here only with an empty haystack; otherwise the first strncmp, with n
    // == 0, already matched.
    return n == 0 ? const_cast<char*>(haystack) : nullptr;
}

} // extern "C"
