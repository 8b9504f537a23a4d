// Files deleted to the Recycle Bin on NTFS: the index of "$I" information files, the tests that place
// a record inside a "$Recycle.Bin" folder, and the final collection of rows for the current MFT,
// which shows such files under their original names and paths.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "disk/scan_source.h"
#include "ntfs/candidates.h"
#include "ntfs/file_record.h"
#include "records/recycle_bin_info.h"
#include "ntfs/usn_names.h"
#include "records/records.h"
#include "records/stop_flag.h"

namespace bcx {

// At most this much of an "$I" file is read.
inline constexpr uint64_t kMaxRecycleInfoBytes = 4096;

struct RecycleKey {
    uint64_t parent_record = 0;
    std::string suffix;  // the name after its two-byte prefix, ASCII lower-cased
    bool operator==(const RecycleKey&) const = default;
};

struct RecycleKeyHash {
    size_t operator()(const RecycleKey& k) const;
};

// (parent, suffix) of each "$I" file -> what it says; a later file with the same key wins.
using RecycleBinIndex = std::unordered_map<RecycleKey, RecycleBinInfo, RecycleKeyHash>;

// Where an entry lies inside a folder that was itself moved to the Recycle Bin.
struct RecycleFolderKey {
    uint64_t folder_parent = 0;           // the "$R" folder's parent directory
    std::string suffix;                   // the "$R" folder's name after "$R", lower-cased
    std::vector<std::string> components;  // folders between the "$R" folder and the entry, outermost first
    bool operator==(const RecycleFolderKey&) const = default;
};

// Present when the entry's kept name starts with `prefix` (see text_has_prefix).
std::optional<RecycleKey> recycle_key(const MftEntry& entry, std::string_view prefix);

// The "$I" information of a "$R" file, when the index holds it.
std::optional<RecycleBinInfo> pair_recycle_data_file(const MftEntry& entry, const RecycleBinIndex& index);

// The record or one of its first 64 ancestors is named "$Recycle.Bin".
bool is_in_recycle_bin(uint64_t record_number, const DirectoryNameMap& map);
bool is_recycle_data_file(const MftEntry& entry, const DirectoryNameMap& map);
bool is_recycle_info_file(const MftEntry& entry, const DirectoryNameMap& map);

std::optional<RecycleFolderKey> recycle_folder_key(const MftEntry& entry, const DirectoryNameMap& map);
// The same walk for an entry with a kept name whose parent is `parent_record`.
std::optional<RecycleFolderKey> recycle_folder_key_of_parent(uint64_t parent_record, const DirectoryNameMap& map);

// Parses the first 4 KiB of every entry named "$I..." into the index. An "$I" file that cannot be
// read, or holds no plausible path, is skipped with a warning in `warnings`. Once `stop` (may be
// null) is set no file is read: the index ends with those read before.
RecycleBinIndex build_recycle_bin_index(const ScanSource& source, std::span<const MftEntry> entries,
                                        std::vector<std::string>& warnings, const StopFlag* stop = nullptr);

// The row of one entry of the current MFT, if it gives one: deleted files and files inside the
// Recycle Bin, with Recycle Bin information from their own "$I" file, the "$I" file of an enclosing
// "$R" folder, or a USN rename record.
std::optional<RecoverableFile> collect_recoverable_file(MftEntry entry, const DirectoryNameMap& map,
                                                        const RecycleBinIndex& index, const UsnNameMap& old_names,
                                                        const NtfsBootSector& boot);

// collect_recoverable_file over all entries, in their order.
std::vector<RecoverableFile> collect_recoverable_files(std::vector<MftEntry> entries, const DirectoryNameMap& map,
                                                       const RecycleBinIndex& index, const UsnNameMap& old_names,
                                                       const NtfsBootSector& boot);

}  // namespace bcx
