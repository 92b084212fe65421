// Whether UEFI Secure Boot is in force, judged from the firmware's
// variables. Only a "disabled" answer lets a device tree come from a file.
#pragma once

constexpr int secure_boot_undetermined = 1;  // "SecureBoot" could not be read
constexpr int secure_boot_disabled = 2;
constexpr int secure_boot_enabled = 3;

// One of the three values above. Reads "SecureBoot", "SetupMode" and
// "MokSBStateRT", each as one byte: a read that gives any other size counts
// as failed. Logs an error when the state is undetermined and an info line
// when Secure Boot is enabled.
int query_secure_boot_mode();
