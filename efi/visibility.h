// Forced first into every translation unit of the stub's ARM build: the image
// is linked at 0 without relocation records, so every global that the stub
// declares must be reached PC-relatively, never through the global offset
// table that -fpic uses for symbols which might live in another module.
#pragma GCC visibility push(hidden)
