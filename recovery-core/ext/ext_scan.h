// The ext2/3/4 metadata pass: a breadth-first walk of the live directory tree that reports the
// removed entries still readable in directory blocks (and in the journal's older copies of those
// blocks) with what their inodes, or the journal's copies of them, still say.
#pragma once

#include <cstdint>
#include <compare>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "disk/scan_source.h"
#include "ext/ext_volume.h"
#include "ext/folder_history.h"
#include "ext/inode_owners.h"
#include "ext/journal_copies.h"
#include "records/records.h"
#include "records/stop_flag.h"

namespace bcx {

inline constexpr uint64_t kExtDefaultEntryLimit = 500000;
inline constexpr size_t kExtMaxWalkedDirectories = 20000;

inline constexpr std::string_view kExtResidueNote =
    "ext deleted directory entry/inode residue; link_count={}; reused blocks can corrupt recovered files";
inline constexpr std::string_view kExtJournalNote =
    "Block pointers were taken from the pre-deletion inode copy in the ext journal (jbd2); the data may already be "
    "reused";
inline constexpr std::string_view kExtNoMapNote =
    "ext inode has no readable block mapping; quick recovery is unavailable";
inline constexpr std::string_view kExtInodeTakenNote =
    "ext inode now belongs to the live file {}; this file's block map is gone and quick recovery is unavailable";
inline constexpr std::string_view kExtInodeTakenByFolderNote =
    "ext inode now belongs to the live folder {}; this file's block map is gone and quick recovery is unavailable";
inline constexpr std::string_view kExtInodeTakenUnknownNote =
    "ext inode now belongs to another file; this file's block map is gone and quick recovery is unavailable";
inline constexpr std::string_view kExtFirstDataBlockWarning =
    "ext superblock gives {} as its first data block where its block size allows only {}; the groups were placed "
    "from block {}";
inline constexpr std::string_view kExtDirectoryNote =
    "ext deleted directory entry; this item locates directory contents and the directory itself does not need file "
    "recovery";

// A name in one folder: the same name in two folders (or two lives of one folder inode), or
// leading to two inodes, is two entries.
struct ExtEntryKey {
    uint32_t folder = 0;  // the directory's inode
    uint32_t inode = 0;
    std::string name;
    uint32_t life = 0;  // the folder inode's generation

    auto operator<=>(const ExtEntryKey&) const = default;
    bool operator==(const ExtEntryKey&) const = default;
};

// A live entry, for the removed names whose inode it took.
struct ExtLiveName {
    ExtEntryKey key;
    std::string path;
    bool folder = false;
};

// A directory waiting to be walked. The records of a removed one are its removed entries.
struct ExtQueuedDirectory {
    std::string path;
    uint32_t inode = 0;
    uint32_t parent = 0;
    bool removed = false;
    // The life of the inode that was this folder: set when queued for a removed one whose inode
    // may have been taken since, else from the inode when it is walked.
    std::optional<uint32_t> generation = std::nullopt;
    // Reached only through a logged copy of one of its blocks, no name of it known: its path is
    // the one its life was queued under by name, when one was, else a fragment.
    bool orphan = false;
    // Its own name (or one of its parents') is in no block left: its path holds only the names
    // below the break, and its rows say so.
    bool fragment = false;
};

// The path a removed folder life was first queued under.
struct ExtLifePath {
    std::string path;
    bool fragment = false;
};

// A removed name of a regular file. Its row is settled once the walk is over, when every other
// removed name of the same inode is known.
struct ExtPendingFile {
    size_t row = 0;       // in ExtWalk::results
    uint32_t folder = 0;  // the directory's inode
    uint32_t life = 0;    // the directory's generation
    ExtInode inode;       // as it stands on the medium
};

// The logged copies of one folder block, sorted by the folder their "." names, once per pass: a
// copy whose "." names another folder says the same of it to every folder that holds the block,
// so each such group is looked at once, however many folders share the block.
struct ExtBlockCopies {
    std::vector<size_t> undotted;  // indices in the block's copies, in their order
    std::unordered_map<uint32_t, std::vector<size_t>> by_self;
    std::vector<uint32_t> selves;  // in the order first met
    std::unordered_set<uint32_t> looked_at;
};

// The state of one pass, dropped when it ends.
struct ExtWalk {
    std::deque<ExtQueuedDirectory> queue;
    // Walked once the queue is empty, if no other path reached them: live folders named by a
    // removed entry (their live path is the true one), removed folders whose ".." names
    // another parent, and lives of folders met only in a logged copy of a block.
    std::deque<ExtQueuedDirectory> deferred;
    // The logged states of folder inodes, read once each.
    std::unordered_map<uint32_t, FolderHistory> histories;
    // The path each removed folder life was queued under first.
    std::map<std::pair<uint32_t, uint32_t>, ExtLifePath> life_paths;
    // What was queued, checked before each push: a removed folder life once under each path, and a
    // life met only in logged copies once, however many copies or folders lead to it.
    std::set<std::tuple<uint32_t, std::optional<uint32_t>, std::string>> queued_lives;
    std::set<std::pair<uint32_t, std::optional<uint32_t>>> queued_orphans;
    std::unordered_map<uint64_t, ExtBlockCopies> block_copies;
    std::set<std::pair<uint32_t, std::optional<uint32_t>>> visited;  // inode and generation, as queued
    std::set<ExtEntryKey> seen;
    uint64_t entry_counter = 0;
    uint64_t entry_limit = kExtDefaultEntryLimit;
    // Set when a cap ended the walk with entries, or folders, still to examine.
    bool entries_cut_short = false;
    bool folders_cut_short = false;
    JournalCopyMap journal;
    // Names, removed or live, the journal's copies of their folders list as live entries.
    std::map<ExtEntryKey, ExtSighting> sightings;
    // The first live name of each inode the walk met in a live folder, of a file or a folder.
    std::unordered_map<uint32_t, ExtLiveName> live_files;
    std::vector<ExtPendingFile> pending;
    std::vector<RecoverableFile> results;
    std::vector<std::string> warnings;
    // Once set, nothing more is read: a damaged tree can fail one read after another, and a failing
    // disk takes seconds over each. May be null.
    const StopFlag* stop = nullptr;
};

struct ExtPassOutput {
    std::vector<RecoverableFile> rows;
    std::vector<std::string> warnings;
};

// Names: no control bytes, '/' or DEL, and valid UTF-8.
bool ext_name_usable(std::span<const uint8_t> name);
std::optional<std::string> ext_extension_of(std::string_view name);
std::string ext_join_path(std::string_view directory, std::string_view name);

// Walks the records of `block` (an older copy of one block of `directory`, logged by the
// transaction of `serial` when known) and reports the removed entries it holds: its own entries
// that `live` (the directory's live entries) lacks, and those in bytes none of its entries uses.
// The rows of removed files are settled when the pass ends.
void ext_scan_directories(const ScanSource& source, const ExtSuperblock& sb, const ExtQueuedDirectory& directory,
                          std::span<const uint8_t> block, ExtWalk& walk, const std::set<ExtEntryKey>* live = nullptr,
                          std::optional<uint32_t> serial = std::nullopt);

// The whole pass. Fails only when the superblock or the root directory cannot be used, or when
// `stop` (may be null) is set.
Result<ExtPassOutput, CoreError> ext_scan_volume(const ScanSource& source, std::optional<uint64_t> entry_limit,
                                                 const StopFlag* stop = nullptr);

// True for a row of a removed name whose inode a live name still holds and whose runs are that
// inode's map: a link of the live file, whose blocks in use are its own.
bool ext_is_live_link(const ScanSource& source, const RecoverableFile& row);

}  // namespace bcx
