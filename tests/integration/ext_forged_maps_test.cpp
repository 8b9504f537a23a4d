// ext volumes whose removed files' maps were forged (tests/fixtures/ext/make_ext_images.sh,
// ext4_forged_maps and ext2_forged_maps): an extent running past the volume's end, a size no ext
// file can have, index nodes and an indirect block that lead back to a map block already read;
// beside them a real sparse file larger than its volume and a file only ever preallocated; and
// maps naming more than a file can hold (ext4_fan_maps, ext2_fan_maps). Quick and full scans hold
// every run to the volume and end at once; recovery reads nothing past it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "content/content_stats.h"
#include "ext/block_map.h"
#include "recover/data_reader.h"
#include "recover/recover_files.h"
#include "recover/test_support.h"
#include "records/size_bounds.h"
#include "scanner/scan_driver.h"
#include "tests/support/fixture.h"
#include "tests/support/scan_fixture.h"
#include "tests/support/null_sinks.h"

namespace bcx {
namespace {

constexpr uint64_t kAround = 1024 * 1024;  // bytes of other partitions before and after the volume
constexpr uint8_t kMarker = 0xAB;

struct Forged {
    explicit Forged(const std::string& name)
        : manifest(nlohmann::json::parse(testing::load_fixture_text("ext/" + name + ".json"))),
          image(testing::load_fixture("ext/" + name + ".img.gz")) {}

    const nlohmann::json& entry(std::string_view name) const {
        for (const auto& e : manifest["entries"])
            if (e["name"] == name) return e;
        throw std::runtime_error("no manifest entry " + std::string(name));
    }

    nlohmann::json manifest;
    std::vector<uint8_t> image;
};

std::string volume_between_markers(const testing::TempDir& dir, const std::vector<uint8_t>& image) {
    return testing::volume_between_markers(dir, image, kAround, kMarker);
}

ScanReport scan(const std::string& path, uint64_t volume_bytes, bool full) {
    return testing::scan_volume_at(path, "ext4", kAround, volume_bytes, full);
}

const RecoverableFile* row_at(const ScanReport& report, const nlohmann::json& entry) {
    for (const RecoverableFile& r : report.results)
        if (r.path == entry["path"].get<std::string>() && r.source == DiscoverySource::ExtDirectory) return &r;
    return nullptr;
}

size_t count_of(const RecoverableFile& row, const std::string& note) {
    return static_cast<size_t>(std::count(row.notes.begin(), row.notes.end(), note));
}

std::string past_volume_note(uint64_t file_block, uint64_t bytes) {
    return fmt::format(fmt::runtime(kExtMapPastVolumeNote), file_block, bytes);
}

TEST(ExtForgedMaps, QuickAndFullScansHoldEachRowToWhatItsMapCanGive) {
    const Forged f("ext4_forged_maps");
    testing::TempDir dir;
    const std::string path = volume_between_markers(dir, f.image);
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "quick");
        const ScanReport report = scan(path, f.image.size(), full);
        for (const RecoverableFile& r : report.results)
            for (const DataRun& run : r.data_runs)
                if (run.byte_offset) EXPECT_LE(*run.byte_offset + run.byte_len, f.image.size()) << r.path;

        // The extent runs past the volume: its run ends with the volume's last block.
        const auto& past = f.entry("past_end.bin");
        const RecoverableFile* row = row_at(report, past);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->size, past["size"].get<uint64_t>());
        ASSERT_EQ(row->data_runs.size(), 1u);
        ASSERT_TRUE(row->data_runs[0].byte_offset);
        EXPECT_EQ(*row->data_runs[0].byte_offset + row->data_runs[0].byte_len, f.image.size());
        EXPECT_EQ(row->data_runs[0].byte_len, past["in_volume_bytes"].get<uint64_t>());
        EXPECT_EQ(count_of(*row, past_volume_note(10, past["in_volume_bytes"])), 1u);

        // A size no extent map can reach is not believed; the real sparse file larger than the
        // volume keeps its size and every hole.
        const auto& huge = f.entry("huge.bin");
        row = row_at(report, huge);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->size, huge["shown_size"].get<uint64_t>());
        EXPECT_EQ(row->id, "ext-" + std::to_string(huge["inode"].get<uint64_t>()) + "-" + std::to_string(row->size));
        EXPECT_EQ(count_of(*row, impossible_size_note(huge["size"], row->size)), 1u);
        ASSERT_EQ(row->data_runs.size(), 1u);
        EXPECT_EQ(row->data_runs[0].byte_len, row->size);

        const auto& sparse = f.entry("big_sparse.bin");
        row = row_at(report, sparse);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->size, sparse["size"].get<uint64_t>());
        EXPECT_GT(row->size, f.image.size());
        EXPECT_EQ(row->data_runs.size(), 5u);  // three pieces and the two holes between them
        EXPECT_EQ(row->notes.size(), 1u);

        // Index nodes that all lead to one leaf: the leaf's blocks, then nothing known.
        const auto& loop = f.entry("loop_index.bin");
        row = row_at(report, loop);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->size, loop["size"].get<uint64_t>());
        ASSERT_EQ(row->data_runs.size(), 1u);
        EXPECT_EQ(row->data_runs[0].byte_len, loop["known_bytes"].get<uint64_t>());
        EXPECT_EQ(std::count_if(row->notes.begin(), row->notes.end(),
                                [](const std::string& n) { return n.starts_with("ext block map leads back"); }),
                  1);

        // Only ever preallocated: listed, one hole of its size.
        const auto& unwritten = f.entry("unwritten.bin");
        row = row_at(report, unwritten);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->size, unwritten["size"].get<uint64_t>());
        ASSERT_EQ(row->data_runs.size(), 1u);
        EXPECT_FALSE(row->data_runs[0].byte_offset);
        EXPECT_EQ(row->data_runs[0].byte_len, row->size);
        EXPECT_EQ(count_of(*row, std::string(kExtNeverWrittenNote)), 1u);
    }
}

// Recovered from the volume as a partition between others: each forged file gives what its map
// can, at once and from inside the volume; the preallocated one is all zeros.
TEST(ExtForgedMaps, RecoveryReadsNothingPastTheVolume) {
    const Forged f("ext4_forged_maps");
    testing::TempDir dir;
    const std::string path = volume_between_markers(dir, f.image);
    const ScanReport report = scan(path, f.image.size(), false);
    struct Want {
        const char* name;
        const char* bytes_key;  // the manifest's count of bytes a row gives, or none: its size
        const char* sha_key;
    };
    for (const Want& w : {Want{"past_end.bin", "in_volume_bytes", "sha256"}, Want{"huge.bin", "shown_size", "sha256"},
                          Want{"loop_index.bin", "known_bytes", "known_sha256"},
                          Want{"unwritten.bin", "size", "sha256"}}) {
        SCOPED_TRACE(w.name);
        const auto& e = f.entry(w.name);
        const RecoverableFile* row = row_at(report, e);
        ASSERT_NE(row, nullptr);
        const auto started = std::chrono::steady_clock::now();
        auto batch = recover_files(report, std::vector<std::string>{row->id}, dir / w.name);
        ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        ASSERT_EQ(batch->recovered.size(), 1u);
        const RecoveredFile& got = batch->recovered[0];
        const auto bytes = testing::read_file(got.output_path);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), e[w.bytes_key].get<uint64_t>());
        EXPECT_EQ(std::count(bytes->begin(), bytes->end(), kMarker) * 2 < static_cast<ptrdiff_t>(bytes->size()), true);
        EXPECT_EQ(testing::sha256_hex(*bytes), e[w.sha_key].get<std::string>());
        EXPECT_EQ(std::find(got.warnings.begin(), got.warnings.end(), kWarnAllZero), got.warnings.end());
    }
}

// A triple-indirect block that names itself in every word, under a size of 2^62: one read of it,
// the file's twelve blocks, and the size they give.
TEST(ExtForgedMaps, ASelfListingIndirectBlockEndsTheWalkAtOnce) {
    const Forged f("ext2_forged_maps");
    testing::TempDir dir;
    const std::string path = volume_between_markers(dir, f.image);
    const auto& self = f.entry("self.bin");
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "quick");
        const ScanReport report = scan(path, f.image.size(), full);
        const RecoverableFile* row = row_at(report, self);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->size, self["shown_size"].get<uint64_t>());
        EXPECT_EQ(count_of(*row, impossible_size_note(self["size"], row->size)), 1u);
        ASSERT_EQ(row->data_runs.size(), 1u);
        EXPECT_EQ(row->data_runs[0].byte_len, row->size);
    }
}

// Maps that name more than a file can hold (make_ext_images.sh, ext4_fan_maps and ext2_fan_maps):
// a tree whose leaves after the first add no block gives that block and a note; maps naming more
// blocks than the volume has place as many as it has, with a note; the file beside them keeps its
// row. Recovery writes the bounded runs alone.
TEST(ExtForgedMaps, MapsNamingMoreThanAFileCanHoldStopWithANote) {
    struct Want {
        const char* name;
        const char* note_start;
    };
    struct Fixture {
        const char* fixture;
        std::vector<Want> rows;
    };
    const char* more_than_volume = "ext block map names more blocks than the volume has";
    const std::vector<Fixture> fixtures{
        {"ext4_fan_maps", {{"dead.bin", "ext block map block "}, {"full.bin", more_than_volume}}},
        {"ext2_fan_maps", {{"fan.bin", more_than_volume}}}};
    for (const Fixture& image : fixtures) {
        SCOPED_TRACE(image.fixture);
        const Forged f(image.fixture);
        const uint64_t block_size = f.image.size() / f.manifest["bitmap"]["blocks"].get<uint64_t>();
        testing::TempDir dir;
        const std::string path = volume_between_markers(dir, f.image);
        for (const bool full : {false, true}) {
            SCOPED_TRACE(full ? "full" : "quick");
            const ScanReport report = scan(path, f.image.size(), full);
            const auto& other = f.entry("other.bin");
            const RecoverableFile* row = row_at(report, other);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->size, other["size"].get<uint64_t>());
            for (const Want& w : image.rows) {
                SCOPED_TRACE(w.name);
                const auto& e = f.entry(w.name);
                row = row_at(report, e);
                ASSERT_NE(row, nullptr);
                EXPECT_EQ(row->size, e["size"].get<uint64_t>());
                EXPECT_EQ(std::count_if(row->notes.begin(), row->notes.end(),
                                        [&](const std::string& n) { return n.starts_with(w.note_start); }),
                          1);
                uint64_t placed_bytes = 0;
                for (const DataRun& run : row->data_runs)
                    if (run.byte_offset) placed_bytes += run.byte_len;
                if (e.contains("placed_blocks"))
                    EXPECT_EQ(placed_bytes, e["placed_blocks"].get<uint64_t>() * block_size);
                else
                    EXPECT_EQ(placed_bytes, e["known_bytes"].get<uint64_t>());
            }
        }

        const ScanReport report = scan(path, f.image.size(), false);
        for (const Want& w : image.rows) {
            SCOPED_TRACE(w.name);
            const auto& e = f.entry(w.name);
            const RecoverableFile* row = row_at(report, e);
            ASSERT_NE(row, nullptr);
            uint64_t run_bytes = 0;
            for (const DataRun& run : row->data_runs) run_bytes += run.byte_len;
            auto batch = recover_files(report, std::vector<std::string>{row->id}, dir / w.name);
            ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
            ASSERT_EQ(batch->recovered.size(), 1u);
            const auto bytes = testing::read_file(batch->recovered[0].output_path);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(bytes->size(), run_bytes);
            EXPECT_EQ(std::count(bytes->begin(), bytes->end(), kMarker) * 2 < static_cast<ptrdiff_t>(bytes->size()),
                      true);
            if (e.contains("known_sha256"))
                EXPECT_EQ(testing::sha256_hex(*bytes), e["known_sha256"].get<std::string>());
        }
    }
}

}  // namespace
}  // namespace bcx
