#include "recover/volume_file_limit.h"

#include <array>
#include <span>

#include "ext/ext_volume.h"
#include "ntfs/boot_sector.h"
#include "partitions/boot_sector_probe.h"
#include "records/byte_reader.h"

namespace bcx {
namespace {

constexpr size_t kBootSectorBytes = 512;
constexpr size_t kExtSuperblockOffset = 1024;
// The boot sector and the whole ext superblock after it.
constexpr size_t kHeadBytes = 2048;

// The cluster (ext: block) size the format's own reader takes from the volume; nothing when that
// reader refuses it. FAT and exFAT files have no holes whatever their clusters: 0 serves.
std::optional<uint64_t> cluster_bytes_of(const BootSectorProbe& probe, std::span<const uint8_t> head) {
    if (is_ntfs_fs_name(probe.fs_name)) {
        auto boot = parse_ntfs_boot_sector(head.first(kBootSectorBytes));
        if (!boot) return std::nullopt;
        return cluster_size_of(*boot);
    }
    if (is_ext_fs_name(probe.fs_name)) {
        auto sb = parse_ext_superblock(ByteReader(head.subspan(kExtSuperblockOffset)));
        if (!sb) return std::nullopt;
        return sb->block_size;
    }
    return 0;
}

}  // namespace

std::optional<VolumeFileLimit> read_volume_file_limit(const ScanSource& source) {
    std::array<uint8_t, kHeadBytes> head{};
    if (!read_at(source, 0, head)) return std::nullopt;
    std::optional<BootSectorProbe> probe = detect_boot_sector_fs(std::span(head).first(kBootSectorBytes));
    if (!probe) probe = detect_ext_superblock(std::span(head).subspan(kExtSuperblockOffset));
    if (probe)
        if (const std::optional<uint64_t> cluster = cluster_bytes_of(*probe, head))
            if (auto limit = file_limit_of_format(probe->fs_name, *cluster)) return limit;
    return file_limit_of_unknown_format(readable_length(source));
}

std::optional<VolumeFileLimit> volume_file_limit_as_opened(const VolumeInfo& volume) {
    auto source = open_volume_source(volume);
    if (!source) return std::nullopt;
    return read_volume_file_limit(*source);
}

}  // namespace bcx
