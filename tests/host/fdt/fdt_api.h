// The calls of the library's interface as a table, one for this library and
// one for Debian's libfdt, so that a test runs the same sequence on both.
#pragma once

struct FdtApi {
    const char* name;
    int (*check_header)(const void* fdt);
    int (*open_into)(const void* fdt, void* buf, int bufsize);
    int (*pack)(void* fdt);
    int (*create_empty_tree)(void* buf, int bufsize);
    int (*path_offset)(const void* fdt, const char* path);
    int (*subnode_offset)(const void* fdt, int parentoffset, const char* name);
    int (*add_subnode)(void* fdt, int parentoffset, const char* name);
    const void* (*getprop)(const void* fdt, int nodeoffset, const char* name, int* lenp);
    int (*setprop)(void* fdt, int nodeoffset, const char* name, const void* val, int len);
    int (*setprop_inplace)(void* fdt, int nodeoffset, const char* name, const void* val, int len);
    int (*next_node)(const void* fdt, int offset, int* depth);
    int (*num_mem_rsv)(const void* fdt);
    int (*del_mem_rsv)(void* fdt, int n);
};

extern const FdtApi morva_fdt_api;   // this library (fdt_api_morva.cc)
extern const FdtApi debian_fdt_api;  // Debian's libfdt (fdt_api_debian.cc)
