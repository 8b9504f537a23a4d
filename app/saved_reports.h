// Reports that are saved as sessions need not stay in memory: each keeps its session file open, and
// once it is no longer the one the page works on it is dropped and read back from that file when
// asked for, with the same rows and ids. Holding the file open keeps its bytes readable after the
// file is replaced by another. A file changed in place is noticed (its size, time or digest differ
// from what was written), and every command on its report then answers one error.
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
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "records/errors.h"
#include "records/records.h"
#include "records/sinks.h"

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
// And this when the session was deleted while the report lived only in its file.
inline constexpr std::string_view kSavedCopyDeleted =
    "The saved copy of this scan was deleted from Scan History; scan again";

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

// A session file held open read-only, as it was when its report was written or first read.
class SessionFileCopy {
public:
    // The regular file at `path`; nothing when it cannot be opened or no more files may be held. With
    // `written`, also nothing when the file there is no longer the one written.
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
    // The whole text; refused when the file was changed since it was written or first read: its size
    // or time moved, or its bytes no longer have the digest they had. The first read of a file this
    // process did not write takes its digest.
    Result<std::string, CommandError> read_text() const;
    // The report in the file, read in pieces so that its text never sits in memory whole, its digest
    // taken on the way (one pass); refused as read_text is. Nothing when the pieces do not read as a
    // report: read_text and read_session_report then give the error for the whole text.
    Result<std::optional<ScanReport>, CommandError> read_report(SessionText whose) const;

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
    std::shared_ptr<HeldSessionFiles> m_held;
};

// A dropped report: read back from its session file on first use. Snapshot paths are never written
// to a session, so the report's own are kept beside it and given back to the same rows. Without a
// file (its session was deleted) it has no rows.
class SessionFileReport final : public PublishedReport {
public:
    struct Snapshot {
        size_t row = 0;
        std::string id;
        std::string path;
    };

    SessionFileReport(std::string id, std::shared_ptr<const SessionFileCopy> file, std::vector<Snapshot> snapshots);
    const ScanReport& report() const override;
    bool read_back() const { return m_read_back.load(); }
    // Nothing when the report can be served, else the one error every command on it answers. With
    // `read_rows` the report is read back first (and its file's digest checked); without, only the
    // file's size and time are, unless it was read back already.
    Result<void, CommandError> check(bool read_rows) const;

private:
    std::shared_ptr<const SessionFileCopy> file() const;

    std::string m_id;
    mutable std::mutex m_file_mutex;
    mutable std::shared_ptr<const SessionFileCopy> m_file;  // let go of once read back
    std::vector<Snapshot> m_snapshots;
    mutable std::once_flag m_once;
    mutable ScanReport m_report;
    mutable std::optional<CommandError> m_failure;
    mutable std::atomic<bool> m_read_back{false};
};

// Replaces every stored report that holds its rows and has its session file by one read back from
// that file when needed, except the report filed under `keep_id` (the one the page works on).
// Reports in use keep their rows until their users let go. Gives the number dropped.
size_t drop_saved_reports(ReportMap& reports, std::string_view keep_id);

// The session file (device, inode) is being deleted: every stored report lets go of it. One that
// holds its rows keeps them; one that lived only in the file answers kSavedCopyDeleted from then on.
void let_go_of_session_file(ReportMap& reports, dev_t dev, ino_t ino);

// For a report that has just taken its session file and is in the map: a session deleted meanwhile
// was let go of before the report held it, so it is let go of now, here and by any report a drop
// passed it on to. A report that holds its rows keeps them.
void let_go_if_unlinked(ReportMap& reports, const StoredReport& stored);

}  // namespace bcx
