// Session files: one compact JSON report per scan in $XDG_DATA_HOME/brindlecrest/sessions, so a
// scan can be reopened after the program has ended.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "platform/media_guard.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

// The sessions folder's path. Only a session write creates it (after the scanned-volume check, each
// new folder 0700); the other commands take a missing folder as one without sessions.
Result<std::string, CommandError> sessions_dir();
// "<id>.json" in the sessions folder, the id kept to ASCII letters, digits, '-' and '_';
// SessionStorage when nothing is left.
Result<std::string, CommandError> session_file_path(std::string_view session_id);

// Writes `report` under `id` (which replaces the report's own id) as write_session_file_at does, in
// the sessions folder made if missing. Refused with OutputOnSourceVolume when the folder lies on the
// scanned volume.
Result<void, CommandError> write_session_file(const ScanReport& report, std::string_view id);
// The first half of write_session_file, so a scan can learn whether its session may be written
// before it shows Completed and write it afterwards (write_session_file_at): the checked file path.
// With `places`, the folder's file system is held from before any folder is made there (refused
// while another scan reads it); the writer keeps `places` until the file is in place.
Result<std::string, CommandError> checked_session_file_path(std::string_view id, const VolumeInfo& volume,
                                                             const SystemRoot& system = SystemRoot(),
                                                             WriterPlaces* places = nullptr);
// The places a session write to the sessions folder holds in `guard`.
WriterPlaces session_writer_places(MediaGuard& guard, const SystemRoot& system);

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

Result<void, CommandError> save_session(AppState& state, const std::string& scan_id);
Result<std::string, CommandError> load_session(AppState& state, const std::string& session_id);
// Removing a session file writes to its volume (folder block, inode, bitmap, journal): refused while
// a scan reads that volume, whose removed names it searches.
inline constexpr std::string_view kSessionDeleteUnderScan =
    "This session cannot be deleted while a scan reads the volume that holds it; delete it once that scan has ended";
Result<void, CommandError> delete_session(AppState& state, const std::string& session_id);
Result<std::vector<SessionSummary>, CommandError> list_saved_sessions(AppState& state);

}  // namespace bcx
