// The whole scan, quick and full, over FAT, exFAT and ext images in which a live file took the
// clusters of a deleted one (make_fat_images.sh, make_ext_images.sh): that row keeps its runs but
// is an overwrite risk with the reallocation note; a deleted file whose clusters are still free, a
// removed link of a live file, and the old entry of a file moved to another folder keep their
// ratings (the moved one naming where it lives now).
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "records/row_marks.h"
#include "scanner/row_matching.h"
#include "tests/support/fixture.h"
#include "tests/support/scan_attached.h"

namespace bcx {
namespace {

ScanReport scan_image(const std::string& image, const std::string& fs_type, bool full) {
    auto bytes = testing::load_fixture(image);
    VolumeInfo volume;
    volume.id = "fixture:" + image;
    volume.fs_type = fs_type;
    volume.total_bytes = bytes.size();
    volume.is_read_only_scan_supported = true;
    ScanOptions options;
    options.metadata_scan = true;
    options.signature_scan = full;
    options.raw_mft_scan = full;
    auto report = testing::scan_attached(volume, std::make_shared<MemoryDevice>(std::move(bytes)), options);
    EXPECT_TRUE(report.ok()) << image << ": " << core_error_display(report.error());
    return report.ok() ? std::move(report).value() : ScanReport{};
}

bool has_note(const RecoverableFile& row) {
    return std::find(row.notes.begin(), row.notes.end(), kReallocatedNote) != row.notes.end();
}

struct Case {
    const char* image;
    const char* manifest;
    const char* fs_type;
    RecoveryQuality free_rating;  // of a deleted file whose clusters are still free
    size_t taken_rows = 1;
    size_t moved_rows = 0;  // old entries of moved files that keep their rating
};

// A file stored without the NoFatChain flag is rated as possibly fragmented.
RecoveryQuality rating_when_kept(const nlohmann::json& entry, RecoveryQuality free_rating) {
    return entry.value("contiguous", true) ? free_rating : RecoveryQuality::Partial;
}

TEST(LiveClusters, ARowOnAnotherLiveFilesClustersIsAnOverwriteRisk) {
    const Case cases[] = {
        {"fat/fat16_taken.img.gz", "fat/fat16_taken.json", "FAT16", RecoveryQuality::Partial},
        {"fat/exfat_taken.img.gz", "fat/exfat_taken.json", "exFAT", RecoveryQuality::Excellent},
        // Taken: a new file of another size, and one of the same size but another time.
        {"fat/fat16_moved.img.gz", "fat/fat16_moved.json", "FAT16", RecoveryQuality::Partial, 2, 1},
        // Taken: a new file, and a moved file stored in two pieces.
        {"fat/exfat_moved.img.gz", "fat/exfat_moved.json", "exFAT", RecoveryQuality::Excellent, 2, 2},
        {"ext/ext3_live_blocks.img.gz", "ext/ext3_live_blocks.json", "ext3", RecoveryQuality::Partial},
        {"ext/ext4_live_blocks.img.gz", "ext/ext4_live_blocks.json", "ext4", RecoveryQuality::Partial},
    };
    for (const Case& c : cases) {
        const auto manifest = nlohmann::json::parse(testing::load_fixture_text(c.manifest));
        for (const bool full : {false, true}) {
            SCOPED_TRACE(std::string(c.image) + (full ? " full" : " quick"));
            const ScanReport report = scan_image(c.image, c.fs_type, full);
            size_t taken = 0;
            size_t moved = 0;
            for (const auto& entry : manifest["entries"]) {
                if (entry["kind"] == "live") continue;
                const std::string path = entry["path"];
                SCOPED_TRACE(path);
                std::vector<const RecoverableFile*> rows;
                for (const auto& r : report.results)
                    if (r.path == path && r.source != DiscoverySource::Signature) rows.push_back(&r);
                ASSERT_EQ(rows.size(), 1u);
                const RecoverableFile& row = *rows.front();
                EXPECT_FALSE(row.data_runs.empty());
                // Where a moved file lives now: its old entry names it, unless its clusters are not
                // one run (then the old entry's run crosses another file's clusters).
                const bool taken_row = entry["taken"].get<bool>();
                const bool vouched = entry.contains("moved_to") && !taken_row;
                if (vouched) {
                    ++moved;
                    const std::string note = moved_file_note(entry["moved_to"].get<std::string>());
                    EXPECT_NE(std::find(row.notes.begin(), row.notes.end(), note), row.notes.end());
                } else {
                    EXPECT_FALSE(has_moved_file_note(row));
                }
                if (taken_row) {
                    ++taken;
                    EXPECT_EQ(row.quality, RecoveryQuality::OverwrittenRisk);
                    EXPECT_TRUE(has_note(row));
                } else {
                    EXPECT_EQ(row.quality, rating_when_kept(entry, c.free_rating));
                    EXPECT_FALSE(has_note(row));
                }
            }
            EXPECT_EQ(taken, c.taken_rows);
            EXPECT_EQ(moved, c.moved_rows);
        }
    }
}

}  // namespace
}  // namespace bcx
