// Breaks each rule that tools/check-pic enforces, so that a test can show the
// check names every one of them. Never run.
namespace {
int answer() { return 42; }

struct counted {
    counted();
    int value;
};
counted::counted() : value(answer()) {}
} // namespace

// A static constructor.
counted instance;

// An absolute address in initialised data.
extern "C" {
int (*function_table[])() = {answer};
}

// A reference through the global offset table.
extern "C" {
__attribute__((visibility("default"))) int shared_value = 1;
}
extern "C" int read_shared_value() { return shared_value; }

// An instruction that ARMv4 lacks (bx lr).
extern "C" void interworking_return() { asm volatile(".inst 0xe12fff1e"); }

// Not a fault: the same instruction in a routine marked, as LATER_CORES_ONLY
// of boot/asm.h marks one, as run only by later cores.
extern "C" void marked_interworking_return() { asm volatile(".inst 0xe12fff1e"); }
asm(".pushsection .v4_exempt, \"\", %progbits\n.asciz \"marked_interworking_return\"\n.popsection");

extern "C" int program_main() { return function_table[0]() + read_shared_value() + instance.value; }
