// Starting, stopping and watching background scans. Each command answers at once; the scan runs
// on a thread of its own (scan_job.h).
#pragma once

#include <string>

#include "app/app_state.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

Result<std::string, CommandError> start_scan(AppState& state, const std::string& volume_id, const ScanOptions& options);
Result<std::string, CommandError> start_scan_prepared(AppState& state, const VolumeInfo& volume,
                                                      const ScanOptions& options);
Result<void, CommandError> stop_scan(AppState& state, const std::string& scan_id);
Result<ScanProgress, CommandError> get_scan_progress(AppState& state, const std::string& scan_id);

}  // namespace bcx
