/*
 * Builds the list of volumes the user can pick. list_volume_mounts reads /proc/self/mountinfo,
 * matches each mount whose source is under /dev/ to a local block device by device number or by
 * path, and keeps one mount per device. describe_volume then fills a VolumeInfo from the device's
 * udev record, its first bytes, its sysfs size and the disks beneath it. volume_fs_type names the
 * file system from the kernel's name, the boot-sector probe and udev, in that order. Every call of
 * list_volumes, find_volume or list_local_drive_letters rereads the whole system through the
 * SystemRoot it is given.
 */
#include "platform/volumes.h"

#include <algorithm>
#include <map>
#include <span>

#include "disk/file_device.h"
#include "partitions/boot_sector_probe.h"
#include "records/ascii_text.h"
#include "records/utf8.h"
#include "records/field_reader.h"

namespace bcx {


namespace {

// Enough for a boot sector and the ext superblock 1024 bytes in; one page of the device.
constexpr size_t kHeadBytes = 4096;
// The ext superblock starts this far into the device; probe_head and label_from_head both count
// the superblock's fields from here.
constexpr size_t kExtSuperblockOffset = 1024;

// The reason given for every FAT, exFAT and ext volume; NTFS gets none.
constexpr std::string_view kQuickScanReason =
    "Supports quick deleted-directory-entry scanning; use signature scan for fragmented files";
constexpr std::string_view kNoParserReason = "No recovery parser can confirm deleted state yet";

// A FAT name that says which FAT it is.
bool is_sized_fat_name(std::string_view name) {
    // Case-insensitive, so a lowercase version string from udev is accepted as well.
    const std::string up = ascii_upper(name);
    return up == "FAT12" || up == "FAT16" || up == "FAT32";
}

// FUSE block mounts report "fuseblk", or "fuseblk." followed by a subtype that volume_fs_type
// reads.
bool is_fuseblk(std::string_view kernel_fs) { return kernel_fs == "fuseblk" || kernel_fs.starts_with("fuseblk."); }

bool is_kernel_fat(std::string_view kernel_fs) {
    return kernel_fs == "vfat" || kernel_fs == "msdos" || kernel_fs == "fat";
}

// A label as the user sees it: nothing when empty or not valid text.
std::optional<std::string> usable_label(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    // Trailing blanks and NULs are stripped before the test, so a field of nothing but padding
    // gives no label.
    if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
    return text;
}

// A fixed-size, NUL- or blank-padded text field of an on-disk structure.
std::optional<std::string> label_field(FieldReader& f, size_t off, size_t len, std::string_view field) {
    const auto bytes = f.bytes(off, len, field);
    // Any failure the reader records while reading the field means no label.
    if (!f.ok()) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Bytes after the first NUL are dropped, so only the text before the padding counts.
    if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return usable_label(std::move(text));
}

// The label a FAT boot sector or an ext superblock carries. NTFS and exFAT keep theirs in files.
std::optional<std::string> label_from_head(std::span<const uint8_t> head, std::string_view fs_type) {
    FieldReader f{ByteReader(head)};
    if (fs_type.starts_with("ext")) {
        // Without the ext magic there is no superblock to take a name from.
        if (f.le16(kExtSuperblockOffset + 0x38, "ext magic") != 0xEF53) return std::nullopt;
        return label_field(f, kExtSuperblockOffset + 0x78, 16, "ext volume name");
    }
    // The extended boot signature 0x29 says the label field is there.
    std::optional<std::string> label;
    // The extended boot record sits at 0x42 on FAT32 but at 0x26 on FAT12 and FAT16, so the label
    // offset depends on the FAT size. A plain "FAT" matches neither branch and gets no label here.
    if (fs_type == "FAT32" && f.u8(0x42, "extended boot signature") == 0x29)
        label = label_field(f, 0x47, 11, "volume label");
    else if ((fs_type == "FAT16" || fs_type == "FAT12") && f.u8(0x26, "extended boot signature") == 0x29)
        label = label_field(f, 0x2B, 11, "volume label");
    // Checked after both branches, so this placeholder is dropped for either FAT layout.
    if (label == "NO NAME") return std::nullopt;  // what formatters write when there is none
    return label;
}

std::optional<std::vector<uint8_t>> read_device_head(const SystemRoot& root, const std::string& id) {
    auto device = open_file_device(root.path(id));
    if (!device) return std::nullopt;
    size_t len = kHeadBytes;
    // A device smaller than a page is read whole; for example, a 2048-byte device gives a
    // 2048-byte head. When the size is unknown, the full 4096 bytes are tried and any failed read
    // gives nothing.
    if (auto size = (*device)->size_bytes()) len = static_cast<size_t>(std::min<uint64_t>(*size, kHeadBytes));
    std::vector<uint8_t> head(len);
    if (!(*device)->read_exact(0, head)) return std::nullopt;
    return head;
}

std::optional<BootSectorProbe> probe_head(std::span<const uint8_t> head) {
    if (auto found = detect_boot_sector_fs(head)) return found;
    // The ext superblock is tried only after no boot-sector file system is found, and only when
    // the head reaches past its offset.
    if (head.size() > kExtSuperblockOffset) return detect_ext_superblock(head.subspan(kExtSuperblockOffset));
    return std::nullopt;
}

// Used by volume_fs_type for fuseblk mounts: the udev type is mapped to the same names the kernel
// names map to, and a FAT is sized from ID_FS_VERSION.
std::string fs_name_from_udev(std::string_view type, const UdevProperties& udev) {
    if (type == "ntfs" || type == "ntfs3") return "NTFS";
    if (type == "exfat") return "exFAT";
    if (type == "vfat" || type == "msdos") {
        auto version = udev.get("ID_FS_VERSION");
        if (version && is_sized_fat_name(*version)) return ascii_upper(*version);
        return "FAT";
    }
    return std::string(type);
}

// A mount whose root is "/" is the whole file system rather than a bind mount of a folder in it,
// so it wins; next the shorter mount point wins. Ties return false, so the mount already kept
// stays.
bool better_mount(const MountEntry& a, const MountEntry& b) {
    const bool a_whole = a.root == "/";
    const bool b_whole = b.root == "/";
    if (a_whole != b_whole) return a_whole;
    return a.mount_point.size() < b.mount_point.size();
}

// The device a mount's source names: by the device number the kernel gives the file system, else
// (btrfs, FUSE: an anonymous number) by the source path.
std::optional<BlockDeviceNode> device_of_mount(const SystemRoot& root, const MountEntry& m,
                                               const std::map<std::pair<uint32_t, uint32_t>, BlockDeviceNode>& by_number) {
    // Major 0 is an anonymous number that no block device has, so the lookup is skipped.
    if (m.major != 0) {
        if (auto it = by_number.find({m.major, m.minor}); it != by_number.end()) return it->second;
    }
    // When the source is itself a device node, its number alone decides; a number missing from the
    // map gives nothing, with no fallback to the path.
    if (auto number = root.block_device_number(m.source)) {
        if (auto it = by_number.find(*number); it != by_number.end()) return it->second;
        return std::nullopt;
    }
    // Otherwise the source's links are followed, and the target must be under /dev/; its last
    // component is taken as the kernel name.
    auto resolved = root.canonical(m.source);
    if (!resolved || !resolved->starts_with("/dev/")) return std::nullopt;
    std::string_view name = *resolved;
    name = name.substr(name.rfind('/') + 1);
    return find_block_device(root, name);
}

// The path the volume is opened by: the mount's source when it names this device, else the
// kernel's node ("/dev/root" does not exist on most systems).
std::string volume_id(const SystemRoot& root, const MountEntry& m, const BlockDeviceNode& node) {
    // A source that is the node of a different device, or that does not exist, gives way to /dev/
    // plus the kernel name.
    if (auto number = root.block_device_number(m.source)) {
        if (number->first == node.major && number->second == node.minor) return m.source;
    } else if (root.exists(m.source)) {
        return m.source;
    }
    return "/dev/" + node.name;
}

// What describe_volume copies into VolumeInfo about the hardware; the defaults stand when no disk
// underneath can be found.
struct Medium {
    StorageMediaKind media_kind = StorageMediaKind::Unknown;
    std::optional<bool> trim_enabled;
    std::optional<std::string> bus_type;
    bool removable = false;
};

Medium medium_of(const SystemRoot& root, const BlockDeviceNode& node) {
    Medium medium;
    std::vector<DiskFacts> disks;
    for (const auto& name : underlying_disks(root, node))
        if (auto disk = find_block_device(root, name)) disks.push_back(read_disk_facts(root, *disk));
    if (disks.empty()) return medium;
    if (disks.size() == 1) {
        medium.media_kind = disks[0].media_kind;
        medium.bus_type = disks[0].bus_type;
        medium.removable = disks[0].removable;
    } else {
        // Spread over several disks: only what they all share describes the volume.
        medium.media_kind = disks[0].media_kind;
        // Starts true so that the loop below ANDs it down: one fixed disk makes the whole volume
        // count as fixed.
        medium.removable = true;
        for (const auto& d : disks) {
            // Disks of mixed kinds make the kind Unknown, which also leaves trim unset.
            if (d.media_kind != medium.media_kind) medium.media_kind = StorageMediaKind::Unknown;
            medium.removable = medium.removable && d.removable;
        }
    }
    if (medium.media_kind == StorageMediaKind::Ssd) {
        // A mapped device has its own queue, and it may refuse discards its disks accept (dm-crypt).
        if (!node.is_partition) {
            if (auto discard = root.read_number("/sys/class/block/" + node.name + "/queue/discard_max_bytes"))
                medium.trim_enabled = *discard > 0;
        }
        // Falls back on the single disk's own discard fact; with several disks and no answer of
        // its own, trim stays unknown.
        if (!medium.trim_enabled && disks.size() == 1) medium.trim_enabled = disks[0].discard;
    }
    return medium;
}

VolumeInfo describe_volume(const SystemRoot& root, const VolumeMount& vm) {
    const MountEntry& m = vm.mount;
    const BlockDeviceNode& node = vm.device;
    const UdevProperties udev = read_udev_properties(root, node.major, node.minor);

    VolumeInfo v;
    v.id = volume_id(root, m, node);
    v.mount_point = m.mount_point;

    // FAT needs the probe to tell FAT12, FAT16 and FAT32 apart, and fuseblk hides the file system
    // entirely. FAT and ext labels can also be read from disk.
    const bool needs_probe = is_kernel_fat(m.fs_type) || is_fuseblk(m.fs_type);
    const bool label_from_device = is_kernel_fat(m.fs_type) || m.fs_type.starts_with("ext");
    std::optional<std::vector<uint8_t>> head;
    // The head is read at most once and shared by the probe and the label lookup.
    if (needs_probe || label_from_device) head = read_device_head(root, v.id);
    std::optional<BootSectorProbe> probe;
    if (head && needs_probe) probe = probe_head(*head);
    v.fs_type = volume_fs_type(m.fs_type, probe, udev);

    // udev's escaped label is preferred and decoded, then its plain label; an empty or invalid
    // result leaves the on-disk label as the last try.
    if (auto enc = udev.get("ID_FS_LABEL_ENC"))
        v.label = usable_label(decode_udev_escapes(*enc));
    else if (auto plain = udev.get("ID_FS_LABEL"))
        v.label = usable_label(*plain);
    // Passed the fs_type just worked out, so the FAT size from the probe or from udev picks the
    // label offset.
    if (!v.label && head && label_from_device) v.label = label_from_head(*head, v.fs_type);

    // sysfs counts size in 512-byte units whatever the device's sector size; for example, 60063744
    // units make 30752636928 bytes. A size of zero leaves total_bytes unset.
    if (auto sectors = root.read_number("/sys/class/block/" + node.name + "/size"); sectors && *sectors > 0)
        v.total_bytes = saturating_mul(*sectors, 512);
    v.available_bytes = root.available_bytes(m.mount_point);

    const Medium medium = medium_of(root, node);
    v.media_kind = medium.media_kind;
    v.trim_enabled = medium.trim_enabled;
    v.bus_type = medium.bus_type;
    v.removable = medium.removable;

    // True when any of the device's mounts is "/", even if another mount was chosen to stand for
    // it.
    v.is_system = vm.mounted_at_root;
    v.is_read_only_scan_supported = is_supported_fs_name(v.fs_type);
    v.reason = volume_support_reason(v.fs_type);
    v.read_offset = 0;
    return v;
}

}  // namespace

// File-system names are ASCII wherever they come from (the kernel, udev, our probes).
std::string uppercase_fs_name(std::string_view name) { return ascii_upper(name); }

bool is_supported_fs_name(std::string_view name) {
    static constexpr std::string_view kSupported[] = {"NTFS", "EXT2", "EXT3", "EXT4", "FAT",
                                                      "FAT12", "FAT16", "FAT32", "EXFAT"};
    const std::string up = uppercase_fs_name(name);
    // Compared after uppercasing, so "exFAT" and "ext4" match "EXFAT" and "EXT4".
    return std::find(std::begin(kSupported), std::end(kSupported), up) != std::end(kSupported);
}

std::optional<std::string> volume_support_reason(std::string_view fs_type) {
    const std::string up = uppercase_fs_name(fs_type);
    if (up == "NTFS") return std::nullopt;
    if (up == "FAT" || up == "FAT12" || up == "FAT16" || up == "FAT32" || up == "EXFAT" || up == "EXT2" ||
        up == "EXT3" || up == "EXT4")
        return std::string(kQuickScanReason);
    if (is_supported_fs_name(fs_type)) return std::string(kNoParserReason);
    // The caller's spelling is kept in the message; for example, "btrfs" gives "btrfs file system
    // is not supported yet".
    return std::string(fs_type) + " file system is not supported yet";
}

std::string volume_fs_type(std::string_view kernel_fs, const std::optional<BootSectorProbe>& probe,
                           const UdevProperties& udev) {
    if (kernel_fs == "ntfs" || kernel_fs == "ntfs3") return "NTFS";
    if (kernel_fs == "exfat") return "exFAT";
    if (is_kernel_fat(kernel_fs)) {
        // The kernel mounted it as FAT, so only a FAT answer of the probe is believed.
        if (probe && is_sized_fat_name(probe->fs_name)) return probe->fs_name;
        auto version = udev.get("ID_FS_VERSION");
        if (version && is_sized_fat_name(*version)) return ascii_upper(*version);
        return "FAT";
    }
    if (is_fuseblk(kernel_fs)) {
        // For FUSE the probe's answer is taken whatever file system it names.
        if (probe) return probe->fs_name;
        if (auto type = udev.get("ID_FS_TYPE"); type && !type->empty()) return fs_name_from_udev(*type, udev);
        if (kernel_fs.starts_with("fuseblk.")) {
            // Skips the eight characters of "fuseblk." to reach the subtype.
            std::string_view subtype = kernel_fs.substr(8);
            if (subtype == "ntfs-3g" || subtype == "ntfs" || subtype == "lowntfs-3g") return "NTFS";
            if (subtype == "exfat") return "exFAT";
        }
        return "Unknown";
    }
    return std::string(kernel_fs);
}

bool is_local_disk_drive(const SystemRoot& root, std::string_view kernel_name) {
    // Optical drives, floppies and RAM disks are not disks whose deleted files one would look for.
    static constexpr std::string_view kExcluded[] = {"sr", "fd", "ram", "zram"};
    // A plain prefix test, so any name starting with these letters is excluded, such as "sr0" or
    // "zram1".
    for (std::string_view prefix : kExcluded)
        if (kernel_name.starts_with(prefix)) return false;
    return find_block_device(root, kernel_name).has_value();
}

std::vector<VolumeMount> list_volume_mounts(const SystemRoot& root) {
    std::vector<VolumeMount> out;
    // An unreadable mountinfo, or one over 8 MiB, gives an empty list rather than an error.
    auto text = root.read_file("/proc/self/mountinfo", SystemRoot::kMaxMountInfoBytes);
    if (!text) return out;

    std::map<std::pair<uint32_t, uint32_t>, BlockDeviceNode> by_number;
    // Keyed by major:minor; on a duplicate number, emplace keeps the first device.
    for (auto& node : list_block_devices(root)) by_number.emplace(std::pair{node.major, node.minor}, node);

    for (MountEntry& m : parse_mountinfo(*text)) {
        // Mounts with a source outside /dev/, such as proc or tmpfs, are not volumes.
        if (!m.source.starts_with("/dev/")) continue;
        auto node = device_of_mount(root, m, by_number);
        if (!node || !is_local_disk_drive(root, node->name)) continue;
        const bool at_root = m.mount_point == "/";
        // One entry per device name; a later mount of the same device only updates the entry
        // already kept.
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const VolumeMount& v) { return v.device.name == node->name; });
        if (it == out.end()) {
            out.push_back(VolumeMount{std::move(*node), std::move(m), at_root});
            continue;
        }
        it->mounted_at_root = it->mounted_at_root || at_root;
        // The mount is replaced only when it is strictly better, so among equals the earlier mount
        // in mountinfo stays.
        if (better_mount(m, it->mount)) it->mount = std::move(m);
    }
    // Bytewise string order of mount points; stable, so the order of first appearance breaks any
    // ties.
    std::stable_sort(out.begin(), out.end(), [](const VolumeMount& a, const VolumeMount& b) {
        return a.mount.mount_point < b.mount.mount_point;
    });
    return out;
}

Result<std::vector<VolumeInfo>, CoreError> list_volumes(const SystemRoot& root) {
    std::vector<VolumeInfo> volumes;
    for (const auto& vm : list_volume_mounts(root)) volumes.push_back(describe_volume(root, vm));
    return volumes;
}

Result<VolumeInfo, CoreError> find_volume(std::string_view selector, const SystemRoot& root) {
    // list_volumes has no error path, so this only passes its result along.
    BCX_TRY(auto volumes, list_volumes(root));
    for (auto& v : volumes)
        if (v.id == selector || v.mount_point == selector) return std::move(v);
    return err(CoreError::volume_not_found(std::string(selector)));
}

std::vector<std::string> list_local_drive_letters(const SystemRoot& root) {
    std::vector<std::string> points;
    // Comes from the same list_volume_mounts as list_volumes, so the order matches it.
    for (auto& vm : list_volume_mounts(root)) points.push_back(std::move(vm.mount.mount_point));
    return points;
}

}  // namespace bcx
