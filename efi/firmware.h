// UEFI firmware interface of the stub, in the layouts of 32-bit ARM: pointers
// and UINTN are 4 bytes, UINT64 fields are 8-byte aligned, the calling
// convention is the platform's own (EFIAPI is empty). Only the services and
// protocols that the stub calls have typed slots; the other slots keep their
// place as plain pointers. Firmware-facing text is UTF-16 (CHAR16).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Gives the stub its binary view of the firmware: calls go through function pointers whose
// position in a structure is the whole contract, so order and width of fields matter more than
// their names. Control starts at the system table, which leads to the boot and runtime services;
// HandleProtocol and LocateProtocol there hand back untyped interface pointers that callers cast
// to the protocol structures further down. The asserts turn a shifted slot or lost padding into a
// build error instead of a call through the wrong pointer. They hold for 4-byte pointers, so a
// 64-bit build stops at the first one.
static_assert(sizeof(void*) == 4, "the stub and its tests use 32-bit pointers");

#define EFIAPI

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
// 8-byte aligned in every structure, as on ARM, also where a host ABI (i386)
// would align it to 4.
typedef uint64_t UINT64 __attribute__((aligned(8)));
using INT16 = int16_t;
using INT32 = int32_t;
using UINTN = uint32_t;
using BOOLEAN = uint8_t;
using CHAR16 = char16_t;
using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;

// ---- Status codes: errors have the top bit set -------------------------------

constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000;
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
// Often an expected answer and not a failure: a caller passes a size of 0 to learn how much room
// is needed. set_up_graphics in efi/entry.cc goes on only when LocateHandle returns this value,
// 0x80000005.
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;

// Tests the top bit alone, so a nonzero status without it, which UEFI calls a warning, is no error
// here. A value of 1 gives false, although a comparison with EFI_SUCCESS would treat it as a
// failure; 0x80000001 gives true.
constexpr bool efi_error(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

// ---- GUID -------------------------------------------------------------------

struct EFI_GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    // Held as bytes in written order, while the three fields before it are little-endian numbers.
    // A GUID copied from its text form therefore has its first three groups swapped in memory, but
    // not this part.
    UINT8 Data4[8];
};
// The alignment of 4 matters as much as the size: with 8, the configuration table entries below
// would grow from 20 bytes to 24, and a walk over the firmware's array would go astray after the
// first entry.
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);

// ---- Memory -----------------------------------------------------------------

enum EFI_MEMORY_TYPE : UINT32 {
    // The values are positions, counted from 0, and firmware reports them as numbers in the memory
    // map. A type inserted or left out would renumber those behind it; EfiConventionalMemory, the
    // free memory, has to stay 7.
    EfiReservedMemoryType,
    EfiLoaderCode,
    EfiLoaderData,
    EfiBootServicesCode,
    EfiBootServicesData,
    EfiRuntimeServicesCode,
    EfiRuntimeServicesData,
    EfiConventionalMemory,
    EfiUnusableMemory,
    EfiACPIReclaimMemory,
    EfiACPIMemoryNVS,
    EfiMemoryMappedIO,
    EfiMemoryMappedIOPortSpace,
    EfiPalCode,
    EfiPersistentMemory,
    EfiMaxMemoryType,
};

// Decides how AllocatePages reads the address passed in: AllocateAnyPages ignores it,
// AllocateMaxAddress takes it as the highest address the block may reach, and AllocateAddress as
// the exact start.
enum EFI_ALLOCATE_TYPE : UINT32 {
    AllocateAnyPages,
    AllocateMaxAddress,
    AllocateAddress,
};

// Page counts in AllocatePages, FreePages and the memory descriptors are in this unit, whatever
// page size the kernel uses. The 32 MiB kernel reserve of efi/figures.h is 0x2000000 / 4096 = 8192
// pages.
constexpr UINTN EFI_PAGE_SIZE = 4096;
constexpr UINT64 EFI_MEMORY_WB = 0x8;
constexpr UINT64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
// The cast comes before the shift because an int has no bit 63. The flag lies in the upper half of
// Attribute, so a test on a value cut to 32 bits would find no runtime region.
constexpr UINT64 EFI_MEMORY_RUNTIME = UINT64(1) << 63;
constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// Step through a memory map by the descriptor size that GetMemoryMap reports, not by sizeof this
// structure: firmware may use larger descriptors, with these fields at their front. With a
// reported 48, the second descriptor is at byte 48, not 40.
struct EFI_MEMORY_DESCRIPTOR {
    UINT32 Type;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    UINT64 NumberOfPages;
    UINT64 Attribute;
};
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Type) == 0);
// The 32-bit Type is followed by 4 bytes of padding. This is where the aligned UINT64 shows its
// effect: with 4-byte alignment PhysicalStart would move to 4 and the record would shrink to 36
// bytes.
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

// ---- Tables -----------------------------------------------------------------

struct EFI_TABLE_HEADER {
    UINT64 Signature;
    UINT32 Revision;
    UINT32 HeaderSize;
    UINT32 CRC32;
    UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// The characters read in order in memory because the lowest byte is stored first: 0x49 is the 'I'
// at offset 0. uefi_entry compares this value with the table's header before it makes its first
// firmware call.
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;      // "IBI SYST"
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42;     // "BOOTSERV"
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552;  // "RUNTSERV"

struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    // The firmware keeps the pointer and not a copy of what it points to. The memory must
    // therefore outlive the installation, which is why install_memreserve_entry frees its record
    // only when installing it failed.
    void* VendorTable;
};
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);

// Made of bytes alone, so it has alignment 1 and can be laid over a node at any address. Nodes
// follow one another without padding, and a 16-bit Length field would demand an even address.
struct EFI_DEVICE_PATH_PROTOCOL {
    UINT8 Type;
    UINT8 SubType;
    UINT8 Length[2];
};

enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
    AllHandles,
    ByRegisterNotify,
    ByProtocol,
};

enum EFI_TIMER_DELAY : UINT32 {
    TimerCancel,
    TimerPeriodic,
    TimerRelative,
};

constexpr UINT32 EVT_TIMER = 0x80000000;

using EFI_EVENT_NOTIFY = void(EFIAPI*)(EFI_EVENT event, void* context);

// Untyped slots must stay, since each pointer takes 4 bytes and fixes the place of those behind
// it. The 24-byte header and two unused slots put AllocatePages at 24 + 2 * 4 = 32. To use another
// service, give its slot a function type in place, without adding or moving a line.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    void* RaiseTPL;
    void* RestoreTPL;
    // The address is read and written through a 64-bit pointer even though addresses here fit in
    // 32 bits. Passing the address of a 32-bit variable would let the firmware write 4 bytes past
    // it.
    EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                      EFI_PHYSICAL_ADDRESS* memory);
    EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    // The size goes in as the buffer's capacity and comes back as the bytes used or needed. The
    // key names this state of the map: a later allocation or release can change the map and make
    // the key stale. Memory for the map itself can add descriptors, so a buffer of exactly the
    // probed size may prove too small.
    EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN* memory_map_size, EFI_MEMORY_DESCRIPTOR* memory_map,
                                     UINTN* map_key, UINTN* descriptor_size, UINT32* descriptor_version);
    EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, void** buffer);
    EFI_STATUS(EFIAPI* FreePool)(void* buffer);
    EFI_STATUS(EFIAPI* CreateEvent)(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                                    void* notify_context, EFI_EVENT* event);
    // The trigger time counts units of 100 nanoseconds, unlike Stall below, which takes
    // microseconds. A wait of 10 seconds is 100000000 here and 10000000 there.
    EFI_STATUS(EFIAPI* SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time);
    // Blocks until one of the events is signalled and stores its position in the array in *index.
    // Waiting for a key and a timer together is how a key wait gets a time limit: the index tells
    // which came first.
    EFI_STATUS(EFIAPI* WaitForEvent)(UINTN number_of_events, EFI_EVENT* event, UINTN* index);
    void* SignalEvent;
    EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT event);
    void* CheckEvent;
    void* InstallProtocolInterface;
    void* ReinstallProtocolInterface;
    void* UninstallProtocolInterface;
    EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
    void* Reserved;
    void* RegisterProtocolNotify;
    // The size is in bytes, not handles: three matching handles need 12. With a null buffer and a
    // size of 0 the call reports the needed bytes, and finding no handle gives a status other than
    // EFI_BUFFER_TOO_SMALL.
    EFI_STATUS(EFIAPI* LocateHandle)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol,
                                     void* search_key, UINTN* buffer_size, EFI_HANDLE* buffer);
    // Moves *device_path on to the part of the path that the found handle does not cover. Pass a
    // copy of the pointer when the start of the path is still needed, for example to free it.
    EFI_STATUS(EFIAPI* LocateDevicePath)(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                         EFI_HANDLE* device);
    EFI_STATUS(EFIAPI* InstallConfigurationTable)(const EFI_GUID* guid, void* table);
    void* LoadImage;
    void* StartImage;
    void* Exit;
    void* UnloadImage;
    // Succeeds only with the key of the current memory map. That is why on_final_memory_map, which
    // runs between reading the map and this call, must not call a firmware service: an allocation
    // there would make the key stale.
    EFI_STATUS(EFIAPI* ExitBootServices)(EFI_HANDLE image_handle, UINTN map_key);
    void* GetNextMonotonicCount;
    EFI_STATUS(EFIAPI* Stall)(UINTN microseconds);
    void* SetWatchdogTimer;
    void* ConnectController;
    EFI_STATUS(EFIAPI* DisconnectController)(EFI_HANDLE controller, EFI_HANDLE driver_image,
                                             EFI_HANDLE child);
    void* OpenProtocol;
    void* CloseProtocol;
    void* OpenProtocolInformation;
    void* ProtocolsPerHandle;
    void* LocateHandleBuffer;
    EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID* protocol, void* registration, void** interface);
    void* InstallMultipleProtocolInterfaces;
    void* UninstallMultipleProtocolInterfaces;
    void* CalculateCrc32;
    void* CopyMem;
    void* SetMem;
    void* CreateEventEx;
};
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 36);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 48);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 56);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 60);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 104);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172);
static_assert(sizeof(EFI_BOOT_SERVICES) == 200);

// Unlike the boot services, these stay usable after ExitBootServices, so the kernel can call them
// later. The typed slots are the ones the stub itself calls.
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;
    void* GetTime;
    void* SetTime;
    void* GetWakeupTime;
    void* SetWakeupTime;
    // Takes the descriptors with VirtualStart filled in and makes the firmware adjust its own
    // pointers to those addresses. It works once per boot and only after ExitBootServices. The
    // descriptor size must be the stride that the array was really built with.
    EFI_STATUS(EFIAPI* SetVirtualAddressMap)(UINTN memory_map_size, UINTN descriptor_size,
                                             UINT32 descriptor_version, EFI_MEMORY_DESCRIPTOR* virtual_map);
    void* ConvertPointer;
    // *data_size is the buffer's capacity on entry and the length of the value on return. The
    // length is in bytes and nothing adds a terminator, so text read this way needs its end set by
    // the caller.
    EFI_STATUS(EFIAPI* GetVariable)(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                                    UINTN* data_size, void* data);
    void* GetNextVariableName;
    EFI_STATUS(EFIAPI* SetVariable)(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes,
                                    UINTN data_size, void* data);
    void* GetNextHighMonotonicCount;
    void* ResetSystem;
    void* UpdateCapsule;
    void* QueryCapsuleCapabilities;
    void* QueryVariableInfo;
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 56);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80);

constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
// Combined by OR with the flags above: a stored variable that is visible before and after
// ExitBootServices has 1 | 2 | 4 = 7. UEFI requires boot service access wherever runtime access is
// given.
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// ---- Console protocols ------------------------------------------------------

struct EFI_INPUT_KEY {
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, BOOLEAN extended_verification);
    // Does not wait: with no key pending it returns EFI_NOT_READY. Callers that want to block wait
    // on WaitForKey first and then read.
    EFI_STATUS(EFIAPI* ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key);
    EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    void* Reset;
    // The string must end in a NUL character. A line feed moves the cursor down without returning
    // it to the left edge, so a new line needs a carriage return as well.
    EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* string);
    void* TestString;
    void* QueryMode;
    void* SetMode;
    void* SetAttribute;
    void* ClearScreen;
    void* SetCursorPosition;
    void* EnableCursor;
    void* Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4);
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40);

// ---- System table -----------------------------------------------------------

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    const CHAR16* FirmwareVendor;
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
    EFI_RUNTIME_SERVICES* RuntimeServices;
    // The way to the boot services, valid until ExitBootServices succeeds; RuntimeServices above
    // remains valid afterwards.
    EFI_BOOT_SERVICES* BootServices;
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);

// ---- Loaded image -----------------------------------------------------------

struct EFI_LOADED_IMAGE_PROTOCOL {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE* SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL* FilePath;
    void* Reserved;
    // A count of bytes, not characters: ten UTF-16 characters make 20. LoadOptions need not end in
    // a NUL, so this size is what bounds a read of it.
    UINT32 LoadOptionsSize;
    void* LoadOptions;
    void* ImageBase;
    UINT64 ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_STATUS(EFIAPI* Unload)(EFI_HANDLE image_handle);
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32);
// ImageBase ends at 36, so 4 bytes of padding come before this 64-bit field. The structure's last
// pointer ends at 60, and the same 8-byte alignment rounds the size up to 64.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 48);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);

// ---- Device paths -----------------------------------------------------------

// Node types and sub-types that the stub builds or reads.
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
// Together with type 0x7F this ends the whole device path; another sub-type with that type ends
// just one instance of a path that has several.
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

// The node header: Length (little-endian, the whole node) is only 1-aligned.
constexpr UINT16 device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL& node)
{
    // Both bytes are widened to int before the shift, so the high byte is not lost. The bytes 0x14
    // and 0x00 give 20, the length of a VENDOR_DEVICE_PATH. The length counts the 4-byte header,
    // so adding it to the node's address gives the next node.
    return UINT16(node.Length[0] | node.Length[1] << 8);
}

// Packing leaves the size at 4 + 16 = 20 but lowers the alignment to 1, so the compiler makes no
// aligned access to Guid. A complete path of this one node also needs a 4-byte end node, 24 bytes
// in all.
struct __attribute__((packed)) VENDOR_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

// A File Path node: the header, then a NUL-terminated UTF-16 path name that
// fills the rest of the node.
struct __attribute__((packed)) FILEPATH_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    // Has no length of its own: the node's Length gives it. The name "a.img" takes 6 characters
    // with its NUL, so 12 bytes, and the node is 16 bytes long.
    CHAR16 PathName[];
};
static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == 4);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    void* ConvertTextToDeviceNode;
    // The path is pool memory of the caller's to free; null when the text
    // does not convert.
    EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* ConvertTextToDevicePath)(const CHAR16* text);
};
static_assert(offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) == 4);

// ---- Files ------------------------------------------------------------------

struct EFI_TIME {
    UINT16 Year;
    UINT8 Month;
    UINT8 Day;
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
    UINT8 Pad1;
    UINT32 Nanosecond;
    INT16 TimeZone;
    UINT8 Daylight;
    UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// The name at the end makes the record's size vary, so sizeof is not enough for a GetInfo buffer.
// A name of 6 characters needs 0x50 + 7 * 2 = 94 bytes, counting its NUL.
struct EFI_FILE_INFO {
    UINT64 Size;  // of this record, with the name
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    CHAR16 FileName[];
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 0x50);

constexpr UINT64 EFI_FILE_MODE_READ = 0x1;

struct EFI_FILE_PROTOCOL {
    UINT64 Revision;
    // On success *new_handle is a separate handle that the caller has to close. The name is looked
    // up relative to self and uses backslashes between directories.
    EFI_STATUS(EFIAPI* Open)(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle, CHAR16* file_name,
                             UINT64 open_mode, UINT64 attributes);
    EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL* self);
    void* Delete;
    // *buffer_size is the room on entry and the bytes read on return. At the end of the file the
    // call succeeds with 0 bytes, so a loop has to test the count as well as the status.
    EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, void* buffer);
    void* Write;
    void* GetPosition;
    void* SetPosition;
    EFI_STATUS(EFIAPI* GetInfo)(EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type, UINTN* buffer_size,
                                void* buffer);
    void* SetInfo;
    void* Flush;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 12);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    UINT64 Revision;
    EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root);
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

struct EFI_LOAD_FILE2_PROTOCOL {
    // Used in two calls: a null buffer gets EFI_BUFFER_TOO_SMALL and the needed size, then the
    // same call with a buffer of that size loads the data. For this protocol boot_policy has to be
    // false.
    EFI_STATUS(EFIAPI* LoadFile)(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                                 BOOLEAN boot_policy, UINTN* buffer_size, void* buffer);
};

// ---- Random numbers ---------------------------------------------------------

using EFI_RNG_ALGORITHM = EFI_GUID;

struct EFI_RNG_PROTOCOL {
    void* GetInfo;
    // A null algorithm asks for the protocol's default one.
    EFI_STATUS(EFIAPI* GetRNG)(EFI_RNG_PROTOCOL* self, const EFI_RNG_ALGORITHM* algorithm, UINTN length,
                               UINT8* value);
};
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4);

// ---- TCG2 (TPM 2.0) ---------------------------------------------------------

using EFI_TCG2_EVENT_LOG_FORMAT = UINT32;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
// Entries in this format carry one digest per hash algorithm. The log's first entry still has the
// TCG 1.2 shape and describes the digest sizes, so a reader begins with TCG_PCR_EVENT and goes on
// with TCG_PCR_EVENT2.
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

// The event record is packed: the header's 16-bit version leaves the fields
// behind it at offsets that are only 2-aligned.
struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
    UINT32 HeaderSize;
    UINT16 HeaderVersion;
    UINT32 PCRIndex;
    UINT32 EventType;
};
// Without packing, PCRIndex would be moved from 6 to 8 and the header would take 16 bytes, which
// would also shift the event data behind it.
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

struct __attribute__((packed)) EFI_TCG2_EVENT {
    // Counts the whole record, this field and the event data included: 18 bytes up to Event plus 8
    // bytes of data make 26. HeaderSize, in contrast, covers just the 14-byte header.
    UINT32 Size;
    EFI_TCG2_EVENT_HEADER Header;
    UINT8 Event[];
};
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18);

constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;
constexpr UINT32 EV_EVENT_TAG = 6;

// The event log (TCG PC Client Platform Firmware Profile). Entries follow one
// another without alignment, so these records only name the offsets that the
// stub reads byte by byte.
constexpr UINT32 EV_NO_ACTION = 3;
constexpr UINT32 TCG_SHA1_DIGEST_SIZE = 20;

// The TCG 1.2 entry, which is also the first entry of a crypto-agile log.
struct __attribute__((packed)) TCG_PCR_EVENT {
    UINT32 PCRIndex;
    UINT32 EventType;
    UINT8 Digest[TCG_SHA1_DIGEST_SIZE];
    // Gives the length of Event, so an entry of this kind takes 32 + EventSize bytes. In the first
    // entry of a crypto-agile log those bytes hold the TCG_EfiSpecIDEventStruct.
    UINT32 EventSize;
    UINT8 Event[];
};
static_assert(offsetof(TCG_PCR_EVENT, EventSize) == 28);
static_assert(offsetof(TCG_PCR_EVENT, Event) == 32);

struct __attribute__((packed)) TCG_EfiSpecIdEventAlgorithmSize {
    UINT16 algorithmId;
    UINT16 digestSize;
};

// The event data of a crypto-agile log's first entry.
struct __attribute__((packed)) TCG_EfiSpecIDEventStruct {
    UINT8 signature[16];  // "Spec ID Event03" and its NUL
    UINT32 platformClass;
    UINT8 specVersionMinor;
    UINT8 specVersionMajor;
    UINT8 specErrata;
    UINT8 uintnSize;
    // The number of 4-byte pairs in digestSizes. Two algorithms fill bytes 28 to 35 of the event,
    // so the count has to be checked against the event's size before the pairs are read.
    UINT32 numberOfAlgorithms;
    TCG_EfiSpecIdEventAlgorithmSize digestSizes[];
};
static_assert(offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms) == 24);
static_assert(offsetof(TCG_EfiSpecIDEventStruct, digestSizes) == 28);

// The crypto-agile entry: the digests (each a hashAlg and its bytes) and the
// EventSize behind them have no fixed place.
struct __attribute__((packed)) TCG_PCR_EVENT2 {
    UINT32 PCRIndex;
    UINT32 EventType;
    UINT32 DigestCount;
    // An entry gives the algorithm of a digest but not its length, which comes from the log's
    // first entry. With SHA-1 and SHA-256 the digests take (2 + 20) + (2 + 32) = 56 bytes, so
    // EventSize is at 12 + 56 = 68, the event data starts at 72, and 10 bytes of data make an
    // entry of 82.
    UINT8 Digests[];
};
static_assert(offsetof(TCG_PCR_EVENT2, Digests) == 12);

// Published by the firmware for events logged after the log was handed out;
// TCG_PCR_EVENT2 entries follow.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
    UINT64 Version;
    UINT64 NumberOfEvents;
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);

struct EFI_TCG2_PROTOCOL {
    void* GetCapability;
    // *last_entry is where the last entry starts, not where the log ends. The log's length is the
    // distance from *location plus the size of that entry, which has to be worked out from its
    // contents.
    EFI_STATUS(EFIAPI* GetEventLog)(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                    EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry,
                                    BOOLEAN* truncated);
    // The firmware hashes data_to_hash and extends the PCR named in the event's header, while the
    // log receives the event's own data. The two may differ: a large file can be measured with a
    // short description logged.
    EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_TCG2_PROTOCOL* self, UINT64 flags,
                                           EFI_PHYSICAL_ADDRESS data_to_hash, UINT64 data_to_hash_len,
                                           EFI_TCG2_EVENT* event);
    void* SubmitCommand;
    void* GetActivePcrBanks;
    void* SetActivePcrBanks;
    void* GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4);
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 8);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28);

// ---- Graphics output --------------------------------------------------------

enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
    PixelRedGreenBlueReserved8BitPerColor,
    PixelBlueGreenRedReserved8BitPerColor,
    PixelBitMask,
    // The mode has no framebuffer that can be written directly, so FrameBufferBase is of no use
    // with it. PixelBitMask is the one format for which the masks in PixelInformation count.
    PixelBltOnly,
};

// Each mask marks a colour's bits within one pixel. A red mask of 0x00FF0000 means 8 bits starting
// at bit 16: the lowest set bit gives the position and the number of set bits the width.
struct EFI_PIXEL_BITMASK {
    UINT32 RedMask;
    UINT32 GreenMask;
    UINT32 BlueMask;
    UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    UINT32 Version;
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    // The row length in memory, which may be more than the visible width. With 1366 visible and
    // 1376 stored pixels of 4 bytes, the next row starts 5504 bytes on, not 5464.
    UINT32 PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    // A count, so valid mode numbers run from 0 to MaxMode - 1.
    UINT32 MaxMode;
    UINT32 Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
    UINTN SizeOfInfo;
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    // Allocates *info from pool memory; the caller frees it.
    EFI_STATUS(EFIAPI* QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 mode_number, UINTN* size_of_info,
                                  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
    // Changes the contents behind Mode, including the framebuffer's address and size, so values
    // read before the call may no longer apply afterwards.
    EFI_STATUS(EFIAPI* SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 mode_number);
    void* Blt;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16);

// ---- PCI I/O ----------------------------------------------------------------

enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
    // The value is the power of two of the item size: EfiPciIoWidthUint16 is 1, so 1 << 1 = 2
    // bytes. Two items of EfiPciIoWidthUint32 therefore move 8 bytes, and the buffer must have
    // room for them.
    EfiPciIoWidthUint8,
    EfiPciIoWidthUint16,
    EfiPciIoWidthUint32,
    EfiPciIoWidthUint64,
};

// Declared ahead because the function type below takes a pointer to it, while the full structure
// contains members of that function type.
struct EFI_PCI_IO_PROTOCOL;

// A configuration-space access of count items of the width from offset.
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                                       UINT32 offset, UINTN count, void* buffer);

// Stands in for the memory and I/O accessors, which the stub does not call. It has the same 8
// bytes as the configuration pair below, which keeps Pci at 8 + 8 + 8 = 24.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
    void* Read;
    void* Write;
};

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
    void* PollMem;
    void* PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    void* CopyMem;
    void* Map;
    void* Unmap;
    void* AllocateBuffer;
    void* FreeBuffer;
    void* Flush;
    EFI_STATUS(EFIAPI* GetLocation)(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device,
                                    UINTN* function);
    void* Attributes;
    void* GetBarAttributes;
    void* SetBarAttributes;
    UINT64 RomSize;
    void* RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Read) == 24);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Write) == 28);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
// RomSize is 8 bytes wide, which puts this pointer at 80. It ends at 84, and the structure's
// 8-byte alignment adds the last 4 bytes to make 88.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 80);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88);

// ---- Memory attributes ------------------------------------------------------

constexpr UINT64 EFI_MEMORY_XP = 0x4000;   // not executable
constexpr UINT64 EFI_MEMORY_RO = 0x20000;  // read-only

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    EFI_STATUS(EFIAPI* GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                            UINT64 length, UINT64* attributes);
    // Adds the given attributes to the range and leaves others as they are; it does not replace
    // the whole set. Making read-only memory writable therefore takes ClearMemoryAttributes.
    EFI_STATUS(EFIAPI* SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                            UINT64 length, UINT64 attributes);
    // Removes the attributes named. Clearing EFI_MEMORY_RO | EFI_MEMORY_XP, 0x24000, makes a range
    // both writable and executable. The base and length have to be multiples of the 4096-byte
    // page.
    EFI_STATUS(EFIAPI* ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                              UINT64 length, UINT64 attributes);
};
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == 8);
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 12);
