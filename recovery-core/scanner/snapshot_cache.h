// Copies the data of small deleted files to a private cache while the scan runs, so that later
// writes to the scanned volume cannot take them before the user recovers them. Recovery and
// preview read such a copy first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "disk/scan_source.h"
#include "platform/media_guard.h"
#include "platform/system_root.h"
#include "records/records.h"
#include "records/stop_flag.h"

namespace bcx {

inline constexpr uint64_t kSnapshotMaxFileBytes = 64ull << 20;
inline constexpr uint64_t kSnapshotBudgetBytes = 256ull << 20;
inline constexpr size_t kSnapshotMaxFiles = 64;

// $XDG_CACHE_HOME/brindlecrest/snapshots (default ~/.cache/brindlecrest/snapshots).
std::string snapshot_root_dir();

// The cache folder of one scan. Its first copy makes it new under the root, named "scan-{started_ms}"
// or, when that name is taken, "scan-{started_ms}-2", "-3" ...: a folder found there, another scan's
// of the same millisecond or anything else, is never written into. Later copies of the scan go to
// the folder made, and only while it is still that folder.
struct ScanSnapshotFolder {
    int64_t started_ms = 0;
    std::string name;  // empty until made
    dev_t device = 0;
    ino_t inode = 0;
};

// root/ the folder's name (its first choice while not made); nothing, with the warning, when it
// would lie on the scanned volume (place_holds_scanned_volume of its nearest existing folder).
// Nothing is created.
std::optional<std::string> snapshot_cache_dir(const VolumeInfo& volume, const ScanSnapshotFolder& folder,
                                              std::vector<std::string>& warnings,
                                              const std::string& root = snapshot_root_dir(),
                                              const SystemRoot& system = SystemRoot());

// The FNV-1a hash of the id in 16 hex digits, "-", then the name made safe (or "snapshot.bin").
std::string snapshot_file_name(const RecoverableFile& file);

bool is_snapshot_eligible(const RecoverableFile& file);

// Whether the folder open as `dir_fd` (O_PATH will do) is the cache root or lies below it. Judged
// by what the folders are on disk, not by how a path reads: the device and inode of each folder met
// walking up by ".." are compared with those of the root and of the scan folders in it, so a link
// or a bind mount leading to the cache, or to one scan's folder, counts as the cache. False when
// there is no cache yet.
bool folder_in_snapshot_cache(int dir_fd, const std::string& root = snapshot_root_dir());

// Caches what the rows just added allow (64 files, 256 MiB per call), noting each outcome on the row.
// Each copy is a file made new in the scan's folder. The scan folder is marked as this process's; afterwards the cache is held to its cap, never at
// the cost of this scan's folder. A copy is used only once its bytes and its name are on the medium;
// one the medium fails to store is removed, and the row says why. With `guard`, the cache's file
// system is held there until then, and nothing is copied (with the warning) while another scan
// reads it. Once
// `stop` (may be null) is set no further copy is begun.
void write_scan_snapshots(const ScanSource& source, std::vector<RecoverableFile>& rows, ScanSnapshotFolder& folder,
                          std::vector<std::string>& warnings, const std::string& root = snapshot_root_dir(),
                          const SystemRoot& system = SystemRoot(), MediaGuard* guard = nullptr,
                          const StopFlag* stop = nullptr);

}  // namespace bcx
