/*
 * Figures of the UEFI road that the kernel and the tests rely on. This is the
 * one definition of each; efi/figures.S makes absolute symbols of them for the
 * linker, the tests and the tools. Plain numbers only: the assembler reads it.
 *
 * The kernel's memory: a stretch of free conventional memory, of which the
 * stub keeps a 32 MiB reserve that starts a little above a 2 MiB-aligned
 * kernel base. The kernel is unpacked at the base plus KERNEL_OFFSET; the boot
 * core's page table lies just below that, inside the reserve too.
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

/* The buffer the kernel's device tree is built in; all of it passes on. */
#define NEW_TREE_BUFFER_SIZE    0x200000

/* Runtime regions get virtual addresses from here up, in map order: a region
   that starts on RUNTIME_LARGE_ALIGN and spans at least that much on such a
   boundary, every other one on RUNTIME_SMALL_ALIGN, keeping its offset in it. */
#define RUNTIME_VIRTUAL_BASE    0x20000000
#define RUNTIME_LARGE_ALIGN     0x200000
#define RUNTIME_SMALL_ALIGN     0x10000

/* How long the graphics mode listing waits for a key, and the stall that
   stands in for the wait when no key can be read. */
#define LISTING_WAIT_MICROSECONDS 10000000  /* 10 seconds */

/* The initial RAM disk's pages end at or below its hard limit: the unpack
   destination rounded down to INITRD_LIMIT_ALIGN, plus INITRD_LIMIT_SPAN, at
   most 0xFFFFFFFF. */
#define INITRD_LIMIT_ALIGN      0x400000    /* 4 MiB */
#define INITRD_LIMIT_SPAN       0x20000000  /* 512 MiB */

/* The bytes the random seed table asks of the firmware's RNG. */
#define RNG_SEED_BYTES          32
