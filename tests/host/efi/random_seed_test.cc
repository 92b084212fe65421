// The random seed table: the three sources in their order, the earlier
// table merged or left alone, what is zeroed and freed, the messages, and
// the variable sizes that are not trusted.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "efi/figures.h"
#include "efi/guids.h"
#include "efi/random_seed.h"
#include "tests/host/efi/fake_rng.h"
#include "tests/host/efi/firmware_test.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t variable_attributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const std::string obtain_warning = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n";
// A std::string so that it can be joined to a literal with +. It stands last in each expected
// text, after the warning that gives the cause.
const std::string retaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";
// Four bytes, the size field alone; the seed bytes follow it directly. Block sizes below are this
// plus the seed lengths.
constexpr uint32_t table_header = sizeof(random_seed_table);

// Bytes rise by 3 and wrap at 256, so pattern(3, 0x40) is 40 43 46. Different starting values let
// the sources be told apart in a merged seed.
std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(seed + 3 * i);
    return bytes;
}

// Compares bytes because the GUIDs arrive as untyped addresses taken from recorded call arguments.
bool same_guid(const void* a, const EFI_GUID& b) { return std::memcmp(a, &b, sizeof b) == 0; }

class random_seed_test : public firmware_test {
protected:
    // A table that an earlier loader installed: pool memory of the firmware.
    random_seed_table* add_earlier(uint32_t size, uint8_t seed = 0x40)
    {
        // Set up behind the boot services, so it does not shift the call numbers: after it a test
        // can still expect no AllocatePool call, or fail InstallConfigurationTable number 1 and
        // mean the call made by the code under test.
        auto* t = static_cast<random_seed_table*>(fw.firmware_pool(table_header + size));
        t->size = size;
        const auto bytes = pattern(size, seed);
        std::memcpy(t->seed, bytes.data(), size);
        fw.add_configuration_table(RANDOM_SEED_TABLE_GUID, t);
        return t;
    }

    void add_variable(const std::vector<uint8_t>& bytes)
    {
        fw.set_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID, variable_attributes, bytes);
    }
    bool variable_left() const { return fw.find_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID) != nullptr; }

    random_seed_table* installed() const
    {
        return static_cast<random_seed_table*>(fw.configuration_table(RANDOM_SEED_TABLE_GUID));
    }
    std::vector<uint8_t> seed_of(const random_seed_table* t) const { return {t->seed, t->seed + t->size}; }

    // The bytes of a pool block as FreePool receives it (the fake poisons
    // what it takes back).
    void capture_freed(unsigned nth)
    {
        // The hook must run before the call, while the block still has its contents. The length
        // comes from the fake's record of the block and not from the table's size field, so bytes
        // beyond the seed are seen too. Register it before the free it is meant to catch.
        fw.before_call(fake::service::FreePool, nth, [this](const fake::call& c) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(uintptr_t(c.args[0]));
            freed.push_back({p, p + fw.pool().at(uintptr_t(p)).size});
        });
    }

    // Withdraws and frees the installed table.
    void drop_installed()
    {
        // The pointer is fetched first because withdrawing the entry loses it. Withdrawing before
        // freeing means the configuration table never refers to a freed block. Both calls go
        // through the boot services, so later checks on FreePool have to allow for them.
        random_seed_table* t = installed();
        system_table_ptr->BootServices->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, nullptr);
        system_table_ptr->BootServices->FreePool(t);
    }

    std::vector<std::vector<uint8_t>> freed;
};

TEST_F(random_seed_test, RngAlone)
{
    fake::rng_device& rng = fw.add_part<fake::rng_device>();
    ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(installed()->size, RNG_SEED_BYTES);
    EXPECT_EQ(seed_of(installed()), rng.delivered());
    // The type matters to the reader of the table: the operating system must leave ACPI reclaim
    // memory alone until it has taken what it needs, whereas boot services memory is up for reuse
    // once boot services end.
    EXPECT_EQ(fw.pool().at(uintptr_t(installed())).type, EfiACPIReclaimMemory);
    // The block is sized for the sources that were found, with no room set aside for an absent
    // variable or earlier table.
    EXPECT_EQ(fw.pool().at(uintptr_t(installed())).size, table_header + RNG_SEED_BYTES);
    ASSERT_EQ(rng.requests().size(), 1u);
    EXPECT_TRUE(same_guid(&rng.requests()[0], EFI_RNG_ALGORITHM_RAW));

    // The variable was probed: no attributes, size 0, no buffer.
    const auto probe = fw.calls_of(fake::service::GetVariable)[0];
    // Recorded arguments are bare addresses, read here after the call has returned. That works
    // only because the name and the GUID outlive the call; a name built on the callee's stack
    // could not be checked this way.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(uintptr_t(probe.args[0]))), u"RandomSeed");
    EXPECT_TRUE(same_guid(reinterpret_cast<const void*>(uintptr_t(probe.args[1])), RANDOM_SEED_TABLE_GUID));
    EXPECT_EQ(probe.args[2], 0u);
    EXPECT_EQ(probe.args[4], 0u);
    EXPECT_EQ(console_text(), "");
    drop_installed();
}

TEST_F(random_seed_test, AllThreeSourcesInOrder)
{
    fake::rng_device& rng = fw.add_part<fake::rng_device>();
    // The lengths 20 and 100 differ, and so do the starting bytes 0x80 and 0x40, so a swapped
    // order or a wrong offset can't yield the expected seed.
    const auto variable = pattern(20, 0x80);
    add_variable(variable);
    random_seed_table* earlier = add_earlier(100);
    const auto earlier_seed = pattern(100, 0x40);
    capture_freed(1);

    ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    ASSERT_NE(installed(), earlier);
    std::vector<uint8_t> expected = rng.delivered();
    expected.insert(expected.end(), variable.begin(), variable.end());
    expected.insert(expected.end(), earlier_seed.begin(), earlier_seed.end());
    EXPECT_EQ(installed()->size, RNG_SEED_BYTES + 20 + 100);
    EXPECT_EQ(seed_of(installed()), expected);
    EXPECT_EQ(fw.pool().at(uintptr_t(installed())).size, table_header + RNG_SEED_BYTES + 20 + 100);
    EXPECT_FALSE(variable_left());
    const auto deletion = fw.calls_of(fake::service::SetVariable);
    ASSERT_EQ(deletion.size(), 1u);
    // In UEFI, SetVariable with no attributes and no data deletes the variable. Deleting it keeps
    // the same seed from being used again on the next boot.
    EXPECT_EQ(deletion[0].args[2], 0u);  // attributes
    EXPECT_EQ(deletion[0].args[3], 0u);  // size

    // The earlier table was zeroed over its seed, its size kept, and freed.
    ASSERT_EQ(freed.size(), 1u);
    // Four header bytes plus 100 of seed. The size 100 sits in the first byte because the field is
    // little-endian.
    std::vector<uint8_t> zeroed(104, 0);
    zeroed[0] = 100;
    EXPECT_EQ(freed[0], zeroed);
    // Just the earlier table is freed; the new block now belongs to the configuration table and
    // must stay.
    EXPECT_EQ(fw.count(fake::service::FreePool), 1u);
    EXPECT_EQ(console_text(), "");
    drop_installed();
}

TEST_F(random_seed_test, EarlierTablesOfEverySize)
{
    fw.add_part<fake::rng_device>();
    const struct {
        uint32_t size;
        // The limit itself is still merged and one byte more is not. A table of size 0 has nothing
        // to add and is treated like an oversized one: displaced, but left untouched.
        bool merged;
    } rows[] = {{earlier_seed_limit, true}, {earlier_seed_limit + 1, false}, {0, false}, {1, true}};
    for (const auto& row : rows) {
        random_seed_table* earlier = add_earlier(row.size);
        // The rows share one firmware and the clean-up frees blocks as well, so frees are counted
        // from here and not from zero.
        const unsigned frees = fw.count(fake::service::FreePool);
        ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS) << row.size;
        ASSERT_NE(installed(), earlier);  // the new one takes its place under the GUID
        EXPECT_EQ(installed()->size, RNG_SEED_BYTES + (row.merged ? row.size : 0)) << row.size;
        if (row.merged) {
            EXPECT_EQ(fw.count(fake::service::FreePool), frees + 1) << row.size;
        } else {
            // Neither zeroed nor freed.
            EXPECT_EQ(fw.count(fake::service::FreePool), frees) << row.size;
            EXPECT_EQ(std::vector<uint8_t>(earlier->seed, earlier->seed + row.size), pattern(row.size, 0x40));
            EXPECT_EQ(earlier->size, row.size);
            // Once displaced, an unmerged table is no longer reachable through its GUID, so the
            // test frees it by the pointer it kept.
            system_table_ptr->BootServices->FreePool(earlier);
        }
        drop_installed();
    }
}

TEST_F(random_seed_test, EarlierTableAloneChangesNothing)
{
    random_seed_table* earlier = add_earlier(64);
    EXPECT_EQ(install_random_seed_table(), EFI_NOT_FOUND);  // LocateProtocol's status
    EXPECT_EQ(installed(), earlier);
    // An earlier table does not count as a source of its own. That is settled before any memory is
    // requested, so there is nothing to undo and no message.
    EXPECT_EQ(fw.count(fake::service::AllocatePool), 0u);
    EXPECT_EQ(console_text(), "");
    system_table_ptr->BootServices->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, nullptr);
    system_table_ptr->BootServices->FreePool(earlier);
}

TEST_F(random_seed_test, FailingRngWithAnEarlierTable)
{
    fw.add_part<fake::rng_device>();
    random_seed_table* earlier = add_earlier(64);
    fw.fail_call(fake::service::GetRNG, 1, EFI_DEVICE_ERROR);
    capture_freed(1);
    EXPECT_EQ(install_random_seed_table(), EFI_DEVICE_ERROR);
    EXPECT_EQ(installed(), earlier);  // still in force, not copied
    EXPECT_EQ(std::vector<uint8_t>(earlier->seed, earlier->seed + 64), pattern(64, 0x40));
    EXPECT_EQ(fw.count(fake::service::GetRNG), 1u);  // no retry after another error
    // The new table was zeroed over its whole allocation before it was freed.
    ASSERT_EQ(freed.size(), 1u);
    // Unlike the merged table above, which keeps its size field, this block is cleared including
    // its header. It had 64 bytes of room for the earlier seed, although the failure came before
    // that was taken over.
    EXPECT_EQ(freed[0], std::vector<uint8_t>(table_header + RNG_SEED_BYTES + 64, 0));
    // The retaining message has no line feed.
    EXPECT_EQ(console_text(), obtain_warning + retaining);
    system_table_ptr->BootServices->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, nullptr);
    system_table_ptr->BootServices->FreePool(earlier);
}

TEST_F(random_seed_test, RawRefusedIsRetriedOnceWithTheDefault)
{
    fake::rng_device& rng = fw.add_part<fake::rng_device>();
    rng.raw_supported = false;
    ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
    ASSERT_EQ(rng.requests().size(), 2u);
    EXPECT_TRUE(same_guid(&rng.requests()[0], EFI_RNG_ALGORITHM_RAW));
    // The fake records a null algorithm as an all-zero GUID, so the raw argument is checked as
    // well to show that a null pointer was passed.
    EXPECT_TRUE(same_guid(&rng.requests()[1], EFI_GUID{}));
    EXPECT_EQ(fw.calls_of(fake::service::GetRNG)[1].args[1], 0u);  // a null algorithm
    EXPECT_EQ(seed_of(installed()), rng.delivered());
    drop_installed();

    // When the default fails too, there is no third try.
    fw.fail_call(fake::service::GetRNG, 4, EFI_UNSUPPORTED);
    // Calls 1 and 2 were the raw and default attempts of the first run. Here raw is call 3,
    // refused because raw_supported is still false, and the default is call 4, which has been set
    // to fail.
    EXPECT_EQ(install_random_seed_table(), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.count(fake::service::GetRNG), 4u);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(console_text(), obtain_warning);
}

TEST_F(random_seed_test, VariableAlone)
{
    const auto variable = pattern(48, 0x11);
    add_variable(variable);
    ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(seed_of(installed()), variable);
    // Without an RNG no room is kept for its bytes: the block is the header plus the variable's
    // 48, and the variable alone is enough for success.
    EXPECT_EQ(fw.pool().at(uintptr_t(installed())).size, table_header + 48);
    EXPECT_FALSE(variable_left());
    drop_installed();
}

// A variable that cannot be read whole, or cannot be deleted, is not used:
// its bytes are zeroed where they lie and the RNG's alone are published.
TEST(random_seed_rows, VariablesThatAreNotUsed)
{
    const struct {
        const char* what;
        // Runs after the RNG and the 16-byte variable are in place. GetVariable call 1 is the
        // probe for the size and call 2 the read, so the rows interfere with call 2.
        std::function<void(fake::firmware&)> arrange;
        bool variable_left;
        // Attempts, not successes: the deletion that fails still counts as one. Where the read
        // itself is refused, no deletion may be tried, or a seed that was never used would be
        // lost.
        unsigned deletions;
    } rows[] = {
        {"the read fails", [](fake::firmware& f) { f.fail_call(fake::service::GetVariable, 2, EFI_DEVICE_ERROR); },
         true, 0},
        {"the deletion fails", [](fake::firmware& f) { f.fail_call(fake::service::SetVariable, 1, EFI_DEVICE_ERROR); },
         true, 1},
        {"the variable grew after the probe",
         [](fake::firmware& f) {
             // The variable grows from 16 to 24 bytes between probe and read, so it no longer fits
             // the room that was allocated from the probed size.
             f.before_call(fake::service::GetVariable, 2, [&f](const fake::call&) {
                 f.set_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID, variable_attributes, pattern(24, 1));
             });
         },
         true, 0},
        // A read that claims more than it was given room for is refused.
        {"the read reports more than probed",
         [](fake::firmware& f) {
             // Raises the reported size to 17 after a read of 16. Believing it would count a byte
             // that lies beyond the room given to the variable.
             f.after_call(fake::service::GetVariable, 2, [](const fake::call& c) {
                 *reinterpret_cast<UINTN*>(uintptr_t(c.args[3])) = 17;
             });
         },
         true, 0},
    };
    for (const auto& row : rows) {
        reset_stub_globals();
        fake::firmware f;
        system_table_ptr = f.system_table();
        fake::rng_device& rng = f.add_part<fake::rng_device>();
        f.set_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID, variable_attributes, pattern(16, 0x70));
        row.arrange(f);
        uint8_t* seed_end = nullptr;
        f.before_call(fake::service::InstallConfigurationTable, 1, [&seed_end](const fake::call& c) {
            // The published size ends with the RNG bytes, but the block was allocated with 16 more
            // for the variable. This marks where they start, so the check below can look past the
            // published size and still stay inside the block.
            seed_end = reinterpret_cast<random_seed_table*>(uintptr_t(c.args[1]))->seed + RNG_SEED_BYTES;
        });
        ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS) << row.what;
        const auto* t = static_cast<random_seed_table*>(f.configuration_table(RANDOM_SEED_TABLE_GUID));
        ASSERT_NE(t, nullptr) << row.what;
        EXPECT_EQ(t->size, RNG_SEED_BYTES) << row.what;
        EXPECT_EQ(std::vector<uint8_t>(t->seed, t->seed + RNG_SEED_BYTES), rng.delivered()) << row.what;
        EXPECT_EQ(std::vector<uint8_t>(seed_end, seed_end + 16), std::vector<uint8_t>(16, 0)) << row.what;
        EXPECT_EQ(f.find_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID) != nullptr, row.variable_left) << row.what;
        // The set_variable calls of the setup and of the growing row are not counted here, only
        // SetVariable calls through the runtime services.
        EXPECT_EQ(f.count(fake::service::SetVariable), row.deletions) << row.what;
        EXPECT_EQ(f.console(), u"") << row.what;
        EXPECT_THAT(f.problems(), IsEmpty()) << row.what;
        f.hand_over_memory();
    }
    system_table_ptr = nullptr;
}

TEST_F(random_seed_test, AllocationFailures)
{
    fw.add_part<fake::rng_device>();
    fw.fail_call(fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install_random_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console_text(), "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n");

    fw.clear_console();
    // From here on an earlier table is in force, so the same allocation failure also gives the
    // retaining message, which the first run did not.
    random_seed_table* earlier = add_earlier(8);
    fw.fail_call(fake::service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install_random_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console_text(), "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n" + retaining);
    EXPECT_EQ(installed(), earlier);

    // A size past 32 bits is asked for as the largest, which no allocation
    // grants.
    fw.after_call(fake::service::GetVariable, 3, [](const fake::call& c) {
        *reinterpret_cast<UINTN*>(uintptr_t(c.args[3])) = 0xFFFFFFF0;
    });
    // Each run so far has made one GetVariable call, the probe, so call 3 is this run's. Its size
    // of 0xFFFFFFF0 plus the 4-byte header and the 8 earlier bytes is 0xFFFFFFFC, and the RNG
    // bytes take the sum past 32 bits. A wrapped sum would request a small block that the copies
    // then overrun; the request is capped at 0xFFFFFFFF instead.
    fw.fail_call(fake::service::AllocatePool, 3, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install_random_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.calls_of(fake::service::AllocatePool)[2].args[1], 0xFFFFFFFFu);
    system_table_ptr->BootServices->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, nullptr);
    system_table_ptr->BootServices->FreePool(earlier);
}

TEST_F(random_seed_test, InstallationFailure)
{
    fw.add_part<fake::rng_device>();
    add_variable(pattern(8, 1));
    random_seed_table* earlier = add_earlier(8);
    fw.fail_call(fake::service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    capture_freed(1);
    EXPECT_EQ(install_random_seed_table(), EFI_OUT_OF_RESOURCES);
    // The earlier table can survive this only if it is zeroed and freed after the new one has been
    // installed, never before.
    EXPECT_EQ(installed(), earlier);
    EXPECT_EQ(earlier->size, 8u);
    EXPECT_EQ(std::vector<uint8_t>(earlier->seed, earlier->seed + 8), pattern(8, 0x40));
    ASSERT_EQ(freed.size(), 1u);
    // The block held all three seeds by then: the RNG's bytes, 8 from the variable and 8 from the
    // earlier table. All of it is cleared, header included.
    EXPECT_EQ(freed[0], std::vector<uint8_t>(table_header + RNG_SEED_BYTES + 8 + 8, 0));
    EXPECT_FALSE(variable_left());  // deleted once read, installed or not
    EXPECT_EQ(console_text(), obtain_warning + retaining);
    system_table_ptr->BootServices->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, nullptr);
    system_table_ptr->BootServices->FreePool(earlier);
}

// No RNG and no variable is no seed, whether the lookup finds nothing or an
// RNG of null interface: not found, and nothing else happens.
TEST(random_seed_rows, NoSourceAtAll)
{
    for (bool null_rng : {false, true}) {
        const char* what = null_rng ? "an RNG of null interface" : "no RNG";
        // Built anew for each case, so the null-interface RNG is seen by its own case alone and
        // the counts start at zero.
        case_firmware stub;
        if (null_rng)
            stub.fw.install_protocol(stub.fw.add_handle(), EFI_RNG_PROTOCOL_GUID, nullptr);
        EXPECT_EQ(install_random_seed_table(), EFI_NOT_FOUND) << what;
        EXPECT_EQ(stub.fw.count(fake::service::AllocatePool), 0u) << what;
        EXPECT_EQ(stub.fw.console(), u"") << what;
        uint8_t buffer[16] = {};
        // The direct helper has to make the same check on the interface, since it would otherwise
        // call through a null pointer.
        EXPECT_EQ(rng_get_bytes(sizeof buffer, buffer), EFI_NOT_FOUND) << what;
    }
}

TEST_F(random_seed_test, RngGetBytes)
{
    uint8_t buffer[16] = {};
    EXPECT_EQ(rng_get_bytes(sizeof buffer, buffer), EFI_NOT_FOUND);

    fake::rng_device& rng = fw.add_part<fake::rng_device>();
    EXPECT_EQ(rng_get_bytes(sizeof buffer, buffer), EFI_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 16), rng.delivered());
    // Index 0 is the successful request: the attempt before the device was added ended at the
    // lookup and never reached GetRNG.
    const auto c = fw.calls_of(fake::service::GetRNG)[0];
    EXPECT_EQ(c.args[1], 0u);  // the default algorithm
    EXPECT_EQ(c.args[2], 16u);

    fw.fail_call(fake::service::GetRNG, 2, EFI_DEVICE_ERROR);
    EXPECT_EQ(rng_get_bytes(sizeof buffer, buffer), EFI_DEVICE_ERROR);
}

// Every firmware call with all three sources failed in turn: the earlier
// table is either merged and freed under an installed new one, or still in
// force; nothing else stays held.
TEST(random_seed_rows, EveryCallFailedInTurn)
{
    auto arrange = [](fake::firmware& f) {
        // Refusing raw makes the undisturbed run include both GetRNG calls, so the retry gets its
        // turn at failing as well.
        f.add_part<fake::rng_device>().raw_supported = false;
        f.set_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID, variable_attributes, pattern(16, 1));
        auto* earlier = static_cast<random_seed_table*>(f.firmware_pool(table_header + 8));
        earlier->size = 8;
        f.add_configuration_table(RANDOM_SEED_TABLE_GUID, earlier);
        return earlier;
    };
    std::vector<fake::call> clean;
    {
        reset_stub_globals();
        fake::firmware f;
        system_table_ptr = f.system_table();
        arrange(f);
        ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
        // The calls of an undisturbed run are the list of failure points. They are copied out
        // because this firmware ends with the block.
        clean = f.calls();
        f.hand_over_memory();
    }
    std::map<fake::service, unsigned> seen;
    for (const fake::call& c : clean) {
        // Turns a position in the whole sequence into a number within one service, which is what
        // fail_call expects: the second GetRNG in the list becomes GetRNG #2.
        const unsigned nth = ++seen[c.what];
        const std::string what = std::string(fake::service_name(c.what)) + " #" + std::to_string(nth);
        if (c.what == fake::service::FreePool)
            continue;  // what the firmware refuses to take back stays with it
        reset_stub_globals();
        fake::firmware f;
        system_table_ptr = f.system_table();
        random_seed_table* earlier = arrange(f);
        f.fail_call(c.what, nth, EFI_DEVICE_ERROR);
        const EFI_STATUS status = install_random_seed_table();
        const auto* t = static_cast<random_seed_table*>(f.configuration_table(RANDOM_SEED_TABLE_GUID));
        std::set<uintptr_t> held;
        for (const auto& [address, block] : f.pool())
            held.insert(address);
        // Which status a given failure leads to is left open here. What is fixed is that status
        // and state agree: success means a new table is the only block held, and failure means the
        // earlier one is still installed and nothing else was leaked.
        if (status == EFI_SUCCESS) {
            EXPECT_NE(t, earlier) << what;
            EXPECT_THAT(held, ElementsAre(uintptr_t(t))) << what;
        } else {
            EXPECT_EQ(t, earlier) << what;
            EXPECT_THAT(held, ElementsAre(uintptr_t(earlier))) << what;
        }
        EXPECT_THAT(f.problems(), IsEmpty()) << what;
        f.hand_over_memory();
    }
    system_table_ptr = nullptr;
}

}  // namespace
