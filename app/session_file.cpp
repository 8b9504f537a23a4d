#include "app/session_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "records/json_read.h"
#include "records/json_write.h"
#include "records/sinks.h"
#include "records/size_bounds.h"
#include "records/thread_shares.h"
#include "recover/output_guard.h"
#include "recover/unique_fd.h"
#include "recover/volume_file_limit.h"

namespace bcx {
namespace {

constexpr size_t kWriteChunkBytes = 1 << 20;

CommandError io_error(int code) { return CommandError::from_io(IoError::from_errno(code)); }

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
                                                 std::string_view id, WrittenSessionFile* written,
                                                 WriterPlaces* places) {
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
    if (places)
        if (auto held = hold_folder(*places, fd.get()); !held) return discard(CommandError(held.error()));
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
    if (fd.close_checked() != 0) return discard(io_error(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return discard(io_error(errno));
    return {};
}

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
// The longest stretch of text one value may take, white space around it included: a row, the head
// before the results (the first piece), and the end after them. Longer is refused, so that no file
// makes its reader hold more than this at once, whatever its size.
constexpr size_t kMaxRowBytes = 64 << 20;
constexpr size_t kMaxTailBytes = 16 << 20;
// Pieces of the white space after the report, passed over.
constexpr size_t kTrailingPieceBytes = 1 << 20;

CommandError unreadable(int code) {
    return CommandError(CoreError::message("The saved copy of this scan could not be read back (" +
                                           IoError::from_errno(code).to_string() +
                                           "); load it again from Scan History or scan again"));
}

// The bytes of a session file in pieces, digested as they are read. Keeps the line and column where
// the text in view begins, so that an error found in view names its place in the whole file.
class SessionFileFeed final : public JsonTextFeed {
public:
    SessionFileFeed(int fd, off_t size) : m_fd(fd), m_size(static_cast<uint64_t>(size)) {}

    std::string_view refill(std::string_view text, size_t consumed, size_t ahead) override {
        take_in();
        pass(text.substr(0, consumed));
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
    // Shorter than when it was opened.
    bool ended_early() const { return m_ended_early; }
    // Bytes of the file not yet brought into view.
    bool more_to_read() const { return !m_error && !m_ended_early && m_read < m_size; }
    // The most bytes held at once.
    size_t capacity() const { return m_capacity; }
    SessionDigest digest() {
        take_in();
        return m_digester.finish();
    }

    // `e`, found in the text now in view, as the whole text gives it: its "at line L column C"
    // counted from the start of the file. Text that ended in view while the file goes on was longer
    // than a reader holds at once.
    JsonError placed(JsonError e) const {
        constexpr std::string_view kAt = " at line ";
        constexpr std::string_view kColumn = " column ";
        const size_t at = e.message.rfind(kAt);
        const size_t column_at = e.message.rfind(kColumn);
        if (at == std::string::npos || column_at == std::string::npos || column_at < at) return e;
        uint64_t line = 0;
        uint64_t column = 0;
        const char* end = e.message.data() + e.message.size();
        std::from_chars(e.message.data() + at + kAt.size(), end, line);
        std::from_chars(e.message.data() + column_at + kColumn.size(), end, column);
        if (line <= 1) column += m_column;
        line = line <= 1 ? m_line : m_line + line - 1;
        std::string what = e.message.substr(0, at);
        if (what.starts_with("EOF while parsing") && more_to_read()) what = "value too long";
        return JsonError{fmt::format("{} at line {} column {}", what, line, column)};
    }

private:
    static constexpr size_t kPieceBytes = 8 << 20;

    // Text that leaves the view: where the next view begins.
    void pass(std::string_view passed) {
        const size_t lines = static_cast<size_t>(std::count(passed.begin(), passed.end(), '\n'));
        if (lines == 0) {
            m_column += passed.size();
            return;
        }
        m_line += lines;
        m_column = passed.size() - (passed.rfind('\n') + 1);
    }

    int m_fd;
    uint64_t m_size;
    uint64_t m_read = 0;
    std::unique_ptr<char[]> m_buffer = std::make_unique_for_overwrite<char[]>(kPieceBytes);
    size_t m_capacity = kPieceBytes;
    std::optional<int> m_error;
    bool m_ended_early = false;
    SessionDigester m_digester;
    std::string_view m_undigested;  // read into the buffer, not yet digested
    uint64_t m_line = 1;            // of the first byte in view
    uint64_t m_column = 0;          // bytes of its line before it
};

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
// in the writer's form), or a share does not read, rows are read one by one: an error is then found
// where the whole text would give it.
class FedRowsReader final : public JsonRowsReader {
public:
    explicit FedRowsReader(SessionFileFeed& feed) : m_feed(feed) {}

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
            if (!read_batch(r, rest.substr(0, cut + 2), out)) break;
        }
        // After a batch the reader stands at a row, as at the list's start.
        for (bool first = true;; first = false) {
            r.read_ahead(kJsonRowAhead);
            BCX_TRY(bool more, read_next_row(r, first, out));
            if (!more) break;
        }
        r.bump();
        r.leave();
        // The warnings and the report's end; white space after it is passed over in pieces.
        r.read_ahead(kMaxTailBytes);
        return {};
    }

private:
    // The next row into `out` (true), or the list's end (false). A row that runs past the text in view
    // is read again with twice the view, up to kMaxRowBytes.
    Result<bool, JsonError> read_next_row(JsonReader& r, bool first, std::vector<RecoverableFile>& out) {
        for (size_t view = kJsonRowAhead;; view *= 2) {
            const JsonReader at_row = r;
            auto more = r.has_element(first, ']', "EOF while parsing a list");
            if (more && !*more) return false;
            JsonError failure;
            if (more) {
                auto row = read_json(r, out.emplace_back());
                if (row) return true;
                out.pop_back();
                failure = std::move(row).error();
            } else {
                failure = std::move(more).error();
            }
            const bool ran_out = failure.message.starts_with("EOF while parsing") && m_feed.more_to_read();
            if (!ran_out || view >= kMaxRowBytes) return err(std::move(failure));
            r = at_row;
            r.read_ahead(view * 2);
        }
    }

    // `batch` ends after a separator's ','; the reader steps over it once every row in it is read.
    // False, the reader left at the batch's start, when a share does not read.
    static bool read_batch(JsonReader& r, std::string_view batch, std::vector<RecoverableFile>& out) {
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
        for (const auto& share : read)
            if (!share) return false;
        for (auto& share : rows) {
            std::move(share.begin(), share.end(), std::back_inserter(out));
            share = {};
        }
        r.skip(batch.size());
        return true;
    }

    SessionFileFeed& m_feed;
};

ScanReport checked_session_report(ScanReport report, SessionText whose) {
    if (whose == SessionText::WrittenHere) return report;
    // A session file is as hostile as a medium: runs its volume cannot give are refused here, the
    // rest of the file is kept. How far holes may reach is the volume's own word, read from it; a
    // volume that cannot be read now (a device taken away) leaves that to recovery.
    const std::optional<VolumeFileLimit> limit = volume_file_limit_as_opened(report.volume);
    if (const size_t refused = refuse_runs_volume_cannot_give(report, limit, RunsJudged::AtLoad); refused != 0)
        report.warnings.push_back(refused_runs_warning(refused));
    return report;
}

// Only white space may follow the report: it is passed over a piece at a time, never held whole.
Result<void, JsonError> pass_trailing_space(JsonReader& r, SessionFileFeed& feed) {
    for (;;) {
        if (r.peek_ws() >= 0) return err(feed.placed(r.peek_error("trailing characters")));
        if (!feed.more_to_read()) return {};
        r.read_ahead(kTrailingPieceBytes);
    }
}

// The report in a session file's text as it arrives in pieces; the error is the one the whole text
// gives, placed in the whole file. `text_bytes` bounds the room made for rows.
Result<ScanReport, JsonError> read_fed_session(SessionFileFeed& feed, uint64_t text_bytes, SessionText whose) {
    const std::string_view head = feed.refill({}, 0, kJsonRowAhead);
    JsonReader r(head, JsonSource::Text);
    r.set_feed(&feed);
    FedRowsReader rows(feed);
    r.set_rows_reader(&rows);
    r.expect_rows(rows_hint(head, text_bytes));
    ScanReport parsed;
    if (auto read = read_json(r, parsed); !read) return err(feed.placed(std::move(read).error()));
    BCX_TRY_VOID(pass_trailing_space(r, feed));
    return checked_session_report(std::move(parsed), whose);
}

// The report in the open session file `fd` (`size` bytes as opened), read in pieces and digested on
// the way. Refused as unreadable on a read error, as changed when the file ended early, and with its
// text's error (Serialization) when that does not read as a report.
Result<ScanReport, CommandError> read_report_in_pieces(int fd, off_t size, SessionText whose, SessionDigest& digest,
                                                       size_t& held_bytes) {
    SessionFileFeed feed(fd, size);
    auto report = read_fed_session(feed, session_bytes_before_hole(fd, static_cast<uint64_t>(size)), whose);
    held_bytes = feed.capacity();
    if (feed.error()) return err(unreadable(*feed.error()));
    if (feed.ended_early() || (report && feed.more_to_read())) return err(saved_copy_changed());
    if (!report) return err(CommandError::serialization(std::move(report).error()));
    digest = feed.digest();
    return std::move(report).value();
}

constexpr off_t kDigestPieceBytes = 1 << 20;

int64_t mtime_ns(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec; }
int64_t ctime_ns(const struct stat& st) { return int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec; }

}  // namespace

CommandError saved_copy_changed() { return CommandError(CoreError::message(std::string(kSavedCopyChanged))); }

Result<SessionFileFd, int> SessionFileFd::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return err(errno);
    struct stat st;
    int refused = 0;
    if (::fstat(fd, &st) != 0) refused = errno;
    else if (!S_ISREG(st.st_mode)) refused = EINVAL;
    if (refused != 0) {
        ::close(fd);
        return err(refused);
    }
    return SessionFileFd(fd, st);
}

SessionFileFd::SessionFileFd(SessionFileFd&& other) noexcept : m_fd(other.release()), m_status(other.m_status) {}

SessionFileFd::~SessionFileFd() {
    if (m_fd >= 0) ::close(m_fd);
}

int SessionFileFd::release() { return std::exchange(m_fd, -1); }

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
    auto opened = SessionFileFd::open(path);
    const bool ok = opened && (!written || (opened->status().st_dev == written->dev &&
                                            opened->status().st_ino == written->ino &&
                                            opened->status().st_size == written->size &&
                                            mtime_ns(opened->status()) == written->mtime_ns));
    if (!ok) {
        held->give_back();
        return nullptr;
    }
    std::optional<SessionDigest> digest;
    if (written) digest = written->digest;
    const struct stat st = opened->status();
    return std::shared_ptr<const SessionFileCopy>(new SessionFileCopy(opened->release(), st, digest, std::move(held)));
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
        if (n == 0) return err(saved_copy_changed());
        digester.update(std::string_view(piece.data(), static_cast<size_t>(n)));
        at += n;
    }
    return digester.finish();
}

Result<void, CommandError> SessionFileCopy::check_unchanged() const {
    struct stat st;
    if (::fstat(m_fd, &st) != 0) return err(unreadable(errno));
    if (st.st_size != m_size || mtime_ns(st) != m_mtime_ns) return err(saved_copy_changed());
    std::lock_guard lock(m_mutex);
    if (ctime_ns(st) == m_ctime_ns || !m_digest) return {};
    // Bytes changed in place with their time set back, or only a new name or owner: the digest tells
    // which, once for each change of the status time.
    BCX_TRY(const SessionDigest digest, digest_whole_file());
    if (digest != *m_digest) return err(saved_copy_changed());
    m_ctime_ns = ctime_ns(st);
    return {};
}

Result<ScanReport, CommandError> SessionFileCopy::read_report(SessionText whose) const {
    // Size and time first; the bytes read are held to the digest whatever the status time did.
    struct stat st;
    if (::fstat(m_fd, &st) != 0) return err(unreadable(errno));
    if (st.st_size != m_size || mtime_ns(st) != m_mtime_ns) return err(saved_copy_changed());
    m_digest_passes.fetch_add(1);
    SessionDigest digest{};
    size_t held = 0;
    auto report = read_report_in_pieces(m_fd, m_size, whose, digest, held);
    m_held_bytes.store(held);
    if (!report) return report;
    std::lock_guard lock(m_mutex);
    if (m_digest && *m_digest != digest) return err(saved_copy_changed());
    m_digest = digest;
    m_ctime_ns = ctime_ns(st);
    return report;
}

std::string session_json(const ScanReport& report, std::string_view id) {
    StringOutputStream out;
    (void)write_session_stream(report, id, out);
    return out.text();
}

Result<void, CommandError> write_session_file_at(const std::string& path, const ScanReport& report,
                                                 std::string_view id, WriterPlaces* places) {
    return write_session_file_as(path, report, id, nullptr, places);
}

Result<std::shared_ptr<const SessionFileCopy>, CommandError> write_session_file_held(
    const std::string& path, const ScanReport& report, std::string_view id, std::shared_ptr<HeldSessionFiles> held,
    WriterPlaces* places) {
    WrittenSessionFile written;
    BCX_TRY_VOID(write_session_file_as(path, report, id, &written, places));
    // Replaced or changed at once by somebody else: that file is not this report, nothing is held.
    return SessionFileCopy::open(path, std::move(held), written);
}

Result<ScanReport, CommandError> read_session_file_report(const std::string& path, SessionText whose) {
    auto opened = SessionFileFd::open(path);
    if (!opened) return err(io_error(opened.error()));
    SessionDigest digest{};
    size_t held = 0;
    return read_report_in_pieces(opened->get(), opened->status().st_size, whose, digest, held);
}

uint64_t session_bytes_before_hole(int fd, uint64_t size) {
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    return hole < 0 ? size : std::min(size, static_cast<uint64_t>(hole));
}

}  // namespace bcx
