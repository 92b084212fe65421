// The same call sequences on this library and on Debian's libfdt: the same
// results and, for the edits, byte-identical buffers. The last test lists
// the inputs where this library answers otherwise on purpose.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/host/fdt/fdt_api.h"
#include "tests/host/fdt/damages.h"
#include "tests/host/fdt/fixture.h"

namespace {

using namespace fdt_test;

const FdtApi& ref = debian_fdt_api;
const FdtApi& ours = morva_fdt_api;

const char* const kProperties[] = {
    "reg", "device_type", "#address-cells", "#size-cells", "bootargs", "compatible", "model",
    "stdout-path", "morva,usable-memory", "morva,usable-memory-range", "serial0", "empty", "one",
    "two", "three", "four", "five", "six", "seven", "eight", "nine", "deepest", "value", "",
    "nonexistent", "cells",
};
const char* const kChildren[] = {
    "chosen", "memory", "memory@40000000", "memory@4", "memory@80300000", "cpus", "cpu", "cpu@1",
    "cpu@10", "node", "node@1", "node@2", "l2", "leaf", "leaf@1", "soc", "uart", "aliases", "",
    "nonexistent", "@1",
};
const char* const kPaths[] = {
    "/", "", "/chosen", "//chosen/", "/memory", "/memory@40000000", "/memory@80300000",
    "/cpus/cpu@10", "/cpus/cpu", "/node/node@1/node", "/node@2", "/node/node",
    "/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/l12/leaf@1", "/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/l12",
    "serial0", "soc/uart", "soc/uart@1c090000", "soc/nonexistent", "nosuch", "chosen",
    "/chosen/nothing", "/soc/", "/nonexistent/chosen",
};

// Every result of a run of calls, as text, in order.
struct Trace {
    std::vector<std::string> lines;
    void add(const std::string& what, long a, long b = 0)
    {
        lines.push_back(what + " " + std::to_string(a) + " " + std::to_string(b));
    }
    void add_value(const std::string& what, const void* value, int len)
    {
        std::string s = what + (value ? " len " : " err ") + std::to_string(len);
        for (int i = 0; value && i < len; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02x", static_cast<const uint8_t*>(value)[i]);
            s += hex;
        }
        lines.push_back(s);
    }
};

void expect_same(const Trace& a, const Trace& b, const std::string& what)
{
    ASSERT_EQ(a.lines.size(), b.lines.size()) << what;
    for (size_t i = 0; i < a.lines.size(); ++i)
        ASSERT_EQ(a.lines[i], b.lines[i]) << what << ", call " << i;
}

// Everything the read calls can reach in a tree: the nodes in order (with
// and without a depth count), each node's properties and children from the
// name lists, the paths, and lookups at offsets that are not nodes.
Trace read_all(const FdtApi& api, const Buffer& tree)
{
    const void* fdt = tree.data();
    Trace t;
    t.add("check_header", api.check_header(fdt));
    t.add("num_mem_rsv", api.num_mem_rsv(fdt));
    for (const char* path : kPaths)
        t.add(std::string("path ") + path, api.path_offset(fdt, path));

    std::vector<int> nodes;
    int depth = 0;
    for (int offset = api.next_node(fdt, -1, &depth), n = 0; n < 10000;
         offset = api.next_node(fdt, offset, &depth), ++n) {
        t.add("node", offset, depth);
        if (offset < 0)
            break;
        nodes.push_back(offset);
    }
    for (int offset = api.next_node(fdt, -1, nullptr), n = 0; n < 10000;
         offset = api.next_node(fdt, offset, nullptr), ++n) {
        t.add("node (no depth)", offset);
        if (offset < 0)
            break;
    }
    for (int node : nodes) {
        std::string at = "@" + std::to_string(node) + " ";
        for (const char* name : kProperties) {
            int len = -1000;
            const void* value = api.getprop(fdt, node, name, &len);
            t.add_value(at + name, value, len);
        }
        for (const char* name : kChildren)
            t.add(at + "child " + name, api.subnode_offset(fdt, node, name));
        // The walk of one subtree: depth falls below 0 after its end.
        int d = 0;
        int next = api.next_node(fdt, node, &d);
        t.add(at + "next in subtree", next, d);
    }
    const int odd_offsets[] = {-1, -4, 1, 2, 3, 4, 8, 12, 16, int(tree.size()), INT_MAX - 3};
    for (int offset : odd_offsets) {
        std::string at = "odd @" + std::to_string(offset) + " ";
        int len = -1000;
        const void* value = api.getprop(fdt, offset, "reg", &len);
        t.add_value(at + "getprop", value, len);
        t.add(at + "subnode", api.subnode_offset(fdt, offset, "chosen"));
        if (offset >= 0)
            t.add(at + "next_node", api.next_node(fdt, offset, nullptr));
    }
    return t;
}

TEST(FdtDifferential, ReadCallsOnEveryFixture)
{
    for (const char* name : kFixtures) {
        Buffer tree = load_fixture(name);
        expect_same(read_all(ref, tree), read_all(ours, tree), name);
    }
}

// One edit, run on a library and its buffer; its result is compared.
struct Step {
    std::string what;
    std::function<int(const FdtApi&, Buffer&)> run;
    // Where the step repacks a tree into a buffer that overlaps it, the byte
    // offset of the new tree: the reference reads the boot CPU number back
    // from the bytes it has just overwritten, so that field may differ.
    long repacked_at = -1;
};

// The padding bytes of a valid tree's structure block: after each node name
// and property value, up to the next 4-byte boundary. This library writes
// them as zeros; the reference leaves whatever the bytes held before.
std::vector<bool> padding(const Buffer& t)
{
    std::vector<bool> mask(t.size());
    if (t.be32(kMagic) != 0xd00dfeed)
        return mask;
    size_t base = t.be32(kOffStruct), end = base + t.be32(kSizeStruct), at = base;
    auto pad = [&](size_t from) {
        size_t to = (from + 3) & ~size_t(3);
        for (size_t i = from; i < to; ++i)
            mask[i] = true;
        return to;
    };
    while (at + 4 <= end) {
        uint32_t token = t.be32(at);
        if (token == 1)
            at = pad(at + 4 + std::strlen(reinterpret_cast<const char*>(t.data()) + at + 4) + 1);
        else if (token == 3)
            at = pad(at + 12 + t.be32(at + 4));
        else if (token == 9)
            break;
        else
            at += 4;
    }
    return mask;
}

// Runs the steps in lockstep on two buffers that start alike. Each step must
// give the same result; after a step that succeeds the whole buffers must be
// equal but for padding, which this library zeroes. (After a failed edit the
// reference may leave bytes it had already written, this library none.)
void run_steps(const std::string& what, const Buffer& start, const std::vector<Step>& steps)
{
    Buffer a(start.data(), start.size()), b(start.data(), start.size());
    bool alike = true;
    for (const Step& step : steps) {
        int ra = step.run(ref, a), rb = step.run(ours, b);
        ASSERT_EQ(ra, rb) << what << ": " << step.what;
        alike = ra >= 0;
        if (!alike)
            continue;
        std::vector<bool> pad = padding(b);
        for (size_t i = 0; i < a.size(); ++i) {
            bool cpuid = step.repacked_at >= 0 && i - step.repacked_at - kCpuid < 4;
            if ((pad[i] && b.data()[i] == 0) || cpuid)
                a.data()[i] = b.data()[i];
            ASSERT_EQ(a.data()[i], b.data()[i]) << what << ": " << step.what << ", byte " << i;
        }
    }
    // And what the edited trees read back is the same.
    if (alike)
        expect_same(read_all(ref, a), read_all(ours, b), what + ": after the edits");
}

int chosen(const FdtApi& api, const Buffer& t)
{
    return api.subnode_offset(t.data(), 0, "chosen");
}

Step setprop(const std::string& path, const std::string& name, const std::vector<uint8_t>& value)
{
    return {"setprop " + path + " " + name + " (" + std::to_string(value.size()) + ")",
            [=](const FdtApi& api, Buffer& t) {
                return api.setprop(t.data(), api.path_offset(t.data(), path.c_str()), name.c_str(),
                                   value.data(), int(value.size()));
            }};
}

Step setprop_inplace(const std::string& path, const std::string& name, const std::vector<uint8_t>& value)
{
    return {"setprop_inplace " + path + " " + name + " (" + std::to_string(value.size()) + ")",
            [=](const FdtApi& api, Buffer& t) {
                return api.setprop_inplace(t.data(), api.path_offset(t.data(), path.c_str()), name.c_str(),
                                           value.data(), int(value.size()));
            }};
}

Step add_subnode(const std::string& path, const std::string& name)
{
    return {"add_subnode " + path + " " + name, [=](const FdtApi& api, Buffer& t) {
                return api.add_subnode(t.data(), api.path_offset(t.data(), path.c_str()), name.c_str());
            }};
}

Step open_into_self(int bufsize, bool repacks = false)
{
    return {"open_into itself " + std::to_string(bufsize),
            [=](const FdtApi& api, Buffer& t) { return api.open_into(t.data(), t.data(), bufsize); },
            repacks ? 0 : -1};
}

const Step pack = {"pack", [](const FdtApi& api, Buffer& t) { return api.pack(t.data()); }};

std::vector<uint8_t> bytes_of(const std::string& s, bool nul = true)
{
    std::vector<uint8_t> v(s.begin(), s.end());
    if (nul)
        v.push_back(0);
    return v;
}

// What the UEFI stub does with the tree it hands to the kernel: reservations
// removed from the last, "/chosen" found or made, its properties set, the
// tree packed, then the memory-map placeholders rewritten in place.
std::vector<Step> stub_sequence()
{
    const std::vector<uint8_t> ones8(8, 0xff), ones4(4, 0xff);
    return {
        {"del_mem_rsv all",
         [](const FdtApi& api, Buffer& t) {
             int n = api.num_mem_rsv(t.data());
             int r = 0;
             for (int i = n - 1; i >= 0; --i)
                 r = r * 10 + api.del_mem_rsv(t.data(), i);
             return n * 1000 + r;
         }},
        {"find or add chosen",
         [](const FdtApi& api, Buffer& t) {
             int node = chosen(api, t);
             return node >= 0 ? node : api.add_subnode(t.data(), 0, "chosen");
         }},
        setprop("/chosen", "bootargs", bytes_of("console=ttyAMA0 earlycon")),
        setprop("/chosen", "morva,uefi-system-table", {0, 0, 0, 0, 0xbf, 0x12, 0x34, 0x00}),
        setprop("/chosen", "morva,uefi-mmap-start", ones8),
        setprop("/chosen", "morva,uefi-mmap-size", ones4),
        setprop("/chosen", "morva,uefi-mmap-desc-size", ones4),
        setprop("/chosen", "morva,uefi-mmap-desc-ver", ones4),
        pack,
        setprop_inplace("/chosen", "morva,uefi-mmap-start", {0, 0, 0, 0, 0xbe, 0x00, 0x10, 0x18}),
        setprop_inplace("/chosen", "morva,uefi-mmap-size", {0, 0, 0x0c, 0x30}),
        setprop_inplace("/chosen", "morva,uefi-mmap-desc-size", {0, 0, 0, 0x28}),
        setprop_inplace("/chosen", "morva,uefi-mmap-desc-ver", {0, 0, 0, 1}),
        setprop_inplace("/chosen", "morva,uefi-mmap-size", {0, 0, 0, 0, 0}),  // wrong length
        setprop_inplace("/chosen", "morva,uefi-mmap-nothing", {0, 0, 0, 0}),
    };
}

TEST(FdtDifferential, StubSequenceOnEveryFixture)
{
    for (const char* name : kFixtures) {
        Buffer tree = load_fixture(name);
        Buffer buf(0x4000, 0x5a);
        std::vector<Step> steps = {{"open_into", [&](const FdtApi& api, Buffer& t) {
                                        return api.open_into(tree.data(), t.data(), int(t.size()));
                                    }}};
        for (const Step& s : stub_sequence())
            steps.push_back(s);
        run_steps(name, buf, steps);
    }
}

TEST(FdtDifferential, StubSequenceOnEmptyTree)
{
    std::vector<Step> steps = {
        {"create_empty_tree",
         [](const FdtApi& api, Buffer& t) { return api.create_empty_tree(t.data(), int(t.size())); }},
        setprop("/", "#address-cells", {0, 0, 0, 2}),
        setprop("/", "#size-cells", {0, 0, 0, 2}),
    };
    for (const Step& s : stub_sequence())
        steps.push_back(s);
    run_steps("empty tree", Buffer(0x2000, 0x5a), steps);
}

TEST(FdtDifferential, EmptyTreeSizes)
{
    for (int size : {-1, 0, 40, 72, 79, 80, 81, 88, 4096}) {
        run_steps("empty tree of " + std::to_string(size), Buffer(4096, 0x33),
                  {{"create_empty_tree", [=](const FdtApi& api, Buffer& t) {
                        return api.create_empty_tree(t.data(), size);
                    }}});
    }
}

TEST(FdtDifferential, PropertyValuesOfEveryLength)
{
    for (const char* name : kFixtures) {
        std::vector<Step> steps = {open_into_self(0x3000)};
        for (size_t len : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 64, 3, 0, 11}) {
            std::vector<uint8_t> value(len);
            for (size_t i = 0; i < len; ++i)
                value[i] = uint8_t(0xc0 + i);
            steps.push_back(setprop("/", "model", value));        // replaced (or added)
            steps.push_back(setprop("/", "value" + std::to_string(len), value));  // added
            steps.push_back(setprop("/", "size-cells", value));  // tail of "#size-cells"
        }
        steps.push_back(pack);
        run_steps(name, with_room(load_fixture(name), 0x3000), steps);
    }
}

TEST(FdtDifferential, NodesAdded)
{
    const char* deep = "/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/l12";
    run_steps("nested", with_room(load_fixture("nested"), 0x2000),
              {open_into_self(0x2000), add_subnode("/", "chosen"), add_subnode("/", "chosen"),
               add_subnode("/", "cpus"), add_subnode("/", "node"), add_subnode("/cpus", "cpu"),
               add_subnode("/cpus", "cpu@2"), add_subnode(deep, "leaf@2"), add_subnode(deep, "leaf"),
               add_subnode(std::string(deep) + "/leaf@0", "x"), add_subnode("/values", "abc"),
               add_subnode("/values", "abcd"),
               setprop("/chosen", "bootargs", bytes_of("x")), add_subnode("/chosen", "sub"), pack,
               add_subnode("/", "nospace")});
}

TEST(FdtDifferential, ReservationsRemoved)
{
    for (int first : {0, 1, 2, 3, -1}) {
        run_steps("memory-2cell, removing " + std::to_string(first),
                  with_room(load_fixture("memory-2cell"), 0x1000),
                  {open_into_self(0x1000),
                   {"del_mem_rsv", [=](const FdtApi& api, Buffer& t) {
                        return first < 0 ? 0 : api.del_mem_rsv(t.data(), first);
                    }},
                   {"del_mem_rsv 0", [](const FdtApi& api, Buffer& t) { return api.del_mem_rsv(t.data(), 0); }},
                   {"num_mem_rsv", [](const FdtApi& api, Buffer& t) { return api.num_mem_rsv(t.data()); }},
                   pack});
    }
}

TEST(FdtDifferential, OpenIntoLayouts)
{
    for (const char* name : kFixtures) {
        Buffer tree = load_fixture(name);
        Buffer mis = misordered(tree);
        int total = int(tree.size());
        auto open_from = [](const Buffer& src, int size) {
            return Step{"open_into from another buffer, " + std::to_string(size),
                        [&src, size](const FdtApi& api, Buffer& t) {
                            return api.open_into(src.data(), t.data(), size);
                        }};
        };
        // Ordered trees move as they are (exact size, too small); misordered
        // ones are repacked, in a separate buffer or in place.
        run_steps(std::string(name) + " exact", Buffer(0x1000, 0x11),
                  {open_from(tree, total - 1), open_from(tree, total)});
        run_steps(std::string(name) + " misordered", Buffer(0x1000, 0x11),
                  {open_from(mis, 40), open_from(mis, total - 1), open_from(mis, total), pack, open_from(mis, 0x1000)});
        run_steps(std::string(name) + " misordered in place", with_room(mis, 0x1000),
                  {{"setprop refused", [](const FdtApi& api, Buffer& t) {
                        return api.setprop(t.data(), 0, "x", "", 1);
                    }},
                   open_into_self(int(mis.size()) + total - 1, true),
                   open_into_self(int(mis.size()) + total + 8, true),
                   setprop("/", "x", {1, 2, 3})});
        // The tree moved up or down inside the buffer it is opened into.
        for (int shift : {-16, -8, 8, 16, 64}) {
            Buffer buf = with_room(Buffer(), 0x1000);
            run_steps(std::string(name) + " shifted " + std::to_string(shift), buf,
                      {{"place", [&](const FdtApi&, Buffer& t) {
                            std::memcpy(t.data() + 64 + shift, mis.data(), mis.size());
                            return 0;
                        }},
                       {"open_into overlapping",
                        [=](const FdtApi& api, Buffer& t) {
                            return api.open_into(t.data() + 64 + shift, t.data() + 64, 0x1000 - 128);
                        },
                        64},
                       {"open_into the buffer's start", [](const FdtApi& api, Buffer& t) {
                            return api.open_into(t.data() + 64, t.data(), int(t.size()));
                        }}});
        }
    }
}

TEST(FdtDifferential, EditsThatDoNotFit)
{
    Buffer tree = load_fixture("memory-1cell");
    run_steps("no room", with_room(tree, tree.size() + 16),
              {open_into_self(int(tree.size())), setprop("/chosen", "new-name", {1}),
               setprop("/chosen", "bootargs", std::vector<uint8_t>(64, 'x')), add_subnode("/", "a"),
               setprop("/chosen", "bootargs", bytes_of("short")), setprop("/chosen", "compatible", {1}),
               open_into_self(int(tree.size()) + 16), setprop("/chosen", "new-name-long-enough", {1, 2, 3, 4})});
}

TEST(FdtDifferential, NewerVersionIsWrittenAs17)
{
    Buffer tree = with_room(load_fixture("memory-1cell"), 0x800);
    tree.set_be32(kVersion, 18);
    run_steps("version 18", tree,
              {{"num_mem_rsv", [](const FdtApi& api, Buffer& t) { return api.num_mem_rsv(t.data()); }},
               open_into_self(0x700), setprop("/", "model", {1}), open_into_self(0x800)});
}

// Damaged trees that this library's header check accepts read alike in both
// libraries; those it refuses, it refuses from every call (below).
TEST(FdtDifferential, DamagedTreesReadAlike)
{
    Damages damages = make_damages(ours.path_offset);
    int compared = 0;
    for (const Damage& d : damages.cases) {
        Buffer t = with_room(damages.damaged(d), 0x1000);
        // The reference returns this value with the length -4 (below).
        if (ours.check_header(t.data()) != 0 || std::string(d.what) == "property length that wraps")
            continue;
        expect_same(read_all(ref, t), read_all(ours, t), d.what);
        ++compared;
    }
    EXPECT_EQ(compared, 14);
}

// Where this library answers otherwise on purpose: damaged trees that the
// reference reads past a fault, and inputs it is not meant to get.
TEST(FdtDifferential, DifferencesOnPurpose)
{
    Buffer tree = load_fixture("memory-1cell");

    // Every read call refuses an unaligned tree, not only the lookups.
    Buffer shifted(tree.size() + 4);
    std::memcpy(shifted.data() + 4, tree.data(), tree.size());
    const void* unaligned = shifted.data() + 4;
    EXPECT_EQ(ref.num_mem_rsv(unaligned), 2);
    EXPECT_EQ(ours.num_mem_rsv(unaligned), ALIGNMENT);
    EXPECT_EQ(ref.next_node(unaligned, -1, nullptr), 0);
    EXPECT_EQ(ours.next_node(unaligned, -1, nullptr), ALIGNMENT);

    // The same for a tree without a valid header.
    Buffer bad = tree;
    bad.set_be32(kMagic, 0x12345678);
    EXPECT_EQ(ref.num_mem_rsv(bad.data()), 2);
    EXPECT_EQ(ours.num_mem_rsv(bad.data()), BADMAGIC);
    EXPECT_EQ(ref.next_node(bad.data(), -1, nullptr), 0);
    EXPECT_EQ(ours.next_node(bad.data(), -1, nullptr), BADMAGIC);
    // A tree still marked as being built node by node is not one to read.
    Buffer building = tree;
    building.set_be32(kMagic, 0x2ff20112);
    EXPECT_GE(ref.path_offset(building.data(), "/chosen"), 0);
    EXPECT_EQ(ours.path_offset(building.data(), "/chosen"), BADMAGIC);

    // Versions before 17 lack the structure block's size.
    Buffer v16 = tree;
    v16.set_be32(kVersion, 16);
    EXPECT_EQ(ref.check_header(v16.data()), 0);
    EXPECT_EQ(ours.check_header(v16.data()), BADVERSION);

    // A property length that wraps around is a corrupt block, not a value.
    Buffer wraps = tree;
    int chosen = ours.path_offset(tree.data(), "/chosen");
    wraps.set_be32(wraps.be32(kOffStruct) + chosen + 12 + 4, 0xfffffffc);  // "bootargs"
    int len = 0;
    EXPECT_NE(ref.getprop(wraps.data(), chosen, "bootargs", &len), nullptr);
    EXPECT_EQ(len, -4);
    EXPECT_EQ(ours.getprop(wraps.data(), chosen, "bootargs", &len), nullptr);
    EXPECT_EQ(len, BADSTRUCTURE);

    // Blocks that overlap.
    Buffer overlap = tree;
    overlap.set_be32(kOffStrings, overlap.be32(kOffStruct) + 8);
    overlap.set_be32(kSizeStrings, 8);
    EXPECT_EQ(ref.check_header(overlap.data()), 0);
    EXPECT_EQ(ours.check_header(overlap.data()), TRUNCATED);

    // An alias must name an absolute path; the reference follows chains.
    Buffer aliases = load_fixture("memory-2cell");
    EXPECT_GE(ref.path_offset(aliases.data(), "broken"), 0);
    EXPECT_EQ(ours.path_offset(aliases.data(), "broken"), BADPATH);

    // Repacking in place keeps the boot CPU number.
    Buffer mis = misordered(tree), ref_mis = with_room(mis, 0x1000), our_mis = with_room(mis, 0x1000);
    ASSERT_EQ(ref.open_into(ref_mis.data(), ref_mis.data(), 0x1000), 0);
    ASSERT_EQ(ours.open_into(our_mis.data(), our_mis.data(), 0x1000), 0);
    EXPECT_NE(ref_mis.be32(kCpuid), 3u);
    EXPECT_EQ(our_mis.be32(kCpuid), 3u);

    // A parent offset that is not a node.
    Buffer ref_edit = with_room(tree, 0x1000);
    ASSERT_EQ(ref.open_into(ref_edit.data(), ref_edit.data(), 0x1000), 0);
    EXPECT_EQ(ref.add_subnode(ref_edit.data(), -1, "x"), INTERNAL);

    Buffer edit = with_room(tree, 0x1000);
    ASSERT_EQ(ours.open_into(edit.data(), edit.data(), 0x1000), 0);
    EXPECT_EQ(ours.add_subnode(edit.data(), -1, "x"), BADOFFSET);

    // Caller faults that the reference does not catch (it crashes on a
    // negative length): refused here.
    EXPECT_EQ(ours.setprop(edit.data(), 0, "x", "", -1), BADVALUE);
    EXPECT_EQ(ours.del_mem_rsv(edit.data(), -1), NOTFOUND);
}

}  // namespace
