/*
 * Finds files deleted to the Recycle Bin and builds their recovery rows. build_recycle_bin_index
 * reads every "$I" file into a map keyed by parent directory and lower-cased name suffix.
 * collect_recoverable_file places each entry by walking its parent chain through the
 * DirectoryNameMap. It pairs an "$R" data file, or a file inside a recycled "$R" folder, with the
 * matching "$I" information. Failing both, it uses a USN rename record whose sequence number fits.
 * Entries found in the index as "$I" files, and directories, are left out of the rows.
 */
#include "ntfs/recycle_bin.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "ntfs/mft_access.h"
#include "ntfs/names.h"
#include "ntfs/sequence_number.h"

namespace bcx {

namespace {

constexpr std::string_view kRecycleBinFolder = "$Recycle.Bin";
constexpr std::string_view kStillInRecycleBinPrefix = "File is still in the Recycle Bin after normal deletion";
constexpr char kEmptiedNote[] =
    "Deleted from the Recycle Bin (emptied or permanently deleted); treated as a recoverable candidate from the "
    "deleted Recycle Bin data record";

// ASCII case is ignored, so "$RECYCLE.BIN" and "$Recycle.Bin" both match.
bool is_recycle_bin_folder_name(std::string_view name) { return ascii_iequals(name, kRecycleBinFolder); }

// Drops the two-byte "$I" or "$R" prefix and lower-cases the rest, so "$IAbC.txt" gives "abc.txt".
// Callers check the prefix first.
std::string suffix_after_prefix(std::string_view name) { return ascii_lower(name.substr(2)); }

// Original path of an entry inside a folder that was moved to the Recycle Bin: the folder's own
// original path, then the folders between, then the entry's name.
std::string path_inside_recycled_folder(std::string_view folder_path, const std::vector<std::string>& components,
                                        std::string_view name) {
    std::string path(folder_path);
    while (!path.empty() && path.back() == '\\') path.pop_back();
    for (const std::string& c : components) {
        path += '\\';
        path += c;
    }
    path += '\\';
    path += name;
    return path;
}

// Tries three sources in turn: the entry's own "$I" file, then the "$I" file of the enclosing "$R"
// folder, then, only for entries placed inside the bin, a USN rename. The first found wins.
std::optional<RecycleBinInfo> recycle_info_for(const MftEntry& e, const std::optional<RecycleFolderKey>& folder,
                                               bool inside, const DirectoryNameMap& map, const RecycleBinIndex& index,
                                               const UsnNameMap& old_names) {
    if (auto own = pair_recycle_data_file(e, index)) return own;
    if (folder) {
        // The folder's "$I" file shares its parent and suffix, so "$R5KQ2ZX" under 31 looks up
        // {31, "5kq2zx"}.
        const auto v = index.find(RecycleKey{folder->folder_parent, folder->suffix});
        if (v != index.end()) {
            RecycleBinInfo info;
            info.original_path = path_inside_recycled_folder(v->second.original_path, folder->components,
                                                             e.file_name->name);
            info.file_name = e.file_name->name;
            // The deletion time is the folder's; the path is the folder's original path extended
            // by the components and the entry's name.
            info.deleted_ms = v->second.deleted_ms;
            return info;
        }
    }
    if (inside) {
        const auto u = old_names.find(e.record_number);
        // The journal wrote the reference while the file lived; a freed record carries the next number.
        if (u != old_names.end() &&
            sequence_matches_freed_record(u->second.sequence_number, e.sequence_number, e.in_use)) {
            RecycleBinInfo info;
            // The path comes from the rename's parent through the map, not from the entry's
            // current parent, which is inside the bin.
            info.original_path = build_path(u->second.name, u->second.parent_record, map).path;
            info.file_name = u->second.name;
            info.from_usn_rename = true;
            return info;
        }
    }
    return std::nullopt;
}

}  // namespace

size_t RecycleKeyHash::operator()(const RecycleKey& k) const {
    size_t h = std::hash<std::string>{}(k.suffix);
    // Mixes the parent's hash into the suffix hash with an added constant and shifted copies of
    // the suffix hash. Keys that differ only in parent therefore hash apart.
    return h ^ (std::hash<uint64_t>{}(k.parent_record) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

std::optional<RecycleKey> recycle_key(const MftEntry& entry, std::string_view prefix) {
    if (!name_has_prefix(entry, prefix)) return std::nullopt;
    return RecycleKey{entry.file_name->parent_record, suffix_after_prefix(entry.file_name->name)};
}

std::optional<RecycleBinInfo> pair_recycle_data_file(const MftEntry& entry, const RecycleBinIndex& index) {
    // A data file "$R<suffix>" pairs with the "$I<suffix>" in the same directory, because both
    // give the same parent and suffix.
    const auto key = recycle_key(entry, "$R");
    if (!key) return std::nullopt;
    const auto found = index.find(*key);
    if (found == index.end()) return std::nullopt;
    return found->second;
}

bool is_in_recycle_bin(uint64_t record_number, const DirectoryNameMap& map) {
    if (map.empty()) return false;
    uint64_t x = record_number;
    // The record itself is tested before its parents. The walk ends at a missing entry, the root,
    // a self-parent, or after kMaxParentLookups steps; a two-record loop therefore returns false.
    for (uint64_t lookups = 0; lookups < kMaxParentLookups; ++lookups) {
        const auto found = map.find(x);
        if (found == map.end()) return false;
        if (is_recycle_bin_folder_name(found->second.name)) return true;
        // Without this check a self-parent would be looked up again until the step limit.
        if (x == kRootDirectoryRecord || found->second.parent_record == x) return false;
        x = found->second.parent_record;
    }
    return false;
}

bool is_recycle_data_file(const MftEntry& entry, const DirectoryNameMap& map) {
    return name_has_prefix(entry, "$R") && is_in_recycle_bin(entry.file_name->parent_record, map);
}

bool is_recycle_info_file(const MftEntry& entry, const DirectoryNameMap& map) {
    return name_has_prefix(entry, "$I") && is_in_recycle_bin(entry.file_name->parent_record, map);
}

std::optional<RecycleFolderKey> recycle_folder_key(const MftEntry& entry, const DirectoryNameMap& map) {
    if (!entry.file_name) return std::nullopt;
    return recycle_folder_key_of_parent(entry.file_name->parent_record, map);
}

std::optional<RecycleFolderKey> recycle_folder_key_of_parent(uint64_t parent_record, const DirectoryNameMap& map) {
    std::vector<std::string_view> collected;
    std::optional<RecycleFolderKey> key;
    size_t names_before_key = 0;
    uint64_t x = parent_record;
    for (uint64_t lookups = 0; lookups < kMaxParentLookups; ++lookups) {
        const auto found = map.find(x);
        if (found == map.end()) return std::nullopt;
        const DirectoryName& d = found->second;
        // Reaching the Recycle Bin folder ends the walk. It and the names above it are not part of
        // the components.
        if (is_recycle_bin_folder_name(d.name)) break;
        // The highest "$R" folder on the chain is the one the Recycle Bin holds an "$I" file for.
        if (text_has_prefix(d.name, "$R") && is_in_recycle_bin(d.parent_record, map)) {
            key = RecycleFolderKey{d.parent_record, suffix_after_prefix(d.name), {}};
            // Only names collected below the chosen folder become components; the folder's own
            // name, pushed next, is excluded.
            names_before_key = collected.size();
        }
        collected.push_back(d.name);
        // Chains that never reach the bin folder still end here, and a key set on the way is kept.
        if (x == kRootDirectoryRecord || d.parent_record == x) break;
        x = d.parent_record;
    }
    if (!key) return std::nullopt;
    // Collected innermost first, so walking down reverses them. For parent 62: collected [raw,
    // 2019, $R5KQ2ZX, S-1-5-21-1] with the key at 2 gives {"2019", "raw"}.
    for (size_t i = names_before_key; i-- > 0;) key->components.emplace_back(collected[i]);
    return key;
}

RecycleBinIndex build_recycle_bin_index(const ScanSource& source, std::span<const MftEntry> entries,
                                        std::vector<std::string>& warnings, const StopFlag* stop) {
    RecycleBinIndex index;
    for (const MftEntry& e : entries) {
        // The name is tested before the stop flag, so stop is only consulted once an "$I" entry is
        // about to be read.
        if (!name_has_prefix(e, "$I")) continue;
        if (stop_requested(stop)) break;
        // The read never exceeds kMaxRecycleInfoBytes, whatever size the record states.
        auto bytes = read_metadata_stream(source, e, std::min(e.data_size, kMaxRecycleInfoBytes));
        if (!bytes.ok()) {
            warnings.push_back(fmt::format("Recycle Bin metadata file {} (MFT record {}) could not be read and was "
                                           "skipped: {}",
                                           e.file_name->name, e.record_number, core_error_display(bytes.error())));
            continue;
        }
        // Any file may be named "$I...": one that holds no path is simply not an information file.
        auto info = parse_recycle_bin_info(bytes.value());
        if (!info) continue;
        // Dereferencing is sound because the "$I" prefix was checked above. insert_or_assign lets
        // a later file with the same key replace an earlier one.
        index.insert_or_assign(*recycle_key(e, "$I"), std::move(*info));
    }
    return index;
}

std::optional<RecoverableFile> collect_recoverable_file(MftEntry e, const DirectoryNameMap& map,
                                                        const RecycleBinIndex& index, const UsnNameMap& old_names,
                                                        const NtfsBootSector& boot) {
    if (e.is_directory) return std::nullopt;
    const std::optional<RecycleFolderKey> folder = recycle_folder_key(e, map);
    const bool data_file = is_recycle_data_file(e, map);
    // Information files in the bin never become rows of their own.
    if (is_recycle_info_file(e, map)) return std::nullopt;
    // An "$I" file outside the bin whose key parsed into the index is dropped too. One that did
    // not parse stays an ordinary candidate.
    if (const auto info_key = recycle_key(e, "$I"); info_key && index.count(*info_key)) return std::nullopt;

    const bool was_deleted = !e.in_use;
    const bool inside = data_file || folder.has_value();
    // A live file outside the bin gives no row; live files inside it do.
    if (!was_deleted && !inside) return std::nullopt;

    std::optional<RecycleBinInfo> recycle = recycle_info_for(e, folder, inside, map, index, old_names);
    DiscoverySource source = DiscoverySource::Mft;
    if (recycle || inside) {
        // Anything in the bin is shown as deleted even while its record is in use, and is credited
        // to the Recycle Bin.
        e.in_use = false;
        source = DiscoverySource::RecycleBin;
    }
    auto row = build_ntfs_candidate(std::move(e), boot, map, source, std::nullopt, std::move(recycle));
    if (!row) return std::nullopt;
    // When the record itself has been freed, the "still in the Recycle Bin" note is replaced,
    // since the bin was emptied.
    if (inside && was_deleted)
        for (std::string& note : row->notes)
            if (note.starts_with(kStillInRecycleBinPrefix)) note = kEmptiedNote;
    return row;
}

std::vector<RecoverableFile> collect_recoverable_files(std::vector<MftEntry> entries, const DirectoryNameMap& map,
                                                       const RecycleBinIndex& index, const UsnNameMap& old_names,
                                                       const NtfsBootSector& boot) {
    std::vector<RecoverableFile> out;
    for (MftEntry& e : entries)
        if (auto row = collect_recoverable_file(std::move(e), map, index, old_names, boot)) out.push_back(std::move(*row));
    return out;
}

}  // namespace bcx
