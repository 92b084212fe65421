// Runs caches_clean over the range that the test writes in the two words
// 0x100 bytes below the program (start, end), first with caches_off_flag
// clear and then set, and reports whether each call kept the registers its
// callers rely on. Exits with the number of registers changed.
#include <stdint.h>

#include "tests/target/semihost.h"

#pragma GCC visibility push(hidden)
extern "C" uint32_t clean_checked(uint32_t start, uint32_t end, uint32_t flag);
extern "C" const uint8_t _start[];
#pragma GCC visibility pop

extern "C" uint32_t program_main()
{
    const uint32_t* range = reinterpret_cast<const uint32_t*>(reinterpret_cast<uintptr_t>(_start) - 0x100);
    uint32_t midr;
    asm volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(midr));
    uint32_t changed_registers = 0;
    for (uint32_t flag = 0; flag < 2; ++flag) {
        const uint32_t changed = clean_checked(range[0], range[1], flag);
        report_line().text("clean: midr=").hex(midr).text(" flag=").dec(flag).text(" changed=").hex(changed).emit();
        for (uint32_t m = changed; m; m &= m - 1)
            ++changed_registers;
    }
    return changed_registers;
}
