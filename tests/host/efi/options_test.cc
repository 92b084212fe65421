// Option parsing: every option and ordering rule, the argument splitter, the
// comma-list test and the character classes.
#include <cstring>
#include <ostream>
#include <string>

#include "efi/char_class.h"
#include "efi/console.h"
#include "efi/options.h"
#include "efi/video_options.h"
#include "tests/host/efi/firmware_test.h"

namespace {

// Snapshot of the option globals, compared as one value so that a test also notices a flag it did
// not mean to change. The member defaults are the state the stub starts from, so {} in the tables
// below means that the line changed nothing.
struct option_state {
    int32_t threshold = 7;
    // nokaslr starts at 1, unlike the other flags, so a test must clear it first to see an option
    // set it.
    int nokaslr = 1, noinitrd = 0, nochunk = 0, novamap = 0, disable_pci_dma = 0, spare = 0;
    efifb_kind video = efifb_kind::none;

    // The defaulted comparison takes in new members by itself, while the printer and
    // current_state() list the fields by hand and must be extended with them.
    bool operator==(const option_state&) const = default;
};

// GoogleTest uses this operator to print both states when an EXPECT_EQ fails; without it a
// mismatch would show as raw bytes.
std::ostream& operator<<(std::ostream& os, const option_state& s)
{
    return os << "{threshold " << s.threshold << ", nokaslr " << s.nokaslr << ", noinitrd " << s.noinitrd
              << ", nochunk " << s.nochunk << ", novamap " << s.novamap << ", disable_pci_dma "
              << s.disable_pci_dma << ", spare " << s.spare << ", video " << int(s.video) << "}";
}

option_state current_state()
{
    // The values are matched to the members by position, so this list must keep the order in which
    // option_state declares them.
    return {log_threshold, nokaslr_flag, noinitrd_flag, nochunk_flag, novamap_flag, disable_pci_dma_flag,
            spare_option_flag, efifb_request.kind};
}

// Builds an expected state from the defaults plus the given change, so a table row names only what
// differs. The parameter is a plain function pointer, which a lambda converts to only if it
// captures nothing.
option_state with(void (*change)(option_state&))
{
    option_state s;
    change(s);
    return s;
}

// Taken before main, before any test changes a global: what the image stores.
const option_state startup_state = current_state();
// Kept as a whole record because option_state carries only its kind.
const efifb_request_record startup_efifb_request = efifb_request;
EFI_SYSTEM_TABLE* const startup_system_table = system_table_ptr;

// Compares the copies taken during static initialization, not the live globals, which earlier
// tests may have changed by the time this one runs.
TEST(StubGlobals, InitialValues)
{
    EXPECT_EQ(startup_state, option_state{});
    // The literal values are checked as well, so changing a global and the matching default in
    // option_state together still fails here.
    EXPECT_EQ(startup_state.threshold, 7);
    EXPECT_EQ(startup_state.nokaslr, 1);
    const efifb_request_record zero{};
    EXPECT_EQ(std::memcmp(&startup_efifb_request, &zero, sizeof zero), 0);
    EXPECT_EQ(startup_system_table, nullptr);

    reset_stub_globals();  // what the tests start from
    // If the reset left a different state than the image starts with, the table tests would check
    // the parser from the wrong starting point.
    EXPECT_EQ(current_state(), startup_state);
}

using options_test = firmware_test;

// Each row parses one line from the reset state. For the threshold the last option wins: "quiet
// efi=debug" gives 10 and "efi=debug quiet" gives 4. Within one efi= list the no_ form beats
// disable_early_pci_dma in either order, while a later efi= list without either item leaves the
// flag set.
TEST_F(options_test, OptionsAndTheirOrder)
{
    const struct {
        // A std::string because the last two rows are built at run time. 1018 blanks and "quiet"
        // make exactly 1023 bytes and the option counts; with 1019 blanks the final "t" is cut
        // off, and "quie" is no option.
        std::string line;
        option_state want;
    } cases[] = {
        {"", {}},
        {" \t\r ", {}},
        {"quiet", with([](option_state& s) { s.threshold = 4; })},
        {"quiet=whatever", with([](option_state& s) { s.threshold = 4; })},
        {"QUIET", {}},
        {"noinitrd", with([](option_state& s) { s.noinitrd = 1; })},
        {"noinitrd=0", with([](option_state& s) { s.noinitrd = 1; })},
        {"efi=novamap,debug", with([](option_state& s) { s.novamap = 1, s.threshold = 10; })},
        {"efi=nochunk", with([](option_state& s) { s.nochunk = 1; })},
        {"efi=nochunk efi=novamap", with([](option_state& s) { s.novamap = 1; })},
        {"efi=novamap efi=nochunk", with([](option_state& s) { s.novamap = 1, s.nochunk = 1; })},
        {"efi=disable_early_pci_dma", with([](option_state& s) { s.disable_pci_dma = 1; })},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
        {"efi=disable_early_pci_dma efi=debug", with([](option_state& s) { s.disable_pci_dma = 1, s.threshold = 10; })},
        {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}},
        {"efi=novamapx,xnovamap,nova", {}},
        {"efi", {}},
        {"efi=", {}},
        {"quiet efi=debug", with([](option_state& s) { s.threshold = 10; })},
        {"efi=debug quiet", with([](option_state& s) { s.threshold = 4; })},
        {"-- quiet", {}},
        {"--=x quiet", with([](option_state& s) { s.threshold = 4; })},
        {"noinitrd -- quiet", with([](option_state& s) { s.noinitrd = 1; })},
        {"\"quiet\"", with([](option_state& s) { s.threshold = 4; })},
        {"efi=\"novamap,debug\"", with([](option_state& s) { s.novamap = 1, s.threshold = 10; })},
        {"\"efi=novamap\"", with([](option_state& s) { s.novamap = 1; })},
        {"\"quiet noinitrd", {}},  // an unbalanced quote makes one argument
        {"foo=\"a b\" quiet", with([](option_state& s) { s.threshold = 4; })},
        {"quiet\tnoinitrd", with([](option_state& s) { s.threshold = 4, s.noinitrd = 1; })},
        {"quiet\rnoinitrd", with([](option_state& s) { s.threshold = 4, s.noinitrd = 1; })},
        {"quiet\xA0noinitrd", with([](option_state& s) { s.threshold = 4, s.noinitrd = 1; })},
        {"quiet\xC2\xA0noinitrd", with([](option_state& s) { s.noinitrd = 1; })},  // "quiet\xC2" is no option
        {"=quiet", {}},
        {"video=efifb:list", with([](option_state& s) { s.video = efifb_kind::list; })},
        {"video=efifb:", {}},
        {"video=vesafb:list", {}},
        {"video=EFIFB:list", {}},
        {"video", {}},
        {"video=efifb:mode=1 video=efifb:auto", with([](option_state& s) { s.video = efifb_kind::automatic; })},
        {std::string(1018, ' ') + "quiet", with([](option_state& s) { s.threshold = 4; })},
        {std::string(1019, ' ') + "quiet", {}},  // only the first 1023 bytes are read
    };
    for (const auto& c : cases) {
        // The options write to globals, so without this reset a flag set by one row would leak
        // into the next.
        reset_stub_globals();
        // The parser allocates its copy of the line through the system table, so every row points
        // it at the fake firmware after the reset and before parsing.
        system_table_ptr = fw.system_table();
        // Unknown or malformed options are ignored, not reported, so every row expects success.
        EXPECT_EQ(parse_command_line_options(c.line.c_str()), EFI_SUCCESS);
        EXPECT_EQ(current_state(), c.want) << "line \"" << c.line << "\"";
    }
}

TEST_F(options_test, EfiOptionsAssignTheirFlags)
{
    // nochunk_flag and spare_option_flag are assigned by every "efi" option
    // with a value, so they fall back to 0; "efi" alone leaves them.
    nochunk_flag = spare_option_flag = 1;
    // Without a value there is no list to test, so both flags keep the 1 they were given above.
    EXPECT_EQ(parse_command_line_options("efi"), EFI_SUCCESS);
    EXPECT_EQ(nochunk_flag, 1);
    EXPECT_EQ(spare_option_flag_is_clear(), 0);
    // "novamapx" matches no item, yet a value is present, and that alone is enough to bring both
    // flags back to 0.
    EXPECT_EQ(parse_command_line_options("efi=novamapx"), EFI_SUCCESS);
    EXPECT_EQ(nochunk_flag, 0);
    EXPECT_EQ(spare_option_flag, 0);
    EXPECT_EQ(spare_option_flag_is_clear(), 1);
    EXPECT_EQ(novamap_flag, 0);

    // Cleared first because 1 is the default. The option then sets it by name alone: the "no"
    // after the equals sign does not turn it off.
    nokaslr_flag = 0;
    EXPECT_EQ(parse_command_line_options("nokaslr=no"), EFI_SUCCESS);
    EXPECT_EQ(nokaslr_flag, 1);

    // novamap_flag is never cleared by an option.
    novamap_flag = 1;
    EXPECT_EQ(parse_command_line_options("efi=debug"), EFI_SUCCESS);
    EXPECT_EQ(novamap_flag, 1);
}

// Splitting writes into the text it works on, so the parser has to copy the line first. The quotes
// and the double blank are there to give an in-place split something to overwrite.
TEST_F(options_test, WorksOnAPrivateCopy)
{
    char line[] = "efi=\"novamap\" \"quiet\"  video=efifb:auto";
    const std::string before = line;
    EXPECT_EQ(parse_command_line_options(line), EFI_SUCCESS);
    // The string is built from the full array length, so a terminator written into the middle
    // shows up as a difference.
    EXPECT_EQ(std::string(line, sizeof line - 1), before);

    // ASSERT rather than EXPECT, because the next line indexes the first call and must not run on
    // an empty list.
    ASSERT_EQ(fw.count(fake::service::AllocatePool), 1u);
    const fake::call allocation = fw.calls_of(fake::service::AllocatePool)[0];
    EXPECT_EQ(allocation.args[0], uint64_t(EfiLoaderData));
    // The line has 39 characters, so the copy takes 40 bytes with its terminator.
    EXPECT_EQ(allocation.args[1], before.size() + 1);
    EXPECT_EQ(fw.count(fake::service::FreePool), 1u);

    EXPECT_EQ(parse_command_line_options(nullptr), EFI_SUCCESS);
    // The count is cumulative: still 1 means that the null line succeeded without allocating
    // anything.
    EXPECT_EQ(fw.count(fake::service::AllocatePool), 1u);
}

// The copy is made before any option is applied, so when it fails the caller gets the allocation
// status and the flags keep their defaults.
TEST_F(options_test, FailedCopyChangesNothing)
{
    fw.fail_call(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(parse_command_line_options("quiet noinitrd"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current_state(), option_state{});
    // Nothing was allocated, so nothing may be freed.
    EXPECT_EQ(fw.count(fake::service::FreePool), 0u);
}

// The splitter cuts one argument off the front and returns the start of the next. The first '='
// after the first character separates name and value, so "=a=b" gives "=a" and "b". Quotes around
// the whole argument or the whole value are dropped, while those inside, as in a"b c"d, stay and
// only protect the blank.
TEST(SplitNextArgument, NamesValuesAndQuotes)
{
    const struct {
        const char* text;
        const char* name;
        const char* value;  // null: no '=' split
        const char* rest;
    } cases[] = {
        {"a b", "a", nullptr, "b"},
        {"a   \t b", "a", nullptr, "b"},
        {"a\xA0" "b", "a", nullptr, "b"},
        {"\"a b\" c", "a b", nullptr, "c"},
        {"k=\"a b\" c", "k", "a b", "c"},
        {"k=v=w", "k", "v=w", ""},
        {"k=", "k", "", ""},
        {"=foo", "=foo", nullptr, ""},
        {"=a=b", "=a", "b", ""},
        {"a\"b c\"d e", "a\"b c\"d", nullptr, "e"},
        {"\"k=v\"", "k", "v", ""},
        {"k=\"v", "k", "v", ""},
        {"k=\"", "k", "", ""},
        {"\"\"", "", nullptr, ""},
        {"\"", "", nullptr, ""},
        {"\"a b", "a b", nullptr, ""},
        {"k=\"a\"b\" c", "k", "a\"b\" c", ""},  // the third quote reopens: the blank does not split
    };
    for (const auto& c : cases) {
        // A writable copy for each row, since the splitter stores terminators in it. The name,
        // value and rest pointers lead into this buffer and are valid only while it lives.
        std::string text = c.text;
        char* name = nullptr;
        // Starts as a non-null dummy, so a row without a value passes only if the splitter really
        // stores null.
        char* value = reinterpret_cast<char*>(1);
        char* rest = split_next_argument(text.data(), &name, &value);
        EXPECT_STREQ(name, c.name) << c.text;
        if (c.value == nullptr)
            EXPECT_EQ(value, nullptr) << c.text;
        else
            EXPECT_STREQ(value, c.value) << c.text;
        // At the end of the text the rest is an empty string, not null.
        EXPECT_STREQ(rest, c.rest) << c.text;
    }
}

// An item counts only when it fills the whole space between commas or the ends of the list:
// neither a longer word nor a prefix matches, and empty items are passed over.
TEST(OptionListHas, ExactItemsOnly)
{
    const struct {
        const char* list;
        const char* item;
        // Compared exactly, so the function must return 1 for a match and not just some nonzero
        // value.
        int want;
    } cases[] = {
        {"novamap,debug", "debug", 1},
        {"novamap,debug", "novamap", 1},
        {"novamap", "novamap", 1},
        {",,novamap,", "novamap", 1},
        {"novamapx", "novamap", 0},
        {"xnovamap", "novamap", 0},
        {"nova", "novamap", 0},
        {"debug,novamap", "nova", 0},
        {"", "novamap", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(option_list_has(c.list, c.item), c.want) << c.list << " / " << c.item;
}

TEST(SkipWhitespace, StopsAtTheFirstOtherByte)
{
    char text[] = " \t\r\n\v\f\xA0x y";
    // Seven whitespace bytes come before the "x", the last of them the no-break space 0xA0. The
    // blank after "x" must not be reached.
    EXPECT_EQ(skip_whitespace(text), text + 7);
    char empty[] = "";
    // The terminator is not whitespace, so an empty string gives back its own start.
    EXPECT_EQ(skip_whitespace(empty), empty);
    const char* c = "\x85x";  // 0x85 belongs to no class
    EXPECT_EQ(skip_whitespace(c), c);
}

// The rows sit on both sides of each class boundary, such as 'F' with hex_letter and 'G' without.
// 0xD7 and 0xF7 are the multiplication and division signs, which interrupt the Latin-1 letter
// ranges.
TEST(CharClassTable, Latin1Classes)
{
    using namespace char_class;
    const struct {
        // Unsigned, because a signed char would turn bytes from 0x80 up into negative table
        // indexes.
        unsigned char c;
        uint8_t classes;
    } cases[] = {
        {0x00, control},
        {0x09, control | space},
        {0x0D, control | space},
        {0x0E, control},
        {0x1F, control},
        {' ', space | hard_space},
        {'!', punctuation},
        {'/', punctuation},
        {'0', digit},
        {'9', digit},
        {':', punctuation},
        {'@', punctuation},
        {'A', upper | hex_letter},
        {'F', upper | hex_letter},
        {'G', upper},
        {'Z', upper},
        {'[', punctuation},
        {'`', punctuation},
        {'a', lower | hex_letter},
        {'f', lower | hex_letter},
        {'g', lower},
        {'z', lower},
        {'{', punctuation},
        {'~', punctuation},
        {0x7F, control},
        {0xA0, space | hard_space},
        {0xA1, punctuation},
        {0xBF, punctuation},
        {0xC0, upper},
        {0xD6, upper},
        {0xD7, punctuation},
        {0xD8, upper},
        {0xDE, upper},
        {0xDF, lower},
        {0xF6, lower},
        {0xF7, punctuation},
        {0xF8, lower},
        {0xFF, lower},
    };
    for (const auto& c : cases)
        EXPECT_EQ(char_class_table[c.c], c.classes) << "byte " << unsigned(c.c);
    // Checks all 256 bytes: exactly 0x80 to 0x9F have no class. The counter is wider than a byte
    // because an unsigned char would wrap from 255 to 0 and never end the loop.
    for (unsigned c = 0; c < 256; ++c)
        EXPECT_EQ(char_class_table[static_cast<unsigned char>(c)] == 0, c >= 0x80 && c <= 0x9F) << "byte " << c;
}

}  // namespace
