// Tests only: one whole scan of a volume read from a device the test holds, attached for the
// scan's length. Without snapshot copies unless asked: they add notes and warnings of their own.
#pragma once

#include <memory>
#include <utility>

#include "disk/attached_images.h"
#include "scanner/scan_driver.h"
#include "tests/support/null_sinks.h"

namespace bcx::testing {

inline Result<ScanReport, CoreError> scan_attached(const VolumeInfo& volume, std::shared_ptr<const ByteDevice> device,
                                                   const ScanOptions& options, bool with_snapshots = false) {
    register_attached_image(volume.id, std::move(device));
    NullProgress progress;
    NullReports reports;
    ScanPasses passes = default_scan_passes();
    if (!with_snapshots) passes.snapshots = nullptr;
    auto report = scan_volume(volume, options, new_stop_flag(), progress, reports, passes);
    release_disk_image(volume.id);
    return report;
}

}  // namespace bcx::testing
