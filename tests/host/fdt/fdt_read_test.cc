// The read calls on the dtc-compiled fixtures: header fields, memory nodes
// with one and two cells, /chosen, paths with unit addresses and aliases,
// the node walk, reservations, and offsets or addresses that are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/fdt/libfdt.h"
#include "tests/host/fdt/fixture.h"

namespace {

using namespace fdt_test;

// A property's bytes, or "error N" from the path or the property lookup.
std::string prop(const void* fdt, const char* path, const char* name)
{
    // A failed path lookup and a failed property lookup give different texts, so a case can tell
    // which call refused: "/chosen/nothing" yields "path error -1", a missing property on a found
    // node "error -1".
    int node = fdt_path_offset(fdt, path);
    if (node < 0)
        return "path error " + std::to_string(node);
    // Starts at a value that is no error code, so a failing lookup that leaves the length
    // unwritten shows up as "error 12345".
    int len = 12345;
    const void* value = fdt_getprop(fdt, node, name, &len);
    if (!value)
        return "error " + std::to_string(len);
    // Built from the returned length, not up to a NUL, so zero bytes inside cells and the
    // terminators of strings are compared too. A property of length 0 gives "", which differs from
    // every error text.
    return std::string(static_cast<const char*>(value), static_cast<size_t>(len));
}

// Property cells are big-endian 32-bit words, so each word is written from its top byte down,
// whatever the host's byte order: 0x1000 becomes 00 00 10 00.
std::string cells(std::initializer_list<uint32_t> words)
{
    std::string s;
    for (uint32_t w : words)
        for (int shift = 24; shift >= 0; shift -= 8)
            s += char(w >> shift);
    return s;
}

// A string property stores its terminator, so the expected bytes include it: "yes" is four bytes.
std::string str(const char* s)
{
    return std::string(s, std::strlen(s) + 1);
}

TEST(FdtRead, HeaderOfAFixture)
{
    Buffer t = load_fixture("memory-1cell");
    EXPECT_EQ(fdt_check_header(t.data()), 0);
    EXPECT_EQ(fdt_magic(t.data()), uint32_t(FDT_MAGIC));
    EXPECT_EQ(fdt_totalsize(t.data()), t.size());
    EXPECT_EQ(fdt_version(t.data()), 17u);
    EXPECT_EQ(fdt_last_comp_version(t.data()), 16u);
    EXPECT_EQ(fdt_off_mem_rsvmap(t.data()), 40u);
    // The struct block starts after the 40-byte header and three 16-byte reservation entries: the
    // two real ones and the all-zero entry that ends the list.
    EXPECT_EQ(fdt_off_dt_struct(t.data()), 40u + 3 * 16);
    // In these fixtures the blocks lie back to back, strings last, so the strings block starts
    // where the struct block ends and itself ends at the total size.
    EXPECT_EQ(fdt_off_dt_strings(t.data()), fdt_off_dt_struct(t.data()) + fdt_size_dt_struct(t.data()));
    EXPECT_EQ(fdt_off_dt_strings(t.data()) + fdt_size_dt_strings(t.data()), t.size());
    EXPECT_EQ(fdt_boot_cpuid_phys(t.data()), 0u);
}

TEST(FdtRead, PropertiesByPath)
{
    struct Case {
        const char* fixture;
        const char* path;
        const char* name;
        std::string value;
    };
    // Error -1 is FDT_ERR_NOTFOUND and -5 is FDT_ERR_BADPATH. A path without a leading slash
    // starts with an alias: if that does not resolve, the result is -5, but once it does, a
    // missing child is -1, as in "soc/nonexistent". With two address and two size cells, a range
    // takes four words, so {1, 0, 0, 0x40000000} is 0x40000000 bytes at 0x100000000.
    const Case cases[] = {
        {"memory-1cell", "/", "#address-cells", cells({1})},
        {"memory-1cell", "/memory@40000000", "reg", cells({0x40000000, 0x20000000})},
        {"memory-1cell", "/memory", "device_type", str("memory")},
        {"memory-1cell", "/uart@9000000", "reg", cells({0x09000000, 0x1000})},
        {"memory-1cell", "/chosen", "bootargs", str("console=ttyAMA0 root=/dev/vda")},
        {"memory-1cell", "//chosen//", "stdout-path", str("/uart@9000000")},
        {"memory-1cell", "/chosen", "nonexistent", "error -1"},
        {"memory-1cell", "/chosen/nothing", "bootargs", "path error -1"},
        {"memory-1cell", "/memory@4", "reg", "path error -1"},  // no prefix match of unit addresses
        {"memory-2cell", "/", "#size-cells", cells({2})},
        {"memory-2cell", "/memory@90100000", "reg", cells({0, 0x90100000, 0, 0x10000000})},
        {"memory-2cell", "/memory", "reg", cells({0, 0x90100000, 0, 0x10000000})},  // the first one
        {"memory-2cell", "/memory@80300000", "reg",
         cells({0, 0x80300000, 0, 0x08000000, 1, 0, 0, 0x40000000})},
        {"memory-2cell", "/memory@80300000", "morva,usable-memory", cells({0, 0x80400000, 0, 0x04000000})},
        {"memory-2cell", "/chosen", "morva,usable-memory-range", cells({0, 0x81000000, 0, 0x01000000})},
        {"memory-2cell", "serial0", "compatible", str("arm,pl011")},       // alias
        {"memory-2cell", "soc/uart", "reg", cells({0x1c090000, 0x1000})},  // alias, then a path
        {"memory-2cell", "soc/nonexistent", "reg", "path error -1"},
        {"memory-2cell", "broken", "reg", "path error -5"},  // an alias naming an alias
        {"memory-2cell", "nosuch", "reg", "path error -5"},
        {"memory-1cell", "serial0", "reg", "path error -5"},  // no /aliases
        {"memory-1cell", "", "reg", "path error -5"},
        {"nested", "/cpus/cpu@1", "reg", cells({1})},
        {"nested", "/cpus/cpu@10", "reg", cells({0x10})},
        {"nested", "/cpus/cpu", "reg", cells({0})},
        {"nested", "/node/node@1/node", "value", cells({1})},
        {"nested", "/node@2", "value", cells({2})},
        {"nested", "/node/node/node", "value", cells({1})},
        {"nested", "/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/l12", "deepest", str("yes")},
        {"nested", "/values", "empty", ""},
        {"nested", "/values", "five", std::string("\1\2\3\4\5", 5)},
        {"nested", "/values", "nine", str("abcdefgh")},
        {"root-only", "/", "#address-cells", "error -1"},
    };
    for (const Case& c : cases) {
        Buffer t = load_fixture(c.fixture);
        EXPECT_EQ(prop(t.data(), c.path, c.name), c.value) << c.fixture << " " << c.path << " " << c.name;
    }
}

TEST(FdtRead, GetpropWithoutLength)
{
    Buffer t = load_fixture("memory-1cell");
    int chosen = fdt_path_offset(t.data(), "/chosen");
    // Without a length pointer, only the returned pointer tells success from failure.
    EXPECT_NE(fdt_getprop(t.data(), chosen, "bootargs", nullptr), nullptr);
    EXPECT_EQ(fdt_getprop(t.data(), chosen, "nonexistent", nullptr), nullptr);
    // The value lies inside the tree.
    const uint8_t* value = static_cast<const uint8_t*>(fdt_getprop(t.data(), chosen, "bootargs", nullptr));
    EXPECT_GT(value, t.data());
    EXPECT_LT(value, t.data() + t.size());
}

TEST(FdtRead, SubnodeLookup)
{
    Buffer t = load_fixture("nested");
    const void* fdt = t.data();
    int cpus = fdt_subnode_offset(fdt, 0, "cpus");
    // Stops here on failure, because the lookups below use this offset as their parent and a
    // negative one would only be passed through.
    ASSERT_GT(cpus, 0);
    EXPECT_EQ(fdt_subnode_offset(fdt, cpus, "cpu"), fdt_subnode_offset(fdt, cpus, "cpu@0"));
    EXPECT_NE(fdt_subnode_offset(fdt, cpus, "cpu@1"), fdt_subnode_offset(fdt, cpus, "cpu@10"));
    // A name that contains "@" must match in full, so "cpu@" does not stand for "cpu@0" as plain
    // "cpu" does.
    EXPECT_EQ(fdt_subnode_offset(fdt, cpus, "cpu@"), -FDT_ERR_NOTFOUND);
    EXPECT_EQ(fdt_subnode_offset(fdt, 0, "cpu@1"), -FDT_ERR_NOTFOUND);  // children only
    EXPECT_EQ(fdt_subnode_offset(fdt, 0, "l2"), -FDT_ERR_NOTFOUND);
    // A parent that is an error passes through; one that is no node is refused.
    EXPECT_EQ(fdt_subnode_offset(fdt, -FDT_ERR_BADPATH, "cpus"), -FDT_ERR_BADPATH);
    // Offset 2 is not a multiple of 4, so no tag can start there. The next check uses an aligned
    // offset that falls on the node's name, just after its tag.
    EXPECT_EQ(fdt_subnode_offset(fdt, 2, "cpus"), -FDT_ERR_BADOFFSET);
    EXPECT_EQ(fdt_subnode_offset(fdt, cpus + 4, "cpu"), -FDT_ERR_BADOFFSET);
}

TEST(FdtRead, NodeWalk)
{
    // Every node in document order; depth counts the nesting.
    Buffer t = load_fixture("nested");
    const void* fdt = t.data();
    // Offset -1 starts a walk, and the first node found is the root at offset 0.
    EXPECT_EQ(fdt_next_node(fdt, -1, nullptr), 0);
    // The offset is declared outside the loop because its last value, the error that ended the
    // walk, is checked afterwards.
    int depth = 0, nodes = 0, deepest = 0, offset;
    // The same depth variable goes into every call, which adjusts it by the nodes entered and left
    // on the way; resetting it between calls would lose the nesting.
    for (offset = fdt_next_node(fdt, -1, &depth); offset >= 0; offset = fdt_next_node(fdt, offset, &depth)) {
        ++nodes;
        deepest = std::max(deepest, depth);
    }
    EXPECT_EQ(offset, -FDT_ERR_NOTFOUND);
    EXPECT_EQ(nodes, 24);
    EXPECT_EQ(deepest, 14);  // the root at 1, leaf@0 below l12
    // Back at 0, so every node that was entered has also been left, the root included.
    EXPECT_EQ(depth, 0);

    int plain = 0;
    // A null depth pointer must not change which nodes are visited.
    for (offset = fdt_next_node(fdt, -1, nullptr); offset >= 0; offset = fdt_next_node(fdt, offset, nullptr))
        ++plain;
    EXPECT_EQ(plain, nodes);
    EXPECT_EQ(offset, -FDT_ERR_NOTFOUND);

    // Leaving the node where the count began: depth below 0, and the offset
    // after that node's end.
    int leaf = fdt_path_offset(fdt, "/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/l12/leaf@1");
    // Counting restarts at 0 on the leaf, so depth is now relative to it and leaving the leaf
    // gives -1.
    depth = 0;
    int after = fdt_next_node(fdt, leaf, &depth);
    EXPECT_EQ(depth, -1);
    // The 12 is a 4-byte tag plus "leaf@1" with its terminator, 7 bytes padded to 8; the 4 is the
    // end tag.
    EXPECT_EQ(after, leaf + 12 + 4);  // the node's tag, name "leaf@1" padded, its end
    EXPECT_EQ(fdt_next_node(fdt, 1, nullptr), -FDT_ERR_BADOFFSET);
}

TEST(FdtRead, Reservations)
{
    // The counts leave out the terminating entry: "memory-1cell" has 2 here, though its header
    // leaves room for three entries.
    const std::pair<const char*, int> cases[] = {
        {"memory-1cell", 2}, {"memory-2cell", 3}, {"nested", 0}, {"root-only", 0}};
    for (auto [name, count] : cases)
        EXPECT_EQ(fdt_num_mem_rsv(load_fixture(name).data()), count) << name;
}

TEST(FdtRead, UnalignedTreeIsRefused)
{
    // A tree at an address that is a multiple of 4 but not of 8.
    Buffer t = load_fixture("memory-1cell");
    Buffer moved(t.size() + 4);
    std::memcpy(moved.data() + 4, t.data(), t.size());
    void* fdt = moved.data() + 4;
    // Set to 0 so that the alignment error seen below must have been written by the failed lookup.
    int len = 0;
    EXPECT_EQ(fdt_check_header(fdt), -FDT_ERR_ALIGNMENT);
    EXPECT_EQ(fdt_path_offset(fdt, "/chosen"), -FDT_ERR_ALIGNMENT);
    EXPECT_EQ(fdt_subnode_offset(fdt, 0, "chosen"), -FDT_ERR_ALIGNMENT);
    EXPECT_EQ(fdt_getprop(fdt, 0, "#address-cells", &len), nullptr);
    EXPECT_EQ(len, -FDT_ERR_ALIGNMENT);
    EXPECT_EQ(fdt_next_node(fdt, -1, nullptr), -FDT_ERR_ALIGNMENT);
    EXPECT_EQ(fdt_num_mem_rsv(fdt), -FDT_ERR_ALIGNMENT);
    EXPECT_EQ(fdt_setprop_inplace(fdt, 0, "#address-cells", "\0\0\0\2", 4), -FDT_ERR_ALIGNMENT);
    // The destination is aligned here, so the refusal comes from the source tree. In the last
    // check it is the destination that is off by 4.
    Buffer out(0x1000);
    EXPECT_EQ(fdt_open_into(fdt, out.data(), 0x1000), -FDT_ERR_ALIGNMENT);
    EXPECT_EQ(fdt_create_empty_tree(out.data() + 4, 0x100), -FDT_ERR_ALIGNMENT);
}

}  // namespace
