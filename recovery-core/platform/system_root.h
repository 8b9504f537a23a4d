// The one door to the running system's state: /proc, /sys, /run/udev and /dev, all read below a
// configurable root directory so that tests can hand in a fake tree. Nothing here writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bcx {

class SystemRoot {
public:
    // Large enough for any sysfs attribute or udev record; larger files are not ours to read.
    static constexpr size_t kMaxSmallFileBytes = 64 * 1024;
    // A system with thousands of mounts (containers) still fits.
    static constexpr size_t kMaxMountInfoBytes = 8 * 1024 * 1024;
    static constexpr size_t kMaxDirEntries = 4096;

    SystemRoot() : SystemRoot("/") {}
    explicit SystemRoot(std::string root_dir);

    const std::string& root_dir() const { return m_root; }

    // The host path of an absolute system path: "/sys/block" below root "/tmp/x" is "/tmp/x/sys/block".
    std::string path(std::string_view system_path) const;

    // A whole regular file of at most max_bytes; nothing when it cannot be opened, is not a regular
    // file, or is larger.
    std::optional<std::string> read_file(std::string_view system_path, size_t max_bytes = kMaxSmallFileBytes) const;
    // A sysfs attribute: the file's text without surrounding white space; nothing when unreadable.
    std::optional<std::string> read_attribute(std::string_view system_path) const;
    // A sysfs attribute holding one unsigned decimal number.
    std::optional<uint64_t> read_number(std::string_view system_path) const;

    bool exists(std::string_view system_path) const;
    // major:minor when the path (after links) is a block-device node.
    std::optional<std::pair<uint32_t, uint32_t>> block_device_number(std::string_view system_path) const;
    // Names in a directory, sorted, without "." and ".."; at most kMaxDirEntries.
    std::vector<std::string> list_dir(std::string_view system_path) const;
    // The system path with every symbolic link resolved; nothing when it does not exist or leads
    // outside the root.
    std::optional<std::string> canonical(std::string_view system_path) const;

    // Bytes of the file system at a mount point available to this user (not all free bytes).
    std::optional<uint64_t> available_bytes(std::string_view mount_point) const;

private:
    std::string m_root;  // without a trailing slash; empty for "/"
};

// The key=value properties ("E:" lines) of a udev database record.
struct UdevProperties {
    std::vector<std::pair<std::string, std::string>> entries;

    std::optional<std::string> get(std::string_view key) const;
};

// The udev record of block device major:minor; empty when udev keeps none (no udevd running).
UdevProperties read_udev_properties(const SystemRoot& root, uint32_t major, uint32_t minor);

// udev's "\x20"-style escapes of the *_ENC properties, decoded.
std::string decode_udev_escapes(std::string_view text);

}  // namespace bcx
