/*
 * Runs scan_volume over in-memory volumes registered by id, with each ScanPasses member replaced
 * by a lambda so a test controls what every step finds and can check what the driver hands it.
 * RecordingProgress and RecordingReports capture every progress update and published report in
 * order, and the tests compare messages, counters, warnings and report rows against worked totals.
 * Stubs can request the stop at chosen moments to show where the driver tests it and what it
 * publishes first. Helpers build deleted rows for FAT, ext and MFT sources and a 1 MiB volume
 * holding only an NTFS boot sector.
 */
#include "scanner/scan_driver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "disk/attached_images.h"
#include "records/scan_warnings.h"
#include "records/size_bounds.h"
#include "scanner/progress_math.h"
#include "tests/support/stop_at_failed_read.h"

namespace bcx {
namespace {

// Keeps every update in arrival order, so tests can index them (updates[1], back()) and compare
// whole message sequences through messages(), which keeps only each update's text.
struct RecordingProgress final : ProgressSink {
    std::vector<ProgressUpdate> updates;
    void report(ProgressUpdate u) override { updates.push_back(std::move(u)); }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& u : updates) out.push_back(u.message);
        return out;
    }
};

// Holds each published report by shared pointer, so a report and anything it shares ownership of
// stay alive until this vector lets go; the lent-rows test relies on that.
struct RecordingReports final : ReportSink {
    std::vector<std::shared_ptr<const PublishedReport>> reports;
    void publish(std::shared_ptr<const PublishedReport> r) override { reports.push_back(std::move(r)); }
};

// A volume served from memory through the attached-image registry.
VolumeInfo memory_volume(const std::string& id, std::string fs_type, uint64_t size = 1 << 20) {
    // The device is all zero bytes, so no file system structure can be read from it; every row a
    // test sees comes from its stubbed passes. The driver reaches these bytes through the id set
    // on the volume below.
    register_attached_image(id, std::make_shared<MemoryDevice>(std::vector<uint8_t>(size)));
    VolumeInfo v;
    v.id = id;
    v.mount_point = "";
    v.fs_type = std::move(fs_type);
    // total_bytes equals the device size, 1 MiB by default, which is the "1.0 MB" total scan range
    // the progress messages print.
    v.total_bytes = size;
    v.is_read_only_scan_supported = true;
    return v;
}

// Every row made here is deleted and Excellent, with id "fat-" plus the name and a path of a
// backslash plus the name; names such as Thumbs.db or desktop.ini exercise the driver's path
// filtering.
RecoverableFile deleted(std::string name, uint64_t size = 10) {
    RecoverableFile f;
    f.id = "fat-" + name;
    f.name = name;
    f.path = "\\" + name;
    f.size = size;
    f.state = FileState::Deleted;
    f.quality = RecoveryQuality::Excellent;
    f.source = DiscoverySource::FatDirectory;
    return f;
}

// A deleted ext row of one 4 KiB block.
RecoverableFile ext_row(std::string name, uint64_t block) {
    // The run's fields follow run_at further down: block 16 gives byte offset 16 * 4096 = 65536
    // and length 4096, the range the map reader is expected to be asked for in the stop-during-map
    // test.
    RecoverableFile r = deleted(std::move(name), 4096);
    r.source = DiscoverySource::ExtDirectory;
    r.data_runs = {DataRun{0, block, 1, block * 4096, 4096}};
    return r;
}

// Passes whose ext walk finds `rows`.
ScanPasses ext_passes_finding(std::vector<RecoverableFile> rows) {
    ScanPasses passes;
    // The lambda owns the rows and returns a copy on each call, ignoring the record limit and the
    // stop flag, so only the driver's own stop tests apply.
    passes.ext_metadata = [rows = std::move(rows)](const ScanSource&, std::optional<uint64_t>, const StopFlag&,
                                                   std::vector<std::string>&) -> RowsResult { return rows; };
    return passes;
}

// With ScanPasses{} every pass finds nothing, so only the driver's own steps run; step 0 and
// completion still produce progress updates and at least one partial report.
TEST(ScanDriver, AllStepsOffStillReportsAndCompletes) {
    RecordingProgress progress;
    RecordingReports reports;
    auto r = scan_volume(memory_volume("mem:off", "FAT32"), ScanOptions{}, new_stop_flag(), progress, reports,
                         ScanPasses{});
    ASSERT_TRUE(r.ok()) << core_error_display(r.error());
    EXPECT_TRUE(r->results.empty());
    // The id is built from the start time, and the partial report below carries the same id.
    EXPECT_EQ(r->id, fmt::format("scan-{}", r->started_ms));
    ASSERT_TRUE(r->completed_ms.has_value());
    EXPECT_EQ(progress.messages(),
              (std::vector<std::string>{"Step 0: reading volume information",
                                        "Step 0: volume information read complete, total scan range 1.0 MB",
                                        "Scan complete"}));
    // The first update is sent before the total is known; from the second on it holds the unit
    // total, here a single unit because no step adds any.
    EXPECT_EQ(progress.updates[1].total_records, 1u);
    EXPECT_FALSE(progress.updates[0].total_records.has_value());
    EXPECT_EQ(progress.updates.back().stage, ScanStage::Completed);
    ASSERT_FALSE(reports.reports.empty());
    // Partial reports never carry a completion time; only the returned report does.
    const ScanReport& partial = reports.reports.back()->report();
    EXPECT_FALSE(partial.completed_ms.has_value());
    EXPECT_EQ(partial.id, r->id);
    EXPECT_TRUE(partial.results.empty());
}

// Each case scans a zeroed volume with no passes set, so the warnings show exactly which asked-for
// steps could not apply, and in what order.
TEST(ScanDriver, WarningsOfFileSystemsWithoutParsers) {
    struct Case {
        std::string fs;
        ScanOptions options;
        std::vector<std::string> warnings;
        // Steps asked for that do not apply: each reported once, with a total of 0 (which marks it skipped).
        std::vector<ScanStepKey> skipped;
    };
    using K = ScanStepKey;
    // The first three ScanOptions fields choose, in order, the metadata step, the residual MFT
    // step and the signature step, as each case's warnings show. An unset bitmap reader gives no
    // map, so the FAT and exFAT signature steps are skipped with a warning instead of carving over
    // space that may be in use.
    const Case cases[] = {
        {"FAT32", ScanOptions{false, true, false}, {"FAT does not use MFT; residual MFT scan skipped"}, {K::ResidualMft}},
        {"FAT32", ScanOptions{false, true, true},
         {"FAT does not use MFT; residual MFT scan skipped",
          "Unable to read FAT free-cluster state; file signature candidates skipped to avoid mixing in non-deleted "
          "files"},
         {K::ResidualMft}},
        {"Unknown",
         ScanOptions{true, true, true},
         {"Unknown has no metadata recovery parser yet; enable file signature scan",
          "Unknown does not yet support allocation filtering for signature scan; candidates skipped to avoid mixing "
          "in non-deleted files"},
         {K::Metadata, K::ResidualMft}},
        {"Unknown",
         ScanOptions{true, false, false},
         {"Unknown has no metadata recovery parser yet; enable file signature scan",
          "File signature scan is disabled; the current file system will not produce recovery candidates"},
         {K::Metadata}},
        {"exFAT",
         ScanOptions{false, false, true},
         {"Unable to read exFAT allocation bitmap; file signature candidates skipped to avoid mixing in non-deleted "
          "files"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fs);
        RecordingProgress progress;
        RecordingReports reports;
        auto r = scan_volume(memory_volume("mem:warn", c.fs), c.options, new_stop_flag(), progress, reports,
                             ScanPasses{});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->warnings, c.warnings);
        std::vector<ScanStepKey> skipped;
        // Only skipped steps send Metadata or ResidualMft updates here, each at 0 of 0; every such
        // update carries the case's first warning as its message, even the residual step on
        // Unknown, whose list holds no residual line.
        for (const auto& u : progress.updates) {
            if (u.step_key != K::Metadata && u.step_key != K::ResidualMft) continue;
            EXPECT_EQ(u.step_total, 0u);
            EXPECT_EQ(u.step_scanned, 0u);
            EXPECT_EQ(u.message, c.warnings.front());
            skipped.push_back(u.step_key);
        }
        EXPECT_EQ(skipped, c.skipped);
    }
}

TEST(ScanDriver, MetadataPassRowsAreFilteredOrderedAndPublished) {
    ScanPasses passes;
    passes.fat_metadata = [](const ScanSource&, std::optional<uint64_t> max, const StopFlag&,
                             std::vector<std::string>&) -> RowsResult {
        // The fourth ScanOptions field, 50 below, reaches the FAT pass as max_records; FAT16 is
        // routed to the FAT pass.
        EXPECT_EQ(max, 50u);
        return std::vector<RecoverableFile>{deleted("b.txt"), deleted("Thumbs.db"), deleted("a.txt")};
    };
    RecordingProgress progress;
    RecordingReports reports;
    ScanOptions options{true, false, false, 50};
    auto r = scan_volume(memory_volume("mem:fat", "FAT16"), options, new_stop_flag(), progress, reports, passes);
    ASSERT_TRUE(r.ok());
    // Thumbs.db is dropped by the driver's path filtering and the remaining rows come back sorted,
    // a.txt before b.txt, although the pass returned b.txt first.
    ASSERT_EQ(r->results.size(), 2u);
    EXPECT_EQ(r->results[0].name, "a.txt");
    EXPECT_EQ(r->results[1].name, "b.txt");
    EXPECT_EQ(progress.messages()[2], "Scanning FAT deleted directory entries");
    EXPECT_EQ(progress.messages()[3], "FAT deleted directory entry scan complete, 2 candidates total");
    // The completion update counts the 2 kept rows and 1 scanned unit, since the metadata step is
    // a single progress unit.
    EXPECT_EQ(progress.updates[3].discovered_files, 2u);
    EXPECT_EQ(progress.updates[3].scanned_records, 1u);
    EXPECT_EQ(reports.reports.front()->report().results.size(), 2u);
}

// A failing pass does not fail the scan: the warnings it added itself are kept, then the driver
// appends the step's label, "stopped:", and the error's display text.
TEST(ScanDriver, FailingAndStoppedPasses) {
    ScanPasses failing;
    failing.ext_metadata = [](const ScanSource&, std::optional<uint64_t>, const StopFlag&,
                              std::vector<std::string>& w) -> RowsResult {
        w.push_back("ext directory /lost could not be read and was skipped");
        return err(CoreError::read_only_scan_unsupported());
    };
    RecordingProgress progress;
    RecordingReports reports;
    auto r = scan_volume(memory_volume("mem:ext", "ext4"), ScanOptions{true, false, false}, new_stop_flag(), progress,
                         reports, failing);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->warnings, (std::vector<std::string>{"ext directory /lost could not be read and was skipped",
                                                     "ext deleted directory entry/inode scan stopped: This file system "
                                                     "does not currently support read-only scanning"}));

    // A stop during the pass takes effect after it: its rows are published first.
    StopFlag stop = new_stop_flag();
    ScanPasses stopping;
    stopping.exfat_metadata = [&](const ScanSource&, std::optional<uint64_t>, const StopFlag&,
                                  std::vector<std::string>&) -> RowsResult {
        // The stop is requested inside the pass; the driver still publishes the pass's row before
        // returning Stopped.
        stop.request_stop();
        return std::vector<RecoverableFile>{deleted("kept.jpg")};
    };
    RecordingReports stopped_reports;
    auto s = scan_volume(memory_volume("mem:exfat", "exFAT"), ScanOptions{true, false, true}, stop, progress,
                         stopped_reports, stopping);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(core_error_display(s.error()), "Scan stopped");
    ASSERT_FALSE(stopped_reports.reports.empty());
    // The last partial report holds the row the stopped pass returned.
    EXPECT_EQ(stopped_reports.reports.back()->report().results.size(), 1u);

    // A flag set before the scan stops it at the first test point, after the first report only.
    RecordingProgress early;
    StopFlag set = new_stop_flag();
    // The flag is already set when the scan starts.
    set.request_stop();
    auto e = scan_volume(memory_volume("mem:early", "FAT32"), ScanOptions{true, true, true}, set, early, reports,
                         ScanPasses{});
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().is_stopped());
    // Exactly one update is sent before the first stop test ends the scan; `reports` is reused
    // from above and not checked here.
    EXPECT_EQ(early.updates.size(), 1u);
}

TEST(ScanDriver, UnreadableSourceEndsTheScan) {
    VolumeInfo v = memory_volume("mem:unsupported", "NTFS");
    // A volume not marked as scannable fails before any pass runs, with the read-only error's
    // display text.
    v.is_read_only_scan_supported = false;
    RecordingProgress progress;
    RecordingReports reports;
    auto r = scan_volume(v, ScanOptions{true, false, false}, new_stop_flag(), progress, reports, ScanPasses{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(core_error_display(r.error()), "This file system does not currently support read-only scanning");

    // Zeros where an NTFS boot sector should be.
    auto z = scan_volume(memory_volume("mem:zeros", "NTFS"), ScanOptions{true, false, false}, new_stop_flag(),
                         progress, reports, ScanPasses{});
    // A zeroed boot sector on an NTFS volume fails with that same error instead of scanning.
    ASSERT_FALSE(z.ok());
    EXPECT_EQ(core_error_display(z.error()), "This file system does not currently support read-only scanning");
}

TEST(ScanDriver, SignatureStepOverAFreeSpaceBitmap) {
    ScanPasses passes;
    passes.fat_free_clusters = [](const ScanSource&, uint64_t range) -> Result<std::optional<AllocationBitmap>, CoreError> {
        // The reader is given the total scan range, 1 MiB here.
        EXPECT_EQ(range, 1u << 20);
        // 256 units of 4096 bytes cover the 1 MiB volume, all allocated; units 10 to 19 are freed,
        // so 10 × 4096 = 40960 bytes, printed as 40.0 KB, are the scannable space.
        AllocationBitmap b = new_allocation_bitmap(256, 4096, 0, true);
        for (uint64_t u = 10; u < 20; ++u) b.set_allocated(u, false);
        return std::optional<AllocationBitmap>(std::move(b));
    };
    passes.signatures = [](const SignatureRequest& req) -> RowsResult {
        RecoverableFile f = deleted("carved.jpg", 5000);
        f.source = DiscoverySource::Signature;
        f.id = "sig-1";
        // The flush comes before the progress call, so the update for "20.0 KB / 40.0 KB" already
        // counts the carved row.
        req.flush({f});
        req.progress(20480, 40960);
        return std::vector<RecoverableFile>{f};
    };
    RecordingProgress progress;
    RecordingReports reports;
    auto r = scan_volume(memory_volume("mem:sig", "FAT32"), ScanOptions{false, false, true}, new_stop_flag(),
                         progress, reports, passes);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->results.size(), 1u);
    const auto m = progress.messages();
    EXPECT_EQ(m[2], "Step 3: reading allocation bitmap for file signature scan, volume range 1.0 MB");
    EXPECT_EQ(m[3], "Step 3: scanning file signatures in unallocated ranges, scannable space 40.0 KB (volume range 1.0 MB)");
    EXPECT_EQ(m[4], "Step 3: 1 worker(s) scanning file signatures in unallocated ranges 20.0 KB / 40.0 KB");
    EXPECT_EQ(m[5], "File signature scan complete, scanned 40.0 KB of unallocated space, 1 candidates total");
    EXPECT_EQ(progress.updates[4].discovered_files, 1u);  // the batch was published first
}

// The free-space map of each file system: one that could not read part of the volume still carves
// the rest, with a warning; a failed read's message names the file system it is about, as does a
// failed metadata pass's.
TEST(ScanDriver, SignatureMapsReadInPartOrNotAtAll) {
    using Read = Result<std::optional<AllocationBitmap>, CoreError>;
    // Shared by both partial-map cases, ext and FAT alike.
    const std::string partial_warning =
        "Unable to read the allocation map for part of the volume; file signature candidates there skipped to avoid "
        "mixing in non-deleted files";
    struct Case {
        const char* fs;
        // Pointers to members let one table name which bitmap reader and which metadata pass each
        // case replaces.
        ScanPasses::BitmapReader ScanPasses::*reader;
        ScanPasses::FsMetadataPass ScanPasses::*metadata;
        bool partial_map;  // else the map read fails
        std::vector<std::string> warnings;
    };
    // In the failing cases the driver's text names the volume's file system, "Invalid ext
    // structure" or "Invalid FAT structure", although every stub returns invalid_ntfs; the
    // metadata step's warning comes first.
    const Case cases[] = {
        {"ext4", &ScanPasses::ext_block_bitmaps, &ScanPasses::ext_metadata, true, {partial_warning}},
        {"FAT32", &ScanPasses::fat_free_clusters, &ScanPasses::fat_metadata, true, {partial_warning}},
        {"ext4",
         &ScanPasses::ext_block_bitmaps,
         &ScanPasses::ext_metadata,
         false,
         {"ext deleted directory entry/inode scan stopped: Invalid ext structure: read offset overflow",
          "Failed to read ext block bitmaps; file signature candidates skipped: Invalid ext structure: read offset "
          "overflow"}},
        {"FAT32",
         &ScanPasses::fat_free_clusters,
         &ScanPasses::fat_metadata,
         false,
         {"FAT deleted directory entry scan stopped: Invalid FAT structure: read offset overflow",
          "Failed to read FAT free-cluster state; file signature candidates skipped: Invalid FAT structure: read "
          "offset overflow"}},
        {"exFAT",
         &ScanPasses::exfat_allocation,
         &ScanPasses::exfat_metadata,
         false,
         {"exFAT deleted directory entry scan stopped: Invalid exFAT structure: read offset overflow",
          "Failed to read exFAT allocation bitmap; file signature candidates skipped: Invalid exFAT structure: read "
          "offset overflow"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fs << (c.partial_map ? ", a partial map" : ", a failed read"));
        ScanPasses passes;
        const bool partial_map = c.partial_map;
        // A partial map has every unit free and the partial flag set, so carving goes ahead with
        // the partial warning; a failed read returns the same invalid_ntfs error whatever the file
        // system.
        passes.*(c.reader) = [partial_map](const ScanSource&, uint64_t) -> Read {
            if (!partial_map) return err(CoreError::invalid_ntfs("read offset overflow"));
            AllocationBitmap b = new_allocation_bitmap(256, 4096, 0, false);
            b.partial = true;
            return std::optional<AllocationBitmap>(std::move(b));
        };
        // Only in the failing cases does the metadata step run (the first option is !partial_map),
        // and it fails the same way.
        if (!partial_map)
            passes.*(c.metadata) = [](const ScanSource&, std::optional<uint64_t>, const StopFlag&,
                                      std::vector<std::string>&) -> RowsResult {
                return err(CoreError::invalid_ntfs("read offset overflow"));
            };
        bool carved = false;
        passes.signatures = [&carved](const SignatureRequest&) -> RowsResult {
            carved = true;
            return std::vector<RecoverableFile>{};
        };
        RecordingProgress progress;
        RecordingReports reports;
        auto r = scan_volume(memory_volume("mem:sig-maps", c.fs), ScanOptions{!partial_map, false, true},
                             new_stop_flag(), progress, reports, passes);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->warnings, c.warnings);
        // The signature pass runs only when a map, even a partial one, was read.
        EXPECT_EQ(carved, partial_map);
    }
}

// A 1 MiB NTFS volume: a boot sector (512-byte sectors, 8 per cluster, 1 KiB records) and zeros, so
// $Bitmap holds no FILE record and the scan has no bitmap.
std::vector<uint8_t> ntfs_volume_bytes() {
    // The vector is 1 MiB, and the boot sector below counts the same: 2,048 sectors of 512 bytes.
    std::vector<uint8_t> bytes(1 << 20);
    // The OEM name sits at offset 3, where an NTFS boot sector holds it.
    const std::string oem = "NTFS    ";
    std::copy(oem.begin(), oem.end(), bytes.begin() + 3);
    bytes[11] = 0x00, bytes[12] = 0x02;  // bytes per sector
    bytes[13] = 8;                       // sectors per cluster
    bytes[40] = 0x00, bytes[41] = 0x08;  // total sectors: 2,048
    bytes[48] = 4;                       // MFT cluster
    bytes[64] = 0xF6;                    // records of 2^10 bytes
    return bytes;
}

// That volume, read through `device` (by default, over its bytes in memory).
VolumeInfo ntfs_volume(const std::string& id, std::shared_ptr<const ByteDevice> device = nullptr) {
    // Without a given device one is built over these bytes; total_bytes is read from the device,
    // so a padded device gives a larger volume unless the caller overwrites total_bytes.
    if (!device) device = std::make_shared<MemoryDevice>(ntfs_volume_bytes());
    const uint64_t size = *device->size_bytes();
    register_attached_image(id, std::move(device));
    VolumeInfo v;
    v.id = id;
    v.fs_type = "NTFS";
    v.total_bytes = size;
    v.is_read_only_scan_supported = true;
    return v;
}

RecoverableFile mft_row(std::string path, std::optional<int64_t> modified = 7) {
    // Built on deleted(), so MFT rows are deleted and Excellent too; modified defaults to 7 so a
    // repeated path can differ by time (9).
    RecoverableFile f = deleted("x");
    f.id = "mft-" + path;
    f.path = "\\" + path;
    f.name = path;
    f.source = DiscoverySource::Mft;
    f.modified_ms = modified;
    return f;
}

// Every published report's finalised rows and the rows it joined (as paging reads them), then the
// final report's rows.
std::vector<std::vector<RecoverableFile>> reports_of(const RecordingReports& reports, const ScanReport& final_report) {
    // Each report adds two entries, its finalised rows and then its joined rows (empty when it has
    // none), so a lending run and a copying run can be compared entry by entry.
    std::vector<std::vector<RecoverableFile>> out;
    for (const auto& r : reports.reports) {
        out.push_back(r->report().results);
        out.emplace_back();
        for (const RecoverableFile* row : r->joined_rows().value_or(std::vector<const RecoverableFile*>{}))
            out.back().push_back(*row);
    }
    out.push_back(final_report.results);
    return out;
}

TEST(ScanDriver, LentRowsGiveTheReportsOfCopiesAndStayWhereTheyAre) {
    // The metadata pass keeps its rows and lends most of them, mixed with rows it hands over (as a
    // pass hands over rows it does not keep): a row the path class drops, duplicates within and
    // across batches, a batch big enough to publish, and rows returned that were never shown.
    auto kept = std::make_shared<std::vector<std::vector<RecoverableFile>>>();
    // Block 0: three rows, Thumbs.db among them, which path filtering drops.
    kept->push_back({mft_row("a.txt"), mft_row("Thumbs.db"), mft_row("b.txt")});
    kept->push_back({});
    // 1500 rows over 1400 names, so f0.txt to f99.txt appear twice; this block is big enough to be
    // published while the pass runs.
    for (int i = 0; i < 1500; ++i) kept->back().push_back(mft_row(fmt::format("f{}.txt", i % 1400)));
    // a.txt again with another time, a duplicate across batches, and c.tmp, which path filtering
    // drops.
    kept->push_back({mft_row("a.txt", 9), mft_row("c.tmp")});
    const std::vector<RecoverableFile> handed{mft_row("own.txt"), mft_row("a.txt"), mft_row("own.tmp")};

    std::vector<const RecoverableFile*> shown_in_place;  // lent rows the path class keeps
    auto run = [&](bool lending) {
        ScanPasses passes;
        passes.ntfs_metadata = [&](const ScanSource&, const NtfsBootSector&, std::optional<uint64_t>, bool,
                                   const StopFlag&, const ProgressContext&, const RowBatchCallback& flush,
                                   const RowLendCallback& lend, std::vector<std::string>&) -> RowsResult {
            std::vector<RecoverableFile> all;
            for (const auto& block : *kept) {
                RowBatch batch;
                // The batch shares ownership of the kept blocks, which keeps lent rows alive
                // inside any report that shows them.
                batch.lender = kept;
                for (size_t i = 0; i < block.size(); ++i) {
                    batch.add_lent(block[i]);
                    // Each even index adds an owned copy of one handed row, so lent and owned rows
                    // mix in one batch.
                    if (i % 2 == 0) batch.add_owned(handed[i % handed.size()]);
                    // Addresses are collected only in the lending run, and only for rows the
                    // filter keeps.
                    if (lending && block[i].name != "Thumbs.db" && block[i].name != "c.tmp")
                        shown_in_place.push_back(&block[i]);
                }
                if (lending) lend(std::move(batch));
                else flush(std::move(batch).take_rows());
                all.insert(all.end(), block.begin(), block.end());
            }
            // late.txt is returned but never shown in a batch.
            all.push_back(mft_row("late.txt"));
            return all;
        };
        RecordingProgress progress;
        auto reports = std::make_unique<RecordingReports>();
        auto r = scan_volume(ntfs_volume(lending ? "mem:lend" : "mem:copy"), ScanOptions{true, false, false},
                             new_stop_flag(), progress, *reports, passes);
        EXPECT_TRUE(r.ok());
        return std::pair{std::move(reports), r.ok() ? std::move(r).value() : ScanReport{}};
    };
    auto [copied_reports, copied] = run(false);
    auto [lent_reports, lent] = run(true);
    const auto expected = reports_of(*copied_reports, copied);
    ASSERT_GE(expected.size(), 5u);  // a partial report during the pass, one after it, the final one
    EXPECT_FALSE(expected.back().empty());
    EXPECT_EQ(reports_of(*lent_reports, lent), expected);

    // The lent rows a partial report of the pass shows are the kept rows themselves, and the
    // report keeps them alive after the pass and the engine let go.
    std::shared_ptr<const PublishedReport> during;  // the first with the big batch: still in the pass
    for (const auto& r : lent_reports->reports)
        if (!during && r->joined_rows() && r->joined_rows()->size() > 1000) during = r;
    ASSERT_TRUE(during);
    const std::vector<const RecoverableFile*> joined = *during->joined_rows();
    size_t in_place = 0;
    for (const RecoverableFile* row : shown_in_place)
        in_place += std::find(joined.begin(), joined.end(), row) != joined.end();
    EXPECT_GE(in_place, 1000u);
    // Once the test's own reference is gone, only the retained report still shares the blocks;
    // dropping it releases them.
    std::weak_ptr<const void> watch = kept;
    kept.reset();
    lent_reports->reports = {during};
    EXPECT_FALSE(watch.expired());
    lent_reports->reports.clear();
    during.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(ScanDriver, NtfsStepsCountDistinctKeptRows) {
    // The metadata pass hands over a small batch (not published: under 1,024 rows and under a
    // second), then a large one; both hold a duplicate and a row the path classification drops.
    std::vector<RecoverableFile> small{mft_row("a.txt"), mft_row("a.txt"), mft_row("Thumbs.db")};
    std::vector<RecoverableFile> large;
    // 1100 new names plus a.txt again and b.tmp: the distinct kept rows are a.txt from the small
    // batch and the 1100 f rows, 1101 in all.
    for (int i = 0; i < 1100; ++i) large.push_back(mft_row(fmt::format("f{}.txt", i)));
    large.push_back(mft_row("a.txt"));
    large.push_back(mft_row("b.tmp"));
    std::vector<uint64_t> discovered_in_pass;
    std::vector<size_t> published_rows;  // rows of the last partial report at the same moments
    RecordingReports reports;
    auto last_published = [&reports] {
        return reports.reports.empty() ? 0 : reports.reports.back()->report().results.size();
    };
    ScanPasses passes;
    passes.ntfs_metadata = [&](const ScanSource&, const NtfsBootSector&, std::optional<uint64_t> limit, bool,
                               const StopFlag&, const ProgressContext& ctx, const RowBatchCallback& flush,
                               const RowLendCallback&, std::vector<std::string>&) -> RowsResult {
        EXPECT_EQ(limit, 1'000'000u);  // the record count that a blank record 0 gives
        flush(small);
        // The context's count stays 0 after the small batch, which was not published, and reaches
        // 1101 after the large one, matching the published report.
        discovered_in_pass.push_back(ctx.discovered_files);
        published_rows.push_back(last_published());
        flush(large);
        discovered_in_pass.push_back(ctx.discovered_files);
        published_rows.push_back(last_published());
        std::vector<RecoverableFile> all = small;
        all.insert(all.end(), large.begin(), large.end());
        return all;
    };
    passes.residual_full_volume = [](const ResidualRequest& req) -> RowsResult {
        // No $Bitmap record means no bitmap, so the full-volume residual pass runs instead of the
        // unallocated one, with the same record limit.
        EXPECT_EQ(req.bitmap, nullptr);
        EXPECT_EQ(req.record_limit, 1'000'000u);
        RecoverableFile r = mft_row("r.bin", 9);
        r.source = DiscoverySource::MftCarved;
        req.flush({r, mft_row("f3.txt")});  // f3.txt is already a result
        // Half the 1 MiB scan range is one of the step's two units, so scanned_records goes from 1
        // to 2.
        req.progress(512 * 1024, 1024 * 1024);
        return std::vector<RecoverableFile>{r, mft_row("f3.txt")};
    };
    RecordingProgress progress;
    ScanOptions options{true, true, false};
    // The residual step's own total is this limit, 8 MiB, while its messages and the pass's
    // progress use the 1 MiB volume range.
    options.max_raw_mft_bytes = 8ull << 20;
    auto r = scan_volume(ntfs_volume("mem:ntfs"), options, new_stop_flag(), progress, reports, passes);
    ASSERT_TRUE(r.ok()) << core_error_display(r.error());
    // 1101 rows from the metadata pass plus r.bin; the residual f3.txt duplicates a result and is
    // not added.
    EXPECT_EQ(r->results.size(), 1102u);
    EXPECT_EQ(discovered_in_pass, (std::vector<uint64_t>{0, 1101}));
    EXPECT_EQ(published_rows, (std::vector<size_t>{0, 1101}));
    EXPECT_TRUE(r->warnings.empty());
    ASSERT_TRUE(r->boot_sector.has_value());
    EXPECT_EQ(r->boot_sector->file_record_size, 1024u);

    // total: 1 for step 1, 2 units of 4 MiB for the 8 MiB residual range.
    struct Expected {
        ScanStepKey key;
        ScanStage stage;
        uint64_t scanned;
        uint64_t step_scanned, step_total, discovered;
        std::string message;
    };
    using K = ScanStepKey;
    using S = ScanStage;
    // Step 1 opens as ReadingMft with the record limit as its step total and closes as
    // ParsingRecords at 1,000,000 of 1,000,000; the residual step closes by jumping to its 8 MiB
    // total; the final update returns to the VolumeInfo key at 1 of 1.
    const std::vector<Expected> expected = {
        {K::VolumeInfo, S::ReadingBootSector, 0, 0, 1, 0, "Step 0: reading volume information"},
        {K::VolumeInfo, S::ReadingBootSector, 0, 1, 1, 0,
         "Step 0: volume information read complete, total scan range 1.0 MB"},
        {K::Metadata, S::ReadingMft, 0, 0, 1'000'000, 0, "Step 1: quick scan of current MFT metadata"},
        {K::Metadata, S::ParsingRecords, 1, 1'000'000, 1'000'000, 1101,
         "MFT metadata scan complete, found 1101 candidates"},
        {K::ResidualMft, S::ParsingRecords, 1, 0, 8ull << 20, 1101,
         "Step 2: preparing residual MFT record scan, range 1.0 MB"},
        {K::ResidualMft, S::ParsingRecords, 2, 512 * 1024, 1024 * 1024, 1102,
         "Step 2: 1 worker(s) scanning residual MFT records across the full volume 512.0 KB / 1.0 MB"},
        {K::ResidualMft, S::ParsingRecords, 3, 8ull << 20, 8ull << 20, 1102,
         "Residual MFT scan complete, 1102 candidates total"},
        {K::VolumeInfo, S::Completed, 3, 1, 1, 1102, "Scan complete"},
    };
    ASSERT_EQ(progress.updates.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].message);
        const ProgressUpdate& u = progress.updates[i];
        EXPECT_EQ(u.step_key, expected[i].key);
        EXPECT_EQ(u.stage, expected[i].stage);
        EXPECT_EQ(u.scanned_records, expected[i].scanned);
        // total_records is absent only from the first update.
        EXPECT_EQ(u.total_records, i == 0 ? std::nullopt : std::optional<uint64_t>(3));
        EXPECT_EQ(u.step_scanned, expected[i].step_scanned);
        EXPECT_EQ(u.step_total, expected[i].step_total);
        EXPECT_EQ(u.discovered_files, expected[i].discovered);
        EXPECT_EQ(u.message, expected[i].message);
    }
    // No published report is marked complete, and the last one holds all 1102 rows.
    for (const auto& p : reports.reports) EXPECT_FALSE(p->report().completed_ms.has_value());
    EXPECT_EQ(last_published(), 1102u);
}

// An NTFS volume ends with its partition when its boot sector counts more: a run that reaches past
// the partition's end stops there and the runs after it go, with a note; the row keeps its size and
// id. Rows of the metadata pass (handed over in batches) and of the residual pass alike.
TEST(ScanDriver, NtfsRunsStopAtThePartitionsEnd) {
    // run_at rounds the cluster count up: 8192 bytes is 2 clusters, 24 KiB is 6.
    constexpr uint64_t kCluster = 4096;
    const auto run_at = [](uint64_t offset, uint64_t bytes) {
        return DataRun{0, offset / kCluster, (bytes + kCluster - 1) / kCluster, offset, bytes};
    };
    const auto row_with = [](std::string name, std::vector<DataRun> runs) {
        RecoverableFile r = mft_row(std::move(name));
        r.data_runs = std::move(runs);
        r.size = 0;
        // The size is the sum of run lengths, so a cut row's held bytes fall below its size.
        for (const DataRun& run : r.data_runs) r.size += run.byte_len;
        return r;
    };
    const std::vector<RecoverableFile> mft = {
        row_with("inside.bin", {run_at(64 * 1024, 8192)}),
        row_with("across.bin", {run_at(500 * 1024, 24 * 1024)}),
        row_with("then_past.bin", {run_at(100 * 1024, 4096), run_at(800 * 1024, 4096), run_at(200 * 1024, 4096)}),
    };
    RecoverableFile carved = row_with("carved.bin", {run_at(510 * 1024, 8192)});
    carved.source = DiscoverySource::MftCarved;
    carved.id = "carved";
    struct Case {
        const char* name;
        uint64_t partition;  // the boot sector counts 1 MiB
        std::vector<std::pair<std::string, uint64_t>> held;  // path and the bytes its runs keep
    };
    // At 512 KiB, across.bin starts at 500 KiB and keeps 512 − 500 = 12 KiB; then_past.bin keeps
    // its first run and loses both the run at 800 KiB and the one after it at 200 KiB; carved.bin
    // at 510 KiB keeps 2048 bytes.
    const Case cases[] = {
        {"partition of 512 KiB", 512 * 1024,
         {{"\\inside.bin", 8192}, {"\\across.bin", 12 * 1024}, {"\\then_past.bin", 4096}, {"\\carved.bin", 2048}}},
        {"partition holding the whole volume", 1 << 20,
         {{"\\inside.bin", 8192}, {"\\across.bin", 24 * 1024}, {"\\then_past.bin", 12 * 1024},
          {"\\carved.bin", 8192}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> disk = ntfs_volume_bytes();
        // The device is 2 MiB, so reads past the partition's end would succeed; only total_bytes,
        // set below, bounds the volume.
        disk.resize(disk.size() + (1 << 20), 0xAB);  // the next partition's bytes
        VolumeInfo volume = ntfs_volume(std::string("mem:ntfs-partition-") + c.name,
                                        std::make_shared<MemoryDevice>(std::move(disk)));
        volume.total_bytes = c.partition;
        ScanPasses passes;
        passes.ntfs_metadata = [&](const ScanSource&, const NtfsBootSector&, std::optional<uint64_t>, bool,
                                   const StopFlag&, const ProgressContext&, const RowBatchCallback& flush,
                                   const RowLendCallback&, std::vector<std::string>&) -> RowsResult {
            flush(mft);
            return mft;
        };
        passes.residual_full_volume = [&](const ResidualRequest& req) -> RowsResult {
            req.flush({carved});
            return std::vector<RecoverableFile>{carved};
        };
        RecordingProgress progress;
        RecordingReports reports;
        auto r = scan_volume(volume, ScanOptions{true, true, false}, new_stop_flag(), progress, reports, passes);
        ASSERT_TRUE(r.ok()) << core_error_display(r.error());
        // Checked in every partial report and in the final one.
        for (const std::vector<RecoverableFile>& rows : reports_of(reports, *r)) {
            for (const auto& [path, held] : c.held) {
                SCOPED_TRACE(path);
                const auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.path == path; });
                if (it == rows.end()) continue;  // not yet in this report
                const RecoverableFile& original =
                    path == carved.path ? carved
                                        : *std::find_if(mft.begin(), mft.end(), [&](const auto& m) { return m.path == path; });
                EXPECT_EQ(it->size, original.size);
                EXPECT_EQ(it->id, original.id);
                uint64_t kept = 0;
                for (const DataRun& run : it->data_runs) {
                    kept += run.byte_len;
                    // Every run a row keeps ends inside the partition.
                    EXPECT_LE(*run.byte_offset + run.byte_len, c.partition);
                }
                EXPECT_EQ(kept, held);
                const bool cut = held < original.size;
                // A cut row carries exactly one note naming its held bytes and is no longer rated
                // Excellent.
                EXPECT_EQ(std::count(it->notes.begin(), it->notes.end(), runs_past_volume_note(held)), cut ? 1 : 0);
                if (cut) EXPECT_NE(it->quality, RecoveryQuality::Excellent);
            }
        }
        EXPECT_EQ(r->results.size(), 4u);
        // Said once, and only when the partition holds less than the boot sector counts.
        const std::string larger = file_system_past_source_warning_text("NTFS", 1 << 20, c.partition);
        // The text is built from the boot sector's 1 MiB and the partition's size.
        EXPECT_EQ(std::count(r->warnings.begin(), r->warnings.end(), larger), c.partition < (1 << 20) ? 1 : 0);
        EXPECT_EQ(std::count_if(r->warnings.begin(), r->warnings.end(),
                                [](const std::string& w) { return w.find("file system counts") != std::string::npos; }),
                  c.partition < (1 << 20) ? 1 : 0);
    }
}

// Content samples and scan-time snapshots read the data of every row a pass gives; on a failing disk
// each failed read may take seconds, so both hear a stop before their next read.
TEST(ScanDriver, SamplesAndSnapshotsHearTheStopBeforeTheNextRead) {
    constexpr uint64_t kData = 512 * 1024;  // where the rows' data lies: none of it can be read
    const auto failing =
        std::make_shared<FaultyDevice>(ntfs_volume_bytes(), std::vector<FaultyDevice::Range>{{kData, kData}});
    std::vector<RecoverableFile> rows;
    for (uint64_t i = 0; i < 20; ++i) {
        RecoverableFile r = mft_row(fmt::format("p{}.jpg", i));
        r.extension = "jpg";
        r.size = 4096;
        // Each row's single 4 KiB run lies at kData plus one block per row.
        r.data_runs = {DataRun{0, kData / 4096 + i, 1, kData + i * 4096, 4096}};
        rows.push_back(std::move(r));
    }
    // The built-in passes supply samples and snapshots; shortcuts and system copies are cleared so
    // they add no reads of their own.
    ScanPasses passes = default_scan_passes();
    passes.ntfs_metadata = [&](const ScanSource&, const NtfsBootSector&, std::optional<uint64_t>, bool,
                               const StopFlag&, const ProgressContext&, const RowBatchCallback&,
                               const RowLendCallback&, std::vector<std::string>&) -> RowsResult { return rows; };
    passes.recent_shortcuts = nullptr;
    passes.system_copies = nullptr;
    // nth 0: no stop; every row's sample and snapshot copy is tried.
    for (uint64_t nth : {0, 1, 2, 25}) {
        SCOPED_TRACE(fmt::format("stop at failed read {}", nth));
        const StopFlag stop = new_stop_flag();
        // The wrapper requests the stop at the nth failed read of the failing device.
        const auto device = std::make_shared<testing::StopAtFailedRead>(failing, nth, stop);
        RecordingProgress progress;
        RecordingReports reports;
        auto r = scan_volume(ntfs_volume(fmt::format("mem:failing-data-{}", nth), device),
                             ScanOptions{true, false, false}, stop, progress, reports, passes);
        if (nth == 0) {
            ASSERT_TRUE(r.ok()) << core_error_display(r.error());
            // 20 rows × 2 = 40 failed reads: each row's data is read once for its sample and once
            // for its snapshot.
            EXPECT_EQ(device->failed_reads(), 2 * rows.size());
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is_stopped());
        // At most one read follows the one that set the stop; 25 lies past the 20 reads one of the
        // two passes makes, so the second pass is checked too.
        EXPECT_LE(device->failed_reads(), nth + 1);
    }
}

// Whether a removed ext name is a link of the file that holds its blocks now is read from the
// medium, row by row: on a failing disk each answer may take seconds, so a stop ends the asking.
TEST(ScanDriver, LiveLinkChecksHearTheStop) {
    std::vector<RecoverableFile> rows;
    for (uint64_t i = 0; i < 20; ++i) rows.push_back(ext_row(fmt::format("n{}.bin", i), 16 + i));
    ScanPasses passes = ext_passes_finding(rows);
    passes.ext_units_in_use = [](const ScanSource&, const std::vector<ByteRange>&,
                                 const StopFlag&) -> Result<std::optional<AllocationPieces>, CoreError> {
        // Every unit is in use, so every deleted row lies on units in use and the driver asks
        // about each.
        return std::optional<AllocationPieces>(AllocationPieces{{new_allocation_bitmap(256, 4096, 0, true)}});
    };
    const StopFlag stop = new_stop_flag();
    size_t asked = 0;
    // The first answer sets the stop; a single ask shows the driver tests the stop between rows.
    passes.ext_live_link = [&](const ScanSource&, const RecoverableFile&) {
        ++asked;
        stop.request_stop();
        return false;
    };
    RecordingProgress progress;
    RecordingReports reports;
    auto r = scan_volume(memory_volume("mem:ext-live-links", "ext4"), ScanOptions{true, false, false}, stop, progress,
                         reports, passes);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_stopped());
    EXPECT_EQ(asked, 1u);
}

// The map is read where the rows lie, group by group; a stop heard there ends the scan as a stop,
// with the rows shown as the pass found them: no mark, and a warning that the map was not read.
TEST(ScanDriver, AStopDuringTheMapReadLeavesTheRowsUnmarked) {
    const RecoverableFile row = ext_row("a.bin", 16);
    ScanPasses passes = ext_passes_finding({row});
    std::vector<ByteRange> asked;
    passes.ext_units_in_use = [&](const ScanSource&, const std::vector<ByteRange>& ranges,
                                  const StopFlag& stop) -> Result<std::optional<AllocationPieces>, CoreError> {
        asked = ranges;
        stop.request_stop();
        // The reader sets the scan's own flag and returns Stopped, as a real reader does when it
        // hears the stop.
        return err(CoreError::stopped());
    };
    RecordingProgress progress;
    RecordingReports reports;
    auto r = scan_volume(memory_volume("mem:ext-stop-map", "ext4"), ScanOptions{true, false, false}, new_stop_flag(),
                         progress, reports, passes);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_stopped());
    // The reader is asked for the row's run as one byte range: offset 65536, length 4096.
    EXPECT_EQ(asked, (std::vector<ByteRange>{{16 * 4096, 4096}}));
    ASSERT_FALSE(reports.reports.empty());
    const ScanReport& shown = reports.reports.back()->report();
    ASSERT_EQ(shown.results.size(), 1u);
    // The row keeps the pass's quality and gets no note.
    EXPECT_EQ(shown.results[0].quality, row.quality);
    EXPECT_TRUE(shown.results[0].notes.empty());
    const std::vector<std::string> stopped = {
        "Allocation map read stopped; deleted files on clusters in use again are not marked"};
    EXPECT_EQ(shown.warnings, stopped);
}

// However the map read ends, units it leaves unknown are warned of once; a whole map is not.
TEST(ScanDriver, EveryMapReadThatLeavesUnitsUnknownIsWarnedOf) {
    using Read = Result<std::optional<AllocationPieces>, CoreError>;
    struct Case {
        const char* name;
        std::function<Read()> read;
        std::vector<std::string> warnings;
    };
    // A whole map with every unit free leaves the row off units in use: no warning and no change.
    const Case cases[] = {
        {"a whole map", [] { return Read(AllocationPieces{{new_allocation_bitmap(256, 4096, 0, false)}}); }, {}},
        {"no map",
         [] { return Read(std::optional<AllocationPieces>{}); },
         {"Unable to read the allocation map; deleted files on clusters in use again are not marked"}},
        {"a partial map",
         [] { return Read(AllocationPieces{{}, true}); },
         {"Unable to read the allocation map for part of the volume; deleted files on clusters in use again there "
          "are not marked"}},
        {"a failed read",
         [] { return Read(err(CoreError::message("The ext bigalloc cluster layout is not supported"))); },
         {"Unable to read the allocation map; deleted files on clusters in use again are not marked: The ext "
          "bigalloc cluster layout is not supported"}},
        {"an offset past 64 bits",
         [] { return Read(err(CoreError::invalid_ntfs("read offset overflow"))); },
         {"Unable to read the allocation map; deleted files on clusters in use again are not marked: Invalid ext "
          "structure: read offset overflow"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecoverableFile row = ext_row("a.bin", 16);
        ScanPasses passes = ext_passes_finding({row});
        passes.ext_units_in_use = [&](const ScanSource&, const std::vector<ByteRange>&, const StopFlag&) {
            return c.read();
        };
        RecordingProgress progress;
        RecordingReports reports;
        auto r = scan_volume(memory_volume("mem:ext-map-edges", "ext4"), ScanOptions{true, false, false},
                             new_stop_flag(), progress, reports, passes);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->warnings, c.warnings);
        ASSERT_EQ(r->results.size(), 1u);
        // In every case the row keeps the quality the pass gave it.
        EXPECT_EQ(r->results[0].quality, row.quality);
    }
}

TEST(ScanDriver, SystemCopyRowsAreCountedAsTheFinalListHoldsThem) {
    // The copy pass's rows join unfiltered: a better copy of a deleted row, a row the path
    // classification drops, and a new one.
    ScanPasses passes;
    passes.fat_metadata = [](const ScanSource&, std::optional<uint64_t>, const StopFlag&,
                             std::vector<std::string>&) -> RowsResult {
        RecoverableFile f = deleted("a.txt");
        f.quality = RecoveryQuality::Partial;
        return std::vector<RecoverableFile>{f};
    };
    passes.system_copies = [](const VolumeInfo&, const std::vector<const RecoverableFile*>& results,
                              std::vector<std::string>&) {
        // The copy pass gets pointers to the results so far, here the single a.txt row.
        EXPECT_EQ(results.size(), 1u);
        RecoverableFile copy = deleted("a.txt");
        copy.id = "shadow-1";
        RecoverableFile skipped = deleted("desktop.ini");
        // The copy shares a.txt's path and is Excellent; desktop.ini is dropped by path filtering;
        // new.txt is new.
        return std::vector<RecoverableFile>{copy, skipped, deleted("new.txt")};
    };
    RecordingProgress progress;
    RecordingReports reports;
    auto r = scan_volume(memory_volume("mem:copies", "FAT32"), ScanOptions{true, false, false}, new_stop_flag(),
                         progress, reports, passes);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->results.size(), 2u);
    // The copy takes the place of the Partial deleted row as the first result.
    EXPECT_EQ(r->results[0].id, "shadow-1");
    EXPECT_EQ(r->results[1].name, "new.txt");
    EXPECT_EQ(progress.updates.back().message, "Scan complete");
    // The final progress and the last report count the list as it ends, 2 rows, not the 3 the pass
    // returned.
    EXPECT_EQ(progress.updates.back().discovered_files, 2u);
    EXPECT_EQ(reports.reports.back()->report().results.size(), 2u);
}

TEST(ScanDriver, TotalsAndRanges) {
    VolumeInfo v;
    v.fs_type = "FAT32";
    // No total_bytes and no boot sector fall back to 1 GiB.
    EXPECT_EQ(total_scan_range(v, std::nullopt), 1024ull * 1024 * 1024);
    v.total_bytes = 0;
    // A total of zero gives 1, not the 1 GiB fallback.
    EXPECT_EQ(total_scan_range(v, std::nullopt), 1u);
    v.total_bytes = 100ull << 20;
    // 100 MiB in 4 MiB units is 25, added to the base unit.
    EXPECT_EQ(progress_unit_total(v, ScanOptions{true, true, true}, 100ull << 20), 1u + 25u);
    // With only the signature step and the sixth ScanOptions field at 0, the total is the base
    // unit alone.
    EXPECT_EQ(progress_unit_total(v, ScanOptions{false, false, true, {}, {}, 0}, 100ull << 20), 1u);
    v.fs_type = "NTFS";
    // On NTFS, with the signature step off, the 25 units come from the residual MFT range over the
    // same 100 MiB.
    EXPECT_EQ(progress_unit_total(v, ScanOptions{true, true, false}, 100ull << 20), 1u + 25u);
    v.fs_type = "Unknown";
    // Unknown has no metadata parser and no MFT, so with the signature step off only the base unit
    // remains.
    EXPECT_EQ(progress_unit_total(v, ScanOptions{true, true, false}, 100ull << 20), 1u);
}

}  // namespace
}  // namespace bcx
