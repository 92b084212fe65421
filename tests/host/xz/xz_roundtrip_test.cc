// Round trips: streams made by the xz tool (make_fixtures.py) decode to the
// original bytes, in the boot core's single-call setting.
#include <stdint.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/xz/xz.h"
#include "tests/host/xz/xz_test_support.h"

namespace {

struct Fixture {
    std::string name;
    std::string options;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. The options keep
// their leading blank, so none is written after "xz".
void PrintTo(const Fixture& f, std::ostream* os)
{
    *os << f.name << " (xz" << f.options << ")";
}

std::vector<Fixture> read_manifest()
{
    std::vector<Fixture> fixtures;
    std::ifstream manifest(XZ_FIXTURE_DIR "/fixtures.txt");
    for (std::string line; std::getline(manifest, line);) {
        std::istringstream fields(line);
        Fixture f;
        fields >> f.name;
        // Takes the rest of the line with its separating blank: "a -9" gives the name "a" and the
        // options " -9".
        std::getline(fields, f.options);
        fixtures.push_back(f);
    }
    return fixtures;
}

std::vector<uint8_t> fixture(const std::string& name, const char* suffix)
{
    return xz_test::read_file(XZ_FIXTURE_DIR "/fixtures/" + name + suffix);
}

// The 4 bytes that follow the stream in the boot image (its unpacked size).
constexpr uint8_t kTrailer[4] = {0x5A, 0xA5, 0xC3, 0x3C};
constexpr uint8_t kGuard = 0xE7;
constexpr size_t kGuardSize = 64;

class RoundTrip : public testing::TestWithParam<Fixture> {
protected:
    void SetUp() override
    {
        xz_test::fill_crc32_table();
        xz_test::heap_reset();
        stream = fixture(GetParam().name, ".xz");
        expected = fixture(GetParam().name, ".bin");
        input = stream;
        // Only input gets the trailer; stream keeps its own length, which in_pos is compared with.
        input.insert(input.end(), kTrailer, kTrailer + sizeof(kTrailer));
        // With an unbounded output, nothing in xz_buf limits the writes, so an overrun shows up as
        // a changed guard byte.
        out.assign(expected.size() + kGuardSize, kGuard);
    }

    // Each call makes and releases its own decoder and starts both positions at 0, so a test may
    // call it repeatedly.
    xz_ret decode(size_t out_size, xz_buf& b)
    {
        b = xz_buf{input.data(), 0, input.size(), out.data(), 0, out_size};
        xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
        EXPECT_NE(s, nullptr);
        if (s == nullptr)
            return XZ_MEM_ERROR;
        xz_ret ret = xz_dec_run(s, &b);
        xz_dec_end(s);
        EXPECT_EQ(xz_test::heap_stats().live, 0);
        return ret;
    }

    std::vector<uint8_t> stream, expected, input, out;
};

// As the boot core calls it: no bound on the output, 4 bytes after the
// stream that must stay unread.
TEST_P(RoundTrip, DecodesWithUnboundedOutput)
{
    xz_buf b;
    ASSERT_EQ(decode(SIZE_MAX, b), XZ_STREAM_END);
    EXPECT_EQ(b.in_pos, stream.size());
    ASSERT_EQ(b.out_pos, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    for (size_t i = expected.size(); i < out.size(); ++i)
        ASSERT_EQ(out[i], kGuard) << "written past the stream's output at " << i;
}

TEST_P(RoundTrip, FitsAnExactOutputButNotOneByteLess)
{
    xz_buf b;
    EXPECT_EQ(decode(expected.size(), b), XZ_STREAM_END);
    EXPECT_EQ(b.out_pos, expected.size());
    // For an empty original, size() - 1 would wrap to SIZE_MAX, the unbounded case.
    if (!expected.empty()) {
        // The first decode filled these bytes, so the guard must be restored. For 10 expected
        // bytes the second call may write indices 0 to 8, and index 9 must still hold the guard.
        out.assign(out.size(), kGuard);
        EXPECT_EQ(decode(expected.size() - 1, b), XZ_BUF_ERROR);
        EXPECT_EQ(out[expected.size() - 1], kGuard);
    }
}

// GoogleTest accepts only unique names of letters, digits and underscores here, which binds the
// manifest's first field.
std::string fixture_name(const testing::TestParamInfo<Fixture>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Xz, RoundTrip, testing::ValuesIn(read_manifest()), fixture_name);

} // namespace
