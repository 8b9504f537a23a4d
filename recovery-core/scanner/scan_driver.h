// One whole scan of one source: the steps in order, the passes each file system gets, progress and
// partial reports through the two sinks, and the stop tests between units of work.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "disk/allocation_bitmap.h"
#include "disk/scan_source.h"
#include "ntfs/boot_sector.h"
#include "platform/media_guard.h"
#include "records/records.h"
#include "records/sinks.h"
#include "records/stop_flag.h"
#include "scanner/carving/listed_files.h"
#include "scanner/snapshot_cache.h"

namespace bcx {

using RowsResult = Result<std::vector<RecoverableFile>, CoreError>;

struct ResidualRequest {
    const ScanSource& source;
    const NtfsBootSector& boot;
    std::optional<uint64_t> max_raw_mft_bytes;
    bool metadata_scan = false;
    uint64_t record_limit = 0;
    const AllocationBitmap* bitmap = nullptr;  // null: scan the whole volume
    uint32_t workers = 1;
    const StopFlag& stop;
    ByteProgressCallback progress;
    RowBatchCallback flush;
    std::vector<std::string>* warnings = nullptr;  // the pass appends what it could not read
};

struct SignatureRequest {
    const ScanSource& source;
    uint64_t range = 0;
    const AllocationBitmap& bitmap;
    uint32_t workers = 1;
    const StopFlag& stop;
    ByteProgressCallback progress;
    RowBatchCallback flush;
    // Where the pass adds warnings about free space it had to skip; null: nowhere.
    std::vector<std::string>* warnings = nullptr;
    // Deleted files the scan's records already list, whose bytes are not carved again; null: none.
    const ListedFiles* listed = nullptr;
};

// The passes a scan can run. A pass that is not set is a pass that finds nothing.
struct ScanPasses {
    // Rows it keeps for its own result may be lent to partial reports instead of handed over as copies.
    std::function<RowsResult(const ScanSource&, const NtfsBootSector&, std::optional<uint64_t> record_limit,
                             bool full_usn_scan, const StopFlag&, const ProgressContext&, const RowBatchCallback&,
                             const RowLendCallback&, std::vector<std::string>& warnings)>
        ntfs_metadata;
    // FAT, exFAT and ext: rows, plus warnings about units they had to skip; Stopped once they hear the stop.
    using FsMetadataPass = std::function<RowsResult(const ScanSource&, std::optional<uint64_t> max_records,
                                                    const StopFlag&, std::vector<std::string>& warnings)>;
    FsMetadataPass fat_metadata;
    FsMetadataPass exfat_metadata;
    FsMetadataPass ext_metadata;
    std::function<RowsResult(const ResidualRequest&)> residual_unallocated;
    std::function<RowsResult(const ResidualRequest&)> residual_full_volume;
    std::function<std::vector<RecoverableFile>(const VolumeInfo&)> recent_shortcuts;
    // Free-space bitmaps for step 3: none (nullopt), a bitmap, or an error.
    using BitmapReader = std::function<Result<std::optional<AllocationBitmap>, CoreError>(const ScanSource&, uint64_t range)>;
    BitmapReader fat_free_clusters;
    BitmapReader exfat_allocation;
    BitmapReader ext_block_bitmaps;
    // For rating deleted rows on units in use: the map where `ranges` (the rows' runs) lie, bounded
    // by the medium, with units it could not read unknown; none, a map, or an error. Stopped once it
    // hears the stop.
    using UnitsInUseReader = std::function<Result<std::optional<AllocationPieces>, CoreError>(
        const ScanSource&, const std::vector<ByteRange>& ranges, const StopFlag&)>;
    UnitsInUseReader fat_units_in_use;
    UnitsInUseReader exfat_units_in_use;
    UnitsInUseReader ext_units_in_use;
    // ext: true for a removed name whose clusters in use are held by its own inode (a live link).
    std::function<bool(const ScanSource&, const RecoverableFile&)> ext_live_link;
    std::function<RowsResult(const SignatureRequest&)> signatures;
    // Returns rows to append; may add warnings.
    std::function<std::vector<RecoverableFile>(const VolumeInfo&, const std::vector<const RecoverableFile*>& results,
                                               std::vector<std::string>& warnings)>
        system_copies;
    // Both read the rows' data, and hear the stop before each read.
    std::function<void(const ScanSource&, std::vector<RecoverableFile>& rows, const StopFlag&)> content_samples;
    // `folder` is the scan's own, the same for each call of one scan.
    std::function<void(const ScanSource&, std::vector<RecoverableFile>& rows, ScanSnapshotFolder& folder,
                       std::vector<std::string>& warnings, const StopFlag&)>
        snapshots;
};

// The passes built into this program; with `guard`, scan-time snapshots keep off what other scans
// read (write_scan_snapshots).
ScanPasses default_scan_passes(MediaGuard* guard = nullptr);

Result<ScanReport, CoreError> scan_volume(VolumeInfo volume, const ScanOptions& options, const StopFlag& stop,
                                          ProgressSink& progress, ReportSink& report, const ScanPasses& passes);
Result<ScanReport, CoreError> scan_volume(VolumeInfo volume, const ScanOptions& options, const StopFlag& stop,
                                          ProgressSink& progress, ReportSink& report);

// The $Bitmap fallback when the live bitmap is not available: a bitmap, none, or an error to warn of.
Result<std::optional<AllocationBitmap>, CoreError> read_ntfs_bitmap_file(const ScanSource& source,
                                                                         const NtfsBootSector& boot);

// Bytes the scan covers: the NTFS boot sector's size held to the volume's total_bytes (its partition),
// else the volume's total_bytes, else 1 GiB.
uint64_t total_scan_range(const VolumeInfo& volume, const std::optional<NtfsBootSector>& boot);
uint64_t progress_unit_total(const VolumeInfo& volume, const ScanOptions& options, uint64_t total_range);

}  // namespace bcx
