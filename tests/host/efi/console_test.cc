// Log output: levels against the thresholds, the 255/256-byte boundary, the
// UTF-8 to UTF-16 conversion and the chunks that reach OutputString.
#include <string>
#include <vector>

#include "efi/console.h"
#include "tests/host/efi/firmware_test.h"

namespace {

using console_test = firmware_test;

// A message is shown when its level is below the threshold: level 0 appears at threshold 1 but not
// at 0. Shown messages with a level get the "EFI stub: " prefix, while continued and plain ones go
// out without it.
TEST_F(console_test, LevelsAgainstThresholds)
{
    // The result counts the bytes of the formatted text alone, without the level marker, the
    // prefix or the added carriage return: "ERROR: e\n" gives 9. A suppressed message gives 0. The
    // marker is only taken off when a valid level follows, so "\001" "8x" prints whole and counts
    // 3.
    const struct {
        const char* text;
        int32_t threshold;
        std::u16string console;
        int32_t result;
    } cases[] = {
        {LOG_ERROR "ERROR: e\n", 4, u"EFI stub: ERROR: e\r\n", 9},
        {LOG_ERROR "ERROR: e\n", 7, u"EFI stub: ERROR: e\r\n", 9},
        {LOG_WARNING "WARNING: w\n", 4, u"", 0},
        {LOG_WARNING "WARNING: w\n", 7, u"EFI stub: WARNING: w\r\n", 11},
        {LOG_WARNING "WARNING: w\n", 10, u"EFI stub: WARNING: w\r\n", 11},
        {LOG_INFO "i\n", 4, u"", 0},
        {LOG_INFO "i\n", 7, u"EFI stub: i\r\n", 2},
        {LOG_DEBUG "DEBUG: d\n", 7, u"", 0},
        {LOG_DEBUG "DEBUG: d\n", 10, u"EFI stub: DEBUG: d\r\n", 9},
        {"\001" "0zero", 1, u"EFI stub: zero", 4},
        {"\001" "0zero", 0, u"", 0},
        {LOG_CONTINUE "c", 4, u"c", 1},
        {LOG_CONTINUE "c", 0, u"c", 1},
        {"plain", 4, u"plain", 5},
        {"plain", 0, u"plain", 5},  // no level counts as -1
        {"\001" "8x", 7, u"\x0001" u"8x", 3},
        {"\001" "xyz", 4, u"\x0001" u"xyz", 4},
        {"\001", 4, u"\x0001", 1},
        {"", 7, u"", 0},
    };
    for (const auto& c : cases) {
        fw.clear_console();
        // The threshold is a global that log_message reads on each call, so it is set before every
        // row.
        log_threshold = c.threshold;
        EXPECT_EQ(log_message(c.text), c.result) << fake::utf8_of(c.console) << " at " << c.threshold;
        EXPECT_EQ(fw.console(), c.console) << fake::utf8_of(c.console) << " at " << c.threshold;
    }
}

TEST_F(console_test, SuppressedMessageReadsNoArgument)
{
    // The argument would fault if "%s" read it.
    EXPECT_EQ(log_message(LOG_DEBUG "DEBUG: %s\n", reinterpret_cast<const char*>(1)), 0);
    // Not even the prefix may reach the console, so the level has to be decided before anything is
    // written.
    EXPECT_EQ(fw.count(fake::service::OutputString), 0u);
}

TEST_F(console_test, FormattedLengthBoundary)
{
    // 255 bytes is the longest text that comes out whole. One byte more gives -1, and the first
    // 255 bytes are followed by a truncation remark on the same line.
    const std::string a255(255, 'a'), a256(256, 'a');

    EXPECT_EQ(log_message(LOG_INFO "%s", a255.c_str()), 255);
    EXPECT_EQ(fw.console(), u"EFI stub: " + std::u16string(255, u'a'));

    fw.clear_console();
    EXPECT_EQ(log_message(LOG_INFO "%s", a256.c_str()), -1);
    EXPECT_EQ(fw.console(), u"EFI stub: " + std::u16string(255, u'a') + u"[Message truncated]\r\n");

    // A cut never splits a character of a UTF-16 argument.
    fw.clear_console();
    const char16_t euro[] = {0x20AC, 0};
    // The euro sign needs three UTF-8 bytes, and 253 + 3 is 256, one too many. It is dropped
    // entirely although two bytes were still free, so the text stops at 253.
    EXPECT_EQ(log_message("%s%ls", std::string(253, 'a').c_str(), euro), -1);
    EXPECT_EQ(fw.console(), std::u16string(253, u'a') + u"[Message truncated]\r\n");
}

// Text goes out in chunks that close once they hold at least 126 units. The last character may add
// two units, a line end or a surrogate pair, which is how 125 + 2 makes a chunk of 127.
TEST_F(console_test, ChunksReachingOutputString)
{
    // The sizes count UTF-16 units after conversion, so "abc\n" is 5 with its carriage return.
    // Exactly 126 or 252 units leave no empty chunk at the end, and empty text makes no call at
    // all.
    const struct {
        std::string text;
        std::vector<size_t> chunk_units;
    } cases[] = {
        {"", {}},
        {"abc\n", {5}},
        {std::string(200, 'x'), {126, 74}},
        {std::string(125, 'x') + "\n", {127}},
        {std::string(125, 'x') + "\xF0\x9F\x98\x80" + "y", {127, 1}},
        {std::string(126, 'x'), {126}},
        {std::string(127, 'x'), {126, 1}},
        {std::string(252, 'x'), {126, 126}},
    };
    for (const auto& c : cases) {
        fw.clear_console();
        con_out_puts(c.text.c_str());
        std::vector<size_t> got;
        for (const std::u16string& chunk : fw.console_chunks())
            got.push_back(chunk.size());
        EXPECT_EQ(got, c.chunk_units) << c.text.size() << " bytes";
    }
    fw.clear_console();
    con_out_puts("abc\n");
    EXPECT_EQ(fw.console_chunks(), std::vector<std::u16string>{u"abc\r\n"});
}

// A valid sequence becomes its code point, and bytes that do not form one pass through singly as
// units of the same value. \xE2\x82\xAC gives 0x2000 + 0x80 + 0x2C = 0x20AC, but without its last
// byte it gives 0x00E2 and 0x0082.
TEST_F(console_test, Utf8ToUtf16)
{
    // U+1F600 less 0x10000 is 0xF600; its upper ten bits give 0xD83D and its lower ten 0xDE00. The
    // literal before "A" is split because A is a hex digit and would otherwise extend the escape.
    const struct {
        const char* bytes;
        std::u16string units;
    } cases[] = {
        {"\xC3\xA9", u"\x00E9"},
        {"\xE9\x41", u"\x00E9\x0041"},                          // a lone Latin-1 byte
        {"\xC0\x80", u"\x00C0\x0080"},                          // overlong
        {"\xE0\x9F\xBF", u"\x00E0\x009F\x00BF"},                // overlong three bytes
        {"\xED\xA0\x80", u"\x00ED\x00A0\x0080"},                // a surrogate
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},                  // U+1F600
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},                  // U+10FFFF
        {"\xF4\x90\x80\x80", u"\x00F4\x0090\x0080\x0080"},      // beyond U+10FFFF
        {"\xE2\x82\xAC", u"\x20AC"},
        {"\xE2\x82", u"\x00E2\x0082"},                          // cut by the NUL
        {"\xE2\x82" "A", u"\x00E2\x0082\x0041"},
        {"\x80\xBF", u"\x0080\x00BF"},                          // continuation bytes alone
        {"\xF8\x88\x80\x80\x80", u"\x00F8\x0088\x0080\x0080\x0080"},
        {"\xFF", u"\x00FF"},
        {"a\r\nb", u"a\r\r\nb"},                                // CR gets nothing special
        {"\n\n", u"\r\n\r\n"},
    };
    for (const auto& c : cases) {
        fw.clear_console();
        con_out_puts(c.bytes);
        EXPECT_EQ(fw.console(), c.units) << fake::utf8_of(c.units);
    }
}

TEST_F(console_test, WriteReturnsTheFirmwareStatus)
{
    // Only the first call fails, so its text is missing from the console while the next write gets
    // through.
    fw.fail_call(fake::service::OutputString, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(con_out_write(u"lost"), EFI_DEVICE_ERROR);
    EXPECT_EQ(con_out_write(u"kept"), EFI_SUCCESS);
    EXPECT_EQ(fw.console(), u"kept");

    // A failing console loses the text; nothing is retried.
    fw.fail_calls_from(fake::service::OutputString, 3, EFI_DEVICE_ERROR);
    // log_message still returns the length of its text, so a caller cannot learn from the result
    // that the console failed.
    EXPECT_EQ(log_message(LOG_ERROR "ERROR: x\n"), 9);
    // Two of the four calls are the direct writes above, which leaves two made by the log message.
    EXPECT_EQ(fw.count(fake::service::OutputString), 4u);
    EXPECT_EQ(fw.console(), u"kept");
}

}  // namespace
