/*
 * Checks the cluster-claim rules through mark_shared_clusters and listed_files_of. A table of
 * hand-made rows pins the notes, qualities and demotion count case by case. A seeded random sweep
 * compares the marked rows with a brute-force pairwise overlap check. A probe test reads back what
 * listed_files_of hands the signature scan. The helpers place every run on 4096-byte clusters, so
 * each offset in the expectations is a cluster number times kCluster.
 */
#include "scanner/cluster_claims.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "scanner/test_rows.h"

namespace bcx {
namespace {

using Q = RecoveryQuality;
constexpr uint64_t kCluster = 4096;

// A mapped run of `clusters` clusters starting at cluster `lcn`; e.g. at(13, 2) covers bytes 53248
// up to 61440, end exclusive.
DataRun at(uint64_t lcn, uint64_t clusters) { return DataRun{0, lcn, clusters, lcn * kCluster, clusters * kCluster}; }
// A sparse run has no cluster and no byte offset but keeps a byte length, so it claims no bytes
// yet still uses up part of the row's size in listed_files_of.
DataRun hole(uint64_t clusters) { return DataRun{0, std::nullopt, clusters, std::nullopt, clusters * kCluster}; }

// A row with path \Docs\<id>.bin and no resident data, so its runs are all it claims. `record`
// stays empty unless a case needs rows that share or differ in record number.
RecoverableFile claimant(std::string id, Q q, std::vector<DataRun> runs, std::optional<uint64_t> record = std::nullopt) {
    RecoverableFile f = test_row(id, "\\Docs\\" + id + ".bin", q);
    f.resident_data = std::nullopt;
    f.data_runs = std::move(runs);
    f.record_number = record;
    return f;
}

// The exact text mark_shared_clusters writes, naming the other claimant by its path, which
// claimant rows always have.
std::string shared_note(uint64_t offset, const std::string& other) {
    return fmt::format(
        "Clusters from volume offset {:#x} are also claimed by the deleted file \"\\Docs\\{}.bin\"; at most one of "
        "them still holds its own data",
        offset, other);
}

TEST(SharedClusters, DeletedRowsClaimingTheSameBytesAreNeverExcellent) {
    struct Want {
        Q quality;
        std::vector<std::string> notes;
    };
    struct Case {
        const char* name;
        std::vector<RecoverableFile> rows;
        std::vector<Want> want;
        size_t demoted;
    };
    // Its runs match a's exactly, but the InUse state keeps it out of the claimants.
    RecoverableFile live = claimant("live", Q::Unsupported, {at(10, 4)});
    live.state = FileState::InUse;
    // Worked numbers: at(10, 4) ends at byte 14*4096 exclusive, so at(13, 2) shares cluster 13 and
    // the note gives 13*kCluster, while at(14, 2) only touches it. Rows already below Excellent
    // get the note but are not counted in demoted, which is why the reused-record and partial
    // cases give 1. In the long-file case x and y never meet, yet both lie inside long, whose note
    // names x because the sweep reaches x first, at cluster 10.
    const Case cases[] = {
        {"one cluster shared",
         {claimant("a", Q::Excellent, {at(10, 4)}), claimant("b", Q::Excellent, {at(13, 2)})},
         {{Q::OverwrittenRisk, {shared_note(13 * kCluster, "b")}}, {Q::OverwrittenRisk, {shared_note(13 * kCluster, "a")}}},
         2},
        {"touching extents share nothing",
         {claimant("a", Q::Excellent, {at(10, 4)}), claimant("b", Q::Excellent, {at(14, 2)})},
         {{Q::Excellent, {}}, {Q::Excellent, {}}},
         0},
        {"a live file is not a deleted claimant",
         {claimant("a", Q::Excellent, {at(10, 4)}), live},
         {{Q::Excellent, {}}, {Q::Unsupported, {}}},
         0},
        {"holes claim nothing", {claimant("a", Q::Excellent, {hole(4)}), claimant("b", Q::Excellent, {hole(4)})},
         {{Q::Excellent, {}}, {Q::Excellent, {}}},
         0},
        {"one file found twice is no clash",
         {claimant("a", Q::Excellent, {at(10, 4)}, 40), claimant("a-index", Q::OverwrittenRisk, {at(10, 4)}, 40)},
         {{Q::Excellent, {}}, {Q::OverwrittenRisk, {}}},
         0},
        {"one file found twice and another file on its clusters",
         {claimant("a", Q::Excellent, {at(10, 4)}, 40), claimant("b", Q::Excellent, {at(12, 1)}, 41),
          claimant("a-copy", Q::OverwrittenRisk, {at(10, 4)}, 40)},
         {{Q::OverwrittenRisk, {shared_note(12 * kCluster, "b")}},
          {Q::OverwrittenRisk, {shared_note(12 * kCluster, "a")}},
          {Q::OverwrittenRisk, {shared_note(12 * kCluster, "b")}}},
         2},
        {"an older image of one file, before it grew: same record and path",
         {claimant("a", Q::Excellent, {at(10, 4), at(30, 2)}, 40),
          [] {
              // Built under id a so the path stays \Docs\a.bin, then renamed. It has the same
              // record and path as a but shorter runs, so it joins a by path, not by runs.
              RecoverableFile f = claimant("a", Q::OverwrittenRisk, {at(10, 2)}, 40);
              f.id = "a-log";
              return f;
          }()},
         {{Q::Excellent, {}}, {Q::OverwrittenRisk, {}}},
         0},
        {"a reused record: same number, another file on the old one's clusters",
         {claimant("old", Q::OverwrittenRisk, {at(10, 4)}, 40), claimant("new", Q::Excellent, {at(12, 4)}, 40)},
         {{Q::OverwrittenRisk, {shared_note(12 * kCluster, "new")}},
          {Q::OverwrittenRisk, {shared_note(12 * kCluster, "old")}}},
         1},
        {"same runs under another record clash",
         {claimant("a", Q::Excellent, {at(10, 4)}, 40), claimant("b", Q::Excellent, {at(10, 4)}, 41)},
         {{Q::OverwrittenRisk, {shared_note(10 * kCluster, "b")}}, {Q::OverwrittenRisk, {shared_note(10 * kCluster, "a")}}},
         2},
        {"a partial row keeps its quality and gets the note",
         {claimant("a", Q::Partial, {at(5, 10)}), claimant("b", Q::Excellent, {at(1, 1), at(8, 1)})},
         {{Q::Partial, {shared_note(8 * kCluster, "b")}}, {Q::OverwrittenRisk, {shared_note(8 * kCluster, "a")}}},
         1},
        {"a carved row on a listed file's clusters claims nothing",
         {claimant("a", Q::Excellent, {at(10, 4)}),
          [] {
              // A row from the Signature source is a carved guess, so it is not a claimant even
              // though it lies on a's first two clusters.
              RecoverableFile f = claimant("carved", Q::Partial, {at(10, 2)});
              f.source = DiscoverySource::Signature;
              return f;
          }()},
         {{Q::Excellent, {}}, {Q::Partial, {}}},
         0},
        {"one long file over two that do not meet",
         {claimant("long", Q::Excellent, {at(0, 100)}), claimant("x", Q::Excellent, {at(10, 2)}),
          claimant("y", Q::Excellent, {at(50, 2)}), claimant("far", Q::Excellent, {at(200, 2)})},
         {{Q::OverwrittenRisk, {shared_note(10 * kCluster, "x")}},
          {Q::OverwrittenRisk, {shared_note(10 * kCluster, "long")}},
          {Q::OverwrittenRisk, {shared_note(50 * kCluster, "long")}},
          {Q::Excellent, {}}},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, since the table is const and mark_shared_clusters edits rows in place.
        std::vector<RecoverableFile> rows = c.rows;
        EXPECT_EQ(mark_shared_clusters(rows), c.demoted);
        ASSERT_EQ(rows.size(), c.want.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].id);
            EXPECT_EQ(rows[i].quality, c.want[i].quality);
            EXPECT_EQ(rows[i].notes, c.want[i].notes);
        }
    }
}

// The sweep against every pair compared with every other, with second finds of some files among
// them: the same rows are marked.
TEST(SharedClusters, SweepMarksExactlyTheRowsAPairwiseCheckFinds) {
    // The fixed seed makes every round reproducible.
    std::mt19937_64 rng(37);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::vector<RecoverableFile> rows;
        // Each round has 2 to 13 rows of 1 to 3 runs. Each run starts below cluster 200 and is 1
        // to 20 clusters long, so overlaps are common.
        const size_t count = 2 + rng() % 12;
        for (size_t i = 0; i < count; ++i) {
            std::vector<DataRun> runs;
            const size_t run_count = 1 + rng() % 3;
            for (size_t r = 0; r < run_count; ++r) runs.push_back(at(rng() % 200, 1 + rng() % 20));
            rows.push_back(claimant("r" + std::to_string(i), Q::Excellent, runs, i));
            if (i > 0 && rng() % 4 == 0) {  // a second find of an earlier file
                // The copy takes both the runs and the record number of the earlier row. If that
                // row was itself a copy, these are the original's, so rows with equal records
                // always have equal runs.
                const RecoverableFile& earlier = rows[rng() % i];
                rows.back().data_runs = earlier.data_runs;
                rows.back().record_number = earlier.record_number;
            }
        }
        // Both rows of each overlapping pair go in; the braced insert adds i and j as two separate
        // elements.
        std::set<size_t> expected;
        const auto overlap = [](const DataRun& x, const DataRun& y) {
            // Half-open byte ranges: ranges that only touch do not overlap, which matches the
            // sweep's end > start test.
            return *x.byte_offset < *y.byte_offset + y.byte_len && *y.byte_offset < *x.byte_offset + x.byte_len;
        };
        // Rows of one record are one file found twice (their runs are the same): no clash.
        for (size_t i = 0; i < count; ++i)
            for (size_t j = i + 1; j < count; ++j) {
                if (rows[i].record_number == rows[j].record_number) continue;
                for (const DataRun& x : rows[i].data_runs)
                    for (const DataRun& y : rows[j].data_runs)
                        if (overlap(x, y)) expected.insert({i, j});
            }
        mark_shared_clusters(rows);
        // Every row starts Excellent, so OverwrittenRisk picks out exactly the rows
        // mark_shared_clusters flagged.
        std::set<size_t> marked;
        for (size_t i = 0; i < count; ++i)
            if (rows[i].quality == Q::OverwrittenRisk) marked.insert(i);
        EXPECT_EQ(marked, expected);
    }
}

// What the signature scan is told of the listed rows: the bytes of the intact ones (up to their size)
// and where each one starts.
TEST(ListedFilesOf, IntactBytesAndStartsOfTheClaimingRows) {
    // Neither the carved row nor the live row claims clusters, so neither adds a start or intact
    // bytes.
    RecoverableFile carved = claimant("carved", Q::Excellent, {at(60, 1)});
    carved.source = DiscoverySource::Signature;
    RecoverableFile live = claimant("live", Q::Excellent, {at(70, 1)});
    live.state = FileState::InUse;
    // One run of 8192 bytes, capped at the size of 4196 bytes, so its intact bytes run from
    // 80*kCluster up to 81*kCluster + 100, exclusive.
    RecoverableFile tail = claimant("tail", Q::Excellent, {at(80, 2)});
    tail.size = kCluster + 100;  // the rest of its last cluster is not its own
    // The hole uses up the first kCluster of the size, which leaves kCluster for cluster 90, so
    // that cluster is intact. No start is listed because the first run has no byte offset.
    RecoverableFile sparse_first = claimant("sparse", Q::Excellent, {hole(1), at(90, 1)});
    sparse_first.size = 2 * kCluster;
    // The probes expect the test rows to be 1000 bytes. intact keeps only bytes 0 to 999 of
    // cluster 10, so cluster 20 gets nothing. clash-a and clash-b share cluster 31 and partial is
    // not Excellent, so none of those three is intact, though all three still list a start.
    std::vector<RecoverableFile> rows = {claimant("intact", Q::Excellent, {at(10, 2), at(20, 1)}),
                                         claimant("clash-a", Q::Excellent, {at(30, 2)}),
                                         claimant("clash-b", Q::Excellent, {at(31, 2)}),
                                         claimant("partial", Q::Partial, {at(40, 1)}),
                                         carved,
                                         live,
                                         tail,
                                         sparse_first};
    std::vector<const RecoverableFile*> pointers;
    for (const auto& row : rows) pointers.push_back(&row);
    const ListedFiles listed = listed_files_of(pointers);
    struct Probe {
        uint64_t offset;
        bool intact;
    };
    const Probe probes[] = {{10 * kCluster, true},  {10 * kCluster + 999, true}, {10 * kCluster + 1000, false},
                            {20 * kCluster, false}, {30 * kCluster, false},      {31 * kCluster, false},
                            {40 * kCluster, false}, {60 * kCluster, false},      {70 * kCluster, false},
                            {81 * kCluster + 99, true}, {81 * kCluster + 100, false}, {90 * kCluster, true}};
    // On failure the message prints the probe's cluster.
    for (const Probe& p : probes) EXPECT_EQ(listed.inside_intact(p.offset), p.intact) << p.offset / kCluster;
    EXPECT_TRUE(listed.is_listed_start(10 * kCluster, 1000));
    // A start matches only when the size matches as well.
    EXPECT_FALSE(listed.is_listed_start(10 * kCluster, 999));
    EXPECT_TRUE(listed.is_listed_start(30 * kCluster, 1000));  // every listed row, whatever its rating
    EXPECT_TRUE(listed.is_listed_start(40 * kCluster, 1000));
    EXPECT_FALSE(listed.is_listed_start(60 * kCluster, 1000));  // not the carved row
    EXPECT_FALSE(listed.is_listed_start(70 * kCluster, 1000));  // nor a live file
    EXPECT_FALSE(listed.is_listed_start(90 * kCluster, 2 * kCluster));  // its first byte is a hole
}

}  // namespace
}  // namespace bcx
