// Recycle Bin folders on FAT and exFAT volumes: recognising them, pairing each "$R" entry with the
// "$I" file that names its original path, and reading the first bytes of a "$I" file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/scan_source.h"
#include "fat/fat_geometry.h"

namespace bcx {

// One live entry of a Recycle Bin folder.
struct RecycleEntry {
    std::string name;
    uint64_t size = 0;
    uint32_t start_cluster = 0;
    bool is_directory = false;
    bool contiguous = false;  // exFAT NoFatChain; always false on FAT
    bool operator==(const RecycleEntry&) const = default;
};

struct RestoredFolder {
    std::string bin_path;       // the "$R" folder's own path inside the Recycle Bin
    std::string original_path;  // from its "$I" file, else bin_path
    uint32_t start_cluster = 0;
    uint64_t size = 0;          // exFAT: the directory's data length, for NoFatChain reads
    bool contiguous = false;
    bool operator==(const RestoredFolder&) const = default;
};

struct RestoredFile {
    std::string name;           // from its "$I" file, else the "$R" entry's own name
    std::string original_path;  // from its "$I" file, else the "$R" entry's path in the Recycle Bin
    uint64_t size = 0;
    uint32_t start_cluster = 0;
    bool contiguous = false;
    bool operator==(const RestoredFile&) const = default;
};

struct RecycleSubfolder {
    std::string path;
    uint32_t start_cluster = 0;
    uint64_t size = 0;
    bool contiguous = false;
    bool operator==(const RecycleSubfolder&) const = default;
};

struct RecyclePairing {
    std::vector<RestoredFolder> folders;
    std::vector<RestoredFile> files;
    std::vector<RecycleSubfolder> subfolders;
    std::vector<std::string> warnings;  // "$I" files that could not be read
};

// The first bytes (at most 64 KiB) of an entry's data, or the read's error: Stopped when the scan
// was stopped before the read, which ends the pairing's reads without a warning.
using FileHeadReader = std::function<Result<std::vector<uint8_t>, CoreError>(const RecycleEntry&)>;

// A root-level "$RECYCLE.BIN" or "RECYCLER" folder, or one of its direct subfolders.
bool is_recycle_bin_folder(std::string_view path);
// A "$I" file (or the "_I" form of a deleted 8.3 entry) anywhere below a Recycle Bin folder.
bool is_recycle_bin_info_entry(std::string_view directory_path, std::string_view name);

RecyclePairing pair_recycle_bin_entries(const std::vector<RecycleEntry>& entries, std::string_view folder_path,
                                        const FileHeadReader& read_head);

Result<std::vector<uint8_t>, CoreError> read_fat_file_head(const ScanSource& source, const FatGeometry& geometry,
                                                           const RecycleEntry& entry);
Result<std::vector<uint8_t>, CoreError> read_exfat_file_head(const ScanSource& source,
                                                             const ExFatGeometry& geometry,
                                                             const RecycleEntry& entry);

}  // namespace bcx
