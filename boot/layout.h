/*
 * Figures of the image's memory layout that the boot core's assembly, its C++
 * and the UEFI stub share. Plain definitions only, so that C, C++ and the
 * assembler can all include this file.
 */
#pragma once

/* The kernel starts this far above the 2 MiB-aligned start of its memory. */
#define KERNEL_OFFSET       0x8000
