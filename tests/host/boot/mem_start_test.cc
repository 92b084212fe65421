// The memory-start search over device trees built with dtc from the source
// beside each case.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot/mem_start.h"

namespace {

// The blob dtc makes of a tree source, in an 8-aligned buffer at offset
// `misalign` (to show what an unaligned tree does).
std::vector<uint64_t> compile(const std::string& source, std::size_t misalign, const void** tree)
{
    // mkstemp overwrites the six X characters in place, so the path has to be a writable array.
    // The finished name then serves both dtc and remove.
    char path[] = "/tmp/mem_start_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // The stream takes over the descriptor, so the one fclose closes both. That close must also
    // come before popen, since it flushes the buffered source that dtc is about to read.
    FILE* f = fdopen(fd, "w");
    fputs(("/dts-v1/;\n" + source).c_str(), f);
    fclose(f);
    // With no output file named, dtc writes the blob to its standard output, which is the pipe
    // read below. The -q option keeps its warnings about these terse trees out of the test log.
    std::string cmd = std::string("dtc -q -I dts -O dtb ") + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<uint8_t> blob;
    // An int keeps a blob byte of 0xff (255) apart from EOF, which is negative.
    int c;
    while ((c = fgetc(p)) != EOF)
        blob.push_back(uint8_t(c));
    // pclose waits for dtc and gives its exit status, so a tree source that does not compile fails
    // here with its text printed.
    EXPECT_EQ(pclose(p), 0) << source;
    remove(path);
    // The division rounds down, so two extra words cover both the lost remainder and the shift. A
    // blob of 100 bytes gets 12 + 2 words, or 112 bytes, and needs 104 at a misalign of 4. At
    // least 9 spare bytes are left for any blob size.
    std::vector<uint64_t> buf(blob.size() / 8 + 2);
    std::memcpy(reinterpret_cast<uint8_t*>(buf.data()) + misalign, blob.data(), blob.size());
    *tree = reinterpret_cast<uint8_t*>(buf.data()) + misalign;
    // The tree pointer refers to the vector's own storage. Returning the vector keeps that storage
    // in place, but the caller has to hold on to the result for as long as it uses the tree.
    return buf;
}

// The answer handed in as the fallback. It is a multiple of 2 MiB (0x200 times 0x200000), so
// rounding up would not change it.
constexpr uint32_t GUESS = 0x40000000;

// One tree and the start expected from it. The source leaves out the version line, which compile
// puts in front, and the description is printed only when the row fails.
struct Case {
    const char* what;
    const char* source;
    uint32_t expected;
};

// Expected starts are rounded up to 2 MiB: 0x80300000 + 0x1fffff is 0x804fffff, and clearing the
// low 21 bits gives 0x80400000. The same sum for 0xffe00010 passes 4 GiB, hence the guess, while
// 0xffe00000 reaches just 0xffffffff and stays as it is. A usable range is intersected with
// memory: 0x81000000 to 0x82000000 inside 0x80000000 to 0x90000000 starts at 0x81000000. With two
// address and two size cells an entry takes four cells, so seven cells hold one entry and three
// left over.
const Case cases[] = {
    {"no memory node", "/ { };", GUESS},
    {"address cells 3 give the guess",
     "/ { #address-cells = <3>; #size-cells = <1>; memory { device_type = \"memory\"; reg = <0 0 0x80000000 0x1000>; }; };",
     GUESS},
    {"missing cell counts count 1",
     "/ { memory { device_type = \"memory\"; reg = <0x80000000 0x1000>; }; };", 0x80000000},
    {"a size-cells value of 2 bytes counts 1",
     "/ { #address-cells = <1>; #size-cells = [00 02]; memory { device_type = \"memory\"; reg = <0x80000000 0x1000>; }; };",
     0x80000000},
    {"memory holding the guess gives it at once, whatever follows",
     "/ { #address-cells = <1>; #size-cells = <1>;"
     " m1 { device_type = \"memory\"; reg = <0x40000000 0x20000000>; };"
     " m2 { device_type = \"memory\"; reg = <0x00000000 0x1000>; }; };",
     GUESS},
    {"the lowest node, rounded up to 2 MiB",
     "/ { #address-cells = <1>; #size-cells = <1>;"
     " m1 { device_type = \"memory\"; reg = <0x90100000 0x1000>; };"
     " m2 { device_type = \"memory\"; reg = <0x80300000 0x1000>; }; };",
     0x80400000},
    {"a usable range inside memory",
     "/ { #address-cells = <1>; #size-cells = <1>; chosen { morva,usable-memory-range = <0x81000000 0x01000000>; };"
     " memory { device_type = \"memory\"; reg = <0x80000000 0x10000000>; }; };",
     0x81000000},
    {"a usable range keeps the guess from returning early",
     "/ { #address-cells = <1>; #size-cells = <1>; chosen { morva,usable-memory-range = <0x44000000 0x01000000>; };"
     " memory { device_type = \"memory\"; reg = <0x40000000 0x10000000>; }; };",
     0x44000000},
    {"a usable range that meets no memory",
     "/ { #address-cells = <1>; #size-cells = <1>; chosen { morva,usable-memory-range = <0x10000000 0x01000000>; };"
     " memory { device_type = \"memory\"; reg = <0x80000000 0x10000000>; }; };",
     GUESS},
    {"a usable range of size 0",
     "/ { #address-cells = <1>; #size-cells = <1>; chosen { morva,usable-memory-range = <0x81000000 0>; };"
     " memory { device_type = \"memory\"; reg = <0x80000000 0x10000000>; }; };",
     GUESS},
    {"two cells: an entry above 4 GiB is skipped",
     "/ { #address-cells = <2>; #size-cells = <2>;"
     " memory { device_type = \"memory\"; reg = <1 0x00000000 0 0x1000  0 0x90000000 0 0x1000>; }; };",
     0x90000000},
    {"two cells: a usable range above 4 GiB gives the guess",
     "/ { #address-cells = <2>; #size-cells = <2>; chosen { morva,usable-memory-range = <1 0 0 0x1000>; };"
     " memory { device_type = \"memory\"; reg = <0 0x90000000 0 0x1000>; }; };",
     GUESS},
    {"a too short usable-memory hides a valid reg",
     "/ { #address-cells = <1>; #size-cells = <1>;"
     " m1 { device_type = \"memory\"; reg = <0x80000000 0x1000>; morva,usable-memory = <0x80000000>; };"
     " m2 { device_type = \"memory\"; reg = <0x90000000 0x1000>; }; };",
     0x90000000},
    {"usable-memory takes the place of reg",
     "/ { #address-cells = <1>; #size-cells = <1>;"
     " memory { device_type = \"memory\"; reg = <0x80000000 0x10000000>; morva,usable-memory = <0x84000000 0x1000>; }; };",
     0x84000000},
    {"seven cells with two-cell entries: one entry, the rest ignored",
     "/ { #address-cells = <2>; #size-cells = <2>;"
     " memory { device_type = \"memory\"; reg = <0 0x90000000 0 0x1000  0 0x80000000 0>; }; };",
     0x90000000},
    {"a node that is not memory is ignored",
     "/ { #address-cells = <1>; #size-cells = <1>; dev { reg = <0x80000000 0x1000>; };"
     " memory { device_type = \"memory\"; reg = <0x90000000 0x1000>; }; };",
     0x90000000},
    {"entries of size 0 do not count",
     "/ { #address-cells = <1>; #size-cells = <1>; memory { device_type = \"memory\"; reg = <0x80000000 0  0x90000000 0x10>; }; };",
     0x90000000},
    {"two entries with the same lowest base",
     "/ { #address-cells = <1>; #size-cells = <1>; memory { device_type = \"memory\"; reg = <0x80300000 0x10  0x80300000 0x20>; }; };",
     0x80400000},
    {"a memory node at 0 stays 0",
     "/ { #address-cells = <1>; #size-cells = <1>; memory { device_type = \"memory\"; reg = <0 0x1000>; }; };", 0},
    {"deeper memory nodes count too",
     "/ { #address-cells = <1>; #size-cells = <1>; bus { bus2 { memory { device_type = \"memory\"; reg = <0x80000000 0x1000>; }; }; }; };",
     0x80000000},
    // Decisions the search leaves open: entries without address or size
    // cells, and a memory start that rounding up would wrap to 0.
    {"address cells 0",
     "/ { #address-cells = <0>; #size-cells = <1>; memory { device_type = \"memory\"; reg = <0x1000>; }; };", GUESS},
    {"size cells 0",
     "/ { #address-cells = <1>; #size-cells = <0>; memory { device_type = \"memory\"; reg = <0x80000000>; }; };", GUESS},
    {"both cell counts 0",
     "/ { #address-cells = <0>; #size-cells = <0>; memory { device_type = \"memory\"; reg = <>; }; };", GUESS},
    {"a start in the last 2 MiB below 4 GiB",
     "/ { #address-cells = <1>; #size-cells = <1>; memory { device_type = \"memory\"; reg = <0xffe00010 0x1000>; }; };",
     GUESS},
    {"a start exactly 2 MiB below 4 GiB",
     "/ { #address-cells = <1>; #size-cells = <1>; memory { device_type = \"memory\"; reg = <0xffe00000 0x1000>; }; };",
     0xffe00000},
    {"a device_type without its terminator",
     "/ { #address-cells = <1>; #size-cells = <1>; memory { device_type = [6d 65 6d 6f 72 79]; reg = <0x80000000 0x1000>; }; };",
     GUESS},
};

// Runs each row through dtc and the search. A mismatch is reported with the row's description and
// does not stop the rows after it.
TEST(FindMemStart, Cases)
{
    for (const Case& c : cases) {
        const void* tree;
        // The buffer is never read by name, yet it must live until the search returns, because
        // tree points into it.
        auto keep = compile(c.source, 0, &tree);
        EXPECT_EQ(find_mem_start(GUESS, tree), c.expected) << c.what;
    }
}

// Input that is no device tree has to leave the guess untouched: a null pointer, and a list of
// words that does not begin with the device tree magic number.
TEST(FindMemStart, NoTreeOrAnotherBlob)
{
    EXPECT_EQ(find_mem_start(GUESS, nullptr), GUESS);
    const uint32_t atags[] = {5, 0x54410001, 0, 0, 0};
    EXPECT_EQ(find_mem_start(GUESS, atags), GUESS);
}

// The same source is tried at two offsets, so the alignment alone explains the different answers.
TEST(FindMemStart, TreeAtAnAddressThatIsNotAMultipleOf8GivesTheGuess)
{
    const void* tree;
    // The buffer starts at a multiple of 8, so an offset of 4 puts the tree at an address that
    // leaves remainder 4.
    auto keep = compile("/ { memory { device_type = \"memory\"; reg = <0x80000000 0x1000>; }; };", 4, &tree);
    EXPECT_EQ(find_mem_start(GUESS, tree), GUESS);
    // compile points tree into the new buffer before the assignment releases the old one, so tree
    // does not dangle. The source has no cell counts; each then counts as 1, and the reg value
    // reads as base 0x80000000 and size 0x1000.
    keep = compile("/ { memory { device_type = \"memory\"; reg = <0x80000000 0x1000>; }; };", 0, &tree);
    EXPECT_EQ(find_mem_start(GUESS, tree), 0x80000000u);
}

// Cells are 32-bit big-endian values, and with two of them the first is the high half.
TEST(ReadDtCells, OneAndTwoCells)
{
    const uint8_t cells[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    // A count of 0 still reads one cell, giving the same value as a count of 1.
    EXPECT_EQ(read_dt_cells(cells, 0), 0x12345678u);
    EXPECT_EQ(read_dt_cells(cells, 1), 0x12345678u);
    // 0x12345678 moves up 32 bits and 0x9abcdef0 fills the low half.
    EXPECT_EQ(read_dt_cells(cells, 2), 0x123456789abcdef0ull);
}

// A property that is absent or too short for one cell falls back to 1. A longer one gives its
// first cell, whatever the property is called.
TEST(RootCellCount, MissingOrShortGivesOne)
{
    const void* tree;
    // [00] is a single byte, less than the four a cell needs, so #size-cells gives 1 rather than
    // 0. From <7 8> only the 7 is taken.
    auto keep = compile("/ { #address-cells = <2>; #size-cells = [00]; other = <7 8>; };", 0, &tree);
    EXPECT_EQ(root_cell_count(tree, "#address-cells"), 2u);
    EXPECT_EQ(root_cell_count(tree, "#size-cells"), 1u);
    EXPECT_EQ(root_cell_count(tree, "other"), 7u);
    EXPECT_EQ(root_cell_count(tree, "absent"), 1u);
}

} // namespace
