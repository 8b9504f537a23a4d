// The volumes a user can pick: mounted file systems that live on a local block device, one entry
// per device, with what they hold, how large and full they are, and the medium under them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "partitions/boot_sector_probe.h"
#include "platform/block_devices.h"
#include "platform/mountinfo.h"
#include "platform/system_root.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

// File-system name tests of the volume list (the per-family tests live with the scan sources).
std::string uppercase_fs_name(std::string_view name);
bool is_supported_fs_name(std::string_view name);
// Why a volume cannot be scanned or how it is scanned; nothing for NTFS.
std::optional<std::string> volume_support_reason(std::string_view fs_type);

// The listed volumes, ordered by mount point. Never fails: what cannot be learnt stays absent.
Result<std::vector<VolumeInfo>, CoreError> list_volumes(const SystemRoot& root = SystemRoot());

// The first listed volume whose id or mount point equals the selector byte for byte;
// VolumeNotFound carrying the selector otherwise.
Result<VolumeInfo, CoreError> find_volume(std::string_view selector, const SystemRoot& root = SystemRoot());

// The mount points of the listed volumes, in the same order.
std::vector<std::string> list_local_drive_letters(const SystemRoot& root = SystemRoot());

// True for a block device that holds local data: not an optical drive, floppy or RAM disk.
bool is_local_disk_drive(const SystemRoot& root, std::string_view kernel_name);

// Which mount stands for each listed volume, without looking further: one per local block device,
// the mount of the whole file system before a bind mount of a folder of it, then the shorter path,
// then the earlier mount. Ordered by mount point.
struct VolumeMount {
    BlockDeviceNode device;
    MountEntry mount;
    bool mounted_at_root = false;  // one of the device's mounts is "/"
};
std::vector<VolumeMount> list_volume_mounts(const SystemRoot& root);

// The name the volume list shows for a mounted file system: the kernel's name mapped to ours
// ("ntfs3" -> "NTFS", "exfat" -> "exFAT"); for vfat and fuseblk our own look at the boot sector
// decides, then udev's record, then the FUSE subtype.
std::string volume_fs_type(std::string_view kernel_fs, const std::optional<BootSectorProbe>& probe,
                           const UdevProperties& udev);

}  // namespace bcx
