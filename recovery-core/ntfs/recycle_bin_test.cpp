/*
 * Tests Recycle Bin handling over a small directory map: parent-chain walks, key building, "$I"
 * index building with its warnings, and row collection. Rows are checked for paired data files,
 * emptied bins, USN renames, files inside recycled folders, and ordinary deleted files. Entries
 * carry resident data, so reads come from that data except where a data run is set up to fail.
 */
#include "ntfs/recycle_bin.h"

#include <gtest/gtest.h>

#include "ntfs/test_builders.h"

namespace bcx {
namespace {

using namespace ntfs_test;

// 512-byte sectors, two per cluster, give 1 KiB clusters on a 256 KiB volume. A
// clusters_per_file_record of -10 is NTFS's encoding for 2^10 = 1024-byte records.
NtfsBootSector boot_1k() {
    NtfsBootSector b;
    b.bytes_per_sector = 512;
    b.sectors_per_cluster = 2;
    b.total_sectors = 512;
    b.mft_lcn = 16;
    b.clusters_per_file_record = -10;
    return b;
}

// A fixed deletion time, read back through deleted_ms and the deletion-time note.
constexpr int64_t kDeletedMs = 1'710'496'800'000;

// A version 2 "$I" file: size, deletion time, path length with terminator, path.
std::vector<uint8_t> info_file(std::u16string_view path, uint64_t size) {
    // A 28-byte header precedes the path. The length counts UTF-16 units plus the terminator, so
    // "C:\x\y.txt" stores 11 and makes a 50-byte file.
    std::vector<uint8_t> b(28, 0);
    put64(b, 0, 2);
    put64(b, 8, size);
    put64(b, 16, filetime_of_ms(kDeletedMs));
    put32(b, 24, static_cast<uint32_t>(path.size() + 1));
    const auto text = utf16le(path);
    b.insert(b.end(), text.begin(), text.end());
    b.insert(b.end(), {0, 0});
    return b;
}

// Sequence 3, the name under `parent`, and resident data whose length becomes the data size; the
// default is one byte.
MftEntry file(uint64_t number, std::string name, uint64_t parent, bool in_use, std::vector<uint8_t> data = {'d'}) {
    MftEntry e;
    e.record_number = number;
    e.sequence_number = 3;
    e.in_use = in_use;
    e.file_name = FileNameInfo{std::move(name), parent, 0, 0, 0, 0, 0, 0x20, 1};
    e.data_size = data.size();
    e.resident_data = std::move(data);
    return e;
}

// \$Recycle.Bin (30) \S-1-5-21-1 (31); \Users (40) \Users\a (41).
DirectoryNameMap recycle_map() {
    // The bin folder is spelled in upper case to exercise the case-insensitive name check.
    return {{30, {"$RECYCLE.BIN", 5}}, {31, {"S-1-5-21-1", 30}}, {40, {"Users", 5}}, {41, {"a", 40}}};
}

const char kStill[] =
    "File is still in the Recycle Bin after normal deletion; using the Recycle Bin data file as the recovery candidate";
const char kEmptied[] =
    "Deleted from the Recycle Bin (emptied or permanently deleted); treated as a recoverable candidate from the "
    "deleted Recycle Bin data record";
const char kNoInfo[] = "No matching $I Recycle Bin metadata found; showing the Recycle Bin file name";

TEST(RecycleBinNames, IsInRecycleBin) {
    DirectoryNameMap map = recycle_map();
    // 50 and 51 point at each other, and 52 at itself; no chain from any of them reaches the bin
    // folder.
    map[50] = {"loop", 51};
    map[51] = {"loop2", 50};
    map[52] = {"self", 52};
    EXPECT_TRUE(is_in_recycle_bin(30, map));  // the folder itself is tested first
    EXPECT_TRUE(is_in_recycle_bin(31, map));
    EXPECT_FALSE(is_in_recycle_bin(41, map));
    EXPECT_FALSE(is_in_recycle_bin(5, map));
    EXPECT_FALSE(is_in_recycle_bin(99, map));
    EXPECT_FALSE(is_in_recycle_bin(50, map));  // a loop ends after 64 lookups
    EXPECT_FALSE(is_in_recycle_bin(52, map));
    EXPECT_FALSE(is_in_recycle_bin(31, {}));
}

TEST(RecycleBinNames, KeysAndFileKinds) {
    const DirectoryNameMap map = recycle_map();
    EXPECT_EQ(recycle_key(file(1, "$IAbC.txt", 31, true), "$I"), (RecycleKey{31, "abc.txt"}));
    // "$I" alone has nothing after the prefix and yields no key; "$Rx" has the wrong prefix.
    EXPECT_FALSE(recycle_key(file(1, "$I", 31, true), "$I"));
    EXPECT_FALSE(recycle_key(file(1, "$Rx", 31, true), "$I"));
    // A lower-case "$r" prefix still marks a data file when the parent lies in the bin.
    EXPECT_TRUE(is_recycle_data_file(file(1, "$rX.txt", 31, true), map));
    // The same name under 41, outside the bin, is not a data file.
    EXPECT_FALSE(is_recycle_data_file(file(1, "$RX.txt", 41, true), map));
    EXPECT_TRUE(is_recycle_info_file(file(1, "$IX.txt", 31, false), map));
    EXPECT_FALSE(is_recycle_info_file(file(1, "$RX.txt", 31, false), map));
}

TEST(RecycleBinNames, FolderKeyOfAFileInsideARecycledFolder) {
    DirectoryNameMap map = recycle_map();
    map[60] = {"$R5KQ2ZX", 31};
    map[61] = {"2019", 60};
    map[62] = {"raw", 61};
    EXPECT_EQ(recycle_folder_key(file(70, "img.jpg", 61, true), map), (RecycleFolderKey{31, "5kq2zx", {"2019"}}));
    // For 62 the key is still 60's, and the components list 61 then 62, outermost first.
    EXPECT_EQ(recycle_folder_key(file(70, "img.jpg", 62, true), map),
              (RecycleFolderKey{31, "5kq2zx", {"2019", "raw"}}));
    EXPECT_EQ(recycle_folder_key(file(70, "img.jpg", 60, true), map), (RecycleFolderKey{31, "5kq2zx", {}}));
    EXPECT_FALSE(recycle_folder_key(file(70, "img.jpg", 31, true), map));  // directly in the Recycle Bin
    EXPECT_FALSE(recycle_folder_key(file(70, "img.jpg", 41, true), map));
    EXPECT_FALSE(recycle_folder_key(file(70, "img.jpg", 99, true), map));
    // "$Rinner" passes the "$R" test, since 61 leads to the bin, but the higher folder 60 replaces
    // it as the key.
    map[63] = {"$Rinner", 61};  // an "$R" name below the recycled folder is not in the Recycle Bin folder itself
    EXPECT_EQ(recycle_folder_key(file(70, "img.jpg", 63, true), map),
              (RecycleFolderKey{31, "5kq2zx", {"2019", "$Rinner"}}));
}

TEST(RecycleBinIndex, ParsesInfoFilesAndWarnsOnlyOfUnreadableOnes) {
    std::vector<MftEntry> entries;
    // 20 and 21 give the same key {31, "abc.txt"}; the later one, 21, is kept.
    entries.push_back(file(20, "$IABC.txt", 31, true, info_file(u"C:\\Users\\a\\notes.txt", 1200)));
    entries.push_back(file(21, "$iabc.TXT", 31, true, info_file(u"C:\\Users\\a\\later.txt", 5)));  // same key, wins
    entries.push_back(file(22, "$IJUNK.txt", 31, true, {'n', 'o'}));                            // does not parse
    entries.push_back(file(25, "$Invoice.txt", 5, false, std::vector<uint8_t>(100, 'i')));      // an ordinary file
    MftEntry far = file(23, "$IFAR.txt", 31, false);
    far.resident_data.reset();
    far.data_size = 100;
    // Cluster 200 of 1 KiB starts at byte 204'800, past the 64 KiB source, so the read fails. That
    // failure produces the only warning.
    far.data_runs = {DataRun{0, 200, 1, 200 * 1024, 1024}};  // past the end of the 64 KiB volume
    entries.push_back(far);
    // An "$R" name is never read, whatever its content.
    entries.push_back(file(24, "$RABC.txt", 31, true, info_file(u"C:\\x\\y.txt", 1)));  // not an "$I" name

    const ScanSource source = memory_source(std::vector<uint8_t>(64 * 1024));
    std::vector<std::string> warnings;
    const RecycleBinIndex index = build_recycle_bin_index(source, entries, warnings);
    // Only one key remains: the junk file and the ordinary "$I..." file give no entry and no
    // warning.
    ASSERT_EQ(index.size(), 1u);
    const RecycleBinInfo& info = index.at(RecycleKey{31, "abc.txt"});
    EXPECT_EQ(info.original_path, "C:\\Users\\a\\later.txt");
    EXPECT_EQ(info.deleted_ms, kDeletedMs);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "Recycle Bin metadata file $IFAR.txt (MFT record 23) could not be read and was skipped: I/O error: "
                  "failed to fill whole buffer"}));
}

std::vector<RecoverableFile> collect(std::vector<MftEntry> entries, const DirectoryNameMap& map,
                                     const UsnNameMap& old_names = {}) {
    // Every "$I" file here is resident, so the 4 KiB zero source is never needed for its content.
    const ScanSource source = memory_source(std::vector<uint8_t>(4096));
    std::vector<std::string> warnings;
    const RecycleBinIndex index = build_recycle_bin_index(source, entries, warnings);
    return collect_recoverable_files(std::move(entries), map, index, old_names, boot_1k());
}

TEST(CollectRecoverableFiles, DataFileWithItsInfoFile) {
    std::vector<MftEntry> entries;
    entries.push_back(file(20, "$IABC.txt", 31, true, info_file(u"C:\\Users\\a\\notes.txt", 1200)));
    // Same directory and same suffix as the "$I" file, so the two pair.
    entries.push_back(file(21, "$RABC.txt", 31, true, std::vector<uint8_t>(1200, 'n')));
    const auto rows = collect(std::move(entries), recycle_map());
    ASSERT_EQ(rows.size(), 1u);
    const RecoverableFile& r = rows[0];
    EXPECT_EQ(r.id, "recycle-21");
    EXPECT_EQ(r.source, DiscoverySource::RecycleBin);
    EXPECT_EQ(r.state, FileState::Deleted);
    EXPECT_EQ(r.name, "notes.txt");
    EXPECT_EQ(r.path, "C:\\Users\\a\\notes.txt");
    // The size is 1200 from the data record, although the "$I" file records it too.
    EXPECT_EQ(r.size, 1200u);
    EXPECT_EQ(r.quality, RecoveryQuality::Excellent);
    ASSERT_EQ(r.notes.size(), 3u);
    EXPECT_EQ(r.notes[0], kStill);
    EXPECT_TRUE(r.notes[1].starts_with("Recycle Bin deletion time: 2024-03-1"));
    EXPECT_EQ(r.notes[2], "Recycle Bin original path: C:\\Users\\a\\notes.txt");
}

TEST(CollectRecoverableFiles, EmptiedRecycleBin) {
    std::vector<MftEntry> entries;
    entries.push_back(file(20, "$IABC.txt", 31, false, info_file(u"C:\\Users\\a\\notes.txt", 1)));
    // Both records freed: the emptied note takes the place of the "still in the bin" note.
    entries.push_back(file(21, "$RABC.txt", 31, false, {'n'}));
    const auto rows = collect(std::move(entries), recycle_map());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].source, DiscoverySource::RecycleBin);
    EXPECT_EQ(rows[0].notes.front(), kEmptied);
    EXPECT_EQ(rows[0].notes.back(), "Recycle Bin original path: C:\\Users\\a\\notes.txt");
}

TEST(CollectRecoverableFiles, DataFileWithoutInfoFile) {
    const auto rows = collect({file(21, "$RABC.txt", 31, true)}, recycle_map());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].source, DiscoverySource::RecycleBin);
    EXPECT_EQ(rows[0].name, "$RABC.txt");
    // With no "$I" data the name stays as found and the path is built from the map.
    EXPECT_EQ(rows[0].path, "\\$RECYCLE.BIN\\S-1-5-21-1\\$RABC.txt");
    EXPECT_EQ(rows[0].notes, (std::vector<std::string>{kStill, kNoInfo}));
}

TEST(CollectRecoverableFiles, UsnRenameStandsInForAMissingInfoFile) {
    const std::string usn_note =
        "Recycle Bin $I metadata is missing; the original file name and path came from a $UsnJrnl rename record";
    struct Case {
        const char* name;
        uint16_t journal_sequence;
        uint16_t record_sequence;
        bool in_use;
        bool matched;
    };
    // Per these cases a rename is used when the sequence numbers are equal, or one higher on a
    // freed record (0xFFFF wraps to 1). It is also used when either side is 0. One higher on a
    // live record, or two higher, means the record was reused.
    const Case cases[] = {
        {"same number, still in the Recycle Bin", 3, 3, true, true},
        {"record freed since: one more", 3, 4, false, true},
        {"record freed since, 0xFFFF wraps to 1", 0xFFFF, 1, false, true},
        {"one more but still in use: reused", 3, 4, true, false},
        {"two more: reused", 3, 5, false, false},
        {"journal number unknown", 0, 9, true, true},
        {"record number unknown", 7, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MftEntry e = file(21, "$RABC.txt", 31, c.in_use);
        e.sequence_number = c.record_sequence;
        // The rename places record 21 as "budget.xlsx" under 41, giving "\Users\a\budget.xlsx".
        const UsnNameMap old_names = {{21, UsnRename{"budget.xlsx", 41, c.journal_sequence}}};
        const auto rows = collect({e}, recycle_map(), old_names);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].source, DiscoverySource::RecycleBin);
        if (c.matched) {
            EXPECT_EQ(rows[0].name, "budget.xlsx");
            EXPECT_EQ(rows[0].path, "\\Users\\a\\budget.xlsx");
            EXPECT_NE(std::find(rows[0].notes.begin(), rows[0].notes.end(), usn_note), rows[0].notes.end());
        } else {
            EXPECT_EQ(rows[0].name, "$RABC.txt");
            EXPECT_EQ(rows[0].notes.back(), kNoInfo);
        }
    }
}

TEST(CollectRecoverableFiles, FileInsideARecycledFolder) {
    DirectoryNameMap map = recycle_map();
    map[60] = {"$R5KQ2ZX", 31};
    map[61] = {"2019", 60};
    std::vector<MftEntry> entries;
    // The folder's "$I" path ends in a backslash, which must not double up when components are
    // joined.
    entries.push_back(file(20, "$I5KQ2ZX", 31, true, info_file(u"C:\\Users\\a\\Photos\\", 0)));
    entries.push_back(file(70, "img.jpg", 61, true, std::vector<uint8_t>(500, 'j')));
    const auto rows = collect(std::move(entries), map);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, "C:\\Users\\a\\Photos\\2019\\img.jpg");
    EXPECT_EQ(rows[0].name, "img.jpg");
    EXPECT_EQ(rows[0].size, 500u);
    EXPECT_EQ(rows[0].source, DiscoverySource::RecycleBin);
    // The record is in use, but being inside a recycled folder shows it as deleted.
    EXPECT_EQ(rows[0].state, FileState::Deleted);
    EXPECT_EQ(rows[0].notes.front(), kStill);
}

TEST(CollectRecoverableFiles, OrdinaryFilesAndStrayInfoFiles) {
    std::vector<MftEntry> entries;
    entries.push_back(file(40, "live.txt", 41, true));
    entries.push_back(file(41, "gone.txt", 41, false));
    // Freed, named "$I", and outside the bin: it does not parse, so it stays an ordinary deleted
    // file (mft-42).
    entries.push_back(file(42, "$Ijunk.txt", 41, false, {'x'}));                              // does not parse
    // Parses, so its key {41, "good.txt"} is in the index and the entry gives no row.
    entries.push_back(file(43, "$Igood.txt", 41, false, info_file(u"C:\\a\\b.txt", 1)));       // parses
    MftEntry dir = file(44, "Folder", 41, false);
    dir.is_directory = true;
    entries.push_back(dir);
    const auto rows = collect(std::move(entries), recycle_map());
    // Of five entries only 41 and 42 give rows: 40 is live outside the bin, 43 is a parsed "$I"
    // file, and 44 is a directory.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "mft-41");
    EXPECT_EQ(rows[0].source, DiscoverySource::Mft);
    EXPECT_EQ(rows[0].path, "\\Users\\a\\gone.txt");
    EXPECT_EQ(rows[1].id, "mft-42");
}

}  // namespace
}  // namespace bcx
