// GPT disks whose first partition (64 MiB) holds only the first 64 MiB of a 128 MiB file system,
// the next partition filled with marker bytes (tests/fixtures/partitions/make_shrunk_volumes.sh):
// ext4 and FAT32, each with a removed file that starts just before the partition's end. The
// volume ends with its partition: the file's runs stop there with the past-the-volume note, its
// row keeps its size and id, and recovery writes the bytes inside, reported short, and not one
// byte of the next partition.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "ext/block_map.h"
#include "fat/fat_results.h"
#include "recover/data_reader.h"
#include "recover/recover_files.h"
#include "recover/test_support.h"
#include "scanner/scan_driver.h"
#include "tests/support/fixture.h"
#include "tests/support/scan_fixture.h"

namespace bcx {
namespace {

struct Disk {
    nlohmann::json image;
    std::string path;
};

std::vector<Disk> disks() {
    const auto manifest = nlohmann::json::parse(testing::load_fixture_text("partitions/shrunk_volumes.json"));
    std::vector<Disk> out;
    for (const auto& image : manifest["images"])
        out.push_back({image, testing::fixture_to_temp_file("partitions/" + image["file"].get<std::string>())});
    return out;
}

ScanReport scan(const Disk& d, bool full) {
    return testing::scan_volume_at(d.path, d.image["fs_type"], d.image["partition_offset"],
                                   d.image["partition_bytes"], full);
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

}  // namespace
}  // namespace bcx
