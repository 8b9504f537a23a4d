/*
 * Starts a background scan, asks it to stop, and reports its progress. start fills a ScanJob with
 * the shared AppState handles. It files a stop flag and a queued progress record under a new id,
 * then runs scan_job_thread on a detached thread and returns the id at once. stop_scan sets that
 * flag and marks an unfinished record as stopping. get_scan_progress returns the live progress
 * record, or else builds one from the stored report.
 */
#include "app/scan_commands.h"

#include <system_error>
#include <thread>

#include "app/scan_job.h"

namespace bcx {
namespace {

// Each public caller sets exactly one of volume_id and prepared; the other is nullopt.
Result<std::string, CommandError> start(AppState& state, std::optional<std::string> volume_id,
                                        std::optional<VolumeInfo> prepared, const ScanOptions& options) {
    ScanJob job;
    job.scan_id = state.next_scan_id();
    job.options = options;
    job.steps = initial_steps(options);
    job.volume_id = std::move(volume_id);
    job.prepared = std::move(prepared);
    job.reports = state.reports;
    job.progress = state.progress;
    job.stop_flags = state.stop_flags;
    job.opened_images = state.opened_images;
    job.media_in_use = state.media_in_use;
    job.scan_threads = state.scan_threads;
    job.held_session_files = state.held_session_files;
    job.system_root = state.system_root;
    job.engine = state.scan_engine;

    const std::string id = job.scan_id;
    // The flag and the queued record are filed before the thread exists, so a stop or a poll right
    // after the call finds the id. A failed put returns before the thread counter is touched.
    if (!state.stop_flags->put(id, job.stop)) return err(CommandError::state_lock());
    if (!state.progress->put(id, initial_progress(id, job.steps))) return err(CommandError::state_lock());

    // The thread is counted before it is created, so a waiter never sees zero while a scan is
    // launching; the catch undoes this with ended().
    state.scan_threads->started();
    try {
        std::thread(scan_job_thread, std::move(job)).detach();
    } catch (const std::system_error& e) {
        state.scan_threads->ended();
        // The scan never ran: say so where the page looks for it.
        state.stop_flags->erase(id);
        ScanProgress failed = initial_progress(id, initial_steps(options));
        failed.stage = ScanStage::Failed;
        failed.message = std::string("Unable to start the scan: ") + e.what();
        state.progress->put(id, std::move(failed));
    }
    // The id is returned even if the thread could not start, so the page finds the Failed record.
    return id;
}

}  // namespace

Result<std::string, CommandError> start_scan(AppState& state, const std::string& volume_id, const ScanOptions& options) {
    return start(state, volume_id, std::nullopt, options);
}

Result<std::string, CommandError> start_scan_prepared(AppState& state, const VolumeInfo& volume,
                                                      const ScanOptions& options) {
    return start(state, std::nullopt, volume, options);
}

Result<void, CommandError> stop_scan(AppState& state, const std::string& scan_id) {
    // No flag is not an error: the job erases its flag when it ends.
    BCX_TRY(std::optional<StopFlag> flag, state.stop_flags->get(scan_id));
    if (flag) flag->request_stop();
    // The flag is set by now; a poisoned progress map only loses the message.
    if (auto progress = state.progress->lock()) {
        auto it = progress->map().find(scan_id);
        // A finished scan's record is final: a late stop must not make it read as stopping.
        const bool finished = it != progress->map().end() && (it->second.stage == ScanStage::Completed ||
                                                                it->second.stage == ScanStage::Cancelled ||
                                                                it->second.stage == ScanStage::Failed);
        if (it != progress->map().end() && !finished) {
            it->second.message = std::string(kStoppingMessage);
            for (auto& step : it->second.steps)
                if (step.status == StepStatus::Running) step.message = std::string(kStoppingMessage);
        }
    }
    return {};
}

Result<ScanProgress, CommandError> get_scan_progress(AppState& state, const std::string& scan_id) {
    BCX_TRY(std::optional<StoredReportPtr> found, state.reports->get(scan_id));
    const StoredReportPtr stored = found.value_or(nullptr);
    // The page polls this: a dropped report's file is only looked at, not read back.
    if (stored) BCX_TRY_VOID(stored->check_served(false));
    BCX_TRY(std::optional<ScanProgress> record, state.progress->get(scan_id));
    // A live record wins over the stored report.
    if (record) return std::move(*record);
    if (!stored) return err(CommandError::not_found(scan_id));
    // This branch only runs when no record is kept but a report is stored, so the report is read
    // back to rebuild a Completed record.
    BCX_TRY_VOID(stored->check_served(true));
    return progress_from_report(scan_id, stored->report());
}

}  // namespace bcx
