// Reports that are saved as sessions need not stay in memory: each keeps its session file open, and
// once it is no longer the one the page works on it is dropped and read back from that file when
// asked for, with the same rows and ids. Holding the file open keeps its bytes readable after the
// file is replaced by another. A file changed in place is noticed (its size, time or digest differ
// from what was written), and every command on its report then answers one error.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/session_file.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

// Every command on a report answers this when its session was deleted while the report lived only
// in its file.
inline constexpr std::string_view kSavedCopyDeleted =
    "The saved copy of this scan was deleted from Scan History; scan again";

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
