/*
 * Turns a disk or image into a list of volumes that can be scanned. list_partition_entries reads
 * the partition table. If the table is empty, it probes the first sector for a file system and
 * takes it as a whole volume. It then sweeps for boot sectors around whatever was listed, and
 * drops the whole volume's own NTFS boot-sector copy at its end. read_device_partitions and
 * read_image_file_partitions differ only in the size limit they pass, the medium that picks the
 * whole-volume wording, and the mounted list. to_volumes then builds each PartitionVolume through
 * partition_volume_info and marks mounted ones.
 */
#include "partitions/partition_listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "disk/scan_source.h"
#include "partitions/boot_sector_probe.h"
#include "partitions/boot_sector_sweep.h"
#include "records/byte_reader.h"

namespace bcx {

namespace {

// Label and reason texts for each PartitionSource. partition_volume_info picks among them, and
// to_volumes replaces them for mounted partitions. Tests compare these strings letter for letter,
// so any change here must be made in the tests too.
constexpr std::string_view kTableLabel = "Unmounted partition";
constexpr std::string_view kTableReason =
    "Partition from the partition table (no drive letter); scanned read-only at the partition offset";
constexpr std::string_view kLostLabel = "Lost partition";
constexpr std::string_view kBackupReason =
    "Primary GPT is damaged; found via the backup partition table and scanned read-only at the partition offset";
constexpr std::string_view kSweepReason =
    "Not in the partition table; found via boot sector sweep and scanned read-only at the partition offset";
constexpr std::string_view kWholeVolumeLabel = "Whole-volume image";
constexpr std::string_view kWholeVolumeReason =
    "The image has no partition table and is a single file system; scanned read-only";
constexpr std::string_view kWholeDiskLabel = "Whole-disk volume";
constexpr std::string_view kWholeDiskReason =
    "The disk has no partition table and is a single file system; scanned read-only";
constexpr std::string_view kMountedLabel = "Mounted partition ({})";
constexpr std::string_view kMountedReason = "This partition is mounted as {}; it can be scanned directly by mount point";

// Scan support depends only on the fs_type text. The tests show that the Unknown placeholder given
// to unnamed entries does not pass.
bool is_supported_fs_type(std::string_view name) {
    return is_ntfs_fs_name(name) || is_fat_fs_name(name) || is_exfat_fs_name(name) || is_ext_fs_name(name);
}

// Keeps the entries' order. Each entry's mount is the first one in mounted with exactly its
// offset, so two mounts at 8 MiB give the first one's name. A mounted entry's label and reason are
// overwritten whatever its source.
std::vector<PartitionVolume> to_volumes(const PhysicalDisk& disk, const std::vector<PartitionEntry>& entries,
                                        PartitionMedium medium, const std::vector<MountedPartition>& mounted) {
    std::vector<PartitionVolume> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) {
        PartitionVolume pv{partition_volume_info(disk, entry, medium), entry.source, std::nullopt, entry.kind};
        const auto mount = std::find_if(mounted.begin(), mounted.end(),
                                        [&](const MountedPartition& m) { return m.offset == entry.offset; });
        if (mount != mounted.end()) {
            pv.mounted_at = mount->mounted_as;
            // fmt::runtime is needed because the format text is a string_view constant, not a
            // literal that can be checked at compile time.
            pv.volume.label = fmt::format(fmt::runtime(kMountedLabel), mount->mounted_as);
            pv.volume.reason = fmt::format(fmt::runtime(kMountedReason), mount->mounted_as);
        }
        out.push_back(std::move(pv));
    }
    return out;
}

// NTFS keeps a copy of its boot sector in the sector after those it counts. Met by the sweep at a
// whole volume's end, the same 512 bytes as the volume's first sector are that copy.
bool is_own_backup_boot_sector(const ByteDevice& device, const PartitionEntry& whole, const PartitionEntry& hit) {
    // The hit must start exactly where the volume ends, and saturating_add keeps an offset plus
    // length near UINT64_MAX from wrapping. For example, an NTFS volume of 8192 sectors at 0 ends
    // at 4 MiB, so only a hit at 4 MiB is compared.
    if (hit.offset != saturating_add(whole.offset, whole.length)) return false;
    std::array<uint8_t, 512> first{};
    std::array<uint8_t, 512> copy{};
    // Both sectors must read in full and match byte for byte. A failed read keeps the hit, and a
    // different NTFS volume starting there (one of 2048 sectors, say) stays listed.
    return device.read_exact(whole.offset, first).ok() && device.read_exact(hit.offset, copy).ok() && first == copy;
}

}  // namespace

std::string disk_display_name(std::string_view id) {
    // Splits on whichever separator comes last, so \\.\PhysicalDrive3 gives PhysicalDrive3. An id
    // with no separator is kept whole, and a trailing separator leaves an empty name.
    const size_t cut = id.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? id : id.substr(cut + 1));
}

std::string partition_mount_point(std::string_view disk_name, uint64_t offset) {
    return fmt::format("{} @ 0x{:X}", disk_name, offset);
}

VolumeInfo partition_volume_info(const PhysicalDisk& disk, const PartitionEntry& entry, PartitionMedium medium) {
    VolumeInfo v;
    v.id = disk.id;
    // Every PartitionSource has a case, so label and reason are always set from the source; only
    // WholeVolume also looks at the medium.
    switch (entry.source) {
        case PartitionSource::Mbr:
        case PartitionSource::Gpt:
            v.label = std::string(kTableLabel);
            v.reason = std::string(kTableReason);
            break;
        case PartitionSource::GptBackup:
            v.label = std::string(kLostLabel);
            v.reason = std::string(kBackupReason);
            break;
        case PartitionSource::BootSectorSweep:
            v.label = std::string(kLostLabel);
            v.reason = std::string(kSweepReason);
            break;
        case PartitionSource::WholeVolume:
            v.label = std::string(medium == PartitionMedium::Image ? kWholeVolumeLabel : kWholeDiskLabel);
            v.reason = std::string(medium == PartitionMedium::Image ? kWholeVolumeReason : kWholeDiskReason);
            break;
    }
    v.mount_point = partition_mount_point(disk_display_name(disk.id), entry.offset);
    // An entry without a file system name is shown as Unknown, and scan support below is judged
    // from that text.
    v.fs_type = entry.fs_type.value_or("Unknown");
    v.total_bytes = entry.length;
    v.media_kind = disk.media_kind;
    // Partitions listed here are never marked as system volumes.
    v.is_system = false;
    v.is_read_only_scan_supported = is_supported_fs_type(v.fs_type);
    v.read_offset = entry.offset;
    v.bus_type = disk.bus_type;
    v.removable = disk.removable;
    return v;
}

std::optional<PhysicalDisk> find_disk_by_id(const std::vector<PhysicalDisk>& disks, std::string_view id) {
    // Returns a copy of the first disk whose id equals id exactly, letter case included. The tests
    // check that /dev/SDC does not find /dev/sdc.
    for (const auto& d : disks)
        if (d.id == id) return d;
    return std::nullopt;
}

std::vector<PartitionEntry> list_partition_entries(const ByteDevice& device, uint64_t limit, const StopFlag& stop) {
    // The table comes first. Only an empty table lets the first sector be probed as a whole
    // volume.
    std::vector<PartitionEntry> entries = read_partition_table(device, limit);
    std::optional<PartitionEntry> whole;
    if (entries.empty()) {
        // A file system from the first sector (a stick formatted without a table) is the whole volume;
        // what lies past its end may still hold a partition the table once listed.
        if (auto probe = probe_boot_sector(device, limit, 0)) {
            // The probed file system's own size is used when it is known and fits within the
            // limit; otherwise the volume runs to the limit. For example, an NTFS volume claiming
            // 8193 sectors on a 4 MiB image is cut to 4 MiB.
            const uint64_t length = probe->size && *probe->size <= limit ? *probe->size : limit;
            // The fields are file system name, offset, length, source and kind; a whole volume has
            // no kind.
            whole = PartitionEntry{probe->fs_name, 0, length, PartitionSource::WholeVolume, std::nullopt};
            entries.push_back(*whole);
        }
    }
    // The sweep passes over every listed entry, the whole volume too: its own backup boot sectors and
    // superblocks inside it are never lost partitions.
    std::vector<PartitionEntry> swept = sweep_boot_sectors(device, limit, entries, stop);
    // Only a whole volume has its own backup to drop. With a table, whole is empty and every sweep
    // hit is kept.
    if (whole) std::erase_if(swept, [&](const PartitionEntry& e) { return is_own_backup_boot_sector(device, *whole, e); });
    // Sweep hits follow the table entries or the whole volume, in the order the sweep returned
    // them.
    entries.insert(entries.end(), swept.begin(), swept.end());
    return entries;
}

std::vector<PartitionVolume> read_device_partitions(const ByteDevice& device, const PhysicalDisk& disk,
                                                    const std::vector<MountedPartition>& mounted,
                                                    const StopFlag& stop) {
    // Uses the disk's size first, then the device's, then UINT64_MAX, which list_partition_entries
    // reads as an unknown end.
    const uint64_t limit = disk.size_bytes.value_or(device.size_bytes().value_or(UINT64_MAX));
    return to_volumes(disk, list_partition_entries(device, limit, stop), PartitionMedium::Disk, mounted);
}

std::vector<PartitionVolume> read_image_file_partitions(const ByteDevice& file, const PhysicalDisk& image_disk,
                                                        const StopFlag& stop) {
    // An unknown image size becomes 0. The tests show an empty listing in that case, even when a
    // file system is present.
    const uint64_t limit = image_disk.size_bytes.value_or(0);
    // Images are never matched against mounted partitions.
    return to_volumes(image_disk, list_partition_entries(file, limit, stop), PartitionMedium::Image, {});
}

PhysicalDisk image_as_disk(const std::string& path, std::optional<uint64_t> size_bytes) {
    PhysicalDisk disk;
    disk.id = path;
    disk.size_bytes = size_bytes;
    // Only id, size and media kind are set; bus type and the other disk fields keep their
    // defaults, so image volumes show no bus type.
    disk.media_kind = StorageMediaKind::Unknown;
    return disk;
}

}  // namespace bcx
