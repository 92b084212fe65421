// Edits that grow, shrink or move blocks: opening a tree into a buffer,
// packing it, adding nodes and properties, removing reservations.
//
// An editable tree keeps its blocks in order (reservations, structure,
// strings) with the free space behind the strings, up to totalsize. A change
// inside a block moves everything behind it.
#include "lib/fdt/private.h"
#include "lib/string.h"

using namespace fdt_internal;

namespace {

uint32_t data_end(const void* fdt)
{
    return header(fdt, Field::off_dt_strings) + header(fdt, Field::size_dt_strings);
}

uint32_t free_space(const void* fdt)
{
    return header(fdt, Field::totalsize) - data_end(fdt);
}

// Replaces old_len bytes at pos (from the tree's start) by new_len bytes,
// moving all data behind them; the caller has checked the room.
void splice(void* fdt, uint32_t pos, uint32_t old_len, uint32_t new_len)
{
    unsigned char* p = bytes(fdt) + pos;
    memmove(p + new_len, p + old_len, data_end(fdt) - pos - old_len);
}

// The same inside the structure block, which grows or shrinks by the
// difference; the strings block moves behind it.
int splice_struct(void* fdt, uint32_t offset, uint32_t old_len, uint32_t new_len)
{
    if (new_len > old_len && new_len - old_len > free_space(fdt))
        return -FDT_ERR_NOSPACE;
    splice(fdt, header(fdt, Field::off_dt_struct) + offset, old_len, new_len);
    uint32_t delta = new_len - old_len;  // modulo 2^32 when shrinking
    set_header(fdt, Field::size_dt_struct, header(fdt, Field::size_dt_struct) + delta);
    set_header(fdt, Field::off_dt_strings, header(fdt, Field::off_dt_strings) + delta);
    return 0;
}

// Offset of name with its NUL anywhere in the strings block (the tail of a
// longer string serves too), or -1.
int find_string(const void* fdt, const char* name, size_t namelen)
{
    uint32_t size = header(fdt, Field::size_dt_strings);
    const unsigned char* table = bytes(fdt) + header(fdt, Field::off_dt_strings);
    for (uint32_t at = 0; namelen < size - at; ++at)
        if (memcmp(table + at, name, namelen + 1) == 0)
            return static_cast<int>(at);
    return -1;
}

// Inserts a property header for a value of len bytes as the node's first
// property, adding its name to the strings block when it is not there yet.
// Both must fit before either is written. Returns the property's offset.
int add_property(void* fdt, int nodeoffset, const char* name, size_t namelen, uint32_t len)
{
    int offset = check_node_offset(fdt, nodeoffset);
    if (offset < 0)
        return offset;
    int nameoff = find_string(fdt, name, namelen);
    size_t string_len = nameoff < 0 ? namelen + 1 : 0;
    uint32_t prop_len = prop_header_size + tag_align(len);
    uint32_t room = free_space(fdt);
    if (string_len > room || prop_len > room - string_len)
        return -FDT_ERR_NOSPACE;
    if (nameoff < 0) {
        unsigned char* end = bytes(fdt) + data_end(fdt);
        memcpy(end, name, namelen);
        end[namelen] = '\0';
        nameoff = static_cast<int>(header(fdt, Field::size_dt_strings));
        set_header(fdt, Field::size_dt_strings, nameoff + static_cast<uint32_t>(string_len));
    }
    splice_struct(fdt, offset, 0, prop_len);
    unsigned char* prop = struct_at(fdt, offset);
    store_be32(prop, FDT_PROP);
    store_be32(prop + 4, len);
    store_be32(prop + 8, static_cast<uint32_t>(nameoff));
    return offset;
}

// Writes the blocks of src, reservations first, one behind the other from
// the end of dst's header, and their places and sizes into dst's header.
// dst may be src itself (the blocks then move down, each clear of the next
// one's source) or lie clear of it.
void pack_blocks(const void* src, void* dst, uint32_t rsv_size)
{
    uint32_t rsv = header(src, Field::off_mem_rsvmap);
    uint32_t st = header(src, Field::off_dt_struct);
    uint32_t st_size = header(src, Field::size_dt_struct);
    uint32_t str = header(src, Field::off_dt_strings);
    uint32_t str_size = header(src, Field::size_dt_strings);
    uint32_t new_st = header_size + rsv_size;
    uint32_t new_str = new_st + st_size;
    memmove(bytes(dst) + header_size, bytes(src) + rsv, rsv_size);
    memmove(bytes(dst) + new_st, bytes(src) + st, st_size);
    memmove(bytes(dst) + new_str, bytes(src) + str, str_size);
    set_header(dst, Field::off_mem_rsvmap, header_size);
    set_header(dst, Field::off_dt_struct, new_st);
    set_header(dst, Field::size_dt_struct, st_size);
    set_header(dst, Field::off_dt_strings, new_str);
    set_header(dst, Field::size_dt_strings, str_size);
}

}  // namespace

extern "C" {

int fdt_open_into(const void* fdt, void* buf, int bufsize)
{
    int err = fdt_check_header(fdt);
    if (err)
        return err;
    int count = num_mem_rsv(fdt);
    if (count < 0)
        return count;
    if (bufsize < 0)
        return -FDT_ERR_NOSPACE;
    uint32_t size = static_cast<uint32_t>(bufsize);
    uint32_t total = header(fdt, Field::totalsize);
    uint32_t rsv_size = (static_cast<uint32_t>(count) + 1) * rsv_entry_size;
    uint32_t st = header(fdt, Field::off_dt_struct);
    uint32_t st_size = header(fdt, Field::size_dt_struct);
    uint32_t str = header(fdt, Field::off_dt_strings);

    if (st >= header(fdt, Field::off_mem_rsvmap) + rsv_size && str >= st + st_size) {
        // Already in editing order: the blob moves as it is, gaps included.
        if (size < total)
            return -FDT_ERR_NOSPACE;
        memmove(buf, fdt, total);
        set_header(buf, Field::version, edit_version);
        set_header(buf, Field::totalsize, size);
        return 0;
    }

    // The blocks are disjoint and inside the tree (fdt_check_header), so
    // together they are smaller than it.
    uint32_t packed = header_size + rsv_size + st_size + header(fdt, Field::size_dt_strings);
    if (size < packed)
        return -FDT_ERR_NOSPACE;
    uint32_t cpuid = header(fdt, Field::boot_cpuid_phys);
    // Build at the start of the buffer unless that overwrites the tree being
    // read; then right behind the tree, inside the buffer, and move it down.
    uintptr_t from = reinterpret_cast<uintptr_t>(fdt);
    uintptr_t to = reinterpret_cast<uintptr_t>(buf);
    unsigned char* build = bytes(buf);
    if (to < from + total && from < to + packed) {
        uintptr_t behind = from + total - to;
        if (behind > size - packed)
            return -FDT_ERR_NOSPACE;
        build += behind;
    }
    pack_blocks(fdt, build, rsv_size);
    memmove(buf, build, packed);
    set_header(buf, Field::magic, FDT_MAGIC);
    set_header(buf, Field::totalsize, size);
    set_header(buf, Field::version, edit_version);
    set_header(buf, Field::last_comp_version, edit_last_comp_version);
    set_header(buf, Field::boot_cpuid_phys, cpuid);
    return 0;
}

int fdt_pack(void* fdt)
{
    int err = check_tree_for_edit(fdt);
    if (err)
        return err;
    int count = num_mem_rsv(fdt);
    if (count < 0)
        return count;
    pack_blocks(fdt, fdt, (static_cast<uint32_t>(count) + 1) * rsv_entry_size);
    set_header(fdt, Field::totalsize, data_end(fdt));
    return 0;
}

int fdt_add_subnode(void* fdt, int parentoffset, const char* name)
{
    int err = check_tree_for_edit(fdt);
    if (err)
        return err;
    int offset = check_node_offset(fdt, parentoffset);
    if (offset < 0)
        return offset;
    size_t namelen = strlen(name);
    int found = subnode_offset(fdt, parentoffset, name, namelen);
    if (found >= 0)
        return -FDT_ERR_EXISTS;
    if (found != -FDT_ERR_NOTFOUND)
        return found;

    // The new node goes after the parent's properties, before its first
    // child or its end.
    Tag tag = next_tag(fdt, offset);
    while (tag.token == FDT_PROP || tag.token == FDT_NOP) {
        offset = tag.next;
        tag = next_tag(fdt, offset);
    }
    if (tag.token != FDT_BEGIN_NODE && tag.token != FDT_END_NODE)
        return tag.next < 0 ? tag.next : -FDT_ERR_BADSTRUCTURE;
    if (namelen >= header(fdt, Field::totalsize))
        return -FDT_ERR_NOSPACE;
    uint32_t name_len = tag_align(static_cast<uint32_t>(namelen) + 1);
    err = splice_struct(fdt, offset, 0, tag_size + name_len + tag_size);
    if (err)
        return err;
    unsigned char* node = struct_at(fdt, offset);
    store_be32(node, FDT_BEGIN_NODE);
    memcpy(node + tag_size, name, namelen);
    memset(node + tag_size + namelen, 0, name_len - namelen);
    store_be32(node + tag_size + name_len, FDT_END_NODE);
    return offset;
}

int fdt_setprop(void* fdt, int nodeoffset, const char* name, const void* val, int len)
{
    int err = check_tree_for_edit(fdt);
    if (err)
        return err;
    if (len < 0)
        return -FDT_ERR_BADVALUE;
    uint32_t new_len = static_cast<uint32_t>(len);
    size_t namelen = strlen(name);
    int offset = find_property(fdt, nodeoffset, name, namelen);
    if (offset >= 0) {
        uint32_t old_len = fdt32_ld(struct_at(fdt, offset) + tag_size);
        err = splice_struct(fdt, offset + prop_header_size, tag_align(old_len), tag_align(new_len));
        if (err)
            return err;
        store_be32(struct_at(fdt, offset) + tag_size, new_len);
    } else if (offset == -FDT_ERR_NOTFOUND) {
        offset = add_property(fdt, nodeoffset, name, namelen, new_len);
        if (offset < 0)
            return offset;
    } else {
        return offset;
    }
    unsigned char* value = struct_at(fdt, offset) + prop_header_size;
    if (len)
        memcpy(value, val, new_len);
    memset(value + new_len, 0, tag_align(new_len) - new_len);
    return 0;
}

int fdt_del_mem_rsv(void* fdt, int n)
{
    int err = check_tree_for_edit(fdt);
    if (err)
        return err;
    int count = num_mem_rsv(fdt);
    if (n < 0 || n >= count)
        return -FDT_ERR_NOTFOUND;
    // The entry lies in front of the structure block (num_mem_rsv stops
    // there), so both later blocks move down.
    splice(fdt, header(fdt, Field::off_mem_rsvmap) + static_cast<uint32_t>(n) * rsv_entry_size,
           rsv_entry_size, 0);
    set_header(fdt, Field::off_dt_struct, header(fdt, Field::off_dt_struct) - rsv_entry_size);
    set_header(fdt, Field::off_dt_strings, header(fdt, Field::off_dt_strings) - rsv_entry_size);
    return 0;
}

}
