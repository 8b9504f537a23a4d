/*
 * Amends scan rows in place before they join the results. Deleted rows whose data runs land on
 * units the allocation map shows in use are set to OverwrittenRisk and get one note. The map is
 * either one whole-volume bitmap, with big lists split across threads, or pieces read only at the
 * ranges reallocation_checked_ranges reports, with an optional per-row veto. Separately, carved
 * signature rows and residual MFT rows take name, path, parent and times from an NTFS MFT slack
 * candidate, but only when the match is unambiguous.
 */
#include "scanner/row_matching.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "ntfs/names.h"
#include "records/row_marks.h"
#include "records/thread_shares.h"

namespace bcx {

namespace {

// Lists below twice this many rows are marked on the calling thread.
constexpr size_t kRowsPerShare = 32768;

// A run that starts before the map lies on the file system's own area, which is in use; units past
// the map's end are unknown, not in use.
bool run_is_reallocated(const DataRun& run, const AllocationBitmap& bitmap) {
    // Only runs with a byte offset reach here, because has_reallocated_run tests it first, so this
    // dereference relies on that test.
    const uint64_t offset = *run.byte_offset;
    if (offset < bitmap.base_offset) return true;
    return covered_unit_in_use(bitmap, offset, run.byte_len);
}

// Units outside every piece are unknown.
bool run_is_reallocated(const DataRun& run, const AllocationPieces& map) {
    return covered_unit_in_use(map, *run.byte_offset, run.byte_len);
}

// The map type picks the run_is_reallocated overload. Runs with no byte offset or zero length are
// skipped, and the first run found in use decides the answer.
template <class Map>
bool has_reallocated_run(const RecoverableFile& row, const Map& map) {
    for (const DataRun& run : row.data_runs)
        if (run.byte_offset && run.byte_len != 0 && run_is_reallocated(run, map)) return true;
    return false;
}

// Rows whose data runs add_reallocation_notes looks at.
bool is_checked_for_reallocation(const RecoverableFile& row) {
    // Recycle bin and signature rows are never marked, whatever their runs cover.
    if (row.source == DiscoverySource::RecycleBin || row.source == DiscoverySource::Signature) return false;
    // A row needs all three: deleted, at least one data run, and a quality other than Unsupported.
    // Both add_reallocation_notes overloads, may_get_reallocation_note and
    // reallocation_checked_ranges share this test, so the ranges asked for are exactly the ones
    // later checked.
    return row.state == FileState::Deleted && !row.data_runs.empty() && row.quality != RecoveryQuality::Unsupported;
}

// Copies name, path, extension, parent record and the three timestamps; id, size, data runs,
// quality and the row's other notes stay the row's own.
void copy_identity(RecoverableFile& row, const RecoverableFile& candidate) {
    row.name = candidate.name;
    row.path = candidate.path;
    // The row's own path is gone, and whether a path is whole is the candidate's to say.
    std::erase_if(row.notes, [](const std::string& note) { return note.find(kIncompletePathNote) != std::string::npos; });
    // Appended after the row's remaining notes, so a row whose notes were {"carved", incomplete}
    // keeps "carved" first.
    if (has_incomplete_path_note(candidate)) row.notes.emplace_back(kIncompletePathNote);
    row.extension = candidate.extension;
    row.parent_record = candidate.parent_record;
    row.created_ms = candidate.created_ms;
    row.modified_ms = candidate.modified_ms;
    row.accessed_ms = candidate.accessed_ms;
}

// Only slack entries with a known extension and a non-zero size can be matched; size is part of
// both match keys.
bool is_slack_candidate(const RecoverableFile& f) {
    return f.source == DiscoverySource::NtfsMftSlack && f.size != 0 && f.extension.has_value();
}

void mark_reallocated(RecoverableFile& row) {
    row.quality = RecoveryQuality::OverwrittenRisk;
    // Searches for the note's opening words rather than the full constant, so any note containing
    // them counts. Quality is set on every call, but the note is added once, which keeps repeated
    // calls idempotent.
    const bool noted = std::any_of(row.notes.begin(), row.notes.end(), [](const std::string& n) {
        return n.find("Original data clusters are now reallocated") != std::string::npos;
    });
    if (!noted) row.notes.emplace_back(kReallocatedNote);
}

}  // namespace

bool may_get_reallocation_note(const RecoverableFile& row, const AllocationBitmap* bitmap) {
    // Same guard as add_reallocation_notes: with no bitmap or a zero cluster size nothing is ever
    // marked, so false here is exact.
    if (!bitmap || bitmap->cluster_size == 0) return false;
    return is_checked_for_reallocation(row) && has_reallocated_run(row, *bitmap);
}

void add_reallocation_notes(std::vector<RecoverableFile>& rows, const AllocationBitmap* bitmap) {
    if (!bitmap || bitmap->cluster_size == 0) return;
    // A row's note depends on the row and the bitmap alone: big lists use a few threads.
    in_shares(rows.size(), kRowsPerShare, [&](size_t i) {
        // Each index reads and writes only rows[i], and the shared bitmap is only read, so shares
        // need no locking.
        if (may_get_reallocation_note(rows[i], bitmap)) mark_reallocated(rows[i]);
    });
}

void add_reallocation_notes(std::vector<RecoverableFile>& rows, const AllocationPieces& map,
                            const std::function<bool(const RecoverableFile&)>& own_blocks) {
    // Runs sequentially. own_blocks is called last, only for a row that passed the check and has a
    // run in use, so a costly answer is asked for as few rows as possible.
    for (RecoverableFile& row : rows)
        if (is_checked_for_reallocation(row) && has_reallocated_run(row, map) && (!own_blocks || !own_blocks(row)))
            mark_reallocated(row);
}

std::vector<ByteRange> reallocation_checked_ranges(const std::vector<RecoverableFile>& rows) {
    std::vector<ByteRange> ranges;
    for (const RecoverableFile& row : rows) {
        // Ranges are neither merged nor sorted; overlapping runs of different rows each give their
        // own entry.
        if (!is_checked_for_reallocation(row)) continue;
        for (const DataRun& run : row.data_runs)
            if (run.byte_offset && run.byte_len != 0) ranges.push_back({*run.byte_offset, run.byte_len});
    }
    return ranges;
}

void match_slack_candidates(std::vector<RecoverableFile>& rows, const std::vector<const RecoverableFile*>& accepted) {
    // Keyed by lower-cased extension and size: a "JPG" candidate of 5000 bytes and a "jpg" row of
    // 5000 bytes share the key ("jpg", 5000).
    std::map<std::pair<std::string, uint64_t>, std::vector<const RecoverableFile*>> index;
    for (const RecoverableFile* f : accepted)
        if (is_slack_candidate(*f)) index[{ascii_lower(*f->extension), f->size}].push_back(f);
    if (index.empty()) return;
    for (RecoverableFile& row : rows) {
        if (row.source != DiscoverySource::Signature || !row.extension) continue;
        auto it = index.find({ascii_lower(*row.extension), row.size});
        // Two candidates on one key, such as "png" and "PNG" at 700 bytes, leave the row
        // unmatched. Uniqueness is required only on the candidate side, so several signature rows
        // may take the same candidate.
        if (it == index.end() || it->second.size() != 1) continue;
        const RecoverableFile& candidate = *it->second.front();
        copy_identity(row, candidate);
        row.notes.push_back(
            fmt::format("File name and original directory were matched from NTFS MFT slack candidate {}", candidate.id));
    }
}

void match_residual_slack_candidates(std::vector<RecoverableFile>& rows,
                                     const std::vector<const RecoverableFile*>& accepted) {
    // Candidates are keyed by size alone and confirmed further down, because residual rows need
    // not carry an extension.
    std::unordered_map<uint64_t, std::vector<const RecoverableFile*>> candidates;
    for (const RecoverableFile* f : accepted)
        if (is_slack_candidate(*f)) candidates[f->size].push_back(f);
    if (candidates.empty()) return;
    auto eligible = [](const RecoverableFile& r) {
        return r.source == DiscoverySource::MftCarved && r.size != 0 && r.quality != RecoveryQuality::Unsupported &&
               (r.resident_data.has_value() || !r.data_runs.empty());
    };
    // Counts eligible rows per size within this vector only; two residual rows of 300 bytes make
    // both ineligible.
    std::unordered_map<uint64_t, size_t> eligible_by_size;
    for (const RecoverableFile& r : rows)
        if (eligible(r)) ++eligible_by_size[r.size];
    constexpr uint64_t kLargeSize = 8 * 1024 * 1024;
    for (RecoverableFile& row : rows) {
        if (!eligible(row) || eligible_by_size[row.size] != 1) continue;
        auto it = candidates.find(row.size);
        if (it == candidates.end() || it->second.size() != 1) continue;
        const RecoverableFile& c = *it->second.front();
        const bool same_modified = row.modified_ms && c.modified_ms && *row.modified_ms == *c.modified_ms;
        const bool same_created = row.created_ms && c.created_ms && *row.created_ms == *c.created_ms;
        const bool same_extension =
            row.extension && c.extension && ascii_lower(*row.extension) == ascii_lower(*c.extension);
        // Confirmation is any one of: equal modified time, equal creation time, the same extension
        // ignoring case, or a size of 8 MiB or more. A 10 MiB row matches on size alone. A
        // 300-byte "doc" row with no times does not match a "txt" candidate.
        if (!(same_modified || same_created || same_extension || row.size >= kLargeSize)) continue;
        copy_identity(row, c);
        row.notes.push_back(fmt::format(
            "File name and original directory were matched from NTFS MFT slack candidate {}; data runs are taken "
            "from a residual MFT record with the same unique size",
            c.id));
    }
}

}  // namespace bcx
