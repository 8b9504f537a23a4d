// Files too large or fragmented for one FILE record keep part of their data runs in extension
// records listed by $ATTRIBUTE_LIST. This puts the runs of a deleted file's extension records back
// into its entry, so a recovery from the entry is not cut short.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "disk/scan_source.h"
#include "ntfs/boot_sector.h"
#include "ntfs/file_record.h"
#include "records/records.h"
#include "records/stop_flag.h"

namespace bcx {

// At most this much of a non-resident attribute list is read.
inline constexpr uint64_t kMaxAttributeListBytes = 1 << 20;

// For one entry: reads a non-resident attribute list when the entry has no resident one (all its
// allocated bytes up to 1 MiB, since a deletion may have cut its size short), then every
// extension record that holds an unnamed $DATA piece (once per record and starting VCN), and appends
// the runs of those that still belong to the file (sequence_matches_freed_record). When runs were
// added they are sorted by VCN, neighbours equal in VCN, byte offset and length are merged, and the
// note "data runs reassembled from attribute list extension records" is added. Never fails: a read
// that fails, a non-FILE record or a reused record adds nothing. `record_buffer` holds one record.
// Once `stop` (may be null) is set nothing more is read.
bool reassemble_extension_runs(const ScanSource& source, const NtfsBootSector& boot,
                               std::span<const DataRun> mft_runs, MftEntry& entry, std::span<uint8_t> record_buffer,
                               const StopFlag* stop = nullptr);

// reassemble_extension_runs on every deleted non-directory entry, in order; in-use files and
// directories are left alone. Returns how many entries gained runs.
uint64_t reassemble_attribute_lists(const ScanSource& source, const NtfsBootSector& boot,
                                    std::span<const DataRun> mft_runs, std::vector<MftEntry>& entries);

}  // namespace bcx
