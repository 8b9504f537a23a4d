// The NTFS boot sector: the few fields every other NTFS reader sizes its work from.
#pragma once

#include <cstdint>
#include <span>

#include "records/errors.h"
#include "records/records.h"

namespace bcx {

struct NtfsBootSector {
    uint64_t total_sectors = 0;         // offset 40
    uint64_t mft_lcn = 0;               // offset 48: cluster of MFT record 0
    uint16_t bytes_per_sector = 0;      // offset 11
    uint8_t sectors_per_cluster = 0;    // offset 13, as stored: above 128 it encodes 2^(256 - value)
    int8_t clusters_per_file_record = 0;  // offset 64; negative n means 2^-n bytes
    bool operator==(const NtfsBootSector&) const = default;
};

inline constexpr uint64_t kMaxClusterBytes = 2 * 1024 * 1024;
inline constexpr uint64_t kMinFileRecordBytes = 256;
inline constexpr uint64_t kMaxFileRecordBytes = 64 * 1024;

// Needs 512 bytes ("boot sector is shorter than 512 bytes") and the "NTFS    " OEM id
// (ReadOnlyScanUnsupported otherwise); geometry that no reader could size work from is refused
// with InvalidNtfs (see check_ntfs_geometry).
Result<NtfsBootSector, CoreError> parse_ntfs_boot_sector(std::span<const uint8_t> sector);

// Sector size a power of two from 256 to 4096, cluster size from one sector to 2 MiB, record size a
// power of two from 256 to 65536, at least one sector. Every reader that divides by or allocates from
// these values relies on this.
Result<void, CoreError> check_ntfs_geometry(const NtfsBootSector& boot);

// The boot byte's sector count: 1..128 as is; above 128 (clusters over 64 KiB) 2^(256 - value),
// saturating for exponents no cluster could have. 0 stays 0.
uint64_t sectors_per_cluster_from(uint8_t stored);
uint64_t cluster_size_from(uint16_t bytes_per_sector, uint8_t stored_sectors_per_cluster);
uint64_t cluster_size_of(const NtfsBootSector& boot);
// clusters_per_file_record x cluster size when positive, else 2^(-value mod 64).
uint64_t record_size_of(const NtfsBootSector& boot);

NtfsBootSummary boot_summary_of(const NtfsBootSector& boot);

}  // namespace bcx
