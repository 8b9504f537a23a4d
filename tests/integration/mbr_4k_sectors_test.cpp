// Disk images whose MBR counts in 4096-byte sectors, as sfdisk writes it on a disk that a USB bridge
// presents with 4 KiB sectors, copied to a plain file (tests/fixtures/partitions/make_mbr_4k_images.sh):
// ext4 and NTFS at 1 MiB, each with a removed file. Listed from the image file, the volume is at
// 1 MiB with the table's length; scanned as listed, its removed file comes back byte for byte.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "partitions/image_partitions.h"
#include "recover/recover_files.h"
#include "recover/test_support.h"
#include "scanner/scan_driver.h"
#include "tests/support/fixture.h"
#include "tests/support/null_sinks.h"

namespace bcx {
namespace {

TEST(MbrInFourKibSectors, TheImagesVolumeIsListedAndItsRemovedFileComesBackExact) {
    const auto manifest = nlohmann::json::parse(testing::load_fixture_text("partitions/mbr_4k.json"));
    ASSERT_FALSE(manifest["images"].empty());
    for (const auto& image : manifest["images"]) {
        SCOPED_TRACE(image["file"].get<std::string>());
        const std::string path = testing::fixture_to_temp_file("partitions/" + image["file"].get<std::string>());
        auto parts = read_image_partitions(path, new_stop_flag());
        ASSERT_TRUE(parts.ok()) << core_error_display(parts.error());
        const auto& want = image["partitions"][0];
        ASSERT_EQ(parts->size(), 1u);
        const VolumeInfo& volume = (*parts)[0].volume;
        EXPECT_EQ(volume.read_offset, want["offset"].get<uint64_t>());
        EXPECT_EQ(volume.total_bytes, want["length"].get<uint64_t>());
        ASSERT_EQ(volume.fs_type, want["fs_type"].get<std::string>());

        testing::NullProgress progress;
        testing::NullReports reports;
        auto report = scan_volume(volume, ScanOptions{true, false, false}, new_stop_flag(), progress, reports);
        ASSERT_TRUE(report.ok()) << core_error_display(report.error());
        for (const auto& removed : image["removed"]) {
            const std::string removed_path = removed["path"];
            const auto row =
                std::find_if(report->results.begin(), report->results.end(), [&](const RecoverableFile& f) {
                    return f.path == removed_path && f.state == FileState::Deleted;
                });
            ASSERT_NE(row, report->results.end()) << removed_path;
            testing::TempDir out;
            auto batch = recover_files(*report, std::vector<std::string>{row->id}, out / "out");
            ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
            ASSERT_EQ(batch->recovered.size(), 1u);
            const auto bytes = testing::read_file(batch->recovered[0].output_path);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(bytes->size(), removed["size"].get<uint64_t>());
            EXPECT_EQ(testing::sha256_hex(*bytes), removed["sha256"].get<std::string>());
        }
    }
}

}  // namespace
}  // namespace bcx
