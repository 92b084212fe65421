// ARM branch converter (filter 0x07). The encoder turned the 24-bit word
// offset of every BL instruction (condition "always", top byte 0xEB) into an
// absolute target; decoding subtracts the instruction's position again. The
// position counts from the start of the block, plus 8 for the ARM pipeline's
// view of the program counter; the start offset is always 0 here.
#include "lib/xz/xz_private.h"

namespace xz {

void bcj_arm_decode(uint8_t* buf, size_t size, uint32_t pos)
{
    for (size_t i = 0; size - i >= 4; i += 4) {
        if (buf[i + 3] != 0xEB)
            continue;
        uint32_t target = (uint32_t(buf[i + 2]) << 16 | uint32_t(buf[i + 1]) << 8 | buf[i]) << 2;
        uint32_t offset = (target - (pos + uint32_t(i) + 8)) >> 2;
        buf[i] = uint8_t(offset);
        buf[i + 1] = uint8_t(offset >> 8);
        buf[i + 2] = uint8_t(offset >> 16);
    }
}

} // namespace xz
