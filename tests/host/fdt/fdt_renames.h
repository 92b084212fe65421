// Forced into the sanitized build of the device-tree library (and the test
// file that calls it), so that one executable holds it beside Debian's libfdt.
#pragma once

#define fdt_check_header morva_fdt_check_header
#define fdt_open_into morva_fdt_open_into
#define fdt_pack morva_fdt_pack
#define fdt_create_empty_tree morva_fdt_create_empty_tree
#define fdt_path_offset morva_fdt_path_offset
#define fdt_subnode_offset morva_fdt_subnode_offset
#define fdt_add_subnode morva_fdt_add_subnode
#define fdt_getprop morva_fdt_getprop
#define fdt_setprop morva_fdt_setprop
#define fdt_setprop_inplace morva_fdt_setprop_inplace
#define fdt_next_node morva_fdt_next_node
#define fdt_num_mem_rsv morva_fdt_num_mem_rsv
#define fdt_del_mem_rsv morva_fdt_del_mem_rsv
