/*
 * Tests the exFAT entry decoder and the whole exFAT pass on synthetic images built with the
 * fat_testing helpers. The decoder tests give concatenated entry sets to
 * scan_exfat_deleted_entries with a fresh DirectoryWalk, then check its rows, queued paths and
 * entry counter. The volume tests build one image with a deleted file, a NoFatChain folder whose
 * FAT entry is stale, and a Recycle Bin. They run scan_exfat_volume on that image with and without
 * an entry cap and check the rows, their order and the warnings. A last test corrupts the boot
 * sector and expects the pass to fail.
 */
#include "fat/exfat_walk.h"

#include <gtest/gtest.h>

#include "fat/fat_results.h"
#include "fat/test_images.h"

namespace bcx {
namespace {

using fat_testing::concat;
using fat_testing::exfat_entry_set;
using fat_testing::ExFatImage;
using fat_testing::ExFatSet;

// Type 0x81 is not a file type, so the scanner steps over this entry without counting it.
std::vector<uint8_t> bitmap_entry(uint32_t cluster, uint64_t length) {
    std::vector<uint8_t> e(32, 0);
    e[0] = 0x81;
    fat_testing::put32(e, 20, cluster);
    fat_testing::put64(e, 24, length);
    return e;
}
// Byte 1 is 2, which would be read as a secondary count if the entry were taken for a file entry.
// The scanner instead steps over it by exactly one entry.
std::vector<uint8_t> label_entry() {
    std::vector<uint8_t> e(32, 0);
    e[0] = 0x83;
    e[1] = 2;
    fat_testing::put16(e, 2, 'V');
    fat_testing::put16(e, 4, 'L');
    return e;
}

// Has no display path, so live files in this directory give no rows.
DirectoryWork root_dir() {
    DirectoryWork w;
    w.path = "\\";
    w.start_cluster = 2;
    return w;
}

std::vector<std::string> ids_of(const std::vector<RecoverableFile>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

// A 10000-byte file takes 3 clusters of 4096 bytes, which gives the run {0, 10, 3, offset, 10000}.
// The second set is identical except that it lacks NoFatChain, and it becomes Partial with the
// fragmented note.
TEST(ExFatDeletedEntries, ContiguousAndFragmentedFiles) {
    const ExFatGeometry g = ExFatImage({}).geometry();
    DirectoryWalk walk;
    scan_exfat_deleted_entries(g, root_dir(), false,
                               concat({exfat_entry_set({u"report.pdf", 10, 10000, 0, false, true, true}),
                                       exfat_entry_set({u"frag.bin", 20, 10000, 0, false, false, true})}),
                               walk);
    ASSERT_EQ(walk.results.size(), 2u);
    const RecoverableFile& c = walk.results[0];
    EXPECT_EQ(c.id, "exfat-10-10000");
    EXPECT_EQ(c.name, "report.pdf");
    EXPECT_EQ(c.path, "\\report.pdf");
    EXPECT_EQ(c.extension, "pdf");
    EXPECT_EQ(c.quality, RecoveryQuality::Excellent);
    EXPECT_EQ(c.source, DiscoverySource::ExFatDirectory);
    // The record number is the start cluster.
    EXPECT_EQ(c.record_number, 10u);
    EXPECT_EQ(c.data_runs, (std::vector<DataRun>{{0, 10, 3, g.cluster_offset(10), 10000}}));
    EXPECT_EQ(c.notes, (std::vector<std::string>{std::string(kExFatContiguousFileNote)}));
    const RecoverableFile& f = walk.results[1];
    EXPECT_EQ(f.quality, RecoveryQuality::Partial);
    EXPECT_EQ(f.notes, (std::vector<std::string>{std::string(kExFatFragmentedFileNote)}));
}

// Each case checks the row ids, the queued paths and how many file sets were counted.
TEST(ExFatDeletedEntries, SetsAndTheirEdges) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<std::string> ids;
        std::vector<std::string> queued;
        uint64_t counted;
    };
    auto truncated_set = exfat_entry_set({u"runs-past-the-end.txt", 30, 10, 0, false, false, true});
    // The primary still claims its name entries, so last >= count and the set ends the directory.
    truncated_set.resize(64);  // primary and stream only; the name entries are missing
    // In the 0x00 case the end marker comes before the set, so nothing is counted. In the
    // truncated case the set is counted before the bounds check fails.
    const Case cases[] = {
        {"valid length above data length is the size",
         exfat_entry_set({u"a.txt", 9, 100, 5000, false, false, true}), {"exfat-9-5000"}, {}, 1},
        {"size 0 gives no row", exfat_entry_set({u"z.txt", 9, 0, 0, false, false, true}), {}, {}, 1},
        {"start cluster 1 gives no row, even for a directory",
         exfat_entry_set({u"dir", 1, 4096, 0, true, false, true}), {}, {}, 1},
        {"empty name gives no row", exfat_entry_set({u"", 9, 100, 0, false, false, true}), {}, {}, 1},
        {"deleted directory is reported and queued", exfat_entry_set({u"Old", 14, 4096, 0, true, false, true}),
         {"exfat-dir-14"}, {"\\Old"}, 1},
        {"live directory is queued", exfat_entry_set({u"Live", 15, 4096, 0, true, false, false}), {}, {"\\Live"}, 1},
        {"live file outside a restored folder: nothing", exfat_entry_set({u"l.txt", 9, 100, 0, false, false, false}),
         {}, {}, 1},
        {"bitmap and label entries are passed over, uncounted",
         concat({bitmap_entry(3, 8), label_entry(), exfat_entry_set({u"b.txt", 9, 1, 0, false, false, true})}),
         {"exfat-9-1"}, {}, 1},
        {"a set running past the end ends the directory",
         concat({truncated_set}), {}, {}, 1},
        {"0x00 ends the directory",
         concat({std::vector<uint8_t>(32, 0), exfat_entry_set({u"b.txt", 9, 1, 0, false, false, true})}), {}, {}, 0},
    };
    // A fresh walk for each case keeps the counter and queue from carrying over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectoryWalk walk;
        scan_exfat_deleted_entries(ExFatImage({}).geometry(), root_dir(), false, c.bytes, walk);
        EXPECT_EQ(ids_of(walk.results), c.ids);
        std::vector<std::string> queued;
        for (const auto& w : walk.queue) queued.push_back(w.path);
        EXPECT_EQ(queued, c.queued);
        EXPECT_EQ(walk.entry_counter, c.counted);
    }
}

TEST(ExFatDeletedEntries, NameSpansEntriesAndStopsAtNul) {
    // 15 + 3 units; a NUL as the second unit of the second name entry drops what follows it.
    auto set = exfat_entry_set({u"abcdefghijklmnoXYZ", 12, 5, 0, false, false, true});
    // The sets are laid out as primary at 0, stream at 32, name entries at 64 and 96. Offset 96 +
    // 4 is the second unit of the second name entry ('Y'), so only 'X' survives from that entry.
    fat_testing::put16(set, 96 + 2 + 2, 0);
    DirectoryWalk walk;
    scan_exfat_deleted_entries(ExFatImage({}).geometry(), root_dir(), false, set, walk);
    ASSERT_EQ(walk.results.size(), 1u);
    EXPECT_EQ(walk.results[0].name, "abcdefghijklmnoX");
}

TEST(ExFatDeletedEntries, SetPastTheEndHidesLaterEntries) {
    auto live_then_bad = concat({exfat_entry_set({u"early.txt", 9, 1, 0, false, false, true}),
                                 exfat_entry_set({u"late.txt", 10, 1, 0, false, false, true})});
    // The first set is primary, stream and one name entry, so the second primary is at 32 * 3. Its
    // secondary count of 200 runs past the end and stops the scan.
    live_then_bad[32 * 3 + 1] = 200;  // the second set claims 200 secondaries
    DirectoryWalk walk;
    scan_exfat_deleted_entries(ExFatImage({}).geometry(), root_dir(), false, live_then_bad, walk);
    EXPECT_EQ(ids_of(walk.results), (std::vector<std::string>{"exfat-9-1"}));
}

// Root (cluster 2): bitmap, label, a deleted file, a live NoFatChain folder of two clusters, and
// the Recycle Bin.
ExFatImage recycle_bin_and_no_fat_chain_volume() {
    ExFatImage img({});
    // The root is a one-cluster chain, so it is read through the FAT.
    img.chain({2});
    img.write_cluster(2, concat({bitmap_entry(3, 8), label_entry(),
                                 exfat_entry_set({u"gone.txt", 40, 5000, 0, false, true, true}),
                                 exfat_entry_set({u"Big folder", 10, 8192, 0, true, true, false}),
                                 exfat_entry_set({u"$RECYCLE.BIN", 20, 4096, 0, true, false, false})}));
    // Cluster 10's FAT entry is stale and must not be followed; the folder continues in cluster 11.
    img.set_entry(10, 50);
    // The first cluster is full: benign entries (type 0xA0) pad it so the walk goes on to the next.
    std::vector<uint8_t> full(4096, 0);
    // 0xA0 is neither an end marker nor a file type. The padding is stepped over uncounted, and a
    // zero entry in cluster 10 would have ended the folder before cluster 11.
    for (size_t off = 0; off < full.size(); off += 32) full[off] = 0xA0;
    const auto first = exfat_entry_set({u"first.txt", 41, 10, 0, false, true, true});
    std::copy(first.begin(), first.end(), full.begin());
    img.write_cluster(10, full);
    img.write_cluster(11, exfat_entry_set({u"second.txt", 42, 20, 0, false, false, true}));
    img.write_cluster(50, exfat_entry_set({u"stale.txt", 43, 30, 0, false, false, true}));
    img.chain({20});
    img.write_cluster(20, exfat_entry_set({u"S-1-5-21-1", 21, 4096, 0, true, true, false}));
    const auto info = fat_testing::recycle_info_v2(u"C:\\Users\\user\\notes.txt", 3000);
    img.write_cluster(21, concat({exfat_entry_set({u"$IAB12CD.txt", 22, info.size(), 0, false, true, false}),
                                  exfat_entry_set({u"$RAB12CD.txt", 23, 3000, 0, false, true, false}),
                                  exfat_entry_set({u"$Idead.txt", 24, 100, 0, false, true, true})}));
    img.write_cluster(22, info);
    return img;
}

TEST(ExFatVolume, WalksRecycleBinAndNoFatChainDirectories) {
    ExFatImage img = recycle_bin_and_no_fat_chain_volume();
    auto out = scan_exfat_volume(img.source(), std::nullopt);
    ASSERT_TRUE(out.ok());
    // Root rows come first, then Big folder's two files, and the paired bin file comes last.
    ASSERT_EQ(ids_of(out->rows), (std::vector<std::string>{"exfat-40-5000", "exfat-41-10", "exfat-42-20",
                                                            "exfat-recycle-23-3000"}));
    EXPECT_EQ(out->rows[1].path, "\\Big folder\\first.txt");
    EXPECT_EQ(out->rows[2].path, "\\Big folder\\second.txt");
    const RecoverableFile& r = out->rows[3];
    EXPECT_EQ(r.name, "notes.txt");
    EXPECT_EQ(r.path, "C:\\Users\\user\\notes.txt");
    EXPECT_EQ(r.quality, RecoveryQuality::Excellent);
    // The restored note is followed by the contiguous note, because the $R set has NoFatChain.
    EXPECT_EQ(r.notes, (std::vector<std::string>{std::string(kRecycleBinRestoredNote),
                                                 std::string(kExFatRecycleContiguousNote)}));
    // With no cap given, nine sets stay under the default limit and no warning is raised.
    EXPECT_TRUE(out->warnings.empty());
}

TEST(ExFatVolume, EntryCapIsWarnedOfOnlyWhenItLeftEntriesUnread) {
    struct Case {
        uint64_t cap;
        std::vector<std::string> ids;
        bool warned;
    };
    // File entry sets in the order counted: gone.txt, Big folder, $RECYCLE.BIN in the root; first.txt
    // and second.txt in Big folder; S-1-5-21-1 in the bin; its $I, $R and $Idead.txt.
    const Case cases[] = {
        {3, {"exfat-40-5000"}, true},
        {4, {"exfat-40-5000", "exfat-41-10"}, true},
        {5, {"exfat-40-5000", "exfat-41-10", "exfat-42-20"}, true},
        {8, {"exfat-40-5000", "exfat-41-10", "exfat-42-20", "exfat-recycle-23-3000"}, true},
        {9, {"exfat-40-5000", "exfat-41-10", "exfat-42-20", "exfat-recycle-23-3000"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cap);
        auto out = scan_exfat_volume(recycle_bin_and_no_fat_chain_volume().source(), c.cap);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(ids_of(out->rows), c.ids);
        // The warning text embeds the cap.
        const std::vector<std::string> warned{"exFAT deleted directory entry scan stopped at its limit of " +
                                              std::to_string(c.cap) +
                                              " directory entries; removed files in entries and folders past it "
                                              "are not listed"};
        EXPECT_EQ(out->warnings, c.warned ? warned : std::vector<std::string>{});
    }
}

TEST(ExFatVolume, BadBootSectorFailsThePass) {
    ExFatImage img({});
    // Overwrites one boot-sector byte so the boot sector no longer parses.
    img.bytes()[108] = 20;
    auto out = scan_exfat_volume(img.source(), std::nullopt);
    ASSERT_FALSE(out.ok());
    // A boot sector that fails to parse comes back as an error of this kind, not as empty output.
    EXPECT_EQ(out.error().kind, CoreErrorKind::ReadOnlyScanUnsupported);
}

}  // namespace
}  // namespace bcx
