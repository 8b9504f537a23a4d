// The USN change journal as a source of rows: files whose deletion it recorded (recoverable when their
// MFT record still holds the deleted file, else named only), and documents, pictures and archives it
// mentions whose record is gone or reused. Its rename records give back the names of files deleted
// from the Recycle Bin and complete broken paths.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "disk/scan_source.h"
#include "ntfs/boot_sector.h"
#include "ntfs/candidates.h"
#include "ntfs/file_record.h"
#include "ntfs/record_lookup.h"
#include "ntfs/usn_names.h"
#include "records/records.h"

namespace bcx {

// Bytes of the journal's tail each pass reads, and the rows named only for a notable extension.
inline constexpr uint64_t kUsnReadCap = 512ull * 1024 * 1024;
inline constexpr size_t kUsnNotableLimit = 128;
inline constexpr size_t kUsnNotableLimitFull = 4096;

struct UsnScan {
    std::vector<RecoverableFile> rows;
    UsnNameMap old_names;  // per record, the latest name before a rename (not a Recycle Bin name)
};

// `entries` are the whole entries of the current MFT (the journal's own entry among them), `records`
// looks records up by number. Journal bytes that cannot be read are skipped with one warning per
// range in `warnings`; nothing here fails. The list of rows has room for `room_for_more` rows beyond
// its own, so that the caller can add its rows to it without moving it. Once `stop` (may be null) is
// set nothing more is read, and the rows are those of an unfinished journal: the caller drops them.
UsnScan scan_usn_journal(const ScanSource& source, const NtfsBootSector& boot, std::span<const MftEntry> entries,
                         std::span<const DataRun> mft_runs, RecordLookup& records, const DirectoryNameMap& dir_names,
                         bool full_usn_scan, std::vector<std::string>& warnings, size_t room_for_more = 0,
                         const StopFlag* stop = nullptr);

}  // namespace bcx
