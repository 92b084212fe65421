#include "efi/command_line.h"

#include "efi/char_class.h"
#include "efi/console.h"
#include "efi/format.h"
#include "efi/services.h"
#include "efi/tpm_measure.h"
#include "efi/utf16.h"

namespace {

constexpr uint32_t command_line_limit = 1024;  // bytes with the NUL

// The UTF-8 length of the line in the first `units` units, counted as the
// formatter's "%ls" writes them. At the limit the line is cut where the
// latest white space outside quotes began.
uint32_t command_line_length(const CHAR16* options, uint32_t units)
{
    uint32_t count = 0;
    uint32_t cut = 0;
    bool quoted = false;
    for (uint32_t i = 0; i < units; ++i) {
        CHAR16 u = options[i];
        if (u == 0 || u == '\n')
            break;
        if (u == '"') {
            quoted = !quoted;
            count += 1;
        } else if (u < 0x80) {
            if (!quoted && is_white_space(char(u)))
                cut = count;
            count += 1;
        } else if (u < 0x800) {
            count += 2;
        } else if (!is_high_surrogate(u)) {
            count += 3;
        } else if (i + 1 == units) {
            // A high surrogate standing last is left out.
        } else if (is_low_surrogate(options[i + 1])) {
            count += 4;
            ++i;
        } else {
            count += 3;
        }
        if (count >= command_line_limit) {
            log_message(LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", int(cut));
            return cut;
        }
    }
    return count;
}

}  // namespace

char* load_options_to_command_line(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size_out)
{
    const CHAR16* options = static_cast<const CHAR16*>(image->LoadOptions);
    uint32_t options_size = image->LoadOptionsSize;

    if (options_size != 0 && options != nullptr)
        measure_into_pcr(uint32_t(uintptr_t(options)), options_size, EVENT_LOAD_OPTIONS);

    uint32_t length = options != nullptr ? command_line_length(options, options_size / 2) : 0;

    char* line;
    if (allocate_pool(EfiLoaderData, length + 1, &line) != EFI_SUCCESS)
        return nullptr;
    format_text(line, length + 1, "%.*ls", int(length), options);
    *size_out = length + 1;
    return line;
}
