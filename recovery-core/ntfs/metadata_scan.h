// The NTFS metadata scan: reads the current MFT in large batches, hands rows for deleted files to the
// scan engine while it reads, then runs every analysis that works from NTFS metadata and returns the
// complete list of rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "disk/scan_source.h"
#include "ntfs/boot_sector.h"
#include "records/errors.h"
#include "records/records.h"
#include "records/sinks.h"
#include "records/stop_flag.h"

namespace bcx {

// One read of the current MFT covers this many bytes of whole records (at least one record).
inline constexpr uint64_t kMftBatchBytes = 16 * 1024 * 1024;
// Early rows go to the engine in batches of this many.
inline constexpr size_t kEarlyRowBatch = 64;
// Progress is reported (and early rows handed over) before every record number divisible by this.
inline constexpr uint64_t kMftProgressInterval = 2048;

// `record_cap`: records to scan (else the MFT's own count, else 1,000,000), clamped to the records the
// $MFT runs can deliver. The stop flag is tested before each batch ("Scan stopped"), and before every
// read that may fail after another (a failing disk takes seconds over each): the record by record
// reads of a batch that failed, and the reads of the later steps. A batch that fails to read is read
// again record by record; unreadable records are skipped and named in `warnings`, as is every "$I"
// file that cannot be read, every range of the USN journal that cannot be read (the rest of the
// journal is still read) and a $LogFile read that fails (its search ends). Fails only when stopped,
// when the boot sector's geometry is unusable, or when not one record of the first batch can be read.
// Rows handed to `flush` overlap the returned ones; within the returned list every id is unique. With
// `lend`, the rows of plain deleted files are lent (shown where the scan keeps them) instead of copied
// to `flush`; the scan leaves them unchanged and returns copies of them.
// The MFT is read and decoded on up to four worker threads; `flush` and the progress sink are called
// only from the calling thread. With BCX_DEBUG_TIMING in the environment each of the eight steps
// writes one line to stderr.
Result<std::vector<RecoverableFile>, CoreError> scan_mft(const ScanSource& source, const NtfsBootSector& boot,
                                                         std::optional<uint64_t> record_cap, bool full_usn_scan,
                                                         const StopFlag& stop, const ProgressContext& progress,
                                                         const RowBatchCallback& flush,
                                                         std::vector<std::string>& warnings,
                                                         const RowLendCallback* lend = nullptr);

// Drops every row whose id comes again later in the list; the others keep their order. The rows
// before `distinct_until` are known to have distinct ids among themselves (one row per MFT record),
// which spares hashing a long list when nothing follows it.
void keep_last_row_per_id(std::vector<RecoverableFile>& rows, size_t distinct_until = 0);

}  // namespace bcx
