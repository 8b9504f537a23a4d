/*
 * Runs one volume scan from start to final report. scan_volume builds a ScanRun, whose run() opens
 * the source and reads volume facts, then runs either the NTFS steps (current MFT metadata,
 * residual records) or the FAT, exFAT or ext metadata pass. It then runs recent shortcuts, the
 * optional signature carve and system copies. Each pass's rows are amended (path-class filter,
 * volume-end limits, reallocation notes, slack-candidate names) before ScanRows commits them, and
 * streaming passes also publish partial reports through the ReportSink. Warnings gather in one
 * list sent with every publication, and progress is counted in units whose total
 * progress_unit_total fixes in advance.
 */
#include "scanner/scan_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ntfs/mft_access.h"
#include "records/elapsed_time.h"
#include "records/job_thread.h"
#include "records/size_bounds.h"
#include "ntfs/volume_bitmap.h"
#include "scanner/cluster_claims.h"
#include "scanner/file_system_size.h"
#include "scanner/path_class.h"
#include "scanner/progress_math.h"
#include "scanner/publication.h"
#include "scanner/row_matching.h"

namespace bcx {

namespace {

// Fallback scan range when the volume's size is unknown.
constexpr uint64_t kOneGiB = 1024ull * 1024 * 1024;
// Step total for the metadata progress bar, and residual record limit, when neither the options
// nor the MFT give a record count.
constexpr uint64_t kDefaultRecordLimit = 1'000'000;
// With throttled publication, a partial report goes out once this many rows have been shown since
// the last one, or after one second.
constexpr size_t kMftPublishRows = 1024;
// How long final_report lets the last readers of released partial reports finish before it copies
// the rows instead of moving them.
constexpr std::chrono::milliseconds kReaderWait{2000};

enum class FsFamily { Ntfs, Fat, ExFat, Ext, Other };

// The tests run in this order, so if a name satisfied more than one, the first match would win.
FsFamily family_of(std::string_view fs_type) {
    if (is_ntfs_fs_name(fs_type)) return FsFamily::Ntfs;
    if (is_fat_fs_name(fs_type)) return FsFamily::Fat;
    if (is_exfat_fs_name(fs_type)) return FsFamily::ExFat;
    if (is_ext_fs_name(fs_type)) return FsFamily::Ext;
    return FsFamily::Other;
}

// Keeps ranges and totals above zero; a total of 0 is reserved for steps reported as skipped.
uint64_t at_least_one(uint64_t v) { return v == 0 ? 1 : v; }

// The family's name as the warnings spell it.
std::string_view family_name(FsFamily family) {
    switch (family) {
        case FsFamily::Ntfs: return "NTFS";
        case FsFamily::Fat: return "FAT";
        case FsFamily::ExFat: return "exFAT";
        case FsFamily::Ext: return "ext";
        case FsFamily::Other: break;
    }
    return "file system";
}

// An error met while reading a file system's own structures, in words that name it: one shared
// error kind carries the overflow of a damaged offset for every file system.
std::string fs_error_display(FsFamily family, const CoreError& e) {
    // Only the shared InvalidNtfs kind is reworded. On a FAT volume it reads "Invalid FAT
    // structure: " followed by the error text, while NTFS errors and every other kind keep
    // core_error_display's wording.
    if (e.kind != CoreErrorKind::InvalidNtfs || family == FsFamily::Ntfs) return core_error_display(e);
    return fmt::format("Invalid {} structure: {}", family_name(family), e.text);
}

constexpr std::string_view kPartialMapWarning =
    "Unable to read the allocation map for part of the volume; deleted files on clusters in use again there are not "
    "marked";
constexpr std::string_view kPartialCarvingMapWarning =
    "Unable to read the allocation map for part of the volume; file signature candidates there skipped to avoid "
    "mixing in non-deleted files";
constexpr std::string_view kNoMapWarning =
    "Unable to read the allocation map; deleted files on clusters in use again are not marked";

// Without $Bitmap only the residual record scan has a way on: it searches the whole volume. The
// signature pass is skipped instead (with its own warning), so a scan without the residual step is
// promised nothing.
std::string no_ntfs_bitmap_warning(const ScanOptions& options, const CoreError& cause) {
    if (options.raw_mft_scan)
        return fmt::format("Failed to read NTFS $Bitmap; deep scan will fall back to sequential full-volume ranges: {}",
                           core_error_display(cause));
    return fmt::format("Failed to read NTFS $Bitmap: {}", core_error_display(cause));
}


// Everything one scan keeps while it runs.
class ScanRun {
public:
    // m_family is initialized from the member m_volume, which is declared first and so already
    // holds the volume; reading the parameter here would read a moved-from value.
    ScanRun(VolumeInfo volume, const ScanOptions& options, const StopFlag& stop, ProgressSink& progress,
            ReportSink& report, const ScanPasses& passes)
        : m_volume(std::move(volume)),
          m_options(options),
          m_stop(stop),
          m_progress(progress),
          m_report(report),
          m_passes(passes),
          m_family(family_of(m_volume.fs_type)) {}

    Result<ScanReport, CoreError> run();

private:
    Result<void, CoreError> step0_volume_information();
    Result<void, CoreError> ntfs_steps();
    Result<void, CoreError> other_fs_steps();
    void recent_shortcuts();
    // A step the options ask for that this file system has nothing for: a total of 0 marks it skipped.
    // Deleted rows on clusters the volume's own map gives to files now carry the overwrite risk.
    void note_units_in_use(std::vector<RecoverableFile>& rows);
    void report_step_not_applicable(ScanStepKey key, const std::string& why);
    Result<void, CoreError> signature_step();
    void system_copies();

    // One streaming pass, the same for every pass that hands over rows while it runs: each batch
    // amended and shown in partial reports (throttled, or after every batch), then the pass's own
    // rows amended, sampled and committed in the batches' place. A stop ends the scan; any other
    // failure becomes `failure_warning` ("{}": the error), or ends the scan without one.
    struct StreamingPass {
        // Called on every shown batch and again on the whole final list before commit; it may drop
        // rows from the vector.
        std::function<void(std::vector<RecoverableFile>&)> amend;
        // True for a row that `amend` leaves as it is, so a lent row can be shown where it is; the
        // others are amended as copies (row by row: `amend` must treat each row on its own). Unset:
        // every lent row is copied.
        std::function<bool(const RecoverableFile&)> amend_keeps;
        // Off for the signature pass, whose rows get snapshots but no content samples.
        bool sample_content = true;
        // When set, a batch publishes only once kMftPublishRows rows have been shown, or one
        // second has passed, since the last publication; otherwise every non-empty batch
        // publishes.
        bool throttle_publications = false;
        // Lent batches are amended and shown on a thread of their own while the pass goes on; other
        // batches wait for them and are shown at once.
        bool lent_rows_on_own_thread = false;
        // Every row `amend` leaves is kept by the path class, and nothing after it (content samples,
        // snapshots) changes what the class reads: the rows are not classified again when committed.
        bool amend_leaves_only_kept_rows = false;
        // A format string with one "{}" for the error; when it is null, any failure ends the scan.
        const char* failure_warning = nullptr;
    };
    using PassBody = std::function<RowsResult(const RowBatchCallback& flush, const RowLendCallback& lend)>;
    Result<void, CoreError> run_streaming_pass(const StreamingPass& pass, const PassBody& body);

    void report(ProgressUpdate update) { m_progress.report(std::move(update)); }
    uint64_t rows() const { return m_rows->finalized_count(); }
    size_t publish() { return publish(m_warnings); }
    size_t publish(const std::vector<std::string>& warnings) { return m_rows->publish(m_report, warnings); }
    // Content sampling and snapshots for rows about to join the results.
    void sample_and_snapshot(std::vector<RecoverableFile>& rows, bool sample) {
        if (sample && m_passes.content_samples) m_passes.content_samples(*m_source, rows, m_stop);
        if (m_passes.snapshots) m_passes.snapshots(*m_source, rows, m_snapshot_folder, m_warnings, m_stop);
    }
    ByteProgressCallback byte_progress(ScanStepKey key, ScanStage stage, std::string_view tpl, uint64_t base,
                                       uint64_t units, uint32_t workers);

    VolumeInfo m_volume;
    const ScanOptions& m_options;
    const StopFlag& m_stop;
    ProgressSink& m_progress;
    ReportSink& m_report;
    const ScanPasses& m_passes;
    FsFamily m_family;

    int64_t m_started_ms = 0;
    ScanSnapshotFolder m_snapshot_folder;
    std::vector<std::string> m_warnings;
    std::unique_ptr<ScanRows> m_rows;
    uint64_t m_counter = 0;
    uint64_t m_total = 1;
    std::atomic<uint64_t> m_discovered{0};  // shared with the batch callbacks of the running pass
    std::optional<ScanSource> m_source;
    std::optional<NtfsBootSector> m_boot;
    uint64_t m_ntfs_end = UINT64_MAX;  // where an NTFS volume's runs must stop
    std::optional<NtfsBootSummary> m_summary;
    std::optional<uint64_t> m_record_count;
    std::optional<AllocationBitmap> m_bitmap;
    uint64_t m_total_range = 1;
    uint64_t m_signature_range = 1;
    StepTimer m_timer;
};

Result<void, CoreError> ScanRun::run_streaming_pass(const StreamingPass& pass, const PassBody& body) {
    size_t pass_rows = 0;
    size_t published_at = 0;
    auto last_publish = std::chrono::steady_clock::now();
    using Warnings = std::vector<std::string>;
    // pass_rows counts rows after amend, so filtered-out rows never bring a publication nearer.
    // With batches of 300, a throttled pass publishes at 1200 rows unless a second has passed
    // first.
    auto after_batch = [&](size_t rows, const Warnings& warnings) {
        pass_rows += rows;
        const auto now = std::chrono::steady_clock::now();
        if (!pass.throttle_publications || pass_rows - published_at >= kMftPublishRows ||
            now - last_publish >= std::chrono::seconds(1)) {
            // The count publish returns is what the byte-progress callbacks report as discovered
            // files until the next publication.
            m_discovered = publish(warnings);
            published_at = pass_rows;
            last_publish = now;
        }
    };
    const auto show_rows = [&](std::vector<RecoverableFile> batch, const Warnings& warnings) {
        // amend may empty the batch; an empty batch adds nothing and publishes nothing.
        pass.amend(batch);
        if (batch.empty()) return;
        const size_t n = batch.size();
        m_rows->add_pass_rows(std::move(batch));
        after_batch(n, warnings);
    };
    const auto show_lent_rows = [&](RowBatch batch, const Warnings& warnings) {
        RowBatch shown;
        // The lender is handed on together with the batch whose lent rows it backs.
        shown.lender = std::move(batch.lender);
        std::vector<RecoverableFile> one;
        size_t next_owned = 0;
        // order walks the batch's rows in sequence. A non-null pointer is a lent row; a null one
        // takes the next owned row, so owned rows are consumed in order.
        for (const RecoverableFile* lent : batch.order) {
            // A lent row that amend would leave alone is shown without copying. Any other row is
            // copied (an owned row is moved) into a one-row vector and amended alone, and whatever
            // survives is added as owned.
            if (lent && pass.amend_keeps && pass.amend_keeps(*lent)) {
                shown.add_lent(*lent);
                continue;
            }
            one.clear();
            one.push_back(lent ? *lent : std::move(batch.owned[next_owned++]));
            pass.amend(one);
            for (RecoverableFile& row : one) shown.add_owned(std::move(row));
        }
        if (shown.empty()) return;
        const size_t n = shown.size();
        m_rows->add_pass_rows(std::move(shown));
        after_batch(n, warnings);
    };
    // A batch shown on the other thread is published with the warnings of its hand-over: the pass
    // may add to them meanwhile.
    std::optional<JobThread> shower;
    // Only passes that ask for it get a worker thread; otherwise lent batches are shown inline,
    // like flushed ones.
    if (pass.lent_rows_on_own_thread) shower.emplace();
    RowBatchCallback flush = [&](std::vector<RecoverableFile> batch) {
        // Draining first keeps batches in hand-over order: a flushed batch waits until every lent
        // batch posted before it has been shown.
        if (shower) shower->drain();
        show_rows(std::move(batch), m_warnings);
    };
    RowLendCallback lend = [&](RowBatch batch) {
        if (shower) {
            // The batch is moved into a shared pointer and the warnings are copied at hand-over,
            // so the posted job holds what it shows. show_lent_rows and pass are captured by
            // reference; they stay alive because the thread is drained before this function
            // returns.
            shower->post([&show_lent_rows, batch = std::make_shared<RowBatch>(std::move(batch)), warnings = m_warnings] {
                show_lent_rows(std::move(*batch), warnings);
            });
        } else {
            show_lent_rows(std::move(batch), m_warnings);
        }
    };
    auto started = std::chrono::steady_clock::now();
    RowsResult result = body(flush, lend);
    // This must run before end_pass and before the function returns, on failure too, because
    // posted jobs still refer to these locals and add rows to m_rows.
    if (shower) shower->drain();
    m_rows->end_pass();
    if (!result.ok()) {
        // A stop always ends the scan, and other failures end it only when the pass has no
        // failure_warning. With one, the error becomes a warning, the pass's final rows are not
        // committed, and the scan goes on.
        if (result.error().is_stopped() || !pass.failure_warning) return err(std::move(result).error());
        m_warnings.push_back(fmt::format(fmt::runtime(pass.failure_warning), core_error_display(result.error())));
        return {};
    }
    std::vector<RecoverableFile> found = std::move(result).value();
    m_timer.line("scanner pass", started, fmt::format(", files={}", found.size()));
    started = std::chrono::steady_clock::now();
    // The final rows go through the same amend as the batches, then sampling and snapshots, and
    // are committed in the batches' place.
    pass.amend(found);
    m_timer.line("scanner filter/risk", started, fmt::format(", results_added={}", found.size()));
    started = std::chrono::steady_clock::now();
    sample_and_snapshot(found, pass.sample_content);
    m_timer.line("scanner content kinds", started, fmt::format(", results_added={}", found.size()));
    // The flag tells commit that these rows need not be classified again.
    m_rows->commit(std::move(found), pass.amend_leaves_only_kept_rows);
    return {};
}

Result<ScanReport, CoreError> ScanRun::run() {
    m_started_ms = now_unix_ms();
    m_snapshot_folder.started_ms = m_started_ms;
    // Step 0 must succeed first, because it creates m_source and m_rows, which every later step
    // uses.
    BCX_TRY_VOID(step0_volume_information());
    if (m_family == FsFamily::Ntfs) {
        BCX_TRY_VOID(ntfs_steps());
    } else {
        BCX_TRY_VOID(other_fs_steps());
    }
    // Fixed order after the file-system steps. system_copies comes last among the passes because
    // it looks for copies of every row committed so far.
    recent_shortcuts();
    if (m_options.signature_scan) BCX_TRY_VOID(signature_step());
    system_copies();
    publish();
    // This report sets scanned to the full total, whatever the steps counted.
    report({.step_key = ScanStepKey::VolumeInfo, .stage = ScanStage::Completed, .scanned_records = m_total,
            .total_records = m_total, .step_scanned = 1, .step_total = 1, .discovered_files = rows(),
            .message = "Scan complete"});
    // A sink that lets go of its partial reports lets the rows move into the final report; their
    // last readers (a page being built) get a moment to finish, else the rows are copied.
    const auto started = std::chrono::steady_clock::now();
    ScanReport final_report = m_rows->final_report(m_warnings, now_unix_ms(), [this] {
        return m_report.release_partial_reports() ? kReaderWait : std::chrono::milliseconds(0);
    });
    m_timer.line("scanner final report", started, fmt::format(", results={}", final_report.results.size()));
    return final_report;
}

Result<void, CoreError> ScanRun::step0_volume_information() {
    report({.step_key = ScanStepKey::VolumeInfo, .stage = ScanStage::ReadingBootSector, .scanned_records = 0,
            .total_records = std::nullopt, .step_scanned = 0, .step_total = 1, .discovered_files = 0,
            .message = "Step 0: reading volume information"});
    BCX_TRY_VOID(ensure_not_stopped(m_stop));
    BCX_TRY(ScanSource source, open_volume_source(m_volume));
    m_source.emplace(std::move(source));
    // Only a warning; the scan goes on with the source as opened.
    if (auto larger = file_system_past_source_warning(*m_source, m_volume.fs_type)) m_warnings.push_back(*larger);

    if (m_family == FsFamily::Ntfs) {
        // The NTFS boot sector is read from the first 512 bytes of the source.
        std::vector<uint8_t> sector(512);
        BCX_TRY_VOID(read_at(*m_source, 0, sector));
        BCX_TRY(NtfsBootSector boot, parse_ntfs_boot_sector(sector));
        m_boot = boot;
        // total_sectors * bytes_per_sector saturates instead of wrapping. volume_end turns it into
        // the limit that hold_runs_to_volume_end applies to every NTFS row's runs.
        m_ntfs_end = volume_end(*m_source, saturating_mul(boot.total_sectors, boot.bytes_per_sector));
        m_summary = boot_summary_of(boot);
        // A failed record count is not an error; the record limit then comes from the options or
        // kDefaultRecordLimit.
        if (auto count = mft_record_count(*m_source, boot); count.ok()) m_record_count = *count;
        // The live volume bitmap is tried first. If it reads without error but gives no map, the
        // scan goes on without one and no warning. Only an error falls back to reading $Bitmap
        // through the MFT, and that fallback's own failure becomes a warning.
        auto live = read_volume_bitmap(m_volume, boot);
        if (live.ok()) {
            if (*live) m_bitmap = std::move(**live);
        } else {
            auto from_file = read_ntfs_bitmap_file(*m_source, boot);
            if (!from_file.ok())
                m_warnings.push_back(no_ntfs_bitmap_warning(m_options, from_file.error()));
            else if (*from_file)
                m_bitmap = std::move(**from_file);
        }
        // Checked once here, whichever source gave the map.
        if (m_bitmap && m_bitmap->partial) m_warnings.emplace_back(kPartialMapWarning);
    }

    auto header = std::make_shared<ReportHeader>();
    header->id = fmt::format("scan-{}", m_started_ms);
    header->volume = m_volume;
    header->options = m_options;
    header->started_ms = m_started_ms;
    header->boot_sector = m_summary;
    // m_rows holds the header shared by every partial and final report.
    m_rows = std::make_unique<ScanRows>(std::move(header));

    m_total_range = total_scan_range(m_volume, m_boot);
    // Defaults to the whole scan range and is at least one byte.
    m_signature_range = at_least_one(m_options.max_signature_bytes.value_or(m_total_range));
    // The total that every step's m_counter moves toward; progress_unit_total decides which steps
    // count.
    m_total = progress_unit_total(m_volume, m_options, m_total_range);
    report({.step_key = ScanStepKey::VolumeInfo, .stage = ScanStage::ReadingBootSector, .scanned_records = m_counter,
            .total_records = m_total, .step_scanned = 1, .step_total = 1, .discovered_files = 0,
            .message = fmt::format("Step 0: volume information read complete, total scan range {}",
                                   format_size(m_total_range))});
    return ensure_not_stopped(m_stop);
}

ByteProgressCallback ScanRun::byte_progress(ScanStepKey key, ScanStage stage, std::string_view tpl, uint64_t base,
                                            uint64_t units, uint32_t workers) {
    // tpl is copied into the callback, which may run after the caller's view is gone. The callback
    // captures this, so it must not outlive the ScanRun.
    return [this, key, stage, tpl = std::string(tpl), base, units, workers](uint64_t done, uint64_t total) {
        // done is scaled to the step's units and capped at them, so a pass that reports more than
        // its total never pushes the counter past base + units. The template takes the worker
        // count, bytes done and bytes total, in that order.
        const uint64_t scanned = base + std::min(units, scale_progress_units(done, total, units));
        report({.step_key = key, .stage = stage, .scanned_records = scanned, .total_records = m_total,
                .step_scanned = done, .step_total = total, .discovered_files = m_discovered.load(),
                .message = fmt::format(fmt::runtime(tpl), workers, format_size(done), format_size(total))});
    };
}

Result<void, CoreError> ScanRun::ntfs_steps() {
    const NtfsBootSector& boot = *m_boot;
    if (m_options.metadata_scan) {
        // The options' record cap wins over the MFT's own count. With neither, the step total
        // shows kDefaultRecordLimit and the pass gets no limit.
        const std::optional<uint64_t> limit = m_options.max_mft_records ? m_options.max_mft_records : m_record_count;
        const uint64_t step_total = limit ? at_least_one(*limit) : kDefaultRecordLimit;
        report({.step_key = ScanStepKey::Metadata, .stage = ScanStage::ReadingMft, .scanned_records = m_counter,
                .total_records = m_total, .step_scanned = 0, .step_total = step_total, .discovered_files = 0,
                .message = "Step 1: quick scan of current MFT metadata"});
        BCX_TRY_VOID(ensure_not_stopped(m_stop));

        // The discovered count restarts at zero because no rows have been shown yet.
        m_discovered = 0;
        const AllocationBitmap* bitmap = m_bitmap ? &*m_bitmap : nullptr;
        StreamingPass pass;
        const uint64_t end = m_ntfs_end;
        // end is copied so the lambdas need nothing from ScanRun. The path-class filter runs
        // first, so only kept rows are held to the volume end and checked against the bitmap.
        pass.amend = [bitmap, end](std::vector<RecoverableFile>& rows) {
            filter_results_by_path_class(rows);
            for (RecoverableFile& row : rows) hold_runs_to_volume_end(row, end);
            add_reallocation_notes(rows, bitmap);
        };
        // Mirrors each amend stage: classify_path keeps the row, no run reaches past the end, and
        // no reallocation note would be added. A lent row that passes all three is shown as it is.
        pass.amend_keeps = [bitmap, end](const RecoverableFile& row) {
            return classify_path(row) && !runs_reach_past(row, end) && !may_get_reallocation_note(row, bitmap);
        };
        pass.throttle_publications = true;
        pass.lent_rows_on_own_thread = true;
        // True because amend's first stage drops every row the path class would not keep.
        pass.amend_leaves_only_kept_rows = true;
        BCX_TRY_VOID(run_streaming_pass(pass, [&](const RowBatchCallback& flush,
                                                  const RowLendCallback& lend) -> RowsResult {
            // Without an NTFS metadata pass the step still runs and reports, with no rows.
            if (!m_passes.ntfs_metadata) return std::vector<RecoverableFile>{};
            ProgressContext context{m_progress, m_counter, m_total, m_discovered};
            std::vector<std::string> pass_warnings;
            BCX_TRY(auto found, m_passes.ntfs_metadata(*m_source, boot, limit, m_options.full_usn_scan, m_stop,
                                                       context, flush, lend, pass_warnings));
            // Pass warnings join the scan's list only when the pass succeeds; on an error BCX_TRY
            // has already returned.
            m_warnings.insert(m_warnings.end(), pass_warnings.begin(), pass_warnings.end());
            return found;
        }));
        // The metadata step is worth one progress unit, as progress_unit_total counts it.
        m_counter += 1;
        report({.step_key = ScanStepKey::Metadata, .stage = ScanStage::ParsingRecords, .scanned_records = m_counter,
                .total_records = m_total, .step_scanned = step_total, .step_total = step_total,
                .discovered_files = rows(),
                .message = fmt::format("MFT metadata scan complete, found {} candidates", rows())});
        publish();
        BCX_TRY_VOID(ensure_not_stopped(m_stop));
    }

    if (m_options.raw_mft_scan) {
        // The residual scan covers max_raw_mft_bytes or else the whole range, at least one byte;
        // its units match what progress_unit_total added for it.
        const uint64_t residual_range = at_least_one(m_options.max_raw_mft_bytes.value_or(m_total_range));
        report({.step_key = ScanStepKey::ResidualMft, .stage = ScanStage::ParsingRecords,
                .scanned_records = m_counter, .total_records = m_total, .step_scanned = 0,
                .step_total = residual_range, .discovered_files = rows(),
                .message = fmt::format("Step 2: preparing residual MFT record scan, range {}",
                                       format_size(m_total_range))});
        const uint64_t base = m_counter;
        const uint64_t units = chunk_units(residual_range);
        const uint32_t workers = worker_count(m_total_range, m_volume);
        // Starts from the rows found so far, so the discovered count keeps growing from the
        // metadata step's total.
        m_discovered = rows();
        const AllocationBitmap* bitmap = m_bitmap ? &*m_bitmap : nullptr;
        // The record limit comes from the options first, then the MFT's count, then
        // kDefaultRecordLimit.
        const uint64_t record_limit = m_options.max_mft_records.value_or(m_record_count.value_or(kDefaultRecordLimit));
        ResidualRequest request{*m_source, boot, m_options.max_raw_mft_bytes, m_options.metadata_scan, record_limit,
                                bitmap, workers, m_stop, {}, {}};
        request.warnings = &m_warnings;
        request.progress = byte_progress(
            ScanStepKey::ResidualMft, ScanStage::ParsingRecords,
            bitmap ? "Step 2: {} worker(s) scanning residual MFT records in unallocated ranges {} / {}"
                   : "Step 2: {} worker(s) scanning residual MFT records across the full volume {} / {}",
            base, units, workers);
        StreamingPass pass;
        // Captures this, so the slack candidates are read from m_rows at each call and m_ntfs_end
        // is read at call time.
        pass.amend = [this, bitmap](std::vector<RecoverableFile>& rows) {
            filter_results_by_path_class(rows);
            // Matching runs after the filter, so only kept rows take a name, and before runs are
            // held to the end and notes are added.
            match_residual_slack_candidates(rows, m_rows->slack_candidates());
            for (RecoverableFile& row : rows) hold_runs_to_volume_end(row, m_ntfs_end);
            add_reallocation_notes(rows, bitmap);
        };
        // A failed residual scan becomes a warning, and the scan goes on to the later steps.
        pass.failure_warning = "Residual MFT record scan stopped: {}";
        // With a bitmap only unallocated ranges are searched; without one the whole volume is, as
        // no_ntfs_bitmap_warning describes.
        const auto& residual = bitmap ? m_passes.residual_unallocated : m_passes.residual_full_volume;
        BCX_TRY_VOID(run_streaming_pass(pass, [&](const RowBatchCallback& flush, const RowLendCallback&) -> RowsResult {
            request.flush = flush;
            return residual ? residual(request) : RowsResult(std::vector<RecoverableFile>{});
        }));
        // The counter jumps to the step's end even if the pass reported less, so later steps start
        // from a fixed base.
        m_counter = base + units;
        report({.step_key = ScanStepKey::ResidualMft, .stage = ScanStage::ParsingRecords,
                .scanned_records = m_counter, .total_records = m_total, .step_scanned = residual_range,
                .step_total = residual_range, .discovered_files = rows(),
                .message = fmt::format("Residual MFT scan complete, {} candidates total", rows())});
        publish();
        BCX_TRY_VOID(ensure_not_stopped(m_stop));
    }
    return {};
}

Result<void, CoreError> ScanRun::other_fs_steps() {
    struct FsTexts {
        const char* scanning;
        const char* failed;
        const char* complete;
        const char* no_mft;
    };
    const FsTexts* texts = nullptr;
    const ScanPasses::FsMetadataPass* pass = nullptr;
    // Per-family wording for the one metadata pass these file systems have; failed and complete
    // each take one "{}".
    static const FsTexts kFat{"Scanning FAT deleted directory entries", "FAT deleted directory entry scan stopped: {}",
                              "FAT deleted directory entry scan complete, {} candidates total",
                              "FAT does not use MFT; residual MFT scan skipped"};
    static const FsTexts kExFat{"Scanning exFAT deleted directory entries",
                                "exFAT deleted directory entry scan stopped: {}",
                                "exFAT deleted directory entry scan complete, {} candidates total",
                                "exFAT does not use MFT; residual MFT scan skipped"};
    static const FsTexts kExt{"Scanning ext deleted directory entries and inodes",
                              "ext deleted directory entry/inode scan stopped: {}",
                              "ext deleted directory entry/inode scan complete, {} candidates total",
                              "ext does not use MFT; residual MFT scan skipped"};
    switch (m_family) {
        case FsFamily::Fat: texts = &kFat; pass = &m_passes.fat_metadata; break;
        case FsFamily::ExFat: texts = &kExFat; pass = &m_passes.exfat_metadata; break;
        case FsFamily::Ext: texts = &kExt; pass = &m_passes.ext_metadata; break;
        default: break;
    }
    // No family matched, so no metadata pass exists. Any requested metadata or residual step warns
    // and is reported with a total of 0, and a second warning is added when no signature scan will
    // run either.
    if (!texts) {
        if (m_options.metadata_scan || m_options.raw_mft_scan) {
            const std::string no_parser =
                fmt::format("{} has no metadata recovery parser yet; enable file signature scan", m_volume.fs_type);
            m_warnings.push_back(no_parser);
            if (!m_options.signature_scan)
                m_warnings.emplace_back(
                    "File signature scan is disabled; the current file system will not produce recovery candidates");
            if (m_options.metadata_scan) report_step_not_applicable(ScanStepKey::Metadata, no_parser);
            if (m_options.raw_mft_scan) report_step_not_applicable(ScanStepKey::ResidualMft, no_parser);
        }
        return {};
    }
    if (m_options.metadata_scan) {
        report({.step_key = ScanStepKey::Metadata, .stage = ScanStage::ParsingRecords, .scanned_records = m_counter,
                .total_records = m_total, .step_scanned = 0, .step_total = 1, .discovered_files = rows(),
                .message = texts->scanning});
        BCX_TRY_VOID(ensure_not_stopped(m_stop));
        std::vector<std::string> pass_warnings;
        // This pass does not stream: it returns all its rows at once, so nothing is published
        // before it ends.
        RowsResult result = *pass ? (*pass)(*m_source, m_options.max_mft_records, m_stop, pass_warnings)
                                  : RowsResult(std::vector<RecoverableFile>{});
        // A stop ends the scan as it does after any other pass: it is no failure of the pass.
        if (!result.ok() && result.error().is_stopped()) return err(std::move(result).error());
        // Unlike the NTFS pass, these pass warnings are kept even when the pass fails.
        m_warnings.insert(m_warnings.end(), pass_warnings.begin(), pass_warnings.end());
        if (!result.ok()) {
            // Any failure other than a stop becomes a warning; the step still counts and the scan
            // goes on.
            m_warnings.push_back(fmt::format(fmt::runtime(texts->failed), fs_error_display(m_family, result.error())));
        } else {
            std::vector<RecoverableFile> found = std::move(result).value();
            // Filtered before the allocation map is read, so only kept rows add ranges to the
            // read.
            filter_results_by_path_class(found);
            note_units_in_use(found);
            sample_and_snapshot(found, true);
            m_rows->commit(std::move(found));
        }
        // Counted even when the pass failed, so the progress total still comes out right.
        m_counter += 1;
        report({.step_key = ScanStepKey::Metadata, .stage = ScanStage::ParsingRecords, .scanned_records = m_counter,
                .total_records = m_total, .step_scanned = 1, .step_total = 1, .discovered_files = rows(),
                .message = fmt::format(fmt::runtime(texts->complete), rows())});
        publish();
        BCX_TRY_VOID(ensure_not_stopped(m_stop));
    }
    // These file systems have no MFT, so a requested residual step is only warned about and shown
    // as skipped.
    if (m_options.raw_mft_scan) {
        m_warnings.emplace_back(texts->no_mft);
        report_step_not_applicable(ScanStepKey::ResidualMft, texts->no_mft);
    }
    return {};
}

void ScanRun::note_units_in_use(std::vector<RecoverableFile>& rows) {
    // Only FAT, exFAT and ext have a reader; any other family leaves rows unmarked.
    const ScanPasses::UnitsInUseReader* reader = m_family == FsFamily::Fat     ? &m_passes.fat_units_in_use
                                                 : m_family == FsFamily::ExFat ? &m_passes.exfat_units_in_use
                                                 : m_family == FsFamily::Ext   ? &m_passes.ext_units_in_use
                                                                               : nullptr;
    if (!reader || !*reader || is_stop_requested(m_stop)) return;
    // Only where the rows lie: the map of a large volume costs what they touch.
    const std::vector<ByteRange> ranges = reallocation_checked_ranges(rows);
    // With no checked row, nothing is read and no warning is given.
    if (ranges.empty()) return;
    auto got = (*reader)(*m_source, ranges, m_stop);
    if (!got.ok()) {
        // A stop leaves the rows as they are; the scan ends at its next stop test.
        if (got.error().is_stopped())
            m_warnings.emplace_back(
                "Allocation map read stopped; deleted files on clusters in use again are not marked");
        else
            m_warnings.push_back(fmt::format("{}: {}", kNoMapWarning, fs_error_display(m_family, got.error())));
        return;
    }
    // The reader succeeded but found no map, so rows stay unmarked and a warning is added.
    if (!*got) {
        m_warnings.emplace_back(kNoMapWarning);
        return;
    }
    // A partial map still marks rows where it was read, with a warning covering the rest.
    if ((*got)->partial) m_warnings.emplace_back(kPartialMapWarning);
    std::function<bool(const RecoverableFile&)> own_blocks;
    if (m_family == FsFamily::Ext && m_passes.ext_live_link)
        // Each answer reads the medium; once stopped, a row is taken at its risk rather than read for.
        own_blocks = [this](const RecoverableFile& row) {
            return !is_stop_requested(m_stop) && m_passes.ext_live_link(*m_source, row);
        };
    // own_blocks stays empty for FAT and exFAT, so every checked row with a unit in use is marked.
    add_reallocation_notes(rows, **got, own_blocks);
}

void ScanRun::report_step_not_applicable(ScanStepKey key, const std::string& why) {
    // A step_total of 0 is the skipped marker; scanned stays at m_counter.
    report({.step_key = key, .stage = ScanStage::ParsingRecords, .scanned_records = m_counter,
            .total_records = m_total, .step_scanned = 0, .step_total = 0, .discovered_files = rows(),
            .message = why});
}

void ScanRun::recent_shortcuts() {
    // Tied to metadata_scan. The rows are filtered and committed, even when empty, then published.
    if (!m_options.metadata_scan) return;
    std::vector<RecoverableFile> found;
    if (m_passes.recent_shortcuts) found = m_passes.recent_shortcuts(m_volume);
    filter_results_by_path_class(found);
    m_rows->commit(std::move(found));
    publish();
}

Result<void, CoreError> ScanRun::signature_step() {
    report({.step_key = ScanStepKey::Signature, .stage = ScanStage::SignatureScan, .scanned_records = m_counter,
            .total_records = m_total, .step_scanned = 0, .step_total = m_signature_range, .discovered_files = rows(),
            .message = fmt::format("Step 3: reading allocation bitmap for file signature scan, volume range {}",
                                   format_size(m_signature_range))});
    BCX_TRY_VOID(ensure_not_stopped(m_stop));

    std::optional<AllocationBitmap> bitmap;
    // Three outcomes. An error warns with the failed text; no map, or no reader, warns with the
    // none text; a map is kept, with an extra warning when it is partial.
    auto read_fs_bitmap = [&](const ScanPasses::BitmapReader& reader, const char* none, const char* failed) {
        auto got = reader ? reader(*m_source, m_signature_range)
                          : Result<std::optional<AllocationBitmap>, CoreError>(std::optional<AllocationBitmap>{});
        if (!got.ok()) {
            m_warnings.push_back(fmt::format(fmt::runtime(failed), fs_error_display(m_family, got.error())));
        } else if (!*got) {
            m_warnings.emplace_back(none);
        } else {
            // What the map could not read stays in use: carving goes on around it.
            if ((*got)->partial) m_warnings.emplace_back(kPartialCarvingMapWarning);
            bitmap = std::move(**got);
        }
    };
    switch (m_family) {
        case FsFamily::Ntfs:
            // Uses a copy of step 0's NTFS map; with none, carving is skipped to keep non-deleted
            // files out.
            if (m_bitmap) bitmap = *m_bitmap;
            else m_warnings.emplace_back(
                "Unable to read NTFS $Bitmap; file signature candidates skipped to avoid mixing in non-deleted files");
            break;
        case FsFamily::Fat:
            read_fs_bitmap(m_passes.fat_free_clusters,
                           "Unable to read FAT free-cluster state; file signature candidates skipped to avoid mixing "
                           "in non-deleted files",
                           "Failed to read FAT free-cluster state; file signature candidates skipped: {}");
            break;
        case FsFamily::ExFat:
            read_fs_bitmap(m_passes.exfat_allocation,
                           "Unable to read exFAT allocation bitmap; file signature candidates skipped to avoid mixing "
                           "in non-deleted files",
                           "Failed to read exFAT allocation bitmap; file signature candidates skipped: {}");
            break;
        case FsFamily::Ext:
            read_fs_bitmap(m_passes.ext_block_bitmaps,
                           "Unable to read ext block bitmaps; file signature candidates skipped to avoid mixing in "
                           "non-deleted files",
                           "Failed to read ext block bitmaps; file signature candidates skipped: {}");
            break;
        // Other families have no allocation map here, so carving is always skipped for them.
        case FsFamily::Other:
            m_warnings.push_back(fmt::format(
                "{} does not yet support allocation filtering for signature scan; candidates skipped to avoid mixing "
                "in non-deleted files",
                m_volume.fs_type));
            break;
    }

    const uint64_t base = m_counter;
    const uint64_t units = chunk_units(m_signature_range);
    // Skipped steps still report scanned as base + units, and m_counter is moved there at the end,
    // so the overall bar reaches its total.
    if (!bitmap) {
        report({.step_key = ScanStepKey::Signature, .stage = ScanStage::SignatureScan,
                .scanned_records = base + units, .total_records = m_total, .step_scanned = 0, .step_total = 0,
                .discovered_files = rows(),
                .message = "Step 3: file signature scan skipped because allocation bitmaps could not be read, avoiding "
                           "non-deleted files"});
    } else if (const uint64_t scannable = total_free_bytes(*bitmap, m_signature_range); scannable == 0) {
        m_warnings.emplace_back(
            "No scannable unallocated space was found in allocation bitmaps; file signature candidates skipped");
        report({.step_key = ScanStepKey::Signature, .stage = ScanStage::SignatureScan,
                .scanned_records = base + units, .total_records = m_total, .step_scanned = 0, .step_total = 0,
                .discovered_files = rows(),
                .message = fmt::format("Step 3: file signature scan skipped, no scannable unallocated space found "
                                       "(volume range {})",
                                       format_size(m_signature_range))});
    } else {
        report({.step_key = ScanStepKey::Signature, .stage = ScanStage::SignatureScan, .scanned_records = base,
                .total_records = m_total, .step_scanned = 0, .step_total = scannable, .discovered_files = rows(),
                .message = fmt::format("Step 3: scanning file signatures in unallocated ranges, scannable space {} "
                                       "(volume range {})",
                                       format_size(scannable), format_size(m_signature_range))});
        BCX_TRY_VOID(ensure_not_stopped(m_stop));
        // Workers are sized by the free bytes to scan, not by the whole range.
        const uint32_t workers = worker_count(scannable, m_volume);
        m_discovered = rows();
        // Decided before any carved row is shown, from the rows the records gave.
        const ListedFiles listed = listed_files_of(m_rows->kept_committed_rows());
        // listed and m_warnings are passed by address; both outlive the pass, which ends inside
        // this block.
        SignatureRequest request{*m_source, m_signature_range, *bitmap, workers, m_stop, {}, {}, &m_warnings, &listed};
        request.progress = byte_progress(ScanStepKey::Signature, ScanStage::SignatureScan,
                                         "Step 3: {} worker(s) scanning file signatures in unallocated ranges {} / {}",
                                         base, units, workers);
        StreamingPass pass;
        // Matching comes first, then filtering, so the path class judges the name and path the row
        // may have borrowed; this is the reverse of the residual pass's order.
        pass.amend = [this](std::vector<RecoverableFile>& rows) {
            match_slack_candidates(rows, m_rows->slack_candidates());
            filter_results_by_path_class(rows);
        };
        pass.amend_leaves_only_kept_rows = true;
        // Carved rows get snapshots but no content samples.
        pass.sample_content = false;
        pass.failure_warning = "File signature scan stopped: {}";
        BCX_TRY_VOID(run_streaming_pass(pass, [&](const RowBatchCallback& flush, const RowLendCallback&) -> RowsResult {
            request.flush = flush;
            return m_passes.signatures ? m_passes.signatures(request) : RowsResult(std::vector<RecoverableFile>{});
        }));
        report({.step_key = ScanStepKey::Signature, .stage = ScanStage::SignatureScan,
                .scanned_records = base + units, .total_records = m_total, .step_scanned = scannable,
                .step_total = scannable, .discovered_files = rows(),
                .message = fmt::format("File signature scan complete, scanned {} of unallocated space, {} candidates "
                                       "total",
                                       format_size(scannable), rows())});
        publish();
    }
    // Reached on every branch, including both skips.
    m_counter = base + units;
    return ensure_not_stopped(m_stop);
}

void ScanRun::system_copies() {
    // Like recent_shortcuts, tied to metadata_scan.
    if (!m_options.metadata_scan || !m_passes.system_copies) return;
    // The pass looks for copies of what was found so far.
    std::vector<RecoverableFile> found = m_passes.system_copies(m_volume, m_rows->committed_rows(), m_warnings);
    m_rows->commit(std::move(found));
    publish();
}

}  // namespace

// For NTFS, the boot sector's size capped by the volume's reported size: 512-byte sectors times
// 2,000,000 gives 1,024,000,000, and a volume reporting 1,000,000,000 bytes yields the smaller
// value. Without a boot sector the reported size is used, else 1 GiB; the result is never zero.
uint64_t total_scan_range(const VolumeInfo& volume, const std::optional<NtfsBootSector>& boot) {
    if (boot) {
        const uint64_t counted = saturating_mul(boot->bytes_per_sector, boot->total_sectors);
        return at_least_one(std::min(counted, volume.total_bytes.value_or(counted)));
    }
    if (volume.total_bytes) return at_least_one(*volume.total_bytes);
    return kOneGiB;
}

// Mirrors how the steps move the counter: one unit for a metadata step on a known family, chunk
// units of the residual range on NTFS only, and chunk units of the signature range. The result is
// at least one even when no step is requested.
uint64_t progress_unit_total(const VolumeInfo& volume, const ScanOptions& options, uint64_t total_range) {
    uint64_t total = 0;
    const FsFamily family = family_of(volume.fs_type);
    if (family != FsFamily::Other && options.metadata_scan) total += 1;
    if (family == FsFamily::Ntfs && options.raw_mft_scan)
        total += chunk_units(at_least_one(options.max_raw_mft_bytes.value_or(total_range)));
    if (options.signature_scan) total += chunk_units(at_least_one(options.max_signature_bytes.value_or(total_range)));
    return at_least_one(total);
}

Result<std::optional<AllocationBitmap>, CoreError> read_ntfs_bitmap_file(const ScanSource& source,
                                                                         const NtfsBootSector& boot) {
    const uint64_t record_size = record_size_of(boot);
    std::vector<uint8_t> record(record_size, 0);
    auto runs = read_mft_data_runs(source, boot);
    // Record 6 is $Bitmap among NTFS's fixed metadata records. If the MFT's own runs cannot be
    // read, fallback runs sized for seven records are used so that record 6 is still reachable.
    std::vector<DataRun> mft_runs = runs.ok() ? std::move(runs).value() : fallback_mft_runs(boot, 7 * record_size);
    BCX_TRY_VOID(read_mft_records_at(source, boot.bytes_per_sector, boot.sectors_per_cluster, mft_runs,
                                     saturating_mul(6, record_size), record));
    BCX_TRY(std::optional<MftEntry> entry, parse_file_record(record, 6, boot));
    if (!entry) return std::optional<AllocationBitmap>{};
    const uint64_t sectors_per_cluster = sectors_per_cluster_from(boot.sectors_per_cluster);
    if (sectors_per_cluster == 0) return std::optional<AllocationBitmap>{};
    const uint64_t clusters = boot.total_sectors / sectors_per_cluster;
    // One bit per cluster, rounded up: 1000 clusters need 125 bytes, 1001 need 126. A recorded
    // data size that is non-zero and no larger replaces this value.
    uint64_t bytes = clusters / 8 + (clusters % 8 != 0);
    if (entry->data_size != 0 && entry->data_size <= bytes) bytes = entry->data_size;
    if (bytes == 0) return std::optional<AllocationBitmap>{};
    BCX_TRY(std::vector<uint8_t> bits, read_metadata_stream(source, *entry, bytes));
    if (bits.empty()) return std::optional<AllocationBitmap>{};
    // A $Bitmap shorter than the volume leaves the clusters past it unknown.
    const bool partial = saturating_mul(bits.size(), 8) < clusters;
    // Base offset 0: the map starts at cluster 0 of the volume.
    return std::optional<AllocationBitmap>(AllocationBitmap{std::move(bits), cluster_size_of(boot), 0, partial});
}

Result<ScanReport, CoreError> scan_volume(VolumeInfo volume, const ScanOptions& options, const StopFlag& stop,
                                          ProgressSink& progress, ReportSink& report, const ScanPasses& passes) {
    ScanRun run(std::move(volume), options, stop, progress, report, passes);
    return run.run();
}

Result<ScanReport, CoreError> scan_volume(VolumeInfo volume, const ScanOptions& options, const StopFlag& stop,
                                          ProgressSink& progress, ReportSink& report) {
    // Built once, on first use, and shared by every later call.
    static const ScanPasses passes = default_scan_passes();
    return scan_volume(std::move(volume), options, stop, progress, report, passes);
}

}  // namespace bcx
