/*
 * Tests for the snapshot cache, checked through the files and folders it leaves behind. Each test
 * builds a ScanSource from an in-memory ByteDevice with source_of, makes rows with contiguous_row
 * and a fresh ScanSnapshotFolder with a fixed start time, and calls write_scan_snapshots against a
 * cache root inside a TempCache. It then checks the rows' snapshot paths and notes, the warnings,
 * and what lies on disk. Tests that need root, FUSE, a loop device or a tmpfs-backed medium skip
 * themselves when that is not available.
 */
#include "scanner/snapshot_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "content/content_stats.h"
#include "platform/fake_system_tree.h"
#include "records/utf8.h"
#include "tests/support/failing_fsync_mount.h"
#include "tests/support/filling_medium.h"
#include "tests/support/loop_devices.h"
#include "tests/support/snapshot_rows.h"
#include "tests/support/temp_folder.h"
#include "windows_sources/fnv1a.h"

namespace bcx {
namespace {

// Bytes made from their offset: never degenerate, never stored.
class PatternDevice final : public ByteDevice {
public:
    explicit PatternDevice(uint64_t size) : m_size(size) {}
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        // Testing offset first keeps m_size - offset from wrapping around. For example, with a
        // size of 1 MiB and an offset of 1 MiB, a one-byte read gives 1 > 0 and fails as a short
        // read.
        if (offset > m_size || out.size() > m_size - offset) return err(short_read_error());
        // Each byte depends only on its absolute offset, so reading the device again at a row's
        // offset gives the bytes its copy must hold.
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(((offset + i) * 131 + 7) >> 3);
        return {};
    }
    std::optional<uint64_t> size_bytes() const override { return m_size; }

private:
    uint64_t m_size;
};

// A temporary folder, with a cache root two levels below it that is not created. Tests can
// therefore check whether a pass created the root at all.
class TempCache {
public:
    std::string root() const { return m_dir + "/brindlecrest/snapshots"; }
    std::string dir() const { return m_dir; }

private:
    bcx::testing::TempFolder m_folder{"bcx-cache"};
    // This is initialised after m_folder because of declaration order, so the folder's path
    // already exists when it is read.
    std::string m_dir = m_folder.str();
};

using testing::contiguous_row;

// Every source gets the same volume id and is marked as supporting read-only scans. Only the
// device differs.
ScanSource source_of(std::shared_ptr<const ByteDevice> device) {
    VolumeInfo v;
    v.id = "/images/disk.img";
    v.is_read_only_scan_supported = true;
    return make_scan_source(v, std::move(device));
}

// A fixed start time makes the scan folder's name predictable: "scan-" followed by this number.
constexpr int64_t kStarted = 1'700'000'000'000;

TEST(SnapshotFileName, HashOfTheIdAndASafeName) {
    RecoverableFile r;
    r.id = "mft-42";
    const std::pair<std::string, std::string> cases[] = {
        {"report?.docx", "report_.docx"}, {"...", "snapshot.bin"}, {" a:b*c. ", "a_b_c"}, {"tab\there", "tab_here"},
        {"caf\xC3\xA9\xC2\x85.txt", "caf\xC3\xA9_.txt"}};
    for (const auto& [name, safe] : cases) {
        SCOPED_TRACE(name);
        r.name = name;
        // Each case keeps the id's hash prefix and changes only the name part: unsafe characters
        // become "_", edge spaces and dots are trimmed, and a name with nothing left falls back to
        // "snapshot.bin".
        EXPECT_EQ(snapshot_file_name(r), fnv1a64_hex("mft-42") + "-" + safe);
    }
    r.name = std::string(300, 'x');
    // A 300-byte ASCII name is cut to 180 bytes, so the result is 16 hex digits + "-" + 180 = 197
    // bytes.
    EXPECT_EQ(snapshot_file_name(r).size(), 16u + 1u + 180u);
    r.name = "";
    for (int i = 0; i < 180; ++i) r.name += "\xE6\x97\xA5";  // 540 bytes of one character
    // With multi-byte characters the cut must land on a character boundary. The result stays
    // within a 255-byte file name and is still valid UTF-8.
    EXPECT_LE(snapshot_file_name(r).size(), 255u);
    EXPECT_TRUE(is_valid_utf8(snapshot_file_name(r)));
}

TEST(SnapshotCache, SixtyFourFilesPerCallThenOneWarning) {
    TempCache cache;
    const auto source = source_of(std::make_shared<PatternDevice>(1 << 20));
    std::vector<RecoverableFile> rows;
    // There are 70 rows of 1 KiB at 4 KiB steps, all within the 1 MiB device. Only the count limit
    // can stop them.
    for (int i = 0; i < 70; ++i) rows.push_back(contiguous_row("mft-" + std::to_string(i), 4096u * i, 1024));
    std::vector<std::string> warnings;
    ScanSnapshotFolder scan{kStarted};
    write_scan_snapshots(source, rows, scan, warnings, cache.root());
    // Rows past the 64-file limit get no note of their own. The limit is reported once, as a
    // warning for the pass.
    EXPECT_EQ(warnings, std::vector<std::string>{"scan-time snapshot cache limit reached after 64 files"});
    const std::string dir = cache.root() + "/scan-" + std::to_string(kStarted);
    for (int i = 0; i < 70; ++i) {
        SCOPED_TRACE(i);
        if (i < 64) {
            ASSERT_EQ(rows[i].snapshot_path, dir + "/" + snapshot_file_name(rows[i]));
            EXPECT_EQ(rows[i].notes, std::vector<std::string>{"scan-time snapshot cached 1.0 KB; recovery will use "
                                                              "the snapshot before the original data location"});
            struct stat st {};
            ASSERT_EQ(stat(rows[i].snapshot_path->c_str(), &st), 0);
            // Copies are readable only by their owner.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(st.st_size, 1024);
        } else {
            EXPECT_FALSE(rows[i].snapshot_path.has_value());
            EXPECT_TRUE(rows[i].notes.empty());
        }
    }
    std::vector<uint8_t> expect(1024);
    // This reads row 5's range from the device directly, to check that its copy holds exactly
    // those bytes.
    ASSERT_TRUE(source.device->read_exact(4096u * 5, expect).ok());
    std::ifstream in(*rows[5].snapshot_path, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, expect);
    for (const std::string& folder : {cache.root(), dir}) {
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        // Both the cache root and the scan folder are made with mode 0700.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
}

TEST(SnapshotCache, TheBudgetSkipsWhatNoLongerFits) {
    TempCache cache;
    constexpr uint64_t kMiB = 1 << 20;
    const auto source = source_of(std::make_shared<PatternDevice>(400 * kMiB));
    std::vector<RecoverableFile> rows;
    // There are five 60 MiB rows. Four fit in 240 MiB, but the fifth would bring the total to 300
    // MiB, above the 256 MiB budget.
    for (int i = 0; i < 5; ++i) rows.push_back(contiguous_row("big-" + std::to_string(i), 60 * kMiB * i, 60 * kMiB));
    // This row is added after the one that does not fit. At 10 MiB it brings the total to 250 MiB,
    // so it is still cached: the budget skips single rows rather than ending the pass.
    rows.push_back(contiguous_row("small", 300 * kMiB, 10 * kMiB));
    std::vector<std::string> warnings;
    ScanSnapshotFolder scan{kStarted};
    write_scan_snapshots(source, rows, scan, warnings, cache.root());
    // Unlike the file-count limit, the budget gives no warning. Only the skipped row carries a
    // note.
    EXPECT_TRUE(warnings.empty());
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(rows[i].snapshot_path.has_value()) << i;
    EXPECT_FALSE(rows[4].snapshot_path.has_value());
    EXPECT_EQ(rows[4].notes,
              std::vector<std::string>{"scan-time snapshot skipped because the cache budget is limited to 256.0 MB"});
    EXPECT_TRUE(rows[5].snapshot_path.has_value());
}

TEST(SnapshotCache, IneligibleRowsAreNeverTouched) {
    TempCache cache;
    const auto source = source_of(std::make_shared<PatternDevice>(1 << 20));
    std::vector<RecoverableFile> rows;
    // 100 MiB is above kSnapshotMaxFileBytes (64 MiB). The row is rejected on size alone, before
    // any read of the 1 MiB device.
    rows.push_back(contiguous_row("huge", 0, 100ull << 20));
    rows.push_back(contiguous_row("in-use", 0, 100));
    rows.back().state = FileState::InUse;
    rows.push_back(contiguous_row("sparse", 0, 100));
    rows.back().data_runs = {DataRun{0, std::nullopt, 1, std::nullopt, 4096}};
    rows.push_back(contiguous_row("resident", 0, 3));
    rows.back().resident_data = std::vector<uint8_t>{1, 2, 3};
    rows.push_back(contiguous_row("logfile", 0, 100));
    rows.back().source = DiscoverySource::NtfsLogFile;
    const auto before = rows;
    std::vector<std::string> warnings;
    ScanSnapshotFolder scan{kStarted};
    write_scan_snapshots(source, rows, scan, warnings, cache.root());
    // Ineligible rows are left exactly as they were, not even given a note.
    EXPECT_EQ(rows, before);
    // When no row qualifies, not even the cache root is created.
    EXPECT_FALSE(std::filesystem::exists(cache.root()));
}

TEST(SnapshotCache, ClearedDataAndFailedReadsLeaveNoFile) {
    TempCache cache;
    // The image is all zeros except 4 KiB of varying bytes at 8192. The "zeroed" row at offset 0
    // therefore reads only zeros.
    std::vector<uint8_t> bytes(64 * 1024, 0);
    for (size_t i = 0; i < 4096; ++i) bytes[8192 + i] = static_cast<uint8_t>(i * 7 + 1);
    const auto source =
        source_of(std::make_shared<FaultyDevice>(bytes, std::vector<FaultyDevice::Range>{{16384, 4096}}));
    std::vector<RecoverableFile> rows = {contiguous_row("zeroed", 0, 4096), contiguous_row("unreadable", 16384, 4096),
                                         contiguous_row("good", 8192, 4096)};
    std::vector<std::string> warnings;
    ScanSnapshotFolder scan{kStarted};
    write_scan_snapshots(source, rows, scan, warnings, cache.root());
    // A row whose bytes are all zero is marked Unsupported, and gets the degenerate note instead
    // of a copy.
    EXPECT_EQ(rows[0].quality, RecoveryQuality::Unsupported);
    ASSERT_GE(rows[0].notes.size(), 1u);
    EXPECT_EQ(rows[0].notes[0],
              "scan-time snapshot content is degenerate; original data was cleared before it could be cached");
    EXPECT_FALSE(rows[0].snapshot_path.has_value());
    ASSERT_EQ(rows[1].notes.size(), 1u);
    // A failed read puts the device's error into the row's note and leaves no copy.
    EXPECT_TRUE(rows[1].notes[0].starts_with("scan-time snapshot failed: I/O error: ")) << rows[1].notes[0];
    EXPECT_TRUE(rows[2].snapshot_path.has_value());
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(cache.root() + "/scan-" + std::to_string(kStarted))) {
        // Every entry other than the owner marker is counted, so a partial file left by a failed
        // row would show up here.
        if (e.path().filename() != ".owner") ++files;  // the folder's owner marker
    }
    EXPECT_EQ(files, 1u) << "only the good snapshot stays";
}

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // This yields an empty vector when the path cannot be opened.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// Whatever holds the scan folder's name already, another scan's folder of the same millisecond with
// a copy of the same row or a link, is left as it is: the scan makes a folder of its own beside it.
TEST(SnapshotCache, EachScanMakesAFolderOfItsOwn) {
    struct Case {
        const char* name;
        std::function<void(const std::string& taken, const std::string& elsewhere)> take;
    };
    const std::string copy_name = snapshot_file_name(contiguous_row("a", 0, 1024));
    // There are three kinds of entry that can already hold the first-choice name: a real scan
    // folder holding a file with the same name as this row's copy, a symlink to an unrelated
    // folder, and a plain file.
    const Case cases[] = {
        {"another scan's folder",
         [&](const std::string& taken, const std::string&) {
             std::filesystem::create_directories(taken);
             std::ofstream(taken + "/" + copy_name) << "another image's bytes";
         }},
        {"a link", [](const std::string& taken,
                      const std::string& elsewhere) { std::filesystem::create_directory_symlink(elsewhere, taken); }},
        {"a file", [](const std::string& taken, const std::string&) { std::ofstream(taken) << "x"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempCache cache, elsewhere;
        std::filesystem::create_directories(cache.root());
        const std::string taken = cache.root() + "/scan-" + std::to_string(kStarted);
        c.take(taken, elsewhere.dir());
        // The earlier file's bytes are recorded only when the taken name is a folder, whether real
        // or reached through the link.
        const auto before = std::filesystem::is_directory(taken) ? file_bytes(taken + "/" + copy_name) : std::vector<uint8_t>{};
        const auto source = source_of(std::make_shared<PatternDevice>(1 << 20));
        std::vector<RecoverableFile> rows = {contiguous_row("a", 0, 1024)};
        std::vector<std::string> warnings;
        ScanSnapshotFolder scan{kStarted};
        write_scan_snapshots(source, rows, scan, warnings, cache.root());
        EXPECT_TRUE(warnings.empty()) << warnings.front();
        // The first name is taken, so the scan makes the next suffix and records it in scan.name.
        EXPECT_EQ(scan.name, "scan-" + std::to_string(kStarted) + "-2");
        EXPECT_EQ(rows[0].snapshot_path, cache.root() + "/" + scan.name + "/" + copy_name);
        std::vector<uint8_t> expect(1024);
        ASSERT_TRUE(source.device->read_exact(0, expect).ok());
        EXPECT_EQ(file_bytes(rows[0].snapshot_path.value_or("")), expect);
        // The other scan's copy with the same file name is not overwritten.
        if (std::filesystem::is_directory(taken)) EXPECT_EQ(file_bytes(taken + "/" + copy_name), before);
        // Nothing was written through the link into the folder it points at.
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere.dir()));
    }
}

// Later copies of one scan go to the folder it made, and nowhere once another has taken its place.
TEST(SnapshotCache, LaterCopiesGoOnlyToTheFolderTheScanMade) {
    TempCache cache;
    const auto source = source_of(std::make_shared<PatternDevice>(1 << 20));
    std::vector<RecoverableFile> rows = {contiguous_row("a", 0, 1024)};
    std::vector<std::string> warnings;
    ScanSnapshotFolder scan{kStarted};
    write_scan_snapshots(source, rows, scan, warnings, cache.root());
    const std::string made = cache.root() + "/" + scan.name;
    // The first call creates the folder and records its name, together with the device and inode,
    // in scan.
    ASSERT_EQ(rows[0].snapshot_path, made + "/" + snapshot_file_name(rows[0]));

    rows.push_back(contiguous_row("b", 4096, 1024));
    // The second call gets the same ScanSnapshotFolder and writes into the folder that was already
    // made, without making a new one.
    write_scan_snapshots(source, rows, scan, warnings, cache.root());
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(rows[1].snapshot_path, made + "/" + snapshot_file_name(rows[1]));

    std::filesystem::rename(made, cache.root() + "/moved");
    // A new folder now has the old name but is a different folder on disk. The next call must see
    // that it is not the one it made, even though the path is the same.
    std::filesystem::create_directory(made);
    rows.push_back(contiguous_row("c", 8192, 1024));
    write_scan_snapshots(source, rows, scan, warnings, cache.root());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("scan-time snapshot cache could not be created: ")) << warnings[0];
    EXPECT_FALSE(rows[2].snapshot_path.has_value());
    // The call refuses with a warning, and writes nothing into the new folder.
    EXPECT_TRUE(std::filesystem::is_empty(made));
}

// As root: a device node for the very file system the cache lies on stands in for the scanned volume.
TEST(SnapshotCache, ACacheOnTheScannedDeviceWritesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
    TempCache cache;
    struct stat st {};
    ASSERT_EQ(stat(cache.dir().c_str(), &st), 0);
    const std::string node = cache.dir() + "/scanned";
    // This makes a block device node whose device number is that of the file system holding the
    // cache. The scanned volume then counts as the cache's own.
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, st.st_dev), 0);
    VolumeInfo v;
    v.id = node;
    v.is_read_only_scan_supported = true;
    const ScanSource source = make_scan_source(v, std::make_shared<PatternDevice>(1 << 20));
    std::vector<RecoverableFile> rows = {contiguous_row("a", 0, 1024), contiguous_row("b", 4096, 1024)};
    std::vector<std::string> warnings;
    ScanSnapshotFolder scan{kStarted};
    write_scan_snapshots(source, rows, scan, warnings, cache.root());
    // Two passes give a single warning between them, and neither creates the root.
    write_scan_snapshots(source, rows, scan, warnings, cache.root());
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "scan-time snapshot cache skipped because the temp directory is on the scanned volume"});
    EXPECT_FALSE(rows[0].snapshot_path.has_value());
    EXPECT_FALSE(std::filesystem::exists(cache.root()));
}

// The cache's file system is, by the mount table handed in, a FUSE mount of the scanned image file:
// nothing is cached and no folder is made there.
TEST(SnapshotCache, ACacheOnAMountOfTheScannedImageWritesNothing) {
    TempCache cache;
    testing::FakeSystemTree system;
    struct stat st {};
    ASSERT_EQ(stat(cache.dir().c_str(), &st), 0);
    system.write("/images/scanned.img", "image bytes");
    // This registers a FUSE mount whose device is the cache's and whose source is the image being
    // scanned. It is passed in through system.root() rather than read from the host.
    system.add_mount(60, std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)), "/", "/mnt/img",
                     "fuse", "/images/scanned.img");
    VolumeInfo v;
    v.id = system.host("/images/scanned.img").string();
    v.is_read_only_scan_supported = true;
    const ScanSource source = make_scan_source(v, std::make_shared<PatternDevice>(1 << 20));
    std::vector<RecoverableFile> rows = {contiguous_row("a", 0, 1024)};
    std::vector<std::string> warnings;
    ScanSnapshotFolder scan{kStarted};
    write_scan_snapshots(source, rows, scan, warnings, cache.root(), system.root());
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "scan-time snapshot cache skipped because the temp directory is on the scanned volume"});
    EXPECT_FALSE(rows[0].snapshot_path.has_value());
    // Nothing is created below the temporary folder, not even the "brindlecrest" parent.
    EXPECT_FALSE(std::filesystem::exists(cache.dir() + "/brindlecrest"));

    // Any other image is cached there as usual.
    system.write("/images/other.img", "other bytes");
    v.id = system.host("/images/other.img").string();
    // The same rows and scan are reused. Only the volume id changes to an image the mount does not
    // come from, and the copy is then made.
    write_scan_snapshots(make_scan_source(v, std::make_shared<PatternDevice>(1 << 20)), rows, scan, warnings,
                         cache.root(), system.root());
    EXPECT_TRUE(rows[0].snapshot_path.has_value());
}

// Reads as PatternDevice does, and on each read tries to start a scan of the cache's file system, as
// a second scan of that volume would while the copies are written.
class ScanAttemptingDevice final : public ByteDevice {
public:
    ScanAttemptingDevice(MediaGuard& guard, dev_t cache_dev) : m_guard(guard), m_pattern(1 << 20) {
        m_cache.block = cache_dev;
    }
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        // Each read, which happens while a copy is being made, asks the shared guard to start
        // reading the cache's volume, and the answer is recorded.
        auto reading = m_guard.begin_reading(m_cache, SystemRoot());
        answers.push_back(reading.ok() ? "" : core_error_display(reading.error()));
        return m_pattern.read_exact(offset, out);
    }
    std::optional<uint64_t> size_bytes() const override { return m_pattern.size_bytes(); }

    // This is mutable because read_exact is const but must still record each attempt.
    mutable std::vector<std::string> answers;  // "" when the scan was let in

private:
    MediaGuard& m_guard;
    ScannedMedium m_cache;
    PatternDevice m_pattern;
};

// Another scan's volume is as safe as the scan's own: no copy lands on the cache's file system while
// a scan reads it, and no scan of it starts while the copies are written.
TEST(SnapshotCache, CopiesAndAScanOfTheCachesVolumeNeverMeet) {
    TempCache cache;
    struct stat st {};
    ASSERT_EQ(stat(cache.dir().c_str(), &st), 0);
    MediaGuard guard;
    ScannedMedium cache_volume;
    cache_volume.block = st.st_dev;
    std::vector<RecoverableFile> rows = {contiguous_row("a", 0, 1024), contiguous_row("b", 4096, 1024)};
    std::vector<std::string> warnings;
    ScanSnapshotFolder scan{kStarted};
    {
        // This holds a read of the cache's volume open for this block. The pass below runs while
        // that read is active.
        auto other_scan = guard.begin_reading(cache_volume, SystemRoot());
        ASSERT_TRUE(other_scan.ok());
        write_scan_snapshots(source_of(std::make_shared<PatternDevice>(1 << 20)), rows, scan, warnings,
                             cache.root(), SystemRoot(), &guard);
        EXPECT_EQ(warnings, std::vector<std::string>{
                                "scan-time snapshot cache skipped because the temp directory is on the scanned volume"});
        EXPECT_FALSE(rows[0].snapshot_path.has_value());
        // When the guard refuses, not even the parent folder is made.
        EXPECT_FALSE(std::filesystem::exists(cache.dir() + "/brindlecrest"));
    }
    // That scan has ended: the copies are written, and a scan of the cache's volume waits them out.
    warnings.clear();
    auto device = std::make_shared<ScanAttemptingDevice>(guard, st.st_dev);
    write_scan_snapshots(source_of(device), rows, scan, warnings, cache.root(), SystemRoot(), &guard);
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(rows[0].snapshot_path.has_value());
    EXPECT_TRUE(rows[1].snapshot_path.has_value());
    ASSERT_FALSE(device->answers.empty());
    for (const std::string& answer : device->answers)
        EXPECT_EQ(answer, "This volume cannot be scanned while the program writes scan-time snapshots to " + cache.root() +
                              "/scan-" + std::to_string(kStarted) + "; scan it once that has ended");
    // Once the pass returns, the guard lets a scan of the cache's volume start again.
    EXPECT_TRUE(guard.begin_reading(cache_volume, SystemRoot()).ok());
}

// The cache on a real ext4 volume on a loop device: when the pass ends, its copies are on the
// device, so a scan of that volume started then reads them whole and a sync has only the journal
// and times left to write.
TEST(SnapshotCache, CopiesAreOnTheMediumWhenThePassEnds) {
    if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    testing::TempFolder tmp{"bcx-cache-volume"};
    testing::LoopDevices loops;
    const std::string image = tmp.str() + "/cache.img";
    const std::string mnt = tmp.str() + "/mnt";
    const auto device = loops.mount_new_ext4(image, "512M", mnt);
    if (!device) GTEST_SKIP() << "no ext4 volume could be made, attached and mounted";

    // The total of 240 MiB is below the 256 MiB budget, so every row must be copied in one pass.
    constexpr uint64_t kCopy = 6 << 20;  // 40 copies, 240 MiB: within the budget of one pass
    std::vector<RecoverableFile> rows;
    for (uint64_t i = 0; i < 40; ++i) rows.push_back(contiguous_row("r" + std::to_string(i), i * kCopy, kCopy));
    std::vector<std::string> warnings;
    ScanSnapshotFolder scan{kStarted};
    write_scan_snapshots(source_of(std::make_shared<PatternDevice>(40 * kCopy)), rows, scan, warnings,
                         mnt + "/brindlecrest/snapshots");
    EXPECT_TRUE(warnings.empty());
    for (const RecoverableFile& row : rows) EXPECT_TRUE(row.snapshot_path.has_value()) << row.id;
    const auto left = testing::bytes_still_to_write(*device, mnt);
    ASSERT_TRUE(left.has_value());
    // Less than 4 MiB of the 240 MiB written is still waiting to be written back. This shows the
    // data was pushed to the device during the pass.
    EXPECT_LT(*left, uint64_t{4} << 20) << "bytes written back only after the pass";
}

// A cache whose medium takes the writes and then fails to store them: no copy is used, each row says
// why, and no copy is left.
TEST(SnapshotCache, ACopyTheMediumFailsToStoreIsNotUsed) {
    testing::FailingFsyncMount medium;
    if (!medium.ready()) GTEST_SKIP() << "FUSE is not available";
    const std::string root = medium.path() + "/brindlecrest/snapshots";
    std::vector<RecoverableFile> rows = {contiguous_row("a", 0, 1024), contiguous_row("b", 4096, 3000)};
    std::vector<std::string> warnings;
    ScanSnapshotFolder scan{kStarted};
    write_scan_snapshots(source_of(std::make_shared<PatternDevice>(1 << 20)), rows, scan, warnings, root);
    EXPECT_TRUE(warnings.empty());
    // The expected note is the EIO error as core_error_display formats it.
    const std::string failed = "scan-time snapshot failed: " + core_error_display(CoreError::from_errno(EIO));
    for (const RecoverableFile& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_FALSE(row.snapshot_path.has_value());
        EXPECT_EQ(row.notes, std::vector<std::string>{failed});
        // A copy that failed is removed from the scan folder, not just left unused.
        EXPECT_FALSE(std::filesystem::exists(root + "/scan-" + std::to_string(kStarted) + "/" + snapshot_file_name(row)));
    }
}

// A write-back error another program met on the cache's medium before the pass is not the copies'
// own: each copy is used.
TEST(SnapshotCache, AnEarlierWriteBackErrorOfAnotherProgramFailsNoCopy) {
    testing::FillingMedium medium("48m");
    if (!medium.ready()) GTEST_SKIP() << "no tmpfs-backed loop medium can be had here";
    // The medium has an earlier write-back error, caused by writes outside this pass, before the
    // copies begin.
    ASSERT_TRUE(medium.fail_another_programs_write_back());
    std::vector<RecoverableFile> rows = {contiguous_row("a", 0, 1024), contiguous_row("b", 4096, 3000)};
    std::vector<std::string> warnings;
    ScanSnapshotFolder scan{kStarted};
    write_scan_snapshots(source_of(std::make_shared<PatternDevice>(1 << 20)), rows, scan, warnings,
                         medium.path() + "/brindlecrest/snapshots");
    EXPECT_TRUE(warnings.empty());
    for (const RecoverableFile& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_TRUE(row.snapshot_path.has_value());
        // No note may report a failure. Any other note is allowed.
        for (const std::string& note : row.notes) EXPECT_EQ(note.find("scan-time snapshot failed"), std::string::npos) << note;
    }
}

}  // namespace
}  // namespace bcx
