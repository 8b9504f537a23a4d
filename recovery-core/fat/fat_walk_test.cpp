/*
 * Tests for the FAT directory walk. Each test builds raw 32-byte directory entries with the
 * fat_testing helpers and passes them, with a geometry and a DirectoryWork, to
 * scan_fat_deleted_entries. It then checks the rows left in walk.results and the subdirectories
 * pushed onto walk.queue. Further tests call the row builders (fat_deleted_file_result,
 * exfat_deleted_file_result, fat_recycle_result) directly, to check that a file's run is cut at
 * the volume's or the partition's end. The live-twin tests run scan_fat_volume over a whole image,
 * because matching a deleted entry to a live one needs more than one directory.
 */
#include "fat/fat_walk.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fat/fat_results.h"
#include "fat/test_images.h"

namespace bcx {
namespace {

using fat_testing::concat;
using fat_testing::deleted;
using fat_testing::long_name_entries;
using fat_testing::short_entry;

// FAT attribute bytes for short entries: the archive bit for a plain file, the directory bit, and
// the volume-label bit, which the walk must skip.
constexpr uint8_t kFile = 0x20;
constexpr uint8_t kDir = 0x10;
constexpr uint8_t kLabel = 0x08;

// Builds a fresh FAT16 image only to read its geometry. It suits tests that pass entry bytes
// directly, so no cluster content is ever read.
FatGeometry small_geometry() { return fat_testing::FatImage(fat_testing::fat16_layout(5000)).geometry(); }

// The directory being scanned. Child paths are built from `path`; when `display` is set, rows and
// queued children use it in their reported paths instead, as in the restored-folder test.
DirectoryWork dir_at(std::string path, std::optional<std::string> display = std::nullopt) {
    DirectoryWork w;
    w.path = std::move(path);
    w.display_path = std::move(display);
    return w;
}

// Names in the order the walk added its rows, so the expectations also check that order.
std::vector<std::string> names_of(const std::vector<RecoverableFile>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
}

// On-volume paths of the queued directories, in queue order; display paths are left out.
std::vector<std::string> queued_paths(const DirectoryWalk& walk) {
    std::vector<std::string> out;
    for (const auto& w : walk.queue) out.push_back(w.path);
    return out;
}

// Each case is one directory's bytes and the row names it must give. A deleted 8.3 name shows its
// first byte as '_', and long-name fragments still give the full name after deletion.
TEST(FatDeletedEntries, NamesOfDeletedEntries) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"8.3 only: first byte shown as _", deleted(short_entry("QUARTE~1DOC", kFile, 5, 100)), {"_UARTE~1.DOC"}},
        {"deleted fragments give the long name",
         deleted(concat({long_name_entries(u"Quarterly report.docx", "QUARTE~1DOC"),
                         short_entry("QUARTE~1DOC", kFile, 5, 100)})),
         {"Quarterly report.docx"}},
        {"non-ASCII long name",
         deleted(concat({long_name_entries(u"r\u00e9sum\u00e9 \u6587\u4ef6.txt", "RSUM~1  TXT"),
                         short_entry("RSUM~1  TXT", kFile, 6, 10)})),
         {"r\xC3\xA9sum\xC3\xA9 \xE6\x96\x87\xE4\xBB\xB6.txt"}},
        {"name without extension: no dot", deleted(short_entry("AB         ", kFile, 5, 1)), {"_B"}},
        {"blank long name falls back to the 8.3 name",
         deleted(concat({long_name_entries(u"   ", "X       TXT"), short_entry("X       TXT", kFile, 5, 1)})),
         {"_.TXT"}},
        {"OEM bytes in the 8.3 name become U+FFFD", deleted(short_entry("A\x82" "B     TXT", kFile, 5, 1)),
         {"_\xEF\xBF\xBD" "B.TXT"}},
        {"fragments are used once: the next entry has its own name",
         deleted(concat({long_name_entries(u"first.txt", "FIRST   TXT"), short_entry("FIRST   TXT", kFile, 5, 1),
                         short_entry("SECOND  TXT", kFile, 6, 1)})),
         {"first.txt", "_ECOND.TXT"}},
    };
    // A fresh walk per case, so one case's rows cannot leak into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectoryWalk walk;
        // Not a Recycle Bin folder, so deleted entries become ordinary rows.
        scan_fat_deleted_entries(small_geometry(), dir_at("\\"), false, c.bytes, walk);
        EXPECT_EQ(names_of(walk.results), c.expected);
    }
}

// Live entries: the directory gives no row, but it is queued under the long name, and that name is
// built by ordinal rather than by storage order.
TEST(FatDeletedEntries, LiveFragmentsAreOrderedByOrdinal) {
    // Stored first-fragment first (0x01, then 0x42), against the usual last-first order.
    auto frags = long_name_entries(u"Annual budget 2024 final", "ANNUAL~1   ");
    // The name needs two 32-byte fragments. Moving bytes 32..63 ahead of 0..31 puts ordinal 1
    // first in storage.
    std::vector<uint8_t> swapped(frags.begin() + 32, frags.end());
    swapped.insert(swapped.end(), frags.begin(), frags.begin() + 32);
    // Guards the setup itself: if the helper ever stored the fragments in another order, the swap
    // would prove nothing.
    ASSERT_EQ(swapped[0], 0x01);
    ASSERT_EQ(swapped[32], 0x42);
    DirectoryWalk walk;
    scan_fat_deleted_entries(small_geometry(), dir_at("\\docs"), false,
                             concat({swapped, short_entry("ANNUAL~1   ", kDir, 9, 0)}), walk);
    // Reading in storage order would give the name with its halves swapped; only ordering by
    // ordinal yields this path.
    EXPECT_EQ(queued_paths(walk), (std::vector<std::string>{"\\docs\\Annual budget 2024 final"}));
}

TEST(FatDeletedEntries, FragmentStopsAtNulBeforePadding) {
    // Fragment 1 (stored second) holds "abcdefghijklm", fragment 2 "nopq". A NUL after "ab" in
    // fragment 1 drops the rest of that fragment only.
    auto frags = long_name_entries(u"abcdefghijklmnopq", "ABCDEF~1   ");
    // Fragment 1 starts at byte 32, because the helper stores the highest ordinal first.
    const size_t first = 32;
    // Name characters start at byte 1 of a fragment, two bytes each, so byte 5 is 'c'. The NUL
    // there and the 0xFFFF padding over 'd' drop "cdefghijklm" while the bytes e..m stay in place;
    // result "ab" + "nopq".
    fat_testing::put16(frags, first + 5, 0x0000);
    fat_testing::put16(frags, first + 7, 0xFFFF);
    DirectoryWalk walk;
    scan_fat_deleted_entries(small_geometry(), dir_at("\\"), false,
                             deleted(concat({frags, short_entry("ABCDEF~1   ", kFile, 5, 3)})), walk);
    EXPECT_EQ(names_of(walk.results), (std::vector<std::string>{"abnopq"}));
}

// Which entries give rows and which get queued. File ids read "fat-<first cluster>-<size>" and
// directory ids "fat-dir-<cluster>".
TEST(FatDeletedEntries, WhichEntriesBecomeRows) {
    struct Case {
        const char* name;
        std::string dir;
        std::vector<uint8_t> bytes;
        std::vector<std::string> rows;  // ids
        std::vector<std::string> queued;
    };
    const Case cases[] = {
        {"deleted file", "\\", deleted(short_entry("A       TXT", kFile, 5, 100)), {"fat-5-100"}, {}},
        {"size 0 gives no row", "\\", deleted(short_entry("A       TXT", kFile, 5, 0)), {}, {}},
        {"start 0 gives no row", "\\", deleted(short_entry("A       TXT", kFile, 0, 10)), {}, {}},
        {"start 1 gives no row", "\\", deleted(short_entry("A       TXT", kFile, 1, 10)), {}, {}},
        {"deleted directory is reported and queued", "\\", deleted(short_entry("OLD        ", kDir, 8, 0)),
         {"fat-dir-8"}, {"\\_LD"}},
        {"deleted directory at cluster 0: row, not queued", "\\", deleted(short_entry("OLD        ", kDir, 0, 0)),
         {"fat-dir-0"}, {}},
        {"deleted volume label is skipped", "\\", deleted(short_entry("LABEL      ", kLabel, 5, 10)), {}, {}},
        {"high cluster word counts on FAT16 too", "\\", deleted(short_entry("A       TXT", kFile, 0x10005, 7)),
         {"fat-65541-7"}, {}},
        {"live directory queued, dots ignored", "\\d",
         concat({short_entry(".          ", kDir, 9, 0), short_entry("..         ", kDir, 0, 0),
                 short_entry("SUB        ", kDir, 12, 0), short_entry("EMPTY      ", kDir, 0, 0)}),
         {}, {"\\d\\SUB"}},
        {"live file outside a restored folder: nothing", "\\", short_entry("A       TXT", kFile, 5, 100), {}, {}},
        {"0x00 ends the directory", "\\",
         concat({deleted(short_entry("A       TXT", kFile, 5, 1)), std::vector<uint8_t>(32, 0),
                 deleted(short_entry("B       TXT", kFile, 6, 1)), short_entry("C          ", kDir, 7, 0)}),
         {"fat-5-1"}, {}},
        {"trailing partial entry ignored", "\\",
         concat({deleted(short_entry("A       TXT", kFile, 5, 1)), std::vector<uint8_t>(31, 0xE5)}), {"fat-5-1"}, {}},
        {"deleted $I in the Recycle Bin: no row; deleted $R: ordinary row", "\\$RECYCLE.BIN\\S-1-5-21-1",
         deleted(concat({short_entry("$IABC123TXT", kFile, 5, 100), short_entry("$RABC123TXT", kFile, 6, 200)})),
         {"fat-6-200"}, {}},
        {"_I outside the Recycle Bin is an ordinary file", "\\Data\\$RECYCLE.BIN",
         deleted(short_entry("$IABC123TXT", kFile, 5, 100)), {"fat-5-100"}, {}},
    };
    // Each case runs alone; ids and queue are compared as whole ordered lists.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectoryWalk walk;
        const bool bin = false;  // the walk passes live Recycle Bin entries on; deleted ones are plain
        scan_fat_deleted_entries(small_geometry(), dir_at(c.dir), bin, c.bytes, walk);
        std::vector<std::string> ids;
        for (const auto& r : walk.results) ids.push_back(r.id);
        EXPECT_EQ(ids, c.rows);
        EXPECT_EQ(queued_paths(walk), c.queued);
    }
}

// Checks every field of a deleted file's row and a deleted directory's row, in the order the
// entries appear.
TEST(FatDeletedEntries, RowFields) {
    DirectoryWalk walk;
    const FatGeometry g = small_geometry();
    scan_fat_deleted_entries(g, dir_at("\\docs"), false,
                             concat({deleted(concat({long_name_entries(u"Report.PDF", "REPORT  PDF"),
                                                     short_entry("REPORT  PDF", kFile, 7, 1025)})),
                                     deleted(short_entry("GONE       ", kDir, 9, 0))}),
                             walk);
    ASSERT_EQ(walk.results.size(), 2u);
    const RecoverableFile& f = walk.results[0];
    EXPECT_EQ(f.id, "fat-7-1025");
    EXPECT_EQ(f.name, "Report.PDF");
    EXPECT_EQ(f.path, "\\docs\\Report.PDF");
    EXPECT_EQ(f.extension, "pdf");
    EXPECT_EQ(f.size, 1025u);
    EXPECT_EQ(f.state, FileState::Deleted);
    // A deleted file's row is rated Partial. The deleted directory below is rated Unsupported and
    // has no data runs.
    EXPECT_EQ(f.quality, RecoveryQuality::Partial);
    EXPECT_EQ(f.source, DiscoverySource::FatDirectory);
    EXPECT_EQ(f.record_number, 7u);
    ASSERT_EQ(f.data_runs.size(), 1u);
    // One run from cluster 7, three clusters long, whose byte length is exactly the entry's
    // 1025-byte size.
    EXPECT_EQ(f.data_runs[0], (DataRun{0, 7, 3, g.cluster_offset(7), 1025}));
    EXPECT_EQ(f.notes, (std::vector<std::string>{std::string(kFatDeletedFileNote)}));
    // The walk does not fill parent record, times, raw offset or content kind, so all of them must
    // stay empty.
    EXPECT_FALSE(f.parent_record || f.created_ms || f.modified_ms || f.raw_offset || f.content_kind);

    const RecoverableFile& d = walk.results[1];
    EXPECT_EQ(d.id, "fat-dir-9");
    // "GONE" with its first byte lost to the deletion marker.
    EXPECT_EQ(d.name, "_ONE");
    EXPECT_EQ(d.path, "\\docs\\_ONE");
    EXPECT_EQ(d.extension, std::nullopt);
    EXPECT_EQ(d.quality, RecoveryQuality::Unsupported);
    EXPECT_TRUE(d.data_runs.empty());
    EXPECT_EQ(d.notes, (std::vector<std::string>{std::string(kFatDeletedDirectoryNote)}));
}

// A file written on from near the volume's end wraps to its start (or its size is wrong): on
// FAT12, FAT16 and FAT32 alike, the one run stops at the volume's last cluster and the row says so;
// the row keeps the entry's size and id, and a first cluster past the volume gives no run at all.
TEST(FatDeletedEntries, TheRunStopsAtTheVolumesLastCluster) {
    // Each case below runs on all three FAT types, since the last cluster's number and offset
    // differ between them.
    struct Volume {
        const char* name;
        fat_testing::FatLayout layout;
    };
    const Volume volumes[] = {
        {"FAT12", fat_testing::fat12_layout(2000)},
        {"FAT16", fat_testing::fat16_layout(5000)},
        {"FAT32", fat_testing::fat32_layout(70000)},
    };
    struct Case {
        const char* name;
        uint32_t clusters_before_end;  // the first cluster's distance from the last one; 0: the last
        int64_t size_past_room;        // the size less the bytes to the volume's end
        bool past_the_volume = false;  // the first cluster is the one after the last
    };
    const Case cases[] = {
        {"ends at the last cluster", 3, 0},
        {"ends one byte short of it", 3, -1},
        {"one byte past it", 3, 1},
        {"wrapped: 40 clusters from 16 before the end", 15, 24 * 512},
        {"starts on the last cluster", 0, 4096},
        {"a size no volume holds", 7, 0xFFFFFFFFll - 8 * 512},
        {"starts past the last cluster", 0, 1000, true},
    };
    for (const Volume& v : volumes) {
        const FatGeometry g = fat_testing::FatImage(v.layout).geometry();
        // Data clusters are numbered from 2, so clusters 2..cluster_count+1 exist and this is the
        // last.
        const uint32_t last = g.cluster_count + 1;
        // The byte just past the last cluster; no run may reach beyond it.
        const uint64_t volume_end = *g.cluster_offset(last) + g.cluster_size();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(v.name) + ": " + c.name);
            // Example, "wrapped": start is 15 clusters before the last, so room is 16 clusters.
            // With 512-byte clusters, size is 16*512 + 24*512, i.e. 40 clusters, and held is the
            // 16 clusters that fit.
            const uint32_t start = c.past_the_volume ? last + 1 : last - c.clusters_before_end;
            // A start past the last cluster leaves no room at all, so held is 0 and no run may be
            // made.
            const uint64_t room = c.past_the_volume ? 0 : uint64_t{c.clusters_before_end + 1} * g.cluster_size();
            // The signed add lets a negative size_past_room make the file end short of the
            // volume's end.
            const uint64_t size = static_cast<uint64_t>(static_cast<int64_t>(room) + c.size_past_room);
            const uint64_t held = std::min(size, room);
            DirectoryWalk walk;
            // The entry's size field has 32 bits; the largest case stays within it, so the cast
            // keeps the size intact.
            const auto entry = deleted(short_entry("WRAPPED BIN", kFile, start, static_cast<uint32_t>(size)));
            scan_fat_deleted_entries(g, dir_at("\\"), false, entry, walk);
            ASSERT_EQ(walk.results.size(), 1u);
            // The Recycle Bin row builder must cut runs and add notes exactly as the walk does.
            const RecoverableFile recycled = fat_recycle_result(g, "wrapped.bin", "C:\\wrapped.bin", start, size);
            const RecoverableFile& listed = walk.results[0];
            for (const RecoverableFile* row : {&listed, &recycled}) {
                EXPECT_EQ(row->size, size);
                EXPECT_TRUE(row->id.ends_with("-" + std::to_string(start) + "-" + std::to_string(size)));
                // The note appears only when the size overruns the room, and never more than once.
                const bool past = size > room;
                EXPECT_EQ(std::count(row->notes.begin(), row->notes.end(), past_volume_end_note(size, held)),
                          past ? 1 : 0);
                if (held == 0) {
                    EXPECT_TRUE(row->data_runs.empty());
                    continue;
                }
                ASSERT_EQ(row->data_runs.size(), 1u);
                const DataRun& run = row->data_runs[0];
                // The run's cluster count is held rounded up to whole clusters; its byte length is
                // held, not the entry's size.
                EXPECT_EQ(run, (DataRun{0, start, (held + g.cluster_size() - 1) / g.cluster_size(),
                                        g.cluster_offset(start), held}));
                EXPECT_LE(*run.byte_offset + run.byte_len, volume_end);
                // An overrunning file's run ends exactly at the volume's end, not a cluster early.
                if (past) EXPECT_EQ(*run.byte_offset + run.byte_len, volume_end);
            }
        }
    }
}

// A partition that ends before its file system's last cluster ends the volume: on FAT12, FAT16,
// FAT32 and exFAT the run stops at the last cluster wholly inside the partition, the row keeps its
// size and id and says the partition ended it; a partition that holds the whole file system changes
// nothing.
TEST(FatDeletedEntries, TheRunStopsAtThePartitionsEnd) {
    // A cut-short partition plays the part of the volume's end here. exFAT is included because it
    // has its own row builder.
    struct Volume {
        const char* name;
        FatGeometry fat;
        std::optional<ExFatGeometry> exfat;
    };
    const Volume volumes[] = {
        {"FAT12", fat_testing::FatImage(fat_testing::fat12_layout(2000)).geometry(), std::nullopt},
        {"FAT16", fat_testing::FatImage(fat_testing::fat16_layout(5000)).geometry(), std::nullopt},
        {"FAT32", fat_testing::FatImage(fat_testing::fat32_layout(70000)).geometry(), std::nullopt},
        {"exFAT", FatGeometry{}, fat_testing::ExFatImage({}).geometry()},
    };
    struct Case {
        const char* name;
        uint32_t whole_clusters_inside;  // from the file's first cluster to the partition's end
        uint64_t partial_bytes;          // of the next cluster, the partition's last bytes
        bool partition_holds_all = false;
    };
    const Case cases[] = {
        {"ends on a cluster's end", 5, 0},
        {"ends inside a cluster", 5, 100},
        {"ends inside the first cluster", 0, 511},
        {"ends at the first cluster's start", 0, 0},
        {"holds the whole file system", 0, 0, true},
    };
    // One first cluster for every volume; `first` is its byte offset, in the same coordinates as
    // partition_bytes.
    const uint32_t start = 10;
    for (const Volume& v : volumes) {
        const uint64_t cluster = v.exfat ? v.exfat->cluster_size : v.fat.cluster_size();
        const uint64_t first = *(v.exfat ? v.exfat->cluster_offset(start) : v.fat.cluster_offset(start));
        // Fits in every file system here, but not in any of the short partitions.
        const uint64_t size = 40 * cluster + 7;  // inside the file system
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(v.name) + ": " + c.name);
            // Example, "ends inside a cluster": the partition ends 5 clusters plus 100 bytes past
            // the file's start. The sixth cluster is cut, so only 5 clusters are held.
            const uint64_t partition =
                c.partition_holds_all ? first + 1000 * cluster : first + c.whole_clusters_inside * cluster + c.partial_bytes;
            RecoverableFile row;
            if (v.exfat) {
                ExFatGeometry g = *v.exfat;
                g.partition_bytes = partition;
                row = exfat_deleted_file_result(g, "past.bin", "\\past.bin", start, size, true);
            } else {
                FatGeometry g = v.fat;
                g.partition_bytes = partition;
                row = fat_deleted_file_result(g, "past.bin", "\\past.bin", start, size);
            }
            EXPECT_EQ(row.size, size);
            EXPECT_TRUE(row.id.ends_with("-" + std::to_string(start) + "-" + std::to_string(size))) << row.id;
            // Only whole clusters inside the partition count; the partial cluster's bytes are
            // dropped.
            const uint64_t held = c.partition_holds_all ? size : uint64_t{c.whole_clusters_inside} * cluster;
            // The partition form of the note (third argument true) must appear once when the file
            // is cut, and never when the partition holds it all.
            EXPECT_EQ(std::count(row.notes.begin(), row.notes.end(), past_volume_end_note(size, held, true)),
                      c.partition_holds_all ? 0 : 1);
            // No row may be rated Excellent, except an uncut exFAT row, which in turn must not be
            // rated Partial.
            EXPECT_NE(row.quality, c.partition_holds_all && v.exfat ? RecoveryQuality::Partial
                                                                    : RecoveryQuality::Excellent);
            if (held == 0) {
                EXPECT_TRUE(row.data_runs.empty());
                continue;
            }
            ASSERT_EQ(row.data_runs.size(), 1u);
            // The run keeps to whole clusters and starts at the file's first cluster.
            EXPECT_EQ(row.data_runs[0], (DataRun{0, start, (held + cluster - 1) / cluster, first, held}));
            // No held byte may lie past the partition's end.
            EXPECT_LE(first + held, partition);
        }
    }
}

// 30 deleted files, each a long name plus its short entry. With a cap of 10, the counter would
// reach 10 within about four files if fragments counted. Instead it stops after ten files, and the
// walk is marked cut short.
TEST(FatDeletedEntries, EntryCapCountsShortEntries) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < 30; ++i) {
        // Names repeat after 26 files, but first clusters 5+i keep every id distinct.
        auto e = deleted(concat({long_name_entries(u"file" + std::u16string(1, u'a' + i % 26) + u".bin", "FILE    BIN"),
                                 short_entry("FILE    BIN", kFile, 5 + i, 10)}));
        bytes.insert(bytes.end(), e.begin(), e.end());
    }
    DirectoryWalk walk;
    walk.entry_cap = 10;
    scan_fat_deleted_entries(small_geometry(), dir_at("\\"), false, bytes, walk);
    EXPECT_EQ(walk.results.size(), 10u);
    EXPECT_EQ(walk.entry_counter, 10u);
    EXPECT_TRUE(walk.entries_cut_short);
}

// In a Recycle Bin folder (bin true), live entries are handed back as RecycleEntry values instead
// of becoming rows or queued directories. The dot entries and the label are skipped.
TEST(FatDeletedEntries, RecycleBinFolderCollectsLiveEntries) {
    DirectoryWalk walk;
    auto collected = scan_fat_deleted_entries(
        small_geometry(), dir_at("\\$RECYCLE.BIN\\S-1-5-21-1"), true,
        concat({short_entry(".          ", kDir, 4, 0), short_entry("..         ", kDir, 3, 0),
                long_name_entries(u"$IAB12CD.txt", "$IAB12CDTXT"), short_entry("$IAB12CDTXT", kFile, 10, 544),
                short_entry("$RAB12CDTXT", kFile, 11, 9000), short_entry("$RFOLDER   ", kDir, 12, 0),
                short_entry("LABEL      ", kLabel, 0, 0)}),
        walk);
    EXPECT_TRUE(walk.results.empty());
    EXPECT_TRUE(walk.queue.empty());
    EXPECT_EQ(collected, (std::vector<RecycleEntry>{{"$IAB12CD.txt", 544, 10, false, false},
                                                    {"$RAB12CD.TXT", 9000, 11, false, false},
                                                    {"$RFOLDER", 0, 12, true, false}}));
}

// Inside a restored $R folder, live files become rows under the original location given as the
// display path, and subfolders are queued with that path carried down.
TEST(FatDeletedEntries, RestoredFolderReportsLiveFilesUnderTheOriginalPath) {
    DirectoryWalk walk;
    const FatGeometry g = small_geometry();
    scan_fat_deleted_entries(g, dir_at("\\$RECYCLE.BIN\\S-1\\$RXYZ", "D:\\Projects\\Old"), false,
                             concat({short_entry(".          ", kDir, 4, 0), short_entry("A       DOC", kFile, 20, 5000),
                                     short_entry("EMPTY   TXT", kFile, 21, 0), short_entry("SUB        ", kDir, 22, 0)}),
                             walk);
    // The empty file gives no row, and the subdirectory is queued rather than reported.
    ASSERT_EQ(walk.results.size(), 1u);
    const RecoverableFile& r = walk.results[0];
    // Rows of this kind get a "fat-recycle-" id and a Recycle Bin source, which keeps them apart
    // from deleted-entry rows.
    EXPECT_EQ(r.id, "fat-recycle-20-5000");
    EXPECT_EQ(r.name, "A.DOC");
    EXPECT_EQ(r.path, "D:\\Projects\\Old\\A.DOC");
    EXPECT_EQ(r.source, DiscoverySource::RecycleBin);
    EXPECT_EQ(r.notes, (std::vector<std::string>{std::string(kRecycleBinRestoredNote), std::string(kFatRecycleNote)}));
    ASSERT_EQ(walk.queue.size(), 1u);
    EXPECT_EQ(walk.queue[0].path, "\\$RECYCLE.BIN\\S-1\\$RXYZ\\SUB");
    // The child's display path is the parent's display path plus the child's name, while its
    // on-volume path stays under $RXYZ.
    EXPECT_EQ(walk.queue[0].display_path, "D:\\Projects\\Old\\SUB");
}

// A short entry with its modification time and date (the u32 at 22).
std::vector<uint8_t> stamped(std::vector<uint8_t> entry, uint32_t modified) {
    fat_testing::put32(entry, 22, modified);
    return entry;
}

// Notes that name a live twin, whatever file they name.
size_t twin_notes(const RecoverableFile& row) {
    // The note made with an empty path, cut just before " has this entry's". This leaves a prefix
    // that matches the note for any path.
    const std::string head = live_twin_note("");
    const std::string prefix = head.substr(0, head.find(" has this entry's"));
    return static_cast<size_t>(std::count_if(row.notes.begin(), row.notes.end(),
                                             [&](const std::string& n) { return n.starts_with(prefix); }));
}

// Whole-volume scans: a deleted entry is linked to a live file with the same first cluster, size
// and modification time, and the note names that file's path.
TEST(FatLiveTwins, TheOldEntryNamesTheLiveFileWithItsKey) {
    constexpr uint32_t kTime = 0x58615850;
    struct Case {
        const char* name;
        // In the root, beside the deleted OLD.BIN and OLDER.BIN (cluster 5, 1,500 bytes: moved twice).
        std::vector<uint8_t> live;
        std::vector<uint8_t> recycle_entries;  // in \$RECYCLE.BIN\S-1, when not empty
        std::vector<uint32_t> chain;         // of cluster 5
        std::optional<std::string> live_path;  // named by the note
    };
    // Cluster 5's chain as three clusters in a row, the plain case for a file left where it was
    // written.
    const std::vector<uint32_t> straight{5, 6, 7};
    const Case cases[] = {
        {"same first cluster, size and time", stamped(short_entry("NEW     BIN", kFile, 5, 1500), kTime), {}, straight,
         "\\NEW.BIN"},
        {"another time: a new file in the old one's clusters",
         stamped(short_entry("NEW     BIN", kFile, 5, 1500), kTime + 1), {}, straight, std::nullopt},
        {"another size", stamped(short_entry("NEW     BIN", kFile, 5, 1499), kTime), {}, straight, std::nullopt},
        // The key alone names it; where the clusters lead is no proof either way, so no chain is read.
        {"the live file's clusters are not one run", stamped(short_entry("NEW     BIN", kFile, 5, 1500), kTime), {},
         {5, 9, 10}, "\\NEW.BIN"},
        {"a live directory is not named", stamped(short_entry("NEW        ", kDir, 5, 1500), kTime), {}, straight,
         std::nullopt},
        {"two live twins: the first one met is named",
         concat({stamped(short_entry("NEW     BIN", kFile, 5, 1500), kTime),
                 stamped(short_entry("NEWER   BIN", kFile, 5, 1500), kTime)}),
         {}, straight, "\\NEW.BIN"},
        {"deleted to the Recycle Bin: the live entry is there", {},
         stamped(short_entry("$RAB12CDBIN", kFile, 5, 1500), kTime), straight, "\\$RECYCLE.BIN\\S-1\\$RAB12CD.BIN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new image per case, so no earlier case's chains or clusters remain.
        fat_testing::FatImage img(fat_testing::fat16_layout(5000));
        // Two deleted entries share one key, and each must get its own note naming the twin.
        std::vector<uint8_t> root = deleted(concat({stamped(short_entry("OLD     BIN", kFile, 5, 1500), kTime),
                                                    stamped(short_entry("OLDER   BIN", kFile, 5, 1500), kTime)}));
        root.insert(root.end(), c.live.begin(), c.live.end());
        // Builds \$RECYCLE.BIN\S-1 in clusters 20 and 21, each a one-cluster chain, so the walk
        // reaches the $R entry only through the queue.
        if (!c.recycle_entries.empty()) {
            root = concat({root, short_entry("$RECYCLEBIN", kDir, 20, 0)});
            img.write_cluster(20, short_entry("S-1        ", kDir, 21, 0));
            img.write_cluster(21, c.recycle_entries);
            img.chain({20});
            img.chain({21});
        }
        img.write_root_region(root);
        // The chain of cluster 5 is the case's own; the "not one run" case shows that it does not
        // change the match.
        img.chain(c.chain);
        auto out = scan_fat_volume(img.source(), std::nullopt);
        ASSERT_TRUE(out.ok());
        size_t old_rows = 0;
        for (const auto& r : out->rows) {
            // Only the two deleted entries' rows are checked; the live files' own rows are
            // ignored.
            if (r.name != "_LD.BIN" && r.name != "_LDER.BIN") continue;
            ++old_rows;
            EXPECT_EQ(twin_notes(r), c.live_path ? 1u : 0u);
            // The twin note must be the row's last note.
            if (c.live_path) EXPECT_EQ(r.notes.back(), live_twin_note(*c.live_path));
            // The walk rates by its own rule; clusters in use are the allocation map's to rate.
            EXPECT_EQ(r.quality, RecoveryQuality::Partial);
        }
        // Both deleted entries must be reported whatever the case, so a missed row cannot pass
        // unnoticed.
        EXPECT_EQ(old_rows, 2u);
    }
}

// Pins the full note text, which the prefix in twin_notes depends on.
TEST(FatLiveTwins, NoteTellsAMoveFromANewerFileAndClaimsNoBytes) {
    const std::string note = live_twin_note("\\Archive\\report.bin");
    EXPECT_EQ(note,
              "The live file \\Archive\\report.bin has this entry's first cluster, size and modification time: it may "
              "be this file moved or renamed, or a newer file written over this file's clusters");
}

}  // namespace
}  // namespace bcx
