// Reporting from target test programs through the debug monitor interface
// that QEMU emulates (semihosting): text to QEMU's semihosting console and an
// exit status that QEMU passes on as its own.
#pragma once

#include <stdint.h>

extern "C" {
void semihost_write(const char* text);
[[noreturn]] void semihost_exit(uint32_t status);
}

// A line of text built from pieces and written at once.
class report_line {
public:
    report_line& text(const char* s);
    report_line& hex(uint32_t v, unsigned digits = 8);  // the low digits, eight by default
    report_line& dec(uint32_t v);
    void emit();  // appends a line feed and writes the line

private:
    char buf_[200];
    unsigned len_ = 0;
    void put(char c);
};
