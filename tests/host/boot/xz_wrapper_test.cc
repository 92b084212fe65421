// The single-call decoder wrapper: the CRC table it fills, and the message
// each outcome of a decode gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot/layout.h"
#include "boot/unpack.h"
#include "lib/xz/xz.h"

namespace {

// Filled by record and reset by decode before each run. They are globals because the callback
// receives the message and no context pointer.
std::string last_message;
int messages;
void record(const char* m)
{
    last_message = m;
    ++messages;
}

// Feeds the input to a shell command and collects its output. The input goes through a file, so
// the test never has to write to and read from the process at the same time.
std::vector<uint8_t> run(const std::string& cmd, const std::vector<uint8_t>& input)
{
    char path[] = "/tmp/xz_wrapper_XXXXXX";
    int fd = mkstemp(path);
    FILE* f = fdopen(fd, "wb");
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    FILE* p = popen((cmd + " < " + path).c_str(), "r");
    std::vector<uint8_t> out;
    int c;
    while ((c = fgetc(p)) != EOF)
        out.push_back(uint8_t(c));
    pclose(p);
    remove(path);
    return out;
}

// Repeatable test data: the generator starts at 1 each time and its unsigned arithmetic wraps
// modulo 2^32. The mask keeps bytes within 0 to 63, which leaves something to compress; the first
// byte is (1103527590 >> 16) & 0x3f = 6.
std::vector<uint8_t> kernel_like(std::size_t n)
{
    std::vector<uint8_t> v(n);
    uint32_t x = 1;
    for (auto& b : v) {
        x = x * 1103515245 + 12345;
        b = uint8_t((x >> 16) & 0x3f);
    }
    return v;
}

// The image's settings (tools/xz_settings.py), through the build.
const char* const XZ_IMAGE = "xz --format=xz " XZ_IMAGE_SETTINGS " --threads=1 --stdout";

// Points the allocator's globals at storage owned by this object, so it has to outlive the decode
// that uses it.
struct Heap {
    std::vector<uint64_t> memory;
    explicit Heap(std::size_t bytes) : memory(bytes / 8)
    {
        // The address is kept in 32 bits, which is exact only when the storage lies below 4 GiB.
        heap_start = uint32_t(reinterpret_cast<uintptr_t>(memory.data()));
        heap_end = heap_start + uint32_t(bytes);
        heap_next = 0;
        heap_live_count = 0;
    }
};

struct Outcome {
    int result;
    std::string message;
};

// Each call gets a new heap and cleared message state, so the outcomes do not depend on the order
// of the calls.
Outcome decode(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out, std::size_t heap = HEAP_SIZE)
{
    Heap h(heap);
    messages = 0;
    last_message.clear();
    int r = xz_decode_buffer(stream.data(), uint32_t(stream.size()), out.data(), record);
    EXPECT_EQ(heap_live_count, 0) << "the heap is released before any message";
    // Success is silent, and a failure reports exactly once.
    EXPECT_EQ(messages, r == 0 ? 0 : 1);
    return {r, last_message};
}

TEST(XzWrapper, FillsTheReflectedCrcTable)
{
    // The filler makes sure the values checked below were written by this run and not left by an
    // earlier one.
    std::memset(crc32_table, 0xa5, sizeof crc32_table);
    std::vector<uint8_t> out(16);
    // One zero byte is no XZ stream, so the table must be filled even when decoding fails.
    decode({0}, out);
    EXPECT_EQ(crc32_table[0], 0u);
    EXPECT_EQ(crc32_table[1], 0x77073096u);
    // Index 128 is a single bit that seven shifts bring down to 1; the eighth shift drops it and
    // leaves the reflected polynomial itself.
    EXPECT_EQ(crc32_table[128], 0xedb88320u);
    EXPECT_EQ(crc32_table[255], 0x2d02ef8du);
}

TEST(XzWrapper, DecodesTheStreamAndLeavesTheSizeWordUnread)
{
    const auto kernel = kernel_like(100000);
    auto stream = run(XZ_IMAGE, kernel);
    const std::size_t stream_size = stream.size();
    stream.resize(stream_size + 4, 0xee);  // the size word that follows in the image
    std::vector<uint8_t> out(kernel.size() + 64, 0);
    Outcome o = decode(stream, out);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.message, "");
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), out.begin()));
}

TEST(XzWrapper, MessagesOfTheOutcomes)
{
    const auto kernel = kernel_like(20000);
    const auto good = run(XZ_IMAGE, kernel);
    auto corrupt = good;
    // A change in the middle leaves the magic bytes at the front intact, so the stream is still
    // recognised as XZ and fails later.
    corrupt[corrupt.size() / 2] ^= 0x55;
    auto truncated = good;
    // An XZ footer takes 12 bytes, so cutting 30 removes it and some of what precedes it.
    truncated.resize(good.size() - 30);
    const auto sha256 = run("xz --format=xz --check=sha256 --threads=1 --stdout", kernel);
    std::vector<uint8_t> out(kernel.size() + 64);

    // The heap of 0x1000 bytes fails at the third decoder block: after 1208 and 56 bytes, 2832
    // remain for a request of 28456.
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
        std::size_t heap;
        const char* message;
    } cases[] = {
        {"not XZ", kernel, HEAP_SIZE, "Input is not in the XZ format (wrong magic bytes)"},
        {"unsupported check", sha256, HEAP_SIZE,
         "Input was encoded with settings that are not supported by this XZ decoder"},
        {"corrupt", corrupt, HEAP_SIZE, "XZ-compressed data is corrupt"},
        {"truncated", truncated, HEAP_SIZE, "XZ-compressed data is corrupt"},
        {"heap too small", good, 0x1000, "XZ decompressor ran out of memory"},
    };
    for (const Case& c : cases) {
        Outcome o = decode(c.stream, out, c.heap);
        EXPECT_NE(o.result, 0) << c.what;
        EXPECT_EQ(o.message, c.message) << c.what;
    }
}

} // namespace
