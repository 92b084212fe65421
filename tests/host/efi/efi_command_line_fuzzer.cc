// Arbitrary load-option bytes through the command-line conversion and the
// option parser. The first byte selects: bit 0 a TPM is present, bit 1 the
// other bytes are also parsed directly as a UTF-8 command line.
//
// Invariants: the line fits its buffer and the 1024-byte limit, is valid
// UTF-8 and is not changed by the parser; nothing leaks or is freed twice.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "efi/command_line.h"
#include "efi/options.h"
#include "efi/services.h"
#include "tests/host/efi/fake_firmware.h"
#include "tests/host/efi/stub_globals.h"
#include "tests/host/efi/utf8_check.h"

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "command line fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t selector = data[0];
    fake::firmware fw(fake::options{16, 48, EFI_PAGE_SIZE});
    reset_stub_globals();
    system_table_ptr = fw.system_table();
    if (selector & 1)
        fw.add_tcg2();
    fw.set_load_options(data + 1, uint32_t(size - 1));

    uint32_t line_size = 0;
    char* line = load_options_to_command_line(&fw.loaded_image(), &line_size);
    if (line == nullptr)
        fail("no line");
    const size_t length = std::strlen(line);
    if (length >= line_size || line_size > 1024)
        fail("line longer than its buffer or the limit");
    if (!is_valid_utf8(reinterpret_cast<const unsigned char*>(line), length))
        fail("line is not valid UTF-8");

    const std::string before(line, line_size);
    if (parse_command_line_options(line) != EFI_SUCCESS)
        fail("parser failed");
    if (std::string(line, line_size) != before)
        fail("parser changed the line");
    free_pool(line);

    if (selector & 2) {
        std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
        if (parse_command_line_options(raw.c_str()) != EFI_SUCCESS)
            fail("parser failed on raw bytes");
    }

    fw.check_leaks();
    for (const std::string& problem : fw.problems())
        std::fprintf(stderr, "fake firmware: %s\n", problem.c_str());
    if (!fw.problems().empty())
        fail("the fake firmware saw faults");
    system_table_ptr = nullptr;
    return 0;
}
