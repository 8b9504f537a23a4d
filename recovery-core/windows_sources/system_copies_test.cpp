/*
 * Tests name keys, the whole-device gate, the historical-copy walk and the combined pass. A
 * MountTree temporary folder stands in for a mounted volume, and results are built with deleted().
 * Tests that need a real block device skip when /dev has none.
 */
#include "windows_sources/system_copies.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "windows_sources/fnv1a.h"
#include "windows_sources/test_tree.h"

namespace bcx {
namespace {

// Some block device node of this machine, for the gate (nothing is read from it).
std::optional<std::string> any_block_device() {
    // The error_code form turns an unreadable /dev into an empty loop, so the helper returns
    // nullopt instead of throwing.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
        struct stat st {};
        if (stat(e.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return e.path().string();
    }
    return std::nullopt;
}

// An empty name is allowed so tests can check that nameless results add no key.
RecoverableFile deleted(const std::string& name, FileState state = FileState::Deleted) {
    RecoverableFile r;
    r.id = "mft-" + name;
    r.name = name;
    r.path = "\\Users\\bob\\Documents\\" + name;
    r.state = state;
    return r;
}

// The returned pointers are valid only while `rows` is alive and unchanged.
std::vector<const RecoverableFile*> pointers(const std::vector<RecoverableFile>& rows) {
    std::vector<const RecoverableFile*> out;
    for (const auto& r : rows) out.push_back(&r);
    return out;
}

// The "a) b (utc.txt" case has ")" at 1 and " (" at 4, so open < close fails and the name is kept
// whole.
TEST(HistoricalNameKey, DropsOnlyATimeStampInBrackets) {
    const std::pair<std::string, std::string> cases[] = {
        {"Report (2023_05_01 12_30_45 UTC).docx", "report.docx"},
        {"REPORT.docx", "report.docx"},
        {"notes (final).txt", "notes (final).txt"},
        {"a) b (utc.txt", "a) b (utc.txt"},  // ")" before " (": kept
        {"Budget (2024_01_31 18_05_12 UTC).xlsx", "budget.xlsx"},
    };
    for (const auto& [name, key] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(historical_name_key(name), key);
    }
}

// The image-file case runs before the possible skip, so it is checked even on machines without
// device nodes.
TEST(SystemCopyGate, OnlyAMountedWholeBlockDevice) {
    testing::MountTree tree;
    const std::string image = tree.write("disk.img", "raw image bytes");
    VolumeInfo v;
    v.mount_point = tree.root();
    v.id = image;
    EXPECT_FALSE(system_copy_gate(v)) << "an image file";
    const auto dev = any_block_device();
    if (!dev) GTEST_SKIP() << "no block device node here";
    v.id = *dev;
    EXPECT_TRUE(system_copy_gate(v));
    // Any nonzero offset, here 1 MiB, marks a partition and closes the gate.
    v.read_offset = 1 << 20;
    EXPECT_FALSE(system_copy_gate(v)) << "a partition inside a disk or image";
    v.read_offset = 0;
    v.mount_point.clear();
    EXPECT_FALSE(system_copy_gate(v)) << "no mount point";
}

class HistoricalCopies : public ::testing::Test {
protected:
    // The trailing slash exercises VolumeFiles::open's trimming. Upper-case "NTFS" exercises the
    // case-insensitive filesystem test.
    VolumeInfo volume() const {
        VolumeInfo v;
        v.mount_point = tree.root() + "/";
        v.fs_type = "NTFS";
        return v;
    }
    testing::MountTree tree;
};

// Expects three rows. Both a.txt copies come from "WINDOWS.OLD", found through case-insensitive
// lookup, and Budget matches by time-stamp key. "notes (final).txt" keeps its brackets and so
// misses "notes.txt". Other.txt is in use, and the empty name adds no key.
TEST_F(HistoricalCopies, SameNameFilesInBothBackupsInOrder) {
    const std::string budget = tree.write(
        "FileHistory/bob/PC/Data/C/Users/bob/Documents/Budget (2024_01_31 18_05_12 UTC).xlsx", "spreadsheet");
    // Sets the mtime to 1,706,724,312 s, which the row must report as 1,706,724,312,000 ms.
    timespec times[2] = {{1'706'724'312, 0}, {1'706'724'312, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, budget.c_str(), times, 0), 0);
    tree.write("WINDOWS.OLD/Users/bob/Documents/a.txt", "old a");
    tree.write("WINDOWS.OLD/Windows/a.txt", "system a");
    tree.write("FileHistory/bob/notes (final).txt", "kept brackets");
    tree.write("FileHistory/bob/Other.txt", "in use elsewhere");

    const std::vector<RecoverableFile> results = {deleted("Budget.xlsx"), deleted("a.txt"), deleted("notes.txt"),
                                                  deleted("Other.txt", FileState::InUse), deleted("")};
    const auto rows = scan_historical_copies(volume(), pointers(results));
    ASSERT_EQ(rows.size(), 3u);
    // Windows.old first, then File History.
    EXPECT_EQ(rows[0].name, "a.txt");
    EXPECT_EQ(rows[1].name, "a.txt");
    const RecoverableFile& b = rows[2];
    EXPECT_EQ(b.name, "Budget (2024_01_31 18_05_12 UTC).xlsx");
    EXPECT_EQ(b.path, budget);
    EXPECT_EQ(b.id, "artifact-" + std::to_string(fnv1a_path_hash(budget)));
    EXPECT_EQ(b.extension, "xlsx");
    // 11 is the length of "spreadsheet".
    EXPECT_EQ(b.size, 11u);
    EXPECT_EQ(b.modified_ms, 1'706'724'312'000);
    EXPECT_EQ(b.state, FileState::Deleted);
    EXPECT_EQ(b.quality, RecoveryQuality::Excellent);
    EXPECT_EQ(b.source, DiscoverySource::AppArtifact);
    EXPECT_EQ(b.notes, std::vector<std::string>{"Found a same-name historical copy in the Windows File History backup"});
    EXPECT_EQ(b.snapshot_path, budget);
    EXPECT_EQ(rows[0].notes,
              std::vector<std::string>{"Found a same-name historical copy in the Windows.old system upgrade backup"});
}

// The outside tree holds an a.txt that would match if the Windows.old link were followed. Only the
// inner link, which resolves to data/a.txt on the volume, may yield a row.
TEST_F(HistoricalCopies, LinksOffTheVolumeAreNeverUsed) {
    testing::MountTree outside;
    const std::string host_file = outside.write("a.txt", "a host file");
    tree.link("FileHistory/bob/a.txt", host_file);          // a file link leading off the volume
    tree.link("Windows.old", outside.root());              // the whole backup folder leading off it
    const std::string inside = tree.write("data/a.txt", "on the volume");
    tree.link("FileHistory/bob/inner/a.txt", inside);      // a link that stays on the volume
    const std::vector<RecoverableFile> results = {deleted("a.txt")};
    const auto rows = scan_historical_copies(volume(), pointers(results));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, tree.root() + "/FileHistory/bob/inner/a.txt");
    // 13 is the target's length ("on the volume"), not the link's own size.
    EXPECT_EQ(rows[0].size, 13u);
}

// Each of 300 folders holds a matching a.txt, so the result cap of 256 is reached.
TEST_F(HistoricalCopies, StopsAt256Results) {
    for (int i = 0; i < 300; ++i) tree.write("FileHistory/v" + std::to_string(i) + "/a.txt", "x");
    const std::vector<RecoverableFile> results = {deleted("a.txt")};
    EXPECT_EQ(scan_historical_copies(volume(), pointers(results)).size(), kMaxHistoricalResults);
}

// An in-use result gives no wanted key. Both "" and "/" make VolumeFiles::open fail.
TEST_F(HistoricalCopies, NothingWithoutARootOrADeletedName) {
    tree.write("FileHistory/a.txt", "x");
    VolumeInfo v = volume();
    const std::vector<RecoverableFile> in_use = {deleted("a.txt", FileState::InUse)};
    EXPECT_TRUE(scan_historical_copies(v, pointers(in_use)).empty());
    const std::vector<RecoverableFile> results = {deleted("a.txt")};
    for (const char* mount : {"", "/"}) {
        v.mount_point = mount;
        EXPECT_TRUE(scan_historical_copies(v, pointers(results)).empty()) << mount;
    }
}

// The gate needs a real block device id. Shadow copies add nothing, and thumbnails add nothing
// because there is no Users folder, so the single row comes from FileHistory.
TEST_F(HistoricalCopies, ThePassAddsItsRowsAndOneSummaryWarning) {
    const auto dev = any_block_device();
    if (!dev) GTEST_SKIP() << "no block device node here";
    tree.write("FileHistory/a.txt", "x");
    VolumeInfo v = volume();
    v.id = *dev;
    const std::vector<RecoverableFile> results = {deleted("a.txt")};
    std::vector<std::string> warnings;
    const auto rows = scan_system_copy_sources(v, pointers(results), warnings);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(warnings, std::vector<std::string>{"Added 1 candidate(s) from system copy sources (shadow "
                                                 "copies/Windows.old/File History/thumbnail cache)"});
    warnings.clear();
    // A regular file fails S_ISBLK, so neither rows nor a warning appear.
    v.id = tree.root() + "/FileHistory/a.txt";  // not a block device: the gate says no
    EXPECT_TRUE(scan_system_copy_sources(v, pointers(results), warnings).empty());
    EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace bcx
