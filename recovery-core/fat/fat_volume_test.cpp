// Whole-pass behaviour of the FAT walk on volumes built in memory.
#include <gtest/gtest.h>

#include "fat/fat_results.h"
#include "fat/fat_walk.h"
#include "fat/test_images.h"

namespace bcx {
namespace {

using fat_testing::concat;
using fat_testing::deleted;
using fat_testing::FatImage;
using fat_testing::long_name_entries;
using fat_testing::short_entry;

// Directory-entry attribute bytes: 0x20 is the archive bit of an ordinary file, and 0x10 marks a
// directory.
constexpr uint8_t kFile = 0x20;
constexpr uint8_t kDir = 0x10;

// Paths in row order, so expectations check both which rows appear and the order the walk found
// them in.
std::vector<std::string> paths_of(const std::vector<RecoverableFile>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.path);
    return out;
}

// A directory cluster whose unused slots hold live files, so the walk reads on into the next cluster.
std::vector<uint8_t> full_cluster(const std::vector<uint8_t>& entries) {
    // Pads to 512 bytes with 32-byte live entries, which makes 16 KEEP entries for an empty input.
    // No 0x00 end marker is left in the cluster, so the walk must follow the chain to find
    // anything after it.
    std::vector<uint8_t> out = entries;
    while (out.size() < 512) {
        auto e = short_entry("KEEP    TXT", kFile, 40, 1);
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// The "." and ".." entries that open a subdirectory. Each counts as a short entry against the cap
// but is never queued.
std::vector<uint8_t> dir_header(uint32_t self, uint32_t parent) {
    return concat({short_entry(".          ", kDir, self, 0), short_entry("..         ", kDir, parent, 0)});
}

// Root: a deleted file, a deleted folder (cluster 10, FAT entry cleared) holding a deleted file,
// and a live folder (11 -> 12) whose second cluster holds a deleted file.
FatImage sample_fat16() {
    FatImage img(fat_testing::fat16_layout(5000));
    img.write_root_region(concat({
        short_entry("VOLUME     ", 0x08, 0, 0),
        deleted(concat({long_name_entries(u"holiday photo.jpg", "HOLIDA~1JPG"), short_entry("HOLIDA~1JPG", kFile, 20, 3000)})),
        deleted(concat({long_name_entries(u"Old stuff", "OLDSTU~1   "), short_entry("OLDSTU~1   ", kDir, 10, 0)})),
        concat({long_name_entries(u"Live folder", "LIVEFO~1   "), short_entry("LIVEFO~1   ", kDir, 11, 0)}),
    }));
    // Cluster 10 is not chained, so the deleted folder's contents are found only because the walk
    // reads its first cluster.
    img.write_cluster(10, concat({dir_header(10, 0), deleted(short_entry("INNER   TXT", kFile, 30, 10))}));
    img.write_cluster(11, full_cluster({}));
    img.write_cluster(12, deleted(short_entry("LATE    TXT", kFile, 41, 5)));
    img.chain({11, 12});
    return img;
}

TEST(FatVolume, WalksRootDeletedAndLiveFolders) {
    FatImage img = sample_fat16();
    auto out = scan_fat_volume(img.source(), std::nullopt);
    ASSERT_TRUE(out.ok());
    // Deleted short names show '_' in place of their first byte, so INNER becomes _NNER.TXT. The
    // photo keeps its long name. LATE is found only by reading cluster 12 through the chain 11 ->
    // 12.
    EXPECT_EQ(paths_of(out->rows), (std::vector<std::string>{"\\holiday photo.jpg", "\\Old stuff",
                                                             "\\Old stuff\\_NNER.TXT", "\\Live folder\\_ATE.TXT"}));
    EXPECT_EQ(out->rows[0].id, "fat-20-3000");
    // Directory rows carry no size in their id, unlike the file row above ("fat-20-3000").
    EXPECT_EQ(out->rows[1].id, "fat-dir-10");
    EXPECT_TRUE(out->warnings.empty());
}

TEST(FatVolume, EntryCapLimitsTheWholeWalk) {
    struct Case {
        uint64_t cap;
        size_t rows;
        bool warned;
    };
    // Short entries in order: label, photo, old stuff, live folder, then ".", "..", INNER in \Old stuff.
    // Then 16 in \Live folder's first cluster and LATE in its second: 24 in all.
    const Case cases[] = {{0, 0, true},  {2, 1, true},  {4, 2, true},     {7, 3, true},
                          {23, 3, true}, {24, 4, false}, {1000, 4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cap);
        auto out = scan_fat_volume(sample_fat16().source(), c.cap);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->rows.size(), c.rows);
        EXPECT_EQ(!out->warnings.empty(), c.warned);
        if (c.warned)
            EXPECT_EQ(out->warnings, (std::vector<std::string>{
                                         "FAT deleted directory entry scan stopped at its limit of " +
                                         std::to_string(c.cap) +
                                         " directory entries; removed files in entries and folders past it are not "
                                         "listed"}));
    }
}

TEST(FatVolume, EmptyRootRegionGivesNothing) {
    auto l = fat_testing::fat16_layout(5000);
    // A root region of zero entries means zero bytes to read, so there are no rows and no warning.
    l.root_entries = 0;
    FatImage img(l);
    auto out = scan_fat_volume(img.source(), std::nullopt);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->rows.empty());
    EXPECT_TRUE(out->warnings.empty());
}

TEST(FatVolume, BootSectorErrorsFailThePass) {
    FatImage img(fat_testing::fat16_layout(5000));
    // A boot sector that fails to parse fails the whole pass with an error rather than a warning.
    img.bytes()[13] = 0;  // sectors per cluster
    auto out = scan_fat_volume(img.source(), std::nullopt);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(core_error_display(out.error()), "This file system does not currently support read-only scanning");
}

TEST(FatVolume, UnreadableDirectoryIsSkippedWithAWarning) {
    FatImage img = sample_fat16();
    // Only the 512 bytes of cluster 10 fail to read. The Old stuff row still comes from the root,
    // but its contents are lost, and the Live folder is still walked after the warning.
    const uint64_t bad = img.cluster_offset(10);
    ScanSource src = make_scan_source({}, std::make_shared<FaultyDevice>(img.bytes(),
                                                                         std::vector<FaultyDevice::Range>{{bad, 512}}));
    auto out = scan_fat_volume(src, std::nullopt);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(paths_of(out->rows),
              (std::vector<std::string>{"\\holiday photo.jpg", "\\Old stuff", "\\Live folder\\_ATE.TXT"}));
    EXPECT_EQ(out->warnings, (std::vector<std::string>{"FAT directory \\Old stuff could not be read and was skipped: "
                                                       "I/O error: Input/output error (os error 5)"}));
}

TEST(FatVolume, LoopingAndSharedDirectoryChainsEnd) {
    FatImage img(fat_testing::fat32_layout(70000));
    // Root 2 -> 3 -> 2; a live folder whose chain points back into the root.
    img.chain({2, 3});
    img.set_entry(3, 2);
    img.write_cluster(2, full_cluster(concat({short_entry("LOOP       ", kDir, 3, 0),
                                              deleted(short_entry("A       TXT", kFile, 50, 9))})));
    img.write_cluster(3, deleted(short_entry("B       TXT", kFile, 51, 9)));
    auto out = scan_fat_volume(img.source(), std::nullopt);
    ASSERT_TRUE(out.ok());
    // The folder starts on cluster 3, which the root has already read: it yields nothing new.
    ASSERT_EQ(paths_of(out->rows), (std::vector<std::string>{"\\_.TXT", "\\_.TXT"}));
    EXPECT_EQ(out->rows[0].id, "fat-50-9");
    EXPECT_EQ(out->rows[1].id, "fat-51-9");
}

TEST(FatVolume, TooManyWaitingDirectoriesEndTheWalk) {
    struct Case {
        const char* name;
        uint32_t subfolders;
        // With first_cluster 2, every subfolder points at the root itself. Otherwise 1000 distinct
        // clusters repeat across the subfolders.
        uint32_t first_cluster;  // of the i-th subfolder: this plus i % 1000, or the root's own when 2
        std::vector<std::string> paths;
        bool warned;
    };
    const Case cases[] = {
        {"more than the limit waiting", 25000, 5000, {"\\_ONE.TXT"}, true},
        {"the limit waiting", 20001, 5000, {"\\_ONE.TXT", "\\SUB\\_NSIDE.TXT"}, false},
        {"more than the limit waiting, all read already", 25000, 2, {"\\_ONE.TXT"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FatImage img(fat_testing::fat32_layout(70000));
        std::vector<uint8_t> root = deleted(short_entry("GONE    TXT", kFile, 60000, 77));
        for (uint32_t i = 0; i < c.subfolders; ++i) {
            // In the second case, i % 1000 == 0 puts 21 subfolders on cluster 5000. INSIDE still
            // appears once, because repeats of a cluster already read yield nothing new.
            auto e = short_entry("SUB        ", kDir, c.first_cluster == 2 ? 2 : c.first_cluster + i % 1000, 0);
            root.insert(root.end(), e.begin(), e.end());
        }
        // The root is padded with zeros to whole 512-byte clusters, and one chain covers them from
        // cluster 2. The zero padding ends the root with the 0x00 marker.
        root.resize((root.size() + 511) / 512 * 512, 0);
        std::vector<uint32_t> clusters;
        for (uint32_t i = 0; i < root.size() / 512; ++i) clusters.push_back(2 + i);
        img.chain(clusters);
        img.write_cluster(2, root);
        // Anything read from the subfolders would show up as rows.
        img.write_cluster(5000, deleted(short_entry("INSIDE  TXT", kFile, 61000, 1)));
        auto out = scan_fat_volume(img.source(), std::nullopt);
        ASSERT_TRUE(out.ok());
        // The first case lists only GONE: the walk stops before any subfolder is read. The third
        // case shows that folders pointing at a cluster already read do not push the walk past its
        // limit.
        EXPECT_EQ(paths_of(out->rows), c.paths);
        const std::vector<std::string> warned{"FAT deleted directory entry scan stopped at its limit of 20,001 waiting "
                                              "folders; removed files in folders past it are not listed"};
        EXPECT_EQ(out->warnings, c.warned ? warned : std::vector<std::string>{});
    }
}

TEST(FatVolume, RecycleBinPairsAndRestoresFolders) {
    FatImage img(fat_testing::fat16_layout(5000));
    img.write_root_region(concat({long_name_entries(u"$RECYCLE.BIN", "$RECYC~1BIN"), short_entry("$RECYC~1BIN", kDir, 10, 0)}));
    // The SID-named folder inside $RECYCLE.BIN holds the $I/$R pairs.
    img.write_cluster(10, concat({dir_header(10, 0), long_name_entries(u"S-1-5-21-1-2-3-1001", "S-1-5-~1   "),
                                  short_entry("S-1-5-~1   ", kDir, 11, 0)}));
    const auto info_file = fat_testing::recycle_info_v2(u"C:\\Users\\user\\notes.txt", 3000);
    const auto info_dir = fat_testing::recycle_info_v2(u"D:\\Projects\\Old", 0);
    img.write_cluster(11, concat({dir_header(11, 10),
                                  long_name_entries(u"$IAB12CD.txt", "$IAB12~1TXT"),
                                  short_entry("$IAB12~1TXT", kFile, 20, static_cast<uint32_t>(info_file.size())),
                                  long_name_entries(u"$RAB12CD.txt", "$RAB12~1TXT"), short_entry("$RAB12~1TXT", kFile, 21, 3000),
                                  short_entry("$IXY     ", kFile, 22, static_cast<uint32_t>(info_dir.size())),
                                  short_entry("$RXY     ", kDir, 23, 0),
                                  short_entry("DESKTOP INI", kFile, 24, 100),
                                  deleted(short_entry("$IDEAD  TXT", kFile, 25, 100))}));
    img.write_cluster(20, info_file);
    img.write_cluster(22, info_dir);
    img.write_cluster(23, concat({dir_header(23, 11), short_entry("A       DOC", kFile, 30, 700),
                                  deleted(short_entry("B       DOC", kFile, 31, 800))}));
    img.chain({10});
    img.chain({11});
    img.chain({20});
    img.chain({22});
    img.chain({23});
    auto out = scan_fat_volume(img.source(), std::nullopt);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->rows.size(), 3u);
    const RecoverableFile& notes = out->rows[0];
    EXPECT_EQ(notes.id, "fat-recycle-21-3000");
    EXPECT_EQ(notes.name, "notes.txt");
    EXPECT_EQ(notes.path, "C:\\Users\\user\\notes.txt");
    EXPECT_EQ(notes.extension, "txt");
    // The two notes are the restored-name note and the FAT Recycle Bin note.
    EXPECT_EQ(notes.notes.size(), 2u);
    // Inside the restored folder: the live file under the original path, the deleted one as usual.
    EXPECT_EQ(out->rows[1].id, "fat-recycle-30-700");
    EXPECT_EQ(out->rows[1].path, "D:\\Projects\\Old\\A.DOC");
    // B.DOC is deleted inside the restored folder. It is reported as an ordinary deleted file
    // under its on-disk path, not the restored one.
    EXPECT_EQ(out->rows[2].id, "fat-31-800");
    EXPECT_EQ(out->rows[2].path, "\\$RECYCLE.BIN\\S-1-5-21-1-2-3-1001\\$RXY\\_.DOC");
    EXPECT_TRUE(out->warnings.empty());
}

}  // namespace
}  // namespace bcx
