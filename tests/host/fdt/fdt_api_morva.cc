// This library's calls, under the names that fdt_renames.h gives them.
#include "tests/host/fdt/fdt_renames.h"
#include "lib/fdt/libfdt.h"
#include "tests/host/fdt/fdt_api.h"

const FdtApi morva_fdt_api = {
    "morva", fdt_check_header, fdt_open_into, fdt_pack, fdt_create_empty_tree, fdt_path_offset,
    fdt_subnode_offset, fdt_add_subnode, fdt_getprop, fdt_setprop, fdt_setprop_inplace,
    fdt_next_node, fdt_num_mem_rsv, fdt_del_mem_rsv,
};
