/*
 * Splits the command line into arguments and turns the known ones into flags, a log threshold and
 * a call to the efifb parser. Splitting writes terminators into the text, so it works on a pool
 * copy, and each name and value points into that copy. The flags are globals that are not reset
 * between calls, so a later call builds on earlier ones.
 */
#include "efi/options.h"

#include "efi/char_class.h"
#include "efi/console.h"
#include "efi/services.h"
#include "efi/video_options.h"
#include "lib/string.h"

uint8_t nokaslr_flag = 1;
uint8_t noinitrd_flag = 0;
uint8_t nochunk_flag = 0;
uint8_t novamap_flag = 0;
uint8_t disable_pci_dma_flag = 0;
uint8_t spare_option_flag = 0;

namespace {

constexpr uint32_t parsed_line_limit = 1023;
constexpr char efifb_prefix[] = "efifb:";

void apply_efi_option(const char* list)
{
    // nochunk follows the latest list while novamap accumulates: after "efi=nochunk,novamap
    // efi=debug", nochunk_flag is 0 and novamap_flag is 1.
    nochunk_flag = uint8_t(option_list_has(list, "nochunk"));
    novamap_flag = uint8_t(novamap_flag | option_list_has(list, "novamap"));
    spare_option_flag = 0;
    if (option_list_has(list, "disable_early_pci_dma"))
        disable_pci_dma_flag = 1;
    // Tested second, so it prevails when one list holds both items, whatever their order.
    if (option_list_has(list, "no_disable_early_pci_dma"))
        disable_pci_dma_flag = 0;
    if (option_list_has(list, "debug"))
        log_threshold = LOG_THRESHOLD_DEBUG;
}

}  // namespace

const char* skip_whitespace(const char* text)
{
    while (is_white_space(*text))
        ++text;
    return text;
}

char* skip_whitespace(char* text) { return const_cast<char*>(skip_whitespace(static_cast<const char*>(text))); }

char* split_next_argument(char* position, char** name, char** value)
{
    bool quoted = false;
    bool opens_with_quote = false;
    if (*position == '"') {
        ++position;
        quoted = opens_with_quote = true;
    }
    char* body = position;
    char* split = nullptr;
    char* end = body;
    // White space inside quotes does not end the argument. Only the first '=' splits, and one at
    // the very start stays part of the name.
    for (; *end != 0; ++end) {
        if (!quoted && is_white_space(*end))
            break;
        if (*end == '"')
            quoted = !quoted;
        else if (*end == '=' && split == nullptr && end != body)
            split = end;
    }

    *name = body;
    *value = nullptr;
    if (split != nullptr) {
        *split = 0;
        *value = split + 1;
        // video="efifb:a b" yields the value efifb:a b, with the closing quote overwritten by a
        // NUL.
        if (**value == '"') {
            ++*value;
            if (end[-1] == '"')
                end[-1] = 0;
        }
    }
    if (opens_with_quote && end != body && end[-1] == '"')
        end[-1] = 0;

    // At the final NUL, end stays put, so the scan does not run past the buffer.
    if (*end != 0)
        *end++ = 0;
    return skip_whitespace(end);
}

int option_list_has(const char* list, const char* item)
{
    size_t length = strlen(item);
    while (*list != 0) {
        // The character behind the match must end the item, so "debugger" is not taken for
        // "debug".
        if (strncmp(list, item, length) == 0 && (list[length] == ',' || list[length] == 0))
            return 1;
        while (*list != 0 && *list != ',')
            ++list;
        if (*list == ',')
            ++list;
    }
    return 0;
}

int spare_option_flag_is_clear() { return spare_option_flag == 0; }

EFI_STATUS parse_command_line_options(const char* line)
{
    if (line == nullptr)
        return EFI_SUCCESS;

    // Text past 1023 characters is ignored; the extra byte allocated holds the NUL.
    size_t length = strnlen(line, parsed_line_limit);
    char* copy;
    EFI_STATUS status = allocate_pool(EfiLoaderData, length + 1, &copy);
    if (status != EFI_SUCCESS)
        return status;
    memcpy(copy, line, length);
    copy[length] = 0;

    char* position = skip_whitespace(copy);
    while (*position != 0) {
        char* name;
        char* value;
        position = split_next_argument(position, &name, &value);

        if (value == nullptr && strcmp(name, "--") == 0)
            break;
        // "quiet" and "efi=debug" both set log_threshold, so the later one on the line wins.
        if (strcmp(name, "nokaslr") == 0)
            nokaslr_flag = 1;
        else if (strcmp(name, "quiet") == 0)
            log_threshold = LOG_THRESHOLD_QUIET;
        else if (strcmp(name, "noinitrd") == 0)
            noinitrd_flag = 1;
        else if (strcmp(name, "efi") == 0 && value != nullptr)
            apply_efi_option(value);
        else if (strcmp(name, "video") == 0 && value != nullptr &&
                 strncmp(value, efifb_prefix, sizeof efifb_prefix - 1) == 0)
            parse_efifb_options(value + sizeof efifb_prefix - 1);
    }

    free_pool(copy);
    return EFI_SUCCESS;
}
