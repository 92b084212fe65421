// A fake UEFI firmware for host tests of the stub: a system table whose
// services are served by one C++ object. It records every call with its
// arguments, fails the calls that a test asks it to fail, hands out page and
// pool memory that it accounts for, captures the console text, and holds
// configuration tables, variables and protocol instances on handles.
//
// Faults of the code under test that the fake sees (freeing memory it never
// handed out, a double free, a boot service after ExitBootServices, a leak,
// a file left open) are collected in problems(). A fake that goes with
// problems nobody read, after checking for leaks unless a test did, fails
// the test (fail_unread_problems), so that no test can skip the rules.
//
// One instance is active at a time: the services have no context argument,
// so they reach the instance through fake::active().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "efi/firmware.h"
#include "tests/host/efi/fake_devices.h"

namespace fake {

// Every service that the fake serves or records, in no particular order.
#define FAKE_FIRMWARE_SERVICES(X)                                                                            \
    X(AllocatePages) X(FreePages) X(GetMemoryMap) X(AllocatePool) X(FreePool) X(CreateEvent) X(SetTimer)     \
    X(WaitForEvent) X(CloseEvent) X(HandleProtocol) X(LocateHandle) X(LocateDevicePath)                      \
    X(OpenVolume) X(Open) X(Close) X(Read) X(GetInfo) X(ConvertTextToDevicePath) X(LoadFile) X(GetRNG)      \
    X(InstallConfigurationTable) X(ExitBootServices) X(Stall) X(DisconnectController) X(LocateProtocol)      \
    X(SetVirtualAddressMap) X(GetVariable) X(SetVariable) X(OutputString) X(ReadKeyStroke) X(GetEventLog)    \
    X(HashLogExtendEvent) X(QueryMode) X(SetMode) X(PciRead) X(PciWrite) X(GetLocation)                      \
    X(GetMemoryAttributes) X(SetMemoryAttributes) X(ClearMemoryAttributes)

enum class service {
#define FAKE_SERVICE_ENUM(name) name,
    FAKE_FIRMWARE_SERVICES(FAKE_SERVICE_ENUM)
#undef FAKE_SERVICE_ENUM
};

const char* service_name(service s);

// One call: the service and its arguments in parameter order (pointers as
// addresses, 64-bit values whole).
struct call {
    service what;
    std::vector<uint64_t> args;
};

struct pool_block {
    uint32_t size;
    EFI_MEMORY_TYPE type;
};

struct variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
};

// One HashLogExtendEvent: its arguments, the bytes it was asked to hash and
// the event record (Size bytes) as it arrived.
struct tcg2_event {
    uint64_t flags;
    uint64_t data_address;
    uint64_t data_length;
    std::vector<uint8_t> data;
    std::vector<uint8_t> record;
};

// What GetEventLog answers for one format; the values are written only
// with EFI_SUCCESS (tests/host/efi/fake_tcg2_log.h builds logs).
struct event_log_answer {
    EFI_STATUS status;
    uint64_t location;
    uint64_t last_entry;
    bool truncated;
};

class firmware;

// A TCG2 protocol instance. The protocol table comes first, so that the
// interface pointer that the stub passes back leads to the device.
struct tcg2_device {
    EFI_TCG2_PROTOCOL protocol;
    firmware* owner;
    std::vector<tcg2_event> events;
    bool copy_data = true;  // off for tests that pass addresses nothing backs
    // By EFI_TCG2_EVENT_LOG_FORMAT; a format without an answer is refused
    // with EFI_INVALID_PARAMETER.
    std::map<uint32_t, event_log_answer> event_logs;
};

struct options {
    uint32_t arena_pages = 16384;  // page memory: 64 MiB
    uint32_t descriptor_size = 48;
    uint32_t arena_alignment = 2 << 20;  // a power of two, at least a page
};

// A stretch of the fake's physical memory as its memory map lists it, one
// memory type per page. Only the arena is backed by host memory; the other
// regions are addresses a test chose, for the map's sake.
struct memory_region {
    uint64_t start;
    std::vector<EFI_MEMORY_TYPE> pages;
    uint64_t attribute;
    bool backed;
    bool allocatable;  // conventional memory when it was added
};

struct services;

class firmware {
public:
    explicit firmware(const options& opts = {});
    ~firmware();
    firmware(const firmware&) = delete;
    firmware& operator=(const firmware&) = delete;

    EFI_SYSTEM_TABLE* system_table() { return &system_table_; }
    EFI_HANDLE image_handle() const { return image_handle_; }
    EFI_LOADED_IMAGE_PROTOCOL& loaded_image() { return loaded_image_; }

    // Load options of the loaded image: a copy of exactly these bytes.
    void set_load_options(const void* bytes, uint32_t size);
    void set_load_options(std::u16string_view units);

    // Failure injection: the nth call of the service (counting from 1 over
    // the fake's life), or every call from the nth on, returns status and has
    // no effect.
    void fail_call(service s, unsigned nth, EFI_STATUS status);
    void fail_calls_from(service s, unsigned nth, EFI_STATUS status);

    // Runs action when the nth call of the service arrives (before it is
    // served), or after it was served (after_call, which also sees the call
    // of an injected failure): a test changes the firmware's state there, or
    // rewrites what the call returned through the addresses in its arguments.
    using call_action = std::function<void(const call&)>;
    void before_call(service s, unsigned nth, call_action action);
    void after_call(service s, unsigned nth, call_action action);

    const std::vector<call>& calls() const { return calls_; }
    std::vector<call> calls_of(service s) const;
    unsigned count(service s) const;

    // Console output as the firmware received it, and call by call.
    const std::u16string& console() const { return console_; }
    const std::vector<std::u16string>& console_chunks() const { return console_chunks_; }
    void clear_console()
    {
        console_.clear();
        console_chunks_.clear();
    }

    // Memory handed out and not given back.
    const std::map<uintptr_t, pool_block>& pool() const { return pool_; }
    uint32_t pages_in_use() const;
    // Pages of that type that the stub holds, and the type of one page
    // (EfiMaxMemoryType outside every region).
    uint32_t pages_in_use(EFI_MEMORY_TYPE type) const;
    EFI_MEMORY_TYPE page_type(uint64_t address) const;
    uintptr_t arena_start() const { return arena_; }
    uintptr_t arena_end() const { return arena_ + uintptr_t(options_.arena_pages) * EFI_PAGE_SIZE; }

    // A region of the memory map that no host memory backs, listed after
    // those added before it (the arena comes first). Conventional pages there
    // are handed out only at a given address (AllocateAddress): the other
    // allocation kinds serve from the arena, whose memory the stub may write.
    void add_memory(uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type, uint64_t attribute = EFI_MEMORY_WB);
    const std::vector<memory_region>& memory() const { return regions_; }

    // The next `times` ExitBootServices calls each find the map changed just
    // before they check the key (by `descriptors` new one-page regions), so
    // that the key they are given is stale.
    void change_map_before_exit(unsigned times, unsigned descriptors = 1);
    UINTN map_key() const { return map_key_; }

    // After a successful ExitBootServices: the map that SetVirtualAddressMap
    // was given, as copies of its descriptors.
    bool boot_services_exited() const { return exited_; }
    const std::vector<EFI_MEMORY_DESCRIPTOR>& virtual_map() const { return virtual_map_; }

    // Adds a problem for every pool block and page still held, and runs the
    // checks that fake parts added (files left open, for instance).
    void check_leaks();
    void add_leak_check(std::function<void()> check) { leak_checks_.push_back(std::move(check)); }
    // Pool memory that the firmware hands out by itself (a converted device
    // path): the stub's to free, with no call recorded.
    void* firmware_pool(uint32_t size);
    // What the stub holds now passes to the kernel: no longer a leak.
    void hand_over_memory() { handed_over_ = true; }
    // Reading them is what a test does to expect them: only problems
    // reported after the last read fail the test when the fake goes.
    const std::vector<std::string>& problems() const
    {
        problems_read_ = problems_.size();
        return problems_;
    }
    void report(const std::string& problem) { problems_.push_back(problem); }

    // The firmware's own configuration tables; lookups see the stub's too.
    void add_configuration_table(const EFI_GUID& guid, void* table);
    void* configuration_table(const EFI_GUID& guid) const;

    void set_variable(std::u16string_view name, const EFI_GUID& vendor, uint32_t attributes,
                      std::vector<uint8_t> data);
    const variable* find_variable(std::u16string_view name, const EFI_GUID& vendor) const;

    EFI_HANDLE add_handle();
    void install_protocol(EFI_HANDLE handle, const EFI_GUID& protocol, void* interface);
    tcg2_device& add_tcg2();

    // A fake part of another file (a volume, an RNG, ...), built with this
    // firmware as its first argument; it lives as long as the firmware.
    template <typename T, typename... A>
    T& add_part(A&&... args)
    {
        auto part = std::make_shared<T>(*this, std::forward<A>(args)...);
        parts_.push_back(part);
        return *part;
    }

    // Devices (fake_devices.h). A graphics output starts in mode current of
    // modes; the console-out tag goes on its handle when asked for.
    graphics_output& add_graphics_output(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes, uint32_t current,
                                         bool console_out);
    pci_device& add_pci_device(UINTN bus, uint16_t class_word, uint16_t command);
    memory_attribute_device& add_memory_attributes(uint64_t initial);

    // The simulated clock (100 ns units) moves only through Stall and waits.
    // A key stroke becomes readable at clock time `at`.
    uint64_t clock() const { return devices_.clock; }
    void press_key(EFI_INPUT_KEY key, uint64_t at);
    size_t open_events() const { return devices_.events.size(); }

private:
    friend struct services;
    friend struct service_entry;
    friend struct graphics_services;
    friend struct pci_services;
    friend struct event_services;
    friend struct memory_attribute_services;

    // Slots of the devices' services in the boot services and ConIn.
    void install_event_services();
    void install_pci_services();
    // A problem for every event still open.
    void check_open_events();

    struct handle_record {
        std::vector<std::pair<EFI_GUID, void*>> protocols;
    };
    struct failure {
        unsigned first, last;
        EFI_STATUS status;
    };

    // Records the call; true (and *status) when it is to fail.
    bool enter(service s, std::vector<uint64_t> args, EFI_STATUS* status);
    void leave(service s);
    handle_record* find_handle(EFI_HANDLE handle) const;
    // The slot of the protocol's interface (which may hold null), or null.
    void* const* find_protocol(const handle_record& h, const EFI_GUID& protocol) const;
    void publish_configuration_tables();
    void memory_changed() { ++map_key_; }
    memory_region* region_of(uint64_t address, uint64_t pages);
    bool is_free(const memory_region& r, size_t first, uint64_t pages) const;
    void take_pages(memory_region& r, size_t first, UINTN pages, EFI_MEMORY_TYPE type);

    EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                              EFI_PHYSICAL_ADDRESS* memory);
    EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    EFI_STATUS get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* descriptor_size,
                              UINT32* version);
    EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer);
    EFI_STATUS free_pool(void* buffer);
    EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
    EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key, UINTN* size,
                             EFI_HANDLE* buffer);
    EFI_STATUS locate_protocol(const EFI_GUID* protocol, void* registration, void** interface);
    EFI_STATUS install_configuration_table(const EFI_GUID* guid, void* table);
    EFI_STATUS exit_boot_services(EFI_HANDLE image_handle, UINTN map_key);
    EFI_STATUS set_virtual_address_map(UINTN size, UINTN descriptor_size, UINT32 version,
                                       const EFI_MEMORY_DESCRIPTOR* map);
    EFI_STATUS get_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* size,
                            void* data);
    EFI_STATUS set_variable_service(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes, UINTN size,
                                    const void* data);
    EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text);
    EFI_STATUS hash_log_extend_event(EFI_TCG2_PROTOCOL* self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                     UINT64 length, EFI_TCG2_EVENT* event);
    // In fake_device_paths.cc and fake_tcg2_log.cc.
    EFI_STATUS locate_device_path(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* device);
    EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                             EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry, BOOLEAN* truncated);

    options options_;
    EFI_SYSTEM_TABLE system_table_{};
    EFI_BOOT_SERVICES boot_services_{};
    EFI_RUNTIME_SERVICES runtime_services_{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
    EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
    EFI_HANDLE image_handle_ = nullptr;
    std::unique_ptr<uint8_t[]> load_options_;

    std::vector<call> calls_;
    std::map<service, unsigned> counts_;
    std::map<service, std::vector<failure>> failures_;
    std::map<std::pair<service, unsigned>, call_action> before_actions_, after_actions_;
    std::vector<std::string> problems_;
    mutable size_t problems_read_ = 0;
    bool leaks_checked_ = false;
    std::vector<std::function<void()>> leak_checks_;

    std::u16string console_;
    std::vector<std::u16string> console_chunks_;

    // Physical memory in map order, the arena first.
    uintptr_t arena_ = 0;
    void* arena_mapping_ = nullptr;
    size_t arena_mapping_size_ = 0;
    std::vector<memory_region> regions_;
    UINTN map_key_ = 1;
    unsigned pending_map_changes_ = 0;
    unsigned descriptors_per_change_ = 1;
    uint64_t next_change_address_ = 0xF0000000;

    // ExitBootServices: called at all (from then on only GetMemoryMap and
    // ExitBootServices may be used), and succeeded (no boot service at all).
    bool exit_called_ = false;
    bool exited_ = false;
    bool handed_over_ = false;
    std::vector<EFI_MEMORY_DESCRIPTOR> virtual_map_;

    // Pool memory held, and released blocks kept (poisoned) until the fake
    // ends, so that a second free of the same address is always seen.
    std::map<uintptr_t, pool_block> pool_;
    std::vector<std::pair<void*, uint32_t>> released_pool_;

    std::vector<EFI_CONFIGURATION_TABLE> configuration_tables_;
    std::map<std::pair<std::u16string, std::string>, variable> variables_;
    std::vector<std::unique_ptr<handle_record>> handles_;
    std::vector<std::unique_ptr<tcg2_device>> tcg2_devices_;
    devices devices_;
    std::vector<std::shared_ptr<void>> parts_;  // last: the parts go first
};

// The instance that the services serve.
firmware& active();

// What a fake does with the problems nobody read when it goes: the test
// binary fails the running test, a fuzzer ends the run. Each binary links
// one definition.
void fail_unread_problems(const std::vector<std::string>& problems);

// Readable forms for messages and test output.
std::string utf8_of(std::u16string_view text);

}  // namespace fake
