// Fake file systems and file providers for the stub's file loading: volumes
// (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, EFI_FILE_PROTOCOL) with files whose
// reads can come short, long, empty or failing; the device-path-from-text
// protocol; and a LoadFile2 provider on a device path. Each is made with
// firmware::add_part and installs itself on a new handle. Roots and files
// left open are problems of the firmware's leak check.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/host/efi/fake_device_paths.h"
#include "tests/host/efi/fake_firmware.h"

namespace fake {

struct fake_file {
    std::vector<uint8_t> bytes;
    uint64_t file_size;  // what GetInfo reports: the bytes' count unless a test changes it
    // A Read delivers at most this many bytes (0: none), and reports
    // over_report bytes more than it delivered.
    uint32_t most_per_read = UINT32_MAX;
    uint32_t over_report = 0;
};

class volume {
public:
    explicit volume(firmware& fw);
    ~volume();
    volume(const volume&) = delete;
    volume& operator=(const volume&) = delete;

    EFI_HANDLE handle() const { return handle_; }
    // Installs the device path that LocateDevicePath matches.
    void set_device_path(path_bytes path);
    // A path relative to the root ("boot\\a.dtb"); Open accepts it with or
    // without a leading '\\'.
    fake_file& add_file(const std::u16string& path, std::vector<uint8_t> bytes);

    // The names that Open was given, as they arrived.
    const std::vector<std::u16string>& opened() const { return opened_; }
    unsigned roots_opened() const { return roots_opened_; }
    // Roots and files not closed.
    unsigned open_count() const;

    struct open_file;

private:
    friend struct file_services;

    firmware& fw_;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol_{};
    EFI_HANDLE handle_;
    path_bytes device_path_;
    std::map<std::u16string, fake_file> files_;
    std::vector<std::unique_ptr<open_file>> open_files_;
    std::vector<std::u16string> opened_;
    unsigned roots_opened_ = 0;
};

class text_to_path {
public:
    explicit text_to_path(firmware& fw);
    ~text_to_path();
    text_to_path(const text_to_path&) = delete;
    text_to_path& operator=(const text_to_path&) = delete;

    // What a text converts to; a text without an entry converts to one File
    // Path node of itself, as firmware does with a plain path.
    void set(const std::u16string& text, path_bytes path) { paths_[text] = std::move(path); }
    void set_null(const std::u16string& text) { nulls_.push_back(text); }
    const std::vector<std::u16string>& converted() const { return converted_; }

private:
    friend struct file_services;

    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol_{};
    std::map<std::u16string, path_bytes> paths_;
    std::vector<std::u16string> nulls_;
    std::vector<std::u16string> converted_;
};

// EFI_LOAD_FILE2_PROTOCOL on a handle whose device path is given.
class load_file2_provider {
public:
    load_file2_provider(firmware& fw, path_bytes device_path, std::vector<uint8_t> bytes);
    ~load_file2_provider();
    load_file2_provider(const load_file2_provider&) = delete;
    load_file2_provider& operator=(const load_file2_provider&) = delete;

    // Faulty answers: the size probe answered with EFI_SUCCESS, or a load
    // that reports this size whatever it delivered (never more than asked).
    bool probe_succeeds = false;
    std::optional<uint32_t> reported_size;

    // The remaining path of each LoadFile call, and its BootPolicy.
    const std::vector<path_bytes>& paths() const { return paths_; }
    const std::vector<uint8_t>& boot_policies() const { return boot_policies_; }

private:
    friend struct file_services;

    EFI_LOAD_FILE2_PROTOCOL protocol_{};
    std::vector<uint8_t> bytes_;
    path_bytes device_path_;
    std::vector<path_bytes> paths_;
    std::vector<uint8_t> boot_policies_;
};

}  // namespace fake
