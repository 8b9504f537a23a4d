// Whether writing through one block device would change another: the same device, a partition of
// it, the disk that holds it, or a device built on one of those (device-mapper or md "slaves", or
// a loop device whose backing file lies on one). Guards every write the program makes (recovered
// files, reports, sessions, snapshots) against landing on the medium being scanned.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bcx {

inline constexpr std::string_view kDefaultSysfsRoot = "/sys";

// `sysfs_root` is where sysfs is mounted ("/sys"; tests hand a fake).
bool devices_overlap(dev_t output_dev, dev_t scanned_dev, const std::string& sysfs_root);

// True when block device `output_dev` stores its bytes in the file (`file_dev`, `file_ino`): a loop
// device backed by it, or a partition, device-mapper or md device built on such a loop device.
bool device_backed_by_file(dev_t output_dev, dev_t file_dev, ino_t file_ino, const std::string& sysfs_root);

// The files whose bytes block device `dev` reads: the backing file of a loop device under it (of
// its disk, or below a device-mapper or md device), also a loop over a file on another loop.
std::vector<struct stat> files_backing_device(dev_t dev, const std::string& sysfs_root);

// The same files as the kernel names them, so that the mount each lies in can be asked for.
std::vector<std::string> paths_backing_device(dev_t dev, const std::string& sysfs_root);

// The device number of a block-device node; nothing for anything else (an image file).
std::optional<dev_t> block_device_number(const std::string& path);

}  // namespace bcx
