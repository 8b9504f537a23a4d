// Turning a decoded FILE record into a scan result: the path rebuilt from parent references, name,
// size, times, how recoverable the content is, the id, and the notes that say what the result rests
// on. One builder serves every NTFS source that has a whole FILE record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ntfs/boot_sector.h"
#include "ntfs/file_record.h"
#include "records/ascii_text.h"
#include "records/recycle_bin_info.h"
#include "records/records.h"

namespace bcx {

struct DirectoryName {
    std::string name;
    uint64_t parent_record = 0;
    bool operator==(const DirectoryName&) const = default;
};

// A directory's record number -> its kept name and parent. Filled from directory records, in use or not.
using DirectoryNameMap = std::unordered_map<uint64_t, DirectoryName>;

struct BuiltPath {
    std::string path;
    bool complete = false;  // the chain reached the root directory
    bool operator==(const BuiltPath&) const = default;
};

// Lookups one parent walk may make; deeper chains (or loops) count as incomplete.
inline constexpr uint64_t kMaxParentLookups = 64;

// "\dir1\dir2\name". An incomplete chain still gives a path, from the highest directory found; a
// directory named "." is left out.
BuiltPath build_path(std::string_view name, uint64_t parent_record, const DirectoryNameMap& map);

// "YYYY-MM-DD hh:mm:ss" in local time (localtime_r); the UTC values with " UTC" when the conversion
// fails; the plain number for t <= 0.
std::string format_local_time(int64_t unix_ms);

// Nothing exactly when the entry has no kept file name. `raw_offset` is the volume offset of a
// carved record or the in-page offset of a $LogFile image; `recycle` replaces name, path and size.
// A result whose data covers fewer bytes than its size is never rated Excellent.
std::optional<RecoverableFile> build_ntfs_candidate(MftEntry entry, const NtfsBootSector& boot,
                                                    const DirectoryNameMap& map, DiscoverySource source,
                                                    std::optional<uint64_t> raw_offset,
                                                    std::optional<RecycleBinInfo> recycle);
// The same row from an entry the caller keeps: only what the row holds is copied.
std::optional<RecoverableFile> build_ntfs_candidate_of(const MftEntry& entry, const NtfsBootSector& boot,
                                                       const DirectoryNameMap& map, DiscoverySource source,
                                                       std::optional<uint64_t> raw_offset,
                                                       const std::optional<RecycleBinInfo>& recycle);

// A current-MFT row (source Mft, no Recycle Bin information) built where the directories cannot be
// seen, its path settled later: build_open_path_row(e, boot) closed by close_row_path(open, map)
// holds exactly build_ntfs_candidate(e, boot, map, Mft, nothing, nothing) in `open.row`.
struct OpenPathRow {
    RecoverableFile row;
    bool path_open = false;   // the parent is not the root, so the directories decide the path
    size_t path_note_at = 0;  // where the incomplete-chain note goes when the path stops short
};
std::optional<OpenPathRow> build_open_path_row(MftEntry entry, const NtfsBootSector& boot);
// Settles the row's path in place: rows are many, and each move of one costs.
void close_row_path(OpenPathRow& open, const DirectoryNameMap& map);

// For a row built while the directory map was still being filled: when its path stopped short of the
// root, it is built again from the map, and loses the incomplete-chain note once it reaches the root.
void complete_row_path(RecoverableFile& row, const DirectoryNameMap& map);

// One result per named data stream with data, except Zone.Identifier; ids "mft-{record}-ads-{i}" with
// i the stream's position among all streams.
std::vector<RecoverableFile> ads_candidates(const MftEntry& entry, const DirectoryNameMap& map);

// Bytes a row's own data can deliver (its resident value, else what its runs span), and the note of a
// row whose data covers fewer bytes than its size.
uint64_t data_bytes_covered(const std::optional<std::vector<uint8_t>>& resident, const std::vector<DataRun>& runs);
std::string short_data_note(uint64_t covered, uint64_t size);

// A record found in raw volume bytes, kept until its row is built: only the parts of its MftEntry that
// the row and the directory names are made of (the whole entry is some 400 bytes, and a re-formatted
// volume leaves hundreds of thousands of records to keep).
struct RecordAtOffset {
    RecordAtOffset() = default;
    RecordAtOffset(MftEntry&& entry, uint64_t offset);

    uint64_t record_offset = 0;  // volume byte offset of the FILE record
    uint64_t record_number = 0;
    uint64_t data_size = 0;
    std::optional<EntryTimes> standard_times;
    std::optional<FileNameInfo> file_name;
    std::vector<DataRun> data_runs;
    std::optional<std::vector<uint8_t>> resident_data;
    std::vector<std::string> notes;
    uint16_t compression_unit_exponent = 0;
    bool in_use = false;
    bool is_directory = false;
    bool compressed = false;
    bool encrypted = false;
};

// Records found in raw volume bytes: directories dropped, the rest built as MftCarved, in order.
std::vector<RecoverableFile> collect_recoverable_files_from_entries(std::vector<RecordAtOffset> items,
                                                                    const NtfsBootSector& boot,
                                                                    const DirectoryNameMap& map);
// The same over records kept in blocks, each block freed once its rows are built.
std::vector<RecoverableFile> collect_recoverable_files_from_entries(std::vector<std::vector<RecordAtOffset>> blocks,
                                                                    const NtfsBootSector& boot,
                                                                    const DirectoryNameMap& map);

}  // namespace bcx
