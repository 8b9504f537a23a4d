/*
 * Works out the bytes a volume's file system says it spans, from the boot sector or ext superblock
 * that the type name selects, and compares them with what the source can read. An unknown type, or
 * a header that cannot be read or parsed, gives nothing, and then no warning is given either.
 */
#include "scanner/file_system_size.h"

#include <array>

#include "ext/ext_volume.h"
#include "fat/fat_geometry.h"
#include "ntfs/boot_sector.h"
#include "records/scan_warnings.h"

namespace bcx {

namespace {

std::optional<uint64_t> ntfs_bytes(const ScanSource& source) {
    std::array<uint8_t, 512> sector{};
    // The NTFS boot sector is the volume's first 512 bytes; a short or failed read gives nothing.
    if (!read_at(source, 0, sector).ok()) return std::nullopt;
    auto boot = parse_ntfs_boot_sector(sector);
    if (!boot.ok()) return std::nullopt;
    return saturating_mul(boot->total_sectors, boot->bytes_per_sector);
}

template <class Parsed>
std::optional<uint64_t> parsed_bytes(const Parsed& parsed) {
    if (!parsed.ok()) return std::nullopt;
    return parsed->file_system_bytes();
}

}  // namespace

std::optional<uint64_t> file_system_bytes(const ScanSource& source, std::string_view fs_type) {
    if (is_ntfs_fs_name(fs_type)) return ntfs_bytes(source);
    if (is_fat_fs_name(fs_type)) return parsed_bytes(parse_fat_boot_sector(source));
    if (is_exfat_fs_name(fs_type)) return parsed_bytes(parse_exfat_boot_sector(source));
    if (is_ext_fs_name(fs_type)) {
        auto sb = ext_read_superblock(source);
        if (!sb.ok()) return std::nullopt;
        return saturating_mul(sb->blocks_count, sb->block_size);
    }
    return std::nullopt;
}

std::optional<std::string> file_system_past_source_warning(const ScanSource& source, std::string_view fs_type) {
    const std::optional<uint64_t> held = readable_length(source);
    if (!held) return std::nullopt;
    const std::optional<uint64_t> counted = file_system_bytes(source, fs_type);
    // Equal sizes count as fitting, so a warning comes only when the count is larger, for example
    // 41943040 counted against 31457280 held.
    if (!counted || *counted <= *held) return std::nullopt;
    return file_system_past_source_warning_text(fs_type, *counted, *held);
}

}  // namespace bcx
