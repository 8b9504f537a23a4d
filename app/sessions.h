// Session files: one compact JSON report per scan in $XDG_DATA_HOME/brindlecrest/sessions, so a
// scan can be reopened after the program has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/saved_reports.h"
#include "records/errors.h"
#include "records/json_read.h"
#include "records/records.h"

namespace bcx {

// The sessions folder's path. Only a session write creates it (after the scanned-volume check, each
// new folder 0700); the other commands take a missing folder as one without sessions.
Result<std::string, CommandError> sessions_dir();
// "<id>.json" in the sessions folder, the id kept to ASCII letters, digits, '-' and '_';
// SessionStorage when nothing is left.
Result<std::string, CommandError> session_file_path(std::string_view session_id);

// Writes `report` under `id` (which replaces the report's own id) through a private temporary file
// renamed into place (0600). Refused with OutputOnSourceVolume when the folder lies on the scanned
// volume.
Result<void, CommandError> write_session_file(const ScanReport& report, std::string_view id);
// The two halves of write_session_file, so a scan can learn whether its session may be written
// before it shows Completed and write it afterwards: the checked file path, then the write there.
Result<std::string, CommandError> checked_session_file_path(std::string_view id, const VolumeInfo& volume,
                                                             const SystemRoot& system = SystemRoot());
Result<void, CommandError> write_session_file_at(const std::string& path, const ScanReport& report, std::string_view id);
// As write_session_file_at, then the written file held open so that its report may leave memory
// (nothing held when no more files may be, which costs only memory).
Result<std::shared_ptr<const SessionFileCopy>, CommandError> write_session_file_held(
    const std::string& path, const ScanReport& report, std::string_view id, std::shared_ptr<HeldSessionFiles> held);
// A session file's text read as a report: as load_session reads it, and when a dropped report is read
// back.
Result<ScanReport, CommandError> read_session_report(std::string_view text, SessionText whose);
// The same from a text that arrives in pieces (`file_bytes` long in all); nothing when it does not
// read so, and read_session_report on the whole text then gives the error.
std::optional<ScanReport> read_session_report_fed(JsonTextFeed& feed, uint64_t file_bytes, SessionText whose);

// A session write in flight. Commands that read the sessions folder wait until none is, so a scan
// that shows Completed has its session on disk for every reader.
class PendingSessionWrite {
public:
    PendingSessionWrite();
    ~PendingSessionWrite();
    PendingSessionWrite(const PendingSessionWrite&) = delete;
    PendingSessionWrite& operator=(const PendingSessionWrite&) = delete;
};
void wait_for_session_writes();
// The compact session form of `report` with `id` in place of its own id.
std::string session_json(const ScanReport& report, std::string_view id);

SessionSummary session_summary(const ScanReport& report);

Result<void, CommandError> save_session(AppState& state, const std::string& scan_id);
Result<std::string, CommandError> load_session(AppState& state, const std::string& session_id);
Result<void, CommandError> delete_session(AppState& state, const std::string& session_id);
Result<std::vector<SessionSummary>, CommandError> list_saved_sessions(AppState& state);

}  // namespace bcx
