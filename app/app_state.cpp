/*
 * Holds the out-of-line parts of the back end's shared state: paging indexes for partial reports,
 * a stored report's lazy index, its session file and first-page signal, per-path stop flags for
 * image listings, and scan ids. StoredReport::index feeds each partial report's rows to its scan's
 * IndexChain, which hands older indexes to release_retired. ImageListings keeps one stop flag per
 * path and honours the closing flag that begin_closing sets. AppState creates each shared map and
 * counter once, so scan threads can keep their handles after a command returns.
 */
#include "app/app_state.h"

#include <chrono>

#include "app/result_paging.h"
#include "app/saved_reports.h"
#include "app/session_file.h"
#include "app/session_summaries.h"
#include "records/unix_time.h"
#include "scanner/scan_driver.h"

namespace bcx {

std::shared_ptr<const ResultIndex> IndexChain::next(std::vector<const RecoverableFile*> rows,
                                                     std::shared_ptr<const void> keep_alive) {
    std::lock_guard lock(m_mutex);
    // The new index is built on the latest one, so it only has to add the rows that joined since.
    auto index = std::make_shared<const ResultIndex>(std::move(rows), std::move(keep_alive), m_latest.get());
    // The one before may be the last holder of rows the scan has let go (a pass's rows when it
    // ends): freeing them is left to the scan thread rather than the page waiting for it.
    if (m_latest) m_retired.push_back(std::move(m_latest));
    m_latest = index;
    return index;
}

void IndexChain::release_retired() {
    // The retired indexes are freed when this vector leaves scope, after the mutex is released, so
    // a concurrent next() never waits on that freeing.
    std::vector<std::shared_ptr<const ResultIndex>> retired;
    {
        std::lock_guard lock(m_mutex);
        retired.swap(m_retired);
    }
}

StoredReport::StoredReport(std::string id, std::shared_ptr<const PublishedReport> published,
                           std::shared_ptr<IndexChain> chain, ReportOrigin origin)
    : m_id(std::move(id)), m_published(std::move(published)), m_chain(std::move(chain)), m_origin(origin) {}

StoredReport::~StoredReport() = default;

const ResultIndex& StoredReport::index() const {
    // call_once builds the index once even when several commands page the report at the same time;
    // the others wait until it is built.
    std::call_once(m_index_once, [&] {
        // A partial report is indexed from its rows as they joined, without finalising a copy of them.
        if (auto rows = m_published->joined_rows()) {
            // The published report is passed as keep_alive so the row pointers stay valid as long
            // as the index does.
            if (m_chain) m_index = m_chain->next(std::move(*rows), m_published);
            else m_index = std::make_shared<const ResultIndex>(std::move(*rows), m_published, nullptr);
        } else {
            m_index = std::make_shared<const ResultIndex>(report().results);
        }
    });
    return *m_index;
}

std::shared_ptr<const SessionFileCopy> StoredReport::session_file() const {
    std::lock_guard lock(m_session_mutex);
    return m_session_file;
}

void StoredReport::attach_session_file(std::shared_ptr<const SessionFileCopy> file) const {
    std::lock_guard lock(m_session_mutex);
    m_session_file = std::move(file);
}

void StoredReport::release_session_file(const SessionFileCopy& file) const {
    std::lock_guard lock(m_session_mutex);
    // Compares identity, so a late release of an older file cannot undo a newer attach.
    if (m_session_file.get() == &file) m_session_file.reset();
}

void StoredReport::note_page_served() const {
    {
        std::lock_guard lock(m_page_mutex);
        // Only the first call notifies; repeat calls return here without touching the condition
        // variable.
        if (m_page_served) return;
        m_page_served = true;
    }
    // Notifies after unlocking, so woken waiters do not at once block on m_page_mutex.
    m_page_served_cv.notify_all();
}

void StoredReport::wait_for_first_page(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_page_mutex);
    // The predicate covers a page served before the wait began and spurious wakeups; the call
    // returns either way once `limit` passes, without saying which.
    m_page_served_cv.wait_for(lock, limit, [&] { return m_page_served; });
}

bool StoredReport::holds_rows() const {
    const auto* cold = dynamic_cast<const SessionFileReport*>(m_published.get());
    // Only a session-file report can lack rows; any other published report always holds them.
    return !cold || cold->read_back();
}

Result<void, CommandError> StoredReport::check_served(bool read_rows) const {
    const auto* cold = dynamic_cast<const SessionFileReport*>(m_published.get());
    if (!cold) return {};
    return cold->check(read_rows);
}

void OpenedImages::add(const std::string& path) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_paths.insert(path);
}

bool OpenedImages::contains(const std::string& path) const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_paths.count(path) != 0;
}

StopFlag ImageListings::begin(const std::string& path) {
    StopFlag flag = new_stop_flag();
    std::lock_guard lk(m_mutex);
    // If a listing of `path` already runs, its flag is stopped and replaced: listing A running,
    // begin(path) again stops A and returns B's new flag.
    auto [it, inserted] = m_running.try_emplace(path, flag);
    if (!inserted) {
        it->second.request_stop();
        it->second = flag;
    }
    // Checked under the same mutex stop_all takes, so a listing that begins while the program
    // closes is stopped either here or by stop_all.
    if (m_closing.is_stop_requested()) flag.request_stop();
    return flag;
}

void ImageListings::end(const std::string& path, const StopFlag& flag) {
    std::lock_guard lk(m_mutex);
    auto it = m_running.find(path);
    // Erases only if the stored flag is this listing's own, so an older listing ending does not
    // drop a newer one's entry.
    if (it != m_running.end() && &it->second.raw() == &flag.raw()) m_running.erase(it);
}

void ImageListings::stop(const std::string& path) {
    std::lock_guard lk(m_mutex);
    if (auto it = m_running.find(path); it != m_running.end()) it->second.request_stop();
}

void ImageListings::stop_all() {
    std::lock_guard lk(m_mutex);
    for (auto& [path, flag] : m_running) flag.request_stop();
}

bool ImageListings::is_running(const std::string& path) const {
    std::lock_guard lk(m_mutex);
    return m_running.count(path) != 0;
}

void AppState::begin_closing() {
    // `closing` is set before stop_all, so any listing begun meanwhile sees it in begin().
    closing.request_stop();
    image_listings->stop_all();
}

AppState::AppState() : AppState(SystemRoot()) {}

AppState::AppState(SystemRoot root)
    : reports(std::make_shared<ReportMap>()),
      progress(std::make_shared<ProgressMap>()),
      stop_flags(std::make_shared<StopFlagMap>()),
      recovery_progress(std::make_shared<RecoveryProgressMap>()),
      opened_images(std::make_shared<OpenedImages>()),
      media_in_use(std::make_shared<MediaInUse>()),
      scan_threads(std::make_shared<ScanThreadCounter>()),
      session_summaries(std::make_shared<SessionSummaryCache>()),
      held_session_files(std::make_shared<HeldSessionFiles>()),
      system_root(std::move(root)),
      scan_engine([media = media_in_use, passes = std::make_shared<const ScanPasses>(default_scan_passes(
                                             &media_in_use->guard()))](VolumeInfo volume, const ScanOptions& options,
                                                                      const StopFlag& stop, ProgressSink& progress,
                                                                      ReportSink& report) {
          (void)media;  // keeps the guard the snapshot pass writes through alive as long as a scan runs
          return scan_volume(std::move(volume), options, stop, progress, report, *passes);
      }),
      file_icons(make_theme_icon_source()) {}

std::string AppState::next_scan_id() {
    // If the clock has not passed the last id, take last + 1: with last = 1000 and now = 1000 the
    // id is scan-1001. A failed compare-exchange reloads `last` and recomputes.
    const int64_t now = now_unix_ms();
    int64_t last = m_last_scan_ms.load();
    int64_t ms = 0;
    do {
        ms = now > last ? now : last + 1;
    } while (!m_last_scan_ms.compare_exchange_weak(last, ms));
    return "scan-" + std::to_string(ms);
}

bool store_report(ReportMap& reports, const std::string& id, std::shared_ptr<const PublishedReport> report,
                  std::shared_ptr<IndexChain> chain) {
    // The report is filed with the default Scan origin.
    return reports.put(id, std::make_shared<const StoredReport>(id, std::move(report), std::move(chain)));
}

}  // namespace bcx
