#include "content/content_samples.h"
#include "fat/exfat_walk.h"
#include "fat/fat_walk.h"
#include "fat/free_space.h"
#include "ntfs/metadata_scan.h"
#include "scanner/carving/signature_scan.h"
#include "scanner/scan_driver.h"

namespace bcx {

// Passes are registered here as their file systems and sources are built.
ScanPasses default_scan_passes() {
    ScanPasses passes;
    passes.ntfs_metadata = [](const ScanSource& source, const NtfsBootSector& boot, std::optional<uint64_t> record_limit,
                              bool full_usn_scan, const StopFlag& stop, const ProgressContext& progress,
                              const RowBatchCallback& flush, std::vector<std::string>& warnings) {
        return scan_mft(source, boot, record_limit, full_usn_scan, stop, progress, flush, warnings);
    };
    passes.content_samples = [](const ScanSource& source, std::vector<RecoverableFile>& rows) {
        check_content_samples(source, rows);
    };
    passes.fat_metadata = [](const ScanSource& source, std::optional<uint64_t> cap,
                             std::vector<std::string>& warnings) -> RowsResult {
        BCX_TRY(FatPassOutput out, scan_fat_volume(source, cap));
        warnings.insert(warnings.end(), out.warnings.begin(), out.warnings.end());
        return std::move(out.rows);
    };
    passes.exfat_metadata = [](const ScanSource& source, std::optional<uint64_t> cap,
                               std::vector<std::string>& warnings) -> RowsResult {
        BCX_TRY(FatPassOutput out, scan_exfat_volume(source, cap));
        warnings.insert(warnings.end(), out.warnings.begin(), out.warnings.end());
        return std::move(out.rows);
    };
    passes.fat_free_clusters = read_fat_free_cluster_bitmap;
    passes.exfat_allocation = read_exfat_allocation_bitmap;
    passes.signatures = [](const SignatureRequest& r) -> RowsResult {
        std::vector<std::string> ignored;
        return scan_signatures_parallel(r.source, r.range, r.bitmap, r.workers, r.stop, r.progress, r.flush,
                                        r.warnings ? *r.warnings : ignored);
    };
    return passes;
}

}  // namespace bcx
