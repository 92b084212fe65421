// The HYP stub's call interface, driven from SVC mode: entered in HYP mode,
// the program installs the stub, drops to SVC mode and issues the calls; the
// last one continues in HYP mode, where the program reads the vector base the
// first one set. Exits with the number of failures.
#include <stdint.h>

#include "boot/modes_and_figures.h"
#include "tests/target/semihost.h"

// Hidden, so that the tables are reached PC-relatively.
#pragma GCC visibility push(hidden)
extern "C" {
void setup_hyp_stub();
void leave_hyp_mode_to_svc();
[[noreturn]] void hyp_jump_to(void (*target)());
unsigned long long hvc_check_call(uint32_t call, uint32_t argument);
extern const uint32_t hyp_stub_vector_table[8];
extern const uint32_t second_vector_table[8];
}
#pragma GCC visibility pop

namespace {

uint32_t failures;

void expect(bool ok, const char* what, uint32_t got)
{
    report_line().text(ok ? "ok " : "FAIL ").text(what).text(" ").hex(got).emit();
    failures += !ok;
}

uint32_t mode()
{
    uint32_t cpsr;
    asm volatile("mrs %0, cpsr" : "=r"(cpsr));
    return cpsr & MODE_MASK;
}

[[noreturn]] void back_in_hyp()
{
    uint32_t hvbar;
    asm volatile("mrc p15, 4, %0, c12, c0, 0" : "=r"(hvbar));
    expect(mode() == MODE_HYP, "call 1 continues in HYP mode", mode());
    expect(hvbar == reinterpret_cast<uintptr_t>(second_vector_table), "call 0 moved HVBAR", hvbar);
    report_line().text("hvc: ").dec(failures).text(" failures").emit();
    semihost_exit(failures);
}

} // namespace

extern "C" uint32_t program_main()
{
    expect(mode() == MODE_HYP, "entered in HYP mode", mode());
    setup_hyp_stub();
    leave_hyp_mode_to_svc();
    expect(mode() == MODE_SVC, "dropped to SVC mode", mode());

    unsigned long long r = hvc_check_call(2, 0x11111111);
    expect(uint32_t(r) == 0x0badca11, "call 2 answers 0x0BADCA11", uint32_t(r));
    expect(uint32_t(r >> 32) == 0, "call 2 keeps every other register", uint32_t(r >> 32));
    r = hvc_check_call(0, reinterpret_cast<uintptr_t>(second_vector_table));
    expect(uint32_t(r) == 0, "call 0 returns 0", uint32_t(r));
    expect(uint32_t(r >> 32) == 0, "call 0 keeps every other register", uint32_t(r >> 32));
    expect(mode() == MODE_SVC, "call 0 returns to SVC mode", mode());
    hyp_jump_to(back_in_hyp);
}
