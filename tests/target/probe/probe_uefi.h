// The probe kernel's report of what the UEFI road left it: "/chosen", the
// system table and the configuration tables it leads to.
#pragma once

// Reports nothing when the tree names no system table.
void report_uefi(const void* tree);
