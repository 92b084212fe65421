// A new tree with an empty root node and no reservations.
#include "lib/fdt/private.h"
#include "lib/string.h"

using namespace fdt_internal;

namespace {

// The layout of a freshly built tree: the reservation block on the first
// 16-byte boundary after the header (where a tree built entry by entry puts
// it), holding only the terminating entry; the structure block with the root
// node; an empty strings block.
constexpr uint32_t empty_rsv = (header_size + rsv_entry_size - 1) / rsv_entry_size * rsv_entry_size;
constexpr uint32_t empty_struct = empty_rsv + rsv_entry_size;
constexpr uint32_t empty_struct_size = 4 * tag_size;  // FDT_BEGIN_NODE, "" padded, FDT_END_NODE, FDT_END
constexpr uint32_t empty_size = empty_struct + empty_struct_size;
static_assert(empty_rsv == 48 && empty_size == 80);

}  // namespace

extern "C" int fdt_create_empty_tree(void* buf, int bufsize)
{
    if (bufsize < static_cast<int>(empty_size))
        return -FDT_ERR_NOSPACE;
    if (reinterpret_cast<uintptr_t>(buf) % 8 != 0)
        return -FDT_ERR_ALIGNMENT;
    memset(buf, 0, static_cast<size_t>(bufsize));
    set_header(buf, Field::magic, FDT_MAGIC);
    set_header(buf, Field::totalsize, static_cast<uint32_t>(bufsize));
    set_header(buf, Field::off_dt_struct, empty_struct);
    set_header(buf, Field::off_dt_strings, empty_size);
    set_header(buf, Field::off_mem_rsvmap, empty_rsv);
    set_header(buf, Field::version, edit_version);
    set_header(buf, Field::last_comp_version, edit_last_comp_version);
    set_header(buf, Field::size_dt_struct, empty_struct_size);
    unsigned char* root = bytes(buf) + empty_struct;
    store_be32(root, FDT_BEGIN_NODE);
    store_be32(root + 2 * tag_size, FDT_END_NODE);
    store_be32(root + 3 * tag_size, FDT_END);
    return 0;
}
