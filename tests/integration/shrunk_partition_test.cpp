// GPT disks whose first partition (64 MiB) holds only the first 64 MiB of a 128 MiB file system,
// the next partition filled with marker bytes (tests/fixtures/partitions/make_shrunk_volumes.sh):
// ext4 and FAT32, each with a removed file that starts just before the partition's end. The
// volume ends with its partition: the file's runs stop there with the past-the-volume note, its
// row keeps its size and id, and recovery writes the bytes inside, reported short, and not one
// byte of the next partition. The scan says once that the file system counts more than its
// partition holds.
//
// Kernel-made ext4 volumes whose removed files lie partly or wholly past the volume's end
// (tests/fixtures/partitions/make_past_end_volumes.sh): a partition shrunk in the table below a
// file's first extent, and an image cut short of its partition's end. Every removed file is listed
// with its size and id, its runs end before the first piece outside, and recovery writes those
// bytes, or fails naming the volume's end when there are none.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ext/block_map.h"
#include "fat/fat_results.h"
#include "recover/data_reader.h"
#include "recover/recover_files.h"
#include "recover/test_support.h"
#include "records/scan_warnings.h"
#include "scanner/scan_driver.h"
#include "tests/support/fixture.h"
#include "tests/support/scan_fixture.h"

namespace bcx {
namespace {

struct Disk {
    nlohmann::json image;
    std::string path;
};

std::vector<Disk> disks(const std::string& manifest_name = "shrunk_volumes.json") {
    const auto manifest = nlohmann::json::parse(testing::load_fixture_text("partitions/" + manifest_name));
    std::vector<Disk> out;
    for (const auto& image : manifest["images"])
        out.push_back({image, testing::fixture_to_temp_file("partitions/" + image["file"].get<std::string>())});
    return out;
}

ScanReport scan(const Disk& d, bool full) {
    return testing::scan_volume_at(d.path, d.image["fs_type"], d.image["partition_offset"],
                                   d.image["partition_bytes"], full);
}

// What the medium holds of the partition: its listed bytes, or less when the image was cut short.
uint64_t held_bytes(const Disk& d) {
    const uint64_t offset = d.image["partition_offset"];
    const uint64_t partition = d.image["partition_bytes"];
    return std::min(partition, d.image.value("medium_bytes", offset + partition) - offset);
}

// The warnings that say the file system counts more than the partition holds.
std::vector<std::string> larger_fs_warnings(const ScanReport& report) {
    std::vector<std::string> out;
    for (const std::string& w : report.warnings)
        if (w.find("file system counts") != std::string::npos) out.push_back(w);
    return out;
}

std::vector<std::string> expected_larger_fs_warning(const Disk& d) {
    return {file_system_past_source_warning_text(d.image["fs_type"].get<std::string>(), d.image["fs_bytes"],
                                                 held_bytes(d))};
}

const RecoverableFile* row_at(const ScanReport& report, const nlohmann::json& removed) {
    for (const RecoverableFile& r : report.results)
        if (r.path == removed["path"].get<std::string>() &&
            (r.source == DiscoverySource::ExtDirectory || r.source == DiscoverySource::FatDirectory))
            return &r;
    return nullptr;
}

// The note each format gives a file whose runs reach past the volume's end.
std::string past_end_note(const Disk& d, const nlohmann::json& removed) {
    const uint64_t inside = removed["inside_bytes"];
    if (d.image["fs_type"] == "ext4") return fmt::format(fmt::runtime(kExtMapPastVolumeNote), 10, inside);
    return past_volume_end_note(removed["size"], inside, true);
}

TEST(ShrunkPartition, RunsStopAtThePartitionsEndWithTheNote) {
    for (const Disk& d : disks()) {
        const uint64_t partition = d.image["partition_bytes"];
        for (const bool full : {false, true}) {
            SCOPED_TRACE(d.image["file"].get<std::string>() + (full ? " full" : " quick"));
            const ScanReport report = scan(d, full);
            EXPECT_EQ(larger_fs_warnings(report), expected_larger_fs_warning(d));
            for (const RecoverableFile& r : report.results)
                for (const DataRun& run : r.data_runs)
                    if (run.byte_offset) EXPECT_LE(*run.byte_offset + run.byte_len, partition) << r.path;
            for (const auto& removed : d.image["removed"]) {
                const RecoverableFile* row = row_at(report, removed);
                ASSERT_NE(row, nullptr) << removed["path"];
                EXPECT_EQ(row->size, removed["size"].get<uint64_t>());
                EXPECT_TRUE(row->id.ends_with("-" + std::to_string(row->size))) << row->id;
                ASSERT_EQ(row->data_runs.size(), 1u);
                ASSERT_TRUE(row->data_runs[0].byte_offset);
                EXPECT_EQ(*row->data_runs[0].byte_offset, removed["start"].get<uint64_t>());
                EXPECT_EQ(row->data_runs[0].byte_len, removed["inside_bytes"].get<uint64_t>());
                EXPECT_EQ(std::count(row->notes.begin(), row->notes.end(), past_end_note(d, removed)), 1);
                EXPECT_NE(row->quality, RecoveryQuality::Excellent);
            }
        }
    }
}

TEST(ShrunkPartition, RecoveryWritesTheBytesInsideReportedShort) {
    for (const Disk& d : disks()) {
        SCOPED_TRACE(d.image["file"].get<std::string>());
        const ScanReport report = scan(d, false);
        const uint8_t marker = d.image["marker"];
        for (const auto& removed : d.image["removed"]) {
            const RecoverableFile* row = row_at(report, removed);
            ASSERT_NE(row, nullptr) << removed["path"];
            testing::TempDir out;
            auto batch = recover_files(report, std::vector<std::string>{row->id}, out / "out");
            ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
            ASSERT_EQ(batch->recovered.size(), 1u);
            const RecoveredFile& got = batch->recovered[0];
            const auto bytes = testing::read_file(got.output_path);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(bytes->size(), removed["inside_bytes"].get<uint64_t>());
            EXPECT_EQ(testing::sha256_hex(*bytes), removed["inside_sha256"].get<std::string>());
            // The next partition is all marker bytes: a run of them would be its.
            const std::vector<uint8_t> markers(512, marker);
            EXPECT_EQ(std::search(bytes->begin(), bytes->end(), markers.begin(), markers.end()), bytes->end());
            EXPECT_NE(std::find(got.warnings.begin(), got.warnings.end(), kWarnShortOutput), got.warnings.end());
            EXPECT_NE(got.quality, RecoveryQuality::Excellent);
        }
    }
}

constexpr uint64_t kExtBlock = 4096;

// The note of a removed file of the past-the-end disks whose runs stop before its size.
std::string ext_past_end_note(const nlohmann::json& removed) {
    const uint64_t inside = removed["inside_bytes"];
    return fmt::format(fmt::runtime(kExtMapPastVolumeNote), inside / kExtBlock, inside);
}

const RecoverableFile* ext_row_at(const ScanReport& report, const nlohmann::json& removed) {
    for (const RecoverableFile& r : report.results)
        if (r.path == removed["path"].get<std::string>() && r.source == DiscoverySource::ExtDirectory) return &r;
    return nullptr;
}

TEST(PastTheVolumesEnd, EveryRemovedFileIsListedWithItsRunsInside) {
    for (const Disk& d : disks("past_end_volumes.json")) {
        const uint64_t held = held_bytes(d);
        for (const bool full : {false, true}) {
            SCOPED_TRACE(d.image["file"].get<std::string>() + (full ? " full" : " quick"));
            const ScanReport report = scan(d, full);
            EXPECT_EQ(larger_fs_warnings(report), expected_larger_fs_warning(d));
            for (const auto& removed : d.image["removed"]) {
                SCOPED_TRACE(removed["path"].get<std::string>());
                const RecoverableFile* row = ext_row_at(report, removed);
                ASSERT_NE(row, nullptr);
                const uint64_t size = removed["size"];
                const uint64_t inside = removed["inside_bytes"];
                EXPECT_EQ(row->size, size);
                EXPECT_TRUE(row->id.ends_with("-" + std::to_string(size))) << row->id;
                // The runs give the file's first bytes, each extent inside at its place, and end
                // before the first piece outside.
                uint64_t given = 0;
                for (const DataRun& run : row->data_runs) {
                    ASSERT_TRUE(run.byte_offset);
                    EXPECT_LE(*run.byte_offset + run.byte_len, held);
                    EXPECT_EQ(run.vcn * kExtBlock, given);
                    given += run.byte_len;
                }
                EXPECT_EQ(given, inside);
                if (inside != 0) EXPECT_EQ(*row->data_runs[0].byte_offset, removed["extents"][0][1].get<uint64_t>() * kExtBlock);
                const bool cut = inside < size;
                EXPECT_EQ(std::count(row->notes.begin(), row->notes.end(), ext_past_end_note(removed)), cut ? 1 : 0);
                EXPECT_NE(row->quality, RecoveryQuality::Excellent);
            }
        }
    }
}

TEST(PastTheVolumesEnd, RecoveryWritesWhatLiesBeforeTheFirstPieceOutside) {
    for (const Disk& d : disks("past_end_volumes.json")) {
        SCOPED_TRACE(d.image["file"].get<std::string>());
        const ScanReport report = scan(d, false);
        std::vector<std::string> ids;
        for (const auto& removed : d.image["removed"]) {
            const RecoverableFile* row = ext_row_at(report, removed);
            ASSERT_NE(row, nullptr) << removed["path"];
            ids.push_back(row->id);
        }
        testing::TempDir out;
        auto batch = recover_files(report, ids, out / "out");
        ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
        size_t written = 0;
        for (const auto& removed : d.image["removed"]) {
            const std::string path = removed["path"];
            SCOPED_TRACE(path);
            const uint64_t size = removed["size"];
            const uint64_t inside = removed["inside_bytes"];
            const auto got = std::find_if(batch->recovered.begin(), batch->recovered.end(),
                                          [&](const RecoveredFile& f) { return f.source_path == path; });
            const auto failed = std::find_if(batch->failed.begin(), batch->failed.end(),
                                             [&](const RecoveryFailure& f) { return f.source_path == path; });
            if (inside == 0) {
                // Nothing inside: no file is written, and the reason names the volume's end.
                EXPECT_EQ(got, batch->recovered.end());
                ASSERT_NE(failed, batch->failed.end());
                EXPECT_EQ(failed->error, "Unable to recover requested file: " + path +
                                             " has no data before the volume's end: " + ext_past_end_note(removed));
                continue;
            }
            ++written;
            ASSERT_NE(got, batch->recovered.end());
            const auto bytes = testing::read_file(got->output_path);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(bytes->size(), inside);
            EXPECT_EQ(testing::sha256_hex(*bytes), removed["inside_sha256"].get<std::string>());
            const bool short_output = inside < size;
            EXPECT_EQ(std::count(got->warnings.begin(), got->warnings.end(), kWarnShortOutput), short_output ? 1 : 0);
            if (short_output) EXPECT_NE(got->quality, RecoveryQuality::Excellent);
        }
        size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(out / "out")) files += entry.is_regular_file();
        EXPECT_EQ(files, written);
    }
}

// The same disk with the partition listed whole: no warning, and the file's extents, in the order
// the kernel placed them, give it back whole.
TEST(PastTheVolumesEnd, AFileSystemThatFitsItsPartitionGivesNoWarning) {
    for (Disk& d : disks("past_end_volumes.json")) {
        if (d.image["medium_bytes"].get<uint64_t>() < d.image["partition_offset"].get<uint64_t>() + d.image["fs_bytes"].get<uint64_t>())
            continue;  // cut short: no listing makes it fit
        SCOPED_TRACE(d.image["file"].get<std::string>());
        d.image["partition_bytes"] = d.image["fs_bytes"];
        const ScanReport report = scan(d, false);
        EXPECT_TRUE(larger_fs_warnings(report).empty());
        for (const auto& removed : d.image["removed"]) {
            const RecoverableFile* row = ext_row_at(report, removed);
            ASSERT_NE(row, nullptr) << removed["path"];
            std::vector<std::pair<uint64_t, uint64_t>> runs;
            for (const DataRun& run : row->data_runs) runs.emplace_back(run.vcn, *run.lcn);
            std::vector<std::pair<uint64_t, uint64_t>> extents;
            for (const auto& e : removed["extents"]) extents.emplace_back(e[0], e[1]);
            EXPECT_EQ(runs, extents);
            const auto bytes = testing::recover_one(report, row->id);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(testing::sha256_hex(*bytes), removed["sha256"].get<std::string>());
        }
    }
}

}  // namespace
}  // namespace bcx
