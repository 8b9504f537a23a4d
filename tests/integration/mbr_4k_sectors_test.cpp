// Disk images whose MBR counts in 4096-byte sectors, as sfdisk writes it on a disk that a USB bridge
// presents with 4 KiB sectors, copied to a plain file (tests/fixtures/partitions/make_mbr_4k_images.sh):
// ext4 and NTFS at 1 MiB, each with a removed file. Listed from the image file, the volume is at
// 1 MiB with the table's length; scanned as listed, its removed file comes back byte for byte.
// Disks whose slots in one unit land on something real in the other (make_mbr_unit_images.sh): each
// volume is listed at its place with its own size, and its removed files come back exact.
// Disks whose MBR unit shows only in what each reading would list (make_mbr_unit_layouts.sh): file
// systems larger than their slots, slots laid over other volumes, superblock copies where the other
// unit would put a slot, slots holding formats that are not scanned. Each lists alike from the
// file and from read-only loop devices of either sector size; a removed file inside its slot comes
// back exact, one that runs past the slot's end gives only what lies before it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "disk/file_device.h"
#include "partitions/image_partitions.h"
#include "partitions/partition_listing.h"
#include "recover/recover_files.h"
#include "recover/test_support.h"
#include "records/size_bounds.h"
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

// The listing of the disk image at `path` read through a new read-only loop device of
// `sector_bytes`-byte sectors, as a disk is read.
std::vector<Listed> loop_listing(testing::LoopDevices& loops, const std::string& path, uint32_t sector_bytes) {
    const auto loop = loops.attach(path, true, 0, 0, sector_bytes);
    if (!loop) {
        ADD_FAILURE() << "no loop device could be attached";
        return {};
    }
    auto device = open_file_device(*loop);
    if (!device.ok()) {
        ADD_FAILURE() << core_error_display(device.error());
        return {};
    }
    PhysicalDisk disk;
    disk.id = *loop;
    disk.size_bytes = (*device)->size_bytes();
    return listed(read_device_partitions(**device, disk, {}, new_stop_flag()));
}

// A removed file whose bytes run past its volume's end: its row keeps its size and says so, and
// recovering it writes what lies before its first KiB outside (none of the next volume's bytes),
// or fails naming the volume's end when nothing does.
void expect_cut_at_volume_end(const ScanReport& report, const nlohmann::json& file) {
    const std::string removed_path = file["path"];
    SCOPED_TRACE(removed_path);
    const auto row = std::find_if(report.results.begin(), report.results.end(), [&](const RecoverableFile& f) {
        return f.path == removed_path && f.state == FileState::Deleted;
    });
    ASSERT_NE(row, report.results.end());
    EXPECT_EQ(row->size, file["size"].get<uint64_t>());
    EXPECT_TRUE(std::any_of(row->notes.begin(), row->notes.end(), is_past_volume_end_note));
    testing::TempDir out;
    auto batch = recover_files(report, std::vector<std::string>{row->id}, out / "out");
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    const uint64_t inside = file["inside_bytes"];
    if (inside == 0) {
        EXPECT_TRUE(batch->recovered.empty());
        ASSERT_EQ(batch->failed.size(), 1u);
        EXPECT_NE(batch->failed[0].error.find(" has no data before the volume's end"), std::string::npos)
            << batch->failed[0].error;
        return;
    }
    ASSERT_EQ(batch->recovered.size(), 1u);
    const auto bytes = testing::read_file(batch->recovered[0].output_path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), inside);
    EXPECT_EQ(testing::sha256_hex(*bytes), file["inside_sha256"].get<std::string>());
}

// Every image and reading is checked whatever an earlier one gave: one run shows each that is wrong.
TEST(MbrUnitLayouts, EveryReadingListsEachVolumeInItsSlotAndItsRemovedFilesComeBackUpToTheSlotsEnd) {
    const auto manifest = nlohmann::json::parse(testing::load_fixture_text("partitions/mbr_unit_layouts.json"));
    ASSERT_EQ(manifest["images"].size(), 9u);
    for (const auto& image : manifest["images"]) {
        SCOPED_TRACE(image["file"].get<std::string>());
        const std::string path = testing::fixture_to_temp_file("partitions/" + image["file"].get<std::string>());
        const std::vector<Listed> want = listed(image["partitions"]);
        auto parts = read_image_partitions(path, new_stop_flag());
        if (!parts.ok()) {
            ADD_FAILURE() << core_error_display(parts.error());
            continue;
        }
        EXPECT_EQ(listed(*parts), want) << "read from the image file";

        if (geteuid() == 0) {
            // The unit is guessed on a device of 512-byte sectors, and given by one of 4096-byte sectors.
            testing::LoopDevices loops;
            EXPECT_EQ(loop_listing(loops, path, 512), want) << "read through a loop device of 512-byte sectors";
            if (image["sector_size"] == 4096)
                EXPECT_EQ(loop_listing(loops, path, 4096), want) << "read through a loop device of 4096-byte sectors";
        }

        std::map<uint64_t, std::vector<nlohmann::json>> removed_at;
        for (const auto& file : image["removed"]) removed_at[file["offset"].get<uint64_t>()].push_back(file);
        for (const auto& [offset, removed] : removed_at) {
            SCOPED_TRACE("the volume at " + std::to_string(offset));
            const auto part = std::find_if(parts->begin(), parts->end(),
                                           [&](const PartitionVolume& p) { return p.volume.read_offset == offset; });
            if (part == parts->end() || !part->volume.is_read_only_scan_supported) {
                ADD_FAILURE() << "no volume that can be scanned is listed there";
                continue;
            }
            const ScanReport report = scan_listed(part->volume);
            nlohmann::json inside = nlohmann::json::array();
            for (const auto& file : removed) {
                if (file["inside"].get<bool>())
                    inside.push_back(file);
                else
                    expect_cut_at_volume_end(report, file);
            }
            expect_removed_come_back(report, inside);
        }
    }
}

}  // namespace
}  // namespace bcx
