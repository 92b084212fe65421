// The decoder's bump heap over the HEAP_SIZE bytes above the boot core's
// stack. Blocks are never reused one by one: the heap starts over when every
// block handed out has been released.
#include "boot/layout.h"
#include "boot/unpack.h"
#include "lib/xz/xz.h"

extern "C" {

uint32_t heap_start;
uint32_t heap_end;
uint32_t heap_next;
int32_t heap_live_count;

void* heap_alloc(uint32_t size)
{
    if (size & 0x80000000u)
        return nullptr;
    uint32_t p = heap_next ? heap_next : heap_start;
    // A block ends strictly below heap_end. The test is made on what is left,
    // so that a heap high in memory cannot wrap past it; a refusal leaves the
    // position at the end, where every later request fails as well until the
    // heap starts over.
    const uint32_t pad = (0u - p) & (HEAP_ALIGN - 1);
    if (p >= heap_end || pad > heap_end - 1 - p || size > heap_end - 1 - p - pad) {
        heap_next = heap_end;
        return nullptr;
    }
    p += pad;
    heap_next = p + size;
    ++heap_live_count;
    return reinterpret_cast<void*>(p);
}

void heap_free(void*)
{
    if (--heap_live_count == 0)
        heap_next = heap_start;
}

} // extern "C"
