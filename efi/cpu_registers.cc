#include "efi/cpu_registers.h"

uint32_t read_cpsr()
{
    uint32_t v;
    asm volatile("mrs %0, cpsr" : "=r"(v));
    return v;
}

uint32_t read_sctlr()
{
    uint32_t v;
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
    return v;
}

uint32_t read_hsctlr()
{
    uint32_t v;
    asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(v));
    return v;
}

uint32_t read_id_mmfr0()
{
    uint32_t v;
    asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(v));
    return v;
}
