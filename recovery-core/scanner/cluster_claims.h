// Deleted files whose runs claim the same volume bytes: once clusters were handed to another file,
// at most one of the claimants still holds its own data, so none of them can be rated Excellent.
#pragma once

#include <cstddef>
#include <vector>

#include "records/records.h"

namespace bcx {

// Every deleted row whose mapped runs overlap a mapped run of another deleted row gets a note naming
// one such row and where the shared bytes start; an Excellent one becomes OverwrittenRisk. The same
// file found twice (same record number, and the same runs or the same path) is not a conflict. Gives
// how many rows changed quality. O(n log n) in the number of runs.
size_t mark_shared_clusters(std::vector<RecoverableFile>& rows);

}  // namespace bcx
