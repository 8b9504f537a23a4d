// How long the snapshot cache's folders live. Snapshot paths are never saved, so a scan's copies
// serve only while its report is held by the process that made them: they go when that report is
// dropped or the program ends, folders whose process has gone are removed at the next start, and
// the whole cache is kept under a cap, oldest scans first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/records.h"

namespace bcx {

// The total size all scan folders together may reach.
inline constexpr uint64_t kSnapshotCacheCapBytes = 2ull << 30;
// A folder without an owner marker may be one whose process is just writing it.
inline constexpr int64_t kUnmarkedFolderGraceMs = 60'000;
inline constexpr std::string_view kSnapshotOwnerFile = ".owner";

// A running process as an owner marker names it: "<pid> <start time in clock ticks since boot>",
// so that a later process given the same pid is not mistaken for it. Nothing when /proc cannot say.
std::optional<std::string> process_owner(long pid);
std::optional<std::string> current_process_owner();
// Whether the process an owner marker names is still running.
bool owner_is_running(std::string_view marker);

// Writes this process's marker into the scan folder open as `dir_fd`, unless it has one.
void mark_snapshot_folder_owned(int dir_fd);

// Removes the scan folder `folder_name` under `root` when this process made it.
void remove_scan_snapshots(const std::string& root, const std::string& folder_name);
// The hook for a report leaving the process: removes the scan folder its snapshots are in (a report
// loaded from a session file holds none, and touches nothing).
void remove_report_snapshots(const ScanReport& report, const std::string& root);
// At program end: every scan folder this process made.
void remove_own_snapshots(const std::string& root);
// At start: every scan folder whose owner is no longer running, and unmarked ones past the grace
// period.
void remove_orphaned_snapshots(const std::string& root, int64_t now_ms);
// Removes the oldest scan folders (by start time in their names) until all together hold at most
// `cap_bytes`; the folders of `keep_started_ms` are never removed.
void cap_snapshot_cache(const std::string& root, uint64_t cap_bytes, std::optional<int64_t> keep_started_ms);

}  // namespace bcx
