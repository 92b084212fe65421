// The graphics output and mode choice on the fake firmware: which output,
// which mode for each request kind, the listing text, the key wait after it,
// and the record filled from the mode that results.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "efi/console.h"
#include "efi/framebuffer_info.h"
#include "efi/graphics.h"
#include "efi/guids.h"
#include "efi/video_options.h"
#include "tests/host/efi/firmware_test.h"

namespace {

using info = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

// Drives configure_framebuffer with chosen outputs, modes and requests, then checks the resulting
// mode, the console text, the firmware calls and the record. A case builds a case_firmware, adds
// outputs, usually stores a request through parse_efifb_options, and calls configure. That order
// matters, because constructing the firmware resets the stub's globals and with them an earlier
// request. The tests go from the choice of output to the choice of mode, then to the mode listing
// with its key wait, and end with the removal of the table after a failure.
constexpr UINT32 rgb = PixelRedGreenBlueReserved8BitPerColor;
constexpr UINT32 bgr = PixelBlueGreenRedReserved8BitPerColor;
constexpr UINT32 bit_mask = PixelBitMask;
constexpr UINT32 blt = PixelBltOnly;
constexpr EFI_PIXEL_BITMASK rgb565{0xF800, 0x07E0, 0x001F, 0};
constexpr uint64_t ticks_per_second = 10000000;  // the fake's clock counts 100 ns

using fake::mode_of;

// The caller's probe, then the configuration into a zeroed record.
EFI_STATUS configure(framebuffer_info* record)
{
    // With size 0 and no buffer, LocateHandle fails but stores the number of bytes it needs, which
    // configure_framebuffer then takes as its buffer size. At least one output must be installed
    // for this. The probe also counts as the first LocateHandle call in the firmware's log.
    UINTN size = 0;
    EXPECT_EQ(boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    return configure_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
}

// Used after failures, where the record must still hold the zeros it started with.
bool is_zero(const framebuffer_info& record)
{
    const framebuffer_info zero{};
    return std::memcmp(&record, &zero, sizeof zero) == 0;
}

// ---- Which output -----------------------------------------------------------

enum class flaw { none, null_interface, null_mode, null_info };

// A flaw breaks one link of the chain from the interface through Mode to Info, which has to be
// followed before a pixel format can be read.
struct output_spec {
    UINT32 format;
    bool console_out;
    flaw broken = flaw::none;
};

TEST(GraphicsOutput, Choice)
{
    // A usable output that carries console-out wins wherever it stands in the list; otherwise the
    // first usable one is taken. Blt-only and unknown formats make an output unusable, and a
    // broken output is passed over without ending the search. chosen is an index into outputs.
    const struct {
        const char* name;
        std::vector<output_spec> outputs;
        int chosen;  // -1: none
    } cases[] = {
        {"the second carries console-out", {{bgr, false}, {rgb, true}}, 1},
        {"neither carries it: the first", {{bgr, false}, {rgb, false}}, 0},
        {"console-out after the fallback", {{rgb, false}, {bgr, false}, {bgr, true}}, 2},
        {"an unusable console-out output is skipped", {{blt, true}, {bgr, false}, {rgb, false}}, 1},
        {"an unknown format is unusable", {{7, true}, {rgb, false}}, 1},
        {"a bit-mask mode is usable", {{bit_mask, true}}, 0},
        {"only Blt-only outputs", {{blt, false}, {blt, true}}, -1},
        {"an output without interface is skipped", {{bgr, true, flaw::null_interface}, {rgb, false}}, 1},
        {"an output without mode record is skipped", {{bgr, true, flaw::null_mode}, {rgb, false}}, 1},
        {"an output without mode information is skipped", {{bgr, true, flaw::null_info}, {rgb, false}}, 1},
        {"only broken outputs", {{bgr, true, flaw::null_mode}, {bgr, false, flaw::null_info}}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        case_firmware stub;
        std::vector<fake::graphics_output*> outputs;
        for (size_t i = 0; i < c.outputs.size(); ++i) {
            const output_spec& o = c.outputs[i];
            if (o.broken == flaw::null_interface) {
                // This handle is built by hand so that it carries both protocols without an
                // interface. It looks like the preferred output until its interface is fetched.
                EFI_HANDLE handle = stub.fw.add_handle();
                stub.fw.install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
                stub.fw.install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
                // The null entry keeps the indexes of outputs in step with those of c.outputs.
                outputs.push_back(nullptr);
                continue;
            }
            // Each output's mode has its own width, so the record tells which was chosen.
            fake::graphics_output& g =
                stub.fw.add_graphics_output({mode_of(UINT32(640 + 100 * i), 480, o.format, rgb565)}, 0, o.console_out);
            if (o.broken == flaw::null_mode)
                g.protocol.Mode = nullptr;
            if (o.broken == flaw::null_info)
                g.mode.Info = nullptr;
            // The pointer is kept while further outputs are added, so the references that the fake
            // firmware returns must stay valid.
            outputs.push_back(&g);
        }

        framebuffer_info record{};
        const EFI_STATUS status = configure(&record);
        if (c.chosen < 0) {
            EXPECT_EQ(status, EFI_NOT_FOUND);
            EXPECT_TRUE(is_zero(record));
        } else {
            EXPECT_EQ(status, EFI_SUCCESS);
            // The width identifies the output: index 2 has 640 + 200 = 840 pixels. The framebuffer
            // base confirms it independently.
            EXPECT_EQ(record.width, 640 + 100 * c.chosen);
            EXPECT_EQ(record.base_low, uint32_t(outputs[size_t(c.chosen)]->mode.FrameBufferBase));
        }
        // No request was made, so choosing an output must not switch its mode, whatever the
        // outcome.
        EXPECT_EQ(stub.fw.count(fake::service::SetMode), 0u);
        EXPECT_EQ(stub.fw.console(), u"");
    }
}

TEST(GraphicsOutput, HandleProtocolFailureSkipsTheHandle)
{
    case_firmware stub;
    stub.fw.add_graphics_output({mode_of(640, 480)}, 0, true);
    stub.fw.add_graphics_output({mode_of(800, 600)}, 0, false);
    // The first call concerns the output with console-out, which would otherwise win. Its error is
    // not returned; the search goes on and takes the 800-pixel output.
    stub.fw.fail_call(fake::service::HandleProtocol, 1, EFI_UNSUPPORTED);
    framebuffer_info record{};
    EXPECT_EQ(configure(&record), EFI_SUCCESS);
    EXPECT_EQ(record.width, 800);
}

TEST(GraphicsOutput, HandleBuffer)
{
    {
        case_firmware stub;
        stub.fw.add_graphics_output({mode_of(640, 480)}, 0, false);
        stub.fw.add_graphics_output({mode_of(800, 600)}, 0, false);
        framebuffer_info record{};
        EXPECT_EQ(configure(&record), EFI_SUCCESS);
        const auto allocation = stub.fw.calls_of(fake::service::AllocatePool);
        // A single allocation for the whole configuration means that the handle buffer was the
        // only one. Its size is what the probe reported for two handles.
        ASSERT_EQ(allocation.size(), 1u);  // QueryMode was not needed
        EXPECT_EQ(allocation[0].args[0], uint64_t(EfiLoaderData));
        EXPECT_EQ(allocation[0].args[1], 2 * sizeof(EFI_HANDLE));
        // Entry 0 is the probe from configure, so the search that fills the buffer is entry 1.
        const auto search = stub.fw.calls_of(fake::service::LocateHandle)[1];
        EXPECT_EQ(search.args[0], uint64_t(ByProtocol));
        EXPECT_EQ(search.args[2], 0u);  // no search key
    }
    // Both failures must end the configuration before any handle is opened, pass the firmware's
    // own status back and leave the record zero.
    for (fake::service failing : {fake::service::AllocatePool, fake::service::LocateHandle}) {
        SCOPED_TRACE(fake::service_name(failing));
        case_firmware stub;
        stub.fw.add_graphics_output({mode_of(640, 480)}, 0, true);
        // The probe is the first LocateHandle; the search into the buffer the second.
        stub.fw.fail_call(failing, failing == fake::service::LocateHandle ? 2 : 1, EFI_DEVICE_ERROR);
        framebuffer_info record{};
        EXPECT_EQ(configure(&record), EFI_DEVICE_ERROR);
        EXPECT_TRUE(is_zero(record));
        EXPECT_EQ(stub.fw.count(fake::service::HandleProtocol), 0u);
        EXPECT_EQ(stub.fw.console(), u"");
    }
}

// ---- Which mode -------------------------------------------------------------

// Seven modes; 1 is current in most cases.
const std::vector<info> modes = {
    mode_of(800, 600, rgb),                // 0
    mode_of(800, 600, bgr),                // 1
    mode_of(1024, 768, rgb),               // 2
    mode_of(1024, 768, bit_mask, rgb565),  // 3
    mode_of(1280, 720, bgr),               // 4
    mode_of(1920, 1080, blt),              // 5
    mode_of(640, 480, rgb),                // 6
};

// current and chosen are indexes into output_modes, and console is the complete expected text.
// failing_queries holds the mode numbers whose QueryMode fails. The defaults let a row name the
// last two members only where it needs them.
struct mode_case {
    const char* request;  // the text after "efifb:"
    uint32_t current;
    uint32_t chosen;
    std::u16string console;
    std::set<uint32_t> failing_queries = {};
    std::vector<info> output_modes = modes;
};

// Runs one request from the given current mode. The request is parsed after case_firmware is
// constructed, since its constructor resets the globals.
void expect_choice(const mode_case& c)
{
    SCOPED_TRACE(std::string(c.request) + " from mode " + std::to_string(c.current));
    case_firmware stub;
    fake::graphics_output& g = stub.fw.add_graphics_output(c.output_modes, c.current, true);
    g.failing_queries = c.failing_queries;
    parse_efifb_options(c.request);

    framebuffer_info record{};
    // A request that cannot be met is no failure: the current mode stays, the console may carry an
    // error, and the record is still filled.
    EXPECT_EQ(configure(&record), EFI_SUCCESS);
    EXPECT_EQ(g.mode.Mode, c.chosen);
    // Choosing the mode that is already current must not call SetMode, as a mode switch that
    // changes nothing is not wanted.
    EXPECT_EQ(stub.fw.count(fake::service::SetMode), c.chosen == c.current ? 0u : 1u);
    EXPECT_EQ(record.width, c.output_modes[c.chosen].HorizontalResolution);
    EXPECT_EQ(record.height, c.output_modes[c.chosen].VerticalResolution);
    // Size alone cannot tell modes 2 and 3 apart, as both are 1024x768. The bit-mask modes used in
    // these tables all have rgb565 masks, hence 16.
    EXPECT_EQ(record.depth, c.output_modes[c.chosen].PixelFormat == bit_mask ? 16 : 32);
    EXPECT_EQ(stub.fw.console(), c.console);
}

TEST(GraphicsMode, NoRequest)
{
    expect_choice({"", 1, 1, u""});
    case_firmware stub;
    stub.fw.add_graphics_output(modes, 1, true);
    // Assigned after the constructor, which would have reset it.
    efifb_request.kind = efifb_kind(7);  // no option writes it; it changes nothing
    framebuffer_info record{};
    EXPECT_EQ(configure(&record), EFI_SUCCESS);
    // The current mode's description can be read through the output's Mode record, so nothing has
    // to be queried.
    EXPECT_EQ(stub.fw.count(fake::service::QueryMode), 0u);
    EXPECT_EQ(stub.fw.count(fake::service::SetMode), 0u);
}

TEST(GraphicsMode, ByNumber)
{
    // The number is checked in steps, each with its own message. With seven modes, 7 is the first
    // number out of range. A mode in range is then queried, which may fail, and its format must be
    // usable: mode 5 is Blt-only and is refused. After each error the current mode stays.
    const mode_case cases[] = {
        {"mode=2", 1, 2, u""},
        {"mode=3", 1, 3, u""},
        {"mode=0", 1, 0, u""},
        // The current mode needs no QueryMode, which would fail here.
        {"mode=1", 1, 1, u"", {1}},
        {"mode=7", 1, 1, u"EFI stub: ERROR: Requested mode is invalid\r\n"},
        {"mode=4294967295", 1, 1, u"EFI stub: ERROR: Requested mode is invalid\r\n"},
        {"mode=5", 1, 1, u"EFI stub: ERROR: Invalid PixelFormat\r\n"},
        {"mode=2", 1, 1, u"EFI stub: ERROR: Couldn't get mode information\r\n", {2}},
        {"mode=0", 1, 1, u"EFI stub: ERROR: Invalid PixelFormat\r\n", {}, {mode_of(1, 1, 4), mode_of(2, 2)}},
    };
    for (const mode_case& c : cases)
        expect_choice(c);
}

TEST(GraphicsMode, ByResolution)
{
    const std::u16string not_found = u"EFI stub: ERROR: Couldn't find requested mode\r\n";
    // The current mode is tried first, then the list in order, and the first match wins:
    // "1024x768" finds mode 2 before mode 3. A suffix narrows the match by format or depth, so
    // "-16" reaches mode 3, and "800x600-rgb" leaves the current bgr mode for mode 0. A mode whose
    // query fails is skipped and the search goes on, which is how "1024x768" reaches mode 3 when
    // mode 2 cannot be queried.
    const mode_case cases[] = {
        // The current mode meets it, though mode 0 does too.
        {"800x600", 1, 1, u""},
        {"800x600-rgb", 1, 0, u""},
        {"800x600-bgr", 0, 1, u""},
        {"1024x768", 1, 2, u""},
        {"1024x768-32", 1, 2, u""},
        {"1024x768-16", 1, 3, u""},
        {"1024x768-bgr", 1, 1, not_found},
        // rgb never matches a bit-mask mode of that size.
        {"1024x768-rgb", 1, 1, not_found, {2}},
        {"1024x768", 1, 3, u"", {2}},
        {"1920x1080", 1, 1, not_found},  // Blt only
        {"1280x720-24", 1, 1, not_found},
        {"1280x720-32", 1, 4, u""},
        {"640x480", 6, 6, u""},
        {"641x480", 1, 1, not_found},
    };
    for (const mode_case& c : cases)
        expect_choice(c);
}

TEST(GraphicsMode, Automatic)
{
    // The automatic choice prints nothing in these rows. When the query of mode 4 fails, the two
    // 1024x768 modes are the largest left, and mode 2 with 32 bits beats mode 3 with 16.
    const mode_case cases[] = {
        // 1280x720 (921,600 pixels) beats 1024x768 (786,432) in either order;
        // the larger Blt-only mode takes no part.
        {"auto", 1, 4, u""},
        {"auto", 0, 1, u"", {}, {mode_of(1024, 768), mode_of(1280, 720)}},
        {"auto", 1, 0, u"", {}, {mode_of(1280, 720), mode_of(1024, 768)}},
        {"auto", 1, 2, u"", {4}},
        // Equal areas: the deeper wins; at equal depth the current mode stays,
        // and among the others the earlier.
        {"auto", 0, 1, u"", {}, {mode_of(1024, 768, bit_mask, rgb565), mode_of(1024, 768, rgb)}},
        {"auto", 1, 1, u"", {}, {mode_of(1024, 768, rgb), mode_of(1024, 768, bgr)}},
        {"auto", 0, 1, u"", {}, {mode_of(640, 480), mode_of(1024, 768, rgb), mode_of(1024, 768, bgr)}},
        // A larger area wins at a lower depth.
        {"auto", 0, 1, u"", {}, {mode_of(1024, 768), mode_of(1280, 720, bit_mask, rgb565)}},
        // The area is a 32-bit product: 65536 x 65537 counts as 65536.
        {"auto", 0, 0, u"", {}, {mode_of(1024, 768), mode_of(65536, 65537)}},
        {"auto", 0, 0, u"", {}, {mode_of(1024, 768)}},
    };
    for (const mode_case& c : cases)
        expect_choice(c);
}

TEST(GraphicsMode, FailedSwitchKeepsTheCurrentMode)
{
    case_firmware stub;
    fake::graphics_output& g = stub.fw.add_graphics_output(modes, 1, true);
    stub.fw.fail_call(fake::service::SetMode, 1, EFI_DEVICE_ERROR);
    parse_efifb_options("mode=2");
    framebuffer_info record{};
    // The switch fails after a valid choice, so the error is printed but the configuration
    // succeeds. The record describes the 800-pixel mode that is still active, not the one asked
    // for.
    EXPECT_EQ(configure(&record), EFI_SUCCESS);
    EXPECT_EQ(stub.fw.console(), u"EFI stub: ERROR: Failed to set requested mode\r\n");
    EXPECT_EQ(g.mode.Mode, 1u);
    EXPECT_EQ(record.width, 800);
    const fake::call set = stub.fw.calls_of(fake::service::SetMode)[0];
    EXPECT_EQ(set.args[0], uint64_t(uintptr_t(&g.protocol)));
    EXPECT_EQ(set.args[1], 2u);
}

TEST(GraphicsMode, RecordFollowsTheSwitch)
{
    case_firmware stub;
    fake::graphics_output& g = stub.fw.add_graphics_output(modes, 1, true);
    // The base lies above 4 GiB and is split into high part 1 and low part 0xC0000000, which also
    // turns flags from 1 into 3.
    g.mode.FrameBufferBase = 0x1C0000000;
    parse_efifb_options("1024x768-16");
    framebuffer_info record{};
    EXPECT_EQ(configure(&record), EFI_SUCCESS);
    // 1024 pixels of 16 bits are 2048 bytes. The mode before the switch would give 800 * 4 = 3200,
    // so the record must be filled after SetMode.
    EXPECT_EQ(record.line_length, 2048);
    EXPECT_EQ(record.size, 2048u * 768);
    EXPECT_EQ(record.red_size, 5);
    EXPECT_EQ(record.red_pos, 11);
    EXPECT_EQ(record.base_high, 1u);
    EXPECT_EQ(record.base_low, 0xC0000000u);
    EXPECT_EQ(record.flags, 3u);
}

// ---- The listing and the key wait -------------------------------------------

const std::u16string listing_head =
    u"Available graphics modes are 0-5\r\n  * = current mode\r\n  - = unusable mode\r\n";
// The text after the resolution is the format name, or the depth for a bit-mask mode: 5 + 6 + 5
// bits print as 16. An unknown format prints "xxx" and is marked unusable like Blt-only. Mode 5 is
// a bit-mask mode without masks; it gets no suffix and no mark.
const std::u16string listing_modes =
    u"Mode   0   : Resolution 1024x768-rgb\r\n"
    u"Mode   1 * : Resolution 800x600-bgr\r\n"
    u"Mode   2   : Resolution 640x480-16\r\n"
    u"Mode   3  -: Resolution 640x480-blt\r\n"
    u"Mode   4  -: Resolution 320x200-xxx\r\n"
    u"Mode   5   : Resolution 640x480-\r\n";
const std::u16string press_any_key = u"\r\nPress any key to continue (or wait 10 seconds)\r\n";
const std::u16string unable_to_read = u"EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";

// The order of these modes and the current mode 1 match listing_modes line by line, and the range
// 0-5 in listing_head matches their number. A change here needs the same change there.
fake::graphics_output& add_listing_output(fake::firmware& fw)
{
    return fw.add_graphics_output({mode_of(1024, 768, rgb), mode_of(800, 600, bgr), mode_of(640, 480, bit_mask, rgb565),
                                   mode_of(640, 480, blt), mode_of(320, 200, 9), mode_of(640, 480, bit_mask)},
                                  1, true);
}

TEST(GraphicsListing, Text)
{
    case_firmware stub;
    add_listing_output(stub.fw);
    parse_efifb_options("list");
    framebuffer_info record{};
    EXPECT_EQ(configure(&record), EFI_SUCCESS);
    EXPECT_EQ(stub.fw.console(), listing_head + listing_modes + press_any_key);
    EXPECT_EQ(stub.fw.count(fake::service::SetMode), 0u);
    EXPECT_EQ(record.width, 800);
    EXPECT_EQ(stub.fw.clock(), 10 * ticks_per_second);  // no key: the timeout
    // The ten seconds come from the timer the wait runs against. Stall is the fallback for when
    // that wait cannot be carried out.
    EXPECT_EQ(stub.fw.count(fake::service::Stall), 0u);
}

TEST(GraphicsListing, QuietKeepsTheListing)
{
    case_firmware stub;
    add_listing_output(stub.fw);
    parse_efifb_options("list");
    // Set after the constructor for the same reason as the request: the reset would undo it.
    log_threshold = 4;
    // Makes the key wait fail, so that the expected output contains an error line beside the
    // listing lines.
    stub.fw.fail_call(fake::service::CreateEvent, 1, EFI_OUT_OF_RESOURCES);
    framebuffer_info record{};
    EXPECT_EQ(configure(&record), EFI_SUCCESS);
    // Lines without a level always print; the error is level 3, below "quiet"'s 4.
    EXPECT_EQ(stub.fw.console(), listing_head + listing_modes + press_any_key + unable_to_read);
}

TEST(GraphicsListing, ModesWithoutInformationGetNoLine)
{
    case_firmware stub;
    fake::graphics_output& g =
        stub.fw.add_graphics_output({mode_of(640, 480), mode_of(800, 600), mode_of(1024, 768)}, 1, true);
    // Mode 2 gets no line, but the heading still says 0-2, because the range comes from the number
    // of modes and not from the lines printed.
    g.failing_queries = {2};
    parse_efifb_options("list");
    framebuffer_info record{};
    EXPECT_EQ(configure(&record), EFI_SUCCESS);
    EXPECT_EQ(stub.fw.console(),
              u"Available graphics modes are 0-2\r\n  * = current mode\r\n  - = unusable mode\r\n"
              u"Mode   0   : Resolution 640x480-bgr\r\n"
              u"Mode   1 * : Resolution 800x600-bgr\r\n" +
                  press_any_key);
}

TEST(GraphicsListing, KeyAndTimer)
{
    // The clock shows which path was taken. A key at 3 seconds ends the wait there, and without a
    // key the timer ends it at 10. When the input device is absent or an event service fails, the
    // wait gives up at time 0 and a ten-second Stall brings the clock to 10 as well, so there the
    // error line and the Stall count make the difference.
    const struct {
        const char* name;
        void (*setup)(fake::firmware&);
        uint64_t clock;
        bool failed;  // the error line and a ten-second Stall follow
    } cases[] = {
        {"a key ends the wait at once",
         [](fake::firmware& fw) { fw.press_key({0, u' '}, 3 * ticks_per_second); }, 3 * ticks_per_second, false},
        {"no key: the timeout", [](fake::firmware&) {}, 10 * ticks_per_second, false},
        {"no ConIn", [](fake::firmware& fw) { fw.system_table()->ConIn = nullptr; }, 10 * ticks_per_second, true},
        {"CreateEvent fails",
         [](fake::firmware& fw) { fw.fail_call(fake::service::CreateEvent, 1, EFI_OUT_OF_RESOURCES); },
         10 * ticks_per_second, true},
        {"SetTimer fails", [](fake::firmware& fw) { fw.fail_call(fake::service::SetTimer, 1, EFI_INVALID_PARAMETER); },
         10 * ticks_per_second, true},
        {"WaitForEvent fails",
         [](fake::firmware& fw) { fw.fail_call(fake::service::WaitForEvent, 1, EFI_INVALID_PARAMETER); },
         10 * ticks_per_second, true},
        {"ReadKeyStroke fails",
         [](fake::firmware& fw) {
             // The key ends the wait at 2 seconds, but reading it fails, and the full Stall
             // follows: 2 + 10 = 12 seconds.
             fw.press_key({0, u' '}, 2 * ticks_per_second);
             fw.fail_call(fake::service::ReadKeyStroke, 1, EFI_DEVICE_ERROR);
         },
         12 * ticks_per_second, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        case_firmware stub;
        fake::graphics_output& g = add_listing_output(stub.fw);
        // Runs on the finished firmware just before the configuration, so the call numbers it
        // schedules count from the first use of each service.
        c.setup(stub.fw);
        parse_efifb_options("list");
        framebuffer_info record{};
        EXPECT_EQ(configure(&record), EFI_SUCCESS);
        EXPECT_EQ(stub.fw.console(), listing_head + listing_modes + press_any_key + (c.failed ? unable_to_read : u""));
        EXPECT_EQ(stub.fw.clock(), c.clock);
        const auto stalls = stub.fw.calls_of(fake::service::Stall);
        ASSERT_EQ(stalls.size(), c.failed ? 1u : 0u);
        // Stall takes microseconds, so 10000000 is ten seconds, or 100000000 ticks of the fake's
        // 100 ns clock.
        if (c.failed)
            EXPECT_EQ(stalls[0].args[0], 10000000u);
        EXPECT_EQ(g.mode.Mode, 1u);
        // The timer event has to be closed on every path, including those where arming it, waiting
        // or reading the key fails.
        EXPECT_EQ(stub.fw.open_events(), 0u);
    }
}

// ---- A failed configuration removes the record ------------------------------

TEST(GraphicsOutput, FailedConfigurationRemovesTheTable)
{
    case_firmware stub;
    stub.fw.add_graphics_output({mode_of(1280, 800, blt)}, 0, true);
    framebuffer_info* record = alloc_framebuffer_info();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(stub.fw.configuration_table(FRAMEBUFFER_INFO_TABLE_GUID), record);
    // The sole output is Blt-only, so no output is chosen. The record is still allocated and zero
    // afterwards, and withdrawing and freeing it is a separate step.
    EXPECT_EQ(configure(record), EFI_NOT_FOUND);
    EXPECT_TRUE(is_zero(*record));
    // Removes the table entry and frees the record; without it the leak check in case_firmware's
    // destructor would fail the test.
    free_framebuffer_info_table(record);
    EXPECT_EQ(stub.fw.configuration_table(FRAMEBUFFER_INFO_TABLE_GUID), nullptr);
}

}  // namespace
