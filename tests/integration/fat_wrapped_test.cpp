// A FAT32 volume on which a deleted file's clusters wrapped from the volume's end to its start
// (make_fat_images.sh, fat32_wrapped): its row's run stops at the volume's last cluster, so no scan
// warns of a map it read whole, and recovery reads nothing of what follows the volume.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

#include "fat/fat_results.h"
#include "recover/data_reader.h"
#include "recover/recover_files.h"
#include "recover/test_support.h"
#include "scanner/scan_driver.h"
#include "tests/support/fixture.h"
#include "tests/support/scan_fixture.h"
#include "tests/support/null_sinks.h"

namespace bcx {
namespace {

constexpr std::string_view kNoWholeMap = "Unable to read the allocation map";
constexpr std::string_view kPartialMap = "Unable to read the allocation map for part of the volume";
constexpr uint64_t kAround = 64 * 1024;  // marker bytes before and after the volume
constexpr uint8_t kMarker = 0xAB;

struct Wrapped {
    nlohmann::json manifest = nlohmann::json::parse(testing::load_fixture_text("fat/fat32_wrapped.json"));
    std::vector<uint8_t> image = testing::load_fixture("fat/fat32_wrapped.img.gz");

    const nlohmann::json& entry(std::string_view name) const {
        for (const auto& e : manifest["entries"])
            if (e["name"] == name) return e;
        throw std::runtime_error("no manifest entry " + std::string(name));
    }
};

std::string volume_between_markers(const testing::TempDir& dir, const std::vector<uint8_t>& image) {
    return testing::volume_between_markers(dir, image, kAround, kMarker);
}

ScanReport scan(const std::string& path, uint64_t volume_bytes, bool full, uint64_t offset = kAround) {
    return testing::scan_volume_at(path, "FAT32", offset, volume_bytes, full);
}

bool warns(const ScanReport& report, std::string_view start) {
    return std::any_of(report.warnings.begin(), report.warnings.end(),
                       [&](const std::string& w) { return w.starts_with(start); });
}

const RecoverableFile* row_at(const ScanReport& report, const std::string& path) {
    for (const RecoverableFile& r : report.results)
        if (r.path == path && r.source == DiscoverySource::FatDirectory) return &r;
    return nullptr;
}

TEST(FatWrappedFile, QuickAndFullScansKeepEveryRunInsideTheVolume) {
    const Wrapped w;
    const auto& wrapped = w.entry("Wrapped file.bin");
    const auto& filler = w.entry("Filler.bin");
    const uint64_t in_volume = wrapped["in_volume_bytes"];
    testing::TempDir dir;
    const std::string path = volume_between_markers(dir, w.image);
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "quick");
        const ScanReport report = scan(path, w.image.size(), full);
        EXPECT_FALSE(warns(report, kNoWholeMap));
        for (const RecoverableFile& r : report.results)
            for (const DataRun& run : r.data_runs)
                if (run.byte_offset) EXPECT_LE(*run.byte_offset + run.byte_len, w.image.size()) << r.path;

        const RecoverableFile* row = row_at(report, wrapped["path"]);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->size, wrapped["size"].get<uint64_t>());
        EXPECT_EQ(row->id, "fat-" + std::to_string(wrapped["start_cluster"].get<uint32_t>()) + "-" +
                               std::to_string(row->size));
        EXPECT_EQ(std::count(row->notes.begin(), row->notes.end(), past_volume_end_note(row->size, in_volume)), 1);
        ASSERT_EQ(row->data_runs.size(), 1u);
        const DataRun& run = row->data_runs[0];
        ASSERT_TRUE(run.byte_offset);
        EXPECT_EQ(*run.byte_offset + run.byte_len, w.image.size());  // the last cluster ends the volume
        EXPECT_EQ(run.byte_len, in_volume);
        const std::vector<uint8_t> held(w.image.begin() + static_cast<ptrdiff_t>(*run.byte_offset), w.image.end());
        EXPECT_EQ(testing::sha256_hex(held), wrapped["in_volume_sha256"].get<std::string>());

        // The file that fits keeps its whole run and says nothing of the volume's end.
        const RecoverableFile* whole = row_at(report, filler["path"]);
        ASSERT_NE(whole, nullptr);
        ASSERT_EQ(whole->data_runs.size(), 1u);
        EXPECT_EQ(whole->data_runs[0].byte_len, filler["size"].get<uint64_t>());
        EXPECT_FALSE(std::any_of(whole->notes.begin(), whole->notes.end(),
                                 [](const std::string& n) { return n.starts_with("Recorded size"); }));
    }
}

// A medium that ends inside the volume ends the volume: the wrapped row's run stops at the last
// cluster the medium holds whole, says so, and leaves no cluster a row reaches unmapped.
TEST(FatWrappedFile, AMediumCutInsideTheVolumeEndsTheRunThere) {
    const Wrapped w;
    const auto& wrapped = w.entry("Wrapped file.bin");
    const uint64_t in_volume = wrapped["in_volume_bytes"];
    std::vector<uint8_t> cut = w.image;
    cut.resize(cut.size() - in_volume / 2);
    testing::TempDir dir;
    const std::string path = dir / "cut.img";
    testing::write_file(path, cut);
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "quick");
        const ScanReport report = scan(path, cut.size(), full, 0);
        EXPECT_FALSE(warns(report, kPartialMap));
        EXPECT_FALSE(warns(report, kNoWholeMap));
        const RecoverableFile* row = row_at(report, wrapped["path"]);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->size, wrapped["size"].get<uint64_t>());
        ASSERT_EQ(row->data_runs.size(), 1u);
        const DataRun& run = row->data_runs[0];
        ASSERT_TRUE(run.byte_offset);
        EXPECT_LE(*run.byte_offset + run.byte_len, cut.size());
        EXPECT_LT(run.byte_len, in_volume);
        EXPECT_EQ(std::count(row->notes.begin(), row->notes.end(), past_volume_end_note(row->size, run.byte_len, true)),
                  1);
    }
}

// Recovered from the volume as a partition between other bytes: the wrapped file gives the bytes
// up to the volume's end, said to be short of its size, and not one byte of what follows.
TEST(FatWrappedFile, RecoveryReadsNothingPastTheVolume) {
    const Wrapped w;
    const auto& wrapped = w.entry("Wrapped file.bin");
    testing::TempDir dir;
    const std::string path = volume_between_markers(dir, w.image);
    const ScanReport report = scan(path, w.image.size(), false);
    const RecoverableFile* row = row_at(report, wrapped["path"]);
    ASSERT_NE(row, nullptr);
    const std::vector<std::string> ids = {row->id};
    auto batch = recover_files(report, ids, dir / "out");
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    ASSERT_EQ(batch->recovered.size(), 1u);
    const RecoveredFile& got = batch->recovered[0];
    const auto bytes = testing::read_file(got.output_path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), wrapped["in_volume_bytes"].get<uint64_t>());
    EXPECT_EQ(testing::sha256_hex(*bytes), wrapped["in_volume_sha256"].get<std::string>());
    EXPECT_NE(std::find(got.warnings.begin(), got.warnings.end(), kWarnShortOutput), got.warnings.end());
    EXPECT_NE(got.quality, RecoveryQuality::Excellent);
}

}  // namespace
}  // namespace bcx
