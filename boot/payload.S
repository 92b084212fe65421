/*
 * What differs from one image to the next: the tag table for loaders and the
 * compressed kernel. PAYLOAD_FILE holds the XZ stream followed by the
 * unpacked size as a little-endian word (tools/wrap-kernel writes it, and
 * that size again for the assembler in PAYLOAD_FILE.inc); KLSZ_LOADER_SIZE is
 * the further size that loaders read from the tag table.
 */
#include "efi/figures.h"

    .syntax unified

    /* On the UEFI road the kernel is unpacked into a reserve of fixed size:
       a larger kernel would be written over memory the stub does not hold. */
    .include PAYLOAD_SIZE_FILE
    .if payload_unpacked_size > KERNEL_ROOM
    .error "the kernel unpacks to more than the room (KERNEL_ROOM) that the UEFI road reserves above its destination"
    .endif

    /* Records of (length in words, tag, values); a zero length ends the table. */
    .section .header_tag_table, "a"
    .balign 4
    .globl header_tag_table
    .type header_tag_table, %object
header_tag_table:
    .word   6
    .ascii  "KLSZ"
    .word   unpacked_size
    .word   KLSZ_LOADER_SIZE
    .word   KERNEL_OFFSET       /* kernel offset above the memory start */
    .word   HEAP_SIZE           /* decoder heap size */
    .word   0
    .size header_tag_table, . - header_tag_table

    .section .payload, "a"
    .globl payload_stream, payload_input_end, unpacked_size
    .type payload_stream, %object
payload_stream:
    .incbin PAYLOAD_FILE
payload_input_end:
    .size payload_stream, . - payload_stream
    .set unpacked_size, payload_input_end - 4
