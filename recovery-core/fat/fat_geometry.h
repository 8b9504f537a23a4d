// FAT12/16/32 and exFAT boot sectors: where the allocation table, the root directory and the
// clusters lie, and the decoding of one allocation-table entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "disk/scan_source.h"
#include "records/byte_reader.h"
#include "records/errors.h"

namespace bcx {

enum class FatType : uint8_t { Fat12, Fat16, Fat32 };

struct FatGeometry {
    uint64_t bytes_per_sector = 0;
    uint64_t sectors_per_cluster = 0;
    uint64_t reserved_sectors = 0;   // sector of the first FAT
    uint64_t sectors_per_fat = 0;
    uint64_t root_dir_sectors = 0;   // fixed root directory of FAT12/16; 0 on FAT32
    uint64_t root_dir_sector = 0;    // first sector of the fixed root directory
    uint64_t first_data_sector = 0;  // sector of cluster 2
    uint32_t root_cluster = 0;       // FAT32 only
    uint32_t cluster_count = 0;      // data clusters: 2 .. cluster_count + 1
    uint64_t total_sectors = 0;      // the file system's own count, from its boot sector
    FatType fat_type = FatType::Fat12;
    // Bytes of the partition (or image, or device) from the boot sector on, when known: a file system
    // counted larger than its partition still ends with it. Set when read from a source.
    uint64_t partition_bytes = UINT64_MAX;

    bool operator==(const FatGeometry&) const = default;

    uint64_t cluster_size() const { return bytes_per_sector * sectors_per_cluster; }
    // The bytes the file system counts, whatever its partition holds.
    uint64_t file_system_bytes() const { return saturating_mul(total_sectors, bytes_per_sector); }
    uint64_t fat_offset() const { return saturating_mul(reserved_sectors, bytes_per_sector); }
    uint64_t data_offset() const { return saturating_mul(first_data_sector, bytes_per_sector); }
    // Byte offset of cluster n; nothing for the reserved numbers 0 and 1.
    std::optional<uint64_t> cluster_offset(uint64_t cluster) const;
    // Offset of cluster n's entry inside the FAT.
    uint64_t entry_offset(uint64_t cluster) const;
    // The highest cluster a run may reach: the file system's last, or the last one wholly inside the
    // partition when that ends first (1 when none is).
    uint64_t last_cluster_inside() const;
    // True when the partition ends before the file system's last cluster does.
    bool cut_by_partition() const { return last_cluster_inside() < uint64_t{cluster_count} + 1; }
};

struct ExFatGeometry {
    uint64_t bytes_per_sector = 0;
    uint64_t sectors_per_cluster = 0;
    uint64_t cluster_size = 0;
    uint64_t fat_offset = 0;           // sectors
    uint64_t cluster_heap_offset = 0;  // sectors; cluster 2 starts here
    uint32_t cluster_count = 0;
    uint32_t root_cluster = 2;
    uint64_t volume_length = 0;  // sectors, the file system's own count (VolumeLength)
    // As FatGeometry's: the partition's bytes from the boot sector on, when known.
    uint64_t partition_bytes = UINT64_MAX;

    bool operator==(const ExFatGeometry&) const = default;

    uint64_t fat_byte_offset() const { return saturating_mul(fat_offset, bytes_per_sector); }
    // The bytes the file system counts, whatever its partition holds.
    uint64_t file_system_bytes() const { return saturating_mul(volume_length, bytes_per_sector); }
    uint64_t heap_byte_offset() const { return saturating_mul(cluster_heap_offset, bytes_per_sector); }
    std::optional<uint64_t> cluster_offset(uint64_t cluster) const;
    // Highest valid cluster number (cluster_count + 1), widened so it cannot wrap.
    uint64_t last_cluster() const { return uint64_t{cluster_count} + 1; }
    // As FatGeometry's: the highest cluster a run may reach, inside the heap and the partition.
    uint64_t last_cluster_inside() const;
    bool cut_by_partition() const { return last_cluster_inside() < last_cluster(); }
};

// The bytes are the first 512 bytes of the volume (more are ignored, fewer are refused).
Result<FatGeometry, CoreError> parse_fat_boot_sector_bytes(ByteReader boot);
Result<ExFatGeometry, CoreError> parse_exfat_boot_sector_bytes(ByteReader boot);

// Read the boot sector at volume offset 0 and parse it, with the partition's bytes (readable_length).
// A failed read is returned as it is.
Result<FatGeometry, CoreError> parse_fat_boot_sector(const ScanSource& source);
Result<ExFatGeometry, CoreError> parse_exfat_boot_sector(const ScanSource& source);

// The value of cluster n's entry in a FAT held in memory; nothing when the entry does not lie
// wholly inside `fat`.
std::optional<uint32_t> read_fat_entry(std::span<const uint8_t> fat, FatType type, uint32_t cluster);

// Decodes the entry whose bytes start at `offset` in `fat` (cluster parity matters on FAT12).
std::optional<uint32_t> decode_fat_entry_at(std::span<const uint8_t> fat, size_t offset, FatType type, bool odd_cluster);

// Width of one entry in bytes as stored (FAT12 entries straddle two bytes).
inline uint64_t fat_entry_read_width(FatType type) { return type == FatType::Fat32 ? 4 : 2; }

// First value that marks the end of a chain.
uint32_t fat_end_of_chain(FatType type);

}  // namespace bcx
