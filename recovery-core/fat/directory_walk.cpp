/*
 * Runs the breadth-first directory walk shared by the FAT and exFAT passes, with the
 * format-specific steps supplied by a DirectoryFormat. Each queued folder is read as a chain and
 * scanned for entries. Inside a Recycle Bin folder, the entries are paired, and the restored files
 * become rows while subfolders and restored folders are queued. During the walk the format records
 * live and deleted file entries on the DirectoryWalk. Once the walk ends, note_live_twins matches
 * them by key and notes each deleted row that a live file shares.
 */
#include "fat/directory_walk.h"

#include <algorithm>
#include <utility>

#include "fat/fat_names.h"
#include "fat/fat_results.h"
#include "records/scan_warnings.h"

namespace bcx {

using namespace fat_text;

std::optional<std::string> child_display_path(const DirectoryWork& parent, std::string_view name) {
    // A parent with no display path gives a child with none.
    if (!parent.display_path) return std::nullopt;
    return join_child_path(*parent.display_path, name);
}

void DirectoryWalk::add_live_file(const DirectoryWork& directory, const FileEntryKey& key, std::string_view name) {
    // When a directory's files arrive together, only a change of directory adds a path. A
    // directory met again later is stored again under a new index.
    if (key.start_cluster < 2 || key.size == 0) return;
    // A directory's live files arrive together, so its path is kept once.
    if (live_directories.empty() || live_directories.back() != directory.path)
        live_directories.push_back(directory.path);
    live_files.push_back(LiveFileEntry{key, static_cast<uint32_t>(live_directories.size() - 1), std::string(name)});
}

void DirectoryWalk::add_deleted_file(RecoverableFile row, const FileEntryKey& key) {
    // The index is taken before the push, so it is the row's own position in results.
    deleted_files.emplace_back(results.size(), key);
    results.push_back(std::move(row));
}

void note_live_twins(DirectoryWalk& walk) {
    // Sorting only runs when both lists are non-empty.
    if (walk.deleted_files.empty() || walk.live_files.empty()) return;
    // Both sides sorted by key and merged once: the cost follows the entries the walk passed.
    const auto by_key = [](const auto& a, const auto& b) { return a.key < b.key; };
    // A stable sort keeps live entries with equal keys in walk order.
    std::stable_sort(walk.live_files.begin(), walk.live_files.end(), by_key);
    auto& deleted = walk.deleted_files;
    std::stable_sort(deleted.begin(), deleted.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    auto live = walk.live_files.begin();
    // The live iterator only moves forward. Several deleted rows with the same key all stop at the
    // same live entry and all get its name.
    for (const auto& [row, key] : deleted) {
        while (live != walk.live_files.end() && live->key < key) ++live;
        if (live == walk.live_files.end()) break;
        // Of several live twins, the one met first in the walk is named.
        if (live->key == key)
            walk.results[row].notes.push_back(
                live_twin_note(join_child_path(walk.live_directories[live->directory], live->name)));
    }
}

namespace {

// A folder whose first cluster its set has read gives nothing more: a cap that leaves only such
// folders waiting cuts nothing off.
bool any_unread(const std::deque<DirectoryWork>& queue, const VisitedClusters& plain,
                const VisitedClusters& restored) {
    return std::any_of(queue.begin(), queue.end(), [&](const DirectoryWork& item) {
        // A folder in a fixed region has no cluster in any set, so it always counts as unread. For
        // other folders, the set is chosen by display_path, as in the read below.
        return !item.read_by_chain || !(item.display_path ? restored : plain).contains(item.start_cluster);
    });
}

}  // namespace

Result<FatPassOutput, CoreError> run_directory_walk(DirectoryFormat& format, DirectoryWork root,
                                                    std::optional<uint64_t> entry_cap, const StopFlag* stop) {
    DirectoryWalk walk;
    // When no cap is given, the default cap applies.
    walk.entry_cap = entry_cap.value_or(kDefaultEntryCap);
    walk.queue.push_back(std::move(root));
    // Restored Recycle Bin folders are walked a second time under their original path, so they keep
    // a set of their own.
    VisitedClusters plain_visited;
    VisitedClusters restored_visited;
    FatPassOutput out;
    const std::string label(format.label());
    // Checks the stop flag before each Recycle Bin file head is read, so pairing can be cut off
    // partway.
    const auto read_head = [&](const RecycleEntry& e) -> Result<std::vector<uint8_t>, CoreError> {
        if (stop_requested(stop)) return err(CoreError::stopped());
        return format.read_file_head(e);
    };

    bool folders_cut_short = false;
    while (!walk.queue.empty()) {
        if (stop_requested(stop)) return err(CoreError::stopped());
        // Both limits are checked before the next folder is taken, so folders still waiting are
        // left unread.
        const bool too_many_waiting = walk.queue.size() > kMaxWaitingDirectories;
        if (too_many_waiting || walk.entry_counter >= walk.entry_cap) {
            if (any_unread(walk.queue, plain_visited, restored_visited))
                (too_many_waiting ? folders_cut_short : walk.entries_cut_short) = true;
            break;
        }
        DirectoryWork item = std::move(walk.queue.front());
        walk.queue.pop_front();

        // Folders below a restored folder read against their own set, so clusters already read
        // under their Recycle Bin path can be read again.
        auto chain = format.read_directory(item, item.display_path ? restored_visited : plain_visited);
        if (!chain.ok()) {
            out.warnings.push_back(label + " directory " + item.path + " could not be read and was skipped: " +
                                   core_error_display(chain.error()));
            // An unreadable folder produces only a warning, and the walk goes on with the rest of
            // the queue.
            continue;
        }
        // A folder cut short by a failed table read still has its gathered bytes scanned below.
        if (chain->end == ChainEnd::FatReadFailed && chain->fat_error)
            out.warnings.push_back(label + " directory " + item.path +
                                   " was cut short because its allocation table entry could not be read: " +
                                   core_error_display(*chain->fat_error));

        // Folders that have a display path are never treated as Recycle Bin folders, even when
        // their path would match.
        const bool in_recycle_bin = !item.display_path && is_recycle_bin_folder(item.path);
        std::vector<RecycleEntry> entries = format.scan_entries(item, in_recycle_bin, chain->bytes, walk);
        if (!in_recycle_bin) continue;

        RecyclePairing pairing = pair_recycle_bin_entries(entries, item.path, read_head);
        for (auto& w : pairing.warnings) out.warnings.push_back(std::move(w));
        for (RecycleSubfolder& sub : pairing.subfolders)
            if (sub.start_cluster >= 2)
                walk.queue.push_back(format.subdirectory(std::move(sub.path), std::nullopt, sub.start_cluster,
                                                         sub.size, sub.contiguous));
        for (RestoredFolder& folder : pairing.folders)
            walk.queue.push_back(format.subdirectory(std::move(folder.bin_path), std::move(folder.original_path),
                                                     folder.start_cluster, folder.size, folder.contiguous));
        for (const RestoredFile& file : pairing.files)
            if (file.start_cluster >= 2 && file.size != 0) walk.results.push_back(format.recycle_record(file));
    }

    if (stop_requested(stop)) return err(CoreError::stopped());  // the last folder's pairing was cut short
    // Runs after the walk ends, so it compares every live and deleted entry that was gathered.
    note_live_twins(walk);
    const std::string pass = label + " deleted directory entry scan";
    if (folders_cut_short) out.warnings.push_back(walk_cap_warning(pass, WalkCap::WaitingFolders, kMaxWaitingDirectories));
    if (walk.entries_cut_short) out.warnings.push_back(walk_cap_warning(pass, WalkCap::Entries, walk.entry_cap));
    out.rows = std::move(walk.results);
    return out;
}

}  // namespace bcx
