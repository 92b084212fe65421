/*
 * Puts the stub's globals back to fixed starting values between cases in one process; callers that
 * need firmware services must set system_table_ptr again afterwards.
 */
#include "tests/host/efi/stub_globals.h"

#include "efi/console.h"
#include "efi/cpu_state.h"
#include "efi/exit.h"
#include "efi/option_files.h"
#include "efi/options.h"
#include "efi/services.h"
#include "efi/video_options.h"

void reset_stub_globals()
{
    system_table_ptr = nullptr;
    log_threshold = LOG_THRESHOLD_DEFAULT;
    nokaslr_flag = 1;
    noinitrd_flag = 0;
    nochunk_flag = 0;
    novamap_flag = 0;
    disable_pci_dma_flag = 0;
    spare_option_flag = 0;
    efifb_request = {};
    cpu_state_table = nullptr;
    exit_boot_services_called = 0;
    text_to_path_proto = nullptr;
}
