// A session file's text: written through a private temporary file with its digest taken on the way,
// opened only as a regular file reached without a link, held open read-only, and read back as a
// report in pieces (its rows on several threads), never whole. Sessions and the reports that leave
// memory both stand on it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/media_guard.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

// How many session files may be held open at once, so that many loaded sessions cannot use up the
// process's file descriptors; a report past the limit simply stays in memory.
class HeldSessionFiles {
public:
    static constexpr uint32_t kMaxHeld = 128;
    bool take();
    void give_back();
    uint32_t held() const { return m_held.load(); }

private:
    std::atomic<uint32_t> m_held{0};
};

// Every command on a report whose session file is no longer what was written answers this.
inline constexpr std::string_view kSavedCopyChanged =
    "The saved copy of this scan changed after it was saved; load it again from Scan History or scan again";
CommandError saved_copy_changed();

// Whose session file a text is. One loaded from Scan History is as hostile as a medium: runs its
// volume cannot give are refused. One this process wrote, read back with its digest intact, is the
// report it was written from, rows the scanner keeps (a sparse file larger than its volume) included.
enum class SessionText { FromScanHistory, WrittenHere };

using SessionDigest = std::array<uint8_t, 32>;

// SHA-256 of a session file's bytes, fed as they are written or read.
class SessionDigester {
public:
    SessionDigester();
    ~SessionDigester();
    SessionDigester(const SessionDigester&) = delete;
    SessionDigester& operator=(const SessionDigester&) = delete;
    void update(std::string_view bytes);
    SessionDigest finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// What the writer knows of the session file it has just written.
struct WrittenSessionFile {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    SessionDigest digest{};
};

// A session file open for reading, with its status as opened.
class SessionFileFd {
public:
    // The regular file at `path`, reached without following a link: a link in the sessions folder
    // may lead to any file, and is not a session. Non-blocking, so that a FIFO put there is refused
    // instead of waited on. A refusal is its errno (ELOOP for a link, EINVAL for no regular file).
    static Result<SessionFileFd, int> open(const std::string& path);
    SessionFileFd(SessionFileFd&& other) noexcept;
    SessionFileFd& operator=(SessionFileFd&&) = delete;
    ~SessionFileFd();

    int get() const { return m_fd; }
    const struct stat& status() const { return m_status; }
    // The descriptor, now the caller's to close.
    int release();

private:
    SessionFileFd(int fd, const struct stat& status) : m_fd(fd), m_status(status) {}

    int m_fd;
    struct stat m_status;
};

// A session file held open read-only, as it was when its report was written or first read.
class SessionFileCopy {
public:
    // The regular file at `path` (as SessionFileFd opens it); nothing when it cannot be opened or no
    // more files may be held. With `written`, also nothing when the file there is no longer the one
    // written.
    static std::shared_ptr<const SessionFileCopy> open(const std::string& path, std::shared_ptr<HeldSessionFiles> held,
                                                       const std::optional<WrittenSessionFile>& written = std::nullopt);
    ~SessionFileCopy();
    SessionFileCopy(const SessionFileCopy&) = delete;
    SessionFileCopy& operator=(const SessionFileCopy&) = delete;

    // Device and inode, to tell the file from another that took its name.
    bool is_file(dev_t dev, ino_t ino) const { return m_dev == dev && m_ino == ino; }
    // Whether this process wrote the file (its digest is that of the bytes written), rather than
    // loading it from Scan History.
    bool written_here() const { return m_written_here; }
    // No name leads to the file any more: its session was deleted (or replaced).
    bool unlinked() const;
    // How many times the whole file was digested; a read that finds it unchanged costs one.
    uint64_t digest_passes() const { return m_digest_passes.load(); }
    // Refused when the file's size or modification time moved since it was written or first read.
    // One fstat, unless its status time moved too (a write with the time set back, or a rename or
    // chmod): then its digest is checked once more.
    Result<void, CommandError> check_unchanged() const;
    // The report in the file, read in pieces so that its text never sits in memory whole, its digest
    // taken on the way (one pass). Refused when the file was changed since it was written or first
    // read (its size or time moved, it ended early, or its bytes no longer have the digest they had),
    // as unreadable on a read error, and with the error its text gives (Serialization, placed in the
    // whole file) when that does not read as a report. The first read of a file this process did not
    // write takes its digest.
    Result<ScanReport, CommandError> read_report(SessionText whose) const;
    // The most bytes of the file its last read held in memory at once: a few pieces, whatever the
    // file's size.
    size_t held_bytes() const { return m_held_bytes.load(); }

private:
    SessionFileCopy(int fd, const struct stat& st, std::optional<SessionDigest> digest,
                    std::shared_ptr<HeldSessionFiles> held);
    Result<SessionDigest, CommandError> digest_whole_file() const;

    int m_fd;
    dev_t m_dev;
    ino_t m_ino;
    off_t m_size;
    int64_t m_mtime_ns;
    mutable std::mutex m_mutex;
    mutable int64_t m_ctime_ns;  // the status time last seen with the digest intact
    mutable std::optional<SessionDigest> m_digest;
    const bool m_written_here;
    mutable std::atomic<uint64_t> m_digest_passes{0};
    mutable std::atomic<size_t> m_held_bytes{0};
    std::shared_ptr<HeldSessionFiles> m_held;
};

// The compact session form of `report` with `id` in place of its own id.
std::string session_json(const ScanReport& report, std::string_view id);
// Writes `report` as the session form under `id` at `path` through a private temporary file in its
// folder renamed into place (0600). Refused with OutputOnSourceVolume when the folder lies on the
// scanned volume, or, with `places`, when it cannot hold the folder's file system as it is opened.
Result<void, CommandError> write_session_file_at(const std::string& path, const ScanReport& report, std::string_view id,
                                                 WriterPlaces* places = nullptr);
// As write_session_file_at, then the written file held open so that its report may leave memory
// (nothing held when no more files may be, which costs only memory).
Result<std::shared_ptr<const SessionFileCopy>, CommandError> write_session_file_held(
    const std::string& path, const ScanReport& report, std::string_view id, std::shared_ptr<HeldSessionFiles> held,
    WriterPlaces* places = nullptr);

// The report in the session file at `path`, opened as SessionFileFd opens it and read as
// SessionFileCopy::read_report reads it: for a file that is not held open. Io when it cannot be opened.
Result<ScanReport, CommandError> read_session_file_report(const std::string& path, SessionText whose);

// How many of a file's first `size` bytes come before its first hole. A session's text holds no NUL
// byte, so a sparse file's text ends there however large the file claims to be.
uint64_t session_bytes_before_hole(int fd, uint64_t size);

}  // namespace bcx
