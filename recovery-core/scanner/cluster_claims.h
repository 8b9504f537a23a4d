// Deleted files whose runs claim the same volume bytes: once clusters were handed to another file,
// at most one of the claimants still holds its own data, so none of them can be rated Excellent.
// Only the file system's own records make claims: a carved row is a guess made from the bytes, and
// one that lies on a listed file's clusters is most likely that file.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "records/records.h"
#include "scanner/carving/listed_files.h"

namespace bcx {

// Every claiming row whose mapped runs overlap a mapped run of another claiming row gets a note naming
// one such row and where the shared bytes start; an Excellent one becomes OverwrittenRisk. The same
// file found twice (same record number, and the same runs or the same path) is not a conflict. Gives
// how many rows changed quality. O(n log n) in the number of runs.
size_t mark_shared_clusters(std::vector<RecoverableFile>& rows);

// A deleted row with mapped or sparse runs that is not a carved guess.
bool claims_clusters(const RecoverableFile& row);

// One flag per row: whether mark_shared_clusters would give it a note.
std::vector<char> rows_sharing_clusters(std::span<const RecoverableFile* const> rows);

// What the signature scan must not carve again of the claiming rows among `rows`: the mapped runs of
// those rated Excellent that share no cluster, and the first byte and size of each (sealed).
ListedFiles listed_files_of(std::span<const RecoverableFile* const> rows);

}  // namespace bcx
