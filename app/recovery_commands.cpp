#include "app/recovery_commands.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "disk/scan_source.h"
#include "records/size_bounds.h"
#include "recover/preview.h"
#include "recover/recover_files.h"
#include "recover/volume_file_limit.h"

namespace bcx {

Result<StoredReportPtr, CommandError> stored_report(AppState& state, const std::string& scan_id) {
    BCX_TRY(std::optional<StoredReportPtr> stored, state.reports->get(scan_id));
    if (stored) {
        BCX_TRY_VOID((*stored)->check_served(true));
        return std::move(*stored);
    }
    // A scan that failed before it published anything will never be complete: say so in the words
    // the page uses for that scan's status.
    BCX_TRY(std::optional<ScanProgress> progress, state.progress->get(scan_id));
    if (progress && progress->stage == ScanStage::Failed) {
        const std::string told = progress->message.value_or("");
        if (told.empty()) return err(CommandError(CoreError::message("Scan failed")));
        return err(CommandError(CoreError::message(told.starts_with("Scan failed") ? told : "Scan failed: " + told)));
    }
    return err(CommandError::scan_incomplete(scan_id));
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

namespace {

// Files the counts of one recovery under its scan id as they change, and marks them finished when
// the recovery ends however it ends. A file's bytes count toward `done_bytes` up to its size, so
// that the done part never passes the total.
class ProgressFiler final : public RecoveryObserver {
public:
    ProgressFiler(RecoveryProgressMap& map, std::string scan_id) : m_map(map), m_scan_id(std::move(scan_id)) {
        m_progress.finished = false;
        file();
    }
    ~ProgressFiler() override {
        m_progress.finished = true;
        m_progress.current_bytes = 0;
        m_progress.current_size = 0;
        m_progress.current_name.clear();
        file();
    }
    ProgressFiler(const ProgressFiler&) = delete;
    ProgressFiler& operator=(const ProgressFiler&) = delete;

    void batch_started(uint64_t files, uint64_t bytes) override {
        m_progress.total_files = files;
        m_progress.total_bytes = bytes;
        file();
    }
    void file_started(const std::string& name, uint64_t size) override {
        m_progress.current_name = name;
        m_progress.current_size = size;
        m_progress.current_bytes = 0;
        file();
    }
    void file_written(uint64_t bytes) override {
        m_progress.current_bytes = bytes;
        m_progress.done_bytes = m_finished_bytes + std::min(bytes, m_progress.current_size);
        file();
    }
    void file_finished() override {
        m_finished_bytes += m_progress.current_size;
        m_progress.done_bytes = m_finished_bytes;
        m_progress.completed_files += 1;
        m_progress.current_name.clear();
        m_progress.current_bytes = 0;
        m_progress.current_size = 0;
        file();
    }

private:
    // A poisoned map only costs the page its progress text.
    void file() { (void)m_map.put(m_scan_id, m_progress); }

    RecoveryProgressMap& m_map;
    std::string m_scan_id;
    RecoveryProgress m_progress;
    uint64_t m_finished_bytes = 0;
};

// A loaded session's rows were held when it loaded to the volume size its file gave and, when the
// volume could be read then, to what its own file system lets a file reach. Both are judged again
// on the volume as opened now, which is the one read: its size when the file gave none or a larger
// one, and its own format's limit for holes, since the device may have been away at load or another
// one may answer to its name. A forged hole of 2^62 bytes would otherwise be written out for ever.
// Nothing when the chosen rows stand as they are.
std::optional<ScanReport> rows_held_to_opened_volume(const ScanReport& report, const std::vector<std::string>& ids) {
    auto source = open_volume_source(report.volume);
    if (!source) return std::nullopt;  // recovery fails to open it the same way
    const std::optional<uint64_t> opened = readable_length(*source);
    const VolumeFileLimit limit = read_volume_file_limit(*source).value_or(file_limit_of_unknown_format(opened));
    ScanReport held;
    held.id = report.id;
    held.volume = report.volume;
    if (opened && (!held.volume.total_bytes || *held.volume.total_bytes > *opened)) held.volume.total_bytes = *opened;
    const std::unordered_set<std::string_view> chosen(ids.begin(), ids.end());
    auto is_held = [&](const RecoverableFile& row) {
        return chosen.count(row.id) && !volume_can_give_runs(row, held.volume.total_bytes, limit);
    };
    // Most recoveries hold nothing: the chosen rows are copied only when one of them is held.
    if (std::none_of(report.results.begin(), report.results.end(), is_held)) return std::nullopt;
    for (const RecoverableFile& row : report.results)
        if (chosen.count(row.id)) held.results.push_back(row);
    (void)refuse_runs_volume_cannot_give(held, limit, RunsJudged::AtRecovery);
    return held;
}

}  // namespace

Result<RecoveryBatch, CommandError> recover_selected_files(AppState& state, const std::string& scan_id,
                                                           const std::vector<std::string>& file_ids,
                                                           const std::string& output_dir) {
    BCX_TRY(StoredReportPtr stored, stored_report(state, scan_id));
    std::optional<ScanReport> held;
    if (stored->origin() == ReportOrigin::LoadedSession) held = rows_held_to_opened_volume(stored->report(), file_ids);
    ProgressFiler progress(*state.recovery_progress, scan_id);
    // A closing program stops the recovery, so no unfinished file outlives it.
    auto batch = recover_files(held ? *held : stored->report(), file_ids, output_dir, &progress, state.closing,
                               &state.media_in_use->guard(), state.naming.get());
    if (!batch) return err(CommandError(batch.error()));
    return std::move(batch).value();
}

Result<RecoveryProgress, CommandError> get_recovery_progress(AppState& state, const std::string& scan_id) {
    BCX_TRY(std::optional<RecoveryProgress> progress, state.recovery_progress->get(scan_id));
    return progress.value_or(RecoveryProgress{});
}

}  // namespace bcx
