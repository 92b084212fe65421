// CRC-32 (reflected, polynomial 0xEDB88320) over the caller's table: the
// checks of stream and block headers, the index, the stream footer and the
// CRC32 check of uncompressed block data.
#include "lib/xz/xz_private.h"

namespace xz {

uint32_t crc32_update(const uint8_t* buf, size_t size, uint32_t crc)
{
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = crc32_table[(crc ^ buf[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

} // namespace xz
