// The whole scan, quick and full, over FAT, exFAT and ext images in which a live file took the
// clusters of a deleted one (make_fat_images.sh, make_ext_images.sh): that row keeps its runs but
// is an overwrite risk with the reallocation note; a deleted file whose clusters are still free and
// a removed link of a live file keep their ratings. On FAT and exFAT a live entry with a deleted
// one's first cluster, size and time is named in a note, but rates nothing: a moved file's old entry
// and that of a file a newer one of the same size and time was written over are rated alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <nlohmann/json.hpp>

#include "fat/fat_results.h"
#include "scanner/row_matching.h"
#include "tests/support/fixture.h"
#include "tests/support/scan_attached.h"

namespace bcx {
namespace {

ScanReport scan_bytes(const std::string& image, std::vector<uint8_t> bytes, const std::string& fs_type, bool full) {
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

ScanReport scan_image(const std::string& image, const std::string& fs_type, bool full) {
    return scan_bytes(image, testing::load_fixture(image), fs_type, full);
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
    size_t twin_rows = 0;  // deleted entries whose key a live entry has
};

// The live file the manifest says has the entry's key: where it was moved, or the newer file.
std::string live_twin_of(const nlohmann::json& entry) {
    if (entry.contains("moved_to")) return entry["moved_to"].get<std::string>();
    return entry.value("live_twin", std::string());
}

bool names_a_live_twin(const RecoverableFile& row) {
    return std::any_of(row.notes.begin(), row.notes.end(),
                       [](const std::string& n) { return n.starts_with("The live file "); });
}

// A file stored without the NoFatChain flag is rated as possibly fragmented.
RecoveryQuality rating_when_kept(const nlohmann::json& entry, RecoveryQuality free_rating) {
    return entry.value("contiguous", true) ? free_rating : RecoveryQuality::Partial;
}

TEST(LiveClusters, ARowOnAnotherLiveFilesClustersIsAnOverwriteRisk) {
    const Case cases[] = {
        {"fat/fat16_taken.img.gz", "fat/fat16_taken.json", "FAT16", RecoveryQuality::Partial},
        {"fat/exfat_taken.img.gz", "fat/exfat_taken.json", "exFAT", RecoveryQuality::Excellent},
        // Taken: a new file of another size, one of the same size but another time, and the moved file.
        {"fat/fat16_moved.img.gz", "fat/fat16_moved.json", "FAT16", RecoveryQuality::Partial, 3, 1},
        // Taken: a new file, and three moved files (one run without a chain, one chained, two pieces).
        {"fat/exfat_moved.img.gz", "fat/exfat_moved.json", "exFAT", RecoveryQuality::Excellent, 4, 3},
        // A newer file of the same size and time written over a deleted one, beside a moved file.
        {"fat/fat16_twin.img.gz", "fat/fat16_twin.json", "FAT16", RecoveryQuality::Partial, 2, 2},
        {"fat/exfat_twin.img.gz", "fat/exfat_twin.json", "exFAT", RecoveryQuality::Excellent, 1, 1},
        {"ext/ext3_live_blocks.img.gz", "ext/ext3_live_blocks.json", "ext3", RecoveryQuality::Partial},
        {"ext/ext4_live_blocks.img.gz", "ext/ext4_live_blocks.json", "ext4", RecoveryQuality::Partial},
        // bigalloc: one bitmap bit per cluster of 16 blocks (1 KiB blocks) and of 16 blocks of 4 KiB.
        {"ext/ext4_bigalloc_1k.img.gz", "ext/ext4_bigalloc_1k.json", "ext4", RecoveryQuality::Partial},
        {"ext/ext4_bigalloc_4k.img.gz", "ext/ext4_bigalloc_4k.json", "ext4", RecoveryQuality::Partial},
    };
    for (const Case& c : cases) {
        const auto manifest = nlohmann::json::parse(testing::load_fixture_text(c.manifest));
        for (const bool full : {false, true}) {
            SCOPED_TRACE(std::string(c.image) + (full ? " full" : " quick"));
            const ScanReport report = scan_image(c.image, c.fs_type, full);
            size_t taken = 0;
            size_t twins = 0;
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
                const std::string twin = live_twin_of(entry);
                if (!twin.empty()) {
                    ++twins;
                    const std::string note = live_twin_note(twin);
                    EXPECT_NE(std::find(row.notes.begin(), row.notes.end(), note), row.notes.end());
                } else {
                    EXPECT_FALSE(names_a_live_twin(row));
                }
                // A moved file's clusters are held by its live entry: nothing proves they still hold
                // what the old entry pointed to.
                if (entry["taken"].get<bool>() || entry.contains("moved_to")) {
                    ++taken;
                    EXPECT_EQ(row.quality, RecoveryQuality::OverwrittenRisk);
                    EXPECT_TRUE(has_note(row));
                } else {
                    EXPECT_EQ(row.quality, rating_when_kept(entry, c.free_rating));
                    EXPECT_FALSE(has_note(row));
                }
            }
            EXPECT_EQ(taken, c.taken_rows);
            EXPECT_EQ(twins, c.twin_rows);
        }
    }
}

// A kernel-made ext4 of 4,096 blocks whose superblock claims as many blocks as the medium holds,
// 16 times as many, or 2^40: the map is read only where the rows lie and on the medium, so every
// scan ends with the rows and ratings of the image as made.
TEST(LiveClusters, AnExtBlockCountPastTheMediumChangesNoRow) {
    const std::vector<uint8_t> image = testing::load_fixture("ext/ext4_kernel.img.gz");
    auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto ratings = [](const ScanReport& r) {
        std::vector<std::tuple<std::string, RecoveryQuality, bool>> out;
        for (const RecoverableFile& row : r.results) out.emplace_back(row.path, row.quality, has_note(row));
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto made = ratings(scan_image("ext/ext4_kernel.img.gz", "ext4", false));
    ASSERT_FALSE(made.empty());
    for (const uint64_t count : {uint64_t{4096}, uint64_t{16} * 4096, uint64_t{1} << 40}) {
        SCOPED_TRACE(count);
        std::vector<uint8_t> bytes = image;
        put32(bytes, 1024 + 0x04, static_cast<uint32_t>(count));        // s_blocks_count_lo
        put32(bytes, 1024 + 0x150, static_cast<uint32_t>(count >> 32));  // s_blocks_count_hi
        EXPECT_EQ(ratings(scan_bytes("ext4_kernel (patched)", std::move(bytes), "ext4", false)), made);
    }
}

// The same exFAT volume twice, the second with an Allocation Bitmap entry that claims one byte:
// clusters past that byte are unknown, so no row is marked for them, and the scan says the map was
// short. Rows the whole map leaves unmarked are rated alike on both.
TEST(LiveClusters, ClustersPastAShortExFatBitmapAreUnknown) {
    constexpr std::string_view kShortMap = "Unable to read the allocation map for part of the volume";
    auto warned = [&](const ScanReport& r) {
        return std::any_of(r.warnings.begin(), r.warnings.end(),
                           [&](const std::string& w) { return w.starts_with(kShortMap); });
    };
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "quick");
        const ScanReport whole = scan_image("fat/exfat.img.gz", "exFAT", full);
        const ScanReport shortened = scan_image("fat/exfat_short_bitmap.img.gz", "exFAT", full);
        EXPECT_FALSE(warned(whole));
        EXPECT_TRUE(warned(shortened));
        size_t compared = 0;
        for (const RecoverableFile& row : shortened.results) {
            SCOPED_TRACE(row.path);
            EXPECT_FALSE(has_note(row));
            const auto same = std::find_if(whole.results.begin(), whole.results.end(), [&](const RecoverableFile& w) {
                return w.path == row.path && w.source == row.source && w.size == row.size;
            });
            ASSERT_NE(same, whole.results.end());
            if (has_note(*same)) continue;
            EXPECT_EQ(row.quality, same->quality);
            ++compared;
        }
        EXPECT_GE(compared, 5u);
    }
}

// Volumes whose map leaves the unit a row lies on unknown: an NTFS $Bitmap whose data size claims
// one byte, a FAT or exFAT medium that ends where the taken file's clusters begin. Each scan warns that the map, or part of it, could not be
// read, or rates the taken file at risk, or (the medium ending the volume) stops the taken file's run
// at the medium's end and says so; the volume as made has no such warning.
TEST(LiveClusters, UnitsOutsideTheMapAreWarnedOf) {
    constexpr std::string_view kShortMap = "Unable to read the allocation map";
    auto warned = [&](const ScanReport& r) {
        return std::any_of(r.warnings.begin(), r.warnings.end(),
                           [&](const std::string& w) { return w.starts_with(kShortMap); });
    };
    auto le = [](const std::vector<uint8_t>& b, size_t at, int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(at + i);
        return v;
    };
    auto put = [](std::vector<uint8_t>& b, size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
    };
    uint64_t taken_first = 0;  // of the case's taken file
    // The data size of $Bitmap's unnamed $DATA (MFT record 6, the MFT's first extent).
    auto short_ntfs_bitmap = [&](std::vector<uint8_t>& b, uint64_t) {
        const uint64_t cluster = le(b, 0x0B, 2) * le(b, 0x0D, 1);
        const auto per_record = static_cast<int8_t>(b.at(0x40));
        const uint64_t record = per_record < 0 ? uint64_t{1} << -per_record : per_record * cluster;
        const size_t at = le(b, 0x30, 8) * cluster + 6 * record;
        for (size_t attr = at + le(b, at + 0x14, 2); le(b, attr, 4) != 0xFFFFFFFF; attr += le(b, attr + 4, 4)) {
            if (le(b, attr, 4) != 0x80 || b.at(attr + 9) != 0) continue;
            put(b, attr + 0x30, 1, 8);  // data size
            return;
        }
        FAIL() << "no $DATA in $Bitmap's record";
    };
    auto cut_at_taken = [&](std::vector<uint8_t>& b, uint64_t) { b.resize(taken_first); };
    struct Case {
        const char* name;
        const char* image;
        const char* manifest;  // names the taken file, when there is one
        const char* fs_type;
        std::function<void(std::vector<uint8_t>&, uint64_t taken_end)> patch;
    };
    const Case cases[] = {
        {"NTFS $Bitmap of one byte", "ntfs/ntfs-basic.img.gz", nullptr, "NTFS", short_ntfs_bitmap},
        {"FAT16 medium ends at the taken file", "fat/fat16_taken.img.gz", "fat/fat16_taken.json", "FAT16",
         cut_at_taken},
        {"exFAT medium ends at the taken file", "fat/exfat_taken.img.gz", "fat/exfat_taken.json", "exFAT",
         cut_at_taken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScanReport made = scan_image(c.image, c.fs_type, false);
        EXPECT_FALSE(warned(made));
        std::string taken_path;
        uint64_t taken_end = 0;
        if (c.manifest) {
            const auto manifest = nlohmann::json::parse(testing::load_fixture_text(c.manifest));
            for (const auto& entry : manifest["entries"])
                if (entry["kind"] != "live" && entry["taken"].get<bool>()) taken_path = entry["path"];
            const auto row = std::find_if(made.results.begin(), made.results.end(),
                                          [&](const RecoverableFile& r) { return r.path == taken_path; });
            ASSERT_NE(row, made.results.end());
            ASSERT_TRUE(has_note(*row));
            taken_first = *row->data_runs.at(0).byte_offset;
            for (const DataRun& run : row->data_runs) taken_end = std::max(taken_end, *run.byte_offset + run.byte_len);
        }
        std::vector<uint8_t> bytes = testing::load_fixture(c.image);
        c.patch(bytes, taken_end);
        for (const bool full : {false, true}) {
            SCOPED_TRACE(full ? "full" : "quick");
            const ScanReport patched = scan_bytes(c.image, bytes, c.fs_type, full);
            const auto row = std::find_if(patched.results.begin(), patched.results.end(),
                                          [&](const RecoverableFile& r) { return r.path == taken_path; });
            const bool at_risk = row != patched.results.end() && row->quality == RecoveryQuality::OverwrittenRisk;
            const bool stopped_at_end =
                row != patched.results.end() &&
                std::all_of(row->data_runs.begin(), row->data_runs.end(),
                            [&](const DataRun& run) { return *run.byte_offset + run.byte_len <= bytes.size(); }) &&
                std::any_of(row->notes.begin(), row->notes.end(), [](const std::string& n) {
                    return n.find("partition (or image) ends before the file system's last cluster") !=
                           std::string::npos;
                });
            EXPECT_TRUE(warned(patched) || at_risk || stopped_at_end);
        }
    }
}

// An ext first data block the block size does not allow, forged past the taken file's blocks or past
// the medium, on volumes with and without meta_bg: the map and the descriptors are read where the
// block size puts them, so the scan lists and rates every row as on the volume as made, warns of
// the field once, and has no map warning.
TEST(LiveClusters, AForgedExtFirstDataBlockIsWarnedOfOnceAndNotFollowed) {
    struct Case {
        const char* image;
        const char* fs_type;
        uint32_t forged;
        uint32_t sound;
    };
    const Case cases[] = {
        {"ext/ext4_live_blocks.img.gz", "ext4", 3000, 0},
        {"ext/ext3_live_blocks.img.gz", "ext3", 0x7FFFFFFF, 0},
        {"ext/ext4_meta_bg.img.gz", "ext4", 0x7FFFFFFF, 1},
    };
    // Each row's id, path, rating, size and runs, in one order.
    const auto listed = [](const ScanReport& r) {
        std::vector<std::string> rows;
        for (const RecoverableFile& f : r.results) {
            std::string row = f.id + " " + f.path + " " + std::to_string(static_cast<int>(f.quality)) + " " +
                              std::to_string(f.size);
            for (const DataRun& run : f.data_runs)
                row += " " + std::to_string(run.byte_offset.value_or(0)) + ":" + std::to_string(run.byte_len);
            rows.push_back(std::move(row));
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        std::vector<uint8_t> bytes = testing::load_fixture(c.image);
        for (int i = 0; i < 4; ++i) bytes.at(1024 + 0x14 + i) = static_cast<uint8_t>(c.forged >> (8 * i));
        for (const bool full : {false, true}) {
            SCOPED_TRACE(full ? "full" : "quick");
            const ScanReport made = scan_image(c.image, c.fs_type, full);
            const ScanReport forged = scan_bytes(c.image, bytes, c.fs_type, full);
            ASSERT_FALSE(made.results.empty());
            EXPECT_EQ(listed(forged), listed(made));
            std::vector<std::string> warnings = made.warnings;
            warnings.push_back("ext superblock gives " + std::to_string(c.forged) +
                               " as its first data block where its block size allows only " + std::to_string(c.sound) +
                               "; the groups were placed from block " + std::to_string(c.sound));
            std::sort(warnings.begin(), warnings.end());
            std::vector<std::string> got = forged.warnings;
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, warnings);
        }
    }
}

}  // namespace
}  // namespace bcx
