// The boot core's entry for the stub: unpacks the kernel to destination and
// enters it with the device tree. Called after boot services are left; it
// never returns.
#pragma once

#include <stdint.h>

extern "C" [[noreturn]] void handoff_to_boot_core(uint32_t destination, uint32_t tree, uint32_t tree_size);
