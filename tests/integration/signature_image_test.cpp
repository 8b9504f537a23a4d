// Volumes made by the real tools (tests/fixtures/carving/make_carving_images.sh): every planted and
// deleted sample gives a signature row at its offset, recovered through the recovery code; formats
// that give their end come back exact, the others start with the whole file and stop at the end of
// the free run; live copies never give a row.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "disk/byte_device.h"
#include "recover/recover_files.h"
#include "recover/test_support.h"
#include "scanner/carving/signature_scan.h"
#include "scanner/carving/signatures.h"
#include "scanner/scan_driver.h"
#include "tests/support/fixture.h"
#include "tests/support/null_sinks.h"

namespace bcx {
namespace {

using testing::NullProgress;
using testing::NullReports;

// Searches FILE_SIGNATURES by extension and returns the first match; an unknown extension gives 0,
// which would make the capped size expected below 0.
uint64_t max_size_of(const std::string& ext) {
    for (const auto& row : FILE_SIGNATURES)
        if (row.extension == ext) return row.max_size;
    return 0;
}

// `name` is the basename shared by the fixture's .json and .img.gz and also keys the manifest,
// while `fs_type` goes into VolumeInfo and becomes the test-name suffix.
struct ImageCase {
    const char* name;
    const char* fs_type;
};

class SignatureImageTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(SignatureImageTest, PlantedFilesCarveFromFreeSpace) {
    const ImageCase c = GetParam();
    // When ext block bitmaps are not read, this pass has no free space to carve on ext4, so the
    // case is skipped rather than failed.
    if (std::string_view(c.fs_type) == "ext4" && !default_scan_passes().ext_block_bitmaps)
        GTEST_SKIP() << "ext block bitmaps are not read yet, so ext free space cannot be carved";
    const auto manifest =
        nlohmann::json::parse(testing::load_fixture_text(std::string("carving/") + c.name + ".json"));
    const std::string image = testing::fixture_to_temp_file(std::string("carving/") + c.name + ".img.gz");
    // The whole image is read only to learn its length for total_bytes, and for the entries'
    // offsets to be checked against.
    const auto image_bytes = testing::read_file(image);
    ASSERT_TRUE(image_bytes);

    VolumeInfo volume;
    volume.id = image;
    volume.fs_type = c.fs_type;
    volume.total_bytes = image_bytes->size();
    volume.is_read_only_scan_supported = true;
    ScanOptions options;
    options.signature_scan = true;
    NullProgress progress;
    NullReports reports;
    auto report = scan_volume(volume, options, new_stop_flag(), progress, reports);
    ASSERT_TRUE(report.ok()) << core_error_display(report.error());
    // gtest streams the message only on failure, so front() is evaluated only when the list is
    // non-empty.
    EXPECT_TRUE(report->warnings.empty()) << report->warnings.front();

    // Only signature rows are indexed; a second row at the same raw offset would overwrite the
    // first in by_offset.
    std::map<uint64_t, const RecoverableFile*> by_offset;
    std::map<std::string, const RecoverableFile*> by_id;
    for (const auto& r : report->results) {
        if (r.source != DiscoverySource::Signature) continue;
        by_id[r.id] = &r;
        if (r.raw_offset) by_offset[*r.raw_offset] = &r;
    }
    static const std::vector<std::string> kExact = {"jpg", "png", "pdf", "zip", "gif", "bmp", "7z", "sqlite", "webp",
                                                    "avi", "mp4", "mp3"};
    testing::TempDir out;
    size_t checked = 0;
    for (const auto& e : manifest["entries"]) {
        const std::string kind = e["kind"], name = e["name"], ext = e["ext"], sha = e["sha256"];
        const uint64_t offset = e["offset"], size = e["size"];
        SCOPED_TRACE(name);
        // A live sample must not overlap any carved row: half-open ranges [offset, offset+size)
        // and [at, at+row size) intersect when each starts before the other ends. For example, a
        // live file at 4096 of 8192 bytes and a row at 10000 of 100 bytes give 10000 < 12288 and
        // 4096 < 10100, so they overlap.
        if (kind == "live") {
            for (const auto& [at, row] : by_offset)
                EXPECT_FALSE(at < offset + size && offset < at + row->size) << row->id << " lies in a live file";
            continue;
        }
        const RecoverableFile* row = nullptr;
        if (kind == "split") {
            // Split samples are looked up by id instead, for example "sig-jpg-1048576-frag" for a
            // jpg at 1048576, with the first_len bytes at offset and the remainder at
            // second_offset.
            const auto it = by_id.find("sig-" + ext + "-" + std::to_string(offset) + "-frag");
            ASSERT_NE(it, by_id.end());
            row = it->second;
            const uint64_t first = e["first_len"], second = e["second_offset"];
            ASSERT_EQ(row->data_runs.size(), 2u);
            EXPECT_EQ(row->data_runs[0].byte_offset, offset);
            EXPECT_EQ(row->data_runs[0].byte_len, first);
            EXPECT_EQ(row->data_runs[1].byte_offset, second);
            EXPECT_EQ(row->data_runs[1].byte_len, size - first);
        } else {
            // Every other deleted sample must have a row at exactly its offset, with the same
            // extension.
            ASSERT_TRUE(by_offset.count(offset)) << "no row at " << offset;
            row = by_offset[offset];
            EXPECT_EQ(row->extension, ext);
        }
        const std::vector<std::string> ids = {row->id};
        // Each row is recovered in its own batch into the same temporary directory.
        auto batch = recover_files(*report, ids, out.path());
        ASSERT_TRUE(batch.ok());
        ASSERT_EQ(batch->recovered.size(), 1u);
        const auto& got = batch->recovered[0];
        // Split rows count as exact because both runs together give the whole file.
        const bool exact = kind == "split" || std::find(kExact.begin(), kExact.end(), ext) != kExact.end();
        if (exact) {
            EXPECT_EQ(row->size, size);
            EXPECT_EQ(got.sha256, sha);
        } else {
            // For formats without an end, the row size is the free run from the offset to run_end,
            // capped by the signature's max_size. For example, offset 4096 and run_end 1052672
            // give 1048576, and a cap of 524288 would give 524288.
            const uint64_t run = uint64_t(e["run_end"]) - offset;
            EXPECT_EQ(row->size, std::min(run, max_size_of(ext)));
            const auto bytes = testing::read_file(got.output_path);
            ASSERT_TRUE(bytes);
            // The output may run past the sample, but its first `size` bytes must hash to the
            // sample's SHA-256.
            ASSERT_GE(bytes->size(), size);
            EXPECT_EQ(testing::sha256_hex(std::vector<uint8_t>(bytes->begin(), bytes->begin() + size)), sha);
        }
        ++checked;
    }
    // Requiring at least 17 checked samples makes a manifest that lost entries fail instead of
    // passing vacuously.
    EXPECT_GE(checked, 17u);
}

// Old free space of pseudo-random bytes holding real files of every row
// (tests/fixtures/carving/make_planted_space.sh): one row per planted file, at its offset and of its
// format, and every file whose format gives its own end comes back byte for byte.
TEST(PlantedFreeSpace, OneRowPerFileAndExactEnds) {
    const auto manifest = nlohmann::json::parse(testing::load_fixture_text("carving/planted-space.json"));
    const std::vector<uint8_t> image = testing::load_fixture("carving/planted-space.img.gz");
    // The decompressed image must match the manifest's recorded size before any offsets are
    // trusted.
    ASSERT_EQ(image.size(), uint64_t(manifest["size"]));
    VolumeInfo v;
    v.id = "planted-space.img";
    v.is_read_only_scan_supported = true;
    const ScanSource source = make_scan_source(v, std::make_shared<MemoryDevice>(image));
    const uint64_t cluster = 4096;
    // The cluster count comes from the image length at 4096 bytes each, so the bitmap covers the
    // whole image.
    const AllocationBitmap bitmap = new_allocation_bitmap(image.size() / cluster, cluster, 0, false);
    std::vector<std::string> warnings;
    // The progress and batch callbacks do nothing; the rows are taken from the return value.
    auto rows = scan_signatures_parallel(source, image.size(), bitmap, 1, new_stop_flag(), [](uint64_t, uint64_t) {},
                                         [](std::vector<RecoverableFile>) {}, warnings);
    ASSERT_TRUE(rows.ok());
    std::map<uint64_t, const RecoverableFile*> by_offset;
    for (const auto& r : *rows) {
        // Every row needs a raw offset, because it is dereferenced again at the planted-offset
        // check.
        ASSERT_TRUE(r.raw_offset) << r.id;
        by_offset[*r.raw_offset] = &r;
    }
    size_t exact = 0;
    for (const auto& e : manifest["entries"]) {
        const std::string name = e["name"], ext = e["ext"], sha = e["sha256"];
        const uint64_t offset = e["offset"], size = e["size"];
        SCOPED_TRACE(name);
        const auto it = by_offset.find(offset);
        ASSERT_NE(it, by_offset.end()) << "no row at " << offset;
        EXPECT_EQ(it->second->extension, ext);
        // Only entries marked exact are checked for size and content.
        if (!e["exact"]) continue;
        EXPECT_EQ(it->second->size, size);
        // Clamping n to the image's end keeps the slice inside the vector even if a row's size ran
        // past it.
        const uint64_t n = std::min<uint64_t>(it->second->size, image.size() - offset);
        EXPECT_EQ(testing::sha256_hex(std::vector<uint8_t>(image.begin() + offset, image.begin() + offset + n)), sha);
        ++exact;
    }
    // The reverse check: every row's offset must be a planted one, and the counts must match, so
    // no extra or duplicate rows pass.
    std::set<uint64_t> planted;
    for (const auto& e : manifest["entries"]) planted.insert(uint64_t(e["offset"]));
    for (const auto& r : *rows) EXPECT_TRUE(planted.count(*r.raw_offset)) << "a row beside the planted files: " << r.id;
    EXPECT_EQ(rows->size(), manifest["entries"].size());
    // Exactly 18 planted files are expected to have formats that give their own end.
    EXPECT_EQ(exact, 18u);
}

// The registered pass: the driver's request carries its warnings list, and the pass fills it.
TEST(RegisteredSignaturePass, HandsItsWarningsToTheRequest) {
    std::vector<uint8_t> image(8 * 1024 * 1024, 0);
    VolumeInfo v;
    v.id = "faulty.img";
    v.is_read_only_scan_supported = true;
    const ScanSource source =
        make_scan_source(v, std::make_shared<FaultyDevice>(image, std::vector<FaultyDevice::Range>{{5 * 1024 * 1024, 1}}));
    // 2048 clusters of 4096 bytes cover the full 8 MiB image.
    const AllocationBitmap bitmap = new_allocation_bitmap(2048, 4096, 0, false);
    const StopFlag stop = new_stop_flag();
    std::vector<std::string> warnings;
    // The request carries a pointer to `warnings`, and the pass appends its messages there rather
    // than returning them.
    SignatureRequest request{source, image.size(), bitmap, 1, stop, [](uint64_t, uint64_t) {},
                             [](std::vector<RecoverableFile>) {}, &warnings};
    const auto passes = default_scan_passes();
    ASSERT_TRUE(passes.signatures);
    auto rows = passes.signatures(request);
    ASSERT_TRUE(rows.ok());
    // The text is matched exactly, including the offset, the byte count and the OS error.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "File signature scan skipped 512 unreadable bytes of free space at offset 5242880: "
                            "I/O error: Input/output error (os error 5)"}));
}

// The name generator returns fs_type, so each case is named by its file system, for example
// RealTools/SignatureImageTest/PlantedFilesCarveFromFreeSpace/FAT32.
INSTANTIATE_TEST_SUITE_P(RealTools, SignatureImageTest,
                         ::testing::Values(ImageCase{"carve-fat32", "FAT32"}, ImageCase{"carve-ntfs", "NTFS"},
                                           ImageCase{"carve-exfat", "exFAT"},
                                           ImageCase{"carve-ext4", "ext4"}),
                         [](const auto& info) { return std::string(info.param.fs_type); });

}  // namespace
}  // namespace bcx
