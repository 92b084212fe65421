// Arbitrary bytes as a device tree: every read call over what it can reach,
// then the UEFI stub's kind of edit sequence on the tree opened into a
// larger buffer (and on the tree as it is), after each step of which the
// tree must still be sound and a value just written must read back. The tree lies in a heap block of
// exactly its size, so that the sanitizer catches any byte read past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sanitizer/asan_interface.h>

#include "lib/fdt/libfdt.h"

namespace {

volatile uint32_t sink;

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// A value that a lookup returns lies wholly inside the tree's block.
void touch(const void* value, int len)
{
    require(len >= 0 && __asan_region_is_poisoned(const_cast<void*>(value), static_cast<size_t>(len)) == nullptr);
}

const char* const kNames[] = {"reg", "device_type", "#address-cells", "bootargs", "compatible", "", "a"};
const char* const kChildren[] = {"chosen", "memory", "cpu@0", "", "a"};
const char* const kPaths[] = {"/", "/chosen", "/memory", "//a//b/", "serial0", "soc/uart", "", "a/"};
constexpr int kMaxNodes = 4096;

// Every read call: the walk over all nodes, lookups on the first nodes (and
// on offsets that are not nodes). Returns the number of nodes.
int read_all(const void* fdt, int* nodes)
{
    sink = sink + fdt_check_header(fdt) + fdt_num_mem_rsv(fdt);
    for (const char* path : kPaths)
        sink = sink + fdt_path_offset(fdt, path);
    int count = 0, depth = 0;
    for (int offset = fdt_next_node(fdt, -1, &depth); offset >= 0 && count < kMaxNodes;
         offset = fdt_next_node(fdt, offset, &depth))
        nodes[count++] = offset;
    for (int offset = fdt_next_node(fdt, -1, nullptr), n = 0; offset >= 0 && n < kMaxNodes;
         offset = fdt_next_node(fdt, offset, nullptr), ++n)
        sink = sink + offset;
    constexpr int looked_up = 48;
    const int odd[] = {-8, -1, 1, 2, 3, 4, 8, 12};
    int lookups = count < looked_up ? count : looked_up;
    for (int i = 0; i < lookups + 8; ++i) {
        int node = i < lookups ? nodes[i * count / lookups] : odd[i - lookups];
        for (const char* name : kNames) {
            int len;
            const void* value = fdt_getprop(fdt, node, name, &len);
            if (value)
                touch(value, len);
        }
        for (const char* name : kChildren)
            sink = sink + fdt_subnode_offset(fdt, node, name);
        int d = 0;
        sink = sink + fdt_next_node(fdt, node, &d);
    }
    return count;
}

// fdt_setprop; when it succeeds the tree must be sound and the value must
// read back.
bool set_and_check(void* fdt, int node, const char* name, const uint8_t* value, int len)
{
    if (fdt_setprop(fdt, node, name, value, len) != 0)
        return false;
    require(fdt_check_header(fdt) == 0);
    int got;
    const void* back = fdt_getprop(fdt, node, name, &got);
    require(back && got == len && std::memcmp(back, value, static_cast<size_t>(len)) == 0);
    return true;
}

// The edits: reservations removed, "/chosen" found or made and filled,
// placeholders rewritten in place, a node and a property added somewhere,
// the tree packed. A tree that fdt_open_into made must take every removal.
void edit(void* fdt, const uint8_t* data, size_t size, int* nodes, bool opened)
{
    require(fdt_check_header(fdt) == 0);
    for (int i = fdt_num_mem_rsv(fdt) - 1; i >= 0; --i) {
        int err = fdt_del_mem_rsv(fdt, i);
        require(err == 0 || !opened);
        require(fdt_check_header(fdt) == 0);
    }
    int chosen = fdt_subnode_offset(fdt, 0, "chosen");
    if (chosen < 0)
        chosen = fdt_add_subnode(fdt, 0, "chosen");
    require(fdt_check_header(fdt) == 0);
    const uint8_t ones[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t map[8] = {0, 0, 0, 0, 0xbe, 0x00, 0x10, 0x18};
    if (chosen >= 0) {
        set_and_check(fdt, chosen, "bootargs", data, static_cast<int>(size < 64 ? size : 64));
        if (set_and_check(fdt, chosen, "morva,uefi-mmap-start", ones, 8)) {
            require(fdt_setprop_inplace(fdt, chosen, "morva,uefi-mmap-start", map, 8) == 0);
            int len;
            const void* back = fdt_getprop(fdt, chosen, "morva,uefi-mmap-start", &len);
            require(back && len == 8 && std::memcmp(back, map, 8) == 0);
        }
        if (set_and_check(fdt, chosen, "morva,uefi-mmap-size", ones, 4))
            require(fdt_setprop_inplace(fdt, chosen, "morva,uefi-mmap-size", map, 8) == -FDT_ERR_NOSPACE);
    }
    int count = read_all(fdt, nodes);
    if (count > 0) {
        int node = nodes[(size ? data[0] : 0) % count];
        char name[8] = "n@";
        std::memcpy(name + 2, data, size < 5 ? size : 5);
        name[2 + (size < 5 ? size : 5)] = '\0';
        if (fdt_add_subnode(fdt, node, name) >= 0)
            require(fdt_check_header(fdt) == 0);
        node = nodes[(size > 1 ? data[1] : 0) % count];
        set_and_check(fdt, node, "reg", data, static_cast<int>(size % 24));
    }
    if (fdt_pack(fdt) == 0)
        require(fdt_check_header(fdt) == 0 &&
                fdt_totalsize(fdt) == fdt_off_dt_strings(fdt) + fdt_size_dt_strings(fdt));
}

void* copy_of(const uint8_t* data, size_t size, size_t alloc)
{
    void* p = std::malloc(alloc);
    require(p && reinterpret_cast<uintptr_t>(p) % 8 == 0);
    size_t n = size < alloc ? size : alloc;
    std::memcpy(p, data, n);
    std::memset(static_cast<uint8_t*>(p) + n, 0, alloc - n);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int nodes[kMaxNodes];
    // The read calls may use every byte up to totalsize (at least the header).
    size_t total = size >= 8 ? (size_t(data[4]) << 24 | size_t(data[5]) << 16 | size_t(data[6]) << 8 | data[7]) : 0;
    size_t alloc = total < 40 ? 40 : total;
    if (alloc > size + 0x10000) {
        void* header = copy_of(data, size, 40);
        sink = sink + fdt_check_header(header);
        std::free(header);
        return 0;
    }
    void* tree = copy_of(data, size, alloc);
    read_all(tree, nodes);

    if (fdt_check_header(tree) == 0) {
        // Opened into a larger buffer, separate and in place.
        size_t extra = size > 2 ? size_t(data[2]) * 8 : 256;
        size_t bufsize = total + extra;
        void* buf = std::malloc(bufsize);
        require(buf != nullptr);
        if (fdt_open_into(tree, buf, static_cast<int>(bufsize)) == 0)
            edit(buf, data, size, nodes, true);
        std::free(buf);
        void* self = copy_of(data, size, bufsize);
        if (fdt_open_into(self, self, static_cast<int>(bufsize)) == 0)
            edit(self, data, size, nodes, true);
        std::free(self);
        // And edited as it is, in whatever layout it has, inside its totalsize.
        void* raw = copy_of(data, size, alloc);
        edit(raw, data, size, nodes, false);
        std::free(raw);
    }
    std::free(tree);

    // A new tree in a buffer of a size the input chooses.
    size_t empty_size = size > 3 ? 64 + data[3] : 80;
    void* empty = std::malloc(empty_size);
    require(empty != nullptr);
    if (fdt_create_empty_tree(empty, static_cast<int>(empty_size)) == 0)
        edit(empty, data, size, nodes, true);
    std::free(empty);
    return 0;
}
