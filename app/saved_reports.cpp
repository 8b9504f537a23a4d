#include "app/saved_reports.h"

#include <memory>
#include <utility>

#include "records/freed_memory.h"

namespace bcx {
namespace {

CommandError deleted() { return CommandError(CoreError::message(std::string(kSavedCopyDeleted))); }

std::vector<SessionFileReport::Snapshot> snapshots_of(const ScanReport& report) {
    std::vector<SessionFileReport::Snapshot> out;
    for (size_t i = 0; i < report.results.size(); ++i) {
        const RecoverableFile& f = report.results[i];
        if (f.snapshot_path) out.push_back({i, f.id, *f.snapshot_path});
    }
    return out;
}

}  // namespace

SessionFileReport::SessionFileReport(std::string id, std::shared_ptr<const SessionFileCopy> file,
                                     std::vector<Snapshot> snapshots)
    : m_id(std::move(id)), m_file(std::move(file)), m_snapshots(std::move(snapshots)) {}

std::shared_ptr<const SessionFileCopy> SessionFileReport::file() const {
    std::lock_guard lock(m_file_mutex);
    return m_file;
}

const ScanReport& SessionFileReport::report() const {
    std::call_once(m_once, [&] {
        const auto file = this->file();
        // The program's own file, its digest intact, gives back the report written; a session loaded
        // from Scan History is checked again as it was when it loaded, which gives the same rows.
        const SessionText whose = file && file->written_here() ? SessionText::WrittenHere : SessionText::FromScanHistory;
        auto read = file ? file->read_report(whose) : Result<ScanReport, CommandError>(err(deleted()));
        if (read) {
            m_report = std::move(read).value();
        } else if (read.error().kind == CommandErrorKind::Serialization) {
            // What was written parses; a file that does not has changed however its digest came out.
            m_failure = saved_copy_changed();
        } else {
            m_failure = read.error();
        }
        m_report.id = m_id;
        for (const Snapshot& s : m_snapshots)
            if (s.row < m_report.results.size() && m_report.results[s.row].id == s.id)
                m_report.results[s.row].snapshot_path = s.path;
        m_read_back.store(true);
        // The rows are in memory now; the stored report that holds them keeps the file for the next
        // time they leave, and deleting the session lets go of it there.
        std::lock_guard lock(m_file_mutex);
        m_file.reset();
    });
    return m_report;
}

Result<void, CommandError> SessionFileReport::check(bool read_rows) const {
    if (read_rows || m_read_back.load()) {
        (void)report();
        if (m_failure) return err(*m_failure);
        return {};
    }
    const auto file = this->file();
    // Read back meanwhile: judged as such.
    if (!file) return check(true);
    return file->check_unchanged();
}

size_t drop_saved_reports(ReportMap& reports, std::string_view keep_id) {
    std::vector<std::pair<std::string, StoredReportPtr>> candidates;
    {
        auto l = reports.lock();
        if (!l) return 0;
        for (const auto& [id, stored] : l->map())
            if (id != keep_id && stored->session_file() && stored->holds_rows()) candidates.emplace_back(id, stored);
    }
    // The replacements are made with no lock held; an entry replaced meanwhile is left alone.
    std::vector<StoredReportPtr> released;
    for (auto& [id, stored] : candidates) {
        // Let go of meanwhile: its session was deleted, or another drop found it changed.
        auto file = stored->session_file();
        if (!file) continue;
        // A file changed under its report cannot give it back: the report stays, without the file.
        if (!file->check_unchanged()) {
            stored->release_session_file(*file);
            continue;
        }
        auto cold = std::make_shared<StoredReport>(
            id, std::make_shared<const SessionFileReport>(id, file, snapshots_of(stored->report())), nullptr,
            stored->origin());
        cold->attach_session_file(file);
        auto l = reports.lock();
        if (!l) break;
        auto it = l->map().find(id);
        if (it == l->map().end() || it->second != stored) continue;
        // Deleting the session lets go of its file under this lock: a report that no longer holds it
        // must not take it up again.
        if (stored->session_file() != file) continue;
        released.push_back(std::move(it->second));
        it->second = std::move(cold);
    }
    const size_t dropped = released.size();
    candidates.clear();
    released.clear();
    // The rows went back to the allocator; hand their pages back to the system.
    if (dropped) give_freed_memory_back();
    return dropped;
}

namespace {

// Every stored report lets go of the files `matches` picks: one that holds its rows keeps them; one
// that lived only in the file answers kSavedCopyDeleted from then on.
template <class Matches>
void let_go_of_files(ReportMap& reports, const Matches& matches) {
    std::vector<StoredReportPtr> released;
    auto l = reports.lock();
    if (!l) return;
    for (auto& [id, stored] : l->map()) {
        const auto file = stored->session_file();
        if (!file || !matches(*file)) continue;
        stored->attach_session_file(nullptr);
        if (stored->holds_rows()) continue;
        // Readers still at work keep the file until they end; the rest are answered that it went.
        released.push_back(std::exchange(stored, std::make_shared<StoredReport>(
                                                     id, std::make_shared<const SessionFileReport>(id, nullptr,
                                                                                                   std::vector<SessionFileReport::Snapshot>{}))));
    }
}

}  // namespace

void let_go_of_session_file(ReportMap& reports, dev_t dev, ino_t ino) {
    let_go_of_files(reports, [&](const SessionFileCopy& file) { return file.is_file(dev, ino); });
}

void let_go_if_unlinked(ReportMap& reports, const StoredReport& stored) {
    const auto file = stored.session_file();
    if (!file || !file->unlinked()) return;
    stored.release_session_file(*file);
    // A drop may have passed the file on to the report that replaced this one meanwhile.
    let_go_of_files(reports, [&](const SessionFileCopy& held) { return &held == file.get(); });
}

}  // namespace bcx
