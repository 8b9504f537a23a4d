#include "fat/free_space.h"

#include <algorithm>
#include <vector>

#include "fat/cluster_chain.h"
#include "fat/fat_geometry.h"
#include "records/field_reader.h"

namespace bcx {

namespace {

// The FAT is read in pieces of this size, so a corrupt sectors-per-FAT value cannot size one
// huge buffer; only clusters that are really covered cost a read.
constexpr uint64_t kFatChunkBytes = 1024 * 1024;
constexpr uint8_t kAllocationBitmapEntry = 0x81;

// Clusters that begin past the partition's end hold nothing of this volume to carve; leaving them
// out keeps a boot sector that overstates the volume from sizing the bitmap.
uint64_t clamp_to_medium(const ScanSource& source, uint64_t limit) {
    return source.device ? volume_end(source, limit) : limit;
}

uint64_t fat_bytes_for_entries(FatType type, uint64_t clusters) {
    const uint64_t entries = saturating_add(clusters, 2);
    switch (type) {
        case FatType::Fat12: {
            const uint64_t nibbles = saturating_mul(entries, 3);
            return nibbles / 2 + (nibbles % 2);
        }
        case FatType::Fat16: return saturating_mul(entries, 2);
        case FatType::Fat32: return saturating_mul(entries, 4);
    }
    return 0;
}

// The first `fat_bytes` bytes of the FAT, read a piece at a time as entries are asked for.
class FatWindow {
public:
    FatWindow(const ScanSource& source, const FatGeometry& geometry, uint64_t fat_bytes)
        : m_source(source), m_geometry(geometry), m_fat_bytes(fat_bytes) {}

    // The entry of `cluster`, nothing when it lies beyond the bytes to be read, or the read's error.
    Result<std::optional<uint32_t>, CoreError> entry(uint64_t cluster) {
        const uint64_t offset = m_geometry.entry_offset(cluster);
        const uint64_t width = fat_entry_read_width(m_geometry.fat_type);
        if (offset > m_fat_bytes || width > m_fat_bytes - offset) return std::optional<uint32_t>{};
        if (offset < m_start || offset + width > m_start + m_chunk.size()) BCX_TRY_VOID(load(offset));
        return decode_fat_entry_at(m_chunk, static_cast<size_t>(offset - m_start), m_geometry.fat_type,
                                   (cluster & 1) != 0);
    }

private:
    // Pieces start on multiples of the piece size and reach a few bytes further, so an entry that
    // straddles a boundary still lies wholly inside one piece.
    Result<void, CoreError> load(uint64_t offset) {
        m_start = offset - offset % kFatChunkBytes;
        m_chunk.resize(static_cast<size_t>(std::min(kFatChunkBytes + 4, m_fat_bytes - m_start)));
        uint64_t at = 0;
        if (!checked_add(m_geometry.fat_offset(), m_start, at)) return err(CoreError::read_only_scan_unsupported().because("FAT offset overflow"));
        return read_at(m_source, at, m_chunk);
    }

    const ScanSource& m_source;
    const FatGeometry& m_geometry;
    uint64_t m_fat_bytes;
    uint64_t m_start = 0;
    std::vector<uint8_t> m_chunk;
};

}  // namespace

uint64_t cluster_units_below_limit(uint64_t start_offset, uint64_t unit_size, uint64_t count, bool limit_applies,
                                   uint64_t limit) {
    if (unit_size == 0 || count == 0) return 0;
    uint64_t end = saturating_add(start_offset, saturating_mul(unit_size, count));
    if (limit_applies) end = std::min(end, limit);
    if (end <= start_offset) return 0;
    const uint64_t span = end - start_offset;
    return std::min(count, span / unit_size + (span % unit_size != 0 ? 1 : 0));
}

namespace {

// A map and how many clusters of the volume it stands for: the bits of its last byte past them
// stand for none. `volume_end`: where the volume's last cluster ends.
struct ClusterMap {
    AllocationBitmap bitmap;
    uint64_t units = 0;
    uint64_t volume_end = 0;
};

uint64_t clusters_end(uint64_t base, uint64_t cluster_size, uint64_t clusters) {
    return saturating_add(base, saturating_mul(cluster_size, clusters));
}

Result<std::optional<ClusterMap>, CoreError> read_fat_cluster_map(const ScanSource& source, uint64_t limit_bytes) {
    BCX_TRY(const FatGeometry geometry, parse_fat_boot_sector(source));
    const uint64_t base = geometry.data_offset();
    const uint64_t units = cluster_units_below_limit(base, geometry.cluster_size(), geometry.cluster_count, true,
                                                     clamp_to_medium(source, limit_bytes));
    if (units == 0) return std::optional<ClusterMap>{};
    const uint64_t fat_bytes = std::min(fat_bytes_for_entries(geometry.fat_type, units),
                                        saturating_mul(geometry.sectors_per_fat, geometry.bytes_per_sector));
    if (fat_bytes == 0) return std::optional<ClusterMap>{};

    AllocationBitmap bitmap = new_allocation_bitmap(units, geometry.cluster_size(), base, true);
    FatWindow fat(source, geometry, fat_bytes);
    for (uint64_t i = 0; i < units; ++i) {
        BCX_TRY(const std::optional<uint32_t> value, fat.entry(i + 2));
        // Clusters without an entry in the FAT stay marked in use.
        if (value && *value == 0) bitmap.set_allocated(i, false);
    }
    return std::optional<ClusterMap>(ClusterMap{std::move(bitmap), units,
                                                clusters_end(base, geometry.cluster_size(), geometry.cluster_count)});
}

// The map's units are the clusters both the medium and the bitmap entry cover.
Result<std::optional<ClusterMap>, CoreError> read_exfat_cluster_map(const ScanSource& source, uint64_t limit_bytes) {
    BCX_TRY(const ExFatGeometry geometry, parse_exfat_boot_sector(source));
    const uint64_t base = geometry.heap_byte_offset();
    const uint64_t units = cluster_units_below_limit(base, geometry.cluster_size, geometry.cluster_count, true,
                                                     clamp_to_medium(source, limit_bytes));
    if (units == 0) return std::optional<ClusterMap>{};

    VisitedClusters visited;
    BCX_TRY(const ClusterChain root, read_exfat_cluster_chain(source, geometry, geometry.root_cluster, visited,
                                                              kExFatDirectoryBudget));
    const ByteReader dir(root.bytes);
    // Only the first bitmap entry counts; an end-of-directory entry does not stop the search.
    for (size_t off = 0;; off += 32) {
        FieldReader f(dir);
        f.bytes(off, 32, "directory entry");
        const uint8_t type = f.u8(off, "entry type");
        const uint32_t first_cluster = f.le32(off + 20, "first cluster");
        const uint64_t length = f.le64(off + 24, "data length");
        if (!f.ok()) break;
        if (type != kAllocationBitmapEntry) continue;
        const std::optional<uint64_t> offset = geometry.cluster_offset(first_cluster);
        if (!offset || length == 0) return std::optional<ClusterMap>{};
        const uint64_t wanted = std::min(units / 8 + (units % 8 != 0 ? 1 : 0), length);
        AllocationBitmap bitmap;
        bitmap.bits.assign(static_cast<size_t>(wanted), 0);
        bitmap.cluster_size = geometry.cluster_size;
        bitmap.base_offset = base;
        BCX_TRY_VOID(read_at(source, *offset, bitmap.bits));
        const uint64_t covered = std::min(units, saturating_mul(bitmap.bits.size(), 8));
        return std::optional<ClusterMap>(ClusterMap{std::move(bitmap), covered,
                                                    clusters_end(base, geometry.cluster_size, geometry.cluster_count)});
    }
    return std::optional<ClusterMap>{};
}

std::optional<AllocationBitmap> bitmap_of(std::optional<ClusterMap> map) {
    if (!map) return std::nullopt;
    return std::move(map->bitmap);
}

// The parts of `wanted` that lie on the volume's clusters, [first, end).
std::vector<ByteRange> on_clusters(const std::vector<ByteRange>& wanted, uint64_t first, uint64_t end) {
    std::vector<ByteRange> out;
    for (const ByteRange& r : wanted) {
        const uint64_t from = std::max(r.offset, first);
        const uint64_t to = std::min(saturating_add(r.offset, r.length), end);
        if (from < to) out.push_back({from, to - from});
    }
    return out;
}

// The map as one piece, partial when a wanted range reaches clusters of the volume past the units
// it covers (a medium shorter than the volume, or a short exFAT bitmap). Bytes outside the volume's
// clusters are no part of its map.
std::optional<AllocationPieces> one_piece(std::optional<ClusterMap> map, const std::vector<ByteRange>& wanted) {
    if (!map) return std::nullopt;
    AllocationBitmap& bitmap = map->bitmap;
    const uint64_t first = bitmap.base_offset;
    const uint64_t end = clusters_end(first, bitmap.cluster_size, map->units);
    // The last byte's spare bits stand for no cluster on the medium: unknown too.
    for (uint64_t u = map->units; u < saturating_mul(bitmap.bits.size(), 8); ++u) bitmap.set_allocated(u, false);
    AllocationPieces pieces;
    pieces.partial = reaches_outside(on_clusters(wanted, first, map->volume_end), first, end);
    pieces.pieces.push_back(std::move(bitmap));
    return pieces;
}

}  // namespace

Result<std::optional<AllocationBitmap>, CoreError> read_fat_free_cluster_bitmap(const ScanSource& source,
                                                                                uint64_t limit_bytes) {
    BCX_TRY(std::optional<ClusterMap> map, read_fat_cluster_map(source, limit_bytes));
    return bitmap_of(std::move(map));
}

Result<std::optional<AllocationBitmap>, CoreError> read_exfat_allocation_bitmap(const ScanSource& source,
                                                                                uint64_t limit_bytes) {
    BCX_TRY(std::optional<ClusterMap> map, read_exfat_cluster_map(source, limit_bytes));
    return bitmap_of(std::move(map));
}

Result<std::optional<AllocationPieces>, CoreError> read_fat_clusters_in_use(const ScanSource& source,
                                                                            const std::vector<ByteRange>& wanted) {
    BCX_TRY(std::optional<ClusterMap> map, read_fat_cluster_map(source, UINT64_MAX));
    return one_piece(std::move(map), wanted);
}

Result<std::optional<AllocationPieces>, CoreError> read_exfat_clusters_in_use(const ScanSource& source,
                                                                              const std::vector<ByteRange>& wanted) {
    BCX_TRY(std::optional<ClusterMap> map, read_exfat_cluster_map(source, UINT64_MAX));
    return one_piece(std::move(map), wanted);
}

}  // namespace bcx
