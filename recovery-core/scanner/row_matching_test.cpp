/*
 * Exercises row_matching with small hand-built rows. A 16-cluster bitmap and a two-piece map fix
 * which units are in use, and deleted_with_run places one run at a chosen byte offset and length.
 * slack and carved build a candidate and a row whose names, paths and times differ, so any copied
 * field shows. Each table case runs the real entry points and checks quality, notes and copied
 * identity; calling add_reallocation_notes twice also checks that marking is idempotent.
 */
#include "scanner/row_matching.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "records/row_marks.h"

namespace bcx {
namespace {

// 16 clusters of 4096 bytes; clusters 4 and 9 in use.
AllocationBitmap bitmap() {
    AllocationBitmap b = new_allocation_bitmap(16, 4096, 0, false);
    b.set_allocated(4, true);
    b.set_allocated(9, true);
    return b;
}

// The run's byte offset and byte length come from offset and len, and its cluster fields are those
// divided by 4096. Quality starts at Excellent, so a mark shows as a change to OverwrittenRisk.
RecoverableFile deleted_with_run(uint64_t offset, uint64_t len, DiscoverySource source = DiscoverySource::Mft) {
    RecoverableFile f;
    f.id = "r";
    f.state = FileState::Deleted;
    f.quality = RecoveryQuality::Excellent;
    f.source = source;
    f.data_runs = {DataRun{0, offset / 4096, len / 4096, offset, len}};
    return f;
}

TEST(RowMatching, ReallocationNotes) {
    struct Case {
        const char* name;
        RecoverableFile row;
        bool marked;
    };
    // An InUse row is rejected by is_checked_for_reallocation before any of its runs is looked at.
    RecoverableFile in_use = deleted_with_run(0, 8192);
    in_use.state = FileState::InUse;
    // Worked cases against clusters 4 and 9: 3*4096 for 2 clusters covers clusters 3 and 4. 4196
    // for 12188 bytes ends at 16384, so it covers clusters 1 to 3 only. Clusters 14 to 16 are free
    // or past the 16-cluster map. The 9*4096 run starts on cluster 9.
    const Case cases[] = {
        {"free clusters", deleted_with_run(0, 4 * 4096), false},
        {"one cluster in use", deleted_with_run(3 * 4096, 2 * 4096), true},
        {"mid-cluster start", deleted_with_run(4096 + 100, 3 * 4096 - 100), false},
        // Units the map does not cover are unknown, not in use.
        {"past the bitmap's end", deleted_with_run(14 * 4096, 3 * 4096), false},
        {"in use, then past the end", deleted_with_run(9 * 4096, 8 * 4096), true},
        {"recycle bin row", deleted_with_run(3 * 4096, 2 * 4096, DiscoverySource::RecycleBin), false},
        {"signature row", deleted_with_run(3 * 4096, 2 * 4096, DiscoverySource::Signature), false},
        {"row in use", in_use, false},
    };
    const AllocationBitmap b = bitmap();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lent rows are shown as they are only when this says the notes leave them alone.
        EXPECT_EQ(may_get_reallocation_note(c.row, &b), c.marked);
        std::vector<RecoverableFile> rows = {c.row};
        add_reallocation_notes(rows, &b);
        add_reallocation_notes(rows, &b);  // a second check adds nothing
        EXPECT_EQ(rows[0].quality == RecoveryQuality::OverwrittenRisk, c.marked);
        // Exactly one note on a marked row shows that the second call found the first note and
        // added none.
        EXPECT_EQ(rows[0].notes.size(), c.marked ? 1u : 0u);
        if (c.marked) EXPECT_EQ(rows[0].notes[0], kReallocatedNote);
    }
    // A null bitmap leaves untouched even a row that would otherwise be marked, through both entry
    // points.
    std::vector<RecoverableFile> rows = {deleted_with_run(3 * 4096, 2 * 4096)};
    EXPECT_FALSE(may_get_reallocation_note(rows[0], nullptr));
    add_reallocation_notes(rows, nullptr);
    EXPECT_EQ(rows[0].quality, RecoveryQuality::Excellent);
}

TEST(RowMatching, ReallocationNotesOfAListOnSeveralThreads) {
    // Enough rows for several threads: each row is marked as it would be alone, once.
    const AllocationBitmap b = bitmap();
    // The {10*4096, 4096} case covers only cluster 10, which is free.
    const std::pair<RecoverableFile, bool> cases[] = {
        {deleted_with_run(0, 4 * 4096), false},
        {deleted_with_run(3 * 4096, 2 * 4096), true},
        {deleted_with_run(14 * 4096, 3 * 4096), false},
        {deleted_with_run(3 * 4096, 2 * 4096, DiscoverySource::Signature), false},
        {deleted_with_run(10 * 4096, 4096), false},
    };
    // More than twice kRowsPerShare (65536), so add_reallocation_notes hands the list to in_shares
    // instead of marking it on the calling thread.
    constexpr size_t kRows = 100'003;
    std::vector<RecoverableFile> rows;
    // (i / 3 + i) % 5 varies the pattern so neighbouring rows get different cases; the same
    // formula gives the expected mark in the check loop.
    for (size_t i = 0; i < kRows; ++i) rows.push_back(cases[(i / 3 + i) % std::size(cases)].first);
    add_reallocation_notes(rows, &b);
    add_reallocation_notes(rows, &b);
    for (size_t i = 0; i < kRows; ++i) {
        const bool marked = cases[(i / 3 + i) % std::size(cases)].second;
        ASSERT_EQ(rows[i].quality == RecoveryQuality::OverwrittenRisk, marked) << i;
        // Comparing whole note lists confirms one note per marked row, even after two calls spread
        // across threads.
        ASSERT_EQ(rows[i].notes, marked ? std::vector<std::string>{std::string(kReallocatedNote)}
                                        : std::vector<std::string>{})
            << i;
    }
}

// Pieces read only where rows lie: units 4 to 7 (unit 5 in use) and 20 to 27 (unit 27 in use);
// everything else is unknown.
TEST(RowMatching, ReallocationNotesFromPiecesOfTheMap) {
    AllocationPieces map;
    // Piece 0 has base 4*4096, so its local index 1 is unit 5; piece 1 starts at unit 20, so its
    // local index 7 is unit 27.
    map.pieces.push_back(new_allocation_bitmap(4, 4096, 4 * 4096, false));
    map.pieces[0].set_allocated(1, true);
    map.pieces.push_back(new_allocation_bitmap(8, 4096, 20 * 4096, false));
    map.pieces[1].set_allocated(7, true);
    // Unlike the single-bitmap overload, which treats bytes before its base as in use, units 0 to
    // 3 before the first piece are unknown here, so the first case stays unmarked. The 18-unit run
    // from unit 10 crosses unknown units 10 to 19 and reaches unit 27.
    const std::pair<RecoverableFile, bool> cases[] = {
        {deleted_with_run(0, 4 * 4096), false},             // before the first piece
        {deleted_with_run(3 * 4096, 3 * 4096), true},       // into unit 5
        {deleted_with_run(6 * 4096, 14 * 4096), false},     // free, then unknown up to 20
        {deleted_with_run(10 * 4096, 18 * 4096), true},     // across a gap into unit 27
        {deleted_with_run(28 * 4096, 100 * 4096), false},   // past the last piece
        {deleted_with_run(5 * 4096, 4096, DiscoverySource::RecycleBin), false},
    };
    for (const auto& [row, marked] : cases) {
        std::vector<RecoverableFile> rows = {row};
        add_reallocation_notes(rows, map);
        // The run's offset is streamed so that a failing case names itself.
        EXPECT_EQ(rows[0].quality == RecoveryQuality::OverwrittenRisk, marked) << *rows[0].data_runs[0].byte_offset;
    }
    // Where the map is wanted: the runs of the rows that are checked, and only those.
    std::vector<RecoverableFile> rows = {deleted_with_run(3 * 4096, 4096),
                                         deleted_with_run(5 * 4096, 4096, DiscoverySource::Signature)};
    // The signature row's run is left out because signature rows are never checked.
    EXPECT_EQ(reallocation_checked_ranges(rows), (std::vector<ByteRange>{{3 * 4096, 4096}}));
}

// The extension and non-zero size let is_slack_candidate accept it. modified_ms 77 and
// parent_record 40 are values the carved rows never have, so copying them is visible.
RecoverableFile slack(std::string id, std::string ext, uint64_t size) {
    RecoverableFile f;
    f.id = std::move(id);
    f.name = "holiday." + ext;
    f.path = "\\Pictures\\holiday." + ext;
    f.extension = ext;
    f.size = size;
    f.source = DiscoverySource::NtfsMftSlack;
    f.modified_ms = 77;
    f.parent_record = 40;
    return f;
}

// A row with one data run and no resident data, which is enough for residual eligibility when the
// source is MftCarved. No timestamps are set, so only the extension or the size can confirm a
// residual match.
RecoverableFile carved(DiscoverySource source, std::optional<std::string> ext, uint64_t size) {
    RecoverableFile f;
    f.id = "carved";
    f.name = "f0001";
    f.path = "\\f0001";
    f.extension = ext;
    f.size = size;
    f.source = source;
    f.quality = RecoveryQuality::Partial;
    f.data_runs = {DataRun{0, 1, 1, 4096, size}};
    return f;
}

TEST(RowMatching, SignatureRowsTakeTheSingleSlackCandidate) {
    // The upper-case "JPG" candidate meets the lower-case row through ascii_lower; png_a and png_b
    // fall on the same key ("png", 700).
    const RecoverableFile jpg = slack("slack-1", "JPG", 5000);
    const RecoverableFile png_a = slack("slack-2", "png", 700), png_b = slack("slack-3", "PNG", 700);
    const std::vector<const RecoverableFile*> accepted = {&jpg, &png_a, &png_b};
    std::vector<RecoverableFile> rows = {carved(DiscoverySource::Signature, "jpg", 5000),
                                         carved(DiscoverySource::Signature, "png", 700),
                                         carved(DiscoverySource::Signature, "jpg", 5001)};
    match_slack_candidates(rows, accepted);
    EXPECT_EQ(rows[0].path, "\\Pictures\\holiday.JPG");
    // The row takes the candidate's spelling of the extension, "JPG", not its own.
    EXPECT_EQ(rows[0].extension, "JPG");
    EXPECT_EQ(rows[0].modified_ms, 77);
    EXPECT_EQ(rows[0].notes.back(), "File name and original directory were matched from NTFS MFT slack candidate slack-1");
    EXPECT_EQ(rows[1].path, "\\f0001");  // two candidates: no match
    EXPECT_EQ(rows[2].path, "\\f0001");  // other size
}

TEST(RowMatching, ResidualRowsNeedUniqueSizesAndConfirmation) {
    const RecoverableFile big = slack("slack-big", "mp4", 10 * 1024 * 1024);
    const RecoverableFile small = slack("slack-small", "txt", 300);
    const std::vector<const RecoverableFile*> accepted = {&big, &small};

    std::vector<RecoverableFile> rows = {carved(DiscoverySource::MftCarved, "bin", 10 * 1024 * 1024),
                                         carved(DiscoverySource::MftCarved, "doc", 300)};
    rows[0].modified_ms = 1;  // times and extension differ, but 10 MiB is large enough to trust
    match_residual_slack_candidates(rows, accepted);
    EXPECT_EQ(rows[0].name, "holiday.mp4");
    // The id is not part of the copied identity.
    EXPECT_EQ(rows[0].id, "carved");
    EXPECT_EQ(rows[0].notes.back(),
              "File name and original directory were matched from NTFS MFT slack candidate slack-big; data runs "
              "are taken from a residual MFT record with the same unique size");
    EXPECT_EQ(rows[1].name, "f0001");  // small, nothing confirms it

    // Two eligible rows of 300 bytes: the extension would confirm, but the size is no longer
    // unique on the row side, so neither row matches.
    std::vector<RecoverableFile> twins = {carved(DiscoverySource::MftCarved, "txt", 300),
                                          carved(DiscoverySource::MftCarved, "txt", 300)};
    match_residual_slack_candidates(twins, accepted);
    EXPECT_EQ(twins[0].name, "f0001");
    EXPECT_EQ(twins[1].name, "f0001");
}

// The matched row's path is the candidate's: the row's own incomplete-path note goes, and comes back
// only when the candidate's own path is a fragment.
TEST(RowMatching, AMatchedRowsPathNoteIsTheCandidates) {
    const std::string incomplete(kIncompletePathNote);
    RecoverableFile fragment = slack("slack-fragment", "mp4", 10 * 1024 * 1024);
    // The second note marks this candidate's path as a fragment, which is what
    // has_incomplete_path_note detects.
    fragment.notes = {"NTFS MFT directory record slack; file name metadata survived after the directory record was reused",
                      incomplete};
    struct Case {
        const char* name;
        DiscoverySource source;
        const RecoverableFile* candidate;
        std::vector<std::string> own_notes;
        bool keeps_note;
    };
    const RecoverableFile whole = slack("slack-whole", "mp4", 10 * 1024 * 1024);
    // Covers both matchers. The row's incomplete-path note is dropped when the candidate's path is
    // whole, and is present exactly once when the candidate's path is a fragment, whether or not
    // the row had it before.
    const Case cases[] = {
        {"residual row, whole candidate path", DiscoverySource::MftCarved, &whole, {"carved", incomplete}, false},
        {"residual row, fragment candidate path", DiscoverySource::MftCarved, &fragment, {"carved", incomplete}, true},
        {"residual row without the note, fragment candidate", DiscoverySource::MftCarved, &fragment, {"carved"}, true},
        {"signature row, whole candidate path", DiscoverySource::Signature, &whole, {"carved", incomplete}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 10 MiB lets the residual matcher confirm on size alone.
        std::vector<RecoverableFile> rows = {carved(c.source, "mp4", 10 * 1024 * 1024)};
        rows[0].notes = c.own_notes;
        const std::vector<const RecoverableFile*> accepted = {c.candidate};
        if (c.source == DiscoverySource::Signature) match_slack_candidates(rows, accepted);
        else match_residual_slack_candidates(rows, accepted);
        ASSERT_EQ(rows[0].path, c.candidate->path);
        EXPECT_EQ(std::count(rows[0].notes.begin(), rows[0].notes.end(), incomplete), c.keeps_note ? 1 : 0)
            << ::testing::PrintToString(rows[0].notes);
        // Erasing and appending keep the row's other notes in place and in first position.
        EXPECT_EQ(rows[0].notes.front(), "carved");
    }
}

}  // namespace
}  // namespace bcx
