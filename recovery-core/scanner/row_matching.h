// Row-level amendments applied before rows join a scan's results: reallocation notes from the
// allocation bitmap, and names borrowed from MFT slack candidates by carved and residual rows.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "disk/allocation_bitmap.h"
#include "records/records.h"

namespace bcx {

inline constexpr std::string_view kReallocatedNote =
    "Original data clusters are now reallocated; recovered data may be overwritten or structurally damaged";

// Marks deleted rows whose data clusters are in use again (OverwrittenRisk plus a note, once).
void add_reallocation_notes(std::vector<RecoverableFile>& rows, const AllocationBitmap* bitmap);
// The same over pieces of the map read where the rows lie: units outside every piece are unknown.
// A row that `own_blocks` vouches for (its clusters are in use by the same file) keeps its rating;
// `own_blocks` is asked only about rows that would be marked, one at a time.
void add_reallocation_notes(std::vector<RecoverableFile>& rows, const AllocationPieces& map,
                            const std::function<bool(const RecoverableFile&)>& own_blocks = {});
// The volume ranges of the runs add_reallocation_notes looks at: where the map is wanted.
std::vector<ByteRange> reallocation_checked_ranges(const std::vector<RecoverableFile>& rows);
// False when add_reallocation_notes leaves the row as it is.
bool may_get_reallocation_note(const RecoverableFile& row, const AllocationBitmap* bitmap);
// Signature rows take the name and place of the single slack candidate with their extension and size.
void match_slack_candidates(std::vector<RecoverableFile>& rows, const std::vector<const RecoverableFile*>& accepted);
// Residual rows of a size unique on both sides take the slack candidate's name when confirmed.
void match_residual_slack_candidates(std::vector<RecoverableFile>& rows,
                                     const std::vector<const RecoverableFile*>& accepted);

}  // namespace bcx
