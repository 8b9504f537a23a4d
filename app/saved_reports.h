// Reports that are saved as sessions need not stay in memory: each keeps its session file open, and
// once it is no longer the one the page works on it is dropped and read back from that file when
// asked for, with the same rows and ids. Holding the file open keeps its bytes readable after the
// file is replaced or deleted.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

// A session file held open read-only, as it was when its report was written or read.
class SessionFileCopy {
public:
    // The regular file at `path`; nothing when it cannot be opened or no more files may be held.
    static std::shared_ptr<const SessionFileCopy> open(const std::string& path,
                                                       std::shared_ptr<HeldSessionFiles> held);
    ~SessionFileCopy();
    SessionFileCopy(const SessionFileCopy&) = delete;
    SessionFileCopy& operator=(const SessionFileCopy&) = delete;

    // Device and inode, to tell the file from another that took its name.
    bool is_file(dev_t dev, ino_t ino) const { return m_dev == dev && m_ino == ino; }
    // The whole text; refused when the file was changed in place since it was opened.
    Result<std::string, CommandError> read_text() const;

private:
    SessionFileCopy(int fd, dev_t dev, ino_t ino, off_t size, int64_t mtime_ns, std::shared_ptr<HeldSessionFiles> held);

    int m_fd;
    dev_t m_dev;
    ino_t m_ino;
    off_t m_size;
    int64_t m_mtime_ns;
    std::shared_ptr<HeldSessionFiles> m_held;
};

// A dropped report: read back from its session file on first use. Snapshot paths are never written
// to a session, so the report's own are kept beside it and given back to the same rows.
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

private:
    std::string m_id;
    std::shared_ptr<const SessionFileCopy> m_file;
    std::vector<Snapshot> m_snapshots;
    mutable std::once_flag m_once;
    mutable ScanReport m_report;
    mutable std::atomic<bool> m_read_back{false};
};

// Replaces every stored report that holds its rows and has its session file by one read back from
// that file when needed, except the report filed under `keep_id` (the one the page works on).
// Reports in use keep their rows until their users let go. Gives the number dropped.
size_t drop_saved_reports(ReportMap& reports, std::string_view keep_id);

}  // namespace bcx
