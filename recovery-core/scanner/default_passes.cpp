/*
 * Builds the default table of scan passes, where each member adapts one file system's or source's
 * scanner to the callback shape ScanPasses expects. The metadata passes add their own warnings to
 * the caller's list and hand back only the rows. The residual passes first turn a ResidualRequest
 * into the scanner's own request. The snapshot pass carries the media guard given here.
 */
#include "content/content_samples.h"
#include "ext/block_bitmap.h"
#include "ext/ext_scan.h"
#include "fat/exfat_walk.h"
#include "fat/fat_walk.h"
#include "fat/free_space.h"
#include "ntfs/metadata_scan.h"
#include "ntfs/mft_access.h"
#include "ntfs/residual_scan.h"
#include "scanner/carving/signature_scan.h"
#include "scanner/path_class.h"
#include "scanner/scan_driver.h"
#include "scanner/snapshot_cache.h"
#include "windows_sources/recent_shortcuts.h"
#include "windows_sources/system_copies.h"

namespace bcx {

namespace {

// The residual scan passes over the byte ranges of the current MFT's records when the metadata step
// read them (through the $MFT runs, so every extent is skipped, not only the first).
ResidualScanRequest residual_scan_request(const ResidualRequest& r) {
    // Copies the request's shared fields and leaves skip empty. The scan gets that empty skip
    // whenever the metadata step did not run or the $MFT runs cannot be read.
    ResidualScanRequest out{r.source, r.boot, r.max_raw_mft_bytes, {}, r.workers, r.stop, r.progress, r.flush,
                            r.warnings};
    if (r.metadata_scan) {
        auto runs = read_mft_data_runs(r.source, r.boot);
        // A failed read of the runs is not an error here: the residual scan then just goes over
        // those ranges too.
        if (runs.ok()) out.skip = current_mft_ranges(runs.value(), r.record_limit, record_size_of(r.boot));
    }
    return out;
}

}  // namespace

// Passes are registered here as their file systems and sources are built.
ScanPasses default_scan_passes(MediaGuard* guard) {
    ScanPasses passes;
    passes.ntfs_metadata = [](const ScanSource& source, const NtfsBootSector& boot, std::optional<uint64_t> record_limit,
                              bool full_usn_scan, const StopFlag& stop, const ProgressContext& progress,
                              const RowBatchCallback& flush, const RowLendCallback& lend,
                              std::vector<std::string>& warnings) {
        // An empty lend callback is passed as a null pointer, not as a callable that does nothing.
        return scan_mft(source, boot, record_limit, full_usn_scan, stop, progress, flush, warnings,
                        lend ? &lend : nullptr);
    };
    passes.content_samples = [](const ScanSource& source, std::vector<RecoverableFile>& rows, const StopFlag& stop) {
        check_content_samples(source, rows, &stop);
    };
    passes.fat_metadata = [](const ScanSource& source, std::optional<uint64_t> cap, const StopFlag& stop,
                             std::vector<std::string>& warnings) -> RowsResult {
        // The pass's own warnings join the caller's list before the rows are moved out. The exFAT
        // and ext passes below do the same.
        BCX_TRY(FatPassOutput out, scan_fat_volume(source, cap, &stop));
        warnings.insert(warnings.end(), out.warnings.begin(), out.warnings.end());
        return std::move(out.rows);
    };
    passes.exfat_metadata = [](const ScanSource& source, std::optional<uint64_t> cap, const StopFlag& stop,
                               std::vector<std::string>& warnings) -> RowsResult {
        BCX_TRY(FatPassOutput out, scan_exfat_volume(source, cap, &stop));
        warnings.insert(warnings.end(), out.warnings.begin(), out.warnings.end());
        return std::move(out.rows);
    };
    passes.ext_metadata = [](const ScanSource& source, std::optional<uint64_t> cap, const StopFlag& stop,
                             std::vector<std::string>& warnings) -> RowsResult {
        BCX_TRY(ExtPassOutput out, ext_scan_volume(source, cap, &stop));
        warnings.insert(warnings.end(), out.warnings.begin(), out.warnings.end());
        return std::move(out.rows);
    };
    passes.recent_shortcuts = scan_recent_shortcuts;
    passes.system_copies = [](const VolumeInfo& volume, const std::vector<const RecoverableFile*>& results,
                              std::vector<std::string>& warnings) {
        std::vector<RecoverableFile> rows = scan_system_copy_sources(volume, results, warnings);
        // Their paths are host paths below the mount point: classified as the volume's own paths.
        std::erase_if(rows, [&](const RecoverableFile& r) { return !classify_path(r, volume.mount_point); });
        return rows;
    };
    // The guard pointer is captured by value, so the table must not outlive the guard it was built
    // with.
    passes.snapshots = [guard](const ScanSource& source, std::vector<RecoverableFile>& rows, ScanSnapshotFolder& folder,
                               std::vector<std::string>& warnings, const StopFlag& stop) {
        // The snapshot root and the system root are looked up on each call, not when the table is
        // built.
        write_scan_snapshots(source, rows, folder, warnings, snapshot_root_dir(), SystemRoot(), guard, &stop);
    };
    passes.residual_unallocated = [](const ResidualRequest& r) -> RowsResult {
        // This variant dereferences r.bitmap, so the request must carry a bitmap for it.
        return scan_residual_mft_unallocated(residual_scan_request(r), *r.bitmap);
    };
    passes.residual_full_volume = [](const ResidualRequest& r) -> RowsResult {
        return scan_residual_mft_full_volume(residual_scan_request(r));
    };
    passes.fat_free_clusters = read_fat_free_cluster_bitmap;
    passes.exfat_allocation = read_exfat_allocation_bitmap;
    passes.ext_block_bitmaps = [](const ScanSource& source, uint64_t range) {
        return ext_read_block_bitmaps(source, true, range);
    };
    // The FAT and exFAT readers take no stop flag, so these two passes ignore it; the ext reader
    // below gets it.
    passes.fat_units_in_use = [](const ScanSource& source, const std::vector<ByteRange>& ranges, const StopFlag&) {
        return read_fat_clusters_in_use(source, ranges);
    };
    passes.exfat_units_in_use = [](const ScanSource& source, const std::vector<ByteRange>& ranges, const StopFlag&) {
        return read_exfat_clusters_in_use(source, ranges);
    };
    passes.ext_units_in_use = [](const ScanSource& source, const std::vector<ByteRange>& ranges,
                                 const StopFlag& stop) { return ext_read_blocks_in_use(source, ranges, &stop); };
    passes.ext_live_link = ext_is_live_link;
    passes.signatures = [](const SignatureRequest& r) -> RowsResult {
        // Takes the warnings when the request has no list of its own; they are then dropped.
        std::vector<std::string> ignored;
        return scan_signatures_parallel(r.source, r.range, r.bitmap, r.workers, r.stop, r.progress, r.flush,
                                        r.warnings ? *r.warnings : ignored, {}, r.listed);
    };
    return passes;
}

}  // namespace bcx
