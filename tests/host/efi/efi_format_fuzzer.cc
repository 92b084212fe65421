// Arbitrary UTF-8 and UTF-16 argument bytes through the formatter's string
// conversions with fixed formats, and through the console writer. The first
// byte gives the buffer size (0 to 255), the second a precision.
//
// Invariants: a buffer of any size holds a NUL-terminated prefix of the full
// text and never a partial UTF-8 sequence of a UTF-16 argument; the count
// does not depend on the size; UTF-16 arguments become valid UTF-8 within
// their precision; console chunks hold 1 to 127 units.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "efi/console.h"
#include "efi/format.h"
#include "efi/services.h"
#include "tests/host/efi/fake_firmware.h"
#include "tests/host/efi/stub_globals.h"
#include "tests/host/efi/utf8_check.h"

namespace {

void fail(const char* what, const char* format)
{
    std::fprintf(stderr, "format fuzzer: %s with \"%s\"\n", what, format);
    std::abort();
}

constexpr size_t full_size = 1 << 16;

// Formats into a full buffer and a cut one; checks the cut against the full
// text and returns the full text.
template <typename A>
std::string check_format(uint32_t size, bool wide, const char* format, int precision, A argument)
{
    static std::vector<char> full(full_size), cut(256);
    uint32_t count = format_text(full.data(), full_size, format, precision, argument);
    if (count >= full_size)
        fail("text longer than the test buffer", format);
    if (full[count] != 0)
        fail("full text not terminated at its count", format);
    if (format_text(nullptr, 0, format, precision, argument) != count)
        fail("count depends on the size", format);

    std::memset(cut.data(), 'Z', cut.size());
    if (format_text(cut.data(), size, format, precision, argument) != count)
        fail("count depends on the size", format);
    if (size != 0) {
        size_t stored = strnlen(cut.data(), size);
        if (stored == size)
            fail("cut text not terminated", format);
        if (std::memcmp(cut.data(), full.data(), stored) != 0)
            fail("cut text is no prefix of the full text", format);
        if (wide && !is_valid_utf8(reinterpret_cast<const unsigned char*>(cut.data()), stored))
            fail("cut text holds a partial sequence", format);
    }
    return std::string(full.data(), count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Longer arguments only repeat what the first bytes can show: the cut
    // buffer holds at most 255 bytes and the precision is below 256.
    constexpr size_t longest = 1024;
    if (size < 2)
        return 0;
    if (size > longest)
        size = longest;
    const uint32_t buffer_size = data[0];
    const int precision = data[1];
    const std::string narrow(reinterpret_cast<const char*>(data + 2), size - 2);
    std::u16string wide;
    for (size_t i = 2; i + 1 < size; i += 2)
        wide.push_back(char16_t(data[i] | data[i + 1] << 8));

    // Narrow strings: the bytes up to their first NUL, as they are.
    const char* bytes = narrow.c_str();
    const size_t bytes_length = std::strlen(bytes);
    if (check_format(buffer_size, false, "%.*s|", -1, bytes) != std::string(bytes) + "|")
        fail("narrow text changed", "%.*s|");
    if (check_format(buffer_size, false, "%-*s|", precision, bytes).size() !=
        std::max<size_t>(bytes_length, size_t(precision)) + 1)
        fail("narrow width", "%-*s|");

    // UTF-16 strings: valid UTF-8 within the precision.
    const char16_t* units = wide.c_str();
    const std::string all = check_format(buffer_size, true, "%.*ls", -1, units);
    if (!is_valid_utf8(reinterpret_cast<const unsigned char*>(all.data()), all.size()))
        fail("UTF-16 text is not valid UTF-8", "%.*ls");
    const std::string bounded = check_format(buffer_size, true, "%.*ls", precision, units);
    if (bounded.size() > size_t(precision) || all.compare(0, bounded.size(), bounded) != 0)
        fail("precision not kept or no prefix", "%.*ls");
    if (check_format(buffer_size, true, "%*ls|", precision, units).size() !=
        std::max<size_t>(all.size(), size_t(precision)) + 1)
        fail("UTF-16 width", "%*ls|");
    if (!wide.empty()) {
        const std::string one = check_format(buffer_size, true, "%*lc", 0, int(wide[0]));
        if (!is_valid_utf8(reinterpret_cast<const unsigned char*>(one.data()), one.size()) || one.size() > 3)
            fail("UTF-16 character", "%lc");
    }

    // The console writer and the log path over the same bytes.
    fake::firmware fw(fake::options{1, 48, EFI_PAGE_SIZE});
    reset_stub_globals();
    system_table_ptr = fw.system_table();
    con_out_puts(bytes);
    log_message(LOG_INFO "%s%ls", bytes, units);
    for (const std::u16string& chunk : fw.console_chunks())
        if (chunk.empty() || chunk.size() > 127)
            fail("console chunk size", "con_out_puts");
    fw.check_leaks();
    if (!fw.problems().empty())
        fail("the fake firmware saw faults", "console");
    system_table_ptr = nullptr;
    return 0;
}
