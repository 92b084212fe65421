// Test trees: 8-byte aligned buffers and the dtc-compiled fixtures.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace fdt_test {

// Bytes on an 8-byte boundary, as the library requires of a tree.
class Buffer {
public:
    explicit Buffer(size_t size = 0, uint8_t fill = 0) : words_((size + 7) / 8 + 1), size_(size)
    {
        std::memset(words_.data(), fill, words_.size() * 8);
    }
    Buffer(const void* bytes, size_t size) : Buffer(size)
    {
        std::memcpy(data(), bytes, size);
    }
    uint8_t* data() { return reinterpret_cast<uint8_t*>(words_.data()); }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words_.data()); }
    size_t size() const { return size_; }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data(), data() + size_); }

    // Big-endian words at a byte offset.
    uint32_t be32(size_t at) const
    {
        const uint8_t* p = data() + at;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    void set_be32(size_t at, uint32_t v)
    {
        uint8_t* p = data() + at;
        p[0] = uint8_t(v >> 24);
        p[1] = uint8_t(v >> 16);
        p[2] = uint8_t(v >> 8);
        p[3] = uint8_t(v);
    }

private:
    std::vector<uint64_t> words_;  // one spare word for copies at +4
    size_t size_;
};

// Header fields by byte offset.
enum HeaderField : size_t {
    kMagic = 0, kTotalsize = 4, kOffStruct = 8, kOffStrings = 12, kOffRsv = 16,
    kVersion = 20, kLastComp = 24, kCpuid = 28, kSizeStrings = 32, kSizeStruct = 36,
};

// The fixture compiled from tests/host/fdt/fixtures/<name>.dts.
inline Buffer load_fixture(const std::string& name)
{
    std::ifstream in(std::string(FDT_FIXTURE_DIR) + "/" + name + ".dtb", std::ios::binary);
    if (!in)
        throw std::runtime_error("missing fixture " + name);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Buffer(bytes.data(), bytes.size());
}

// A buffer of size bytes (filled with a pattern) that holds tree at its start.
inline Buffer with_room(const Buffer& tree, size_t size)
{
    Buffer buf(size, 0xa5);
    std::memcpy(buf.data(), tree.data(), std::min(size, tree.size()));
    return buf;
}

// The fixture's blocks rearranged: strings, reservations, then structure,
// with gaps, so that opening it must repack.
inline Buffer misordered(const Buffer& tree)
{
    uint32_t rsv = tree.be32(kOffRsv), st = tree.be32(kOffStruct), str = tree.be32(kOffStrings);
    uint32_t st_size = tree.be32(kSizeStruct), str_size = tree.be32(kSizeStrings);
    uint32_t rsv_size = st - rsv;
    uint32_t new_str = 48, new_rsv = (new_str + str_size + 8 + 7) & ~7u, new_st = new_rsv + rsv_size + 4;
    uint32_t total = new_st + st_size + 12;
    Buffer out(total, 0xee);
    std::memcpy(out.data(), tree.data(), 40);
    std::memcpy(out.data() + new_str, tree.data() + str, str_size);
    std::memcpy(out.data() + new_rsv, tree.data() + rsv, rsv_size);
    std::memcpy(out.data() + new_st, tree.data() + st, st_size);
    out.set_be32(kTotalsize, total);
    out.set_be32(kOffRsv, new_rsv);
    out.set_be32(kOffStruct, new_st);
    out.set_be32(kOffStrings, new_str);
    out.set_be32(kCpuid, 3);
    return out;
}

inline const char* const kFixtures[] = {"memory-1cell", "memory-2cell", "nested", "root-only"};

}  // namespace fdt_test
