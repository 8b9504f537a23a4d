// Reading a result's data back: the preview pane's first bytes, and recovery into a folder. Both
// work on the stored report itself (shared, not copied) with no map lock held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

// The stored report of a scan; "Scan failed: <its message>" when the scan failed without one,
// ScanIncomplete when there is none (yet).
Result<StoredReportPtr, CommandError> stored_report(AppState& state, const std::string& scan_id);

Result<FilePreview, CommandError> preview_file_content(AppState& state, const std::string& scan_id,
                                                       const std::string& file_id, uint64_t max_bytes);
Result<RecoveryBatch, CommandError> recover_selected_files(AppState& state, const std::string& scan_id,
                                                           const std::vector<std::string>& file_ids,
                                                           const std::string& output_dir);
// The recovery of the scan now running, as far as it has come; `finished` true and every count 0
// when the scan has had none.
Result<RecoveryProgress, CommandError> get_recovery_progress(AppState& state, const std::string& scan_id);

}  // namespace bcx
