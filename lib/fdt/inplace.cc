// In-place writes: a property's value overwritten without moving anything,
// which is safe while the tree must keep its layout.
#include "lib/fdt/private.h"
#include "lib/string.h"

using namespace fdt_internal;

extern "C" int fdt_setprop_inplace(void* fdt, int nodeoffset, const char* name, const void* val, int len)
{
    int proplen;
    const void* value = fdt_getprop(fdt, nodeoffset, name, &proplen);
    if (!value)
        return proplen;
    // Only a value of exactly the old length fits without a move.
    if (proplen != len)
        return -FDT_ERR_NOSPACE;
    memcpy(bytes(fdt) + (static_cast<const unsigned char*>(value) - bytes(fdt)), val, static_cast<size_t>(len));
    return 0;
}
