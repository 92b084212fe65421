// Damaged trees (tests/host/fdt/damages.h) and the result that every call
// gives for each; and the same tree at an address that is not a multiple of 8.
#include <gtest/gtest.h>

#include "lib/fdt/libfdt.h"
#include "tests/host/fdt/damages.h"

namespace {

using namespace fdt_test;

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

TEST(FdtMalformed, EveryCallOnEveryDamage)
{
    Damages damages = make_damages(fdt_path_offset);
    ASSERT_EQ(damages.pristine.be32(damages.at.bootargs), 3u);  // FDT_PROP
    for (const Damage& d : damages.cases)
        EXPECT_EQ(results_of(damages.damaged(d).data()), d.want) << d.what;
}

TEST(FdtMalformed, UnalignedTree)
{
    Buffer t = load_fixture("memory-1cell");
    Buffer moved(t.size() + 4);
    std::memcpy(moved.data() + 4, t.data(), t.size());
    const Results unaligned = {ALIGNMENT, ALIGNMENT, ALIGNMENT, ALIGNMENT, ALIGNMENT, ALIGNMENT, ALIGNMENT};
    EXPECT_EQ(results_of(moved.data() + 4), unaligned);
}

}  // namespace
