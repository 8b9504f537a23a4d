// Whole scans of images made by real tools, through the engine and its registered passes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <optional>
#include <thread>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "disk/attached_images.h"
#include "disk/file_device.h"
#include "ext/block_map.h"
#include "ext/ext_volume.h"
#include "fat/fat_geometry.h"
#include "records/json_write.h"
#include "records/scan_warnings.h"
#include "scanner/cluster_claims.h"
#include "scanner/finalize.h"
#include "scanner/scan_driver.h"
#include "scanner/snapshot_cache.h"
#include "scanner/snapshot_lifecycle.h"
#include "tests/support/fixture.h"
#include "tests/support/loop_devices.h"
#include "tests/support/scan_attached.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shell_run.h"
#include "tests/support/temp_folder.h"
#include "tests/support/stop_at_failed_read.h"

namespace bcx {
namespace {

struct NullProgress final : ProgressSink {
    void report(ProgressUpdate) override {}
};
struct LastReport final : ReportSink {
    std::shared_ptr<const PublishedReport> last;
    void publish(std::shared_ptr<const PublishedReport> r) override { last = std::move(r); }
};

VolumeInfo fixture_volume(const std::string& fixture, const std::string& fs_type) {
    auto bytes = testing::load_fixture(fixture);
    const uint64_t size = bytes.size();
    register_attached_image("fixture:" + fixture, std::make_shared<MemoryDevice>(std::move(bytes)));
    VolumeInfo v;
    v.id = "fixture:" + fixture;
    v.fs_type = fs_type;
    v.total_bytes = size;
    v.media_kind = StorageMediaKind::Ssd;
    v.is_read_only_scan_supported = true;
    return v;
}

TEST(ScanEngineFixtures, FatImagesListEveryDeletedFileOnce) {
    struct Case {
        std::string image, manifest, fs;
    };
    const Case cases[] = {{"fat/fat12.img.gz", "fat/fat12.json", "FAT12"},
                          {"fat/fat16.img.gz", "fat/fat16.json", "FAT16"},
                          {"fat/fat32.img.gz", "fat/fat32.json", "FAT32"},
                          {"fat/exfat.img.gz", "fat/exfat.json", "exFAT"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const auto manifest = nlohmann::json::parse(testing::load_fixture_text(c.manifest));
        NullProgress progress;
        LastReport reports;
        auto r = scan_volume(fixture_volume(c.image, c.fs), ScanOptions{true, false, true}, new_stop_flag(), progress,
                             reports);
        ASSERT_TRUE(r.ok()) << core_error_display(r.error());
        std::multiset<std::string> paths;
        for (const auto& f : r->results) paths.insert(f.path);
        for (const auto& e : manifest["entries"]) {
            if (e.value("kind", "") != "file") continue;
            const std::string path = e["path"];
            EXPECT_EQ(paths.count(path), 1u) << path;
        }
        // The last partial report and the final one hold the same rows.
        ASSERT_TRUE(reports.last);
        EXPECT_EQ(reports.last->report().results.size(), r->results.size());
    }
}

TEST(ScanEngineFixtures, ExtImagesListEveryManifestEntryOnce) {
    for (const char* name : {"ext2_1k", "ext3_4k", "ext4_4k", "ext3_kernel", "ext4_kernel", "ext4_reused",
                             "ext3_reused", "ext4_reused_wrapped"}) {
        SCOPED_TRACE(name);
        const std::string base = std::string("ext/") + name;
        const auto manifest = nlohmann::json::parse(testing::load_fixture_text(base + ".json"));
        NullProgress progress;
        LastReport reports;
        auto r = scan_volume(fixture_volume(base + ".img.gz", "ext4"), ScanOptions{true, false, false}, new_stop_flag(),
                             progress, reports);
        ASSERT_TRUE(r.ok()) << core_error_display(r.error());
        std::multiset<std::string> ids;
        for (const auto& f : r->results) ids.insert(f.id);
        for (const auto& e : manifest["entries"]) {
            const std::string kind = e["kind"];
            const std::string inode = std::to_string(e["inode"].get<uint64_t>());
            const std::string size = std::to_string(e["size"].get<uint64_t>());
            const std::string id = e.value("id", kind == "directory"     ? "ext-dir-" + inode
                                                 : kind == "journal"     ? "ext-journal-" + inode + "-" + size
                                                 : kind == "unsupported" ? "ext-unsupported-" + inode
                                                                         : "ext-" + inode + "-" + size);
            EXPECT_EQ(ids.count(id), 1u) << id;
        }
        EXPECT_EQ(r->results.size(), manifest["entries"].size());
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    }
}

// An ext4 of 1 KiB blocks made by mke2fs, its folders by debugfs: `leaves` folders, 200 below each
// top folder, and "/over" when `over`; each of them holding one file that debugfs then removes.
bool make_removed_files_image(const std::filesystem::path& dir, size_t leaves, bool over) {
    const auto one = dir / "one";
    std::ofstream(one) << "x";
    std::ofstream commands(dir / "commands");
    const auto folder_with_removed_file = [&](const std::string& folder) {
        commands << fmt::format("mkdir {0}\nwrite {1} {0}/f\nrm {0}/f\n", folder, one.string());
    };
    for (size_t t = 0; t * 200 < leaves; ++t) commands << fmt::format("mkdir /t{}\n", t);
    for (size_t i = 0; i < leaves; ++i) folder_with_removed_file(fmt::format("/t{}/d{}", i / 200, i % 200));
    if (over) folder_with_removed_file("/over");
    commands.close();
    return testing::run_shell(fmt::format("cd '{0}' && rm -f ext4.img && truncate -s 100M ext4.img && mke2fs -q -F -t "
                                          "ext4 -b 1024 -N 52000 ext4.img >/dev/null 2>&1 && debugfs -w -f commands "
                                          "ext4.img >/dev/null 2>&1",
                                          dir.string()))
        .has_value();
}

Result<ScanReport, CoreError> scan_image_file(const std::string& image) {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(CoreError::volume_not_found(image));
    const auto size = static_cast<uint64_t>(std::filesystem::file_size(image));
    VolumeInfo v;
    v.id = "folder-walk:" + image;
    v.fs_type = "ext4";
    v.total_bytes = size;
    v.is_read_only_scan_supported = true;
    return testing::scan_attached(v, std::make_shared<FileDevice>(fd, image, size, 512, false),
                                  ScanOptions{true, false, false});
}

TEST(ScanEngineFixtures, AnExtFolderWalkStoppedAtItsLimitSaysSo) {
    testing::TempFolder dir("bcx-folder-walk");
    const std::string image = (dir.path() / "ext4.img").string();
    const std::string cap_warning =
        "ext deleted directory entry/inode scan stopped at its limit of 20,001 folders; removed files in folders "
        "past it are not listed";
    struct Case {
        const char* name;
        size_t leaves;
        bool over;
        size_t listed;
        bool warned;
    };
    // The walk takes 20,001 folders: the root, lost+found, the top folders, then the rest in turn.
    const Case cases[] = {
        {"20,001 folders: all walked", 19899, false, 19899, false},
        {"one folder more", 19899, true, 19899, true},
        {"25,000 folders", 24875, false, 20001 - 2 - 125, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!make_removed_files_image(dir.path(), c.leaves, c.over)) GTEST_SKIP() << "mke2fs or debugfs unavailable";
        auto report = scan_image_file(image);
        ASSERT_TRUE(report.ok()) << core_error_display(report.error());
        const auto listed = std::count_if(report->results.begin(), report->results.end(),
                                          [](const RecoverableFile& r) { return r.name == "f"; });
        EXPECT_EQ(static_cast<size_t>(listed), c.listed);
        EXPECT_EQ(report->results.size(), c.listed);
        EXPECT_EQ(report->warnings, c.warned ? std::vector<std::string>{cap_warning} : std::vector<std::string>{});
        // What the completed scan's message says.
        EXPECT_EQ(warnings_status_line(report->warnings), c.warned ? cap_warning : "");
    }
}

// A small PNG: signature, header, one pixel row and the end chunk.
std::vector<uint8_t> png_bytes() {
    return {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xDE, 0x00,
        0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0x00, 0x00, 0x03, 0x01,
        0x01, 0x00, 0xC9, 0xFE, 0x92, 0xEF, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60,
        0x82};
}

// One group's descriptor names `bitmap` as its block bitmap (both halves with 64-byte descriptors).
void name_bitmap_block(std::vector<uint8_t>& volume, uint64_t group, uint64_t bitmap) {
    const ScanSource source = make_scan_source(VolumeInfo{}, std::make_shared<MemoryDevice>(volume));
    const ExtSuperblock sb = ext_read_superblock(source).value();
    const uint64_t at = ext_group_descriptor_offset(sb, group);
    for (int i = 0; i < 4; ++i) {
        volume[at + i] = static_cast<uint8_t>(bitmap >> (8 * i));
        if (sb.desc_size >= 64) volume[at + 0x20 + i] = static_cast<uint8_t>(bitmap >> (32 + 8 * i));
    }
}

// A 64 MiB ext4 of 1 KiB blocks made by mke2fs, a PNG's bytes in free space of group 4, and one
// group's descriptor damaged so that its bitmap block lies past the volume, as on a failing disk:
// a full scan carves the PNG from the groups it can read and warns of the one it cannot. Damage
// in a later meta_bg descriptor block, on a volume inside a disk, names a block whose offset
// passes 64 bits.
TEST(ScanEngineFixtures, OneDamagedExtGroupLeavesTheRestCarved) {
    testing::TempFolder dir("bcx-damaged-group");
    const std::string partial_warning =
        "Unable to read the allocation map for part of the volume; file signature candidates there skipped to avoid "
        "mixing in non-deleted files";
    struct Case {
        const char* name;
        const char* mke2fs;
        uint64_t png_block;      // in group 4
        uint64_t damaged_group;  // none when 0
        uint64_t bitmap_block;
        uint64_t read_offset;
    };
    const Case cases[] = {
        {"undamaged", "", 33000, 0, 0, 0},
        {"group 6's bitmap past the volume", "", 33000, 6, 0xFFFFFF00, 0},
        {"meta_bg: group 22's bitmap past 64 bits", "-g 2048 -O meta_bg,^resize_inode", 9000, 22,
         0xFFFFFFFFFFFFFF00, 1 << 20},
    };
    const std::vector<uint8_t> png = png_bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = dir.path() / "ext4.img";
        if (!testing::run_shell(fmt::format("rm -f '{0}' && truncate -s 64M '{0}' && mke2fs -q -F -t ext4 -b 1024 {1} "
                                            "'{0}' >/dev/null 2>&1",
                                            image.string(), c.mke2fs)))
            GTEST_SKIP() << "mke2fs unavailable";
        std::vector<uint8_t> volume(64 << 20);
        std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(volume.data()), volume.size());
        std::copy(png.begin(), png.end(), volume.begin() + c.png_block * 1024);
        if (c.damaged_group != 0) name_bitmap_block(volume, c.damaged_group, c.bitmap_block);
        std::vector<uint8_t> disk(c.read_offset, 0);
        disk.insert(disk.end(), volume.begin(), volume.end());

        VolumeInfo v;
        v.id = "damaged-group:" + std::string(c.name);
        v.fs_type = "ext4";
        v.read_offset = c.read_offset;
        v.total_bytes = volume.size();
        v.is_read_only_scan_supported = true;
        auto report = testing::scan_attached(v, std::make_shared<MemoryDevice>(std::move(disk)),
                                             ScanOptions{true, false, true});
        ASSERT_TRUE(report.ok()) << core_error_display(report.error());
        EXPECT_EQ(report->warnings,
                  c.damaged_group != 0 ? std::vector<std::string>{partial_warning} : std::vector<std::string>{});
        ASSERT_EQ(report->results.size(), 1u);
        const RecoverableFile& carved = report->results[0];
        EXPECT_EQ(carved.name, fmt::format("carved_{:012x}.png", c.png_block * 1024));
        EXPECT_EQ(carved.size, png.size());
    }
}

struct RecordingProgress final : ProgressSink {
    std::vector<ProgressUpdate> updates;
    std::function<void(const ProgressUpdate&)> on_update;
    void report(ProgressUpdate u) override {
        if (on_update) on_update(u);
        updates.push_back(std::move(u));
    }
};
struct AllReports final : ReportSink {
    std::vector<std::shared_ptr<const PublishedReport>> reports;
    void publish(std::shared_ptr<const PublishedReport> r) override { reports.push_back(std::move(r)); }
};

TEST(ScanEngineFixtures, NtfsProgressSequenceAndFinalOrder) {
    RecordingProgress progress;
    AllReports reports;
    auto r = scan_volume(fixture_volume("ntfs/ntfs-basic.img.gz", "NTFS"), ScanOptions{true, true, false},
                         new_stop_flag(), progress, reports);
    ASSERT_TRUE(r.ok()) << core_error_display(r.error());
    ASSERT_TRUE(r->boot_sector.has_value());
    EXPECT_EQ(r->boot_sector->bytes_per_cluster, 4096u);

    // Steps in order, counters rising to the total, and the final texts.
    std::vector<ScanStepKey> keys;
    uint64_t last_scanned = 0;
    for (const auto& u : progress.updates) {
        if (keys.empty() || keys.back() != u.step_key) keys.push_back(u.step_key);
        EXPECT_GE(u.scanned_records, last_scanned) << u.message;
        last_scanned = u.scanned_records;
    }
    EXPECT_EQ(keys, (std::vector<ScanStepKey>{ScanStepKey::VolumeInfo, ScanStepKey::Metadata,
                                               ScanStepKey::ResidualMft, ScanStepKey::VolumeInfo}));
    EXPECT_EQ(progress.updates[0].message, "Step 0: reading volume information");
    EXPECT_EQ(progress.updates[1].message, "Step 0: volume information read complete, total scan range 16.0 MB");
    EXPECT_EQ(progress.updates[2].message, "Step 1: quick scan of current MFT metadata");
    const auto& done = progress.updates.back();
    EXPECT_EQ(done.message, "Scan complete");
    EXPECT_EQ(done.scanned_records, done.total_records);
    EXPECT_EQ(done.discovered_files, r->results.size());

    // Final order: quality first, then path bytes; the last partial report holds the same rows.
    for (size_t i = 1; i < r->results.size(); ++i) {
        const auto& a = r->results[i - 1];
        const auto& b = r->results[i];
        const bool path_in_order = std::lexicographical_compare(
                                       a.path.begin(), a.path.end(), b.path.begin(), b.path.end(),
                                       [](char x, char y) { return uint8_t(x) < uint8_t(y); }) ||
                                   a.path == b.path;
        EXPECT_TRUE(a.quality < b.quality || (a.quality == b.quality && path_in_order)) << a.path << " / " << b.path;
    }
    // The final list also rates deleted rows that claim the same clusters, which only the whole list shows.
    ASSERT_FALSE(reports.reports.empty());
    std::vector<RecoverableFile> last_partial = reports.reports.back()->report().results;
    mark_shared_clusters(last_partial);
    std::stable_sort(last_partial.begin(), last_partial.end(), result_order_less);
    EXPECT_EQ(last_partial, r->results);
    for (const auto& p : reports.reports) EXPECT_FALSE(p->report().completed_ms.has_value());

    // The deleted one-cluster fillers whose clusters were given to \Frag\scattered.bin, itself deleted
    // since: of each filler and that file at most one holds its own data, so no filler whose cluster a
    // row of that file claims is Excellent, and each says with whom. (The rows of scattered.bin hold
    // the runs its base record kept; the rest went with an extension record.)
    std::vector<std::pair<uint64_t, uint64_t>> scattered;
    for (const auto& f : r->results)
        if (f.path == "\\Frag\\scattered.bin")
            for (const auto& run : f.data_runs)
                if (run.byte_offset) scattered.emplace_back(*run.byte_offset, *run.byte_offset + run.byte_len);
    ASSERT_FALSE(scattered.empty());
    size_t fillers = 0;
    size_t claimed = 0;
    for (const auto& f : r->results) {
        if (!f.path.starts_with("\\Filler\\f") || f.state != FileState::Deleted) continue;
        ++fillers;
        ASSERT_EQ(f.data_runs.size(), 1u) << f.path;
        const uint64_t at = f.data_runs[0].byte_offset.value_or(0);
        const bool shared = std::any_of(scattered.begin(), scattered.end(),
                                        [&](const auto& run) { return run.first <= at && at < run.second; });
        const auto noted = std::count_if(f.notes.begin(), f.notes.end(), [](const std::string& n) {
            return n.find("are also claimed by the deleted file \"\\Frag\\scattered.bin\"") != std::string::npos;
        });
        if (!shared) continue;
        ++claimed;
        EXPECT_EQ(f.quality, RecoveryQuality::OverwrittenRisk) << f.path;
        EXPECT_EQ(noted, 1) << f.path;
    }
    EXPECT_EQ(fillers, 397u);  // the manifest's filler.deleted_records
    EXPECT_GT(claimed, 300u);
}

// A report's compact JSON without the scan's id and times, which differ from scan to scan.
std::string json_of(ScanReport report) {
    report.id.clear();
    report.started_ms = 0;
    report.completed_ms.reset();
    return serialize_report_compact(report);
}

// The rows a report joined, as paging reads them, in compact JSON.
std::string joined_json(const PublishedReport& report) {
    ScanReport rows;
    for (const RecoverableFile* row : report.joined_rows().value_or(std::vector<const RecoverableFile*>{}))
        rows.results.push_back(*row);
    return json_of(std::move(rows));
}

TEST(ScanEngineFixtures, LentRowsGiveTheReportsOfCopiesOnEveryNtfsImage) {
    // The metadata pass once lending its rows, once handing over copies. Publications that only a
    // second's pause makes can differ between the runs; every report of one run must equal the
    // report of the other run that joined the same rows.
    ScanPasses copying = default_scan_passes();
    const auto lending_pass = copying.ntfs_metadata;
    copying.ntfs_metadata = [&](const ScanSource& source, const NtfsBootSector& boot, std::optional<uint64_t> limit,
                                bool full_usn, const StopFlag& stop, const ProgressContext& progress,
                                const RowBatchCallback& flush, const RowLendCallback&,
                                std::vector<std::string>& warnings) {
        return lending_pass(source, boot, limit, full_usn, stop, progress, flush, RowLendCallback{}, warnings);
    };
    for (const char* image : {"ntfs/ntfs-basic.img.gz", "ntfs/ntfs-journal.img.gz", "ntfs/ntfs-slack.img.gz",
                              "ntfs/ntfs-reformatted.img.gz"}) {
        SCOPED_TRACE(image);
        struct Run {
            AllReports reports;
            ScanReport report;
        };
        auto scan = [&](const ScanPasses& passes, Run& run) {
            RecordingProgress progress;
            auto r = scan_volume(fixture_volume(image, "NTFS"), ScanOptions{true, true, false}, new_stop_flag(),
                                 progress, run.reports, passes);
            ASSERT_TRUE(r.ok()) << core_error_display(r.error());
            run.report = std::move(r).value();
        };
        Run copied, lent;
        scan(copying, copied);
        scan(default_scan_passes(), lent);
        ASSERT_FALSE(lent.report.results.empty());
        EXPECT_EQ(json_of(lent.report), json_of(copied.report));
        size_t compared = 0;
        for (const auto& l : lent.reports.reports) {
            const size_t count = l->joined_rows()->size();
            bool any_with_count = false, equal = false;
            for (const auto& c : copied.reports.reports) {
                if (c->joined_rows()->size() != count) continue;
                any_with_count = true;
                equal = equal || (joined_json(*c) == joined_json(*l) && json_of(c->report()) == json_of(l->report()));
            }
            if (!any_with_count) continue;
            EXPECT_TRUE(equal) << count << " rows joined";
            ++compared;
        }
        // At least the reports at the end of each step and of the scan.
        EXPECT_GE(compared, 3u);
    }
}

TEST(ScanEngineFixtures, StopBeforeAndDuringEachStep) {
    // The stop is asked for when the named message is reported; the scan must end with "Scan stopped".
    const std::vector<std::string> stop_at = {"Step 0: reading volume information",
                                              "Step 1: quick scan of current MFT metadata",
                                              "Step 2: preparing residual MFT record scan, range 16.0 MB",
                                              "Step 3: reading allocation bitmap for file signature scan, volume range 16.0 MB"};
    for (const std::string& message : stop_at) {
        SCOPED_TRACE(message);
        StopFlag stop = new_stop_flag();
        RecordingProgress progress;
        progress.on_update = [&](const ProgressUpdate& u) {
            if (u.message == message) stop.request_stop();
        };
        AllReports reports;
        auto r = scan_volume(fixture_volume("ntfs/ntfs-basic.img.gz", "NTFS"), ScanOptions{true, true, true}, stop,
                             progress, reports);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(core_error_display(r.error()), "Scan stopped");
        EXPECT_NE(progress.updates.back().message, "Scan complete");
    }
}

// Where each file system's walk meets one failed read after another: its directories past the root,
// or its journal past the journal's own superblock.
std::vector<FaultyDevice::Range> long_failing_stretch(const std::string& fs, const std::vector<uint8_t>& bytes) {
    const ScanSource source = make_scan_source({}, std::make_shared<MemoryDevice>(bytes));
    if (fs == "FAT32") {
        const FatGeometry g = parse_fat_boot_sector(source).value();
        const uint64_t from = *g.cluster_offset(g.root_cluster + 1);
        return {{from, bytes.size() - from}};
    }
    if (fs == "exFAT") {
        const ExFatGeometry g = parse_exfat_boot_sector(source).value();
        const uint64_t from = *g.cluster_offset(g.root_cluster + 1);
        return {{from, bytes.size() - from}};
    }
    const ExtSuperblock sb = ext_read_superblock(source).value();
    const ExtInode journal = ext_read_inode(source, sb, 8).value();
    const std::vector<BlockRun> runs = ext_inode_blocks(source, sb.block_size, sb.blocks_count, journal).value();
    std::vector<FaultyDevice::Range> out;
    for (const BlockRun& run : runs) out.push_back({run.start * sb.block_size, run.count * sb.block_size});
    out.front().offset += sb.block_size;
    out.front().length -= sb.block_size;
    return out;
}

// The FAT, exFAT and ext walks on a failing disk, where each failed read may take seconds: a stop is
// heard before the next read, the scan ends Stopped, and no report names what the stop left untried
// or calls the stop a failure of the walk.
TEST(ScanEngineFixtures, StopInsideAFailingFileSystemIsHeardBeforeTheNextRead) {
    struct Case {
        std::string image, fs;
        uint64_t unstopped_failed_reads;
    };
    // Unstopped, FAT32 fails to read its three folders past the root and, once the walk is over, the
    // content sample and the snapshot copy of two deleted files; exFAT its four folders; ext every
    // journal block but the first.
    const Case cases[] = {{"fat/fat32.img.gz", "FAT32", 3 + 2 * 2},
                          {"fat/exfat.img.gz", "exFAT", 4},
                          {"ext/ext4_tree.img.gz", "ext4", 1023}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        std::vector<uint8_t> bytes = testing::load_fixture(c.image);
        const uint64_t size = bytes.size();
        std::vector<FaultyDevice::Range> bad = long_failing_stretch(c.fs, bytes);
        const auto failing = std::make_shared<FaultyDevice>(std::move(bytes), std::move(bad));
        std::vector<std::string> unstopped_warnings;
        // nth 0: no stop; the walk reads and names the damage as before.
        for (uint64_t nth : {0, 1, 2}) {
            SCOPED_TRACE(fmt::format("stop at failed read {}", nth));
            const StopFlag stop = new_stop_flag();
            const auto device = std::make_shared<testing::StopAtFailedRead>(failing, nth, stop);
            VolumeInfo v;
            v.id = fmt::format("fixture:failing:{}:{}", c.image, nth);
            v.fs_type = c.fs;
            v.total_bytes = size;
            v.is_read_only_scan_supported = true;
            register_attached_image(v.id, device);
            NullProgress progress;
            AllReports reports;
            auto r = scan_volume(v, ScanOptions{true, false, false}, stop, progress, reports);
            if (nth == 0) {
                ASSERT_TRUE(r.ok()) << core_error_display(r.error());
                EXPECT_EQ(device->failed_reads(), c.unstopped_failed_reads);
                unstopped_warnings = r->warnings;
                continue;
            }
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(r.error().is_stopped());
            EXPECT_LE(device->failed_reads(), nth + 1);
            // Reports name at most the damage met before the stop.
            const auto named_before = unstopped_warnings.begin() + std::min<ptrdiff_t>(nth, unstopped_warnings.size());
            for (const auto& report : reports.reports)
                for (const std::string& w : report->report().warnings)
                    EXPECT_NE(std::find(unstopped_warnings.begin(), named_before, w), named_before) << w;
        }
    }
}

// A full scan of an image made by the real tools rates the files the records list as the quick scan
// does, and carves none of them again: the carved rows are guesses, never claims on a listed file.
// What each image carves is named: the files in free space that no listed file covers, once each.
TEST(ScanEngineFixtures, FullScanKeepsTheQuickScansRowsAndCarvesNoListedFile) {
    struct Case {
        const char* image;
        const char* fs;
        size_t excellent;                 // what the quick scan rates Excellent
        std::vector<std::string> carved;  // the carved rows' names, sorted
    };
    const Case cases[] = {
        {"carving/carve-ntfs.img.gz", "NTFS", 16, {}},
        {"windows/windows-volume.img.gz", "NTFS", 3, {}},
        {"ntfs/ntfs-basic.img.gz", "NTFS", 84, {}},
        // Three deleted files back to back, none with its end in the run: each runs over the next.
        {"ntfs/ntfs-journal.img.gz", "NTFS", 4,
         {"carved_000000269000.pdf", "carved_00000026c000.zip", "carved_000000271000.pdf"}},
        {"ntfs/ntfs-slack.img.gz", "NTFS", 3, {}},
        {"ntfs/ntfs-reformatted.img.gz", "NTFS", 0,
         {"carved_000000a00000.jpg", "carved_000000a0f000.jpg", "carved_000000a1a000.pdf"}},
        // split.zip is cut by a live file before its end record: one row to the end of its run (the
        // local header of its second entry, inside it, gives none) and one joined over the live file.
        {"carving/carve-fat32.img.gz", "FAT32", 0,
         {"carved_0000000d2e00.php", "carved_0000000d4000.doc", "carved_0000000d5200.rar", "carved_0000000d6600.rar",
          "carved_0000000d9e00.jpg", "carved_0000000d9e00_frag.jpg", "carved_0000000dcc00.zip",
          "carved_0000000dcc00_frag.zip"}},
        {"fat/fat32.img.gz", "FAT32", 0, {}},
        {"page/page-fat32.img.gz", "FAT32", 0, {}},
        // Its directory entries are gone: every planted sample is carved.
        {"carving/carve-exfat.img.gz", "exFAT", 0,
         {"carved_00000020a000.jpg", "carved_00000020c000.png", "carved_00000020f000.pdf", "carved_000000211000.zip",
          "carved_000000214000.gif", "carved_000000216000.bmp", "carved_000000218000.7z",
          "carved_00000021a000.sqlite", "carved_00000023b000.webp", "carved_00000023d000.avi",
          "carved_00000023f000.mp4", "carved_000000241000.php", "carved_000000243000.doc",
          "carved_000000245000.rar", "carved_000000247000.rar", "carved_000000249000.mp3",
          "carved_00000024b000.mp3"}},
        {"fat/exfat.img.gz", "exFAT", 3, {}},
        {"carving/carve-ext4.img.gz", "ext4", 0,
         {"carved_00000061c000.php", "carved_00000061e000.doc", "carved_000000620000.rar", "carved_000000622000.rar"}},
        {"ext/ext4_kernel.img.gz", "ext4", 0, {}},
        {"ext/ext4_tree.img.gz", "ext4", 0, {"carved_0000008e4000.mp3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const bool ntfs = std::string_view(c.fs) == "NTFS";
        auto scan = [&](bool signatures) {
            NullProgress progress;
            LastReport reports;
            auto r = scan_volume(fixture_volume(c.image, c.fs), ScanOptions{true, ntfs, signatures}, new_stop_flag(),
                                 progress, reports);
            EXPECT_TRUE(r.ok()) << core_error_display(r.error());
            return r.ok() ? std::move(r).value() : ScanReport{};
        };
        const ScanReport quick = scan(false);
        const ScanReport full = scan(true);
        std::map<std::string, const RecoverableFile*> listed;
        size_t excellent = 0;
        for (const auto& f : quick.results) {
            listed[f.id] = &f;
            excellent += f.quality == RecoveryQuality::Excellent;
        }
        EXPECT_EQ(excellent, c.excellent);
        size_t listed_in_full = 0;
        std::vector<std::string> carved;
        for (const auto& f : full.results) {
            if (f.source == DiscoverySource::Signature) {
                carved.push_back(f.name);
                // No carved row at or inside a listed Excellent file, nor at the start of a listed
                // deleted file of the same size.
                const uint64_t s = f.raw_offset.value_or(0);
                for (const auto& [id, l] : listed) {
                    if (!claims_clusters(*l)) continue;
                    const auto& first = l->data_runs.front();
                    EXPECT_FALSE(first.byte_offset == s && l->size == f.size) << f.id << " is " << l->path;
                    if (l->quality != RecoveryQuality::Excellent) continue;
                    uint64_t left = l->size;
                    for (const auto& run : l->data_runs) {
                        const uint64_t take = std::min(run.byte_len, left);
                        left -= take;
                        if (run.byte_offset)
                            EXPECT_FALSE(*run.byte_offset <= s && s < *run.byte_offset + take)
                                << f.id << " lies in " << l->path;
                    }
                }
                continue;
            }
            ++listed_in_full;
            const auto it = listed.find(f.id);
            ASSERT_NE(it, listed.end()) << f.id;
            EXPECT_EQ(f.quality, it->second->quality) << f.path;
            EXPECT_EQ(f.notes, it->second->notes) << f.path;
        }
        EXPECT_EQ(listed_in_full, quick.results.size());
        std::sort(carved.begin(), carved.end());
        EXPECT_EQ(carved, c.carved);
    }
}

// A whole scan with the snapshot cache on an ext4 volume: once the scan has its report, every copy it
// made is on that volume's device, so a sync then has only the journal and times left to write.
// The scanned volume is a kernel-made ext4 whose removed files still have their maps in the journal.
TEST(ScanEngineFixtures, SnapshotCopiesAreOnTheMediumWhenTheScanEnds) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    testing::TempFolder tmp{"bcx-scan-cache"};
    testing::LoopDevices loops;
    const std::string scanned = tmp.str() + "/scanned.img";
    const std::string files = tmp.str() + "/files";
    if (!loops.mount_new_ext4(scanned, "64M", files)) GTEST_SKIP() << "no ext4 volume could be made and mounted";
    constexpr int kFiles = 8;  // of 3 MiB each: 24 MiB of copies
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(testing::run_shell(fmt::format("head -c 3145728 /dev/urandom > '{}/photo-{}.bin' && sync", files, i)));
    ASSERT_TRUE(testing::run_shell("rm '" + files + "'/photo-*.bin && sync"));
    loops.unmount_all();

    const std::string cache_image = tmp.str() + "/cache.img";
    const std::string cache = tmp.str() + "/cache";
    const auto cache_loop = loops.mount_new_ext4(cache_image, "256M", cache);
    if (!cache_loop) GTEST_SKIP() << "no ext4 volume could be made and mounted";
    testing::ScopedEnv cache_home("XDG_CACHE_HOME", cache);

    std::ifstream in(scanned, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    VolumeInfo volume;
    volume.id = "fixture:snapshot-volume";
    volume.fs_type = "ext4";
    volume.total_bytes = bytes.size();
    volume.media_kind = StorageMediaKind::Ssd;
    volume.is_read_only_scan_supported = true;
    register_attached_image(volume.id, std::make_shared<MemoryDevice>(std::move(bytes)));
    NullProgress progress;
    LastReport reports;
    auto r = scan_volume(volume, ScanOptions{true, false, false}, new_stop_flag(), progress, reports);
    release_disk_image(volume.id);
    ASSERT_TRUE(r.ok()) << core_error_display(r.error());

    uint64_t copied = 0;
    for (const RecoverableFile& f : r->results)
        if (f.snapshot_path) copied += std::filesystem::file_size(std::string(*f.snapshot_path));
    ASSERT_GE(copied, uint64_t{kFiles} * 3 << 20) << "the scan made its copies on the cache volume";
    const auto left = testing::bytes_still_to_write(*cache_loop, cache);
    ASSERT_TRUE(left.has_value());
    EXPECT_LT(*left, uint64_t{2} << 20) << "copies written back only after the scan";
}

// What a row's copy must hold: the bytes its runs (or raw range) address, cut to its size.
std::vector<uint8_t> row_bytes(const std::vector<uint8_t>& image, const RecoverableFile& row) {
    std::vector<uint8_t> out;
    const auto take = [&](uint64_t offset, uint64_t length) {
        const uint64_t n = std::min(length, row.size - out.size());
        out.insert(out.end(), image.begin() + static_cast<ptrdiff_t>(offset),
                   image.begin() + static_cast<ptrdiff_t>(offset + n));
    };
    if (row.raw_offset) take(*row.raw_offset, row.raw_length.value_or(row.size));
    for (const DataRun& run : row.data_runs)
        if (!row.raw_offset && run.byte_offset && out.size() < row.size) take(*run.byte_offset, run.byte_len);
    return out;
}

std::vector<uint8_t> read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Two scans started at the same moment, of two images of one layout whose deleted files hold other
// bytes, share the millisecond their folders were named by: each must copy into a folder of its own,
// and each copy must hold its own image's bytes.
TEST(ScanEngineFixtures, ScansStartedTogetherEachCopyTheirOwnImage) {
    testing::TempFolder cache{"bcx-two-scans"};
    testing::ScopedEnv cache_home("XDG_CACHE_HOME", cache.str());
    const std::vector<uint8_t> first = testing::load_fixture("ntfs/ntfs-basic.img.gz");
    std::vector<uint8_t> second = first;
    const std::vector<uint8_t>* images[] = {&first, &second};
    VolumeInfo volumes[2];
    for (int i = 0; i < 2; ++i) {
        volumes[i].id = fmt::format("fixture:two-scans-{}", i);
        volumes[i].fs_type = "NTFS";
        volumes[i].total_bytes = first.size();
        volumes[i].is_read_only_scan_supported = true;
    }
    register_attached_image(volumes[0].id, std::make_shared<MemoryDevice>(std::vector<uint8_t>(first)));
    {
        ScanPasses passes = default_scan_passes();
        passes.snapshots = nullptr;
        NullProgress progress;
        LastReport reports;
        auto r = scan_volume(volumes[0], ScanOptions{true, false, false}, new_stop_flag(), progress, reports, passes);
        ASSERT_TRUE(r.ok()) << core_error_display(r.error());
        // The bytes of the files the cache takes, inverted: as varied as they were.
        for (const RecoverableFile& f : r->results) {
            if (!is_snapshot_eligible(f) || f.quality != RecoveryQuality::Excellent || f.raw_offset) continue;
            uint64_t left = f.size;
            for (const DataRun& run : f.data_runs) {
                const uint64_t n = std::min(left, run.byte_len);
                for (uint64_t i = 0; run.byte_offset && i < n; ++i)
                    second[*run.byte_offset + i] = first[*run.byte_offset + i] ^ 0xFF;
                left -= n;
            }
        }
        ASSERT_TRUE(first != second) << "the image has no deleted file the cache takes";
    }
    register_attached_image(volumes[1].id, std::make_shared<MemoryDevice>(std::vector<uint8_t>(second)));
    const std::string root = cache.str() + "/brindlecrest/snapshots";
    constexpr int kRounds = 20;
    int shared_millisecond = 0;
    for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        std::barrier start(2);
        std::optional<Result<ScanReport, CoreError>> reports[2];
        std::vector<std::thread> scans;
        for (int i = 0; i < 2; ++i)
            scans.emplace_back([&, i] {
                NullProgress progress;
                LastReport sink;
                start.arrive_and_wait();
                reports[i] = scan_volume(volumes[i], ScanOptions{true, false, false}, new_stop_flag(), progress, sink);
            });
        for (std::thread& t : scans) t.join();
        std::set<std::string> folders[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(reports[i]->ok()) << core_error_display(reports[i]->error());
            for (const RecoverableFile& f : (*reports[i])->results) {
                if (!f.snapshot_path) continue;
                folders[i].insert(std::filesystem::path(std::string(*f.snapshot_path)).parent_path().string());
                EXPECT_TRUE(read_file_bytes(*f.snapshot_path) == row_bytes(*images[i], f)) << i << ": " << f.path;
            }
            ASSERT_EQ(folders[i].size(), 1u) << i << ": one folder holds the scan's copies";
        }
        EXPECT_NE(*folders[0].begin(), *folders[1].begin());
        if ((*reports[0])->started_ms == (*reports[1])->started_ms) ++shared_millisecond;
        remove_own_snapshots(root);
    }
    for (const VolumeInfo& v : volumes) release_disk_image(v.id);
    RecordProperty("rounds_sharing_a_millisecond", shared_millisecond);
}

}  // namespace
}  // namespace bcx
