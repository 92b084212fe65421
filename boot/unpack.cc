// The unpack driver: decodes the payload to the destination through the
// decoder heap above the stack; a failure halts.
#include "boot/unpack.h"

extern "C" {

int unpack_payload(uint8_t* destination, uint32_t start, uint32_t end, uint32_t)
{
    heap_start = start;
    heap_end = end;
    boot_console_write("Uncompressing Morva...");
    xz_decode_buffer(payload_stream, uint32_t(payload_input_end - payload_stream), destination,
                     halt_with_message);
    boot_console_write(" done, booting the kernel.\n");
    return 0;
}

} // extern "C"
