// The header check and the structure-block walk: tags, nodes, nesting.
#include "lib/fdt/private.h"
#include "lib/string.h"

using namespace fdt_internal;

namespace {

// [offset, offset + size) lies between the header and the end of the tree.
bool block_inside(uint32_t offset, uint32_t size, uint32_t totalsize)
{
    return offset >= header_size && offset <= totalsize && size <= totalsize - offset;
}

// The position lies inside the (non-empty) block.
bool within(uint32_t position, uint32_t offset, uint32_t size)
{
    return position >= offset && position - offset < size;
}

bool blocks_overlap(uint32_t a, uint32_t a_size, uint32_t b, uint32_t b_size)
{
    return a_size != 0 && b_size != 0 && a < b + b_size && b < a + a_size;
}

}  // namespace

extern "C" int fdt_check_header(const void* fdt)
{
    // Every field is read byte by byte, but the blob's 64-bit reservation
    // entries are laid out for an 8-byte aligned tree.
    if (reinterpret_cast<uintptr_t>(fdt) % 8 != 0)
        return -FDT_ERR_ALIGNMENT;
    if (header(fdt, Field::magic) != FDT_MAGIC)
        return -FDT_ERR_BADMAGIC;

    // Version 17 added the structure block's size, which every bound of the
    // walk rests on; a tree that needs a reader newer than 17 is not ours.
    uint32_t version = header(fdt, Field::version);
    uint32_t last_comp = header(fdt, Field::last_comp_version);
    if (version < edit_version || last_comp > edit_version || version < last_comp)
        return -FDT_ERR_BADVERSION;

    // Offsets are ints in the interface, so a tree may not exceed INT32_MAX.
    uint32_t total = header(fdt, Field::totalsize);
    if (total < header_size || total > INT32_MAX)
        return -FDT_ERR_TRUNCATED;

    uint32_t rsv = header(fdt, Field::off_mem_rsvmap);
    uint32_t st = header(fdt, Field::off_dt_struct);
    uint32_t st_size = header(fdt, Field::size_dt_struct);
    uint32_t str = header(fdt, Field::off_dt_strings);
    uint32_t str_size = header(fdt, Field::size_dt_strings);
    if (!block_inside(rsv, 0, total) || !block_inside(st, st_size, total) ||
        !block_inside(str, str_size, total))
        return -FDT_ERR_TRUNCATED;
    // Blocks that share bytes would be read as two things at once, and an
    // edit that moves one would corrupt the other. The reservation block has
    // no size of its own: it may not start inside another block, and it
    // ends where the next block begins (see num_mem_rsv).
    if (blocks_overlap(st, st_size, str, str_size) || within(rsv, st, st_size) ||
        within(rsv, str, str_size))
        return -FDT_ERR_TRUNCATED;
    return 0;
}

namespace fdt_internal {

int check_tree_for_edit(void* fdt)
{
    int err = fdt_check_header(fdt);
    if (err)
        return err;
    // Edits grow or shrink a block by moving everything behind it, so the
    // blocks must follow one another: reservations (with room for at least
    // the terminating entry), structure, strings.
    uint32_t st = header(fdt, Field::off_dt_struct);
    if (st < header(fdt, Field::off_mem_rsvmap) + rsv_entry_size ||
        header(fdt, Field::off_dt_strings) < st + header(fdt, Field::size_dt_struct))
        return -FDT_ERR_BADLAYOUT;
    if (header(fdt, Field::version) > edit_version)
        set_header(fdt, Field::version, edit_version);
    return 0;
}

Tag next_tag(const void* fdt, int offset)
{
    // No tag where one should start: the block ends too early. A tag that
    // starts but does not fit (a name without its NUL, a value past the
    // end) or an unknown token: the block is corrupt.
    constexpr Tag truncated{FDT_END, -FDT_ERR_TRUNCATED};
    constexpr Tag corrupt{FDT_END, -FDT_ERR_BADSTRUCTURE};
    uint32_t size = header(fdt, Field::size_dt_struct);
    if (offset < 0 || static_cast<uint32_t>(offset) > size || size - offset < tag_size)
        return truncated;
    const unsigned char* p = struct_at(fdt, offset);
    uint32_t token = fdt32_ld(p);
    uint32_t end = offset + tag_size;
    switch (token) {
    case FDT_BEGIN_NODE: {
        // The node's name, NUL-terminated inside the block.
        const void* nul = memchr(p + tag_size, 0, size - end);
        if (!nul)
            return corrupt;
        end += static_cast<uint32_t>(static_cast<const unsigned char*>(nul) - (p + tag_size)) + 1;
        break;
    }
    case FDT_PROP: {
        if (size - end < prop_header_size - tag_size)
            return corrupt;
        uint32_t len = fdt32_ld(p + tag_size);
        end += prop_header_size - tag_size;
        if (len > size - end)
            return corrupt;
        end += len;
        break;
    }
    case FDT_END_NODE:
    case FDT_NOP:
    case FDT_END:
        break;
    default:
        return corrupt;
    }
    // The padding up to the next tag belongs to this one.
    end = tag_align(end);
    if (end > size)
        return corrupt;
    return {token, static_cast<int>(end)};
}

int check_node_offset(const void* fdt, int offset)
{
    if (offset < 0 || offset % tag_size != 0)
        return -FDT_ERR_BADOFFSET;
    Tag tag = next_tag(fdt, offset);
    if (tag.token != FDT_BEGIN_NODE)
        return -FDT_ERR_BADOFFSET;
    return tag.next;
}

int next_node(const void* fdt, int offset, int* depth)
{
    int next = 0;
    if (offset >= 0) {
        next = check_node_offset(fdt, offset);
        if (next < 0)
            return next;
    }
    // Every tag moves forward by at least 4 bytes inside the block, so the
    // walk ends.
    for (;;) {
        offset = next;
        Tag tag = next_tag(fdt, offset);
        next = tag.next;
        switch (tag.token) {
        case FDT_BEGIN_NODE:
            if (depth)
                ++*depth;
            return offset;
        case FDT_END_NODE:
            // Leaving the node where the count began: the offset after it,
            // which is how a caller walking one node's children stops.
            if (depth && --*depth < 0)
                return next;
            break;
        case FDT_END:
            // A walk without a depth count ends quietly at the end of the
            // block even when the FDT_END token is missing.
            if (next >= 0 || (next == -FDT_ERR_TRUNCATED && !depth))
                return -FDT_ERR_NOTFOUND;
            return next;
        default:  // FDT_PROP, FDT_NOP
            break;
        }
    }
}

}  // namespace fdt_internal

extern "C" int fdt_next_node(const void* fdt, int offset, int* depth)
{
    int err = fdt_check_header(fdt);
    if (err)
        return err;
    return next_node(fdt, offset, depth);
}
