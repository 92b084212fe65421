// CRC-32 (reflected, polynomial 0xEDB88320) over the caller's table: the
// checks of stream and block headers, the index, the stream footer and the
// CRC32 check of uncompressed block data.
//
// A table CRC handles one byte per table lookup, and each lookup waits for
// the previous one. Long buffers are therefore cut into rounds of eight
// lanes whose CRCs run side by side and are then joined: a CRC register r that
// goes on over n zero bytes becomes r * x^(8n) modulo the polynomial, so
// joining takes a multiplication by one constant per lane. No more tables
// are needed than the one the caller fills. The lanes read whole aligned
// words, whose bytes (little-endian) enter the register all at once.
#include "lib/xz/xz_private.h"

namespace xz {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320;
constexpr size_t kLanes = 8;
constexpr size_t kLane = kCrc32Round / kLanes;
static_assert(kLane % 4 == 0, "lanes of whole words");

// a * b modulo the polynomial, both in the reflected bit order (bit 31 is x^0).
constexpr uint32_t multiply(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if (a & bit)
            product ^= b;
        b = b & 1 ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

// x^(8 * bytes) modulo the polynomial.
constexpr uint32_t zeros_factor(uint64_t bytes)
{
    uint32_t result = 1u << 31; // x^0
    uint32_t square = 1u << 30; // x^1
    for (uint64_t e = 8 * bytes; e != 0; e >>= 1) {
        if (e & 1)
            result = multiply(result, square);
        square = multiply(square, square);
    }
    return result;
}

constexpr uint32_t kLaneFactor = zeros_factor(kLane);

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words hold their bytes low first");

inline __attribute__((always_inline)) uint32_t step(uint32_t reg, uint8_t byte)
{
    return crc32_table[(reg ^ byte) & 0xFF] ^ (reg >> 8);
}

// Four bytes from a 4-byte aligned address.
inline __attribute__((always_inline)) uint32_t step_word(uint32_t reg, const uint8_t* word)
{
    uint32_t value;
    __builtin_memcpy(&value, __builtin_assume_aligned(word, 4), 4);
    reg ^= value;
    reg = crc32_table[reg & 0xFF] ^ (reg >> 8);
    reg = crc32_table[reg & 0xFF] ^ (reg >> 8);
    reg = crc32_table[reg & 0xFF] ^ (reg >> 8);
    return crc32_table[reg & 0xFF] ^ (reg >> 8);
}

} // namespace

uint32_t crc32_update(const uint8_t* buf, size_t size, uint32_t crc)
{
    uint32_t reg = ~crc;
    for (; size != 0 && (uintptr_t(buf) & 3) != 0; --size)
        reg = step(reg, *buf++);
    for (; size >= kCrc32Round; size -= kCrc32Round, buf += kCrc32Round) {
        uint32_t b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0;
        for (size_t i = 0; i < kLane; i += 4) {
            reg = step_word(reg, buf + i);
            b = step_word(b, buf + kLane + i);
            c = step_word(c, buf + 2 * kLane + i);
            d = step_word(d, buf + 3 * kLane + i);
            e = step_word(e, buf + 4 * kLane + i);
            f = step_word(f, buf + 5 * kLane + i);
            g = step_word(g, buf + 6 * kLane + i);
            h = step_word(h, buf + 7 * kLane + i);
        }
        reg = multiply(reg, kLaneFactor) ^ b;
        reg = multiply(reg, kLaneFactor) ^ c;
        reg = multiply(reg, kLaneFactor) ^ d;
        reg = multiply(reg, kLaneFactor) ^ e;
        reg = multiply(reg, kLaneFactor) ^ f;
        reg = multiply(reg, kLaneFactor) ^ g;
        reg = multiply(reg, kLaneFactor) ^ h;
    }
    for (size_t i = 0; i < size; ++i)
        reg = step(reg, buf[i]);
    return ~reg;
}

} // namespace xz
