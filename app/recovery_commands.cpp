#include "app/recovery_commands.h"

#include <algorithm>

#include "recover/preview.h"
#include "recover/recover_files.h"

namespace bcx {

Result<StoredReportPtr, CommandError> stored_report(AppState& state, const std::string& scan_id) {
    BCX_TRY(std::optional<StoredReportPtr> stored, state.reports->get(scan_id));
    if (!stored) return err(CommandError::scan_incomplete(scan_id));
    return std::move(*stored);
}

Result<FilePreview, CommandError> preview_file_content(AppState& state, const std::string& scan_id,
                                                       const std::string& file_id, uint64_t max_bytes) {
    BCX_TRY(StoredReportPtr stored, stored_report(state, scan_id));
    const ScanReport& report = stored->report();
    const bool known = std::any_of(report.results.begin(), report.results.end(),
                                   [&](const RecoverableFile& f) { return f.id == file_id; });
    if (!known) return err(CommandError::not_found(file_id));
    auto preview = preview_file(report, file_id, max_bytes);
    if (!preview) return err(CommandError(preview.error()));
    return std::move(preview).value();
}

Result<RecoveryBatch, CommandError> recover_selected_files(AppState& state, const std::string& scan_id,
                                                           const std::vector<std::string>& file_ids,
                                                           const std::string& output_dir) {
    BCX_TRY(StoredReportPtr stored, stored_report(state, scan_id));
    auto batch = recover_files(stored->report(), file_ids, output_dir);
    if (!batch) return err(CommandError(batch.error()));
    return std::move(batch).value();
}

}  // namespace bcx
