// The stub's own options on the kernel command line, and the flags they set.
// The parser works on a private copy: the kernel still receives every option.
#pragma once

#include <stdint.h>

#include "efi/firmware.h"

extern uint8_t nokaslr_flag;          // "nokaslr"; read by nothing
extern uint8_t noinitrd_flag;         // "noinitrd": no initial RAM disk is loaded
extern uint8_t nochunk_flag;          // "efi=nochunk"; read by nothing
extern uint8_t novamap_flag;          // "efi=novamap": no virtual address map
extern uint8_t disable_pci_dma_flag;  // "efi=disable_early_pci_dma": stop PCI bus masters
extern uint8_t spare_option_flag;     // cleared by every "efi" option with a value

// Reads the options of a NUL-terminated UTF-8 line (at most its first 1023
// bytes). Returns 0, or the status of the failed allocation of the copy, in
// which case nothing has been set. A null line gives 0.
EFI_STATUS parse_command_line_options(const char* line);

// Cuts the argument at position in place (by writing NULs): *name receives its
// name, *value its value after the first '=' (null without one). One pair of
// surrounding double quotes is removed from a whole argument or from a value;
// white space inside quotes does not split. Returns the start of the next
// argument, or the terminating NUL.
char* split_next_argument(char* position, char** name, char** value);

// 1 when item equals one of the comma-separated items of list, else 0.
int option_list_has(const char* list, const char* item);

// The first position at or after text whose byte is not white space.
char* skip_whitespace(char* text);
const char* skip_whitespace(const char* text);

// 1 when `spare_option_flag` is 0, else 0.
int spare_option_flag_is_clear();
