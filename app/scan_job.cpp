#include "app/scan_job.h"

#include <openssl/crypto.h>

#include <chrono>
#include <exception>
#include <new>
#include <thread>

#include "app/result_paging.h"
#include "app/saved_reports.h"
#include "app/session_file.h"
#include "app/sessions.h"
#include "platform/physical_disks.h"
#include "platform/volumes.h"
#include "records/elapsed_time.h"
#include "records/freed_memory.h"
#include "records/scan_warnings.h"

namespace bcx {
namespace {

// How long the work after Completed waits for the page's first request: one poll of the page and
// its request, with room for a loaded machine. A smaller report's work is done before it matters.
constexpr std::chrono::milliseconds kFirstPageWait{1200};
constexpr uint64_t kFirstPageWaitRows = 50'000;

ScanStep pending_step(ScanStepKey key, std::string_view label) {
    ScanStep s;
    s.key = key;
    s.label = std::string(label);
    return s;
}

void raise_to_total(ScanStep& step) {
    if (step.total && *step.total > step.scanned) step.scanned = *step.total;
}

// Runs the engine; anything it throws becomes an error, so the scan still ends.
Result<ScanReport, CoreError> run_engine(ScanJob& job, ProgressSink& progress, ReportSink& reports) noexcept {
    try {
        VolumeInfo volume;
        if (job.prepared) {
            auto resolved = resolve_prepared_volume(*job.prepared, *job.opened_images, job.system_root);
            if (!resolved) return err(resolved.error());
            volume = std::move(resolved).value();
        } else {
            auto found = find_volume(job.volume_id.value_or(std::string()), job.system_root);
            if (!found) return err(found.error());
            volume = std::move(found).value();
        }
        // Writers keep off this medium while the engine reads it; it is not read while one writes there.
        MediaGuard::Hold reading;
        if (job.media_in_use) {
            auto begun = job.media_in_use->begin_reading(volume, job.system_root);
            if (!begun) return err(begun.error());
            reading = std::move(begun).value();
        }
        return job.engine(std::move(volume), job.options, job.stop, progress, reports);
    } catch (const std::exception& e) {
        return err(CoreError::message(std::string("Scan failed unexpectedly: ") + e.what()));
    } catch (...) {
        return err(CoreError::message("Scan failed unexpectedly"));
    }
}

void finish_failed(ScanJob& job, StepStatus running_becomes, ScanStage stage, std::string message) {
    // The counts stay where the scan left them: its rows are still listed, and the page shows the
    // share reached beside "Scan stopped".
    ScanProgress record;
    if (auto last = job.progress->get(job.scan_id); last && last->has_value()) record = std::move(**last);
    record.scan_id = job.scan_id;
    record.stage = stage;
    record.message = std::move(message);
    for (auto& step : record.steps)
        if (step.status == StepStatus::Running) step.status = running_becomes;
    job.progress->put(job.scan_id, std::move(record));
}

void finish_completed(ScanJob& job, const AppProgressSink& progress, ScanReport report,
                      FinalReportHandoff* handoff, std::shared_ptr<const StoredReport> handoff_stored) {
    report.id = job.scan_id;
    // Whether the session may be written is known before Completed, so its warning is in the final
    // record; the file itself is written after it, from the stored report.
    std::optional<std::string> session_path;
    // The session folder's file system is held from this check until the file is in place: a scan
    // of it started meanwhile is refused, not written over.
    std::optional<WriterPlaces> session_places;
    try {
        // Its own reading has ended; other scans may still be reading the sessions folder's volume.
        if (job.media_in_use) session_places.emplace(session_writer_places(job.media_in_use->guard(), job.system_root));
        auto checked = checked_session_file_path(report.id, report.volume, job.system_root,
                                                 session_places ? &*session_places : nullptr);
        const CoreErrorKind refused = !checked && checked.error().kind == CommandErrorKind::Core
                                          ? checked.error().core.kind
                                          : CoreErrorKind::Message;
        if (checked) session_path = std::move(checked).value();
        else if (refused == CoreErrorKind::OutputOnSourceVolume)
            report.warnings.emplace_back(kSessionOnScannedVolumeWarning);
        else if (refused == CoreErrorKind::OutputOnVolumeBeingRead)
            report.warnings.emplace_back(kSessionOnVolumeBeingReadWarning);
    } catch (...) {
        // The session is a convenience; the scan's result stands without it.
    }
    if (!session_path) session_places.reset();
    const uint64_t n = report.results.size();
    std::string message = final_message(report);

    std::vector<ScanStep> steps = progress.held_completed_steps() ? *progress.held_completed_steps()
                                                                  : progress_snapshot(*job.progress, job.scan_id);
    for (auto& step : steps) {
        if (step.status == StepStatus::Pending) {
            step.status = StepStatus::Skipped;
        } else if (step.status == StepStatus::Running || step.status == StepStatus::Completed) {
            step.status = StepStatus::Completed;
            raise_to_total(step);
        }
    }

    auto ready = std::make_shared<const ReadyReport>(std::move(report));
    // Pages that waited for the final report go on with the index they started.
    auto stored = handoff && handoff_stored ? std::move(handoff_stored)
                                            : std::make_shared<const StoredReport>(job.scan_id, ready);
    if (handoff) handoff->fulfil(ready);
    job.reports->put(job.scan_id, stored);
    // The page pages through the results as soon as it sees Completed.
    warm_result_index(*stored);

    std::optional<PendingSessionWrite> pending;
    if (session_path) pending.emplace();

    ScanProgress record;
    record.scan_id = job.scan_id;
    record.stage = ScanStage::Completed;
    record.scanned_records = n;
    record.total_records = n;
    record.discovered_files = n;
    record.message = std::move(message);
    record.steps = std::move(steps);
    job.progress->put(job.scan_id, std::move(record));

    // The page asks for its first page as soon as it sees Completed; the work below would slow that
    // page about twofold, so it waits for it, or for a page that does not come soon.
    if (n >= kFirstPageWaitRows) stored->wait_for_first_page(kFirstPageWait);
    // The scan's lists and the partial reports went before the report was stored: their pages go
    // back now, not before Completed, which would wait for it.
    const StepTimer timer;
    const auto trim_started = StepTimer::Clock::now();
    give_freed_memory_back();
    timer.line("memory handed back", trim_started, "");

    // The other sorts and the text search are built beside the session write, so that the first
    // request of each finds them ready.
    std::thread warm_rest;
    try {
        warm_rest = std::thread([stored] {
            try {
                warm_whole_result_index(*stored);
            } catch (...) {
                // A request builds what is missing on its own.
            }
        });
    } catch (...) {
    }
    if (session_path) {
        try {
            auto copy = write_session_file_held(*session_path, stored->report(), stored->id(), job.held_session_files,
                                                session_places ? &*session_places : nullptr);
            if (copy && *copy) stored->attach_session_file(std::move(*copy));
        } catch (...) {
        }
    }
    pending.reset();
    session_places.reset();
    if (warm_rest.joinable()) warm_rest.join();
    // This scan's report is the page's now; others read during the scan go back to their files.
    drop_saved_reports(*job.reports, job.scan_id);
    // The scan's own lists were freed once the report was stored; hand their pages back, or the
    // process keeps the scan's peak for as long as it runs.
    give_freed_memory_back();
}

}  // namespace

std::vector<ScanStep> initial_steps(const ScanOptions& options) {
    std::vector<ScanStep> steps;
    steps.push_back(pending_step(ScanStepKey::VolumeInfo, "Reading volume information"));
    if (options.metadata_scan) steps.push_back(pending_step(ScanStepKey::Metadata, "Scanning metadata"));
    if (options.raw_mft_scan) steps.push_back(pending_step(ScanStepKey::ResidualMft, "Scanning residual MFT"));
    if (options.signature_scan) steps.push_back(pending_step(ScanStepKey::Signature, "Scanning file signatures"));
    return steps;
}

ScanProgress initial_progress(const std::string& scan_id, std::vector<ScanStep> steps) {
    ScanProgress p;
    p.scan_id = scan_id;
    p.stage = ScanStage::Idle;
    p.message = std::string(kScanQueuedMessage);
    p.steps = std::move(steps);
    return p;
}

std::string final_message(const ScanReport& report) {
    return report.warnings.empty() ? std::string(kScanCompleteMessage) : warnings_status_line(report.warnings);
}

ScanProgress progress_from_report(const std::string& scan_id, const ScanReport& report) {
    ScanProgress p;
    p.scan_id = scan_id;
    p.stage = ScanStage::Completed;
    p.scanned_records = report.results.size();
    p.total_records = report.results.size();
    p.discovered_files = report.results.size();
    p.message = final_message(report);
    return p;
}

ScanProgress apply_progress_update(std::vector<ScanStep>& steps, const std::string& scan_id,
                                   const ProgressUpdate& update) {
    for (auto& step : steps) {
        if (step.key < update.step_key &&
            (step.status == StepStatus::Pending || step.status == StepStatus::Running)) {
            step.status = StepStatus::Completed;
            raise_to_total(step);
        } else if (step.key > update.step_key && step.status == StepStatus::Running) {
            step.status = StepStatus::Pending;
        }
    }
    for (auto& step : steps) {
        if (step.key != update.step_key) continue;
        if (update.step_total == 0) step.status = StepStatus::Skipped;
        else if (update.step_scanned < update.step_total) step.status = StepStatus::Running;
        else step.status = StepStatus::Completed;
        step.scanned = update.step_scanned;
        step.total = update.step_total;
        step.discovered_files = update.discovered_files;
        step.message = update.message;
        break;
    }
    ScanProgress record;
    record.scan_id = scan_id;
    record.stage = update.stage;
    record.scanned_records = update.scanned_records;
    record.total_records = update.total_records;
    record.discovered_files = update.discovered_files;
    record.message = update.message;
    record.steps = steps;
    return record;
}

AppProgressSink::AppProgressSink(std::string scan_id, std::vector<ScanStep> steps, std::shared_ptr<ProgressMap> progress)
    : m_scan_id(std::move(scan_id)), m_steps(std::move(steps)), m_progress(std::move(progress)) {}

void AppProgressSink::report(ProgressUpdate update) {
    ScanProgress record = apply_progress_update(m_steps, m_scan_id, update);
    if (update.stage == ScanStage::Completed) {
        m_held_steps = m_steps;
        return;
    }
    m_held_steps.reset();
    m_progress->put(m_scan_id, std::move(record));
}

AppReportSink::AppReportSink(std::string scan_id, std::shared_ptr<ReportMap> reports)
    : m_scan_id(std::move(scan_id)), m_reports(std::move(reports)) {}

void AppReportSink::publish(std::shared_ptr<const PublishedReport> report) {
    store_report(*m_reports, m_scan_id, std::move(report), m_chain);
    m_chain->release_retired();
}

bool AppReportSink::release_partial_reports() {
    auto handoff = std::make_shared<FinalReportHandoff>();
    auto stored = std::make_shared<const StoredReport>(m_scan_id, handoff);
    if (!m_reports->put(m_scan_id, stored)) return false;
    m_handoff = std::move(handoff);
    m_handoff_stored = std::move(stored);
    // The chain keeps the latest partial report's index; it goes with the last report that uses it.
    m_chain = std::make_shared<IndexChain>();
    return true;
}

const ScanReport& FinalReportHandoff::report() const {
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [&] { return m_final != nullptr; });
    return m_final->report();
}

void FinalReportHandoff::fulfil(std::shared_ptr<const PublishedReport> final_report) {
    {
        std::lock_guard lock(m_mutex);
        if (m_final) return;
        m_final = std::move(final_report);
    }
    m_ready.notify_all();
}

std::vector<ScanStep> progress_snapshot(ProgressMap& progress, const std::string& scan_id) {
    auto l = progress.lock();
    if (!l) return {};
    auto it = l->map().find(scan_id);
    return it == l->map().end() ? std::vector<ScanStep>{} : it->second.steps;
}

Result<VolumeInfo, CoreError> resolve_prepared_volume(VolumeInfo sent, const OpenedImages& images,
                                                      const SystemRoot& root) {
    bool known = images.contains(sent.id);
    if (!known) {
        for (const auto& id : list_physical_disk_ids(root))
            if (id == sent.id) known = true;
    }
    if (!known) {
        auto volumes = list_volumes(root);
        if (volumes) {
            for (auto& v : *volumes) {
                if (v.id != sent.id) continue;
                // The volume itself: its listing says what it is.
                if (sent.read_offset == 0) return std::move(v);
                known = true;
            }
        }
    }
    if (!known) return err(CoreError::volume_not_found(sent.id));
    sent.is_read_only_scan_supported = is_supported_fs_name(sent.fs_type);
    if (!sent.is_read_only_scan_supported) sent.reason = volume_support_reason(sent.fs_type);
    return sent;
}

void scan_job_thread(ScanJob job) {
    struct EndOfThread {
        std::shared_ptr<ScanThreadCounter> counter;
        ~EndOfThread() {
            // The session digest leaves OpenSSL state with this thread, freed only as the thread
            // exits: free it before a waiter may end the process.
            OPENSSL_thread_stop();
            counter->ended();
        }
    } end_of_thread{job.scan_threads};

    try {
        // The page follows the new scan: reports it left that are saved may leave memory before
        // this scan needs it.
        drop_saved_reports(*job.reports, job.scan_id);
        AppProgressSink progress(job.scan_id, job.steps, job.progress);
        auto reports = std::make_unique<AppReportSink>(job.scan_id, job.reports);
        Result<ScanReport, CoreError> outcome = run_engine(job, progress, *reports);
        // Readers waiting for the final report are never left waiting: a scan that fails after
        // filing the handoff leaves them a report without rows.
        struct HandoffGuard {
            std::shared_ptr<FinalReportHandoff> handoff;
            std::string scan_id;
            ~HandoffGuard() {
                if (!handoff) return;
                try {
                    ScanReport empty;
                    empty.id = scan_id;
                    handoff->fulfil(std::make_shared<const ReadyReport>(std::move(empty)));
                } catch (...) {
                }
            }
        } handoff_guard{reports->handoff(), job.scan_id};
        std::shared_ptr<const StoredReport> handoff_stored = reports->handoff_stored();
        // The partial reports' index chain goes with the last of them, not with this thread.
        reports.reset();

        job.stop_flags->erase(job.scan_id);

        if (outcome.ok()) {
            finish_completed(job, progress, std::move(outcome).value(), handoff_guard.handoff.get(),
                             std::move(handoff_stored));
        } else if (outcome.error().is_stopped()) {
            finish_failed(job, StepStatus::Cancelled, ScanStage::Cancelled, core_error_display(outcome.error()));
        } else {
            finish_failed(job, StepStatus::Failed, ScanStage::Failed, core_error_display(outcome.error()));
        }
    } catch (const std::exception& e) {
        try {
            job.stop_flags->erase(job.scan_id);
            finish_failed(job, StepStatus::Failed, ScanStage::Failed,
                          std::string("Scan failed unexpectedly: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            job.stop_flags->erase(job.scan_id);
            finish_failed(job, StepStatus::Failed, ScanStage::Failed, "Scan failed unexpectedly");
        } catch (...) {
        }
    }
}

}  // namespace bcx
