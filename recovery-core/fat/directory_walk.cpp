#include "fat/directory_walk.h"

#include <algorithm>
#include <utility>

#include "fat/fat_names.h"
#include "records/row_marks.h"

namespace bcx {

using namespace fat_text;

std::optional<std::string> child_display_path(const DirectoryWork& parent, std::string_view name) {
    if (!parent.display_path) return std::nullopt;
    return join_child_path(*parent.display_path, name);
}

void DirectoryWalk::add_live_file(const DirectoryWork& directory, const FileEntryKey& key, std::string_view name,
                                  bool contiguous) {
    if (key.start_cluster < 2 || key.size == 0) return;
    // A directory's live files arrive together, so its path is kept once.
    if (live_directories.empty() || live_directories.back() != directory.path)
        live_directories.push_back(directory.path);
    live_files.push_back(LiveFileEntry{key, static_cast<uint32_t>(live_directories.size() - 1), std::string(name),
                                       contiguous});
}

void DirectoryWalk::add_deleted_file(RecoverableFile row, const FileEntryKey& key) {
    deleted_files.emplace_back(results.size(), key);
    results.push_back(std::move(row));
}

namespace {

// The path of a live file with this key whose clusters are one run, or nothing. Twins of one key
// differ only in the contiguous flag, so each flag is asked about once: a corrupt volume's
// cross-linked entries cannot multiply the reads.
Result<std::optional<std::string>, CoreError> live_twin_path(DirectoryFormat& format, const DirectoryWalk& walk,
                                                             const FileEntryKey& key, const StopFlag* stop) {
    const auto& live = walk.live_files;
    auto it = std::lower_bound(live.begin(), live.end(), key,
                               [](const LiveFileEntry& a, const FileEntryKey& k) { return a.key < k; });
    bool asked[2] = {false, false};
    for (; it != live.end() && it->key == key; ++it) {
        if (std::exchange(asked[it->contiguous], true)) continue;
        auto one_run = format.clusters_in_one_run(*it, stop);
        if (!one_run.ok() && one_run.error().is_stopped()) return err(std::move(one_run).error());
        // A FAT that cannot be read vouches for nothing.
        if (one_run.ok() && *one_run)
            return std::optional<std::string>(join_child_path(walk.live_directories[it->directory], it->name));
    }
    return std::optional<std::string>{};
}

}  // namespace

Result<void, CoreError> note_moved_files(DirectoryFormat& format, DirectoryWalk& walk, const StopFlag* stop) {
    if (walk.deleted_files.empty() || walk.live_files.empty()) return {};
    const auto by_key = [](const auto& a, const auto& b) { return a.key < b.key; };
    std::stable_sort(walk.live_files.begin(), walk.live_files.end(), by_key);
    // Rows of one key (a file moved more than once) are answered together.
    auto& deleted = walk.deleted_files;
    std::stable_sort(deleted.begin(), deleted.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (size_t i = 0; i < deleted.size();) {
        if (stop_requested(stop)) return err(CoreError::stopped());
        const FileEntryKey& key = deleted[i].second;
        BCX_TRY(const std::optional<std::string> live_path, live_twin_path(format, walk, key, stop));
        for (; i < deleted.size() && deleted[i].second == key; ++i)
            if (live_path) walk.results[deleted[i].first].notes.push_back(moved_file_note(*live_path));
    }
    return {};
}

Result<FatPassOutput, CoreError> run_directory_walk(DirectoryFormat& format, DirectoryWork root,
                                                    std::optional<uint64_t> entry_cap, const StopFlag* stop) {
    DirectoryWalk walk;
    walk.entry_cap = entry_cap.value_or(kDefaultEntryCap);
    walk.queue.push_back(std::move(root));
    // Restored Recycle Bin folders are walked a second time under their original path, so they keep
    // a set of their own.
    VisitedClusters plain_visited;
    VisitedClusters restored_visited;
    FatPassOutput out;
    const std::string label(format.label());
    bool cap_reported = false;
    const auto read_head = [&](const RecycleEntry& e) -> Result<std::vector<uint8_t>, CoreError> {
        if (stop_requested(stop)) return err(CoreError::stopped());
        return format.read_file_head(e);
    };

    while (!walk.queue.empty()) {
        if (stop_requested(stop)) return err(CoreError::stopped());
        if (walk.queue.size() > kMaxWaitingDirectories) {
            out.warnings.push_back(label + " deleted directory entry scan stopped because too many directories were waiting; "
                                   "directories not examined: " + std::to_string(walk.queue.size()));
            break;
        }
        if (walk.entry_counter >= walk.entry_cap) {
            out.warnings.push_back(label + " deleted directory entry scan reached its limit of " +
                                   std::to_string(walk.entry_cap) + " directory entries; directories not examined: " +
                                   std::to_string(walk.queue.size()));
            cap_reported = true;
            break;
        }
        DirectoryWork item = std::move(walk.queue.front());
        walk.queue.pop_front();

        auto chain = format.read_directory(item, item.display_path ? restored_visited : plain_visited);
        if (!chain.ok()) {
            out.warnings.push_back(label + " directory " + item.path + " could not be read and was skipped: " +
                                   core_error_display(chain.error()));
            continue;
        }
        if (chain->end == ChainEnd::FatReadFailed && chain->fat_error)
            out.warnings.push_back(label + " directory " + item.path +
                                   " was cut short because its allocation table entry could not be read: " +
                                   core_error_display(*chain->fat_error));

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
    BCX_TRY_VOID(note_moved_files(format, walk, stop));
    if (walk.entries_cut_short && !cap_reported)
        out.warnings.push_back(label + " deleted directory entry scan reached its limit of " +
                               std::to_string(walk.entry_cap) +
                               " directory entries; the remaining entries were not examined");
    out.rows = std::move(walk.results);
    return out;
}

}  // namespace bcx
