// The editing calls: a new empty tree, opening into a buffer, properties
// set, grown, shrunk and overwritten in place, nodes added, reservations
// removed, packing; and what an edit that does not fit leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/fdt/libfdt.h"
#include "tests/host/fdt/fixture.h"

namespace {

using namespace fdt_test;

// Returns the raw bytes, embedded and trailing NULs included, because the length comes from
// fdt_getprop and not from a terminator. A failed lookup gives the text "error " plus the negative
// code that fdt_getprop stored in len, so a failing comparison prints the reason.
std::string value_of(const void* fdt, int node, const char* name)
{
    int len;
    const void* value = fdt_getprop(fdt, node, name, &len);
    return value ? std::string(static_cast<const char*>(value), size_t(len)) : "error " + std::to_string(len);
}

// The fixture opened into a buffer of the given size.
Buffer opened(const char* name, size_t size)
{
    Buffer t = load_fixture(name);
    // The 0xa5 fill makes bytes that the library was meant to write, but did not, differ from
    // zero.
    Buffer buf(size, 0xa5);
    EXPECT_EQ(fdt_open_into(t.data(), buf.data(), int(size)), 0);
    return buf;
}

TEST(FdtEdit, EmptyTree)
{
    Buffer buf(0x1000, 0xa5);
    ASSERT_EQ(fdt_create_empty_tree(buf.data(), 0x1000), 0);
    const void* fdt = buf.data();
    EXPECT_EQ(fdt_check_header(fdt), 0);
    EXPECT_EQ(fdt_totalsize(fdt), 0x1000u);
    EXPECT_EQ(fdt_version(fdt), 17u);
    EXPECT_EQ(fdt_last_comp_version(fdt), 16u);
    // The blocks follow each other without gaps: the reservation map at 48 holds only its 16-byte
    // terminator, so the structure block starts at 64, and its 16 bytes put the strings block at
    // 80.
    EXPECT_EQ(fdt_off_mem_rsvmap(fdt), 48u);
    EXPECT_EQ(fdt_off_dt_struct(fdt), 64u);
    // Four words: the root's begin tag, its empty name padded to 4 bytes, its end tag and the end
    // of the block.
    EXPECT_EQ(fdt_size_dt_struct(fdt), 16u);
    EXPECT_EQ(fdt_off_dt_strings(fdt), 80u);
    EXPECT_EQ(fdt_size_dt_strings(fdt), 0u);
    EXPECT_EQ(fdt_num_mem_rsv(fdt), 0);
    EXPECT_EQ(fdt_path_offset(fdt, "/"), 0);
    EXPECT_EQ(fdt_next_node(fdt, 0, nullptr), -FDT_ERR_NOTFOUND);
    EXPECT_EQ(buf.be32(0x800), 0u);  // the free space is cleared

    // The smallest buffer holds exactly the empty tree.
    Buffer small(80, 0xa5);
    // One byte less than the 80 worked out above is refused, and the next line checks that the
    // refusal came before anything was written.
    EXPECT_EQ(fdt_create_empty_tree(small.data(), 79), -FDT_ERR_NOSPACE);
    EXPECT_EQ(small.be32(0), 0xa5a5a5a5u);
    // A negative size must count as too small and not turn into a huge unsigned one.
    EXPECT_EQ(fdt_create_empty_tree(small.data(), -1), -FDT_ERR_NOSPACE);
    EXPECT_EQ(fdt_create_empty_tree(small.data(), 80), 0);
    EXPECT_EQ(fdt_check_header(small.data()), 0);
}

// The UEFI stub's sequence: its result holds the six "/chosen" properties,
// no reservations, everything else of the source, and is packed.
TEST(FdtEdit, StubSequence)
{
    // Two starting points for the same edits: a nonzero *source loads that fixture, otherwise the
    // tree is created from nothing and given its cell counts by hand.
    for (const char* source : {"memory-2cell", ""}) {
        Buffer buf(0x200000, 0xa5);
        void* fdt = buf.data();
        if (*source) {
            Buffer t = load_fixture(source);
            ASSERT_EQ(fdt_open_into(t.data(), fdt, 0x200000), 0);
        } else {
            ASSERT_EQ(fdt_create_empty_tree(fdt, 0x200000), 0);
            int root = fdt_path_offset(fdt, "/");
            ASSERT_EQ(fdt_setprop(fdt, root, "#address-cells", "\0\0\0\2", 4), 0);
            ASSERT_EQ(fdt_setprop(fdt, root, "#size-cells", "\0\0\0\2", 4), 0);
        }
        // Counts down because a removal moves the later entries up one index. Counting up through
        // three entries would remove the first, then the former third, and then fail on index 2.
        for (int i = fdt_num_mem_rsv(fdt) - 1; i >= 0; --i)
            ASSERT_EQ(fdt_del_mem_rsv(fdt, i), 0);
        // Only a missing node is added. The result must be a real offset before it goes to
        // fdt_setprop, which refuses a negative one.
        int chosen = fdt_subnode_offset(fdt, 0, "chosen");
        if (chosen < 0)
            chosen = fdt_add_subnode(fdt, 0, "chosen");
        ASSERT_GE(chosen, 0);
        const char line[] = "console=ttyAMA0";
        ASSERT_EQ(fdt_setprop(fdt, chosen, "bootargs", line, sizeof line), 0);
        chosen = fdt_subnode_offset(fdt, 0, "chosen");
        const uint8_t table[8] = {0, 0, 0, 0, 0xbf, 0x12, 0x34, 0x00};
        // Serves as placeholder for both lengths: all 8 bytes for the start address, the first 4
        // for the other three. The lengths set here are final, since the in-place calls further
        // down cannot change them.
        const uint8_t ones[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        // The offset in chosen stays usable through these calls: a new property goes in behind the
        // node's name, so the node's own start does not move.
        ASSERT_EQ(fdt_setprop(fdt, chosen, "morva,uefi-system-table", table, 8), 0);
        ASSERT_EQ(fdt_setprop(fdt, chosen, "morva,uefi-mmap-start", ones, 8), 0);
        for (const char* name : {"morva,uefi-mmap-size", "morva,uefi-mmap-desc-size", "morva,uefi-mmap-desc-ver"})
            ASSERT_EQ(fdt_setprop(fdt, chosen, name, ones, 4), 0);
        ASSERT_EQ(fdt_pack(fdt), 0);

        // After packing the tree ends with its data; the placeholders are
        // rewritten in place, only with their own length.
        EXPECT_EQ(fdt_totalsize(fdt), fdt_off_dt_strings(fdt) + fdt_size_dt_strings(fdt)) << source;
        // Packing closes the gap behind the 40-byte header, also for the empty tree, whose map was
        // created at offset 48.
        EXPECT_EQ(fdt_off_mem_rsvmap(fdt), 40u) << source;
        // Kept to show that neither the accepted nor the refused in-place writes change the tree's
        // size.
        uint32_t total = fdt_totalsize(fdt);
        chosen = fdt_path_offset(fdt, "/chosen");
        const uint8_t start[8] = {0, 0, 0, 0, 0xbe, 0, 0x10, 0x18}, size[4] = {0, 0, 0x0c, 0x30};
        EXPECT_EQ(fdt_setprop_inplace(fdt, chosen, "morva,uefi-mmap-start", start, 8), 0);
        EXPECT_EQ(fdt_setprop_inplace(fdt, chosen, "morva,uefi-mmap-size", size, 4), 0);
        // The property holds 4 bytes: 8 are refused here and, for its neighbour on the next line,
        // 3 are too, so a shorter value is not accepted either.
        EXPECT_EQ(fdt_setprop_inplace(fdt, chosen, "morva,uefi-mmap-desc-size", start, 8), -FDT_ERR_NOSPACE);
        EXPECT_EQ(fdt_setprop_inplace(fdt, chosen, "morva,uefi-mmap-desc-ver", start, 3), -FDT_ERR_NOSPACE);
        // This is only the beginning of several names in the node; a name has to match as a whole.
        EXPECT_EQ(fdt_setprop_inplace(fdt, chosen, "morva,uefi-mmap", start, 8), -FDT_ERR_NOTFOUND);
        // The error code of a failed lookup, passed on as an offset, is refused as such.
        EXPECT_EQ(fdt_setprop_inplace(fdt, -FDT_ERR_NOTFOUND, "bootargs", "x", 1), -FDT_ERR_BADOFFSET);
        EXPECT_EQ(fdt_totalsize(fdt), total);

        EXPECT_EQ(fdt_num_mem_rsv(fdt), 0) << source;
        EXPECT_EQ(value_of(fdt, chosen, "bootargs"), std::string(line, sizeof line));
        EXPECT_EQ(value_of(fdt, chosen, "morva,uefi-system-table"),
                  std::string(reinterpret_cast<const char*>(table), 8));
        EXPECT_EQ(value_of(fdt, chosen, "morva,uefi-mmap-start"), std::string(reinterpret_cast<const char*>(start), 8));
        EXPECT_EQ(value_of(fdt, chosen, "morva,uefi-mmap-size"), std::string(reinterpret_cast<const char*>(size), 4));
        // Still the placeholder: the refused 3-byte write left no partial value behind.
        EXPECT_EQ(value_of(fdt, chosen, "morva,uefi-mmap-desc-ver"), "\xff\xff\xff\xff");
        EXPECT_EQ(value_of(fdt, 0, "#address-cells"), std::string("\0\0\0\2", 4));
        if (*source) {
            // The source's other properties stay, "/chosen" ones included.
            EXPECT_EQ(value_of(fdt, chosen, "morva,usable-memory-range").size(), 16u);
            EXPECT_EQ(value_of(fdt, fdt_path_offset(fdt, "/memory@80300000"), "morva,usable-memory").size(), 16u);
            EXPECT_EQ(value_of(fdt, 0, "model"), std::string("two-cell board", 15));
        }
    }
}

// Sets one property to lengths on both sides of the 4-byte boundaries, growing and shrinking in
// turn. The offset in chosen is looked up once, as edits to the node's own properties leave its
// start in place.
TEST(FdtEdit, SetpropGrowsAndShrinksInPlace)
{
    Buffer buf = opened("memory-1cell", 0x1000);
    void* fdt = buf.data();
    int chosen = fdt_path_offset(fdt, "/chosen");
    for (int len : {0, 1, 3, 4, 5, 8, 9, 100, 2, 0, 31}) {
        std::string value(size_t(len), 'v');
        uint32_t struct_size = fdt_size_dt_struct(fdt);
        // Read before the edit, as the size check below needs the old length. It relies on
        // "bootargs" being there already; for a missing property this would be the length of the
        // error text.
        int old = int(value_of(fdt, chosen, "bootargs").size());
        ASSERT_EQ(fdt_setprop(fdt, chosen, "bootargs", value.data(), len), 0) << len;
        EXPECT_EQ(value_of(fdt, chosen, "bootargs"), value);
        // The block changes by the difference of the padded lengths: from 8 to 9 bytes it grows by
        // 12 - 8 = 4, from 1 to 3 it keeps its size, and from 100 to 2 it shrinks by 96.
        EXPECT_EQ(int(fdt_size_dt_struct(fdt)) - int(struct_size), ((len + 3) & ~3) - ((old + 3) & ~3));
        // The padding after the value is zero.
        const uint8_t* p = static_cast<const uint8_t*>(fdt_getprop(fdt, chosen, "bootargs", nullptr));
        // Runs from the end of the value to the next multiple of 4: bytes 5, 6 and 7 for a length
        // of 5, none for a length of 8.
        for (int i = len; i % 4; ++i)
            EXPECT_EQ(p[i], 0) << len;
        // Neighbours before and behind are unchanged.
        EXPECT_EQ(value_of(fdt, chosen, "stdout-path"), std::string("/uart@9000000", 14));
        // The path is looked up afresh in each round, because a change of size shifts whatever
        // lies behind the edited property.
        EXPECT_EQ(value_of(fdt, fdt_path_offset(fdt, "/memory"), "device_type"), std::string("memory", 7));
    }
    EXPECT_EQ(fdt_setprop(fdt, chosen, "bootargs", "", -1), -FDT_ERR_BADVALUE);
    // Offset 1 is not on a 4-byte boundary, so no node can start there.
    EXPECT_EQ(fdt_setprop(fdt, 1, "bootargs", "", 0), -FDT_ERR_BADOFFSET);
    EXPECT_EQ(fdt_setprop(fdt, -FDT_ERR_NOTFOUND, "bootargs", "", 0), -FDT_ERR_BADOFFSET);
}

TEST(FdtEdit, NewPropertiesComeFirstAndShareNames)
{
    Buffer buf = opened("memory-1cell", 0x1000);
    void* fdt = buf.data();
    int uart = fdt_path_offset(fdt, "/uart@9000000");
    uint32_t strings = fdt_size_dt_strings(fdt);
    // A name that is the tail of one in the strings block takes no room there.
    ASSERT_EQ(fdt_setprop(fdt, uart, "size-cells", "\0\0\0\1", 4), 0);
    // "size-cells" is found one byte into "#size-cells": names end at a NUL, so an offset into the
    // middle of a string is a complete name too.
    EXPECT_EQ(fdt_size_dt_strings(fdt), strings);
    ASSERT_EQ(fdt_setprop(fdt, uart, "clock-frequency", "\0\1\0\0", 4), 0);
    // "clock-frequency" is 15 characters and its NUL.
    EXPECT_EQ(fdt_size_dt_strings(fdt), strings + 16);
    // Set again: the same place, no new string.
    ASSERT_EQ(fdt_setprop(fdt, uart, "clock-frequency", "\0\2\0\0", 4), 0);
    EXPECT_EQ(fdt_size_dt_strings(fdt), strings + 16);
    EXPECT_EQ(value_of(fdt, uart, "clock-frequency"), std::string("\0\2\0\0", 4));
    EXPECT_EQ(value_of(fdt, uart, "size-cells"), std::string("\0\0\0\1", 4));
    // The newest property is the node's first: right after its name.
    const uint8_t* first = static_cast<const uint8_t*>(fdt_getprop(fdt, uart, "clock-frequency", nullptr));
    // From the node's start: 4 bytes of begin tag, 16 for the 12-character name with its NUL and
    // padding, then 12 of property header (tag, length, name offset). The value is thus at uart +
    // 32, ahead of "size-cells", which was added earlier.
    EXPECT_EQ(first, buf.data() + fdt_off_dt_struct(fdt) + uart + 4 + 16 + 12);  // "uart@9000000" padded
}

TEST(FdtEdit, NodesAdded)
{
    Buffer buf = opened("nested", 0x1000);
    void* fdt = buf.data();
    int cpus = fdt_path_offset(fdt, "/cpus");
    // Taken before the edit, to compare with where the new node lands.
    int first_cpu = fdt_subnode_offset(fdt, cpus, "cpu@0");
    // After the parent's properties, before its first child.
    int added = fdt_add_subnode(fdt, cpus, "cpu@2");
    // The new node takes over the offset that cpu@0 had, and cpu@0 and all behind it move back.
    // Offsets of later nodes held from before an insertion are therefore stale, which is why cpu@1
    // is found by path below.
    EXPECT_EQ(added, first_cpu);
    EXPECT_EQ(fdt_subnode_offset(fdt, cpus, "cpu@2"), added);
    EXPECT_EQ(value_of(fdt, fdt_path_offset(fdt, "/cpus/cpu@1"), "reg"), std::string("\0\0\0\1", 4));
    EXPECT_EQ(fdt_add_subnode(fdt, cpus, "cpu@2"), -FDT_ERR_EXISTS);
    EXPECT_EQ(fdt_add_subnode(fdt, cpus, "cpu"), -FDT_ERR_EXISTS);  // names cpu@0
    EXPECT_EQ(fdt_add_subnode(fdt, 0, "node"), -FDT_ERR_EXISTS);
    EXPECT_EQ(fdt_add_subnode(fdt, 2, "x"), -FDT_ERR_BADOFFSET);
    EXPECT_EQ(fdt_add_subnode(fdt, -FDT_ERR_NOTFOUND, "x"), -FDT_ERR_BADOFFSET);

    // Below the deepest node and below a new one.
    const char* deep = "/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/l12/leaf@1";
    int leaf = fdt_path_offset(fdt, deep);
    int x = fdt_add_subnode(fdt, leaf, "x");
    ASSERT_GT(x, leaf);
    // Nesting under x inserts behind x's start, so x remains valid for the calls that follow.
    ASSERT_GT(fdt_add_subnode(fdt, x, "y@1"), x);
    // "y" without a unit address finds "y@1".
    EXPECT_GT(fdt_path_offset(fdt, (std::string(deep) + "/x/y").c_str()), x);
    // By now x has a child, so the property must go in ahead of it: a node's properties come
    // before its subnodes.
    ASSERT_EQ(fdt_setprop(fdt, x, "name-len", "abc", 3), 0);
    EXPECT_EQ(value_of(fdt, fdt_path_offset(fdt, (std::string(deep) + "/x").c_str()), "name-len"), "abc");
    EXPECT_EQ(fdt_check_header(fdt), 0);
}

TEST(FdtEdit, ReservationsRemoved)
{
    Buffer buf = opened("memory-2cell", 0x1000);
    void* fdt = buf.data();
    // The three block offsets before any removal, as the reference for how far the blocks move.
    uint32_t rsv = fdt_off_mem_rsvmap(fdt), st = fdt_off_dt_struct(fdt), str = fdt_off_dt_strings(fdt);
    // Three entries have the indexes 0 to 2; index 3 is the terminator, which must not be removed.
    EXPECT_EQ(fdt_del_mem_rsv(fdt, 3), -FDT_ERR_NOTFOUND);
    EXPECT_EQ(fdt_del_mem_rsv(fdt, -1), -FDT_ERR_NOTFOUND);
    ASSERT_EQ(fdt_del_mem_rsv(fdt, 1), 0);  // 0x80100000
    EXPECT_EQ(fdt_num_mem_rsv(fdt), 2);
    // An entry is a 64-bit big-endian address and a 64-bit size, so the low half of the first
    // address is at +4 and the high half of the second entry's address at +16.
    EXPECT_EQ(buf.be32(rsv + 4), 0x80000000u);
    EXPECT_EQ(buf.be32(rsv + 16), 1u);  // 0x1_00000000 moved up
    // Both later blocks close up by the 16 bytes of the removed entry.
    EXPECT_EQ(fdt_off_dt_struct(fdt), st - 16);
    EXPECT_EQ(fdt_off_dt_strings(fdt), str - 16);
    EXPECT_EQ(value_of(fdt, fdt_path_offset(fdt, "/memory@90100000"), "device_type"), std::string("memory", 7));
    ASSERT_EQ(fdt_del_mem_rsv(fdt, 1), 0);
    ASSERT_EQ(fdt_del_mem_rsv(fdt, 0), 0);
    EXPECT_EQ(fdt_num_mem_rsv(fdt), 0);
    EXPECT_EQ(fdt_del_mem_rsv(fdt, 0), -FDT_ERR_NOTFOUND);
}

TEST(FdtEdit, OpenIntoAndPack)
{
    Buffer t = load_fixture("memory-1cell");
    int total = int(t.size());
    Buffer buf(0x1000, 0xa5);
    // A tree in editing order moves as it is and needs its whole totalsize.
    EXPECT_EQ(fdt_open_into(t.data(), buf.data(), total - 1), -FDT_ERR_NOSPACE);
    EXPECT_EQ(fdt_open_into(t.data(), buf.data(), -1), -FDT_ERR_NOSPACE);
    ASSERT_EQ(fdt_open_into(t.data(), buf.data(), 0x1000), 0);
    // The comparison leaves out the first 8 bytes, the magic and the total size, since the latter
    // now states the buffer's size.
    EXPECT_EQ(std::memcmp(buf.data() + 8, t.data() + 8, size_t(total - 8)), 0);
    EXPECT_EQ(fdt_totalsize(buf.data()), 0x1000u);
    // In place, into a larger buffer.
    Buffer self = with_room(t, 0x800);
    ASSERT_EQ(fdt_open_into(self.data(), self.data(), 0x800), 0);
    EXPECT_EQ(fdt_totalsize(self.data()), 0x800u);
    ASSERT_EQ(fdt_pack(self.data()), 0);
    EXPECT_EQ(fdt_totalsize(self.data()), uint32_t(total));
    // Packing undoes the opening completely: with the total size back to its old value, the header
    // matches as well.
    EXPECT_EQ(std::memcmp(self.data(), t.data(), size_t(total)), 0);

    // A tree whose blocks are out of order is repacked: header, reservations,
    // structure, strings; its boot CPU kept, also when repacked in place.
    Buffer mis = misordered(t);
    EXPECT_EQ(fdt_check_header(mis.data()), 0);
    // The header check accepts any order of blocks, but the editing calls shift the blocks behind
    // the edit and so insist on the usual order. Such a tree has to go through fdt_open_into
    // first.
    EXPECT_EQ(fdt_setprop(mis.data(), 0, "x", "", 0), -FDT_ERR_BADLAYOUT);
    EXPECT_EQ(fdt_add_subnode(mis.data(), 0, "x"), -FDT_ERR_BADLAYOUT);
    EXPECT_EQ(fdt_del_mem_rsv(mis.data(), 0), -FDT_ERR_BADLAYOUT);
    EXPECT_EQ(fdt_pack(mis.data()), -FDT_ERR_BADLAYOUT);
    EXPECT_EQ(fdt_open_into(mis.data(), buf.data(), total - 1), -FDT_ERR_NOSPACE);
    for (bool in_place : {false, true}) {
        Buffer out(0x1000, 0xa5);
        if (in_place)
            std::memcpy(out.data(), mis.data(), mis.size());
        // In place, source and target are the same buffer; otherwise the source stays apart from
        // it.
        ASSERT_EQ(fdt_open_into(in_place ? out.data() : mis.data(), out.data(), 0x1000), 0);
        EXPECT_EQ(fdt_off_mem_rsvmap(out.data()), 40u);
        // Behind the 40-byte header come two reservations and the terminator, 16 bytes each.
        EXPECT_EQ(fdt_off_dt_struct(out.data()), 40u + 3 * 16);
        EXPECT_EQ(fdt_boot_cpuid_phys(out.data()), 3u);
        EXPECT_EQ(fdt_version(out.data()), 17u);
        EXPECT_EQ(fdt_last_comp_version(out.data()), 16u);
        // The rebuilt blocks equal those of the tree before it was misordered; the 40 header bytes
        // are left out because the total size differs.
        EXPECT_EQ(std::memcmp(out.data() + 40, t.data() + 40, size_t(total - 40)), 0);
    }
    // In place with no room behind the tree to rebuild it.
    Buffer tight = with_room(mis, mis.size() + size_t(total) - 1);
    // Rebuilding in place takes the source's size plus the size of the ordered tree, and the
    // buffer is one byte short of that.
    EXPECT_EQ(fdt_open_into(tight.data(), tight.data(), int(tight.size())), -FDT_ERR_NOSPACE);
}

TEST(FdtEdit, NewerVersionBecomes17)
{
    Buffer buf = opened("memory-1cell", 0x800);
    // Set by hand after opening, as opening into a buffer would itself write 17.
    buf.set_be32(kVersion, 18);
    EXPECT_EQ(fdt_check_header(buf.data()), 0);
    ASSERT_EQ(fdt_setprop(buf.data(), 0, "model", "m", 2), 0);
    EXPECT_EQ(fdt_version(buf.data()), 17u);
}

// An edit that does not fit fails with -FDT_ERR_NOSPACE and leaves every
// byte as it was; one that fits exactly succeeds.
TEST(FdtEdit, NoSpaceLeavesTheTreeAsItWas)
{
    Buffer t = load_fixture("memory-1cell");
    struct Case {
        const char* what;
        int room;  // free bytes behind the strings block
        bool fits;
        // Returns 0 from fdt_setprop or the new node's offset from fdt_add_subnode, so success is
        // tested as >= 0.
        int (*edit)(void* fdt);
    };
    // The room is worked out from the parts: 12 bytes of property header, 4 of value and 9 for
    // "new-name" with its NUL, or for a node 4 of begin tag, 4 for "abc" with its NUL and 4 of end
    // tag. Each sum is tried exactly and one byte short. Values grow in steps of 4, so 3 free
    // bytes are too few for any growth of "bootargs".
    const Case cases[] = {
        {"new property and name", 12 + 4 + 9 - 1, false,
         [](void* f) { return fdt_setprop(f, 0, "new-name", "abcd", 4); }},
        {"new property and name, exactly", 12 + 4 + 9, true,
         [](void* f) { return fdt_setprop(f, 0, "new-name", "abcd", 4); }},
        {"new property, known name", 12 + 4 - 1, false,
         [](void* f) { return fdt_setprop(f, 0, "reg", "abcd", 4); }},
        {"new property, known name, exactly", 12 + 4, true,
         [](void* f) { return fdt_setprop(f, 0, "reg", "abcd", 4); }},
        {"grown value", 3, false,
         [](void* f) {
             return fdt_setprop(f, fdt_path_offset(f, "/chosen"), "bootargs", "0123456789abcdef0123456789abcdef", 33);
         }},
        {"node", 4 + 4 + 4 - 1, false, [](void* f) { return fdt_add_subnode(f, 0, "abc"); }},
        {"node, exactly", 4 + 4 + 4, true, [](void* f) { return fdt_add_subnode(f, 0, "abc"); }},
    };
    for (const Case& c : cases) {
        Buffer buf = with_room(t, t.size() + size_t(c.room));
        ASSERT_EQ(fdt_open_into(buf.data(), buf.data(), int(buf.size())), 0);
        // Copied after opening, so that the comparison covers the edit alone and not the changed
        // total size.
        Buffer before = buf;
        int result = c.edit(buf.data());
        if (c.fits) {
            EXPECT_GE(result, 0) << c.what;
            // An exact fit uses up the room: the strings block ends at the last byte of the
            // buffer.
            EXPECT_EQ(fdt_off_dt_strings(buf.data()) + fdt_size_dt_strings(buf.data()), buf.size()) << c.what;
        } else {
            EXPECT_EQ(result, -FDT_ERR_NOSPACE) << c.what;
            EXPECT_EQ(buf.bytes(), before.bytes()) << c.what;
        }
    }
}

}  // namespace
