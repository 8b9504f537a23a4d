// The directory index pass of the metadata scan: reads every worthwhile directory's index (the
// $INDEX_ROOT value and at most 128 MiB of "INDX" records), carves the remnants of former children
// out of the node slack, and decides with the records they name which become rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "disk/scan_source.h"
#include "ntfs/boot_sector.h"
#include "ntfs/candidates.h"
#include "ntfs/directory_index.h"
#include "ntfs/file_record.h"
#include "ntfs/record_lookup.h"
#include "records/records.h"
#include "records/sinks.h"
#include "records/stop_flag.h"

namespace bcx {

inline constexpr uint64_t kMaxIndexStreamBytes = 128ull * 1024 * 1024;
inline constexpr uint64_t kIndexReadBytes = 4ull * 1024 * 1024;
inline constexpr size_t kIndexRowBatch = 1024;

// Whether an index entry names the record's own present file: the same name (ignoring ASCII case)
// and parent, and a size that agrees with either the record's $FILE_NAME or its data (the
// $FILE_NAME size of a record is often stale).
bool index_entry_matches_file_name(const MftEntry& record, const IndexEntry& entry);

// `directories`: whole entries, of which the directories are read. `records` answers for the
// records the entries name. `deleted_rows`: the rows the first pass made of deleted records, in
// record order; a remnant that agrees with its record's row needs no second read of the record.
// Rows go to `flush` in batches of 1024 as they are made; all are returned. Once `stop` (may be null)
// is set nothing more is read, and the group of directories it cut short gives no rows.
std::vector<RecoverableFile> scan_directory_indexes(const ScanSource& source, const NtfsBootSector& boot,
                                                    const std::vector<MftEntry>& directories,
                                                    const DirectoryNameMap& map, RecordLookup& records,
                                                    const RowBatchCallback& flush,
                                                    std::span<const RecoverableFile* const> deleted_rows = {},
                                                    const StopFlag* stop = nullptr);

}  // namespace bcx
