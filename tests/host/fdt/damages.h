// Damaged trees: the memory-1cell fixture with one damage each, and what
// every call of this library gives for it. Shared by the malformed-input
// test and the differential test.
#pragma once

#include <functional>
#include <ostream>
#include <vector>

#include "tests/host/fdt/fixture.h"

namespace fdt_test {

// Error results as both libraries number them.
constexpr int OK = 0, NOTFOUND = -1, NOSPACE = -3, BADOFFSET = -4, BADPATH = -5, TRUNCATED = -8,
              BADMAGIC = -9, BADVERSION = -10, BADSTRUCTURE = -11, BADLAYOUT = -12, INTERNAL = -13,
              BADVALUE = -15, ALIGNMENT = -19;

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

inline std::ostream& operator<<(std::ostream& out, const Results& r)
{
    return out << "{header " << r.header << ", chosen " << r.chosen << ", bootargs " << r.bootargs << ", walk "
               << r.walk << ", plain " << r.plain << ", rsv " << r.rsv << ", open " << r.open << "}";
}

// Places in the pristine fixture that the damages aim at.
struct Places {
    uint32_t st, st_size, str, str_size, rsv;
    uint32_t chosen;  // structure offset of /chosen; "bootargs" is its first property
    uint32_t bootargs;
};

struct Damage {
    const char* what;
    std::function<void(Buffer&, const Places&)> apply;
    Results want;
};

// The pristine fixture, the places in it, and the damages to it.
struct Damages {
    Buffer pristine;
    Places at;
    std::vector<Damage> cases;

    // The pristine tree with one damage.
    Buffer damaged(const Damage& d) const
    {
        Buffer t = pristine;
        d.apply(t, at);
        return t;
    }
};

// path_offset is the interface's own, passed in so that either library's
// build of it can find the node that the damages aim at.
inline Damages make_damages(int (*path_offset)(const void*, const char*))
{
    Damages d{load_fixture("memory-1cell"), {}, {}};
    const Buffer& pristine = d.pristine;
    Places& at = d.at;
    at.st = pristine.be32(kOffStruct);
    at.st_size = pristine.be32(kSizeStruct);
    at.str = pristine.be32(kOffStrings);
    at.str_size = pristine.be32(kSizeStrings);
    at.rsv = pristine.be32(kOffRsv);
    at.chosen = uint32_t(path_offset(pristine.data(), "/chosen"));
    at.bootargs = at.st + at.chosen + 12;  // after the tag and "chosen" padded

    const Results fine = {OK, OK, OK, NOTFOUND, NOTFOUND, 2, OK};
    const Results all_bad_magic = {BADMAGIC, BADMAGIC, BADMAGIC, BADMAGIC, BADMAGIC, BADMAGIC, BADMAGIC};
    const Results all_bad_version = {BADVERSION, BADVERSION, BADVERSION, BADVERSION,
                                     BADVERSION, BADVERSION, BADVERSION};
    const Results all_truncated = {TRUNCATED, TRUNCATED, TRUNCATED, TRUNCATED, TRUNCATED, TRUNCATED, TRUNCATED};
    d.cases = {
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
         {OK, OK, BADSTRUCTURE, BADSTRUCTURE, BADSTRUCTURE, 2, OK}},
        {"structure cut inside a node name",
         [](Buffer& t, const Places& p) { t.set_be32(kSizeStruct, p.chosen + 6); },
         {OK, BADSTRUCTURE, BADOFFSET, BADSTRUCTURE, BADSTRUCTURE, 2, OK}},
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
         {OK, OK, BADSTRUCTURE, BADSTRUCTURE, BADSTRUCTURE, 2, OK}},
        {"property length that wraps",
         [](Buffer& t, const Places& p) { t.set_be32(p.bootargs + 4, 0xfffffffc); },
         {OK, OK, BADSTRUCTURE, BADSTRUCTURE, BADSTRUCTURE, 2, OK}},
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
    return d;
}

}  // namespace fdt_test
