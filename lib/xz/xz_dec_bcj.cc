// ARM branch converter (filter 0x07). The encoder turned the 24-bit word
// offset of every BL instruction (condition "always", top byte 0xEB) into an
// absolute target; decoding subtracts the instruction's position again. The
// position counts from the start of the block, plus 8 for the ARM pipeline's
// view of the program counter; the start offset is always 0 here.
#include "lib/xz/xz_private.h"

namespace xz {
namespace {

constexpr uint32_t kBlTopByte = 0xEB;
constexpr uint32_t kPipelineOffset = 8;
constexpr size_t kRound = 16;

// The word at `insn`, if it is a BL, with its target made relative to `pc`.
inline __attribute__((always_inline)) void convert(uint8_t* insn, uint32_t pc)
{
    if (insn[3] != kBlTopByte)
        return;
    uint32_t target = (uint32_t(insn[2]) << 16 | uint32_t(insn[1]) << 8 | insn[0]) << 2;
    uint32_t offset = (target - pc) >> 2;
    insn[0] = uint8_t(offset);
    insn[1] = uint8_t(offset >> 8);
    insn[2] = uint8_t(offset >> 16);
}

} // namespace

void bcj_arm_decode(uint8_t* buf, size_t size, uint32_t pos)
{
    // Most words are no BL, so the scan costs most: four words a round.
    size_t i = 0;
    for (; size - i >= kRound; i += kRound) {
        const uint32_t pc = pos + uint32_t(i) + kPipelineOffset;
        convert(buf + i, pc);
        convert(buf + i + 4, pc + 4);
        convert(buf + i + 8, pc + 8);
        convert(buf + i + 12, pc + 12);
    }
    for (; size - i >= 4; i += 4)
        convert(buf + i, pos + uint32_t(i) + kPipelineOffset);
}

} // namespace xz
