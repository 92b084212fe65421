// The command line from the load options: the line end, the 1024-byte limit
// and where it cuts, quotes, surrogates, odd byte counts and the measurement.
#include <string>

#include "efi/command_line.h"
#include "efi/tpm_measure.h"
#include "tests/host/efi/firmware_test.h"

namespace {

struct converted {
    bool ok;
    std::string line;
    uint32_t size;
};

class command_line_test : public firmware_test {
protected:
    // Converts the current load options and gives the line back to the pool.
    converted convert()
    {
        uint32_t size = 12345;
        char* line = load_options_to_command_line(&fw.loaded_image(), &size);
        if (line == nullptr)
            return {false, "", size};
        converted c{true, line, size};
        free_pool(line);
        return c;
    }

    converted convert(std::u16string_view units)
    {
        fw.set_load_options(units);
        return convert();
    }

    std::u16string too_long_message(int cut)
    {
        std::string text = "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(cut) +
                           " bytes\r\n";
        return std::u16string(text.begin(), text.end());
    }
};

TEST_F(command_line_test, LineEndsAndContents)
{
    const char16_t lone_high_middle[] = {u'a', 0xD800, u'b'};
    const char16_t lone_high_last[] = {u'a', 0xD800};
    const char16_t lone_low[] = {u'a', 0xDC00, u'b'};
    const char16_t pair[] = {0xD83D, 0xDE00};
    const char16_t latin_euro[] = {0x00E9, 0x20AC};
    const char16_t high_before_line_feed[] = {u'a', u'b', 0xD800, u'\n'};
    const struct {
        std::u16string units;
        std::string line;
        uint32_t size;
    } cases[] = {
        {u"", "", 1},
        {u"quiet\nfoo", "quiet", 6},
        {std::u16string(u"quiet\0foo", 9), "quiet", 6},
        {u"\nquiet", "", 1},
        {u"efi=\"a b\" quiet", "efi=\"a b\" quiet", 16},
        {u"a\tb\rc", "a\tb\rc", 6},
        {std::u16string(lone_high_middle, 3), "a\xEF\xBF\xBD" "b", 6},
        {std::u16string(lone_high_last, 2), "a", 2},
        {std::u16string(lone_low, 3), "a\xEF\xBF\xBD" "b", 6},
        {std::u16string(pair, 2), "\xF0\x9F\x98\x80", 5},
        {std::u16string(latin_euro, 2), "\xC3\xA9\xE2\x82\xAC", 6},
        // Measured as U+FFFD, but with exactly its three bytes of room left
        // the formatter cannot tell it from the first half of a pair.
        {std::u16string(high_before_line_feed, 4), "ab", 6},
    };
    for (const auto& c : cases) {
        converted got = convert(c.units);
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.line, c.line) << fake::utf8_of(c.units);
        EXPECT_EQ(got.size, c.size) << fake::utf8_of(c.units);
    }
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(command_line_test, NoOrShortLoadOptions)
{
    fake::tcg2_device& tpm = fw.add_tcg2();
    converted got = convert();  // LoadOptions null, size 0
    EXPECT_EQ(got.line, "");
    EXPECT_EQ(got.size, 1u);
    EXPECT_TRUE(tpm.events.empty());

    const char odd[] = {'a', 0, 'b'};
    fw.set_load_options(odd, 3);  // one unit; the odd byte is ignored
    got = convert();
    EXPECT_EQ(got.line, "a");
    EXPECT_EQ(got.size, 2u);
    ASSERT_EQ(tpm.events.size(), 1u);
    EXPECT_EQ(tpm.events[0].data_length, 3u);  // but measured with the others

    fw.set_load_options("x", 1);
    got = convert();
    EXPECT_EQ(got.line, "");
    EXPECT_EQ(got.size, 1u);
    EXPECT_EQ(tpm.events.size(), 2u);
}

TEST_F(command_line_test, LengthLimit)
{
    const std::u16string a1023(1023, u'a');
    const struct {
        std::u16string units;
        uint32_t line_length;
        std::string line_end;  // the line's last bytes
        int message_cut;       // -1: no message
    } cases[] = {
        {a1023, 1023, "aaa", -1},
        {a1023 + u"b", 0, "", 0},
        {std::u16string(1023, u'a').replace(10, 1, u" "), 1023, "aaa", -1},
        {std::u16string(1024, u'a').replace(10, 1, u" "), 10, "aaa", 10},
        {std::u16string(2000, u'a').replace(10, 1, u" ").replace(500, 1, u"\t"), 500, "aaa", 500},
        {std::u16string(1023, u'a') + u" ", 1023, "aaa", 1023},  // the count reaches 1024 at the blank itself
        // Blanks inside quotes are no cut points.
        {u"k=v \"" + std::u16string(600, u'a') + u" " + std::u16string(600, u'b') + u"\"", 3, "k=v", 3},
        // Characters of two, three and four bytes towards the limit.
        {std::u16string(1021, u'a').replace(0, 1, u" ") + u"\x00E9", 1023, "a\xC3\xA9", -1},
        {std::u16string(1022, u'a').replace(0, 1, u" ") + u"\x00E9", 0, "", 0},
        {std::u16string(1020, u'a').replace(1, 1, u" ") + u"\x20AC", 1023, "a\xE2\x82\xAC", -1},
        {std::u16string(1021, u'a').replace(1, 1, u" ") + u"\x20AC", 1, "a", 1},
        {std::u16string(1019, u'a').replace(2, 1, u" ") + u"\xD83D\xDE00", 1023, "a\xF0\x9F\x98\x80", -1},
        {std::u16string(1020, u'a').replace(2, 1, u" ") + u"\xD83D\xDE00", 2, "aa", 2},
    };
    for (const auto& c : cases) {
        fw.clear_console();
        converted got = convert(c.units);
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.line.size(), c.line_length) << c.units.size() << " units";
        EXPECT_EQ(got.size, c.line_length + 1);
        EXPECT_TRUE(got.line.ends_with(c.line_end)) << c.units.size() << " units";
        EXPECT_EQ(fw.console(), c.message_cut < 0 ? u"" : too_long_message(c.message_cut))
            << c.units.size() << " units";
    }
}

TEST_F(command_line_test, MeasuresTheRawOptionsFirst)
{
    fake::tcg2_device& tpm = fw.add_tcg2();
    const std::u16string units = u"\nquiet";
    converted got = convert(units);
    EXPECT_EQ(got.line, "");

    ASSERT_EQ(tpm.events.size(), 1u);
    const fake::tcg2_event& e = tpm.events[0];
    EXPECT_EQ(e.data_address, uintptr_t(fw.loaded_image().LoadOptions));
    EXPECT_EQ(e.data_length, units.size() * 2);
    EXPECT_EQ(e.data, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(units.data()),
                                           reinterpret_cast<const uint8_t*>(units.data() + units.size())));
    const tagged_event_record* record = reinterpret_cast<const tagged_event_record*>(e.record.data());
    EXPECT_EQ(record->taggedEventID, tagged_event_descriptions[EVENT_LOAD_OPTIONS].event_id);

    // The measurement comes before the conversion's own pool allocation.
    std::vector<fake::service> order;
    for (const fake::call& c : fw.calls())
        if (c.what == fake::service::HashLogExtendEvent || c.what == fake::service::AllocatePool)
            order.push_back(c.what);
    EXPECT_EQ(order, (std::vector<fake::service>{fake::service::AllocatePool, fake::service::HashLogExtendEvent,
                                                 fake::service::AllocatePool}));
}

TEST_F(command_line_test, FailuresAroundTheConversion)
{
    // Without a TPM the conversion goes on, silently.
    EXPECT_EQ(convert(u"quiet").line, "quiet");
    EXPECT_EQ(fw.console(), u"");

    // A failed measurement warns and the conversion goes on.
    fake::tcg2_device& tpm = fw.add_tcg2();
    fw.fail_call(fake::service::HashLogExtendEvent, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(convert(u"quiet").line, "quiet");
    EXPECT_EQ(fw.console(), u"EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n");
    EXPECT_TRUE(tpm.events.empty());

    // No pool memory for the line: null, and the size stays unchanged.
    unsigned next = fw.count(fake::service::AllocatePool);
    fw.fail_call(fake::service::AllocatePool, next + 2, EFI_OUT_OF_RESOURCES);
    converted got = convert(u"quiet");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.size, 12345u);

    const fake::call last = fw.calls_of(fake::service::AllocatePool).back();
    EXPECT_EQ(last.args[0], uint64_t(EfiLoaderData));
    EXPECT_EQ(last.args[1], 6u);
}

}  // namespace
