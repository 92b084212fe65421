// Debian's libfdt, the reference of the differential test.
#include <libfdt.h>

#include "tests/host/fdt/fdt_api.h"

const FdtApi debian_fdt_api = {
    "debian", fdt_check_header, fdt_open_into, fdt_pack, fdt_create_empty_tree, fdt_path_offset,
    fdt_subnode_offset, fdt_add_subnode, fdt_getprop, fdt_setprop, fdt_setprop_inplace,
    fdt_next_node, fdt_num_mem_rsv, fdt_del_mem_rsv,
};
