/*
 * The memory that the UEFI stub holds for the kernel: a stretch of free
 * conventional memory, of which it keeps a 32 MiB reserve that starts a little
 * above a 2 MiB-aligned kernel base. The kernel is unpacked at the base plus
 * KERNEL_OFFSET; the boot core's 16 KiB page table lies just below that, inside
 * the reserve too. Plain definitions: the image's link checks the kernel's size
 * against them.
 */
#pragma once

#include "boot/layout.h"

#define KERNEL_ALLOCATION_SIZE  0x2200000   /* taken first: 34 MiB */
#define KERNEL_BASE_ALIGN       0x200000
/* The reserve starts this far above the kernel base; an allocation that starts
   at most this far above a 2 MiB boundary keeps that boundary as its base. */
#define KERNEL_RESERVE_OFFSET   0x3000
#define KERNEL_RESERVE_SIZE     0x2000000
/* What the reserve offers the unpacked kernel above its destination. */
#define KERNEL_ROOM (KERNEL_RESERVE_OFFSET + KERNEL_RESERVE_SIZE - KERNEL_OFFSET)
