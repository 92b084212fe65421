// The single-call wrapper around the XZ decoder, with the map from the
// decoder's result codes to the boot core's messages.
#include "boot/unpack.h"

#include "lib/xz/xz.h"

extern "C" {

uint32_t crc32_table[256];

int xz_decode_buffer(const uint8_t* input, uint32_t input_length, uint8_t* output,
                     void (*failure)(const char* message))
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c >> 1) ^ ((c & 1) ? 0xedb88320u : 0);
        crc32_table[i] = c;
    }

    xz_ret result = XZ_MEM_ERROR;
    if (xz_dec* decoder = xz_dec_init(XZ_SINGLE, 0)) {
        // The output has no bound: the kernel is as long as the stream says.
        xz_buf buffer{.in = input, .in_pos = 0, .in_size = input_length,
                      .out = output, .out_pos = 0, .out_size = 0xffffffff};
        result = xz_dec_run(decoder, &buffer);
        xz_dec_end(decoder);  // the heap is free again before any message
    }

    const char* message;
    switch (result) {
    case XZ_STREAM_END:
        return 0;
    case XZ_MEM_ERROR:
        message = "XZ decompressor ran out of memory";
        break;
    case XZ_FORMAT_ERROR:
        message = "Input is not in the XZ format (wrong magic bytes)";
        break;
    case XZ_OPTIONS_ERROR:
        message = "Input was encoded with settings that are not supported by this XZ decoder";
        break;
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
        message = "XZ-compressed data is corrupt";
        break;
    default:
        message = "Bug in the XZ decompressor";
        break;
    }
    failure(message);
    return -1;
}

} // extern "C"
