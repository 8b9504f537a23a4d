/*
 * Parses the NTFS boot sector fields that scanning needs, checks the geometry they imply, and
 * derives the cluster and FILE record sizes. The size helpers saturate or mask their shifts, so
 * any stored byte gives a defined number. check_ntfs_geometry then rejects anything outside the
 * accepted ranges. parse_ntfs_boot_sector returns a boot sector only after that check has passed.
 */
#include "ntfs/boot_sector.h"

#include <fmt/format.h>

#include <bit>

#include "records/field_reader.h"

namespace bcx {

namespace {

constexpr size_t kBootSectorBytes = 512;

}  // namespace

// Values up to 128 are plain counts. Larger ones mean 2 to the power (256 - value): 244 gives
// 4096. Shifts of 64 or more saturate to UINT64_MAX, which the cluster limit then rejects.
uint64_t sectors_per_cluster_from(uint8_t stored) {
    if (stored <= 128) return stored;
    const unsigned shift = 256u - stored;
    return shift >= 64 ? UINT64_MAX : uint64_t{1} << shift;
}

uint64_t cluster_size_from(uint16_t bytes_per_sector, uint8_t stored_sectors_per_cluster) {
    return saturating_mul(bytes_per_sector, sectors_per_cluster_from(stored_sectors_per_cluster));
}

uint64_t cluster_size_of(const NtfsBootSector& boot) {
    return cluster_size_from(boot.bytes_per_sector, boot.sectors_per_cluster);
}

// A positive value counts clusters. Zero or a negative value v means 2^-v bytes: -10 gives 1024.
// The %64 keeps the shift defined, so -128 yields 1, and 0 also yields 1; the record size check
// rejects both.
uint64_t record_size_of(const NtfsBootSector& boot) {
    if (boot.clusters_per_file_record > 0)
        return saturating_mul(static_cast<uint64_t>(boot.clusters_per_file_record), cluster_size_of(boot));
    const unsigned shift = static_cast<unsigned>(-static_cast<int>(boot.clusters_per_file_record)) % 64;
    return uint64_t{1} << shift;
}

Result<void, CoreError> check_ntfs_geometry(const NtfsBootSector& boot) {
    const uint16_t bps = boot.bytes_per_sector;
    if (!std::has_single_bit(bps) || bps < 256 || bps > 4096)
        return err(CoreError::invalid_ntfs(
            fmt::format("bytes per sector is {}, not a power of two from 256 to 4096", bps)));
    if (boot.sectors_per_cluster == 0) return err(CoreError::invalid_ntfs("sectors per cluster is 0"));
    const uint64_t cluster = cluster_size_of(boot);
    // Also catches the saturated products from the size helpers, since they exceed 2 MiB.
    if (cluster > kMaxClusterBytes)
        return err(CoreError::invalid_ntfs(fmt::format("cluster size of {} bytes is above 2 MiB", cluster)));
    const uint64_t record = record_size_of(boot);
    // Record sizes are checked after the cluster size, so a record made from clusters is never
    // built from an out-of-range cluster.
    if (!std::has_single_bit(record) || record < kMinFileRecordBytes || record > kMaxFileRecordBytes)
        return err(CoreError::invalid_ntfs(
            fmt::format("file record size of {} bytes is not a power of two from 256 to 65536", record)));
    if (boot.total_sectors == 0) return err(CoreError::invalid_ntfs("volume has no sectors"));
    return {};
}

Result<NtfsBootSector, CoreError> parse_ntfs_boot_sector(std::span<const uint8_t> sector) {
    if (sector.size() < kBootSectorBytes) return err(CoreError::invalid_ntfs("boot sector is shorter than 512 bytes"));
    const ByteReader r(sector.first(kBootSectorBytes));
    // A different OEM id is reported as an unsupported file system rather than as a corrupt NTFS
    // volume.
    if (!r.matches(3, "NTFS    ")) return err(CoreError::read_only_scan_unsupported());  // OEM id
    NtfsBootSector boot;
    FieldReader f(r);
    boot.bytes_per_sector = f.le16(11, "bytes per sector");
    boot.sectors_per_cluster = f.u8(13, "sectors per cluster");
    boot.total_sectors = f.le64(40, "total sectors");
    boot.mft_lcn = f.le64(48, "MFT cluster");
    boot.clusters_per_file_record = f.i8(64, "clusters per file record");
    if (!f.ok()) return err(CoreError::invalid_ntfs("boot sector is shorter than 512 bytes").because(f.error().field));
    // Returns the geometry error unchanged, so a parsed boot sector always passes
    // check_ntfs_geometry.
    BCX_TRY_VOID(check_ntfs_geometry(boot));
    return boot;
}

NtfsBootSummary boot_summary_of(const NtfsBootSector& boot) {
    NtfsBootSummary s;
    s.bytes_per_sector = boot.bytes_per_sector;
    s.sectors_per_cluster = boot.sectors_per_cluster;
    s.bytes_per_cluster = cluster_size_of(boot);
    s.total_sectors = boot.total_sectors;
    s.mft_lcn = boot.mft_lcn;
    s.file_record_size = record_size_of(boot);
    return s;
}

}  // namespace bcx
