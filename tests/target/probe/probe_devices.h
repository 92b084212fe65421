// The probe kernel's report of devices it reads itself: the PCI bridges'
// command words and the display configuration of QEMU's ramfb device.
#pragma once

// Reports nothing for a device the tree does not describe.
void report_devices(const void* tree);
