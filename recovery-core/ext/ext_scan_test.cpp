// The ext pass on volumes built in memory: leftover entries in record slack and in the journal's
// older copies of directory blocks, the four result kinds, the walk's limits and skipped units.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "ext/block_map.h"
#include "ext/ext_scan.h"
#include "ext/journal_copies.h"
#include "ext/test_image.h"
#include "records/size_bounds.h"

namespace bcx {
namespace {

using namespace ext_testing;

constexpr uint8_t kTypeFile = 1, kTypeDir = 2, kTypeLink = 7;

const RecoverableFile* row_at(const std::vector<RecoverableFile>& rows, std::string_view path) {
    for (const auto& r : rows)
        if (r.path == path) return &r;
    return nullptr;
}

// Root (inode 2) in block 20: ".", "..", then one live entry whose record covers the rest of the
// block; `slack` is written right behind that entry's own bytes.
struct Volume {
    Image img;
    size_t slack_at = 0;

    explicit Volume(uint32_t root_blocks_word = 20) {
        img.inode(2, kDirMode, 1024, 3, {root_blocks_word});
        size_t at = img.record(20, 0, 2, 12, ".", kTypeDir);
        at = img.record(20, at, 2, 12, "..", kTypeDir);
        img.inode(11, kFileMode, 10, 1, {299});
        img.record(20, at, 11, static_cast<uint16_t>(1024 - at), "live.txt", kTypeFile);
        slack_at = img.block_at(20) + at + 16;
    }
    // Appends a leftover entry to the slack.
    void leftover(uint32_t inode, std::string_view name, uint8_t type = kTypeFile) {
        const uint16_t len = static_cast<uint16_t>(8 + (name.size() + 3) / 4 * 4);
        Image::record(img.bytes, slack_at, inode, len, name, type);
        slack_at += len;
    }
    Result<ExtPassOutput, CoreError> scan(std::optional<uint64_t> limit = std::nullopt) const {
        return ext_scan_volume(img.source(), limit);
    }
};

TEST(ExtScan, EachKindOfLeftoverEntry) {
    Volume v;
    v.img.inode(12, kFileMode, 3000, 0, {300, 301, 302});
    v.leftover(12, "Report.PDF");
    v.img.inode(13, kFileMode, 5000, 0);
    v.leftover(13, "nomap.bin");
    v.img.inode(14, kLinkMode, 10, 1, {305});
    v.leftover(14, "link", kTypeLink);
    v.img.inode(15, kFileMode, 0, 1);
    v.leftover(15, "empty");
    v.img.inode(16, kFileMode, 0, 0);
    v.leftover(16, "zeroed");
    v.leftover(12, "..");
    v.img.inode(17, kDirMode, 1024, 0, {40});
    v.leftover(17, "olddir", kTypeDir);
    // Inside the deleted folder: "." and "..", then a record with inode 0 over a removed entry.
    size_t at = v.img.record(40, 0, 17, 12, ".", kTypeDir);
    at = v.img.record(40, at, 2, 12, "..", kTypeDir);
    v.img.record(40, at, 0, static_cast<uint16_t>(1024 - at), "", 0);
    Image::record(v.img.bytes, v.img.block_at(40) + at + 8, 18, 20, "inner.txt", kTypeFile);
    v.img.inode(18, kFileMode, 100, 0, {310});

    auto out = v.scan();
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->warnings.empty());
    ASSERT_EQ(out->rows.size(), 4u);

    const RecoverableFile* residue = row_at(out->rows, "\\Report.PDF");
    ASSERT_NE(residue, nullptr);
    EXPECT_EQ(residue->id, "ext-12-3000");
    EXPECT_EQ(residue->name, "Report.PDF");
    EXPECT_EQ(residue->extension, "pdf");
    EXPECT_EQ(residue->size, 3000u);
    EXPECT_EQ(residue->quality, RecoveryQuality::Partial);
    EXPECT_EQ(residue->state, FileState::Deleted);
    EXPECT_EQ(residue->source, DiscoverySource::ExtDirectory);
    EXPECT_EQ(residue->record_number, 12u);
    ASSERT_EQ(residue->data_runs.size(), 1u);
    EXPECT_EQ(residue->data_runs[0].lcn, 300u);
    EXPECT_EQ(residue->data_runs[0].byte_len, 3000u);
    EXPECT_EQ(residue->notes, std::vector<std::string>{
                                  "ext deleted directory entry/inode residue; link_count=0; reused blocks can corrupt "
                                  "recovered files"});

    const RecoverableFile* nomap = row_at(out->rows, "\\nomap.bin");
    ASSERT_NE(nomap, nullptr);
    EXPECT_EQ(nomap->id, "ext-unsupported-13");
    EXPECT_EQ(nomap->size, 5000u);
    EXPECT_EQ(nomap->quality, RecoveryQuality::Unsupported);
    EXPECT_TRUE(nomap->data_runs.empty());
    EXPECT_EQ(nomap->notes, std::vector<std::string>{std::string(kExtNoMapNote)});

    const RecoverableFile* dir = row_at(out->rows, "\\olddir");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->id, "ext-dir-17");
    EXPECT_EQ(dir->size, 0u);
    EXPECT_FALSE(dir->extension.has_value());
    EXPECT_EQ(dir->quality, RecoveryQuality::Unsupported);
    EXPECT_EQ(dir->notes, std::vector<std::string>{std::string(kExtDirectoryNote)});

    const RecoverableFile* inner = row_at(out->rows, "\\olddir\\inner.txt");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->id, "ext-18-100");
}

// Sizes held to the largest file the map kind can address (1 KiB blocks: a block map a little over
// 16 GiB, extents 4 TiB); a row with no map to hold its size to is held to the larger of the two.
TEST(ExtScan, ASizeNoExtFileCanHaveIsNotBelieved) {
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        uint32_t flags;
        uint64_t size;
        uint64_t shown;
        bool noted;
    };
    const uint64_t k2e40 = uint64_t{1} << 40, k2e62 = uint64_t{1} << 62;
    for (const Case& c : {Case{"block map, size past its reach", {300}, 0, k2e40, 1024, true},
                          Case{"extents, size within their reach", Image::extent_root({{300, 1}}), kExtExtentsFlag,
                           k2e40, k2e40, false},
                          Case{"extents, size past their reach", Image::extent_root({{300, 1}}), kExtExtentsFlag,
                           k2e62, 1024, true},
                          Case{"no map, a size some map holds", {}, 0, k2e40, k2e40, false},
                          Case{"no map, a size no map holds", {}, 0, k2e62, 0, true}}) {
        SCOPED_TRACE(c.name);
        Volume v;
        v.img.inode(12, kFileMode, static_cast<uint32_t>(c.size), 0, c.words, c.flags);
        put32(v.img.bytes, v.img.inode_at(12) + 0x6C, static_cast<uint32_t>(c.size >> 32));
        v.leftover(12, "file.bin");
        auto out = v.scan();
        ASSERT_TRUE(out.ok());
        const RecoverableFile* row = row_at(out->rows, "\\file.bin");
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->size, c.shown);
        const std::string note = impossible_size_note(c.size, c.shown);
        EXPECT_EQ(std::count(row->notes.begin(), row->notes.end(), note), c.noted ? 1 : 0);
        if (!c.words.empty()) EXPECT_EQ(row->id, "ext-12-" + std::to_string(c.shown));
    }
}

// A removed file whose map names a block past the volume's end (the file system's, or its
// partition's when that ends first) before any inside is listed with its size and id, without runs
// and with the note; one whose first block is inside keeps the runs before the block outside.
TEST(ExtScan, AFileWhoseMapReachesPastTheVolumeIsListed) {
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        uint32_t flags;
        std::optional<uint64_t> partition;  // the listed partition's bytes; the image holds 512 KiB
        std::vector<uint64_t> run_blocks;   // the first block of each run kept
        uint64_t cut_at;                    // the file block where the runs stop
    };
    constexpr uint64_t kSize = 3000;
    for (const Case& c : {Case{"extent past the file system", Image::extent_root({{600, 2}, {300, 1}}), kExtExtentsFlag,
                               std::nullopt, {}, 0},
                          Case{"pointer past the file system", {600, 300}, 0, std::nullopt, {}, 0},
                          Case{"extent past a partition of 256 KiB", Image::extent_root({{300, 3}}), kExtExtentsFlag,
                               256 * 1024, {}, 0},
                          Case{"second extent past the partition", Image::extent_root({{200, 1}, {300, 2}}),
                               kExtExtentsFlag, 256 * 1024, {200}, 1}}) {
        SCOPED_TRACE(c.name);
        Volume v;
        v.img.inode(12, kFileMode, kSize, 0, c.words, c.flags);
        v.leftover(12, "far.bin");
        ScanSource source = v.img.source();
        source.volume.total_bytes = c.partition;
        auto out = ext_scan_volume(source, std::nullopt);
        ASSERT_TRUE(out.ok());
        const RecoverableFile* row = row_at(out->rows, "\\far.bin");
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->id, "ext-12-3000");
        EXPECT_EQ(row->size, kSize);
        EXPECT_EQ(row->quality, RecoveryQuality::Partial);
        std::vector<uint64_t> starts;
        for (const DataRun& run : row->data_runs) starts.push_back(*run.lcn);
        EXPECT_EQ(starts, c.run_blocks);
        const std::string note = fmt::format(fmt::runtime(kExtMapPastVolumeNote), c.cut_at, c.cut_at * 1024);
        EXPECT_EQ(std::count(row->notes.begin(), row->notes.end(), note), 1);
    }
}

struct Named {
    uint32_t inode;
    std::string_view name;
    uint8_t type;
};

// A folder's first block as a kernel writes it: "." and "..", then the entries, the last record
// running to the block's end.
void folder_block(Image& img, uint64_t block, uint32_t self, uint32_t parent, const std::vector<Named>& entries) {
    size_t at = img.record(block, 0, self, 12, ".", kTypeDir);
    at = img.record(block, at, parent, entries.empty() ? static_cast<uint16_t>(1024 - at) : 12, "..", kTypeDir);
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto own = static_cast<uint16_t>(8 + (entries[i].name.size() + 3) / 4 * 4);
        at = img.record(block, at, entries[i].inode, i + 1 == entries.size() ? static_cast<uint16_t>(1024 - at) : own,
                        entries[i].name, entries[i].type);
    }
}

TEST(ExtRemovedFolder, ItsRecordsAreItsRemovedEntriesDownEveryLevel) {
    // rm -r freed the blocks before their wiped copies reached the disk: the records still stand.
    Volume v;
    v.leftover(17, "Projects", kTypeDir);
    v.img.inode(17, kDirMode, 1024, 0, {40});
    folder_block(v.img, 40, 17, 2, {{18, "plan.txt", kTypeFile}, {19, "Sub", kTypeDir}});
    v.img.inode(18, kFileMode, 100, 0, {310});
    v.img.inode(19, kDirMode, 1024, 0, {41});
    folder_block(v.img, 41, 19, 17, {{20, "deep.bin", kTypeFile}});
    v.img.inode(20, kFileMode, 3000, 0, {311, 312, 313});

    auto out = v.scan();
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->warnings.empty());
    std::vector<std::string> paths;
    for (const auto& r : out->rows) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"\\Projects", "\\Projects\\plan.txt", "\\Projects\\Sub",
                                               "\\Projects\\Sub\\deep.bin"}));
    ASSERT_EQ(out->rows.size(), 4u);
    EXPECT_EQ(out->rows[2].id, "ext-dir-19");
    EXPECT_EQ(out->rows[3].id, "ext-20-3000");
}

TEST(ExtRemovedFolder, BlocksGivenToAnotherFolderAreNotItsEntries) {
    Volume v;
    v.img.inode(17, kDirMode, 1024, 0, {40});
    v.leftover(17, "old");
    folder_block(v.img, 40, 25, 2, {{18, "theirs.txt", kTypeFile}});
    v.img.inode(18, kFileMode, 100, 0, {310});
    auto out = v.scan();
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->rows.size(), 1u);
    EXPECT_EQ(out->rows[0].path, "\\old");
}

TEST(ExtRemovedFolder, MovedThenRemovedFolderTakesThePathOfItsLastParent) {
    // "moved" left the root for \B as "renamed", then was removed; ".." names B.
    Volume v;
    v.img.inode(12, kDirMode, 1024, 2, {30});
    v.img.record(20, 24, 12, 12, "B", kTypeDir);
    v.img.record(20, 36, 11, 1024 - 36, "live.txt", kTypeFile);
    v.slack_at = v.img.block_at(20) + 36 + 16;
    v.img.inode(17, kDirMode, 1024, 0, {40});
    v.leftover(17, "moved");
    folder_block(v.img, 30, 12, 2, {});
    Image::record(v.img.bytes, v.img.block_at(30) + 24, 17, 16, "renamed", kTypeDir);
    folder_block(v.img, 40, 17, 12, {{18, "inner.txt", kTypeFile}});
    v.img.inode(18, kFileMode, 100, 0, {310});
    auto out = v.scan();
    ASSERT_TRUE(out.ok());
    EXPECT_NE(row_at(out->rows, "\\moved"), nullptr);
    EXPECT_NE(row_at(out->rows, "\\B\\renamed"), nullptr);
    EXPECT_NE(row_at(out->rows, "\\B\\renamed\\inner.txt"), nullptr);
    EXPECT_EQ(row_at(out->rows, "\\moved\\inner.txt"), nullptr);
}

TEST(ExtRemovedFolder, InodeNowALiveFolderIsWalkedUnderItsLivePath) {
    // "Then" was removed and its inode 13 became \A\Now, whose file gone.txt was removed since.
    Volume v;
    v.img.inode(12, kDirMode, 1024, 3, {30});
    v.img.record(20, 24, 12, 12, "A", kTypeDir);
    v.img.record(20, 36, 11, 1024 - 36, "live.txt", kTypeFile);
    v.slack_at = v.img.block_at(20) + 36 + 16;
    v.leftover(13, "Then", kTypeDir);
    folder_block(v.img, 30, 12, 2, {{13, "Now", kTypeDir}});
    v.img.inode(13, kDirMode, 1024, 2, {40});
    folder_block(v.img, 40, 13, 12, {});
    Image::record(v.img.bytes, v.img.block_at(40) + 24, 20, 16, "gone.txt", kTypeFile);
    v.img.inode(20, kFileMode, 100, 0, {310});
    auto out = v.scan();
    ASSERT_TRUE(out.ok());
    EXPECT_NE(row_at(out->rows, "\\Then"), nullptr);
    EXPECT_NE(row_at(out->rows, "\\A\\Now\\gone.txt"), nullptr);
    EXPECT_EQ(row_at(out->rows, "\\Then\\gone.txt"), nullptr);
    EXPECT_EQ(out->rows.size(), 2u);
}

// A removed name whose inode a live item holds now (the folder \A\Now, or the file \A\now.txt):
// the name's own type byte tells what it was, whatever holds the inode. A name typed a folder stays
// a folder row (a folder renamed or removed), as does a name of no stored type when a folder holds
// the inode; a name typed a file is listed as a file, the holder named; another kind of item, no row.
TEST(ExtRemovedName, ItsOwnTypeTellsWhatItWasWhenALiveItemHoldsItsInode) {
    struct Case {
        const char* what;
        bool folder_holds;  // else a file holds the inode
        uint8_t type;
        std::optional<std::string> id;  // of the old name's row; none when it has no row
        std::string note;
    };
    const Case cases[] = {
        {"folder, a folder holds it", true, kTypeDir, "ext-dir-13", std::string(kExtDirectoryNote)},
        {"no stored type, a folder holds it", true, 0, "ext-dir-13", std::string(kExtDirectoryNote)},
        {"file, a folder holds it", true, kTypeFile, "ext-unsupported-13",
         "ext inode now belongs to the live folder \\A\\Now; this file's block map is gone and quick recovery is "
         "unavailable"},
        {"symbolic link, a folder holds it", true, kTypeLink, std::nullopt, ""},
        {"folder, a file holds it", false, kTypeDir, "ext-dir-13", std::string(kExtDirectoryNote)},
        {"file, a file holds it", false, kTypeFile, "ext-unsupported-13",
         "ext inode now belongs to the live file \\A\\now.txt; this file's block map is gone and quick recovery is "
         "unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v;
        v.img.inode(12, kDirMode, 1024, 3, {30});
        v.img.record(20, 24, 12, 12, "A", kTypeDir);
        v.img.record(20, 36, 11, 1024 - 36, "live.txt", kTypeFile);
        v.slack_at = v.img.block_at(20) + 36 + 16;
        v.leftover(13, "Old", c.type);
        if (c.folder_holds) {
            folder_block(v.img, 30, 12, 2, {{13, "Now", kTypeDir}});
            v.img.inode(13, kDirMode, 1024, 2, {40});
            folder_block(v.img, 40, 13, 12, {});
        } else {
            folder_block(v.img, 30, 12, 2, {{13, "now.txt", kTypeFile}});
            v.img.inode(13, kFileMode, 100, 1, {40});
        }
        auto out = v.scan();
        ASSERT_TRUE(out.ok());
        EXPECT_TRUE(out->warnings.empty());
        const RecoverableFile* old = row_at(out->rows, "\\Old");
        ASSERT_EQ(out->rows.size(), c.id ? 1u : 0u);
        if (!c.id) continue;
        ASSERT_NE(old, nullptr);
        EXPECT_EQ(old->id, *c.id);
        EXPECT_EQ(old->size, 0u);
        EXPECT_EQ(old->quality, RecoveryQuality::Unsupported);
        EXPECT_TRUE(old->data_runs.empty());
        EXPECT_EQ(old->notes, std::vector<std::string>{c.note});
    }
}

TEST(ExtScan, SameEntryInTwoPlacesGivesOneRow) {
    Volume v(0);
    v.img.inode(2, kDirMode, 2048, 3, {20, 22});
    v.img.inode(12, kFileMode, 100, 0, {300});
    v.leftover(12, "a.txt");
    v.leftover(12, "b.txt");
    v.img.record(22, 0, 0, 1024, "", 0);
    Image::record(v.img.bytes, v.img.block_at(22) + 8, 12, 16, "a.txt", kTypeFile);
    auto out = v.scan();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->rows.size(), 2u);
    EXPECT_NE(row_at(out->rows, "\\a.txt"), nullptr);
    EXPECT_NE(row_at(out->rows, "\\b.txt"), nullptr);
}

TEST(ExtScan, RemovedEntryInsideAnotherRemovedRecordIsFound) {
    // "b.txt" was removed first and merged into "a.txt", which was removed next and merged into
    // "live.txt": a.txt's record length covers b.txt.
    Volume v;
    v.img.inode(12, kFileMode, 100, 0, {300});
    v.img.inode(13, kFileMode, 200, 0, {301});
    Image::record(v.img.bytes, v.slack_at, 12, 32, "a.txt", kTypeFile);
    Image::record(v.img.bytes, v.slack_at + 16, 13, 16, "b.txt", kTypeFile);
    auto out = v.scan();
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->rows.size(), 2u);
    EXPECT_NE(row_at(out->rows, "\\a.txt"), nullptr);
    EXPECT_NE(row_at(out->rows, "\\b.txt"), nullptr);
}

// A leaf split of an indexed folder moves entries to another block and packs the old one: the
// moved entries' old bytes stay behind its last live entry, in a block before or after the one that
// links them now. Root blocks 20 and 22; inodes 11 and 13 are live files, 14 and 18 removed ones.
TEST(ExtScan, OldCopyOfANameTheFolderStillLinksIsNotListed) {
    struct Case {
        const char* what;
        bool second_block_unreadable;
        std::set<std::pair<std::string, uint64_t>> rows;
    };
    const std::vector<Case> cases{
        {"every block read", false, {{"\\gone.txt", 14}, {"\\moved.txt", 18}, {"\\other.txt", 13}}},
        // What the unread block links is not known: its names' old copies are listed, not guessed away.
        {"block 22 unreadable", true,
         {{"\\gone.txt", 14}, {"\\moved.txt", 18}, {"\\other.txt", 13}, {"\\moved.txt", 13}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v(0);
        v.img.inode(2, kDirMode, 2048, 3, {20, 22});
        v.img.inode(13, kFileMode, 100, 1, {300});
        v.img.inode(14, kFileMode, 100, 0, {301});
        v.img.inode(18, kFileMode, 100, 0, {302});
        v.leftover(13, "moved.txt");  // linked live in block 22: its old copy
        v.leftover(14, "gone.txt");
        v.leftover(18, "moved.txt");  // the same name, another inode: an earlier file's
        v.leftover(13, "other.txt");  // the same inode, another name: a removed link
        v.img.record(22, 0, 13, 1024, "moved.txt", kTypeFile);
        Image::record(v.img.bytes, v.img.block_at(22) + 20, 11, 16, "live.txt", kTypeFile);  // linked in block 20
        std::vector<FaultyDevice::Range> bad;
        if (c.second_block_unreadable) bad.push_back({v.img.block_at(22), 1});
        auto out = ext_scan_volume(make_scan_source(VolumeInfo{}, std::make_shared<FaultyDevice>(v.img.bytes, bad)),
                                   std::nullopt);
        ASSERT_TRUE(out.ok());
        std::set<std::pair<std::string, uint64_t>> rows;
        for (const auto& r : out->rows) rows.emplace(r.path, *r.record_number);
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(out->rows.size(), c.rows.size());
    }
}

TEST(ExtScan, EntryLimitEndsTheWalkAfterTheTailOfTheLastEntry) {
    Image img;
    img.inode(2, kDirMode, 1024, 3, {20});
    size_t at = img.record(20, 0, 2, 12, ".", kTypeDir);
    at = img.record(20, at, 2, 12, "..", kTypeDir);
    for (int i = 3; i <= 12; ++i) {
        const std::string name = "f" + std::to_string(i);
        img.inode(static_cast<uint32_t>(20 + i), kFileMode, 10, 1, {299});
        // The tenth and eleventh entries carry a leftover entry in their tails.
        const bool tail = i == 10 || i == 11;
        at = img.record(20, at, static_cast<uint32_t>(20 + i), tail ? 32 : 12, name, kTypeFile);
        if (tail) Image::record(img.bytes, img.block_at(20) + at - 20, static_cast<uint32_t>(i == 10 ? 12 : 13), 20,
                                i == 10 ? "in-limit" : "past-limit", kTypeFile);
    }
    img.record(20, at, 0, static_cast<uint16_t>(1024 - at), "", 0);
    img.inode(12, kFileMode, 100, 0, {300});
    img.inode(13, kFileMode, 100, 0, {301});
    auto out = ext_scan_volume(img.source(), 10);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->rows.size(), 1u);
    EXPECT_EQ(out->rows[0].name, "in-limit");
    auto all = ext_scan_volume(img.source(), std::nullopt);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->rows.size(), 2u);
}

TEST(ExtScan, EntryLimitIsWarnedOfOnlyWhenItLeftEntriesUnread) {
    Image img;
    // Root: ".", "..", "sub", "a" with the removed "gone1" in its tail.
    img.inode(2, kDirMode, 1024, 3, {20});
    size_t at = img.record(20, 0, 2, 12, ".", kTypeDir);
    at = img.record(20, at, 2, 12, "..", kTypeDir);
    at = img.record(20, at, 12, 12, "sub", kTypeDir);
    img.inode(13, kFileMode, 10, 1, {299});
    img.record(20, at, 13, static_cast<uint16_t>(1024 - at), "a", kTypeFile);
    Image::record(img.bytes, img.block_at(20) + at + 12, 14, 16, "gone1", kTypeFile);
    // sub: ".", ".." with "gone3" in its tail; a second block holding "b" with "gone2" in its tail,
    // and the checksum record metadata_csum ends each block with.
    img.inode(12, kDirMode, 2048, 2, {40, 41});
    at = img.record(40, 0, 12, 12, ".", kTypeDir);
    img.record(40, at, 2, static_cast<uint16_t>(1024 - at), "..", kTypeDir);
    Image::record(img.bytes, img.block_at(40) + at + 12, 16, 16, "gone3", kTypeFile);
    img.inode(17, kFileMode, 10, 1, {298});
    img.record(41, 0, 17, 1012, "b", kTypeFile);
    Image::record(img.bytes, img.block_at(41) + 12, 15, 16, "gone2", kTypeFile);
    img.record(41, 1012, 0, 12, "", 0xDE);
    put32(img.bytes, img.block_at(41) + 1020, 0x5A5A5A5A);
    img.inode(14, kFileMode, 100, 0, {300});
    img.inode(15, kFileMode, 100, 0, {301});
    img.inode(16, kFileMode, 100, 0, {302});

    struct Case {
        std::optional<uint64_t> limit;
        std::set<std::string> paths;
        bool warned;
    };
    // Entries in the order counted: ".", "..", "sub", "a" in the root; ".", ".." and "b" in sub.
    const Case cases[] = {
        {3, {}, true},                                                    // "a" left in the block
        {4, {"\\gone1"}, true},                                           // sub left waiting
        {5, {"\\gone1"}, true},                                           // ".." left in sub's block
        {6, {"\\gone1", "\\sub\\gone3"}, true},                           // sub's second block left
        {7, {"\\gone1", "\\sub\\gone3", "\\sub\\gone2"}, false},          // the last entry: nothing left
        {std::nullopt, {"\\gone1", "\\sub\\gone3", "\\sub\\gone2"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
        auto out = ext_scan_volume(img.source(), c.limit);
        ASSERT_TRUE(out.ok());
        std::set<std::string> paths;
        for (const auto& r : out->rows) paths.insert(r.path);
        EXPECT_EQ(paths, c.paths);
        const std::vector<std::string> warned{
            "ext deleted directory entry/inode scan stopped at its limit of " + std::to_string(c.limit.value_or(0)) +
            " directory entries; removed files in entries and folders past it are not listed"};
        EXPECT_EQ(out->warnings, c.warned ? warned : std::vector<std::string>{});
    }
}

TEST(ExtScan, EntryLimitLeavingOnlyAFolderWalkedAlreadyIsNotWarnedOf) {
    // Two names of one folder: the second is queued, but the walk would skip it.
    Image img;
    img.inode(2, kDirMode, 1024, 4, {20});
    size_t at = img.record(20, 0, 2, 12, ".", kTypeDir);
    at = img.record(20, at, 2, 12, "..", kTypeDir);
    at = img.record(20, at, 12, 12, "sub", kTypeDir);
    img.record(20, at, 12, static_cast<uint16_t>(1024 - at), "twin", kTypeDir);
    img.inode(12, kDirMode, 1024, 2, {40});
    at = img.record(40, 0, 12, 12, ".", kTypeDir);
    img.record(40, at, 2, static_cast<uint16_t>(1024 - at), "..", kTypeDir);
    Image::record(img.bytes, img.block_at(40) + at + 12, 14, 16, "gone", kTypeFile);
    img.inode(14, kFileMode, 100, 0, {300});
    for (uint64_t limit : {5, 6}) {
        SCOPED_TRACE(limit);
        auto out = ext_scan_volume(img.source(), limit);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->rows.size(), limit == 6 ? 1u : 0u);
        EXPECT_EQ(out->warnings.size(), limit == 6 ? 0u : 1u);
    }
}

TEST(ExtScan, OnlyEntriesTypedAsDirectoriesAreWalked) {
    for (uint8_t type : {kTypeFile, kTypeDir}) {
        SCOPED_TRACE(int{type});
        Image img;
        img.inode(2, kDirMode, 1024, 3, {20});
        size_t at = img.record(20, 0, 2, 12, ".", kTypeDir);
        at = img.record(20, at, 2, 12, "..", kTypeDir);
        img.record(20, at, 12, static_cast<uint16_t>(1024 - at), "sub", type);
        img.inode(12, kDirMode, 1024, 2, {40});
        img.record(40, 0, 0, 1024, "", 0);
        Image::record(img.bytes, img.block_at(40) + 8, 13, 16, "x.bin", kTypeFile);
        img.inode(13, kFileMode, 100, 0, {300});
        auto out = ext_scan_volume(img.source(), std::nullopt);
        ASSERT_TRUE(out.ok());
        ASSERT_EQ(out->rows.size(), type == kTypeDir ? 1u : 0u);
        if (type == kTypeDir) EXPECT_EQ(out->rows[0].path, "\\sub\\x.bin");
    }
}

TEST(ExtScan, RootThatIsNotADirectoryFailsThePass) {
    Volume v;
    v.img.inode(2, kFileMode, 1024, 1, {20});
    auto out = v.scan();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, CoreErrorKind::ReadOnlyScanUnsupported);
}

TEST(ExtScan, UnreadableDirectoryBlockIsSkippedWithAWarning) {
    Volume v(0);
    v.img.inode(2, kDirMode, 2048, 3, {20, 22});
    v.img.record(22, 0, 0, 1024, "", 0);
    Image::record(v.img.bytes, v.img.block_at(22) + 8, 12, 16, "a.txt", kTypeFile);
    v.img.inode(12, kFileMode, 100, 0, {300});
    auto device = std::make_shared<FaultyDevice>(v.img.bytes,
                                                 std::vector<FaultyDevice::Range>{{v.img.block_at(20), 1}});
    auto out = ext_scan_volume(make_scan_source(VolumeInfo{}, device), std::nullopt);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->rows.size(), 1u);
    ASSERT_EQ(out->warnings.size(), 1u);
    EXPECT_NE(out->warnings[0].find("ext directory \\: block 20 could not be read"), std::string::npos);
}

TEST(ExtScan, UnreadableInodeOfALeftoverEntryIsSkippedWithAWarning) {
    Volume v;
    v.img.inode(12, kFileMode, 100, 0, {300});
    v.img.inode(20, kFileMode, 100, 0, {301});  // inode 20 lies in table block 6
    v.leftover(20, "lost.bin");
    v.leftover(12, "found.bin");
    auto device = std::make_shared<FaultyDevice>(
        v.img.bytes, std::vector<FaultyDevice::Range>{{v.img.inode_at(20), 1}});
    auto out = ext_scan_volume(make_scan_source(VolumeInfo{}, device), std::nullopt);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->rows.size(), 1u);
    EXPECT_EQ(out->rows[0].name, "found.bin");
    ASSERT_EQ(out->warnings.size(), 1u);
    EXPECT_NE(out->warnings[0].find("ext inode 20 of \\lost.bin"), std::string::npos);
}

// What a damaged image file's reader answers for bytes its map sends past the file's end.
const CoreError kDamagedImageRead = CoreError::image_read(
    "The VHD image \"/imgs/disk.vhd\" is damaged: block 0 (byte offset 1099511627776) lies outside the file");

// A read that the image under the volume cannot serve is as failed as one the device fails: the
// walk skips what it could not read and says so in the reader's words. Root (block 20) holds the
// live folder sub (inode 12: blocks 21 to 32, then 33 through the indirect block 90) and, in the
// slack of its record, the removed lost.bin (inode 20).
TEST(ExtScan, ReadsADamagedImageCannotServeAreSkippedAsFailedReads) {
    Image img;
    img.inode(2, kDirMode, 1024, 3, {20});
    size_t at = img.record(20, 0, 2, 12, ".", kTypeDir);
    at = img.record(20, at, 2, 12, "..", kTypeDir);
    img.record(20, at, 12, static_cast<uint16_t>(1024 - at), "sub", kTypeDir);
    Image::record(img.bytes, img.block_at(20) + at + 12, 20, 16, "lost.bin", kTypeFile);
    img.inode(20, kFileMode, 100, 0, {301});
    std::vector<uint32_t> words;
    for (uint32_t b = 21; b <= 32; ++b) words.push_back(b);
    words.push_back(90);
    img.inode(12, kDirMode, 13 * 1024, 2, words);
    put32(img.bytes, img.block_at(90), 33);
    at = img.record(21, 0, 12, 12, ".", kTypeDir);
    img.record(21, at, 2, static_cast<uint16_t>(1024 - at), "..", kTypeDir);
    for (uint32_t b = 22; b <= 33; ++b) img.record(b, 0, 0, 1024, "", 0);

    struct Case {
        const char* name;
        std::vector<FaultyDevice::Range> bad;
        size_t rows;
        std::string warning;  // before the reader's words; none when empty
    };
    const std::vector<Case> cases{
        {"every read served", {}, 1, ""},
        {"a removed entry's inode", {{img.inode_at(20), 128}}, 0,
         "ext inode 20 of \\lost.bin could not be read and was skipped: "},
        {"a folder's inode", {{img.inode_at(12), 128}}, 1, "ext directory \\sub could not be read and was skipped: "},
        {"a folder's map", {{img.block_at(90), 1024}}, 1, "ext directory \\sub could not be read and was skipped: "},
    };
    for (const CoreError& failure : {kDamagedImageRead, CoreError::from_errno(5)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + core_error_display(failure));
            auto device = std::make_shared<FaultyDevice>(img.bytes, c.bad, false, failure);
            auto out = ext_scan_volume(make_scan_source(VolumeInfo{}, device), std::nullopt);
            ASSERT_TRUE(out.ok()) << core_error_display(out.error());
            EXPECT_EQ(out->rows.size(), c.rows);
            const std::vector<std::string> want =
                c.warning.empty() ? std::vector<std::string>{}
                                  : std::vector<std::string>{c.warning + core_error_display(failure)};
            EXPECT_EQ(out->warnings, want);
        }
    }
}

// A journal in inode 8 (blocks 100 to 139) that logged an older root block and an older copy of
// inode-table block 5 (inodes 9 to 16).
class Wiped : public ::testing::Test {
protected:
    static constexpr uint32_t kFirst = 100;

    Wiped() {
        std::vector<uint32_t> words(15, 0);
        for (uint32_t i = 0; i < 12; ++i) words[i] = kFirst + i;
        words[12] = 90;
        for (uint32_t i = 12; i < 40; ++i) put32(v.img.bytes, v.img.block_at(90) + 4 * (i - 12), kFirst + i);
        v.img.inode(8, kFileMode, 40 * 1024, 1, words);
        const size_t j = v.img.block_at(kFirst);
        put32be(v.img.bytes, j, kJournalMagic);
        put32be(v.img.bytes, j + 4, 4);
        put32be(v.img.bytes, j + 12, 1024);
        put32be(v.img.bytes, j + 24, 50);
    }
    void log(uint32_t index, uint32_t sequence, std::vector<uint32_t> blocks, std::vector<std::vector<uint8_t>> copies) {
        const size_t d = v.img.block_at(kFirst + index);
        put32be(v.img.bytes, d, kJournalMagic);
        put32be(v.img.bytes, d + 4, 1);
        put32be(v.img.bytes, d + 8, sequence);
        for (size_t t = 0; t < blocks.size(); ++t) {
            put32be(v.img.bytes, d + 12 + 8 * t, blocks[t]);
            v.img.bytes[d + 12 + 8 * t + 7] = static_cast<uint8_t>(2 | (t + 1 == blocks.size() ? 8 : 0));
            std::copy(copies[t].begin(), copies[t].end(),
                      v.img.bytes.begin() + static_cast<std::ptrdiff_t>(v.img.block_at(kFirst + index + 1 + t)));
        }
    }
    std::vector<uint8_t> block(uint64_t n) const {
        const auto first = v.img.bytes.begin() + static_cast<std::ptrdiff_t>(v.img.block_at(n));
        return {first, first + 1024};
    }

    Volume v;
};

TEST_F(Wiped, EntryWipedOnDiskIsFoundInTheJournalCopyOfItsBlock) {
    // Before the deletion: root holds "gone.txt" (inode 12, 2000 bytes in 300 and 301).
    v.img.inode(12, kFileMode, 2000, 1, {300, 301});
    auto table_before = block(5);
    Image old_root = v.img;
    size_t at = 24;
    at = old_root.record(20, at, 11, 16, "live.txt", kTypeFile);
    old_root.record(20, at, 12, static_cast<uint16_t>(1024 - at), "gone.txt", kTypeFile);
    // On disk now: the entry is wiped and the inode emptied, as a current kernel leaves them.
    v.img.inode(12, kFileMode, 0, 0);
    log(1, 40, {20, 5}, {std::vector<uint8_t>(old_root.bytes.begin() + 20 * 1024, old_root.bytes.begin() + 21 * 1024),
                         table_before});
    log(4, 41, {20, 5}, {block(20), block(5)});

    auto out = v.scan();
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->warnings.empty());
    ASSERT_EQ(out->rows.size(), 1u);
    const RecoverableFile& r = out->rows[0];
    EXPECT_EQ(r.path, "\\gone.txt");
    EXPECT_EQ(r.id, "ext-journal-12-2000");
    EXPECT_EQ(r.size, 2000u);
    EXPECT_EQ(r.quality, RecoveryQuality::Partial);
    EXPECT_EQ(r.notes, std::vector<std::string>{std::string(kExtJournalNote)});
    ASSERT_EQ(r.data_runs.size(), 1u);
    EXPECT_EQ(r.data_runs[0].lcn, 300u);
    EXPECT_EQ(r.data_runs[0].clusters, 2u);
}

TEST_F(Wiped, EntryOnDiskAndInACopyGivesOneRow) {
    v.img.inode(12, kFileMode, 2000, 0, {300, 301});
    v.leftover(12, "both.txt");
    log(1, 40, {20}, {block(20)});
    auto out = v.scan();
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->rows.size(), 1u);
    EXPECT_EQ(out->rows[0].id, "ext-12-2000");
}

TEST_F(Wiped, EmptiedInodeWithoutACopyGivesNoRow) {
    Image old_root = v.img;
    old_root.record(20, 24, 11, 16, "live.txt", kTypeFile);
    old_root.record(20, 40, 12, 1024 - 40, "nocopy.txt", kTypeFile);
    v.img.inode(12, kFileMode, 0, 0);
    log(1, 40, {20}, {std::vector<uint8_t>(old_root.bytes.begin() + 20 * 1024, old_root.bytes.begin() + 21 * 1024)});
    auto out = v.scan();
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->rows.empty());
}

TEST_F(Wiped, DeletedFolderWithAClearedMapIsWalkedThroughItsJournalCopy) {
    v.img.inode(13, kDirMode, 1024, 2, {40});
    auto table_before = block(5);
    v.img.inode(13, kDirMode, 0, 0);
    v.leftover(13, "olddir", kTypeDir);
    v.img.record(40, 0, 0, 1024, "", 0);
    Image::record(v.img.bytes, v.img.block_at(40) + 8, 14, 20, "inner.txt", kTypeFile);
    v.img.inode(14, kFileMode, 100, 0, {310});
    log(1, 40, {5}, {table_before});
    auto out = v.scan();
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->rows.size(), 2u);
    EXPECT_NE(row_at(out->rows, "\\olddir"), nullptr);
    EXPECT_NE(row_at(out->rows, "\\olddir\\inner.txt"), nullptr);
}

// Root held "old" (inode 14, block 40, holding file.bin); old was removed and "fresh" (inode 13)
// took block 40. The journal's copy of block 40 from old's time is old's, by its "." and by the
// copy of old's inode that lists the block: file.bin is listed under \old only.
TEST_F(Wiped, ACopyOfABlockAnotherFolderHeldThenStaysWithThatFolder) {
    v.img.inode(14, kDirMode, 1024, 2, {40});
    v.img.inode(15, kFileMode, 2000, 1, {300, 301});
    const auto table_then = block(5);
    const auto folder = [&](uint32_t self, std::vector<std::pair<uint32_t, std::string>> entries) {
        std::vector<uint8_t> b(1024, 0);
        size_t at = Image::record(b, 0, self, 12, ".", kTypeDir);
        at = Image::record(b, at, 2, 12, "..", kTypeDir);
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto& [inode, name] = entries[i];
            const uint16_t len = i + 1 == entries.size() ? static_cast<uint16_t>(1024 - at) : 20;
            at = Image::record(b, at, inode, len, name, inode == 15 ? kTypeFile : kTypeDir);
        }
        return b;
    };
    const auto root_then = folder(2, {{11, "live.txt"}, {14, "old"}});
    const auto old_then = folder(14, {{15, "file.bin"}});
    // Now: old's entry and inode are gone, file.bin's inode emptied; fresh holds block 40.
    v.img.inode(14, kDirMode, 0, 0);
    v.img.inode(15, kFileMode, 0, 0);
    v.img.inode(13, kDirMode, 1024, 2, {40});
    const auto root_now = folder(2, {{11, "live.txt"}, {13, "fresh"}});
    const auto fresh_now = folder(13, {});
    std::copy(root_now.begin(), root_now.end(), v.img.bytes.begin() + static_cast<std::ptrdiff_t>(v.img.block_at(20)));
    std::copy(fresh_now.begin(), fresh_now.end(), v.img.bytes.begin() + static_cast<std::ptrdiff_t>(v.img.block_at(40)));
    log(1, 40, {20, 40, 5}, {root_then, old_then, table_then});
    log(5, 41, {20, 40, 5}, {root_now, fresh_now, block(5)});

    auto out = v.scan();
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->warnings.empty());
    std::vector<std::string> paths;
    for (const auto& r : out->rows) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"\\old", "\\old\\file.bin"}));
    const RecoverableFile* file = row_at(out->rows, "\\old\\file.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->id, "ext-journal-15-2000");
}

// A name written over the first bytes of an older entry leaves that entry's header readable from the
// name's last letter on: here a space, so the old entry reads as inode 32, a live file now. Only the
// name "gone " of inode 12 is removed; "stale-name" lies in bytes that live or removed names cover.
struct StaleCase {
    const char* what;
    bool behind_removed;   // the old entry starts inside removed "gone ", not inside live "abcd "
    bool in_second_block;  // "gone " and the old entry lie in block 22, after "gone " was seen in block 20
    bool copy_logged;      // the journal holds a copy of each root block as it stands
    std::set<std::string> rows;
};
void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.what; }

class EntryInsideAName : public Wiped, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(EntryInsideAName, IsNotRead) {
    const StaleCase& c = GetParam();
    Image& img = v.img;
    img.inode(2, kDirMode, 2048, 3, {20, 22});
    img.inode(32, kFileMode, 10, 1, {298});
    img.inode(12, kFileMode, 2000, 0, {300, 301});
    img.record(20, 24, 11, 16, "live.txt", kTypeFile);
    img.record(20, 40, 32, 1024 - 40, "abcd ", kTypeFile);  // the name's last letter at 52
    img.record(22, 0, 0, 1024, "", 0);
    size_t stale = img.block_at(20) + 52;
    if (c.behind_removed) {
        const size_t removed = c.in_second_block ? img.block_at(22) + 8 : img.block_at(20) + 56;
        Image::record(img.bytes, removed, 12, 16, "gone ", kTypeFile);
        stale = removed + 12;
        if (c.in_second_block) Image::record(img.bytes, img.block_at(20) + 56, 12, 16, "gone ", kTypeFile);
    }
    Image::record(img.bytes, stale, 32, 20, "stale-name", kTypeFile);
    if (c.copy_logged) log(1, 40, {20, 22}, {block(20), block(22)});

    auto out = v.scan();
    ASSERT_TRUE(out.ok());
    std::set<std::string> rows;
    for (const auto& r : out->rows) rows.insert(r.path);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(out->rows.size(), c.rows.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryInsideAName,
    ::testing::Values(StaleCase{"LiveNameInTheBlock", false, false, false, {}},
                      StaleCase{"LiveNameInTheBlockAndItsCopy", false, false, true, {}},
                      StaleCase{"RemovedNameInTheBlock", true, false, false, {"\\gone "}},
                      StaleCase{"RemovedNameInTheBlockAndItsCopy", true, false, true, {"\\gone "}},
                      StaleCase{"RemovedNameSeenInAnEarlierBlock", true, true, false, {"\\gone "}},
                      StaleCase{"RemovedNameSeenInAnEarlierBlockAndCopies", true, true, true, {"\\gone "}}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.what); });

// An older copy of the root whose records run "live.txt", then removed "gone.txt", then a record
// whose length breaks the chain: the copy is read up to the break and no further.
TEST_F(Wiped, CopyIsReadUpToABrokenRecord) {
    v.img.inode(12, kFileMode, 2000, 0, {300, 301});
    v.img.inode(13, kFileMode, 100, 0, {302});
    Image old_root = v.img;
    size_t at = old_root.record(20, 24, 11, 16, "live.txt", kTypeFile);
    at = old_root.record(20, at, 12, 16, "gone.txt", kTypeFile);
    old_root.record(20, at, 14, 6, "broken", kTypeFile);
    Image::record(old_root.bytes, old_root.block_at(20) + at + 16, 13, 20, "after.bin", kTypeFile);
    log(1, 40, {20}, {std::vector<uint8_t>(old_root.bytes.begin() + 20 * 1024, old_root.bytes.begin() + 21 * 1024)});
    auto out = v.scan();
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->rows.size(), 1u);
    EXPECT_EQ(out->rows[0].path, "\\gone.txt");
}

// A removed file whose map only the journal kept, its data (blocks 50 and 51) before the volume's
// end: listed when the journal is read, and when it is not, the scan still ends, lists nothing of
// it and says once why, however often the pass turns to the journal.
struct ReachScan {
    const char* name;
    std::optional<uint32_t> volume_blocks;  // the partition's length, when shorter than the image
    std::vector<uint32_t> bad_blocks;       // reads touching them fail
    size_t want_rows;
    std::string want_summary;  // the one warning of what the journal could not give
    size_t want_warnings;      // the summary and those naming blocks
    CoreError failure = CoreError::from_errno(5);  // of the reads of bad_blocks
};

void PrintTo(const ReachScan& c, std::ostream* os) { *os << c.name; }

class JournalReachScan : public Wiped, public ::testing::WithParamInterface<ReachScan> {};

TEST_P(JournalReachScan, ListsWhatTheJournalGaveAndSaysOnceWhatItCouldNot) {
    const ReachScan& c = GetParam();
    v.img.inode(12, kFileMode, 2000, 1, {50, 51});
    auto table_before = block(5);
    Image old_root = v.img;
    size_t at = old_root.record(20, 24, 11, 16, "live.txt", kTypeFile);
    old_root.record(20, at, 12, static_cast<uint16_t>(1024 - at), "gone.txt", kTypeFile);
    v.img.inode(12, kFileMode, 0, 0);
    log(10, 40, {20, 5}, {std::vector<uint8_t>(old_root.bytes.begin() + 20 * 1024, old_root.bytes.begin() + 21 * 1024),
                          table_before});
    log(13, 41, {20, 5}, {block(20), block(5)});
    std::vector<FaultyDevice::Range> bad;
    for (uint32_t b : c.bad_blocks) bad.push_back({v.img.block_at(b), 1024});
    VolumeInfo volume;
    if (c.volume_blocks) {
        volume.total_bytes = v.img.block_at(*c.volume_blocks);
        bad.push_back({*volume.total_bytes, v.img.bytes.size() - *volume.total_bytes});
    }
    auto device = std::make_shared<FaultyDevice>(v.img.bytes, bad, false, c.failure);
    auto out = ext_scan_volume(make_scan_source(volume, device), std::nullopt);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->rows.size(), c.want_rows);
    if (c.want_rows) EXPECT_EQ(out->rows[0].id, "ext-journal-12-2000");
    ASSERT_EQ(out->warnings.size(), c.want_warnings);
    if (c.want_summary.empty()) return;
    EXPECT_EQ(std::count(out->warnings.begin(), out->warnings.end(), c.want_summary), 1);
    EXPECT_EQ(out->warnings.back(), c.want_summary);
    // Nothing past the volume's end was asked for.
    if (c.volume_blocks && c.bad_blocks.empty()) EXPECT_EQ(device->failed_reads(), 0u);
}

std::vector<uint32_t> journal_blocks_after_its_first() {
    std::vector<uint32_t> out;
    for (uint32_t b = 101; b < 140; ++b) out.push_back(b);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalReachScan,
    ::testing::Values(
        ReachScan{"Whole", std::nullopt, {}, 1, "", 0},
        ReachScan{"EndingWithTheJournal", 140, {}, 1, "", 0},
        ReachScan{"JournalPastTheEnd", 100, {}, 0, std::string(kExtJournalPastEndWarning), 1},
        ReachScan{"CutBeforeItsCopies", 105, {}, 0, fmt::format(fmt::runtime(kExtJournalPartPastEndWarning), 5), 1},
        ReachScan{"SuperblockUnreadable", std::nullopt, {100}, 0,
                  fmt::format(fmt::runtime(kExtJournalUnreadableWarning),
                              core_error_display(CoreError::from_errno(5))),
                  1},
        ReachScan{"SuperblockOnADamagedImage", std::nullopt, {100}, 0,
                  fmt::format(fmt::runtime(kExtJournalUnreadableWarning), core_error_display(kDamagedImageRead)), 1,
                  kDamagedImageRead},
        // Each block is named, and the loss is summed up once.
        ReachScan{"EveryBlockAfterTheFirstUnreadable", std::nullopt, journal_blocks_after_its_first(), 0,
                  fmt::format(fmt::runtime(kExtJournalBlocksUnreadableWarning), 39), 40}),
    [](const auto& info) { return std::string(info.param.name); });

// Inode 12 as one transaction or the medium leaves it.
struct InodeState {
    uint32_t size = 0;
    uint16_t links = 0;
    std::vector<uint32_t> words;
    uint16_t mode = kFileMode;
};
const InodeState kCleared{};

// What a transaction logged: the root block listing live.txt and `names`, and inode 12's table
// block when `inode` is set.
struct Transaction {
    uint32_t sequence;
    std::vector<std::string_view> names;
    std::optional<InodeState> inode;
};

struct WantRow {
    std::string path;
    std::string id;
    uint64_t size;
    RecoveryQuality quality;
    std::optional<uint64_t> first_lcn;
    std::optional<std::string> note;  // checked when set
};

struct ReuseCase {
    const char* name;
    std::vector<Transaction> log;
    InodeState medium;
    std::vector<std::string_view> leftovers;  // still readable in the root block on the medium
    std::vector<WantRow> want;
    std::string_view live_name = {};  // a live entry of inode 12 in the root on the medium
};

void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }

class ReusedInode : public Wiped, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(ReusedInode, EachNameHasTheCopyOfItsOwnFile) {
    const ReuseCase& c = GetParam();
    const uint8_t live_type = c.medium.mode == kDirMode ? kTypeDir : kTypeFile;
    uint32_t index = 1;
    for (const Transaction& t : c.log) {
        Image copy = v.img;
        std::vector<Named> listed{{11, "live.txt", kTypeFile}};
        for (std::string_view n : t.names) listed.push_back({12, n, n == c.live_name ? live_type : kTypeFile});
        folder_block(copy, 20, 2, 2, listed);
        std::vector<uint32_t> blocks{20};
        std::vector<std::vector<uint8_t>> copies;
        const auto root = copy.bytes.begin() + static_cast<std::ptrdiff_t>(copy.block_at(20));
        copies.emplace_back(root, root + 1024);
        if (t.inode) {
            copy.inode(12, t.inode->mode, t.inode->size, t.inode->links, t.inode->words);
            const auto table = copy.bytes.begin() + static_cast<std::ptrdiff_t>(copy.block_at(5));
            blocks.push_back(5);
            copies.emplace_back(table, table + 1024);
        }
        log(index, t.sequence, blocks, copies);
        index += 1 + static_cast<uint32_t>(blocks.size());
    }
    v.img.inode(12, c.medium.mode, c.medium.size, c.medium.links, c.medium.words);
    if (!c.live_name.empty())
        folder_block(v.img, 20, 2, 2, {{11, "live.txt", kTypeFile}, {12, c.live_name, live_type}});
    if (c.medium.mode == kDirMode) folder_block(v.img, c.medium.words.at(0), 12, 2, {});
    for (std::string_view n : c.leftovers) v.leftover(12, n);

    auto out = v.scan();
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->warnings.empty());
    ASSERT_EQ(out->rows.size(), c.want.size());
    for (const WantRow& w : c.want) {
        SCOPED_TRACE(w.path);
        const RecoverableFile* r = row_at(out->rows, w.path);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->id, w.id);
        EXPECT_EQ(r->size, w.size);
        EXPECT_EQ(r->quality, w.quality);
        if (w.first_lcn) {
            ASSERT_FALSE(r->data_runs.empty());
            EXPECT_EQ(r->data_runs[0].lcn, w.first_lcn);
        } else {
            EXPECT_TRUE(r->data_runs.empty());
        }
        if (w.note) EXPECT_EQ(r->notes, std::vector<std::string>{*w.note});
    }
}

constexpr auto kPartial = RecoveryQuality::Partial;

INSTANTIATE_TEST_SUITE_P(
    Cases, ReusedInode,
    ::testing::Values(
        // a.bin made in 40 and removed in 41; b.bin took its inode in 42 and was removed in 43.
        ReuseCase{"TakenByALaterFile",
                  {{40, {"a.bin"}, InodeState{2000, 1, {300, 301}}},
                   {41, {}, kCleared},
                   {42, {"b.bin"}, InodeState{3000, 1, {310, 311, 312}}},
                   {43, {}, kCleared}},
                  kCleared,
                  {},
                  {{"\\a.bin", "ext-journal-12-2000", 2000, kPartial, 300},
                   {"\\b.bin", "ext-journal-12-3000", 3000, kPartial, 310}}},
        // Of one size: the name found first (in the newer copy of the folder) keeps the plain id.
        ReuseCase{"OfOneSize",
                  {{40, {"a.bin"}, InodeState{2000, 1, {300, 301}}},
                   {41, {}, kCleared},
                   {42, {"b.bin"}, InodeState{2000, 1, {310, 311}}},
                   {43, {}, kCleared}},
                  kCleared,
                  {},
                  {{"\\a.bin", "ext-journal-12-2000-2", 2000, kPartial, 300},
                   {"\\b.bin", "ext-journal-12-2000", 2000, kPartial, 310}}},
        // a.bin's own copy of the inode is gone: it is listed, with nothing of b.bin's.
        ReuseCase{"OwnCopyGone",
                  {{40, {"a.bin"}, std::nullopt},
                   {41, {}, kCleared},
                   {42, {"b.bin"}, InodeState{3000, 1, {310, 311, 312}}},
                   {43, {}, kCleared}},
                  kCleared,
                  {},
                  {{"\\a.bin", "ext-unsupported-12", 0, RecoveryQuality::Unsupported, std::nullopt},
                   {"\\b.bin", "ext-journal-12-3000", 3000, kPartial, 310}}},
        // b.bin was removed leaving its map on the medium: that map is b.bin's alone.
        ReuseCase{"MapOnTheMediumIsTheLastOwners",
                  {{40, {"a.bin"}, InodeState{2000, 1, {300, 301}}},
                   {41, {}, kCleared},
                   {42, {"b.bin"}, InodeState{3000, 1, {310, 311, 312}}}},
                  InodeState{3000, 0, {310, 311, 312}},
                  {"b.bin"},
                  {{"\\a.bin", "ext-journal-12-2000", 2000, kPartial, 300},
                   {"\\b.bin", "ext-12-3000", 3000, kPartial, 310}}},
        // Two links of one file: the same copy, told apart by number.
        ReuseCase{"LinksOfOneFile",
                  {{40, {"a.bin", "b.bin"}, InodeState{2000, 2, {300, 301}}}, {41, {}, kCleared}},
                  kCleared,
                  {},
                  {{"\\a.bin", "ext-journal-12-2000", 2000, kPartial, 300},
                   {"\\b.bin", "ext-journal-12-2000-2", 2000, kPartial, 300}}},
        // A live file took a.bin's inode: a.bin keeps its own copy, never the live file's map.
        ReuseCase{"TakenByALiveFile",
                  {{40, {"a.bin"}, InodeState{2000, 1, {300, 301}}},
                   {41, {}, kCleared},
                   {42, {"now.bin"}, InodeState{1500, 1, {320, 321}}}},
                  InodeState{1500, 1, {320, 321}},
                  {},
                  {{"\\a.bin", "ext-journal-12-2000", 2000, kPartial, 300}},
                  "now.bin"},
        // Its own copy is gone too: listed with nothing, and the live file that holds the inode named.
        ReuseCase{"TakenByALiveFileOwnCopyGone",
                  {{40, {"a.bin"}, std::nullopt},
                   {41, {}, kCleared},
                   {42, {"now.bin"}, InodeState{1500, 1, {320, 321}}}},
                  InodeState{1500, 1, {320, 321}},
                  {},
                  {{"\\a.bin", "ext-unsupported-12", 0, RecoveryQuality::Unsupported, std::nullopt,
                    "ext inode now belongs to the live file \\now.bin; this file's block map is gone and quick "
                    "recovery is unavailable"}},
                  "now.bin"},
        // A live folder took it: a.bin is still a file, with its own copy.
        ReuseCase{"TakenByALiveFolder",
                  {{40, {"a.bin"}, InodeState{2000, 1, {300, 301}}},
                   {41, {}, kCleared},
                   {42, {"now"}, InodeState{1024, 2, {330}, kDirMode}}},
                  InodeState{1024, 2, {330}, kDirMode},
                  {},
                  {{"\\a.bin", "ext-journal-12-2000", 2000, kPartial, 300}},
                  "now"},
        // Its own copy is gone too: listed with nothing, the folder named, never as a folder.
        ReuseCase{"TakenByALiveFolderOwnCopyGone",
                  {{40, {"a.bin"}, std::nullopt},
                   {41, {}, kCleared},
                   {42, {"now"}, InodeState{1024, 2, {330}, kDirMode}}},
                  InodeState{1024, 2, {330}, kDirMode},
                  {},
                  {{"\\a.bin", "ext-unsupported-12", 0, RecoveryQuality::Unsupported, std::nullopt,
                    "ext inode now belongs to the live folder \\now; this file's block map is gone and quick "
                    "recovery is unavailable"}},
                  "now"},
        // No live name the walk met leads to the inode: the holder is not named.
        ReuseCase{"TakenByAFileTheWalkDidNotMeet",
                  {{40, {"a.bin"}, std::nullopt}, {41, {}, kCleared}, {42, {}, InodeState{1500, 1, {320, 321}}}},
                  InodeState{1500, 1, {320, 321}},
                  {"a.bin"},
                  {{"\\a.bin", "ext-unsupported-12", 0, RecoveryQuality::Unsupported, std::nullopt,
                    std::string(kExtInodeTakenUnknownNote)}}},
        // Nothing of either is left anywhere: neither is listed, as one name alone would not be.
        ReuseCase{"NothingLeft",
                  {{40, {"a.bin"}, std::nullopt},
                   {41, {}, kCleared},
                   {42, {"b.bin"}, std::nullopt},
                   {43, {}, kCleared}},
                  kCleared,
                  {},
                  {}}),
    [](const ::testing::TestParamInfo<ReuseCase>& info) { return std::string(info.param.name); });

TEST(ExtNames, ExtensionsPathsAndUsableNames) {
    EXPECT_EQ(ext_extension_of("Report.PDF"), "pdf");
    EXPECT_EQ(ext_extension_of("trailing."), std::nullopt);
    EXPECT_EQ(ext_extension_of("none"), std::nullopt);
    EXPECT_EQ(ext_extension_of(".profile"), "profile");
    EXPECT_EQ(ext_join_path("\\", "a"), "\\a");
    EXPECT_EQ(ext_join_path("\\home", "a"), "\\home\\a");
    const auto usable = [](std::string_view s) {
        return ext_name_usable(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    };
    EXPECT_TRUE(usable("Résumé 文件.txt"));
    EXPECT_FALSE(usable("a/b"));
    EXPECT_FALSE(usable("tab\there"));
    EXPECT_FALSE(usable("del\x7f"));
    EXPECT_FALSE(usable("bad\xff"));
}

}  // namespace
}  // namespace bcx
