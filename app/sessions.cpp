#include "app/sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>

#include "app/result_paging.h"
#include "app/saved_reports.h"
#include "app/session_summaries.h"
#include "platform/user_folders.h"
#include "records/json_read.h"
#include "records/json_write.h"
#include "records/size_bounds.h"
#include "records/thread_shares.h"
#include "recover/output_guard.h"

namespace bcx {
namespace {

constexpr size_t kWriteChunkBytes = 1 << 20;

CommandError io_error(int code) { return CommandError::from_io(IoError::from_errno(code)); }

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
Result<std::string, CommandError> data_home() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::string(xdg);
    auto home = user_home_folder();
    if (!home) return err(CommandError::from_io(IoError::plain("the home folder is unknown")));
    return *home + "/.local/share";
}

// Creates every missing folder of an absolute path, each private to the user.
Result<void, CommandError> make_private_dirs(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) return err(io_error(errno));
        struct stat st;
        if (::stat(prefix.c_str(), &st) != 0) return err(io_error(errno));
        if (!S_ISDIR(st.st_mode)) return err(io_error(ENOTDIR));
    }
    return {};
}

class UniqueFd {
public:
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return m_fd; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// The session form written in chunks, so a large report never sits in memory twice.
Result<void, IoError> write_session_stream(const ScanReport& report, std::string_view id, OutputStream& stream) {
    std::string buf;
    buf.reserve(kWriteChunkBytes + 64 * 1024);
    CompactObject obj{buf};
    obj.member("id", std::string(id));
    obj.member("volume", report.volume);
    obj.member("options", report.options);
    obj.member("started_ms", report.started_ms);
    obj.member("completed_ms", report.completed_ms);
    serialize_boot_sector_field(obj, report.boot_sector);
    // Ahead of the results, so that the session list can read the head of the file alone. Readers
    // that do not know the member pass over it.
    obj.member("result_count", static_cast<uint64_t>(report.results.size()));
    buf += ",\"results\":[";
    bool first = true;
    for (const auto& file : report.results) {
        if (!first) buf += ',';
        first = false;
        write_compact(buf, file);
        if (buf.size() >= kWriteChunkBytes) {
            auto w = stream.write_all(buf);
            if (!w) return w;
            buf.clear();
        }
    }
    buf += ']';
    obj.member("warnings", report.warnings);
    obj.finish();
    return stream.write_all(buf);
}

std::string file_name_part(std::string_view session_id) {
    std::string out;
    for (char c : session_id)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            out += c;
    return out;
}

Result<std::string, CommandError> read_whole_file(const std::string& path) {
    // Non-blocking, so that a FIFO put in the folder is refused instead of waited on; a link there
    // may lead to any file, and is never followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0) return err(io_error(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return err(io_error(errno));
    if (!S_ISREG(st.st_mode)) return err(io_error(EINVAL));
    std::string text;
    text.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(io_error(errno));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// "scan-" and the decimal digits of a time, as the back end names its scans.
bool is_scan_id_form(std::string_view id) {
    constexpr std::string_view kPrefix = "scan-";
    if (!id.starts_with(kPrefix)) return false;
    const std::string_view digits = id.substr(kPrefix.size());
    return !digits.empty() && digits.size() <= 20 &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A scan of this process that has not ended: its report must not be replaced by a loaded one.
bool is_live_scan(AppState& state, const std::string& id) {
    auto flag = state.stop_flags->get(id);
    if (!flag || flag->has_value()) return true;  // a poisoned map proves nothing: assume live
    auto progress = state.progress->get(id);
    if (!progress) return true;
    if (!progress->has_value()) return false;
    const ScanStage stage = (*progress)->stage;
    return stage != ScanStage::Completed && stage != ScanStage::Cancelled && stage != ScanStage::Failed;
}

}  // namespace

Result<std::string, CommandError> sessions_dir() {
    BCX_TRY(std::string base, data_home());
    return base + "/brindlecrest/sessions";
}

Result<std::string, CommandError> session_file_path(std::string_view session_id) {
    const std::string name = file_name_part(session_id);
    if (name.empty()) return err(CommandError::session_storage());
    BCX_TRY(std::string dir, sessions_dir());
    return dir + "/" + name + ".json";
}

std::string session_json(const ScanReport& report, std::string_view id) {
    StringOutputStream out;
    (void)write_session_stream(report, id, out);
    return out.text();
}

Result<std::string, CommandError> checked_session_file_path(std::string_view id, const VolumeInfo& volume,
                                                             const SystemRoot& system) {
    BCX_TRY(std::string path, session_file_path(id));
    const std::string dir = path.substr(0, path.rfind('/'));
    // Judged by the nearest folder that exists, before any is made: a folder made on the scanned
    // volume already changes it.
    if (auto checked = check_output_folder(dir, volume, system); !checked) return err(CommandError(checked.error()));
    BCX_TRY_VOID(make_private_dirs(dir));
    return path;
}

Result<void, CommandError> write_session_file(const ScanReport& report, std::string_view id) {
    BCX_TRY(std::string path, checked_session_file_path(id, report.volume));
    return write_session_file_at(path, report, id);
}

namespace {

// `written`, when given, gets what is known of the written file: its status and digest.
Result<void, CommandError> write_session_file_as(const std::string& path, const ScanReport& report,
                                                 std::string_view id, WrittenSessionFile* written);

}  // namespace

Result<void, CommandError> write_session_file_at(const std::string& path, const ScanReport& report,
                                                 std::string_view id) {
    return write_session_file_as(path, report, id, nullptr);
}

Result<std::shared_ptr<const SessionFileCopy>, CommandError> write_session_file_held(
    const std::string& path, const ScanReport& report, std::string_view id, std::shared_ptr<HeldSessionFiles> held) {
    WrittenSessionFile written;
    BCX_TRY_VOID(write_session_file_as(path, report, id, &written));
    // Replaced or changed at once by somebody else: that file is not this report, nothing is held.
    return SessionFileCopy::open(path, std::move(held), written);
}

namespace {

// Passes the bytes on and digests them, so the file's digest costs no second read.
class DigestingStream final : public OutputStream {
public:
    DigestingStream(OutputStream& out, SessionDigester& digester) : m_out(out), m_digester(digester) {}
    Result<void, IoError> write_all(std::string_view bytes) override {
        m_digester.update(bytes);
        return m_out.write_all(bytes);
    }

private:
    OutputStream& m_out;
    SessionDigester& m_digester;
};

Result<void, CommandError> write_session_file_as(const std::string& path, const ScanReport& report,
                                                 std::string_view id, WrittenSessionFile* written) {
    const std::string dir = path.substr(0, path.rfind('/'));

    // A private temporary file in the same folder, renamed over the old one: a reader never sees a
    // half-written session, and a failed write leaves the previous one alone.
    std::string tmp = dir + "/." + path.substr(dir.size() + 1) + ".XXXXXX";
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0) return err(io_error(errno));
    auto discard = [&](CommandError e) -> Result<void, CommandError> {
        ::unlink(tmp.c_str());
        return err(std::move(e));
    };
    if (auto on_volume = check_open_output_folder(fd.get(), report.volume); !on_volume)
        return discard(CommandError(on_volume.error()));
    FdOutputStream file(fd.get());
    SessionDigester digester;
    DigestingStream stream(file, digester);
    if (auto w = write_session_stream(report, id, stream); !w) return discard(CommandError::from_io(w.error()));
    if (::fsync(fd.get()) != 0) return discard(io_error(errno));
    if (written) {
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return discard(io_error(errno));
        *written = {st.st_dev, st.st_ino, st.st_size,
                    int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, digester.finish()};
    }
    if (::close(fd.release()) != 0) return discard(io_error(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return discard(io_error(errno));
    return {};
}

}  // namespace

namespace {

struct SessionWrites {
    std::mutex mutex;
    std::condition_variable idle;
    uint64_t in_flight = 0;
};

SessionWrites& session_writes() {
    static SessionWrites writes;
    return writes;
}

}  // namespace

PendingSessionWrite::PendingSessionWrite() {
    SessionWrites& w = session_writes();
    std::lock_guard lock(w.mutex);
    ++w.in_flight;
}

PendingSessionWrite::~PendingSessionWrite() {
    SessionWrites& w = session_writes();
    std::lock_guard lock(w.mutex);
    if (--w.in_flight == 0) w.idle.notify_all();
}

void wait_for_session_writes() {
    SessionWrites& w = session_writes();
    std::unique_lock lock(w.mutex);
    w.idle.wait(lock, [&] { return w.in_flight == 0; });
}

SessionSummary session_summary(const ScanReport& report) {
    SessionSummary s;
    s.id = report.id;
    s.label = report.volume.mount_point.empty() ? report.volume.id : report.volume.mount_point;
    s.volume_label = report.volume.label;
    s.fs_type = report.volume.fs_type;
    s.completed_ms = report.completed_ms;
    s.result_count = report.results.size();
    return s;
}

Result<void, CommandError> save_session(AppState& state, const std::string& scan_id) {
    BCX_TRY(std::optional<StoredReportPtr> stored, state.reports->get(scan_id));
    if (!stored) return err(CommandError::scan_incomplete(scan_id));
    const StoredReport& r = **stored;
    BCX_TRY_VOID(r.check_served(true));
    wait_for_session_writes();
    BCX_TRY(std::string path, checked_session_file_path(r.id(), r.report().volume, state.system_root));
    // A finished report may now leave memory; a partial one is replaced by the scan anyway.
    if (!r.report().completed_ms) return write_session_file_at(path, r.report(), r.id());
    BCX_TRY(std::shared_ptr<const SessionFileCopy> copy,
            write_session_file_held(path, r.report(), r.id(), state.held_session_files));
    if (copy) {
        r.attach_session_file(std::move(copy));
        let_go_if_unlinked(*state.reports, r);
    }
    return {};
}

namespace {

// The fewest bytes a row of results takes in either form a reader accepts.
constexpr uint64_t kLeastRowBytes = 64;
// Where the writer puts the count: ahead of the results, after the small members.
constexpr size_t kCountSearchBytes = 64 * 1024;

// The number of results the writer counted ahead of them, as room to make, no more than the text
// can hold. Only a hint: a wrong one costs room, never rows.
size_t rows_hint(std::string_view head, uint64_t text_bytes) {
    constexpr std::string_view kKey = "\"result_count\":";
    head = head.substr(0, kCountSearchBytes);
    const size_t at = head.find(kKey);
    if (at == std::string_view::npos) return 0;
    uint64_t count = 0;
    const char* digits = head.data() + at + kKey.size();
    std::from_chars(digits, head.data() + head.size(), count);
    return static_cast<size_t>(std::min(count, text_bytes / kLeastRowBytes));
}

// How the writer separates two rows: the rows of a list can be cut there without reading them.
// Within a string every quote is escaped, so these bytes only ever stand between rows.
constexpr std::string_view kRowSeparator = "},{\"id\":\"";
// The bytes read as one batch of rows, shared between threads.
constexpr size_t kRowBatchBytes = 32 << 20;
constexpr size_t kLeastShareBytes = 4 << 20;

// The rows of one share of a batch, each followed by its ','.
Result<void, JsonError> read_row_share(std::string_view text, int depth, std::vector<RecoverableFile>& rows) {
    JsonReader r(text, JsonSource::Text);
    for (int i = 0; i < depth; ++i) BCX_TRY_VOID(r.enter());
    while (r.peek_ws() >= 0) {
        RecoverableFile& row = rows.emplace_back();
        BCX_TRY_VOID(read_json(r, row));
        if (r.peek_ws() != ',') return err(r.peek_error("expected `,`"));
        r.bump();
    }
    return {};
}

// A fed session's results in batches, each cut into shares at row separators and read on several
// threads, beside the digest of the bytes. Where no separator is found (the last rows, or a list not
// in the writer's form), rows are read one by one.
class FedRowsReader final : public JsonRowsReader {
public:
    Result<void, JsonError> read_rows(JsonReader& r, std::vector<RecoverableFile>& out) override {
        r.bump();  // '['
        BCX_TRY_VOID(r.enter());
        out.clear();
        out.reserve(r.take_rows_hint());
        for (;;) {
            r.read_ahead(kRowBatchBytes);
            // The batch starts at a row ('{' after the list's '[' or after a separator's ',').
            if (r.peek_ws() != '{') break;
            const std::string_view rest = r.rest();
            if (rest.size() < kRowBatchBytes / 2) break;
            const size_t cut = rest.rfind(kRowSeparator);
            if (cut == std::string_view::npos || cut == 0) break;
            BCX_TRY_VOID(read_batch(r, rest.substr(0, cut + 2), out));
        }
        // After a batch the reader stands at a row, as at the list's start.
        for (bool first = true;; first = false) {
            r.read_ahead(kJsonRowAhead);
            BCX_TRY(bool more, r.has_element(first, ']', "EOF while parsing a list"));
            if (!more) break;
            BCX_TRY_VOID(read_json(r, out.emplace_back()));
        }
        r.bump();
        r.leave();
        r.read_ahead(SIZE_MAX);
        return {};
    }

private:
    // `batch` ends after a separator's ','; the reader steps over it once every row in it is read.
    static Result<void, JsonError> read_batch(JsonReader& r, std::string_view batch, std::vector<RecoverableFile>& out) {
        const size_t shares = share_count(batch.size(), kLeastShareBytes);
        std::vector<size_t> starts{0};
        for (size_t k = 1; k < shares; ++k) {
            const size_t at = batch.find(kRowSeparator, std::max(starts.back(), batch.size() * k / shares));
            if (at == std::string_view::npos || at + 2 >= batch.size()) break;
            starts.push_back(at + 2);
        }
        starts.push_back(batch.size());
        std::vector<std::vector<RecoverableFile>> rows(starts.size() - 1);
        std::vector<Result<void, JsonError>> read(rows.size());
        std::vector<std::function<void()>> jobs;
        for (size_t k = 0; k < rows.size(); ++k) {
            jobs.emplace_back([&, k] {
                rows[k].clear();
                // Rows sit two levels deep: in the report, in its list.
                read[k] = read_row_share(batch.substr(starts[k], starts[k + 1] - starts[k]), 2, rows[k]);
            });
        }
        if (JsonTextFeed* feed = r.feed()) jobs.emplace_back([feed] { feed->take_in(); });
        run_jobs(jobs);
        for (size_t k = 0; k < rows.size(); ++k) {
            BCX_TRY_VOID(std::move(read[k]));
            std::move(rows[k].begin(), rows[k].end(), std::back_inserter(out));
            rows[k] = {};
        }
        r.skip(batch.size());
        return {};
    }
};

ScanReport checked_session_report(ScanReport report, SessionText whose) {
    if (whose == SessionText::WrittenHere) return report;
    // A session file is as hostile as a medium: runs its volume cannot give are refused here, the
    // rest of the file is kept.
    if (const size_t refused = refuse_runs_volume_cannot_give(report); refused != 0)
        report.warnings.push_back(refused_runs_warning(refused));
    return report;
}

}  // namespace

Result<ScanReport, CommandError> read_session_report(std::string_view text, SessionText whose) {
    JsonReader r(text, JsonSource::Text);
    r.expect_rows(rows_hint(text, text.size()));
    ScanReport parsed;
    if (auto read = read_json(r, parsed); !read) return err(CommandError::serialization(read.error()));
    if (r.peek_ws() >= 0) return err(CommandError::serialization(r.peek_error("trailing characters")));
    return checked_session_report(std::move(parsed), whose);
}

std::optional<ScanReport> read_session_report_fed(JsonTextFeed& feed, uint64_t file_bytes, SessionText whose) {
    const std::string_view head = feed.refill({}, 0, kJsonRowAhead);
    JsonReader r(head, JsonSource::Text);
    r.set_feed(&feed);
    FedRowsReader rows;
    r.set_rows_reader(&rows);
    r.expect_rows(rows_hint(head, file_bytes));
    ScanReport parsed;
    if (!read_json(r, parsed)) return std::nullopt;
    r.read_ahead(SIZE_MAX);
    if (r.peek_ws() >= 0) return std::nullopt;
    return checked_session_report(std::move(parsed), whose);
}

Result<std::string, CommandError> load_session(AppState& state, const std::string& session_id) {
    BCX_TRY(std::string path, session_file_path(session_id));
    wait_for_session_writes();
    // Held open, the file is what the report is read back from once it has left memory.
    auto copy = SessionFileCopy::open(path, state.held_session_files);
    std::optional<ScanReport> fed;
    if (copy) {
        auto read = copy->read_report(SessionText::FromScanHistory);
        if (!read) return err(CommandError::session_not_found(session_id));
        fed = std::move(read).value();
    }
    if (!fed) {
        // Read whole: a file not held, or one that does not read in pieces, for its error.
        auto text = copy ? copy->read_text() : read_whole_file(path);
        if (!text) return err(CommandError::session_not_found(session_id));
        BCX_TRY(ScanReport whole, read_session_report(*text, SessionText::FromScanHistory));
        fed = std::move(whole);
    }
    ScanReport parsed = std::move(*fed);
    fed.reset();
    // The session is named by its file, not by the id written inside: that name is kept when it has
    // the form of our own ids and names no running scan, else the report gets a fresh id.
    std::string id = file_name_part(session_id);
    if (!is_scan_id_form(id) || is_live_scan(state, id)) id = state.next_scan_id();
    parsed.id = id;
    auto stored = std::make_shared<const StoredReport>(id, std::make_shared<ReadyReport>(std::move(parsed)), nullptr,
                                                       ReportOrigin::LoadedSession);
    if (copy) stored->attach_session_file(std::move(copy));
    // The page asks for a page at once; the index is built here, with no lock held.
    warm_result_index(*stored);
    if (!state.reports->put(id, stored)) return err(CommandError::state_lock());
    let_go_if_unlinked(*state.reports, *stored);
    // The page now works on this report: the others it left may leave memory.
    drop_saved_reports(*state.reports, id);
    return id;
}

Result<void, CommandError> delete_session(AppState& state, const std::string& session_id) {
    BCX_TRY(std::string path, session_file_path(session_id));
    wait_for_session_writes();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (::unlink(path.c_str()) != 0) return err(io_error(errno));
    // A deleted session no longer takes disk space through a report that holds it open.
    let_go_of_session_file(*state.reports, st.st_dev, st.st_ino);
    return {};
}

Result<std::vector<SessionSummary>, CommandError> list_saved_sessions(AppState& state) {
    BCX_TRY(std::string dir, sessions_dir());
    wait_for_session_writes();
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    // No folder yet is no session yet: listing never makes one, since it may lie on a scanned volume.
    if (!d && errno == ENOENT) return std::vector<SessionSummary>{};
    if (!d) return err(io_error(errno));
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d.get());
        if (!e) {
            if (errno != 0) return err(io_error(errno));
            break;
        }
        std::string_view name(e->d_name);
        const size_t dot = name.rfind('.');
        // Exactly "json" after the last dot; a name that is only ".json" has no extension.
        if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
        // A session is named by its file: only a name that load and delete lead back to is offered.
        const std::string_view stem = name.substr(0, dot);
        if (file_name_part(stem) != stem) continue;
        names.emplace_back(stem);
    }
    std::vector<SessionSummary> out;
    for (const auto& stem : names) {
        // Only the fields around the results are read; the results are counted, not loaded.
        if (auto summary = read_session_summary(dir + "/" + stem + ".json", state.session_summaries.get())) {
            // The id written inside is only data: two files may hold the same one.
            summary->id = stem;
            out.push_back(std::move(*summary));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const SessionSummary& a, const SessionSummary& b) {
        if (a.completed_ms && b.completed_ms) return *a.completed_ms > *b.completed_ms;
        return a.completed_ms.has_value() && !b.completed_ms.has_value();
    });
    return out;
}

}  // namespace bcx
