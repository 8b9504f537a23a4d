// Smoke test over NTFS images made by the real tools (tests/fixtures/ntfs/*.img.gz): whatever they
// hold, the boot sector parses, $MFT reads through its own runs, and every record decodes.
#include <gtest/gtest.h>

#include <filesystem>

#include "ntfs/boot_sector.h"
#include "ntfs/mft_access.h"
#include "ntfs/test_builders.h"
#include "tests/support/fixture.h"

namespace bcx {
namespace {

// The error_code overload turns a missing fixture directory into an empty list and so a skip.
// Sorting fixes the order in which images are tested.
std::vector<std::string> ntfs_images() {
    std::vector<std::string> out;
    const std::filesystem::path dir = testing::fixture_path("ntfs");
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = f.path().filename().string();
        if (name.ends_with(".img.gz")) out.push_back("ntfs/" + name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(RealNtfsImage, MetadataReadsAndEveryRecordDecodes) {
    const auto images = ntfs_images();
    if (images.empty()) GTEST_SKIP() << "no NTFS fixture images";
    for (const auto& image : images) {
        SCOPED_TRACE(image);
        const auto bytes = testing::load_fixture(image);
        auto boot = parse_ntfs_boot_sector(bytes);
        // Any other boot-sector error fails the test below.
        if (!boot.ok() && boot.error().kind == CoreErrorKind::ReadOnlyScanUnsupported) continue;  // a partitioned disk
        ASSERT_TRUE(boot.ok()) << core_error_display(boot.error());
        const ScanSource source = ntfs_test::memory_source(bytes);

        auto runs = read_mft_data_runs(source, *boot);
        ASSERT_TRUE(runs.ok()) << core_error_display(runs.error());
        auto count = mft_record_count(source, *boot);
        ASSERT_TRUE(count.ok()) << core_error_display(count.error());
        // Fewer than 16 records could not hold the system files this test expects.
        ASSERT_GE(count.value(), 16u);
        const uint64_t covered = mft_records_covered(runs.value(), *boot);
        // The $MFT runs must reach at least as far as the record count.
        EXPECT_GE(covered, count.value());

        std::vector<uint8_t> buffer(record_size_of(*boot));
        std::vector<MftEntry> entries;
        // Every record number is read. One that decodes to no entry is not kept, so later indexes
        // rely on records 0 to 6 all decoding, which the record_number assertions check.
        for (uint64_t k = 0; k < count.value(); ++k) {
            auto e = read_mft_record(source, *boot, runs.value(), k, buffer);
            ASSERT_TRUE(e.ok()) << "record " << k << ": " << core_error_display(e.error());
            if (e.value()) entries.push_back(std::move(*e.value()));
        }
        ASSERT_GE(entries.size(), 12u);

        const MftEntry& mft = entries[0];
        ASSERT_EQ(mft.record_number, 0u);
        EXPECT_TRUE(mft.in_use);
        ASSERT_TRUE(mft.file_name);
        EXPECT_EQ(mft.file_name->name, "$MFT");
        EXPECT_EQ(mft.file_name->parent_record, kRootDirectoryRecord);
        // $MFT's own record must describe the same runs read from the boot sector's start.
        EXPECT_EQ(mft.data_runs, runs.value());
        EXPECT_TRUE(mft.standard_times);

        const MftEntry& root = entries[5];
        ASSERT_EQ(root.record_number, kRootDirectoryRecord);
        EXPECT_TRUE(root.in_use);
        EXPECT_TRUE(root.is_directory);
        EXPECT_FALSE(root.file_name);  // its only name is "."
        ASSERT_TRUE(root.index_root);
        // The root's index records are at least 4096 bytes.
        EXPECT_GE(index_record_size_of(root), 4096u);

        const MftEntry& bitmap = entries[6];
        ASSERT_TRUE(bitmap.file_name);
        EXPECT_EQ(bitmap.file_name->name, "$Bitmap");
        auto bits = read_metadata_stream(source, bitmap, bitmap.data_size);
        ASSERT_TRUE(bits.ok()) << core_error_display(bits.error());
        // One bitmap bit per cluster. For example, 2048 sectors at 8 per cluster is 256 clusters,
        // so at least 32 bytes are needed.
        const uint64_t clusters = boot->total_sectors / sectors_per_cluster_from(boot->sectors_per_cluster);
        EXPECT_GE(bits->size() * 8, clusters);
        EXPECT_EQ(bits->at(0) & 1, 1);  // the boot sector's cluster is in use
    }
}

}  // namespace
}  // namespace bcx
