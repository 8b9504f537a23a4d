// The breadth-first directory walk shared by the FAT and exFAT passes: its queue items, limits
// and state, and the pass's output.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fat/cluster_chain.h"
#include "fat/recycle_bin.h"
#include "records/records.h"
#include "records/stop_flag.h"

namespace bcx {

// Short entries (FAT) or entry sets (exFAT) examined per walk unless the scan options say otherwise.
inline constexpr uint64_t kDefaultEntryCap = 500000;
// A walk ends when more directories than this are waiting as the next one is taken.
inline constexpr size_t kMaxWaitingDirectories = 20001;

struct DirectoryWork {
    std::string path;                          // from the volume root, "\" for the root
    std::optional<std::string> display_path;   // set below a folder restored from the Recycle Bin
    bool read_by_chain = true;                 // else the fixed region below (FAT12/16 root)
    uint32_t start_cluster = 0;
    uint64_t region_offset = 0;
    uint64_t region_length = 0;
    // exFAT directories flagged NoFatChain: their clusters follow each other and the FAT entries
    // mean nothing, so they are read by length instead.
    std::optional<uint64_t> contiguous_length;

    bool operator==(const DirectoryWork&) const = default;
};

// What a move or rename keeps of a file entry: the new entry carries the old one's first cluster,
// size and modification time (the raw stamp of the entry).
struct FileEntryKey {
    uint32_t start_cluster = 0;
    uint64_t size = 0;
    uint32_t modified = 0;

    auto operator<=>(const FileEntryKey&) const = default;
};

// A live file entry the walk passed, named in the note of a deleted entry with its key.
struct LiveFileEntry {
    FileEntryKey key;
    uint32_t directory = 0;  // index into DirectoryWalk::live_directories
    std::string name;
};

struct DirectoryWalk {
    std::deque<DirectoryWork> queue;
    std::vector<RecoverableFile> results;
    uint64_t entry_counter = 0;
    uint64_t entry_cap = kDefaultEntryCap;
    // Set when the cap ended the walk with entries or directories still unexamined.
    bool entries_cut_short = false;
    // Live files with clusters, and the deleted file rows (index into results) with their keys.
    std::vector<std::string> live_directories;
    std::vector<LiveFileEntry> live_files;
    std::vector<std::pair<size_t, FileEntryKey>> deleted_files;

    // Files without clusters (first cluster below 2 or size 0) are not kept.
    void add_live_file(const DirectoryWork& directory, const FileEntryKey& key, std::string_view name);
    void add_deleted_file(RecoverableFile row, const FileEntryKey& key);
};

// What a FAT or exFAT pass hands the scan driver: its rows, and warnings about directories that
// could not be read or limits that ended the walk early.
struct FatPassOutput {
    std::vector<RecoverableFile> rows;
    std::vector<std::string> warnings;
};

// The display path of a child directory: joined like its path when the parent has one.
std::optional<std::string> child_display_path(const DirectoryWork& parent, std::string_view name);

// What differs between the FAT and the exFAT walk.
class DirectoryFormat {
public:
    virtual ~DirectoryFormat() = default;
    // "FAT" or "exFAT", for warnings.
    virtual std::string_view label() const = 0;
    virtual Result<ClusterChain, CoreError> read_directory(const DirectoryWork& item, VisitedClusters& visited) = 0;
    // Reports the directory's deleted entries and queues its subdirectories; inside a Recycle Bin
    // folder returns its live entries instead.
    virtual std::vector<RecycleEntry> scan_entries(const DirectoryWork& item, bool in_recycle_bin,
                                                   std::span<const uint8_t> bytes, DirectoryWalk& walk) = 0;
    virtual Result<std::vector<uint8_t>, CoreError> read_file_head(const RecycleEntry& entry) = 0;
    virtual RecoverableFile recycle_record(const RestoredFile& file) = 0;
    // A subfolder to be read by chain (or by length when it is contiguous and the format allows it).
    virtual DirectoryWork subdirectory(std::string path, std::optional<std::string> display_path,
                                       uint32_t start_cluster, uint64_t size, bool contiguous) = 0;
};

// Adds a note naming the live file to each deleted file row whose key a live file has. Only the keys
// the walk gathered are compared: nothing is read, and the row's rating is left to the allocation map.
void note_live_twins(DirectoryWalk& walk);

// Walks the tree breadth-first from `root` and gathers the rows of every directory it can reach.
// Stopped once `stop` (may be null) is set: no directory or Recycle Bin file is read after it, since a
// damaged tree can fail one read after another and a failing disk takes seconds over each.
Result<FatPassOutput, CoreError> run_directory_walk(DirectoryFormat& format, DirectoryWork root,
                                                    std::optional<uint64_t> entry_cap, const StopFlag* stop = nullptr);

}  // namespace bcx
