/*
 * Recognises Recycle Bin folders and "$I" entries by path and name, and pairs each "$R" entry of a
 * folder with the "$I" file that shares its key: the name after its first two bytes, in ASCII
 * lower case. Pairing makes two passes over the same entries. The first reads and parses every
 * candidate "$I" file through the caller's reader. The second turns "$R" entries into restored
 * files and folders, and other directories into subfolders. The two head readers can back that
 * reader: each fetches at most kFileHeadBudget bytes, by FAT chain or, for contiguous exFAT data,
 * straight from the start cluster.
 */
#include "fat/recycle_bin.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "fat/cluster_chain.h"
#include "fat/fat_names.h"
#include "records/recycle_bin_info.h"

namespace bcx {

using namespace fat_text;

namespace {

bool is_recycle_bin_name(std::string_view component) {
    return ascii_iequals(component, "$RECYCLE.BIN") || ascii_iequals(component, "RECYCLER");
}

bool is_utf8_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// "$X..." names whose key (everything after the first two bytes) starts on a character boundary.
bool has_dollar_prefix(std::string_view name) {
    // The size check rules out "$", "$I" and "$R", which have no key. The continuation test keeps
    // substr(2) from starting in the middle of a multi-byte character.
    return name.size() >= 3 && !is_utf8_continuation(name[2]) && name[0] == '$';
}

// Example: "$iab12cd.txt" and "$RAB12CD.TXT" both give the key "ab12cd.txt".
std::string pairing_key(std::string_view name) { return ascii_lower(name.substr(2)); }

}  // namespace

bool is_recycle_bin_folder(std::string_view path) {
    const auto parts = backslash_components(path);
    // One part is the bin itself and two is a direct subfolder of it. A third level, or a bin
    // below the root, fails.
    return (parts.size() == 1 || parts.size() == 2) && is_recycle_bin_name(parts[0]);
}

bool is_recycle_bin_info_entry(std::string_view directory_path, std::string_view name) {
    const auto parts = backslash_components(directory_path);
    if (parts.empty() || !is_recycle_bin_name(parts[0])) return false;
    // Unlike the folder test, any depth below the bin counts. "_I" is accepted only in upper case.
    return name.starts_with("$I") || name.starts_with("$i") || name.starts_with("_I");
}

RecyclePairing pair_recycle_bin_entries(const std::vector<RecycleEntry>& entries, std::string_view folder_path,
                                        const FileHeadReader& read_head) {
    RecyclePairing out;
    std::unordered_map<std::string, RecycleBinInfo> infos;
    for (const RecycleEntry& e : entries) {
        // Only files with a data cluster (2 and up) reach the reader. Directories and clusters 0
        // or 1 are never read.
        if (e.is_directory || e.start_cluster < 2 || !has_dollar_prefix(e.name)) continue;
        if (e.name[1] != 'i' && e.name[1] != 'I') continue;
        auto head = read_head(e);
        if (!head.ok()) {
            // A stop ends this pass. Infos read so far still pair below, and the remaining "$R"
            // entries fall back to their own names and paths.
            if (head.error().is_stopped()) break;  // never tried: not unreadable
            out.warnings.push_back("Recycle Bin file " + join_child_path(folder_path, e.name) +
                                   " could not be read: " + core_error_display(head.error()));
            continue;
        }
        std::optional<RecycleBinInfo> info = parse_recycle_bin_info(head.value());
        // Bytes that read fine but don't parse are dropped without a warning.
        if (!info) continue;
        // Names differing only in case share a key, so the later entry in `entries` wins.
        infos.insert_or_assign(pairing_key(e.name), std::move(*info));
    }

    for (const RecycleEntry& e : entries) {
        // Names that fail the prefix test, a bare "$R" among them, fall through to the directory
        // check below.
        if (has_dollar_prefix(e.name)) {
            if (e.name[1] != 'r' && e.name[1] != 'R') continue;  // "$I" files and other "$" names
            const std::string bin_path = join_child_path(folder_path, e.name);
            const auto found = infos.find(pairing_key(e.name));
            const RecycleBinInfo* info = found == infos.end() ? nullptr : &found->second;
            if (e.is_directory) {
                out.folders.push_back(RestoredFolder{bin_path, info ? info->original_path : bin_path,
                                                     e.start_cluster, e.size, e.contiguous});
            } else {
                out.files.push_back(RestoredFile{info ? info->file_name : e.name,
                                                 info ? info->original_path : bin_path, e.size, e.start_cluster,
                                                 e.contiguous});
            }
            continue;
        }
        // Other directories become subfolders for the caller to visit. Other plain files, such as
        // desktop.ini, give nothing.
        if (e.is_directory)
            out.subfolders.push_back(
                RecycleSubfolder{join_child_path(folder_path, e.name), e.start_cluster, e.size, e.contiguous});
    }
    return out;
}

Result<std::vector<uint8_t>, CoreError> read_fat_file_head(const ScanSource& source, const FatGeometry& geometry,
                                                           const RecycleEntry& entry) {
    VisitedClusters visited;
    // A size of 0 gives wanted 0. Larger sizes are capped, so a 1 GiB entry reads only the budget.
    const uint64_t wanted = std::min(entry.size, kFileHeadBudget);
    BCX_TRY(ClusterChain chain, read_fat_cluster_chain(source, geometry, entry.start_cluster, visited, wanted));
    // The chain read can return more than wanted, so the head is trimmed to it.
    if (chain.bytes.size() > wanted) chain.bytes.resize(static_cast<size_t>(wanted));
    return std::move(chain.bytes);
}

Result<std::vector<uint8_t>, CoreError> read_exfat_file_head(const ScanSource& source,
                                                             const ExFatGeometry& geometry,
                                                             const RecycleEntry& entry) {
    const uint64_t wanted = std::min(entry.size, kFileHeadBudget);
    // NoFatChain data is read in one piece without the FAT, running straight across consecutive
    // clusters from the start cluster.
    if (entry.contiguous) {
        const std::optional<uint64_t> offset = geometry.cluster_offset(entry.start_cluster);
        // A cluster with no offset gives an empty head, which is an ok result, not an error.
        if (!offset) return std::vector<uint8_t>{};
        std::vector<uint8_t> bytes(static_cast<size_t>(wanted));
        BCX_TRY_VOID(read_at(source, *offset, bytes));
        return bytes;
    }
    VisitedClusters visited;
    BCX_TRY(ClusterChain chain, read_exfat_cluster_chain(source, geometry, entry.start_cluster, visited, wanted));
    if (chain.bytes.size() > wanted) chain.bytes.resize(static_cast<size_t>(wanted));
    return std::move(chain.bytes);
}

}  // namespace bcx
