// Disk images whose MBR counts in 4096-byte sectors, as sfdisk writes it on a disk that a USB bridge
// presents with 4 KiB sectors, copied to a plain file (tests/fixtures/partitions/make_mbr_4k_images.sh):
// ext4 and NTFS at 1 MiB, each with a removed file. Listed from the image file, the volume is at
// 1 MiB with the table's length; scanned as listed, its removed file comes back byte for byte.
// Disks whose slots in one unit land on something real in the other (make_mbr_unit_images.sh): each
// volume is listed at its place with its own size, and its removed files come back exact.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "disk/file_device.h"
#include "partitions/image_partitions.h"
#include "partitions/partition_listing.h"
#include "recover/recover_files.h"
#include "recover/test_support.h"
#include "scanner/scan_driver.h"
#include "tests/support/fixture.h"
#include "tests/support/loop_devices.h"
#include "tests/support/scan_fixture.h"
#include "tests/support/null_sinks.h"

namespace bcx {
namespace {

// Each removed file of `removed` (path, size, sha256) is a Deleted row of `report` and comes back exact.
void expect_removed_come_back(const ScanReport& report, const nlohmann::json& removed) {
    for (const auto& file : removed) {
        const std::string removed_path = file["path"];
        SCOPED_TRACE(removed_path);
        const auto row = std::find_if(report.results.begin(), report.results.end(), [&](const RecoverableFile& f) {
            return f.path == removed_path && f.state == FileState::Deleted;
        });
        ASSERT_NE(row, report.results.end());
        const auto bytes = testing::recover_one(report, row->id);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), file["size"].get<uint64_t>());
        EXPECT_EQ(testing::sha256_hex(*bytes), file["sha256"].get<std::string>());
    }
}

ScanReport scan_listed(const VolumeInfo& volume) {
    testing::NullProgress progress;
    testing::NullReports reports;
    auto report = scan_volume(volume, ScanOptions{true, false, false}, new_stop_flag(), progress, reports);
    EXPECT_TRUE(report.ok()) << core_error_display(report.error());
    return report.ok() ? std::move(report).value() : ScanReport{};
}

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

        expect_removed_come_back(scan_listed(volume), image["removed"]);
    }
}

struct Listed {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string fs_type;
    std::string source;
    std::optional<std::string> kind;
    bool operator==(const Listed&) const = default;
    friend void PrintTo(const Listed& l, std::ostream* os) {
        *os << l.fs_type << " at " << l.offset << ", " << l.length << " bytes, " << l.source << " "
            << l.kind.value_or("-");
    }
};

std::vector<Listed> listed(const std::vector<PartitionVolume>& parts) {
    std::vector<Listed> out;
    for (const PartitionVolume& p : parts)
        out.push_back({p.volume.read_offset, p.volume.total_bytes.value_or(0), p.volume.fs_type,
                       std::string(enum_name(p.source)),
                       p.kind ? std::optional<std::string>(enum_name(*p.kind)) : std::nullopt});
    return out;
}

std::vector<Listed> listed(const nlohmann::json& partitions) {
    std::vector<Listed> out;
    for (const auto& p : partitions)
        out.push_back({p["offset"].get<uint64_t>(), p["length"].get<uint64_t>(), p["fs_type"].get<std::string>(),
                       p["source"].get<std::string>(),
                       p["kind"].is_null() ? std::nullopt : std::optional<std::string>(p["kind"].get<std::string>())});
    return out;
}

TEST(MbrUnits, EachVolumeIsListedAtItsPlaceWithItsOwnSizeAndItsRemovedFilesComeBackExact) {
    const auto manifest = nlohmann::json::parse(testing::load_fixture_text("partitions/mbr_units.json"));
    ASSERT_EQ(manifest["images"].size(), 2u);
    for (const auto& image : manifest["images"]) {
        SCOPED_TRACE(image["file"].get<std::string>());
        const std::string path = testing::fixture_to_temp_file("partitions/" + image["file"].get<std::string>());
        auto parts = read_image_partitions(path, new_stop_flag());
        ASSERT_TRUE(parts.ok()) << core_error_display(parts.error());
        ASSERT_EQ(listed(*parts), listed(image["partitions"]));

        if (image["sector_size"] == 512 && geteuid() == 0) {
            // A 512-byte disk reads the same through a read-only loop device.
            testing::LoopDevices loops;
            const auto loop = loops.attach(path, true);
            ASSERT_TRUE(loop) << "no loop device could be attached";
            auto device = open_file_device(*loop);
            ASSERT_TRUE(device.ok());
            PhysicalDisk disk;
            disk.id = *loop;
            disk.size_bytes = (*device)->size_bytes();
            EXPECT_EQ(listed(read_device_partitions(**device, disk, {}, new_stop_flag())), listed(image["partitions"]));
        }

        for (const PartitionVolume& part : *parts) {
            if (!part.volume.is_read_only_scan_supported) continue;
            SCOPED_TRACE(part.volume.read_offset);
            nlohmann::json removed = nlohmann::json::array();
            for (const auto& file : image["removed"])
                if (file["offset"] == part.volume.read_offset) removed.push_back(file);
            ASSERT_FALSE(removed.empty());
            expect_removed_come_back(scan_listed(part.volume), removed);
        }
    }
}

}  // namespace
}  // namespace bcx
