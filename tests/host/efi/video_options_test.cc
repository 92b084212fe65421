// The items of "video=efifb:" and the request record they leave.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "efi/video_options.h"
#include "tests/host/efi/stub_globals.h"

namespace {

// Comparable copy of efifb_request. The record keeps a mode number and a width in the same place,
// so one field here stands for both.
struct request {
    efifb_kind kind;
    uint32_t mode_or_width, height;
    int32_t format;
    uint32_t depth;

    bool operator==(const request&) const = default;
};

// Used by GoogleTest to print both records when a comparison fails.
std::ostream& operator<<(std::ostream& os, const request& r)
{
    return os << "{kind " << int(r.kind) << ", " << r.mode_or_width << ", " << r.height << ", format "
              << r.format << ", depth " << r.depth << "}";
}

// Resets once and then parses every text in turn, so a later text works on what the earlier ones
// left, as in the row with "list" and then "mode=2".
request parsed(std::vector<const char*> texts)
{
    reset_stub_globals();
    for (const char* text : texts)
        parse_efifb_options(text);
    return {efifb_request.kind, efifb_request.width, efifb_request.height, efifb_request.format,
            efifb_request.depth};
}

constexpr request none{efifb_kind::none, 0, 0, 0, 0};

request mode(uint32_t n) { return {efifb_kind::mode, n, 0, 0, 0}; }

// A resolution without a suffix stores efifb_any_format, which is -1, where the reset leaves 0;
// the rows that mix a resolution with a later item show that difference.
request resolution(uint32_t w, uint32_t h, int32_t format = efifb_any_format, uint32_t depth = 0)
{
    return {efifb_kind::resolution, w, h, format, depth};
}

TEST(VideoOptions, Items)
{
    // Mode numbers follow C: 0x1F is 31, 017 is octal 15 and 08 is refused for its digit 8. Values
    // wrap: 4294967297 is 2^32 + 1 and gives 1, and the depth keeps 8 bits, so 300 gives 44. A
    // later item overwrites only its own fields: in "1024x768,mode=3" the 3 replaces the width,
    // but height 768 and format -1 remain.
    const struct {
        std::vector<const char*> texts;  // one call of the parser each
        request want;
    } cases[] = {
        {{""}, none},
        {{"mode=0x1F"}, mode(31)},
        {{"mode=0X1f"}, mode(31)},
        {{"mode=017"}, mode(15)},
        {{"mode=42"}, mode(42)},
        {{"mode=4294967297"}, mode(1)},
        {{"mode=08"}, none},
        {{"mode=0x"}, none},
        {{"mode="}, mode(0)},
        {{"mode=,"}, mode(0)},
        {{"mode=5x"}, none},
        {{"mode=5;"}, none},
        {{"mode= 5"}, none},
        {{"Mode=5"}, none},
        {{"1024x768"}, resolution(1024, 768)},
        {{"1024x768-rgb"}, resolution(1024, 768, efifb_format_rgb)},
        {{"1024x768-bgr"}, resolution(1024, 768, efifb_format_bgr)},
        {{"1024x768-32"}, resolution(1024, 768, efifb_any_format, 32)},
        {{"0800x0600"}, resolution(800, 600)},
        {{"1024x768-256"}, resolution(1024, 768, efifb_any_format, 0)},
        {{"1024x768-300"}, resolution(1024, 768, efifb_any_format, 44)},
        {{"1024X768"}, none},
        {{"1024x"}, none},
        {{"x768"}, none},
        {{"1024x768-"}, none},
        {{"1024x768-rgbx"}, none},
        {{"1024x768-RGB"}, none},
        {{"1024x768-rgb24"}, none},
        {{"1024x768-24rgb"}, none},
        {{"1024x768-bgr-32"}, none},
        {{"-rgb"}, none},
        {{"1024x768x"}, none},
        {{"auto"}, {efifb_kind::automatic, 0, 0, 0, 0}},
        {{"auto,"}, {efifb_kind::automatic, 0, 0, 0, 0}},
        {{"autox"}, none},
        {{"list"}, {efifb_kind::list, 0, 0, 0, 0}},
        {{"listing"}, none},
        {{"foo,auto"}, {efifb_kind::automatic, 0, 0, 0, 0}},
        {{"auto,foo"}, {efifb_kind::automatic, 0, 0, 0, 0}},
        {{",,list,,"}, {efifb_kind::list, 0, 0, 0, 0}},
        {{"1024x768,mode=3"}, {efifb_kind::mode, 3, 768, -1, 0}},
        {{"mode=3,list"}, {efifb_kind::list, 3, 0, 0, 0}},
        {{"1024x768,auto"}, {efifb_kind::automatic, 1024, 768, -1, 0}},
        {{"1024x768-32,640x480-bgr"}, resolution(640, 480, efifb_format_bgr, 0)},
        {{"list", "mode=2"}, mode(2)},
        {{"mode=2", "bad"}, mode(2)},
    };
    for (const auto& c : cases) {
        std::string all;
        for (const char* t : c.texts)
            all += std::string("[") + t + "]";
        EXPECT_EQ(parsed(c.texts), c.want) << all;
    }
}

TEST(VideoOptions, TextIsNotChanged)
{
    // A writable array, so a parser that split the items by writing into the text would be caught
    // by the comparison.
    char text[] = "1024x768-32,mode=0x1f,auto";
    const std::string before = text;
    parse_efifb_options(text);
    EXPECT_EQ(std::string(text), before);
}

TEST(VideoOptions, HasPrefix)
{
    EXPECT_EQ(has_prefix("mode=1", "mode="), 1);
    // The text ends before the prefix does, which counts as no match.
    EXPECT_EQ(has_prefix("mode", "mode="), 0);
    EXPECT_EQ(has_prefix("Mode=1", "mode="), 0);
    EXPECT_EQ(has_prefix("anything", ""), 1);
}

}  // namespace
