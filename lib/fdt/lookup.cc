// Read-only lookups: properties, child nodes, paths and reservations.
#include "lib/fdt/private.h"
#include "lib/string.h"

using namespace fdt_internal;

namespace {

// The string at offset in the strings block and its length, or NULL when
// the offset lies outside the block or the string has no NUL inside it.
const char* get_string(const void* fdt, uint32_t offset, size_t* len)
{
    uint32_t size = header(fdt, Field::size_dt_strings);
    if (offset >= size)
        return nullptr;
    const char* s = reinterpret_cast<const char*>(bytes(fdt) + header(fdt, Field::off_dt_strings)) + offset;
    const char* nul = static_cast<const char*>(memchr(s, 0, size - offset));
    if (!nul)
        return nullptr;
    *len = static_cast<size_t>(nul - s);
    return s;
}

// The node at offset (read by the walk, so its name ends inside the block)
// is called name. A name without a unit address also calls "name@unit".
bool name_matches(const void* fdt, int offset, const char* name, size_t namelen)
{
    const char* p = reinterpret_cast<const char*>(struct_at(fdt, offset)) + tag_size;
    if (strlen(p) < namelen || memcmp(p, name, namelen) != 0)
        return false;
    return p[namelen] == '\0' || (p[namelen] == '@' && !memchr(name, '@', namelen));
}

const char* find_slash(const char* p, const char* end)
{
    const char* q = static_cast<const char*>(memchr(p, '/', static_cast<size_t>(end - p)));
    return q ? q : end;
}

// Follows the components of the path [p, end) down from the node at offset;
// repeated and trailing slashes are allowed.
int walk_path(const void* fdt, int offset, const char* p, const char* end)
{
    for (;;) {
        while (p < end && *p == '/')
            ++p;
        if (p == end)
            return offset;
        const char* q = find_slash(p, end);
        offset = subnode_offset(fdt, offset, p, static_cast<size_t>(q - p));
        if (offset < 0)
            return offset;
        p = q;
    }
}

// The node that the alias name (a property of "/aliases") names. Its value
// must be an absolute path, NUL-terminated inside the property; an alias
// naming another alias is refused rather than followed.
int resolve_alias(const void* fdt, const char* name, size_t namelen)
{
    constexpr char node[] = "aliases";
    int aliases = subnode_offset(fdt, 0, node, sizeof node - 1);
    int prop = aliases < 0 ? aliases : find_property(fdt, aliases, name, namelen);
    if (prop < 0)
        return -FDT_ERR_BADPATH;
    const char* value = reinterpret_cast<const char*>(struct_at(fdt, prop)) + prop_header_size;
    uint32_t len = fdt32_ld(struct_at(fdt, prop) + tag_size);
    if (len == 0 || value[0] != '/' || !memchr(value, 0, len))
        return -FDT_ERR_BADPATH;
    return walk_path(fdt, 0, value, value + strlen(value));
}

}  // namespace

namespace fdt_internal {

int find_property(const void* fdt, int nodeoffset, const char* name, size_t namelen)
{
    // A node's properties come right after its name, with NOPs among them;
    // its first child or its end closes the list.
    int offset = check_node_offset(fdt, nodeoffset);
    while (offset >= 0) {
        Tag tag = next_tag(fdt, offset);
        switch (tag.token) {
        case FDT_PROP: {
            // A property whose name cannot be read matches no name.
            size_t len;
            const char* s = get_string(fdt, fdt32_ld(struct_at(fdt, offset) + 8), &len);
            if (s && len == namelen && memcmp(s, name, namelen) == 0)
                return offset;
            break;
        }
        case FDT_NOP:
            break;
        case FDT_END:
            return tag.next >= 0 ? -FDT_ERR_BADSTRUCTURE : tag.next;
        default:  // FDT_BEGIN_NODE, FDT_END_NODE
            return -FDT_ERR_NOTFOUND;
        }
        offset = tag.next;
    }
    return offset;
}

int subnode_offset(const void* fdt, int parentoffset, const char* name, size_t namelen)
{
    if (parentoffset < 0)
        return parentoffset;
    int depth = 0;
    int offset = parentoffset;
    for (;;) {
        offset = next_node(fdt, offset, &depth);
        if (offset < 0)
            return offset;
        if (depth < 0)
            return -FDT_ERR_NOTFOUND;
        if (depth == 1 && name_matches(fdt, offset, name, namelen))
            return offset;
    }
}

int num_mem_rsv(const void* fdt)
{
    // The reservation block has no size field: it ends where the next block
    // begins, or at the end of the tree.
    uint32_t rsv = header(fdt, Field::off_mem_rsvmap);
    uint32_t end = header(fdt, Field::totalsize);
    uint32_t st = header(fdt, Field::off_dt_struct);
    uint32_t str = header(fdt, Field::off_dt_strings);
    if (st >= rsv && st < end)
        end = st;
    if (str >= rsv && str < end)
        end = str;
    // An entry of size 0 ends the list (the terminating entry is all zero).
    int n = 0;
    for (uint32_t at = rsv; end - at >= rsv_entry_size; at += rsv_entry_size, ++n) {
        const unsigned char* entry = bytes(fdt) + at;
        if (fdt32_ld(entry + 8) == 0 && fdt32_ld(entry + 12) == 0)
            return n;
    }
    return -FDT_ERR_TRUNCATED;
}

}  // namespace fdt_internal

extern "C" {

const void* fdt_getprop(const void* fdt, int nodeoffset, const char* name, int* lenp)
{
    int offset = fdt_check_header(fdt);
    if (offset == 0)
        offset = find_property(fdt, nodeoffset, name, strlen(name));
    if (offset < 0) {
        if (lenp)
            *lenp = offset;
        return nullptr;
    }
    const unsigned char* prop = struct_at(fdt, offset);
    if (lenp)
        *lenp = static_cast<int>(fdt32_ld(prop + tag_size));
    return prop + prop_header_size;
}

int fdt_subnode_offset(const void* fdt, int parentoffset, const char* name)
{
    int err = fdt_check_header(fdt);
    if (err)
        return err;
    return subnode_offset(fdt, parentoffset, name, strlen(name));
}

int fdt_path_offset(const void* fdt, const char* path)
{
    int err = fdt_check_header(fdt);
    if (err)
        return err;
    const char* end = path + strlen(path);
    int offset = 0;
    if (*path != '/') {
        const char* q = find_slash(path, end);
        offset = resolve_alias(fdt, path, static_cast<size_t>(q - path));
        if (offset < 0)
            return offset;
        path = q;
    }
    return walk_path(fdt, offset, path, end);
}

int fdt_num_mem_rsv(const void* fdt)
{
    int err = fdt_check_header(fdt);
    if (err)
        return err;
    return num_mem_rsv(fdt);
}

}
