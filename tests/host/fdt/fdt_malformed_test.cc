// Damaged trees and what each call makes of them: a table with one damage a
// row (to the memory-1cell fixture) and the result that every call gives.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lib/fdt/libfdt.h"
#include "tests/host/fdt/fixture.h"

namespace {

using namespace fdt_test;

constexpr int OK = 0, NOTFOUND = -FDT_ERR_NOTFOUND, BADOFFSET = -FDT_ERR_BADOFFSET,
              TRUNCATED = -FDT_ERR_TRUNCATED, BADMAGIC = -FDT_ERR_BADMAGIC, BADVERSION = -FDT_ERR_BADVERSION,
              BADSTRUCTURE = -FDT_ERR_BADSTRUCTURE, NOSPACE = -FDT_ERR_NOSPACE, ALIGNMENT = -FDT_ERR_ALIGNMENT;

// What the calls give for a tree; a node offset or a length counts as OK.
struct Results {
    int header;    // fdt_check_header
    int chosen;    // fdt_path_offset "/chosen"
    int bootargs;  // fdt_getprop of "bootargs" there
    int walk;      // how a walk over all nodes with a depth count ends
    int plain;     // the same without a depth count
    int rsv;       // fdt_num_mem_rsv
    int open;      // fdt_open_into a buffer of 0x800 bytes

    bool operator==(const Results&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Results& r)
{
    return out << "{header " << r.header << ", chosen " << r.chosen << ", bootargs " << r.bootargs << ", walk "
               << r.walk << ", plain " << r.plain << ", rsv " << r.rsv << ", open " << r.open << "}";
}

int ok_or(int result)
{
    return result >= 0 ? OK : result;
}

// Runs every call; a walk ends after at most 10000 steps.
Results results_of(const void* fdt)
{
    Results r;
    r.header = fdt_check_header(fdt);
    int chosen = fdt_path_offset(fdt, "/chosen");
    r.chosen = ok_or(chosen);
    int len;
    r.bootargs = fdt_getprop(fdt, chosen, "bootargs", &len) ? OK : len;
    int depth = 0, offset = -1;
    for (int n = 0; n < 10000 && (offset = fdt_next_node(fdt, offset, &depth)) >= 0; ++n) {
    }
    r.walk = offset;
    offset = -1;
    for (int n = 0; n < 10000 && (offset = fdt_next_node(fdt, offset, nullptr)) >= 0; ++n) {
    }
    r.plain = offset;
    r.rsv = fdt_num_mem_rsv(fdt);
    Buffer out(0x800);
    r.open = fdt_open_into(fdt, out.data(), 0x800);
    return r;
}

// Places in the pristine fixture that the damages aim at.
struct Places {
    uint32_t st, st_size, str, str_size, rsv;
    uint32_t chosen;  // structure offset of /chosen; "bootargs" is its first property
    uint32_t bootargs;
};

struct Case {
    const char* damage;
    std::function<void(Buffer&, const Places&)> apply;
    Results want;
};

TEST(FdtMalformed, EveryCallOnEveryDamage)
{
    const Buffer pristine = load_fixture("memory-1cell");
    Places at;
    at.st = pristine.be32(kOffStruct);
    at.st_size = pristine.be32(kSizeStruct);
    at.str = pristine.be32(kOffStrings);
    at.str_size = pristine.be32(kSizeStrings);
    at.rsv = pristine.be32(kOffRsv);
    at.chosen = uint32_t(fdt_path_offset(pristine.data(), "/chosen"));
    at.bootargs = at.st + at.chosen + 12;  // after the tag and "chosen" padded
    ASSERT_EQ(pristine.be32(at.bootargs), 3u);

    const Results fine = {OK, OK, OK, NOTFOUND, NOTFOUND, 2, OK};
    const Results all_bad_magic = {BADMAGIC, BADMAGIC, BADMAGIC, BADMAGIC, BADMAGIC, BADMAGIC, BADMAGIC};
    const Results all_bad_version = {BADVERSION, BADVERSION, BADVERSION, BADVERSION, BADVERSION, BADVERSION, BADVERSION};
    const Results all_truncated = {TRUNCATED, TRUNCATED, TRUNCATED, TRUNCATED, TRUNCATED, TRUNCATED, TRUNCATED};
    const Case cases[] = {
        {"none", [](Buffer&, const Places&) {}, fine},
        {"bad magic", [](Buffer& t, const Places&) { t.set_be32(kMagic, 0xd00dfeee); }, all_bad_magic},
        {"version 16", [](Buffer& t, const Places&) { t.set_be32(kVersion, 16); }, all_bad_version},
        {"last compatible 18", [](Buffer& t, const Places&) { t.set_be32(kLastComp, 18); }, all_bad_version},
        {"last compatible 17", [](Buffer& t, const Places&) { t.set_be32(kLastComp, 17); }, fine},
        {"totalsize above INT32_MAX", [](Buffer& t, const Places&) { t.set_be32(kTotalsize, 0x80000000); },
         all_truncated},
        {"totalsize short of the strings", [](Buffer& t, const Places&) { t.set_be32(kTotalsize, t.size() - 1); },
         all_truncated},
        {"totalsize beyond the buffer opened into",
         [](Buffer& t, const Places&) { t.set_be32(kTotalsize, 0x801); },
         {OK, OK, OK, NOTFOUND, NOTFOUND, 2, NOSPACE}},
        {"reservations beyond the end", [](Buffer& t, const Places&) { t.set_be32(kOffRsv, t.size() + 8); },
         all_truncated},
        {"structure block past the end",
         [](Buffer& t, const Places& p) { t.set_be32(kSizeStruct, p.st_size + 0x100); }, all_truncated},
        {"strings block past the end", [](Buffer& t, const Places& p) { t.set_be32(kSizeStrings, p.str_size + 1); },
         all_truncated},
        {"structure block inside the header", [](Buffer& t, const Places&) { t.set_be32(kOffStruct, 8); },
         all_truncated},
        {"strings overlapping the structure",
         [](Buffer& t, const Places& p) { t.set_be32(kOffStrings, p.st + p.st_size - 8); }, all_truncated},
        {"reservations inside the structure", [](Buffer& t, const Places& p) { t.set_be32(kOffRsv, p.st + 16); },
         all_truncated},
        {"reservations without their terminating entry",
         [](Buffer& t, const Places& p) { t.set_be32(p.rsv + 2 * 16 + 12, 1); },
         {OK, OK, OK, NOTFOUND, NOTFOUND, TRUNCATED, TRUNCATED}},
        {"empty structure block", [](Buffer& t, const Places&) { t.set_be32(kSizeStruct, 0); },
         {OK, BADOFFSET, BADOFFSET, TRUNCATED, NOTFOUND, 2, OK}},
        {"structure cut inside a property header",
         [](Buffer& t, const Places& p) { t.set_be32(kSizeStruct, p.chosen + 16); },
         {OK, OK, TRUNCATED, TRUNCATED, NOTFOUND, 2, OK}},
        {"structure cut inside a node name",
         [](Buffer& t, const Places& p) { t.set_be32(kSizeStruct, p.chosen + 6); },
         {OK, TRUNCATED, BADOFFSET, TRUNCATED, NOTFOUND, 2, OK}},
        {"FDT_END missing",
         [](Buffer& t, const Places& p) { t.set_be32(kSizeStruct, p.st_size - 4); },
         {OK, OK, OK, TRUNCATED, NOTFOUND, 2, OK}},
        {"FDT_END replaced by FDT_NOP",
         [](Buffer& t, const Places& p) { t.set_be32(p.st + p.st_size - 4, 4); },
         {OK, OK, OK, TRUNCATED, NOTFOUND, 2, OK}},
        {"unknown token", [](Buffer& t, const Places& p) { t.set_be32(p.bootargs, 0); },
         {OK, OK, BADSTRUCTURE, BADSTRUCTURE, BADSTRUCTURE, 2, OK}},
        {"unknown token after the last node",
         [](Buffer& t, const Places& p) { t.set_be32(p.st + p.st_size - 4, 0x10); },
         {OK, OK, OK, BADSTRUCTURE, BADSTRUCTURE, 2, OK}},
        {"property length past the block",
         [](Buffer& t, const Places& p) { t.set_be32(p.bootargs + 4, 0x7ffffff0); },
         {OK, OK, TRUNCATED, TRUNCATED, NOTFOUND, 2, OK}},
        {"property length that wraps",
         [](Buffer& t, const Places& p) { t.set_be32(p.bootargs + 4, 0xfffffffc); },
         {OK, OK, TRUNCATED, TRUNCATED, NOTFOUND, 2, OK}},
        {"property name offset out of range",
         [](Buffer& t, const Places& p) { t.set_be32(p.bootargs + 8, 0xffffff00); },
         {OK, OK, NOTFOUND, NOTFOUND, NOTFOUND, 2, OK}},
        {"property name without its NUL in the block",
         [](Buffer& t, const Places& p) {
             t.set_be32(kSizeStrings, p.str_size - 1);
             t.set_be32(p.bootargs + 8, p.str_size - 4);  // "reg", the last name, cut
         },
         {OK, OK, NOTFOUND, NOTFOUND, NOTFOUND, 2, OK}},
    };
    for (const Case& c : cases) {
        Buffer t = pristine;
        c.apply(t, at);
        EXPECT_EQ(results_of(t.data()), c.want) << c.damage;
    }

    // The same tree at an address that is a multiple of 4, not of 8.
    Buffer moved(pristine.size() + 4);
    std::memcpy(moved.data() + 4, pristine.data(), pristine.size());
    const Results unaligned = {ALIGNMENT, ALIGNMENT, ALIGNMENT, ALIGNMENT, ALIGNMENT, ALIGNMENT, ALIGNMENT};
    EXPECT_EQ(results_of(moved.data() + 4), unaligned);
}

}  // namespace
