// The key wait: a key first, the timeout first, and every failing service,
// with the timer event closed on each path that created it.
#include "efi/key_wait.h"
#include "tests/host/efi/firmware_test.h"

namespace {

using ::testing::ElementsAre;

constexpr uint64_t ticks_per_second = 10000000;  // the fake's clock counts 100 ns

TEST(KeyWait, KeyOrTimeout)
{
    const struct {
        const char* name;
        bool key;
        // In clock ticks, unlike the timeout next to it: 5000000 microseconds are 5 *
        // ticks_per_second.
        uint64_t key_at;
        UINTN microseconds;
        EFI_STATUS status;
        uint64_t clock;
    } cases[] = {
        {"key first", true, 1 * ticks_per_second, 5000000, EFI_SUCCESS, 1 * ticks_per_second},
        {"no key", false, 0, 5000000, EFI_TIMEOUT, 5 * ticks_per_second},
        {"key after the timeout", true, 6 * ticks_per_second, 5000000, EFI_TIMEOUT, 5 * ticks_per_second},
        // Both signal at once: the key event comes first in the wait.
        {"key at once, no time", true, 0, 0, EFI_SUCCESS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        case_firmware stub;
        if (c.key)
            stub.fw.press_key({0, u'y'}, c.key_at);
        // Starts with a value that is not the pressed key, so the check below passes only if the
        // wait really wrote the key.
        EFI_INPUT_KEY key{0xEEEE, 0xEEEE};
        EXPECT_EQ(wait_for_key_or_timeout(c.microseconds, &key), c.status);
        // The clock shows which event ended the wait: a key at 1 s stops it there, a key at 6 s
        // leaves it at the 5 s timeout.
        EXPECT_EQ(stub.fw.clock(), c.clock);
        if (c.status == EFI_SUCCESS)
            EXPECT_EQ(key.UnicodeChar, u'y');
        // The key is read only once its event has signalled; after a timeout no read is attempted.
        EXPECT_EQ(stub.fw.count(fake::service::ReadKeyStroke), c.status == EFI_SUCCESS ? 1u : 0u);
        EXPECT_EQ(stub.fw.count(fake::service::CloseEvent), 1u);
    }
}

TEST(KeyWait, TimerArguments)
{
    case_firmware stub;
    EFI_INPUT_KEY key;
    // The largest 32-bit count: times 10 it is 0x9FFFFFFF6, which 32-bit arithmetic would cut to
    // 0xFFFFFFF6.
    EXPECT_EQ(wait_for_key_or_timeout(0xFFFFFFFF, &key), EFI_TIMEOUT);
    const fake::call create = stub.fw.calls_of(fake::service::CreateEvent)[0];
    EXPECT_EQ(create.args[0], uint64_t(EVT_TIMER));
    EXPECT_EQ(create.args[1], 0u);  // TPL
    EXPECT_EQ(create.args[2], 0u);  // no notify function
    EXPECT_EQ(create.args[3], 0u);  // no context
    const fake::call timer = stub.fw.calls_of(fake::service::SetTimer)[0];
    EXPECT_EQ(timer.args[1], uint64_t(TimerRelative));
    EXPECT_EQ(timer.args[2], 0xFFFFFFFFull * 10);  // in 100 ns, not cut to 32 bits
    // Two events are waited on, the key and the timer.
    EXPECT_EQ(stub.fw.calls_of(fake::service::WaitForEvent)[0].args[0], 2u);
    // The event closed is the same one the timer was set on, and not the console's key event.
    EXPECT_THAT(stub.fw.calls_of(fake::service::CloseEvent)[0].args, ElementsAre(timer.args[0]));
    EXPECT_EQ(stub.fw.clock(), 0xFFFFFFFFull * 10);
}

TEST(KeyWait, Failures)
{
    const struct {
        fake::service failing;  // its first call fails with EFI_DEVICE_ERROR
        // Expected CloseEvent calls: none if the event was never created, one for any failure
        // after that.
        unsigned closed;
    } cases[] = {
        {fake::service::CreateEvent, 0},
        {fake::service::SetTimer, 1},
        {fake::service::WaitForEvent, 1},
        {fake::service::ReadKeyStroke, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fake::service_name(c.failing));
        case_firmware stub;
        // A key is ready from the start, so the wait ends on it and the ReadKeyStroke row gets as
        // far as its failing call.
        stub.fw.press_key({0, u'n'}, 0);
        stub.fw.fail_call(c.failing, 1, EFI_DEVICE_ERROR);
        EFI_INPUT_KEY key;
        EXPECT_EQ(wait_for_key_or_timeout(1000000, &key), EFI_DEVICE_ERROR);
        EXPECT_EQ(stub.fw.count(fake::service::CloseEvent), c.closed);
        EXPECT_EQ(stub.fw.open_events(), 0u);
    }

    case_firmware stub;
    // Without a console input the function gives up before its first firmware call, so there is no
    // event to close.
    stub.fw.system_table()->ConIn = nullptr;
    EFI_INPUT_KEY key;
    EXPECT_EQ(wait_for_key_or_timeout(1000000, &key), EFI_UNSUPPORTED);
    EXPECT_TRUE(stub.fw.calls().empty());
}

}  // namespace
