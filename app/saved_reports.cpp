#include "app/saved_reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/sessions.h"
#include "records/freed_memory.h"

namespace bcx {
namespace {

int64_t mtime_ns(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec; }

CommandError io_error(int code) { return CommandError::from_io(IoError::from_errno(code)); }

std::vector<SessionFileReport::Snapshot> snapshots_of(const ScanReport& report) {
    std::vector<SessionFileReport::Snapshot> out;
    for (size_t i = 0; i < report.results.size(); ++i) {
        const RecoverableFile& f = report.results[i];
        if (f.snapshot_path) out.push_back({i, f.id, *f.snapshot_path});
    }
    return out;
}

}  // namespace

bool HeldSessionFiles::take() {
    uint32_t held = m_held.load();
    do {
        if (held >= kMaxHeld) return false;
    } while (!m_held.compare_exchange_weak(held, held + 1));
    return true;
}

void HeldSessionFiles::give_back() { m_held.fetch_sub(1); }

std::shared_ptr<const SessionFileCopy> SessionFileCopy::open(const std::string& path,
                                                             std::shared_ptr<HeldSessionFiles> held) {
    if (!held || !held->take()) return nullptr;
    // Non-blocking, so that a FIFO put in the folder is refused instead of waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        held->give_back();
        return nullptr;
    }
    return std::shared_ptr<const SessionFileCopy>(
        new SessionFileCopy(fd, st.st_dev, st.st_ino, st.st_size, mtime_ns(st), std::move(held)));
}

SessionFileCopy::SessionFileCopy(int fd, dev_t dev, ino_t ino, off_t size, int64_t mtime,
                                 std::shared_ptr<HeldSessionFiles> held)
    : m_fd(fd), m_dev(dev), m_ino(ino), m_size(size), m_mtime_ns(mtime), m_held(std::move(held)) {}

SessionFileCopy::~SessionFileCopy() {
    ::close(m_fd);
    m_held->give_back();
}

Result<std::string, CommandError> SessionFileCopy::read_text() const {
    struct stat st;
    if (::fstat(m_fd, &st) != 0) return err(io_error(errno));
    if (st.st_size != m_size || mtime_ns(st) != m_mtime_ns)
        return err(CommandError::from_io(IoError::plain("the session file was changed")));
    std::string text(static_cast<size_t>(m_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(m_fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(io_error(errno));
        }
        if (n == 0) return err(CommandError::from_io(IoError::plain("the session file was cut short")));
        got += static_cast<size_t>(n);
    }
    return text;
}

SessionFileReport::SessionFileReport(std::string id, std::shared_ptr<const SessionFileCopy> file,
                                     std::vector<Snapshot> snapshots)
    : m_id(std::move(id)), m_file(std::move(file)), m_snapshots(std::move(snapshots)) {}

const ScanReport& SessionFileReport::report() const {
    std::call_once(m_once, [&] {
        auto text = m_file->read_text();
        auto read = text ? read_session_report(*text) : Result<ScanReport, CommandError>(err(text.error()));
        if (text) *text = std::string();
        if (read) {
            m_report = std::move(read).value();
        } else {
            m_report.warnings.push_back("The report could not be read back from its session file: " +
                                        command_error_to_string(read.error()));
        }
        m_report.id = m_id;
        for (const Snapshot& s : m_snapshots)
            if (s.row < m_report.results.size() && m_report.results[s.row].id == s.id)
                m_report.results[s.row].snapshot_path = s.path;
        m_read_back.store(true);
    });
    return m_report;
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
        auto file = stored->session_file();
        auto cold = std::make_shared<StoredReport>(
            id, std::make_shared<const SessionFileReport>(id, file, snapshots_of(stored->report())));
        cold->attach_session_file(std::move(file));
        auto l = reports.lock();
        if (!l) break;
        auto it = l->map().find(id);
        if (it == l->map().end() || it->second != stored) continue;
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

}  // namespace bcx
