// Events, the key queue and the simulated clock of the fake firmware:
// CreateEvent (timers), SetTimer (relative), WaitForEvent, CloseEvent,
// ConIn's ReadKeyStroke and WaitForKey, and Stall. Waits move the clock to
// the first moment an event signals, so a ten-second wait takes no time.
#include <algorithm>
#include <string>

#include "tests/host/efi/fake_service.h"

namespace fake {

namespace {

// The clock counts in 100 ns, so a Stall of 1500 µs moves it by 15000.
constexpr uint64_t units_per_microsecond = 10;
// The largest value, so in WaitForEvent's search for the earliest time it loses to any real
// moment.
constexpr uint64_t never = ~uint64_t(0);

}  // namespace

// The entry points have the signatures that the EFI tables need. Each passes its work to serve as
// a lambda, which receives the firmware object that most of these signatures have no argument for.
struct event_services : service_entry {
    static EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void* context,
                                         EFI_EVENT* event)
    {
        return serve(service::CreateEvent, args_of(type, tpl, notify, context, event),
                     [&](firmware& fw) { return create_event(fw, type, notify, event); });
    }
    static EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time)
    {
        return serve(service::SetTimer, args_of(event, type, trigger_time),
                     [&](firmware& fw) { return set_timer(fw, event, type, trigger_time); });
    }
    static EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT* events, UINTN* index)
    {
        return serve(service::WaitForEvent, args_of(count, events, index),
                     [&](firmware& fw) { return wait_for_event(fw, count, events, index); });
    }
    static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event)
    {
        return serve(service::CloseEvent, args_of(event), [&](firmware& fw) { return close_event(fw, event); });
    }
    static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key)
    {
        return serve(service::ReadKeyStroke, args_of(self, key),
                     [&](firmware& fw) { return read_key_stroke(fw, self, key); });
    }
    static EFI_STATUS EFIAPI Stall(UINTN microseconds)
    {
        return serve(service::Stall, args_of(microseconds), [&](firmware& fw) {
            // Only the clock moves. Timers and strokes whose time has passed are noticed when a
            // later wait or read compares them with it.
            fw.devices_.clock += microseconds * units_per_microsecond;
            return EFI_SUCCESS;
        });
    }

    // The open timer event, or null (and a problem) for anything else.
    static event_record* timer_of(firmware& fw, EFI_EVENT event, const char* service_text)
    {
        // The pointer is only compared, never dereferenced, so a closed or foreign event is
        // refused without touching its memory. The key event is not in this list, so SetTimer
        // refuses it too.
        for (const auto& e : fw.devices_.events)
            if (e.get() == event)
                return e.get();
        fw.report(std::string(service_text) + " of an event that is not an open timer");
        return nullptr;
    }

    static EFI_STATUS create_event(firmware& fw, UINT32 type, EFI_EVENT_NOTIFY notify, EFI_EVENT* event)
    {
        if (event == nullptr)
            return EFI_INVALID_PARAMETER;
        if (type != EVT_TIMER || notify != nullptr) {
            fw.report("CreateEvent of other than a timer without notify function is not served yet");
            return EFI_UNSUPPORTED;
        }
        // The stub holds the record's address as its event. Owning it through a pointer keeps that
        // address valid when the vector grows or other events are erased.
        fw.devices_.events.push_back(std::make_unique<event_record>());
        *event = fw.devices_.events.back().get();
        return EFI_SUCCESS;
    }

    static EFI_STATUS set_timer(firmware& fw, EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time)
    {
        event_record* timer = timer_of(fw, event, "SetTimer");
        if (timer == nullptr)
            return EFI_INVALID_PARAMETER;
        if (type == TimerPeriodic) {
            fw.report("SetTimer(TimerPeriodic) is not served yet");
            return EFI_UNSUPPORTED;
        }
        // Any type but TimerRelative that gets here, such as TimerCancel, disarms the timer, and
        // signal_time then ignores the deadline. Setting a running timer again replaces its
        // deadline.
        timer->armed = type == TimerRelative;
        timer->deadline = fw.devices_.clock + trigger_time;
        return EFI_SUCCESS;
    }

    // When the event signals: the key event once a stroke is readable, a
    // timer at its deadline.
    static uint64_t signal_time(const firmware& fw, const event_record* e)
    {
        // Times already past are raised to the present, so a wait never turns the clock back: a
        // deadline of 100 at clock 150 signals at 150.
        const devices& d = fw.devices_;
        if (e == &d.key_event)
            return d.keys.empty() ? never : std::max(d.keys.front().at, d.clock);
        return e->armed ? std::max(e->deadline, d.clock) : never;
    }

    static EFI_STATUS wait_for_event(firmware& fw, UINTN count, EFI_EVENT* events, UINTN* index)
    {
        if (count == 0 || events == nullptr || index == nullptr)
            return EFI_INVALID_PARAMETER;
        uint64_t first = never;
        UINTN first_index = 0;
        for (UINTN i = 0; i < count; ++i) {
            event_record* e = static_cast<event_record*>(events[i]);
            // The key event is let through first, because timer_of would report it as a problem. A
            // bad event ends the call before the clock or any timer has changed.
            if (e != &fw.devices_.key_event && timer_of(fw, e, "WaitForEvent") == nullptr)
                return EFI_INVALID_PARAMETER;
            // The strict comparison gives a tie to the lower index, for example when two timers
            // are both overdue.
            if (uint64_t t = signal_time(fw, e); t < first) {
                first = t;
                first_index = i;
            }
        }
        if (first == never) {
            fw.report("WaitForEvent on events that never signal would wait forever");
            return EFI_UNSUPPORTED;
        }
        fw.devices_.clock = first;
        auto* signalled = static_cast<event_record*>(events[first_index]);
        // The key event has nothing to disarm: it keeps signalling until ReadKeyStroke takes the
        // stroke from the queue.
        if (signalled != &fw.devices_.key_event)
            signalled->armed = false;  // a relative timer fires once
        *index = first_index;
        return EFI_SUCCESS;
    }

    static EFI_STATUS close_event(firmware& fw, EFI_EVENT event)
    {
        auto& events = fw.devices_.events;
        auto it = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.get() == event; });
        if (it == events.end()) {
            fw.report("CloseEvent of an event that the stub did not create or already closed");
            return EFI_INVALID_PARAMETER;
        }
        // This frees the record, armed or not, so the stub's pointer is dead from here on.
        events.erase(it);
        return EFI_SUCCESS;
    }

    static EFI_STATUS read_key_stroke(firmware& fw, EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key)
    {
        if (self != &fw.con_in_ || key == nullptr) {
            fw.report("ReadKeyStroke without ConIn or key");
            return EFI_INVALID_PARAMETER;
        }
        auto& keys = fw.devices_.keys;
        // A stroke is readable at exactly its own time, so a wait that ends on the key event can
        // be followed by a read at once.
        if (keys.empty() || keys.front().at > fw.devices_.clock)
            return EFI_NOT_READY;
        *key = keys.front().key;
        keys.pop_front();
        return EFI_SUCCESS;
    }
};

void firmware::install_event_services()
{
    boot_services_.CreateEvent = event_services::CreateEvent;
    boot_services_.SetTimer = event_services::SetTimer;
    boot_services_.WaitForEvent = event_services::WaitForEvent;
    boot_services_.CloseEvent = event_services::CloseEvent;
    boot_services_.Stall = event_services::Stall;
    con_in_.ReadKeyStroke = event_services::ReadKeyStroke;
    // WaitForKey is the address of a member of the firmware object. The wait recognises the key
    // event by this address.
    con_in_.WaitForKey = &devices_.key_event;
}

// Strokes stay in the order pushed and only the front one is looked at, so an earlier time pushed
// later waits behind it.
void firmware::press_key(EFI_INPUT_KEY key, uint64_t at) { devices_.keys.push_back({key, at}); }

void firmware::check_open_events()
{
    if (!devices_.events.empty())
        report(std::to_string(devices_.events.size()) + " events were not closed");
}

}  // namespace fake
