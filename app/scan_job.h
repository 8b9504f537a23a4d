// One scan on its own thread: the engine runs with the back end's two sinks, which merge progress
// into the scan's record and file each partial report; the end of the scan writes the final record.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "records/records.h"
#include "records/sinks.h"
#include "records/stop_flag.h"

namespace bcx {

inline constexpr std::string_view kScanQueuedMessage = "Background scan queued";
inline constexpr std::string_view kScanCompleteMessage = "Scan complete";
inline constexpr std::string_view kStoppingMessage = "Stopping scan...";
inline constexpr std::string_view kSessionOnScannedVolumeWarning =
    "The scan was not saved as a session: the sessions folder lies on the scanned volume";
inline constexpr std::string_view kSessionOnVolumeBeingReadWarning =
    "The scan was not saved as a session: a running scan is reading the volume of the sessions folder";

// One step per requested pass, VolumeInfo first, all Pending.
std::vector<ScanStep> initial_steps(const ScanOptions& options);
ScanProgress initial_progress(const std::string& scan_id, std::vector<ScanStep> steps);
// The record answered for a scan that has a report but no progress record (a loaded session).
ScanProgress progress_from_report(const std::string& scan_id, const ScanReport& report);
// The report's warnings joined with "; ", or "Scan complete" without any.
std::string final_message(const ScanReport& report);

// Merges one update into the working step list and gives the new record.
ScanProgress apply_progress_update(std::vector<ScanStep>& steps, const std::string& scan_id,
                                   const ProgressUpdate& update);

class AppProgressSink final : public ProgressSink {
public:
    AppProgressSink(std::string scan_id, std::vector<ScanStep> steps, std::shared_ptr<ProgressMap> progress);
    // A Completed update is kept back: the job's final record, written once the report and every
    // warning are stored, is the only Completed a poll sees.
    void report(ProgressUpdate update) override;
    // The step list as the engine's Completed update left it; nothing when it sent none.
    const std::optional<std::vector<ScanStep>>& held_completed_steps() const { return m_held_steps; }

private:
    std::string m_scan_id;
    std::vector<ScanStep> m_steps;  // only the scan thread calls the sink, so no lock
    std::optional<std::vector<ScanStep>> m_held_steps;
    std::shared_ptr<ProgressMap> m_progress;
};

// Stands in the report map from the moment the scan builds its final report until that report is
// stored: a reader waits for it, so no partial report has to keep the rows the final one takes.
class FinalReportHandoff final : public PublishedReport {
public:
    const ScanReport& report() const override;
    // The report readers get; the first one given stays.
    void fulfil(std::shared_ptr<const PublishedReport> final_report);

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_ready;
    std::shared_ptr<const PublishedReport> m_final;
};

class AppReportSink final : public ReportSink {
public:
    AppReportSink(std::string scan_id, std::shared_ptr<ReportMap> reports);
    void publish(std::shared_ptr<const PublishedReport> report) override;
    // Files a handoff in place of the last partial report.
    bool release_partial_reports() override;
    // The handoff filed, if any, and its stored report: whoever has the final report fulfils it,
    // and that stored report (with the paging index its readers started) stays as the final one.
    std::shared_ptr<FinalReportHandoff> handoff() const { return m_handoff; }
    std::shared_ptr<const StoredReport> handoff_stored() const { return m_handoff_stored; }

private:
    std::string m_scan_id;
    std::shared_ptr<ReportMap> m_reports;
    std::shared_ptr<IndexChain> m_chain = std::make_shared<IndexChain>();
    std::shared_ptr<FinalReportHandoff> m_handoff;
    std::shared_ptr<const StoredReport> m_handoff_stored;
};

// A copy of the stored record's steps; empty without a record or when the map is poisoned.
std::vector<ScanStep> progress_snapshot(ProgressMap& progress, const std::string& scan_id);

// A volume sent back by the page, accepted only when its id is an image opened by this process, a
// listed disk or a listed volume; its support flag and reason are worked out here, not believed.
Result<VolumeInfo, CoreError> resolve_prepared_volume(VolumeInfo sent, const OpenedImages& images,
                                                      const SystemRoot& root);

struct ScanJob {
    std::string scan_id;
    ScanOptions options;
    std::vector<ScanStep> steps;
    std::optional<std::string> volume_id;  // start_scan: looked up by id
    std::optional<VolumeInfo> prepared;    // start_scan_prepared: checked, then read as described
    std::shared_ptr<ReportMap> reports;
    std::shared_ptr<ProgressMap> progress;
    std::shared_ptr<StopFlagMap> stop_flags;
    std::shared_ptr<OpenedImages> opened_images;
    std::shared_ptr<MediaInUse> media_in_use;  // told what the scan reads while it reads it
    std::shared_ptr<ScanThreadCounter> scan_threads;
    std::shared_ptr<HeldSessionFiles> held_session_files;
    SystemRoot system_root;
    ScanEngine engine;
    StopFlag stop = new_stop_flag();
};

// The thread body. Never throws; whatever happens, the scan ends Completed, Cancelled or Failed.
void scan_job_thread(ScanJob job);

}  // namespace bcx
