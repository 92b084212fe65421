/*
 * Plays the UEFI firmware for host tests: memory map and pool, handles and protocols,
 * configuration tables, variables and console, held in ordinary containers. The constructor fills
 * the service tables with the static functions of services, which have no object to work on and so
 * pass their arguments and a lambda to serve, ending in a method of the one live firmware. enter
 * logs and counts a call and may answer it with a planned failure; leave runs the action planned
 * for after it. Misuse that a real machine might let pass goes to report, and the destructor
 * raises the problems that the test has not read.
 */
#include "tests/host/efi/fake_firmware.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "efi/guids.h"
#include "tests/host/efi/fake_service.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
// Poisoned bytes stay mapped, but an instrumented access to them is reported at once. That catches
// reads of released pool memory more directly than the fill byte does.
#define FAKE_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define FAKE_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#endif
#endif
#ifndef FAKE_POISON
// Without the sanitizer the arguments are still evaluated and discarded, so that variables named
// only here count as used.
#define FAKE_POISON(address, size) ((void)(address), (void)(size))
#define FAKE_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace fake {

namespace {

// Set by the constructor and cleared by the destructor. UEFI services receive no context pointer
// for the firmware itself, so this is how active finds the state to work on.
firmware* active_instance = nullptr;

// Fresh memory holds this, so that code relying on zeroed memory fails.
constexpr uint8_t fresh_fill = 0xAF;
// Released memory holds this, so that a use after release reads garbage.
constexpr uint8_t released_fill = 0xDD;

// For problem texts. The longest result is 0x with 16 digits and the NUL, 19 characters, which
// fits the buffer.
std::string hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The GUID's raw bytes as a string, zero bytes included, because the explicit length keeps them.
// This gives the variable map an ordered key, which a plain GUID struct does not offer.
std::string guid_key(const EFI_GUID& guid) { return std::string(reinterpret_cast<const char*>(&guid), sizeof guid); }

bool same_guid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Copies up to the NUL and leaves the NUL out. The text must be terminated and not null; callers
// check for null first.
std::u16string units_of(const CHAR16* text)
{
    std::u16string s;
    for (; *text != 0; ++text)
        s.push_back(*text);
    return s;
}

}  // namespace

// Aborts instead of returning null, because a service called without a firmware has no state to
// answer from and nowhere to record a problem.
firmware& active()
{
    if (active_instance == nullptr) {
        std::fprintf(stderr, "fake firmware: a service was called while no fake firmware exists\n");
        std::abort();
    }
    return *active_instance;
}

const char* service_name(service s)
{
    // The cases are generated from the FAKE_SERVICE list, so a service added to that list gets its
    // name here by itself. A value outside the list falls through to the question mark.
    switch (s) {
#define FAKE_SERVICE_NAME(name) \
    case service::name:         \
        return #name;
        FAKE_FIRMWARE_SERVICES(FAKE_SERVICE_NAME)
#undef FAKE_SERVICE_NAME
    }
    return "?";
}

std::string utf8_of(std::u16string_view text)
{
    std::string out;
    for (char16_t u : text) {
        if (u < 0x80) {
            out.push_back(char(u));
        } else {
            char escape[12];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(u));
            out += escape;
        }
    }
    return out;
}

// ---- The service entry points -----------------------------------------------

struct services : service_entry {
    // Being static, these functions convert to the plain function pointers that the UEFI tables
    // hold. The argument list given to args_of keeps the order of the UEFI signature, which is the
    // order a test finds in the call log.
    static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                           EFI_PHYSICAL_ADDRESS* memory)
    {
        return serve(service::AllocatePages, args_of(type, memory_type, pages, memory), [&](firmware& fw) {
            return fw.allocate_pages(type, memory_type, pages, memory);
        });
    }
    static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
    {
        return serve(service::FreePages, args_of(memory, pages),
                     [&](firmware& fw) { return fw.free_pages(memory, pages); });
    }
    static EFI_STATUS EFIAPI GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                          UINTN* descriptor_size, UINT32* version)
    {
        return serve(service::GetMemoryMap, args_of(size, map, key, descriptor_size, version),
                     [&](firmware& fw) { return fw.get_memory_map(size, map, key, descriptor_size, version); });
    }
    static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer)
    {
        return serve(service::AllocatePool, args_of(type, size, buffer),
                     [&](firmware& fw) { return fw.allocate_pool(type, size, buffer); });
    }
    static EFI_STATUS EFIAPI FreePool(void* buffer)
    {
        return serve(service::FreePool, args_of(buffer), [&](firmware& fw) { return fw.free_pool(buffer); });
    }
    static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface)
    {
        return serve(service::HandleProtocol, args_of(handle, protocol, interface),
                     [&](firmware& fw) { return fw.handle_protocol(handle, protocol, interface); });
    }
    static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key,
                                          UINTN* size, EFI_HANDLE* buffer)
    {
        return serve(service::LocateHandle, args_of(type, protocol, key, size, buffer),
                     [&](firmware& fw) { return fw.locate_handle(type, protocol, key, size, buffer); });
    }
    static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface)
    {
        return serve(service::LocateProtocol, args_of(protocol, registration, interface),
                     [&](firmware& fw) { return fw.locate_protocol(protocol, registration, interface); });
    }
    static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID* guid, void* table)
    {
        return serve(service::InstallConfigurationTable, args_of(guid, table),
                     [&](firmware& fw) { return fw.install_configuration_table(guid, table); });
    }
    static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE image_handle, UINTN map_key)
    {
        return serve(service::ExitBootServices, args_of(image_handle, map_key),
                     [&](firmware& fw) { return fw.exit_boot_services(image_handle, map_key); });
    }
    static EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN size, UINTN descriptor_size, UINT32 version,
                                                  EFI_MEMORY_DESCRIPTOR* map)
    {
        return serve(service::SetVirtualAddressMap, args_of(size, descriptor_size, version, map),
                     [&](firmware& fw) { return fw.set_virtual_address_map(size, descriptor_size, version, map); });
    }
    static EFI_STATUS EFIAPI GetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                                         UINTN* size, void* data)
    {
        return serve(service::GetVariable, args_of(name, vendor, attributes, size, data),
                     [&](firmware& fw) { return fw.get_variable(name, vendor, attributes, size, data); });
    }
    // Lands in set_variable_service, not in set_variable: the latter is the test's own way to
    // plant a variable and bypasses the log, the planned failures and the argument checks.
    static EFI_STATUS EFIAPI SetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes,
                                         UINTN size, void* data)
    {
        return serve(service::SetVariable, args_of(name, vendor, attributes, size, data),
                     [&](firmware& fw) { return fw.set_variable_service(name, vendor, attributes, size, data); });
    }
    static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text)
    {
        return serve(service::OutputString, args_of(self, text),
                     [&](firmware& fw) { return fw.output_string(self, text); });
    }
    static EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                                              EFI_HANDLE* device)
    {
        return serve(service::LocateDevicePath, args_of(protocol, path, device),
                     [&](firmware& fw) { return fw.locate_device_path(protocol, path, device); });
    }
    static EFI_STATUS EFIAPI GetEventLog(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                         EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry,
                                         BOOLEAN* truncated)
    {
        return serve(service::GetEventLog, args_of(self, format, location, last_entry, truncated), [&](firmware& fw) {
            return fw.get_event_log(self, format, location, last_entry, truncated);
        });
    }
    static EFI_STATUS EFIAPI HashLogExtendEvent(EFI_TCG2_PROTOCOL* self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                                UINT64 length, EFI_TCG2_EVENT* event)
    {
        return serve(service::HashLogExtendEvent, args_of(self, flags, data, length, event),
                     [&](firmware& fw) { return fw.hash_log_extend_event(self, flags, data, length, event); });
    }
};

// ---- Life -------------------------------------------------------------------

firmware::firmware(const options& opts) : options_(opts)
{
    // A second instance would take over the services of the first, whose tables the code under
    // test may still hold.
    if (active_instance != nullptr) {
        std::fprintf(stderr, "fake firmware: only one instance may exist at a time\n");
        std::abort();
    }
    active_instance = this;

    // Never less than a page. The rounding below masks with alignment - 1, so the requested
    // alignment must be a power of two.
    const uintptr_t alignment = opts.arena_alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : opts.arena_alignment;
    // Spare room for the rounding: mmap returns page-aligned memory, so at most alignment -
    // EFI_PAGE_SIZE bytes are lost at the front. With 64 KiB alignment that is 0xF000 bytes more
    // than the arena itself.
    arena_mapping_size_ = size_t(opts.arena_pages) * EFI_PAGE_SIZE + alignment - EFI_PAGE_SIZE;
    arena_mapping_ = mmap(nullptr, arena_mapping_size_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (arena_mapping_ == MAP_FAILED) {
        std::fprintf(stderr, "fake firmware: cannot map %u pages\n", opts.arena_pages);
        std::abort();
    }
    // Rounds up to the alignment; a mapping that ends in 0x1000 moves to 0x10000 for 64 KiB. The
    // unrounded address stays in arena_mapping_, since munmap needs that one.
    arena_ = (reinterpret_cast<uintptr_t>(arena_mapping_) + alignment - 1) & ~(alignment - 1);
    // The arena is the first region and the one marked as backed: its addresses are real host
    // memory, which the code under test can write and take_pages can fill.
    if (opts.arena_pages != 0)
        regions_.push_back({arena_, std::vector<EFI_MEMORY_TYPE>(opts.arena_pages, EfiConventionalMemory),
                            EFI_MEMORY_WB, true, true});

    EFI_BOOT_SERVICES& bs = boot_services_;
    bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    bs.Hdr.HeaderSize = sizeof bs;
    bs.AllocatePages = services::AllocatePages;
    bs.FreePages = services::FreePages;
    bs.GetMemoryMap = services::GetMemoryMap;
    bs.AllocatePool = services::AllocatePool;
    bs.FreePool = services::FreePool;
    bs.HandleProtocol = services::HandleProtocol;
    bs.LocateHandle = services::LocateHandle;
    bs.LocateDevicePath = services::LocateDevicePath;
    bs.InstallConfigurationTable = services::InstallConfigurationTable;
    bs.ExitBootServices = services::ExitBootServices;
    bs.LocateProtocol = services::LocateProtocol;

    EFI_RUNTIME_SERVICES& rt = runtime_services_;
    rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    rt.Hdr.HeaderSize = sizeof rt;
    rt.SetVirtualAddressMap = services::SetVirtualAddressMap;
    rt.GetVariable = services::GetVariable;
    rt.SetVariable = services::SetVariable;

    con_out_.OutputString = services::OutputString;

    EFI_SYSTEM_TABLE& st = system_table_;
    st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    // The UEFI encoding of a revision, major number in the high half and minor in the low half in
    // tenths: 2 and 70 stand for 2.7.
    st.Hdr.Revision = (2 << 16) | 70;
    st.Hdr.HeaderSize = sizeof st;
    st.FirmwareVendor = u"Morva fake firmware";
    st.ConsoleInHandle = add_handle();
    st.ConIn = &con_in_;
    st.ConsoleOutHandle = add_handle();
    st.ConOut = &con_out_;
    // Standard error shares the handle and the protocol of ConOut, so text written to either ends
    // in the same console record.
    st.StandardErrorHandle = st.ConsoleOutHandle;
    st.StdErr = &con_out_;
    st.RuntimeServices = &runtime_services_;
    st.BootServices = &boot_services_;
    // No table has been added yet, so this publishes a count of zero and a null pointer.
    publish_configuration_tables();

    // The image handle must exist before its protocol is installed, as install_protocol refuses
    // unknown handles. exit_boot_services later accepts this handle and no other.
    image_handle_ = add_handle();
    loaded_image_.Revision = 0x1000;
    loaded_image_.SystemTable = &system_table_;
    loaded_image_.ImageCodeType = EfiLoaderCode;
    loaded_image_.ImageDataType = EfiLoaderData;
    install_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);
    install_event_services();
    install_pci_services();
}

// The checks come first, while the pool and the page map still show what is held. A test that
// called check_leaks itself is not checked again.
firmware::~firmware()
{
    if (!leaks_checked_)
        check_leaks();
    // Problems up to problems_read_ were already seen by the test; the rest would be lost with the
    // object, so they are raised here.
    if (problems_read_ < problems_.size())
        fail_unread_problems({problems_.begin() + problems_read_, problems_.end()});
    for (auto& [address, block] : pool_)
        std::free(reinterpret_cast<void*>(address));
    // Released blocks were kept back from free until now. The poison must be lifted first, because
    // the allocator may touch or reuse these bytes after free.
    for (auto& [block, size] : released_pool_) {
        FAKE_UNPOISON(block, size);
        std::free(block);
    }
    munmap(arena_mapping_, arena_mapping_size_);
    active_instance = nullptr;
}

// Replaces any earlier options and frees their buffer, so a pointer taken from the loaded image
// before the call is no longer valid.
void firmware::set_load_options(const void* bytes, uint32_t size)
{
    // Exactly size bytes, so that a sanitizer sees a read past them.
    load_options_ = std::make_unique<uint8_t[]>(size);
    std::memcpy(load_options_.get(), bytes, size);
    loaded_image_.LoadOptions = load_options_.get();
    loaded_image_.LoadOptionsSize = size;
}

void firmware::set_load_options(std::u16string_view units)
{
    // The size is in bytes and no NUL is added: a text of two units gives 4 bytes. A test that
    // wants a terminator must put it into the text.
    set_load_options(units.data(), uint32_t(units.size() * sizeof(char16_t)));
}

// ---- Calls and failures -----------------------------------------------------

void firmware::fail_call(service s, unsigned nth, EFI_STATUS status) { failures_[s].push_back({nth, nth, status}); }

void firmware::fail_calls_from(service s, unsigned nth, EFI_STATUS status)
{
    // The range is closed at both ends and counted from 1, so ~0u as its end covers the remaining
    // calls of any test.
    failures_[s].push_back({nth, ~0u, status});
}

namespace {

// The services that remain after ExitBootServices.
bool is_runtime_service(service s)
{
    return s == service::SetVirtualAddressMap || s == service::GetVariable || s == service::SetVariable;
}

}  // namespace

// Logs the call, runs the test's before action and then looks for a planned failure. True means
// that the call is to fail and *status holds its answer; on false *status is left alone.
bool firmware::enter(service s, std::vector<uint64_t> args, EFI_STATUS* status)
{
    if (!is_runtime_service(s)) {
        const bool exit_pair = s == service::GetMemoryMap || s == service::ExitBootServices;
        // ExitBootServices may fail and be retried with a fresh map, so from its first call until
        // its success it and GetMemoryMap remain allowed. After success no boot service is,
        // console output included. The call is reported but still goes on to be logged and
        // answered.
        if (exited_ || (exit_called_ && !exit_pair))
            report(std::string(service_name(s)) + " called after ExitBootServices" +
                   (exited_ ? " succeeded" : " was called"));
    }
    calls_.push_back({s, std::move(args)});
    // Calls are counted per service from 1, the numbering of fail_call, before_call and
    // after_call. A refused call counts too, so a retry after a failure of call 1 is call 2.
    unsigned n = ++counts_[s];
    auto action = before_actions_.find({s, n});
    // The action gets a copy of the log entry, because a service called from within the action
    // would append to calls_ and could move the entry. As failures are searched afterwards, an
    // action can still plan one for this very call.
    if (action != before_actions_.end())
        action->second(call(calls_.back()));
    // Where ranges overlap, the failure planned first wins.
    for (const failure& f : failures_[s]) {
        if (n >= f.first && n <= f.last) {
            *status = f.status;
            return true;
        }
    }
    return false;
}

// One action per service and call number; planning a second one for the same call replaces the
// first.
void firmware::before_call(service s, unsigned nth, call_action action) { before_actions_[{s, nth}] = std::move(action); }

void firmware::after_call(service s, unsigned nth, call_action action) { after_actions_[{s, nth}] = std::move(action); }

void firmware::leave(service s)
{
    // The action is found by the service's current count, the same number that enter gave to the
    // call.
    auto it = after_actions_.find({s, counts_[s]});
    if (it != after_actions_.end())
        it->second(call(calls_.back()));
}

// Returns copies in call order, which stay valid while further calls are logged.
std::vector<call> firmware::calls_of(service s) const
{
    std::vector<call> out;
    for (const call& c : calls_)
        if (c.what == s)
            out.push_back(c);
    return out;
}

unsigned firmware::count(service s) const
{
    // Looks up without inserting, so asking about a service that was never called leaves no entry
    // and gives 0.
    auto it = counts_.find(s);
    return it == counts_.end() ? 0 : it->second;
}

// ---- Pages ------------------------------------------------------------------

void firmware::add_memory(uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type, uint64_t attribute)
{
    // Such a region exists only as an entry in the map: it is not backed, so its bytes are never
    // filled and its address need not be valid on the host. Only conventional memory is open to
    // allocation by address; other types are fixed and do not count as pages in use.
    regions_.push_back({start, std::vector<EFI_MEMORY_TYPE>(size_t(pages), type), attribute, false,
                        type == EfiConventionalMemory});
    memory_changed();
}

// Plans that the next ExitBootServices calls find a changed map. With 2 and 1, each of the first
// two calls adds one region before the key is compared, and the third sees no new change.
void firmware::change_map_before_exit(unsigned times, unsigned descriptors)
{
    pending_map_changes_ = times;
    descriptors_per_change_ = descriptors;
}

// Counts pages of allocatable regions that are no longer conventional. Regions added with another
// type were never allocated by anyone, and counting them would look like a leak.
uint32_t firmware::pages_in_use() const
{
    uint32_t n = 0;
    for (const memory_region& r : regions_)
        for (EFI_MEMORY_TYPE t : r.pages)
            n += r.allocatable && t != EfiConventionalMemory;
    return n;
}

uint32_t firmware::pages_in_use(EFI_MEMORY_TYPE type) const
{
    uint32_t n = 0;
    for (const memory_region& r : regions_)
        for (EFI_MEMORY_TYPE t : r.pages)
            n += r.allocatable && t == type;
    return n;
}

// Covers regions that cannot be allocated as well. An address outside the known memory gives
// EfiMaxMemoryType, which no real page can have through allocate_pages.
EFI_MEMORY_TYPE firmware::page_type(uint64_t address) const
{
    for (const memory_region& r : regions_)
        if (address >= r.start && (address - r.start) / EFI_PAGE_SIZE < r.pages.size())
            return r.pages[size_t((address - r.start) / EFI_PAGE_SIZE)];
    return EfiMaxMemoryType;
}

// The whole span must lie in one region; a span across two neighbours is not found. In a region of
// 4 pages, a span from page 3 fits with 1 page (3 + 1 <= 4) and not with 2.
memory_region* firmware::region_of(uint64_t address, uint64_t pages)
{
    for (memory_region& r : regions_)
        if (address >= r.start && (address - r.start) / EFI_PAGE_SIZE + pages <= r.pages.size())
            return &r;
    return nullptr;
}

// Holds only if the region may be allocated from and every page of the span is still conventional.
bool firmware::is_free(const memory_region& r, size_t first, uint64_t pages) const
{
    if (!r.allocatable || first + pages > r.pages.size())
        return false;
    for (size_t i = first; i < first + pages; ++i)
        if (r.pages[i] != EfiConventionalMemory)
            return false;
    return true;
}

// The caller must have checked the span with is_free, as this overwrites the page types unseen.
// The fill is limited to backed regions, since elsewhere the address leads to no host memory.
void firmware::take_pages(memory_region& r, size_t first, UINTN pages, EFI_MEMORY_TYPE type)
{
    for (size_t i = first; i < first + pages; ++i)
        r.pages[i] = type;
    if (r.backed)
        std::memset(reinterpret_cast<void*>(uintptr_t(r.start + first * EFI_PAGE_SIZE)), fresh_fill,
                    size_t(pages) * EFI_PAGE_SIZE);
    memory_changed();
}

EFI_STATUS firmware::allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                    EFI_PHYSICAL_ADDRESS* memory)
{
    // Conventional is the mark of a free page here, so handing it out as an allocation type would
    // make the pages look free again.
    if (memory == nullptr || pages == 0 || memory_type >= EfiMaxMemoryType || memory_type == EfiConventionalMemory)
        return EFI_INVALID_PARAMETER;
    // An allocation at a fixed address may also use regions that are not backed; only the
    // bookkeeping changes there. The span must fit one region and be free as a whole.
    if (type == AllocateAddress) {
        uint64_t address = *memory;
        if (address % EFI_PAGE_SIZE != 0)
            return EFI_INVALID_PARAMETER;
        memory_region* r = region_of(address, pages);
        size_t first = r != nullptr ? size_t((address - r->start) / EFI_PAGE_SIZE) : 0;
        if (r == nullptr || !is_free(*r, first, pages))
            return EFI_NOT_FOUND;
        take_pages(*r, first, pages, memory_type);
        return EFI_SUCCESS;
    }
    if (type != AllocateAnyPages && type != AllocateMaxAddress)
        return EFI_INVALID_PARAMETER;
    // The highest fit in the memory the stub may write, as firmware commonly
    // allocates from the top down.
    const uint64_t limit = type == AllocateMaxAddress ? *memory : ~uint64_t(0);
    for (memory_region& r : regions_) {
        if (!r.backed)
            continue;
        // Tries start pages from the top down. With 10 pages in the region and 3 wanted, i starts
        // at 8 and the first try is 7, covering 7 to 9; the last try is 0. A region smaller than
        // the request starts at 0 and is skipped.
        for (size_t i = r.pages.size() >= pages ? r.pages.size() - pages + 1 : 0; i-- > 0;) {
            // The limit of AllocateMaxAddress is inclusive and applies to the last byte of the
            // span, not to its start.
            uint64_t last_byte = r.start + uint64_t(i + pages) * EFI_PAGE_SIZE - 1;
            if (last_byte <= limit && is_free(r, i, pages)) {
                take_pages(r, i, pages, memory_type);
                *memory = r.start + uint64_t(i) * EFI_PAGE_SIZE;
                return EFI_SUCCESS;
            }
        }
    }
    return EFI_OUT_OF_RESOURCES;
}

// Any allocated span may be released, also a part of an earlier allocation or pages of several
// types. One free page within the span refuses the whole call and leaves the map as it was, so a
// double release is reported.
EFI_STATUS firmware::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    memory_region* r = memory % EFI_PAGE_SIZE == 0 && pages != 0 ? region_of(memory, pages) : nullptr;
    size_t first = r != nullptr ? size_t((memory - r->start) / EFI_PAGE_SIZE) : 0;
    bool held = r != nullptr && r->allocatable;
    for (size_t i = first; held && i < first + pages; ++i)
        held = r->pages[i] != EfiConventionalMemory;
    if (!held) {
        report("FreePages(" + hex(memory) + ", " + std::to_string(pages) + ") of pages not allocated");
        return EFI_NOT_FOUND;
    }
    for (size_t i = first; i < first + pages; ++i)
        r->pages[i] = EfiConventionalMemory;
    if (r->backed)
        std::memset(reinterpret_cast<void*>(uintptr_t(memory)), released_fill, size_t(pages) * EFI_PAGE_SIZE);
    memory_changed();
    return EFI_SUCCESS;
}

EFI_STATUS firmware::get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* descriptor_size,
                                    UINT32* version)
{
    if (size == nullptr || key == nullptr || descriptor_size == nullptr || version == nullptr)
        return EFI_INVALID_PARAMETER;
    // One descriptor per run of equal page types within a region. Types C C L C give three
    // entries, of 2, 1 and 1 pages. Runs are not joined across regions, which may differ in
    // attribute. From the second page of a region on, entries has at least one element, so back()
    // is valid.
    std::vector<EFI_MEMORY_DESCRIPTOR> entries;
    for (const memory_region& r : regions_) {
        for (size_t i = 0; i < r.pages.size(); ++i) {
            if (i != 0 && r.pages[i - 1] == r.pages[i]) {
                ++entries.back().NumberOfPages;
                continue;
            }
            EFI_MEMORY_DESCRIPTOR d{};
            d.Type = r.pages[i];
            d.PhysicalStart = r.start + uint64_t(i) * EFI_PAGE_SIZE;
            d.NumberOfPages = 1;
            d.Attribute = r.attribute;
            entries.push_back(d);
        }
    }
    // The stride is an option of the test and may exceed the structure, as on real firmware;
    // callers have to step by it and not by sizeof. It must not be smaller than the structure,
    // since whole descriptors are copied at each step.
    const UINTN stride = options_.descriptor_size;
    const UINTN needed = UINTN(entries.size()) * stride;
    *descriptor_size = stride;
    *version = EFI_MEMORY_DESCRIPTOR_VERSION;
    // The size probe: the caller learns the bytes needed, the stride and the version, but gets no
    // key. A null map is treated like a buffer that is too small, whatever its size.
    if (*size < needed || map == nullptr) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    uint8_t* out = reinterpret_cast<uint8_t*>(map);
    // Clears the bytes between the end of a descriptor and the next stride, so the padding has a
    // known value.
    std::memset(out, 0, needed);
    for (size_t i = 0; i < entries.size(); ++i)
        std::memcpy(out + i * stride, &entries[i], sizeof entries[i]);
    *size = needed;
    *key = map_key_;
    return EFI_SUCCESS;
}

EFI_STATUS firmware::exit_boot_services(EFI_HANDLE image_handle, UINTN map_key)
{
    // Set before any check, because even a failed attempt ends the use of the other boot services;
    // enter relies on this.
    exit_called_ = true;
    if (image_handle != image_handle_)
        return EFI_INVALID_PARAMETER;
    // Runs after the handle check, so a call with a wrong handle uses up no planned change, and
    // before the key check, so the change can overtake the caller's map.
    if (pending_map_changes_ != 0) {
        --pending_map_changes_;
        for (unsigned i = 0; i < descriptors_per_change_; ++i) {
            add_memory(next_change_address_, 1, EfiBootServicesData);
            next_change_address_ += 2 * EFI_PAGE_SIZE;  // a gap, so that regions do not merge
        }
    }
    // Only the key of the latest map ends boot services. On a mismatch exited_ stays false and the
    // caller may fetch the map and try again.
    if (map_key != map_key_)
        return EFI_INVALID_PARAMETER;
    exited_ = true;
    return EFI_SUCCESS;
}

EFI_STATUS firmware::set_virtual_address_map(UINTN size, UINTN descriptor_size, UINT32 version,
                                             const EFI_MEMORY_DESCRIPTOR* map)
{
    // A map that is already filled marks an earlier call, as the addresses can be switched only
    // once.
    if (!exited_ || !virtual_map_.empty()) {
        report("SetVirtualAddressMap before ExitBootServices succeeded, or twice");
        return EFI_UNSUPPORTED;
    }
    // The stride is compared first, so the remainder below is not reached with a divisor other
    // than the firmware's own stride.
    if (descriptor_size != options_.descriptor_size || version != EFI_MEMORY_DESCRIPTOR_VERSION ||
        size % descriptor_size != 0 || (size != 0 && map == nullptr)) {
        report("SetVirtualAddressMap(" + std::to_string(size) + ", " + std::to_string(descriptor_size) + ", " +
               std::to_string(version) + ") does not describe descriptors of this firmware");
        return EFI_INVALID_PARAMETER;
    }
    for (UINTN offset = 0; offset < size; offset += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, reinterpret_cast<const uint8_t*>(map) + offset, sizeof d);
        const memory_region* r = region_of(d.PhysicalStart, d.NumberOfPages);
        // A descriptor must lie within one region that has the runtime attribute and must repeat
        // that region's attributes exactly. A caller that passes on the whole memory map is
        // therefore refused at the first entry without that attribute.
        if (r == nullptr || (r->attribute & EFI_MEMORY_RUNTIME) == 0 || d.Attribute != r->attribute) {
            report("SetVirtualAddressMap with " + hex(d.PhysicalStart) + ", which is no runtime region");
            return EFI_INVALID_PARAMETER;
        }
        virtual_map_.push_back(d);
    }
    return EFI_SUCCESS;
}

// ---- Pool -------------------------------------------------------------------

EFI_STATUS firmware::allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer)
{
    // The checks are those of allocate_pages, but the memory comes from malloc: pool blocks do not
    // appear among the regions of the memory map, though they do change its state through
    // memory_changed.
    if (buffer == nullptr || type >= EfiMaxMemoryType || type == EfiConventionalMemory)
        return EFI_INVALID_PARAMETER;
    // malloc's alignment is at least the 8 bytes that pool memory promises.
    void* block = std::malloc(size ? size : 1);
    if (block == nullptr)
        return EFI_OUT_OF_RESOURCES;
    // A request of 0 bytes gets a distinct block of one byte, which is neither filled nor counted
    // in the recorded size.
    std::memset(block, fresh_fill, size);
    pool_[reinterpret_cast<uintptr_t>(block)] = {size, type};
    *buffer = block;
    memory_changed();
    return EFI_SUCCESS;
}

// Memory that the firmware side hands to the code under test. It is held in the same pool, so the
// receiver must give it back with FreePool or the leak check names it. As it skips the entry
// point, it is not logged and meets no planned failure.
void* firmware::firmware_pool(uint32_t size)
{
    void* block = nullptr;
    if (allocate_pool(EfiBootServicesData, size, &block) != EFI_SUCCESS)
        std::abort();
    return block;
}

EFI_STATUS firmware::free_pool(void* buffer)
{
    // Only the exact start address of a held block is found, so an inner pointer, null or a second
    // release is reported.
    auto it = pool_.find(reinterpret_cast<uintptr_t>(buffer));
    if (it == pool_.end()) {
        report("FreePool(" + hex(reinterpret_cast<uintptr_t>(buffer)) + ") of memory not held from the pool");
        return EFI_INVALID_PARAMETER;
    }
    std::memset(buffer, released_fill, it->second.size);
    FAKE_POISON(buffer, it->second.size);
    // The block is kept until the destructor instead of going back to malloc. Its address cannot
    // be given out again meanwhile, so a late second release is not mistaken for that of a newer
    // block.
    released_pool_.push_back({buffer, it->second.size});
    pool_.erase(it);
    memory_changed();
    return EFI_SUCCESS;
}

// After a hand-over nothing is checked, because memory passed on to the next stage is meant to
// stay allocated. The flag is set first in either case, so the destructor does not repeat the
// check.
void firmware::check_leaks()
{
    leaks_checked_ = true;
    if (handed_over_)
        return;
    for (const auto& check : leak_checks_)
        check();
    for (const auto& [address, block] : pool_)
        report("pool block " + hex(address) + " of " + std::to_string(block.size) + " bytes (type " +
               std::to_string(block.type) + ") was not freed");
    if (uint32_t pages = pages_in_use())
        report(std::to_string(pages) + " pages were not freed");
    check_open_events();
}

// ---- Handles and protocols --------------------------------------------------

EFI_HANDLE firmware::add_handle()
{
    // The handle is the address of the record. Each record is allocated on its own, so the handles
    // stay valid while the vector grows.
    handles_.push_back(std::make_unique<handle_record>());
    return handles_.back().get();
}

firmware::handle_record* firmware::find_handle(EFI_HANDLE handle) const
{
    // Compares addresses only, so a wrong or stale handle is never dereferenced.
    for (const auto& h : handles_)
        if (h.get() == handle)
            return h.get();
    return nullptr;
}

// Returns the place of the interface pointer and not its value, so that a protocol installed with
// a null interface differs from one that is missing. The result is valid until another protocol is
// installed on that handle.
void* const* firmware::find_protocol(const handle_record& h, const EFI_GUID& protocol) const
{
    for (const auto& [guid, interface] : h.protocols)
        if (same_guid(guid, protocol))
            return &interface;
    return nullptr;
}

void firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID& protocol, void* interface)
{
    handle_record* h = find_handle(handle);
    if (h == nullptr) {
        report("install_protocol on an unknown handle");
        return;
    }
    // Appends without looking for the same GUID. find_protocol takes the first match, so a second
    // installation on one handle stays hidden behind the first.
    h->protocols.push_back({protocol, interface});
}

// *interface is written on success only, so a caller's earlier value survives a failure.
EFI_STATUS firmware::handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface)
{
    handle_record* h = find_handle(handle);
    if (h == nullptr || protocol == nullptr || interface == nullptr)
        return EFI_INVALID_PARAMETER;
    void* const* found = find_protocol(*h, *protocol);
    if (found == nullptr)
        return EFI_UNSUPPORTED;
    *interface = *found;
    return EFI_SUCCESS;
}

EFI_STATUS firmware::locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void*, UINTN* size,
                                   EFI_HANDLE* buffer)
{
    if (size == nullptr || (type == ByProtocol && protocol == nullptr))
        return EFI_INVALID_PARAMETER;
    if (type != AllHandles && type != ByProtocol) {
        report("LocateHandle by registration is not served yet");
        return EFI_UNSUPPORTED;
    }
    std::vector<EFI_HANDLE> found;
    // Handles are listed in the order of their creation. With AllHandles the protocol may be null,
    // and the order of the two conditions keeps it from being read.
    for (const auto& h : handles_)
        if (type == AllHandles || find_protocol(*h, *protocol) != nullptr)
            found.push_back(h.get());
    if (found.empty())
        return EFI_NOT_FOUND;
    // Sizes are in bytes: three handles of 8 bytes need 24. The usual probe with size 0 and a null
    // buffer gets that number back.
    UINTN needed = UINTN(found.size() * sizeof(EFI_HANDLE));
    if (*size < needed || buffer == nullptr) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, found.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
}

EFI_STATUS firmware::locate_protocol(const EFI_GUID* protocol, void*, void** interface)
{
    if (protocol == nullptr || interface == nullptr)
        return EFI_INVALID_PARAMETER;
    // With several providers the one on the oldest handle wins.
    for (const auto& h : handles_) {
        if (void* const* found = find_protocol(*h, *protocol)) {
            *interface = *found;
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

tcg2_device& firmware::add_tcg2()
{
    // Allocated on its own, because the address of its protocol is installed on a handle and later
    // identifies the device; growth of the vector must not move it. Each call makes a further
    // device on a new handle.
    tcg2_devices_.push_back(std::make_unique<tcg2_device>());
    tcg2_device& device = *tcg2_devices_.back();
    device.owner = this;
    device.protocol.HashLogExtendEvent = services::HashLogExtendEvent;
    device.protocol.GetEventLog = services::GetEventLog;
    install_protocol(add_handle(), EFI_TCG2_PROTOCOL_GUID, &device.protocol);
    return device;
}

EFI_STATUS firmware::hash_log_extend_event(EFI_TCG2_PROTOCOL* self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                           UINT64 length, EFI_TCG2_EVENT* event)
{
    tcg2_device* device = nullptr;
    for (const auto& d : tcg2_devices_)
        if (&d->protocol == self)
            device = d.get();
    if (device == nullptr || event == nullptr) {
        report("HashLogExtendEvent without a TCG2 device or an event");
        return EFI_INVALID_PARAMETER;
    }
    // The record begins with its total size. It is copied out because the packed event has no
    // promised alignment.
    uint32_t size;
    std::memcpy(&size, event, sizeof size);
    // The size must cover at least its own field and the event header. The upper bound, 0x10000
    // itself still allowed, keeps a garbage size from copying far past the record.
    if (size < sizeof(UINT32) + sizeof(EFI_TCG2_EVENT_HEADER) || size > 0x10000) {
        report("HashLogExtendEvent with an event record of " + std::to_string(size) + " bytes");
        return EFI_INVALID_PARAMETER;
    }
    const uint8_t* record = reinterpret_cast<const uint8_t*>(event);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(uintptr_t(data));
    device->events.push_back({flags, data, length, {}, std::vector<uint8_t>(record, record + size)});
    // The measured bytes are read only if the test asks for them; otherwise just address and
    // length are recorded, and the address need not be readable.
    if (device->copy_data)
        device->events.back().data.assign(bytes, bytes + length);
    return EFI_SUCCESS;
}

// ---- Configuration tables ---------------------------------------------------

void firmware::publish_configuration_tables()
{
    // Must follow every change to the vector: an insertion can move its storage, and the system
    // table holds a raw pointer and a count that do not follow by themselves.
    system_table_.NumberOfTableEntries = UINTN(configuration_tables_.size());
    system_table_.ConfigurationTable = configuration_tables_.empty() ? nullptr : configuration_tables_.data();
}

void firmware::add_configuration_table(const EFI_GUID& guid, void* table)
{
    configuration_tables_.push_back({guid, table});
    publish_configuration_tables();
}

void* firmware::configuration_table(const EFI_GUID& guid) const
{
    for (const EFI_CONFIGURATION_TABLE& entry : configuration_tables_)
        if (same_guid(entry.VendorGuid, guid))
            return entry.VendorTable;
    return nullptr;
}

// One service for three changes: a known GUID with a table is replaced in place, a known GUID with
// null is removed, and a new GUID with a table is added. Null for an unknown GUID is
// EFI_NOT_FOUND.
EFI_STATUS firmware::install_configuration_table(const EFI_GUID* guid, void* table)
{
    if (guid == nullptr)
        return EFI_INVALID_PARAMETER;
    for (auto it = configuration_tables_.begin(); it != configuration_tables_.end(); ++it) {
        if (same_guid(it->VendorGuid, *guid)) {
            if (table != nullptr)
                it->VendorTable = table;
            else
                configuration_tables_.erase(it);
            // The loop is left right after this, which matters because erase has made the iterator
            // invalid.
            publish_configuration_tables();
            return EFI_SUCCESS;
        }
    }
    if (table == nullptr)
        return EFI_NOT_FOUND;
    add_configuration_table(*guid, table);
    return EFI_SUCCESS;
}

// ---- Variables --------------------------------------------------------------

void firmware::set_variable(std::u16string_view name, const EFI_GUID& vendor, uint32_t attributes,
                            std::vector<uint8_t> data)
{
    // Name and vendor form the key together, so the same name under two vendors is two variables.
    // An existing entry is replaced.
    variables_[{std::u16string(name), guid_key(vendor)}] = {attributes, std::move(data)};
}

// The pointer leads into the map and holds until that variable is deleted; a new value for it
// shows through the same pointer.
const variable* firmware::find_variable(std::u16string_view name, const EFI_GUID& vendor) const
{
    auto it = variables_.find({std::u16string(name), guid_key(vendor)});
    return it == variables_.end() ? nullptr : &it->second;
}

EFI_STATUS firmware::get_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* size,
                                  void* data)
{
    if (name == nullptr || vendor == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;
    const variable* v = find_variable(units_of(name), *vendor);
    if (v == nullptr)
        return EFI_NOT_FOUND;
    // Checked before data, so a probe with size 0 and null data learns the size of a variable that
    // is not empty. The attributes are not written in this case.
    if (*size < v->data.size()) {
        *size = UINTN(v->data.size());
        return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr)
        return EFI_INVALID_PARAMETER;
    std::memcpy(data, v->data.data(), v->data.size());
    *size = UINTN(v->data.size());
    if (attributes != nullptr)
        *attributes = v->attributes;
    return EFI_SUCCESS;
}

EFI_STATUS firmware::set_variable_service(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes,
                                          UINTN size, const void* data)
{
    if (name == nullptr || vendor == nullptr || (size != 0 && data == nullptr))
        return EFI_INVALID_PARAMETER;
    auto key = std::make_pair(units_of(name), guid_key(*vendor));
    // UEFI deletes a variable when it is set with no data or no attributes. Deleting one that does
    // not exist is EFI_NOT_FOUND.
    if (size == 0 || attributes == 0) {
        return variables_.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // The value is replaced as a whole, and the new attributes are not compared with the stored
    // ones.
    variables_[key] = {attributes, std::vector<uint8_t>(bytes, bytes + size)};
    return EFI_SUCCESS;
}

// ---- Console ----------------------------------------------------------------

EFI_STATUS firmware::output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text)
{
    // Both output consoles of the system table lead to con_out_, so another self means that the
    // caller passed a wrong pointer.
    if (self != &con_out_ || text == nullptr) {
        report("OutputString without ConOut or text");
        return EFI_INVALID_PARAMETER;
    }
    std::u16string chunk = units_of(text);
    // Kept twice: console_ joins all output for a search across calls, while the chunks show what
    // each single call wrote.
    console_ += chunk;
    console_chunks_.push_back(std::move(chunk));
    return EFI_SUCCESS;
}

}  // namespace fake
