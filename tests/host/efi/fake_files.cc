/*
 * Serves the file calls of the fake firmware from memory: opening a volume, then opening, reading,
 * querying and closing files, converting text to device paths, and LoadFile2. A test builds the
 * parts, whose constructors install protocols on new handles. A call that carries a self pointer
 * is led back to its part by comparing addresses in file-wide registries, which constructors fill
 * and destructors clear. Opening a volume yields a root record, and files can be opened only
 * through an open root. Wrong use is reported as a problem, while the calls and their arguments
 * are kept for tests to inspect.
 */
#include "tests/host/efi/fake_files.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "efi/guids.h"
#include "tests/host/efi/fake_service.h"

namespace fake {

// The address of protocol is what the stub holds, and open_file_of finds the record by it. The
// file pointer leads into the volume's map, whose entries keep their addresses when others are
// added.
struct volume::open_file {
    EFI_FILE_PROTOCOL protocol;
    fake_file* file;   // null for the root
    std::u16string name;  // the file's own name, for GetInfo
    uint64_t position;
    // Closing only sets this flag. The record stays in the list, so a second Close or a Read after
    // Close is recognised and reported.
    bool closed;
};

namespace {

// Copies up to the NUL and leaves it out. The text must not be null, which callers check first.
std::u16string units_of(const CHAR16* text)
{
    std::u16string s;
    for (; *text != 0; ++text)
        s.push_back(*text);
    return s;
}

template <typename T>
void forget(std::vector<T*>& registry, T* item)
{
    registry.erase(std::remove(registry.begin(), registry.end(), item), registry.end());
}

// The parts are not owned here. Each one enters itself when built and has to leave when destroyed,
// or a lookup would follow a dead pointer.
std::vector<volume*> volumes;
std::vector<load_file2_provider*> providers;
text_to_path* the_text_to_path = nullptr;  // its service has no self argument

}  // namespace

// The service entry points of the file parts.
struct file_services : service_entry {
    static volume* volume_of(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self)
    {
        for (volume* v : volumes)
            if (&v->protocol_ == self)
                return v;
        return nullptr;
    }

    // Closed records are found as well, so callers must test closed themselves. The owner is set
    // only when a record is found.
    static volume::open_file* open_file_of(EFI_FILE_PROTOCOL* self, volume** owner)
    {
        for (volume* v : volumes)
            for (const auto& f : v->open_files_)
                if (&f->protocol == self) {
                    *owner = v;
                    return f.get();
                }
        return nullptr;
    }

    // An open file (not a root) of some volume, else a problem.
    static volume::open_file* file_for(firmware& fw, EFI_FILE_PROTOCOL* self, const char* service)
    {
        volume* v;
        volume::open_file* f = open_file_of(self, &v);
        // Roots have no file behind them, so Read and GetInfo on a root are refused here.
        if (f == nullptr || f->closed || f->file == nullptr) {
            fw.report(std::string(service) + " on something that is no open file");
            return nullptr;
        }
        return f;
    }

    static EFI_FILE_PROTOCOL* open(volume& v, fake_file* file, std::u16string name)
    {
        // make_unique zeroes the record, so the protocol functions not set below stay null. The
        // record's address also survives growth of the list, which matters because the stub keeps
        // it.
        auto f = std::make_unique<volume::open_file>();
        f->protocol.Revision = 0x00010000;
        f->protocol.Open = Open;
        f->protocol.Close = Close;
        f->protocol.Read = Read;
        f->protocol.GetInfo = GetInfo;
        f->file = file;
        f->name = std::move(name);
        f->position = 0;
        f->closed = false;
        v.open_files_.push_back(std::move(f));
        return &v.open_files_.back()->protocol;
    }

    static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root)
    {
        return serve(service::OpenVolume, args_of(self, root), [&](firmware& fw) {
            volume* v = volume_of(self);
            if (v == nullptr || root == nullptr) {
                fw.report("OpenVolume without a volume or an output");
                return EFI_INVALID_PARAMETER;
            }
            // Counts every root ever opened, whereas open_count drops again when one is closed.
            ++v->roots_opened_;
            *root = open(*v, nullptr, u"");
            return EFI_SUCCESS;
        });
    }

    static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, CHAR16* name, UINT64 mode,
                                  UINT64 attributes)
    {
        volume* v = nullptr;
        volume::open_file* root = open_file_of(self, &v);
        // Noted outside the served part, so opened() also holds names whose Open is then refused,
        // such as one on a closed root or of a missing file.
        if (root != nullptr && name != nullptr)
            v->opened_.push_back(units_of(name));
        return serve(service::Open, args_of(self, out, name, mode, attributes), [&](firmware& fw) {
            if (root == nullptr || root->closed || root->file != nullptr || out == nullptr || name == nullptr) {
                fw.report("Open on something that is no open root, or without a name or an output");
                return EFI_INVALID_PARAMETER;
            }
            // A mode other than read-only is reported, but the open still goes ahead.
            if (mode != EFI_FILE_MODE_READ || attributes != 0)
                fw.report("Open with mode " + std::to_string(mode) + " and attributes " +
                                std::to_string(attributes) + ": not read-only");
            std::u16string path = units_of(name);
            // Only one leading backslash is dropped: "\\boot\\a.dtb" finds the file added as
            // "boot\\a.dtb". The rest must match exactly, case included.
            if (!path.empty() && path[0] == u'\\')
                path.erase(0, 1);
            auto it = v->files_.find(path);
            if (it == v->files_.end())
                return EFI_NOT_FOUND;
            // GetInfo reports only the last component: in "boot\\a.dtb" the backslash is at 4, so
            // the name is what starts at 5, "a.dtb".
            const size_t slash = path.rfind(u'\\');
            *out = open(*v, &it->second, slash == std::u16string::npos ? path : path.substr(slash + 1));
            return EFI_SUCCESS;
        });
    }

    static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL* self)
    {
        return serve(service::Close, args_of(self), [&](firmware& fw) {
            volume* v;
            volume::open_file* f = open_file_of(self, &v);
            if (f == nullptr || f->closed) {
                fw.report("Close of something that is not open");
                return EFI_INVALID_PARAMETER;
            }
            f->closed = true;
            return EFI_SUCCESS;
        });
    }

    static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer)
    {
        return serve(service::Read, args_of(self, size, buffer), [&](firmware& fw) {
            volume::open_file* f = file_for(fw, self, "Read");
            if (f == nullptr || size == nullptr || (*size != 0 && buffer == nullptr))
                return EFI_INVALID_PARAMETER;
            const fake_file& file = *f->file;
            const uint64_t left = f->position < file.bytes.size() ? file.bytes.size() - f->position : 0;
            // The smallest of the request, the rest of the file and the file's limit wins. With 10
            // bytes, position 8 and a request of 4, 2 bytes are delivered; at the end, or with a
            // limit of 0, it is a successful read of none.
            const UINTN delivered = UINTN(std::min<uint64_t>({*size, left, file.most_per_read}));
            std::memcpy(buffer, file.bytes.data() + f->position, delivered);
            // The position moves by what was really copied; over_report falsifies only the size
            // told to the caller.
            f->position += delivered;
            *size = delivered + file.over_report;
            return EFI_SUCCESS;
        });
    }

    static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size, void* buffer)
    {
        return serve(service::GetInfo, args_of(self, type, size, buffer), [&](firmware& fw) {
            volume::open_file* f = file_for(fw, self, "GetInfo");
            if (f == nullptr || type == nullptr || size == nullptr)
                return EFI_INVALID_PARAMETER;
            if (std::memcmp(type, &EFI_FILE_INFO_ID, sizeof *type) != 0)
                return EFI_UNSUPPORTED;
            // The name is stored behind the fixed fields with its NUL: "a.dtb" takes 6 units, 12
            // bytes past the offset of FileName.
            const UINTN needed = UINTN(offsetof(EFI_FILE_INFO, FileName) + (f->name.size() + 1) * sizeof(CHAR16));
            // A caller can probe with no buffer or a small one, learn the size from this answer
            // and call again.
            if (*size < needed || buffer == nullptr) {
                *size = needed;
                return EFI_BUFFER_TOO_SMALL;
            }
            // The zeroes also supply the name's NUL, because the copy below leaves it out.
            std::memset(buffer, 0, needed);
            auto* info = static_cast<EFI_FILE_INFO*>(buffer);
            info->Size = needed;
            info->FileSize = f->file->file_size;
            // Rounded up to whole blocks of 512: 513 becomes 1024, while 512 and 0 stay as they
            // are.
            info->PhysicalSize = (f->file->file_size + 511) & ~uint64_t(511);
            std::memcpy(info->FileName, f->name.data(), f->name.size() * sizeof(CHAR16));
            *size = needed;
            return EFI_SUCCESS;
        });
    }

    static EFI_DEVICE_PATH_PROTOCOL* EFIAPI ConvertTextToDevicePath(const CHAR16* text)
    {
        // The service returns a pointer and no status, so the codes inside the lambda do not reach
        // the stub. A failure shows as the null set here.
        void* path = nullptr;
        serve(service::ConvertTextToDevicePath, args_of(text), [&](firmware& fw) {
            text_to_path* t = the_text_to_path;
            if (t == nullptr || text == nullptr) {
                fw.report("ConvertTextToDevicePath without its protocol or a text");
                return EFI_INVALID_PARAMETER;
            }
            const std::u16string s = units_of(text);
            // Noted before the lookup, so texts that convert to null appear in converted() as
            // well. A text in nulls_ gives null even if it also has a path.
            t->converted_.push_back(s);
            if (std::find(t->nulls_.begin(), t->nulls_.end(), s) != t->nulls_.end())
                return EFI_NOT_FOUND;
            auto it = t->paths_.find(s);
            const path_bytes bytes = it != t->paths_.end() ? it->second : device_path({file_path_node(s)});
            // The stub gets a copy, since the local bytes end with the lambda.
            path = fw.firmware_pool(uint32_t(bytes.size()));
            std::memcpy(path, bytes.data(), bytes.size());
            return EFI_SUCCESS;
        });
        return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
    }

    static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* path,
                                      BOOLEAN boot_policy, UINTN* size, void* buffer)
    {
        return serve(service::LoadFile, args_of(self, path, boot_policy, size, buffer), [&](firmware& fw) {
            auto it = std::find_if(providers.begin(), providers.end(),
                                   [self](load_file2_provider* p) { return &p->protocol_ == self; });
            if (it == providers.end() || path == nullptr || size == nullptr) {
                fw.report("LoadFile without a provider, a path or a size");
                return EFI_INVALID_PARAMETER;
            }
            load_file2_provider& p = **it;
            // Size probes are recorded like loads, so a probe followed by a load leaves two
            // entries. Both lists grow together, and equal indexes belong to the same call.
            p.paths_.push_back(path_at(path));
            p.boot_policies_.push_back(boot_policy);
            const UINTN needed = UINTN(p.bytes_.size());
            // This has to come before the next test, which would answer the same probe with
            // EFI_BUFFER_TOO_SMALL.
            if (buffer == nullptr && p.probe_succeeds) {
                *size = needed;
                return EFI_SUCCESS;
            }
            if (buffer == nullptr || *size < needed) {
                *size = needed;
                return EFI_BUFFER_TOO_SMALL;
            }
            // All bytes are copied even when reported_size is set; that changes only the size
            // given back.
            std::memcpy(buffer, p.bytes_.data(), needed);
            *size = p.reported_size.value_or(needed);
            return EFI_SUCCESS;
        });
    }
};

// ---- Volume -----------------------------------------------------------------

volume::volume(firmware& fw) : fw_(fw), handle_(fw.add_handle())
{
    protocol_.Revision = 0x00010000;
    protocol_.OpenVolume = file_services::OpenVolume;
    fw.install_protocol(handle_, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &protocol_);
    volumes.push_back(this);
    // The check captures this volume, so the volume must still exist whenever the firmware runs
    // its leak checks.
    fw.add_leak_check([this] {
        if (unsigned n = open_count())
            fw_.report(std::to_string(n) + " roots or files of a volume were not closed");
    });
}

volume::~volume() { forget(volumes, this); }

void volume::set_device_path(path_bytes path)
{
    if (!device_path_.empty())
        std::abort();  // the handle holds the first path's bytes
    device_path_ = std::move(path);
    // The handle gets the address of the member's bytes, not of the argument's, so they must stay
    // in place while it is installed.
    fw_.install_protocol(handle_, EFI_DEVICE_PATH_PROTOCOL_GUID, device_path_.data());
}

fake_file& volume::add_file(const std::u16string& path, std::vector<uint8_t> bytes)
{
    // Adding a path again replaces its bytes and size but keeps the read limits set on it. The
    // returned reference stays valid as more files are added.
    fake_file& f = files_[path];
    // The size must be taken before the move leaves the argument without its bytes.
    f.file_size = bytes.size();
    f.bytes = std::move(bytes);
    return f;
}

unsigned volume::open_count() const
{
    return unsigned(std::count_if(open_files_.begin(), open_files_.end(), [](const auto& f) { return !f->closed; }));
}

// ---- Device path from text --------------------------------------------------

text_to_path::text_to_path(firmware& fw)
{
    // Two converters at once could not be told apart, so a second one stops the test program.
    if (the_text_to_path != nullptr)
        std::abort();
    the_text_to_path = this;
    protocol_.ConvertTextToDevicePath = file_services::ConvertTextToDevicePath;
    fw.install_protocol(fw.add_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &protocol_);
}

// Clears the slot, so that a later test can build its own converter.
text_to_path::~text_to_path() { the_text_to_path = nullptr; }

// ---- LoadFile2 --------------------------------------------------------------

load_file2_provider::load_file2_provider(firmware& fw, path_bytes device_path, std::vector<uint8_t> bytes)
    : bytes_(std::move(bytes)), device_path_(std::move(device_path))
{
    protocol_.LoadFile = file_services::LoadFile;
    EFI_HANDLE handle = fw.add_handle();
    fw.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &protocol_);
    // The handle refers to the bytes in the member device_path_, so the provider has to live as
    // long as the handle is searched.
    fw.install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, device_path_.data());
    providers.push_back(this);
}

load_file2_provider::~load_file2_provider() { forget(providers, this); }

}  // namespace fake
