/*
 * Arms a one-shot timer and blocks on it together with ConIn's key event, so that whichever is
 * signalled first ends the wait. Each call has its own timer, so no state passes between calls.
 */
#include "efi/key_wait.h"

#include "efi/services.h"

namespace {

// The timer has no notify function, so no notify level applies.
constexpr EFI_TPL no_notify_tpl = 0;
constexpr UINT64 timer_units_per_microsecond = 10;  // SetTimer counts 100 ns
constexpr UINTN key_event_index = 0;

}  // namespace

EFI_STATUS wait_for_key_or_timeout(UINTN microseconds, EFI_INPUT_KEY* key)
{
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in = system_table_ptr->ConIn;
    if (con_in == nullptr)
        return EFI_UNSUPPORTED;

    EFI_BOOT_SERVICES* bs = boot_services();
    EFI_EVENT timer;
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, no_notify_tpl, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;

    // 5,000,000 microseconds become 50,000,000 units, five seconds from now.
    status = bs->SetTimer(timer, TimerRelative, microseconds * timer_units_per_microsecond);
    if (status == EFI_SUCCESS) {
        EFI_EVENT events[] = {con_in->WaitForKey, timer};
        UINTN index;
        status = bs->WaitForEvent(UINTN(sizeof events / sizeof events[0]), events, &index);
        // The index counts only on success. Events are checked in array order, so a pending stroke
        // wins over an expired timer.
        if (status == EFI_SUCCESS)
            status = index == key_event_index ? con_in->ReadKeyStroke(con_in, key) : EFI_TIMEOUT;
    }
    bs->CloseEvent(timer);
    return status;
}
