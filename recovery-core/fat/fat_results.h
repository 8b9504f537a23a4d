// The result rows of the FAT and exFAT walks: deleted files, deleted directories and Recycle Bin
// files, with their ids, quality, single contiguous data run and notes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fat/fat_geometry.h"
#include "records/records.h"

namespace bcx {

inline constexpr std::string_view kFatDeletedFileNote =
    "FAT deleted marker 0xE5; quick recovery copies contiguous clusters, so fragmented files may be incomplete";
inline constexpr std::string_view kExFatContiguousFileNote =
    "exFAT deleted directory entry; the NoFatChain flag indicates contiguous data, so full recovery is possible";
inline constexpr std::string_view kExFatFragmentedFileNote =
    "exFAT deleted directory entry; quick recovery copies contiguous clusters, so fragmented files may be incomplete";
inline constexpr std::string_view kFatDeletedDirectoryNote =
    "FAT deleted directory entry; this item locates directory contents and the directory itself does not need file "
    "recovery";
inline constexpr std::string_view kExFatDeletedDirectoryNote =
    "exFAT deleted directory entry; this item locates directory contents and the directory itself does not need file "
    "recovery";
inline constexpr std::string_view kRecycleBinRestoredNote =
    "Located in the Recycle Bin (deleted to Recycle Bin); the original file name and path have been restored.";
inline constexpr std::string_view kFatRecycleNote =
    "FAT Recycle Bin file; quick recovery copies contiguous clusters, so fragmented files may be incomplete";
inline constexpr std::string_view kExFatRecycleContiguousNote =
    "exFAT Recycle Bin file; the NoFatChain flag indicates contiguous data, so full recovery is possible";
inline constexpr std::string_view kExFatRecycleFragmentedNote =
    "exFAT Recycle Bin file; quick recovery copies contiguous clusters, so fragmented files may be incomplete";

// A deleted entry whose first cluster, size and modification time a live entry has. Moving or
// renaming a file keeps all three, but so does a newer file of the same size written into the freed
// clusters by a device that stamps every file alike: the match names the file, it proves nothing
// about whose bytes the clusters hold.
std::string live_twin_note(std::string_view live_path);

// The note of a FAT or exFAT row whose recorded size runs past the volume's last cluster from its
// first one: its run stops there, after `held` bytes. `partition_end`: that cluster is the last one
// inside the partition, which ends before the file system does.
std::string past_volume_end_note(uint64_t recorded, uint64_t held, bool partition_end = false);

// The one run of a file: `size` bytes from the start cluster on. Nothing when the cluster has no
// byte offset (0 or 1) or the cluster size is 0.
std::optional<DataRun> contiguous_run(uint32_t start_cluster, std::optional<uint64_t> byte_offset,
                                      uint64_t cluster_size, uint64_t size);

RecoverableFile build_directory_result(std::string_view prefix, DiscoverySource source, const std::string& path,
                                       uint32_t start_cluster, std::vector<std::string> notes);
RecoverableFile build_recycle_result(std::string_view prefix, std::string name, std::string path,
                                     uint32_t start_cluster, uint64_t size);

// The bytes a FAT file starting at `start_cluster` can hold: up to the volume's last cluster, which
// is the partition's last whole one when the partition ends first.
uint64_t fat_room_from(const FatGeometry& geometry, uint32_t start_cluster);

// The run stops at the volume's last cluster (none for a first cluster past it), with a note when
// the size reaches further; the row keeps the entry's size.
RecoverableFile fat_deleted_file_result(const FatGeometry& geometry, std::string name, std::string path,
                                        uint32_t start_cluster, uint64_t size);
// The bytes an exFAT file starting at `start_cluster` can hold: up to the end of the cluster heap.
uint64_t exfat_room_from(const ExFatGeometry& geometry, uint32_t start_cluster);
// What its run may give: up to the heap's end or the partition's, whichever comes first.
uint64_t exfat_run_room_from(const ExFatGeometry& geometry, uint32_t start_cluster);

// `size` is the entry's (the larger of ValidDataLength and DataLength). A size the clusters from the
// start cluster on cannot hold is never trusted: the row shows `valid_length` when that fits, else
// what fits, is never Excellent and says so in a note.
RecoverableFile exfat_deleted_file_result(const ExFatGeometry& geometry, std::string name, std::string path,
                                          uint32_t start_cluster, uint64_t size, bool contiguous,
                                          uint64_t valid_length = 0);
RecoverableFile fat_recycle_result(const FatGeometry& geometry, std::string name, std::string path,
                                   uint32_t start_cluster, uint64_t size);
RecoverableFile exfat_recycle_result(const ExFatGeometry& geometry, std::string name, std::string path,
                                     uint32_t start_cluster, uint64_t size, bool contiguous);

}  // namespace bcx
