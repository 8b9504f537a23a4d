#include "app/saved_reports.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "app/sessions.h"
#include "records/freed_memory.h"

namespace bcx {
namespace {

constexpr off_t kDigestPieceBytes = 1 << 20;

int64_t mtime_ns(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec; }
int64_t ctime_ns(const struct stat& st) { return int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec; }

CommandError changed() { return CommandError(CoreError::message(std::string(kSavedCopyChanged))); }
CommandError deleted() { return CommandError(CoreError::message(std::string(kSavedCopyDeleted))); }

CommandError unreadable(int code) {
    return CommandError(CoreError::message("The saved copy of this scan could not be read back (" +
                                           IoError::from_errno(code).to_string() +
                                           "); load it again from Scan History or scan again"));
}

// The bytes of a session file in pieces, digested as they are read.
class SessionFileFeed final : public JsonTextFeed {
public:
    SessionFileFeed(int fd, off_t size) : m_fd(fd), m_size(static_cast<uint64_t>(size)) {}

    std::string_view refill(std::string_view text, size_t consumed, size_t ahead) override {
        take_in();
        const size_t keep = text.size() - consumed;
        const uint64_t left = m_size - m_read;
        const size_t need = static_cast<size_t>(std::min<uint64_t>(ahead, keep + left));
        if (need > m_capacity) {
            auto larger = std::make_unique_for_overwrite<char[]>(need);
            std::copy_n(text.data() + consumed, keep, larger.get());
            m_buffer = std::move(larger);
            m_capacity = need;
        } else if (keep) {
            std::memmove(m_buffer.get(), text.data() + consumed, keep);
        }
        size_t filled = keep;
        const size_t target = keep + static_cast<size_t>(std::min<uint64_t>(left, m_capacity - keep));
        while (filled < target && !m_error && !m_ended_early) {
            const ssize_t n = ::pread(m_fd, m_buffer.get() + filled, target - filled, static_cast<off_t>(m_read));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) m_error = errno;
            if (n == 0) m_ended_early = true;
            if (n <= 0) break;
            filled += static_cast<size_t>(n);
            m_read += static_cast<uint64_t>(n);
        }
        m_undigested = {m_buffer.get() + keep, filled - keep};
        return {m_buffer.get(), filled};
    }

    void take_in() override {
        m_digester.update(m_undigested);
        m_undigested = {};
    }

    std::optional<int> error() const { return m_error; }
    // Shorter than when it was opened, or not read to its end.
    bool short_read() const { return m_ended_early || m_read != m_size; }
    SessionDigest digest() {
        take_in();
        return m_digester.finish();
    }

private:
    static constexpr size_t kPieceBytes = 8 << 20;

    int m_fd;
    uint64_t m_size;
    uint64_t m_read = 0;
    std::unique_ptr<char[]> m_buffer = std::make_unique_for_overwrite<char[]>(kPieceBytes);
    size_t m_capacity = kPieceBytes;
    std::optional<int> m_error;
    bool m_ended_early = false;
    SessionDigester m_digester;
    std::string_view m_undigested;  // read into the buffer, not yet digested
};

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

struct SessionDigester::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

SessionDigester::SessionDigester() : m_state(std::make_unique<State>()) {
    if (!m_state->ctx || EVP_DigestInit_ex(m_state->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

SessionDigester::~SessionDigester() = default;

void SessionDigester::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(m_state->ctx, bytes.data(), bytes.size());
}

SessionDigest SessionDigester::finish() {
    SessionDigest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(m_state->ctx, out.data(), &len);
    return out;
}

std::shared_ptr<const SessionFileCopy> SessionFileCopy::open(const std::string& path,
                                                             std::shared_ptr<HeldSessionFiles> held,
                                                             const std::optional<WrittenSessionFile>& written) {
    if (!held || !held->take()) return nullptr;
    // Non-blocking, so that a FIFO put in the folder is refused instead of waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    struct stat st;
    const bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    (!written || (st.st_dev == written->dev && st.st_ino == written->ino &&
                                  st.st_size == written->size && mtime_ns(st) == written->mtime_ns));
    if (!ok) {
        if (fd >= 0) ::close(fd);
        held->give_back();
        return nullptr;
    }
    std::optional<SessionDigest> digest;
    if (written) digest = written->digest;
    return std::shared_ptr<const SessionFileCopy>(
        new SessionFileCopy(fd, st, digest, std::move(held)));
}

SessionFileCopy::SessionFileCopy(int fd, const struct stat& st, std::optional<SessionDigest> digest,
                                 std::shared_ptr<HeldSessionFiles> held)
    : m_fd(fd),
      m_dev(st.st_dev),
      m_ino(st.st_ino),
      m_size(st.st_size),
      m_mtime_ns(mtime_ns(st)),
      m_ctime_ns(ctime_ns(st)),
      m_digest(digest),
      m_written_here(digest.has_value()),
      m_held(std::move(held)) {}

SessionFileCopy::~SessionFileCopy() {
    ::close(m_fd);
    m_held->give_back();
}

bool SessionFileCopy::unlinked() const {
    struct stat st;
    return ::fstat(m_fd, &st) == 0 && st.st_nlink == 0;
}

Result<SessionDigest, CommandError> SessionFileCopy::digest_whole_file() const {
    m_digest_passes.fetch_add(1);
    SessionDigester digester;
    std::string piece(kDigestPieceBytes, '\0');
    for (off_t at = 0; at < m_size;) {
        const ssize_t n =
            ::pread(m_fd, piece.data(), static_cast<size_t>(std::min<off_t>(m_size - at, kDigestPieceBytes)), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(unreadable(errno));
        if (n == 0) return err(changed());
        digester.update(std::string_view(piece.data(), static_cast<size_t>(n)));
        at += n;
    }
    return digester.finish();
}

Result<void, CommandError> SessionFileCopy::check_unchanged() const {
    struct stat st;
    if (::fstat(m_fd, &st) != 0) return err(unreadable(errno));
    if (st.st_size != m_size || mtime_ns(st) != m_mtime_ns) return err(changed());
    std::lock_guard lock(m_mutex);
    if (ctime_ns(st) == m_ctime_ns || !m_digest) return {};
    // Bytes changed in place with their time set back, or only a new name or owner: the digest tells
    // which, once for each change of the status time.
    BCX_TRY(const SessionDigest digest, digest_whole_file());
    if (digest != *m_digest) return err(changed());
    m_ctime_ns = ctime_ns(st);
    return {};
}

Result<std::string, CommandError> SessionFileCopy::read_text() const {
    // Size and time first; the bytes read are then held to the digest whatever the status time did,
    // so they are digested once.
    struct stat st;
    if (::fstat(m_fd, &st) != 0) return err(unreadable(errno));
    if (st.st_size != m_size || mtime_ns(st) != m_mtime_ns) return err(changed());
    std::string text(static_cast<size_t>(m_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(m_fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(unreadable(errno));
        }
        if (n == 0) return err(changed());
        got += static_cast<size_t>(n);
    }
    m_digest_passes.fetch_add(1);
    SessionDigester digester;
    digester.update(text);
    const SessionDigest digest = digester.finish();
    std::lock_guard lock(m_mutex);
    if (m_digest && *m_digest != digest) return err(changed());
    m_digest = digest;
    m_ctime_ns = ctime_ns(st);
    return text;
}

Result<std::optional<ScanReport>, CommandError> SessionFileCopy::read_report(SessionText whose) const {
    // Size and time first; the bytes read are held to the digest whatever the status time did.
    struct stat st;
    if (::fstat(m_fd, &st) != 0) return err(unreadable(errno));
    if (st.st_size != m_size || mtime_ns(st) != m_mtime_ns) return err(changed());
    SessionFileFeed feed(m_fd, m_size);
    m_digest_passes.fetch_add(1);
    std::optional<ScanReport> report = read_session_report_fed(feed, static_cast<uint64_t>(m_size), whose);
    if (feed.error()) return err(unreadable(*feed.error()));
    if (!report) return std::optional<ScanReport>();
    if (feed.short_read()) return err(changed());
    const SessionDigest digest = feed.digest();
    std::lock_guard lock(m_mutex);
    if (m_digest && *m_digest != digest) return err(changed());
    m_digest = digest;
    m_ctime_ns = ctime_ns(st);
    return report;
}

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
        auto fed = file ? file->read_report(whose) : Result<std::optional<ScanReport>, CommandError>(err(deleted()));
        if (fed && *fed) {
            m_report = std::move(**fed);
        } else if (!fed) {
            m_failure = fed.error();
        } else {
            auto text = file->read_text();
            auto read = text ? read_session_report(*text, whose) : Result<ScanReport, CommandError>(err(text.error()));
            if (text) *text = std::string();
            if (read) {
                m_report = std::move(read).value();
            } else {
                // What was written parses; a file that does not has changed however its digest came out.
                m_failure = text ? changed() : text.error();
            }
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
