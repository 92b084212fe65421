// Flattened device-tree library: reads and edits a device tree blob in place.
//
// The interface is the common flattened-tree one: every call returns a
// non-negative result (a structure-block offset, a count or 0) or a negative
// FDT_ERR_* code. A tree handed in is untrusted: every offset, length and
// name in it is checked before it is used, nothing outside the tree (for
// edits: outside the buffer given) is read or written, and a tree whose
// address is not a multiple of 8 is refused with -FDT_ERR_ALIGNMENT.
//
// Trees of format version 17 and later (last compatible version at most 17)
// are read; an edited tree is version 17, and a new or repacked one has last
// compatible version 16. The library holds no state and allocates nothing.
#pragma once

#include <stdint.h>

#define FDT_MAGIC 0xd00dfeed

// Error codes (returned negated).
#define FDT_ERR_NOTFOUND 1      // no such node or property
#define FDT_ERR_EXISTS 2        // the node to add exists already
#define FDT_ERR_NOSPACE 3       // the buffer or tree has too little free space
#define FDT_ERR_BADOFFSET 4     // not the offset of a node (or a string)
#define FDT_ERR_BADPATH 5       // malformed path, or unknown alias
#define FDT_ERR_BADPHANDLE 6
#define FDT_ERR_BADSTATE 7
#define FDT_ERR_TRUNCATED 8     // a block or item runs past its end
#define FDT_ERR_BADMAGIC 9      // not a device tree blob
#define FDT_ERR_BADVERSION 10   // a format version this library cannot read
#define FDT_ERR_BADSTRUCTURE 11 // the structure block is corrupt
#define FDT_ERR_BADLAYOUT 12    // blocks not in the order edits need
#define FDT_ERR_INTERNAL 13
#define FDT_ERR_BADNCELLS 14
#define FDT_ERR_BADVALUE 15     // an argument value is out of range
#define FDT_ERR_BADOVERLAY 16
#define FDT_ERR_NOPHANDLES 17
#define FDT_ERR_BADFLAGS 18
#define FDT_ERR_ALIGNMENT 19    // the tree's address is not a multiple of 8
#define FDT_ERR_MAX 19

extern "C" {

// Header fields, read big-endian byte by byte (the tree may be unaligned).
static inline uint32_t fdt_header_word_(const void* fdt, unsigned offset)
{
    const unsigned char* p = static_cast<const unsigned char*>(fdt) + offset;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// A big-endian 32-bit cell, which may be unaligned.
static inline uint32_t fdt32_ld(const void* cell) { return fdt_header_word_(cell, 0); }
static inline uint32_t fdt_magic(const void* fdt) { return fdt_header_word_(fdt, 0); }
static inline uint32_t fdt_totalsize(const void* fdt) { return fdt_header_word_(fdt, 4); }
static inline uint32_t fdt_off_dt_struct(const void* fdt) { return fdt_header_word_(fdt, 8); }
static inline uint32_t fdt_off_dt_strings(const void* fdt) { return fdt_header_word_(fdt, 12); }
static inline uint32_t fdt_off_mem_rsvmap(const void* fdt) { return fdt_header_word_(fdt, 16); }
static inline uint32_t fdt_version(const void* fdt) { return fdt_header_word_(fdt, 20); }
static inline uint32_t fdt_last_comp_version(const void* fdt) { return fdt_header_word_(fdt, 24); }
static inline uint32_t fdt_boot_cpuid_phys(const void* fdt) { return fdt_header_word_(fdt, 28); }
static inline uint32_t fdt_size_dt_strings(const void* fdt) { return fdt_header_word_(fdt, 32); }
static inline uint32_t fdt_size_dt_struct(const void* fdt) { return fdt_header_word_(fdt, 36); }

// 0 when the tree can be read: its address a multiple of 8, the magic, a
// version this library reads, and every block inside [header end,
// totalsize) without overlapping another. Every read call checks this first.
int fdt_check_header(const void* fdt);

// Copies the tree into buf (which may overlap it) as an editable tree whose
// totalsize is bufsize.
int fdt_open_into(const void* fdt, void* buf, int bufsize);

// Moves the blocks together and shrinks totalsize to the data they hold.
int fdt_pack(void* fdt);

// Writes into buf a tree with an empty root node and no reservations.
int fdt_create_empty_tree(void* buf, int bufsize);

// Node offset of an absolute path ("/chosen"), or of an alias from
// "/aliases" followed by a path below it.
int fdt_path_offset(const void* fdt, const char* path);

// Offset of the child of parentoffset named name; a name without a unit
// address also matches "name@unit". A negative parentoffset is returned
// unchanged, so that an earlier lookup's error passes through.
int fdt_subnode_offset(const void* fdt, int parentoffset, const char* name);

// Adds an empty child node after the parent's properties; its offset.
int fdt_add_subnode(void* fdt, int parentoffset, const char* name);

// The value of a property inside the tree, its length in *lenp; NULL with
// the negative error code in *lenp when it cannot be had. lenp may be NULL.
const void* fdt_getprop(const void* fdt, int nodeoffset, const char* name, int* lenp);

// Sets a property, replacing its value or adding it as the node's first
// property. val must not point into the tree.
int fdt_setprop(void* fdt, int nodeoffset, const char* name, const void* val, int len);

// Overwrites the value of an existing property whose length is exactly len
// (-FDT_ERR_NOSPACE otherwise); moves nothing.
int fdt_setprop_inplace(void* fdt, int nodeoffset, const char* name, const void* val, int len);

// The next node in document order after offset (a negative offset starts
// before the root, so the first call gives the root), counting the nesting
// in *depth when depth is not NULL; -FDT_ERR_NOTFOUND after the last node.
// When the walk leaves the node where *depth was 0, *depth turns negative
// and the result is the offset after that node's end (not a node).
int fdt_next_node(const void* fdt, int offset, int* depth);

// Number of memory reservation entries.
int fdt_num_mem_rsv(const void* fdt);

// Removes reservation entry n.
int fdt_del_mem_rsv(void* fdt, int n);
}
