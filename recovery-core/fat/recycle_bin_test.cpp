/*
 * Checks Recycle Bin recognition, "$I"/"$R" pairing and head reading on small in-memory volumes.
 * The pairing tests use a map-backed reader instead of disk reads, so each "$I" entry's start
 * cluster selects either its bytes or a read error. The head tests fill each cluster with its own
 * number, so a byte's value shows which cluster it came from.
 */
#include "fat/recycle_bin.h"

#include <gtest/gtest.h>

#include <map>

#include "fat/fat_results.h"
#include "fat/test_images.h"

namespace bcx {
namespace {

using fat_testing::recycle_info_v2;

// Serves "$I" contents by start cluster; a missing cluster is a read error.
FileHeadReader heads(std::map<uint32_t, std::vector<uint8_t>> by_cluster) {
    // The map is captured by value, so the reader owns it after the helper returns.
    return [by_cluster = std::move(by_cluster)](const RecycleEntry& e) -> Result<std::vector<uint8_t>, CoreError> {
        auto it = by_cluster.find(e.start_cluster);
        // Errno 5 yields the "os error 5" text that the warnings below expect.
        if (it == by_cluster.end()) return err(CoreError::from_errno(5));
        return it->second;
    };
}

// Field order of RecycleEntry: name, size, start cluster, is_directory, contiguous.
RecycleEntry file(std::string name, uint32_t cluster, uint64_t size = 100) {
    return RecycleEntry{std::move(name), size, cluster, false, false};
}
RecycleEntry folder(std::string name, uint32_t cluster) { return RecycleEntry{std::move(name), 0, cluster, true, false}; }

TEST(RecycleBinPaths, FolderAndInfoEntryRecognition) {
    struct Case {
        const char* path;
        bool folder;
    };
    // Only one or two components under a root-level bin name pass. A third level, a bin below
    // "\Data", the bare root, and a longer name all fail.
    const Case folders[] = {
        {"\\$RECYCLE.BIN", true},         {"\\$Recycle.Bin\\S-1-5-18", true}, {"\\RECYCLER", true},
        {"\\recycler\\S-1-5-21-1", true}, {"\\$RECYCLE.BIN\\S-1\\$RX", false}, {"\\Data\\$RECYCLE.BIN", false},
        {"\\", false},                    {"\\$RECYCLE.BINX", false},
    };
    for (const Case& c : folders) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_recycle_bin_folder(c.path), c.folder);
    }
    EXPECT_TRUE(is_recycle_bin_info_entry("\\$RECYCLE.BIN\\S-1\\deep\\er", "$Iabc.txt"));
    EXPECT_TRUE(is_recycle_bin_info_entry("\\RECYCLER", "$iabc.txt"));
    EXPECT_TRUE(is_recycle_bin_info_entry("\\$RECYCLE.BIN", "_IABC.TXT"));
    // Lower-case "_i" is rejected, although "$i" is accepted.
    EXPECT_FALSE(is_recycle_bin_info_entry("\\$RECYCLE.BIN", "_iabc.txt"));
    // "$" alone lacks the second character that "$I" needs.
    EXPECT_FALSE(is_recycle_bin_info_entry("\\$RECYCLE.BIN", "$"));
    EXPECT_FALSE(is_recycle_bin_info_entry("\\Data\\$RECYCLE.BIN", "$Iabc.txt"));
}

TEST(RecycleBinPairing, PairsByCaseFoldedSuffix) {
    const std::vector<RecycleEntry> entries = {
        file("$iab12cd.txt", 10),
        file("$RAB12CD.TXT", 11, 5678),
        file("$RNOPAIR.BIN", 12, 40),
        folder("$RDIR01", 13),
        file("$IDIR01", 14),
        folder("S-1-5-21-9", 15),
        file("desktop.ini", 16),
        file("$Xweird", 17),
    };
    // Pairs via the folded keys "ab12cd.txt" and "dir01". "$RNOPAIR.BIN" has no "$I", and
    // "$Xweird" has neither an R nor an I.
    auto pairing = pair_recycle_bin_entries(entries, "\\$RECYCLE.BIN\\S-1-5-21-1",
                                            heads({{10, recycle_info_v2(u"C:\\Users\\user\\notes.txt", 5678)},
                                                   {14, recycle_info_v2(u"D:\\Projects\\Old", 0)}}));
    ASSERT_EQ(pairing.files.size(), 2u);
    // Files keep the order of `entries`. "$RAB12CD.TXT" takes its name and original path from the
    // info of "$iab12cd.txt".
    EXPECT_EQ(pairing.files[0], (RestoredFile{"notes.txt", "C:\\Users\\user\\notes.txt", 5678, 11, false}));
    // Unpaired, the entry keeps its own name, and its original path is its path inside the bin.
    EXPECT_EQ(pairing.files[1],
              (RestoredFile{"$RNOPAIR.BIN", "\\$RECYCLE.BIN\\S-1-5-21-1\\$RNOPAIR.BIN", 40, 12, false}));
    ASSERT_EQ(pairing.folders.size(), 1u);
    EXPECT_EQ(pairing.folders[0].bin_path, "\\$RECYCLE.BIN\\S-1-5-21-1\\$RDIR01");
    EXPECT_EQ(pairing.folders[0].original_path, "D:\\Projects\\Old");
    ASSERT_EQ(pairing.subfolders.size(), 1u);
    // A directory without a "$" prefix becomes a subfolder. "desktop.ini" and "$Xweird" leave no
    // trace.
    EXPECT_EQ(pairing.subfolders[0].path, "\\$RECYCLE.BIN\\S-1-5-21-1\\S-1-5-21-9");
    EXPECT_TRUE(pairing.warnings.empty());
}

TEST(RecycleBinPairing, LaterInfoWinsAndUnreadableInfoIsReported) {
    const std::vector<RecycleEntry> entries = {
        file("$IK1.txt", 10), file("$ik1.TXT", 11), file("$RK1.txt", 12), file("$IK2.txt", 13), file("$RK2.txt", 14),
        file("$IK3.txt", 15), file("$RK3.txt", 16),
    };
    // K1 has two infos differing in case. K2's info cluster 13 is missing from the map, so its
    // read fails. K3's info is ten zero bytes, which don't parse.
    auto pairing = pair_recycle_bin_entries(entries, "\\$RECYCLE.BIN",
                                            heads({{10, recycle_info_v2(u"C:\\first.txt", 1)},
                                                   {11, recycle_info_v2(u"C:\\second.txt", 1)},
                                                   {15, std::vector<uint8_t>(10, 0)}}));
    ASSERT_EQ(pairing.files.size(), 3u);
    // Cluster 11 comes later in `entries`, so "second.txt" wins over "first.txt".
    EXPECT_EQ(pairing.files[0].original_path, "C:\\second.txt");
    EXPECT_EQ(pairing.files[1].original_path, "\\$RECYCLE.BIN\\$RK2.txt");  // its "$I" could not be read
    EXPECT_EQ(pairing.files[2].original_path, "\\$RECYCLE.BIN\\$RK3.txt");  // its "$I" is not a "$I" file
    // Only the failed read of K2 warns. K3's parse failure is silent, and its path is joined under
    // the folder.
    EXPECT_EQ(pairing.warnings, (std::vector<std::string>{
                                    "Recycle Bin file \\$RECYCLE.BIN\\$IK2.txt could not be read: I/O error: "
                                    "Input/output error (os error 5)"}));
}

TEST(RecycleBinPairing, InfoFilesNeedACluster) {
    // A "$I" entry without data (cluster 0) is never read.
    int reads = 0;
    FileHeadReader counting = [&reads](const RecycleEntry&) -> Result<std::vector<uint8_t>, CoreError> {
        ++reads;
        return std::vector<uint8_t>{};
    };
    // "$IA.txt" has cluster 0, "$IB" is a directory, and "$I" is too short, so none reaches the
    // reader.
    auto pairing = pair_recycle_bin_entries({file("$IA.txt", 0), folder("$IB", 5), file("$I", 6)}, "\\RECYCLER",
                                            counting);
    EXPECT_EQ(reads, 0);
    // "$I" is too short to carry a key: as a file it gives nothing.
    EXPECT_TRUE(pairing.files.empty());
}

TEST(RecycleBinRecords, FatAndExFatForms) {
    const FatGeometry fat = fat_testing::FatImage(fat_testing::fat16_layout(5000)).geometry();
    const ExFatGeometry exfat = fat_testing::ExFatImage({}).geometry();

    RecoverableFile f = fat_recycle_result(fat, "notes.txt", "C:\\Users\\user\\notes.txt", 1234, 5678);
    EXPECT_EQ(f.id, "fat-recycle-1234-5678");
    EXPECT_EQ(f.extension, "txt");
    EXPECT_EQ(f.quality, RecoveryQuality::Partial);
    EXPECT_EQ(f.source, DiscoverySource::RecycleBin);
    // Twelve clusters: 5,678 bytes rounded up to whole 512-byte clusters.
    EXPECT_EQ(f.data_runs, (std::vector<DataRun>{{0, 1234, 12, fat.cluster_offset(1234), 5678}}));
    EXPECT_EQ(f.notes, (std::vector<std::string>{std::string(kRecycleBinRestoredNote), std::string(kFatRecycleNote)}));

    RecoverableFile e = exfat_recycle_result(exfat, "a.doc", "D:\\a.doc", 7, 4097, true);
    EXPECT_EQ(e.id, "exfat-recycle-7-4097");
    EXPECT_EQ(e.quality, RecoveryQuality::Excellent);
    // Two clusters: 4,097 bytes need a second 4,096-byte cluster.
    EXPECT_EQ(e.data_runs, (std::vector<DataRun>{{0, 7, 2, exfat.cluster_offset(7), 4097}}));
    EXPECT_EQ(e.notes.back(), kExFatRecycleContiguousNote);
    EXPECT_EQ(exfat_recycle_result(exfat, "a", "D:\\a", 7, 1, false).notes.back(), kExFatRecycleFragmentedNote);

    RecoverableFile one = exfat_deleted_file_result(exfat, "x.bin", "\\x.bin", 9, 1, true);
    // A single byte still occupies one whole cluster.
    EXPECT_EQ(one.data_runs[0].clusters, 1u);
    EXPECT_EQ(one.data_runs[0].byte_len, 1u);
}

TEST(FileHeads, FatHeadIsCutToSizeAndBudget) {
    fat_testing::FatImage img(fat_testing::fat16_layout(5000));
    for (uint32_t n = 2; n < 400; ++n) img.fill_cluster(n, static_cast<uint8_t>(n));
    std::vector<uint32_t> chain;
    // The chain runs from cluster 10 in order, so byte k comes from cluster 10 + k / 512.
    for (uint32_t n = 10; n < 300; ++n) chain.push_back(n);  // 290 clusters: 148,480 bytes
    img.chain(chain);
    auto small = read_fat_file_head(img.source(), img.geometry(), file("$I", 10, 600));
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(small->size(), 600u);
    // Byte 599 lies in the second cluster of the chain (bytes 512 to 1023), which is cluster 11.
    EXPECT_EQ((*small)[599], 11);
    auto big = read_fat_file_head(img.source(), img.geometry(), file("$I", 10, 1u << 30));
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->size(), 65536u);
    // The budget is 65,536 bytes, or 128 clusters, so the last byte comes from cluster 10 + 127.
    EXPECT_EQ(big->back(), 10 + 127);
}

TEST(FileHeads, ExFatHeadReadsContiguousOrByChain) {
    fat_testing::ExFatImage img({});
    for (uint32_t n = 2; n <= 65; ++n) img.write_cluster(n, std::vector<uint8_t>(4096, static_cast<uint8_t>(n)));
    img.chain({20, 30});
    RecycleEntry contiguous{"$I", 5000, 20, false, true};
    auto c = read_exfat_file_head(img.source(), img.geometry(), contiguous);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->size(), 5000u);
    // The contiguous read ignores the chain 20→30 and runs on into cluster 21.
    EXPECT_EQ((*c)[4096], 21);
    RecycleEntry chained{"$I", 5000, 20, false, false};
    auto h = read_exfat_file_head(img.source(), img.geometry(), chained);
    ASSERT_TRUE(h.ok());
    // The chained read follows the FAT from 20 to 30.
    EXPECT_EQ((*h)[4096], 30);
    RecycleEntry beyond{"$I", 5000, 200, false, true};
    // In the contiguous branch, only the read itself can fail, so cluster 200 got an offset and
    // the read at it failed.
    EXPECT_FALSE(read_exfat_file_head(img.source(), img.geometry(), beyond).ok());
}

}  // namespace
}  // namespace bcx
