// Shared helpers of the device-tree library: the blob's layout, big-endian
// access, and the checked structure-block walk that every call builds on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/fdt/libfdt.h"

namespace fdt_internal {

// Structure-block tokens.
constexpr uint32_t FDT_BEGIN_NODE = 1;
constexpr uint32_t FDT_END_NODE = 2;
constexpr uint32_t FDT_PROP = 3;
constexpr uint32_t FDT_NOP = 4;
constexpr uint32_t FDT_END = 9;

constexpr uint32_t tag_size = 4;
constexpr uint32_t prop_header_size = 12;  // token, value length, name offset
constexpr uint32_t rsv_entry_size = 16;    // 64-bit address, 64-bit size
constexpr uint32_t header_size = 40;       // the version 17 header
constexpr uint32_t edit_version = 17;
constexpr uint32_t edit_last_comp_version = 16;

// Header fields by byte offset.
enum class Field : uint32_t {
    magic = 0,
    totalsize = 4,
    off_dt_struct = 8,
    off_dt_strings = 12,
    off_mem_rsvmap = 16,
    version = 20,
    last_comp_version = 24,
    boot_cpuid_phys = 28,
    size_dt_strings = 32,
    size_dt_struct = 36,
};

inline void store_be32(void* p, uint32_t v)
{
    unsigned char* b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
}

inline uint32_t header(const void* fdt, Field f)
{
    return fdt_header_word_(fdt, static_cast<uint32_t>(f));
}

inline void set_header(void* fdt, Field f, uint32_t v)
{
    store_be32(static_cast<unsigned char*>(fdt) + static_cast<uint32_t>(f), v);
}

constexpr uint32_t tag_align(uint32_t n)
{
    return (n + tag_size - 1) & ~(tag_size - 1);
}

inline const unsigned char* bytes(const void* fdt)
{
    return static_cast<const unsigned char*>(fdt);
}

inline unsigned char* bytes(void* fdt)
{
    return static_cast<unsigned char*>(fdt);
}

// Address of a structure-block offset. Only for offsets that a checked walk
// has produced: they lie inside the block.
inline const unsigned char* struct_at(const void* fdt, uint32_t offset)
{
    return bytes(fdt) + header(fdt, Field::off_dt_struct) + offset;
}

inline unsigned char* struct_at(void* fdt, uint32_t offset)
{
    return bytes(fdt) + header(fdt, Field::off_dt_struct) + offset;
}

// One structure-block tag: its token and the offset of the tag after it.
// A tag that runs past the block or has an unknown token reads as FDT_END
// with a negative error code in next.
struct Tag {
    uint32_t token;
    int next;
};

// The calls below take a tree that fdt_check_header has accepted; they
// check every offset and length that they read from it.

// fdt_check_header, and the block order that edits rely on (reservations, then
// structure, then strings); raises a newer version to 17, which is what an
// edited tree is.
int check_tree_for_edit(void* fdt);

Tag next_tag(const void* fdt, int offset);

// Offset of the first tag after the node's name, or -FDT_ERR_BADOFFSET when
// offset is not that of a node.
int check_node_offset(const void* fdt, int offset);

// fdt_next_node without the tree check.
int next_node(const void* fdt, int offset, int* depth);

// Offset of the property named name (namelen bytes) of the node, or an error.
int find_property(const void* fdt, int nodeoffset, const char* name, size_t namelen);

// Child lookup of fdt_subnode_offset for a counted name.
int subnode_offset(const void* fdt, int parentoffset, const char* name, size_t namelen);

// fdt_num_mem_rsv without the tree check.
int num_mem_rsv(const void* fdt);

}  // namespace fdt_internal
