// Unpacking the payload: the unpack driver, the single-call decoder wrapper,
// the decoder's bump heap and the halt path. The driver, the wrapper and the
// heap reach their globals through the global offset table, which the start-up
// code rebases before they run; the halt path uses no globals at all.
#pragma once

#include <stdint.h>

// Default visibility: code reaches these through the global offset table
// even in the file that defines them.
#define REACHED_THROUGH_GOT __attribute__((visibility("default")))

extern "C" {
// Decoder heap state (BSS: zero until unpack_payload sets the bounds).
REACHED_THROUGH_GOT extern uint32_t heap_start;
REACHED_THROUGH_GOT extern uint32_t heap_end;
REACHED_THROUGH_GOT extern uint32_t heap_next;  // 0: nothing handed out yet, start at heap_start
REACHED_THROUGH_GOT extern int32_t heap_live_count;

// The CRC-32 table the decoder reads; the wrapper fills it before each decode.
REACHED_THROUGH_GOT extern uint32_t crc32_table[256];

// The compressed kernel and the end of the decoder's input (the byte after
// the unpacked-size word that follows the stream).
extern const uint8_t payload_stream[];
extern const uint8_t payload_input_end[];

// Decodes the payload to the destination. Returns 0 only with the kernel
// complete; every failure ends in halt_with_message.
int unpack_payload(uint8_t* destination, uint32_t heap_start, uint32_t heap_end, uint32_t machine_number);

// Decodes one XZ stream from input to output in one call. 0 on success; on a
// failure the callback receives the message (it need not return).
int xz_decode_buffer(const uint8_t* input, uint32_t input_length, uint8_t* output,
                     void (*failure)(const char* message));

// The boot core's only text output; it drives no console, so it emits nothing.
void boot_console_write(const char* text);

// The single failure exit: the message goes to boot_console_write, then the
// processor spins with its state as it is.
[[noreturn]] void halt_with_message(const char* text);
[[noreturn]] void report_buffer_overflow(const char* name);
}
