// The back end's shared state: three maps keyed by scan id, each behind its own mutex.
// Commands and scan threads reach one another only through them. Lock order: reports before
// progress; stop_flags is never held together with another map. No lock is held across I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/file_icons.h"
#include "app/media_in_use.h"
#include "platform/system_root.h"
#include "recover/naming_gate.h"
#include "records/errors.h"
#include "records/records.h"
#include "records/sinks.h"
#include "records/stop_flag.h"

namespace bcx {

class HeldSessionFiles;
class ResultIndex;
class SessionFileCopy;
class SessionSummaryCache;

// The paging indexes of one running scan's partial reports: each new one takes over the latest
// and adds only the rows that joined since.
class IndexChain {
public:
    std::shared_ptr<const ResultIndex> next(std::vector<const RecoverableFile*> rows,
                                            std::shared_ptr<const void> keep_alive);
    // Lets go of the indexes that newer ones replaced (scan thread, as it publishes).
    void release_retired();

private:
    std::mutex m_mutex;
    std::shared_ptr<const ResultIndex> m_latest;
    std::vector<std::shared_ptr<const ResultIndex>> m_retired;
};

// Where a stored report's rows came from: a scan of this process, or a session file loaded from
// Scan History (whose volume size may be missing or wrong, so its rows are held again to the volume
// recovery opens).
enum class ReportOrigin { Scan, LoadedSession };

// A report as the maps hold it: shared by every reader, never deep-copied. `id` is the scan id the
// report is filed under, which replaces the id the scan engine gave a partial report.
class StoredReport {
public:
    StoredReport(std::string id, std::shared_ptr<const PublishedReport> published,
                 std::shared_ptr<IndexChain> chain = nullptr, ReportOrigin origin = ReportOrigin::Scan);
    ~StoredReport();

    const std::string& id() const { return m_id; }
    ReportOrigin origin() const { return m_origin; }
    // Builds the finalised rows on first use (a partial report defers that work).
    const ScanReport& report() const { return m_published->report(); }
    // Per-report paging data, built once on first use; a partial report's from its chain.
    const ResultIndex& index() const;

    // The session file that holds this very report, once it is saved or when it was loaded: with
    // it the report may leave memory (drop_saved_reports).
    std::shared_ptr<const SessionFileCopy> session_file() const;
    void attach_session_file(std::shared_ptr<const SessionFileCopy> file) const;
    // Lets go of `file` if it is still the one held (another may have been attached meanwhile).
    void release_session_file(const SessionFileCopy& file) const;
    // False only for a dropped report not yet read back.
    bool holds_rows() const;
    // Nothing when the report can be served, else the one error every command on it answers: its
    // rows left memory and the session file they are read back from is no longer what was written
    // (or was deleted). With `read_rows` a dropped report is read back first, which checks the
    // file's digest; without, only its size and time are checked.
    Result<void, CommandError> check_served(bool read_rows) const;

    // A page of this report was served. The work started beside a new final report waits for its
    // first page (or `limit`), so that page does not share the machine with it.
    void note_page_served() const;
    void wait_for_first_page(std::chrono::milliseconds limit) const;

private:
    std::string m_id;
    std::shared_ptr<const PublishedReport> m_published;
    std::shared_ptr<IndexChain> m_chain;
    ReportOrigin m_origin;
    mutable std::once_flag m_index_once;
    mutable std::shared_ptr<const ResultIndex> m_index;
    mutable std::mutex m_session_mutex;
    mutable std::shared_ptr<const SessionFileCopy> m_session_file;
    mutable std::mutex m_page_mutex;
    mutable std::condition_variable m_page_served_cv;
    mutable bool m_page_served = false;
};

using StoredReportPtr = std::shared_ptr<const StoredReport>;

// A hash map behind a mutex. A holder that leaves its locked section by an exception marks the
// map poisoned for good, since the section may have left it half-changed.
template <class V>
class GuardedMap {
public:
    using Map = std::unordered_map<std::string, V>;

    class Lock {
    public:
        Map& map() { return m_owner->m_map; }
        ~Lock() {
            // A moved-from lock owns nothing and judges nothing.
            if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions_at_entry) m_owner->m_poisoned = true;
        }
        Lock(Lock&&) = default;

    private:
        friend class GuardedMap;
        Lock(GuardedMap* owner, std::unique_lock<std::mutex> lk)
            : m_owner(owner), m_lock(std::move(lk)), m_exceptions_at_entry(std::uncaught_exceptions()) {}
        GuardedMap* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_at_entry;
    };

    // Nothing when the map is poisoned.
    std::optional<Lock> lock() {
        std::unique_lock<std::mutex> lk(m_mutex);
        if (m_poisoned) return std::nullopt;
        return Lock(this, std::move(lk));
    }

    // A copy of the value under `key`: nothing when absent; StateLock when poisoned.
    Result<std::optional<V>, CommandError> get(const std::string& key) {
        auto l = lock();
        if (!l) return err(CommandError::state_lock());
        auto it = l->map().find(key);
        if (it == l->map().end()) return std::optional<V>{};
        return std::optional<V>(it->second);
    }

    // Inserts or replaces; false when poisoned. A replaced value is released after unlocking, since
    // the last handle to a large report may be dropped here.
    bool put(const std::string& key, V value) {
        {
            auto l = lock();
            if (!l) return false;
            auto [it, inserted] = l->map().try_emplace(key, std::move(value));
            if (!inserted) std::swap(it->second, value);
        }
        return true;
    }

    bool erase(const std::string& key) {
        auto l = lock();
        if (!l) return false;
        l->map().erase(key);
        return true;
    }

private:
    std::mutex m_mutex;
    bool m_poisoned = false;
    Map m_map;
};

using ReportMap = GuardedMap<StoredReportPtr>;
using ProgressMap = GuardedMap<ScanProgress>;
using StopFlagMap = GuardedMap<StopFlag>;
using RecoveryProgressMap = GuardedMap<RecoveryProgress>;

// Image paths this process has opened or listed; only those may be scanned as prepared volumes.
class OpenedImages {
public:
    void add(const std::string& path);
    bool contains(const std::string& path) const;

private:
    mutable std::mutex m_mutex;
    std::set<std::string> m_paths;
};

// The partition listings of image files now running, one stop flag each. A listing's caller may go
// away before its boot-sector sweep ends (a sweep over a file system that reports no holes can run
// for years): a newer listing of the same path, releasing the image and closing the program each
// stop it.
class ImageListings {
public:
    explicit ImageListings(StopFlag closing) : m_closing(std::move(closing)) {}

    // The flag of a new listing of `path`; the listing it replaces is stopped. Set at once when the
    // program is closing.
    StopFlag begin(const std::string& path);
    // The listing is over; its flag is let go unless a newer listing has taken the path.
    void end(const std::string& path, const StopFlag& flag);
    // Stops the listing of `path`, if one runs.
    void stop(const std::string& path);
    // Stops every listing (the program is closing).
    void stop_all();
    bool is_running(const std::string& path) const;

private:
    StopFlag m_closing;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, StopFlag> m_running;
};

// The scan engine as the scan thread calls it; tests hand in their own.
using ScanEngine = std::function<Result<ScanReport, CoreError>(VolumeInfo volume, const ScanOptions& options,
                                                               const StopFlag& stop, ProgressSink& progress,
                                                               ReportSink& report)>;

// Counts scan threads that have not yet ended, so tests and hosts can wait for them.
class ScanThreadCounter {
public:
    void started() { m_running.fetch_add(1); }
    void ended() { m_running.fetch_sub(1); }
    uint64_t running() const { return m_running.load(); }

private:
    std::atomic<uint64_t> m_running{0};
};

class AppState {
public:
    AppState();
    explicit AppState(SystemRoot system_root);

    // Shared handles: a scan thread keeps its own after the command that started it has returned.
    const std::shared_ptr<ReportMap> reports;
    const std::shared_ptr<ProgressMap> progress;
    const std::shared_ptr<StopFlagMap> stop_flags;
    // The latest recovery of each scan, kept after it ends (then `finished`).
    const std::shared_ptr<RecoveryProgressMap> recovery_progress;

    const std::shared_ptr<OpenedImages> opened_images;
    // Images and volumes opened, listed or scanned, and what running scans read: kept from writers.
    const std::shared_ptr<MediaInUse> media_in_use;
    const std::shared_ptr<ScanThreadCounter> scan_threads;
    // Summaries of saved sessions already read, so the list is not read again from whole files.
    const std::shared_ptr<SessionSummaryCache> session_summaries;
    // Session files held open by the reports saved in them.
    const std::shared_ptr<HeldSessionFiles> held_session_files;
    // Where devices, mounts and sysfs are read (tests hand a fake tree).
    const SystemRoot system_root;

    // Set once the program is closing: long device work (a partition sweep) ends early with it.
    const StopFlag closing = new_stop_flag();
    // The recovered files being named: the program ends between two namings, never inside one.
    const std::shared_ptr<NamingGate> naming = std::make_shared<NamingGate>();
    const std::shared_ptr<ImageListings> image_listings = std::make_shared<ImageListings>(closing);

    // The engine new scans run with (the real one unless replaced before any scan starts).
    ScanEngine scan_engine;
    // Where file-type icons come from (the icon theme unless replaced before any lookup).
    std::shared_ptr<FileIconSource> file_icons;

    // Sets `closing` and stops every image listing.
    void begin_closing();

    // "scan-" and Unix milliseconds; a second id within the same millisecond takes the next one,
    // so ids stay unique and in start order.
    std::string next_scan_id();
    // Numbers the device commands' work in failure texts ("task 3 panicked").
    uint64_t next_task_number() { return m_next_task.fetch_add(1); }

private:
    std::atomic<int64_t> m_last_scan_ms{0};
    std::atomic<uint64_t> m_next_task{1};
};

// Files a report under `id` (replacing what was there); false when the map is poisoned. Partial
// reports of one scan share `chain`.
bool store_report(ReportMap& reports, const std::string& id, std::shared_ptr<const PublishedReport> report,
                  std::shared_ptr<IndexChain> chain = nullptr);

}  // namespace bcx
