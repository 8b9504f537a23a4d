/*
 * Parses FAT12/16/32 and exFAT boot sectors into geometry records and decodes single FAT entries
 * from an in-memory table. The source-based parsers read the first 512 bytes at offset 0 and hand
 * them to the byte parsers. Only they fill partition_bytes from readable_length. The byte parsers
 * validate the fields, derive region offsets and pick the FAT width from the cluster count.
 * cluster_offset, entry_offset and last_cluster_inside then turn cluster numbers into byte
 * positions and limits. read_fat_entry uses entry_offset to locate an entry and
 * decode_fat_entry_at to extract its value, and fat_end_of_chain gives the lowest value treated as
 * end of chain.
 */
#include "fat/fat_geometry.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "records/field_reader.h"

namespace bcx {

namespace {

// Only this many bytes are read and parsed; a longer buffer's extra bytes are ignored and a
// shorter one is refused.
constexpr size_t kBootSectorBytes = 512;
// Clusters below these counts decide the FAT width; the type string is never trusted.
constexpr uint64_t kMinFat16Clusters = 4085;
constexpr uint64_t kMinFat32Clusters = 65525;
// exFAT sectors are 512 to 4096 bytes and clusters at most 32 MiB; anything else is corrupt, and
// refusing it here keeps a crafted boot sector from sizing a huge cluster buffer later.
constexpr unsigned kMinExFatSectorShift = 9;
constexpr unsigned kMaxExFatSectorShift = 12;
constexpr unsigned kMaxExFatClusterShift = 25;

// Every refusal has the same kind and display text; only the reason string tells which check
// fired, as the tests check.
CoreError unsupported(std::string_view reason) { return CoreError::read_only_scan_unsupported().because(reason); }

// A failed read, including a source shorter than 512 bytes, is returned unchanged rather than
// turned into an unsupported error.
Result<std::array<uint8_t, kBootSectorBytes>, CoreError> read_boot_sector(const ScanSource& source) {
    std::array<uint8_t, kBootSectorBytes> boot{};
    BCX_TRY_VOID(read_at(source, 0, boot));
    return boot;
}

}  // namespace

std::optional<uint64_t> FatGeometry::cluster_offset(uint64_t cluster) const {
    if (cluster < 2) return std::nullopt;
    // Cluster 2 sits at first_data_sector. With first_data_sector 9 and one sector per cluster,
    // cluster 5 is sector 3 + 9 = 12, byte 12 × 512.
    const uint64_t sector = saturating_add(saturating_mul(cluster - 2, sectors_per_cluster), first_data_sector);
    return saturating_mul(sector, bytes_per_sector);
}

uint64_t FatGeometry::entry_offset(uint64_t cluster) const {
    switch (fat_type) {
        // FAT12 entries are 1.5 bytes wide: cluster 3 starts at byte 3 + 1 = 4, and its parity
        // later picks which 12 bits to keep.
        case FatType::Fat12: return cluster + cluster / 2;
        case FatType::Fat16: return saturating_mul(cluster, 2);
        case FatType::Fat32: return saturating_mul(cluster, 4);
    }
    // Reached only for a value outside the three enumerators.
    return 0;
}

namespace {

// The last of `count` clusters of `cluster_size` from `base` on that ends by `end`, numbered from 2;
// 1 when none does.
uint64_t last_whole_cluster_by(uint64_t end, uint64_t base, uint64_t cluster_size, uint64_t count) {
    // The file system's own last cluster, because data clusters are numbered 2 to count + 1.
    const uint64_t last = count + 1;
    // UINT64_MAX is the partition_bytes default when the length is unknown, so no cut applies. A
    // zero cluster size would divide by zero.
    if (end == UINT64_MAX || cluster_size == 0) return last;
    // Only whole clusters count. With base 4608, clusters of 512 and end 30308, (30308 − 4608) /
    // 512 = 50 clusters, so the last is cluster 51. An end at or before base yields 1.
    const uint64_t inside = end > base ? (end - base) / cluster_size : 0;
    return std::min(last, inside + 1);
}

}  // namespace

uint64_t FatGeometry::last_cluster_inside() const {
    // FAT computes its cluster size from sectors; exFAT stores it, and measures from the heap
    // instead of the data region.
    return last_whole_cluster_by(partition_bytes, data_offset(), cluster_size(), cluster_count);
}

uint64_t ExFatGeometry::last_cluster_inside() const {
    return last_whole_cluster_by(partition_bytes, heap_byte_offset(), cluster_size, cluster_count);
}

std::optional<uint64_t> ExFatGeometry::cluster_offset(uint64_t cluster) const {
    if (cluster < 2) return std::nullopt;
    // Same formula as FAT with the heap offset as base. With heap 256 and 8 sectors per cluster,
    // cluster 4 is (2 × 8 + 256) × 512.
    const uint64_t sector = saturating_add(saturating_mul(cluster - 2, sectors_per_cluster), cluster_heap_offset);
    return saturating_mul(sector, bytes_per_sector);
}

Result<FatGeometry, CoreError> parse_fat_boot_sector_bytes(ByteReader boot) {
    // Checked before any field read, so a short buffer never reaches the FieldReader.
    if (boot.size() < kBootSectorBytes) return err(unsupported("boot sector is short"));
    FieldReader f(boot);
    const uint64_t bytes_per_sector = f.le16(0x0B, "bytes per sector");
    const uint64_t sectors_per_cluster = f.u8(0x0D, "sectors per cluster");
    const uint64_t reserved_sectors = f.le16(0x0E, "reserved sectors");
    const uint64_t fat_count = f.u8(0x10, "FAT count");
    const uint64_t root_entries = f.le16(0x11, "root entries");
    const uint64_t total_sectors_16 = f.le16(0x13, "total sectors (16-bit)");
    const uint64_t sectors_per_fat_16 = f.le16(0x16, "sectors per FAT (16-bit)");
    const uint64_t total_sectors_32 = f.le32(0x20, "total sectors (32-bit)");
    const uint64_t sectors_per_fat_32 = f.le32(0x24, "sectors per FAT (32-bit)");
    const uint32_t root_cluster_32 = f.le32(0x2C, "root cluster");
    // A boot sector that is too short is as unusable as one with zero fields.
    if (!f.ok()) return err(unsupported(f.error().field));
    // The zero checks also guard later divisions: bytes_per_sector divides at the root size and
    // sectors_per_cluster at the cluster count. Zero reserved sectors would put the FAT on the
    // boot sector itself.
    if (fat_count == 0) return err(unsupported("no FAT"));
    if (sectors_per_cluster == 0) return err(unsupported("sectors per cluster is 0"));
    if (bytes_per_sector == 0) return err(unsupported("bytes per sector is 0"));
    if (reserved_sectors == 0) return err(unsupported("no reserved sectors"));

    FatGeometry g;
    g.bytes_per_sector = bytes_per_sector;
    g.sectors_per_cluster = sectors_per_cluster;
    g.reserved_sectors = reserved_sectors;
    // FAT32 volumes leave the 16-bit field zero, so a non-zero 16-bit value takes precedence. Both
    // zero leaves sectors_per_fat 0 and no FAT region.
    g.sectors_per_fat = sectors_per_fat_16 != 0 ? sectors_per_fat_16 : sectors_per_fat_32;
    // The 16-bit total wins when both are set, as the tests check.
    const uint64_t total_sectors = total_sectors_16 != 0 ? total_sectors_16 : total_sectors_32;
    g.total_sectors = total_sectors;
    // At most 65,535 entries of 32 bytes: no overflow is possible in these sums.
    g.root_dir_sectors = (root_entries * 32 + bytes_per_sector - 1) / bytes_per_sector;
    g.root_dir_sector = reserved_sectors + fat_count * g.sectors_per_fat;
    g.first_data_sector = g.root_dir_sector + g.root_dir_sectors;
    // A total at or below the first data sector gives zero clusters rather than wrapping, and such
    // a volume is then typed FAT12.
    const uint64_t data_sectors = total_sectors > g.first_data_sector ? total_sectors - g.first_data_sector : 0;
    // total_sectors is at most 32 bits wide, so the count fits.
    g.cluster_count = static_cast<uint32_t>(data_sectors / sectors_per_cluster);
    // Boundaries are exclusive: 4084 clusters is FAT12, 4085 is FAT16, 65524 is FAT16 and 65525 is
    // FAT32.
    if (g.cluster_count < kMinFat16Clusters)
        g.fat_type = FatType::Fat12;
    else if (g.cluster_count < kMinFat32Clusters)
        g.fat_type = FatType::Fat16;
    else
        g.fat_type = FatType::Fat32;
    // Clusters 0 and 1 have no offset, so a stored root below 2 is raised to 2. FAT12/16 keep
    // their root in the fixed region and get 0.
    g.root_cluster = g.fat_type == FatType::Fat32 ? (root_cluster_32 < 2 ? 2 : root_cluster_32) : 0;
    return g;
}

Result<ExFatGeometry, CoreError> parse_exfat_boot_sector_bytes(ByteReader boot) {
    if (boot.size() < kBootSectorBytes) return err(unsupported("boot sector is short"));
    // The file-system name is the 8 bytes starting at offset 3; the exFAT parser refuses on this
    // check alone, before reading any field.
    if (!boot.matches(3, std::string_view("EXFAT   "))) return err(unsupported("no exFAT name"));
    FieldReader f(boot);
    const uint64_t volume_length = f.le64(0x48, "volume length");
    const uint64_t fat_offset = f.le32(0x50, "FAT offset");
    const uint64_t heap_offset = f.le32(0x58, "cluster heap offset");
    const uint32_t cluster_count = f.le32(0x5C, "cluster count");
    const uint32_t root_cluster = f.le32(0x60, "root cluster");
    const unsigned sector_shift = f.u8(0x6C, "bytes per sector shift");
    const unsigned cluster_shift = f.u8(0x6D, "sectors per cluster shift");
    if (!f.ok()) return err(unsupported(f.error().field));
    if (sector_shift < kMinExFatSectorShift || sector_shift > kMaxExFatSectorShift)
        return err(unsupported("sector size out of range"));
    // Both shifts are single bytes, so their sum cannot wrap, and bounding it by 25 keeps every
    // shift below well under 64 bits. Shifts of 9 and 17 make 64 MiB clusters and are refused.
    if (sector_shift + cluster_shift > kMaxExFatClusterShift) return err(unsupported("cluster size above 32 MiB"));

    ExFatGeometry g;
    g.bytes_per_sector = uint64_t{1} << sector_shift;
    g.sectors_per_cluster = uint64_t{1} << cluster_shift;
    // Equal to 1 << (sector_shift + cluster_shift): shifts 9 and 3 give 512 × 8 = 4096.
    g.cluster_size = g.bytes_per_sector << cluster_shift;
    g.fat_offset = fat_offset;
    g.cluster_heap_offset = heap_offset;
    g.cluster_count = cluster_count;
    g.root_cluster = root_cluster < 2 ? 2 : root_cluster;
    g.volume_length = volume_length;
    return g;
}

Result<FatGeometry, CoreError> parse_fat_boot_sector(const ScanSource& source) {
    BCX_TRY(const auto boot, read_boot_sector(source));
    BCX_TRY(FatGeometry g, parse_fat_boot_sector_bytes(ByteReader(std::span<const uint8_t>(boot))));
    // An unknown length stays UINT64_MAX, which last_cluster_inside treats as no cut.
    g.partition_bytes = readable_length(source).value_or(UINT64_MAX);
    return g;
}

Result<ExFatGeometry, CoreError> parse_exfat_boot_sector(const ScanSource& source) {
    BCX_TRY(const auto boot, read_boot_sector(source));
    BCX_TRY(ExFatGeometry g, parse_exfat_boot_sector_bytes(ByteReader(std::span<const uint8_t>(boot))));
    g.partition_bytes = readable_length(source).value_or(UINT64_MAX);
    return g;
}

std::optional<uint32_t> decode_fat_entry_at(std::span<const uint8_t> fat, size_t offset, FatType type, bool odd_cluster) {
    FieldReader f{ByteReader(fat)};
    switch (type) {
        case FatType::Fat12: {
            const uint32_t v = f.le16(offset, "FAT12 entry");
            if (!f.ok()) return std::nullopt;
            // Cluster 2 reads bytes 3 and 4, 0x03 and 0x40, as 0x4003 and keeps 0x003. Cluster 3
            // reads bytes 4 and 5 as 0x0040 and shifts out the low nibble to 0x004.
            return odd_cluster ? v >> 4 : v & 0xFFF;
        }
        case FatType::Fat16: {
            const uint32_t v = f.le16(offset, "FAT16 entry");
            if (!f.ok()) return std::nullopt;
            return v;
        }
        case FatType::Fat32: {
            const uint32_t v = f.le32(offset, "FAT32 entry");
            if (!f.ok()) return std::nullopt;
            // The top four bits are reserved and carry no part of the cluster number.
            return v & 0x0FFFFFFF;
        }
    }
    return std::nullopt;
}

std::optional<uint32_t> read_fat_entry(std::span<const uint8_t> fat, FatType type, uint32_t cluster) {
    // A throwaway geometry reuses entry_offset's per-type arithmetic; only fat_type matters to it.
    FatGeometry g;
    g.fat_type = type;
    const uint64_t offset = g.entry_offset(cluster);
    // This only excludes starts beyond the end. An entry that starts inside but runs past it fails
    // in the reader, so cluster 5 of an 8-byte FAT12 table, which reads bytes 7 and 8, yields
    // nothing.
    if (offset > fat.size()) return std::nullopt;
    return decode_fat_entry_at(fat, static_cast<size_t>(offset), type, (cluster & 1) != 0);
}

uint32_t fat_end_of_chain(FatType type) {
    switch (type) {
        // Values at or above these mark the end of a chain; a masked all-ones FAT32 entry,
        // 0x0FFFFFFF, counts as one.
        case FatType::Fat12: return 0xFF8;
        case FatType::Fat16: return 0xFFF8;
        case FatType::Fat32: return 0x0FFFFFF8;
    }
    // Fallback for a value outside the enumerators, using the FAT32 marker.
    return 0x0FFFFFF8;
}

}  // namespace bcx
