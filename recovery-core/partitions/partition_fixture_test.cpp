// The partition lists of images made by real partitioning and formatting tools
// (tests/fixtures/partitions/make_partition_images.sh) against the manifest written with them.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "partitions/partition_listing.h"
#include "partitions/partition_table.h"
#include "tests/support/fixture.h"

namespace bcx {
namespace {

using nlohmann::json;

// Parses the manifest fixture again on each call, so every lookup through image_entry reads and
// parses it anew.
json manifest() { return json::parse(testing::load_fixture_text("partitions/manifest.json")); }

// Walks the manifest's images array in order and returns the first entry whose name matches; a
// duplicate name yields the first.
json image_entry(const std::string& name) {
    const json all = manifest();
    for (const auto& image : all["images"])
        if (image["name"] == name) return image;
    // A missing entry records a non-fatal failure naming the image, and the caller receives an
    // empty object instead of a manifest entry.
    ADD_FAILURE() << "no manifest entry for " << name;
    return json::object();
}

// A JSON null stands for an absent value. Anything else must hold a string, or get<std::string>
// throws.
std::optional<std::string> opt_text(const json& j) {
    return j.is_null() ? std::nullopt : std::optional<std::string>(j.get<std::string>());
}

// Compares a listing with a manifest entry by position, so the listing's order must match the
// manifest's. id is passed separately because some tests list the same bytes under a disk path
// instead of the image name.
void expect_matches_manifest(const std::vector<PartitionVolume>& parts, const json& image, const std::string& id) {
    const auto& expected = image["partitions"];
    // If the sizes differ, the ASSERT returns from this helper before the loop can index past the
    // shorter list; the calling test goes on.
    ASSERT_EQ(parts.size(), expected.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE("partition " + std::to_string(i));
        const auto& e = expected[i];
        const VolumeInfo& v = parts[i].volume;
        EXPECT_EQ(v.id, id);
        EXPECT_EQ(v.read_offset, e["offset"].get<uint64_t>());
        EXPECT_EQ(v.total_bytes, e["length"].get<uint64_t>());
        EXPECT_EQ(v.fs_type, e["fs_type"].get<std::string>());
        // enum_name gives the enumerator's text, so a whole volume reads WholeVolume, as the
        // manifest's source strings do.
        EXPECT_EQ(enum_name(parts[i].source), e["source"].get<std::string>());
        // A missing kind must be null in the manifest, and a present kind must equal its
        // enumerator's name; opt_text maps the manifest side.
        EXPECT_EQ(parts[i].kind ? std::optional<std::string>(enum_name(*parts[i].kind)) : std::nullopt,
                  opt_text(e["kind"]));
        EXPECT_EQ(v.label, e["label"].get<std::string>());
        EXPECT_EQ(v.reason, e["reason"].get<std::string>());
        EXPECT_EQ(v.mount_point, e["mount_point"].get<std::string>());
        EXPECT_EQ(v.is_read_only_scan_supported, e["is_read_only_scan_supported"].get<bool>());
        // Every caller in this file lists with no mounted partitions, so no entry may be marked
        // mounted; partition_volume_info never sets is_system.
        EXPECT_EQ(parts[i].mounted_at, std::nullopt);
        EXPECT_FALSE(v.is_system);
    }
}

class ImageFixtures : public ::testing::TestWithParam<std::string> {};

TEST_P(ImageFixtures, ListingMatchesManifest) {
    const json image = image_entry(GetParam());
    // The manifest names the fixture file, and the loaded size must equal the manifest's size
    // before its offsets can be trusted.
    const MemoryDevice device(testing::load_fixture("partitions/" + image["file"].get<std::string>()));
    ASSERT_EQ(device.size_bytes(), image["size"].get<uint64_t>());
    const std::string name = image["name"];
    // The image name serves as the disk id, so mount points read like mbr_logical.img @ 0x...,
    // since disk_display_name finds no slash in it.
    const auto parts = read_image_file_partitions(device, image_as_disk(name, device.size_bytes()), new_stop_flag());
    expect_matches_manifest(parts, image, name);
}

INSTANTIATE_TEST_SUITE_P(Partitions, ImageFixtures,
                         ::testing::Values("mbr_logical.img", "gpt_types.img", "gpt_backup.img", "lost_volumes.img",
                                           "bare_fat32.img", "bare_ntfs.img", "gpt_4k.img",
                                           "overwritten_stick.img"),
                         [](const auto& info) {
                             // Test names use the file name up to its first dot, so gpt_4k.img
                             // becomes gpt_4k, because gtest names cannot hold dots.
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

TEST(ImageFixtureStyles, PartitionStyleOfEachImage) {
    struct Case {
        const char* file;
        PartitionStyle style;
    };
    const std::vector<Case> cases = {
        {"mbr_logical.img.gz", PartitionStyle::Mbr},     {"gpt_types.img.gz", PartitionStyle::DynamicGpt},
        {"gpt_backup.img.gz", PartitionStyle::Gpt},      {"lost_volumes.img.gz", PartitionStyle::Mbr},
        {"gpt_4k.img.gz", PartitionStyle::Gpt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const MemoryDevice device(testing::load_fixture(std::string("partitions/") + c.file));
        // Partition style is checked on its own. gpt_types must read as DynamicGpt, while
        // gpt_backup and gpt_4k read as plain Gpt.
        EXPECT_EQ(detect_partition_style(device, *device.size_bytes()), c.style);
    }
}

TEST(ImageFixtureDisks, FourKibSectorDiskReadsTheSameAsItsImage) {
    const json image = image_entry("gpt_4k.img");
    // The gpt_4k bytes, served as a device with a sector size of 4096 (the third argument, as for
    // the mbr_4k disks), must give the manifest's offsets and lengths.
    const MemoryDevice device(testing::load_fixture("partitions/gpt_4k.img.gz"), false, 4096);
    PhysicalDisk disk = image_as_disk("/dev/sdz", device.size_bytes());
    const auto parts = read_device_partitions(device, disk, {}, new_stop_flag());
    ASSERT_EQ(parts.size(), image["partitions"].size());
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].volume.read_offset, image["partitions"][i]["offset"].get<uint64_t>());
        EXPECT_EQ(parts[i].volume.total_bytes, image["partitions"][i]["length"].get<uint64_t>());
    }
    // /dev/sdz is shortened to sdz, and 0x100000 is 1 MiB, where the first partition starts.
    EXPECT_EQ(parts[0].volume.mount_point, "sdz @ 0x100000");
}

// Disks whose MBR counts in 4096-byte sectors (make_mbr_4k_images.sh): copied to an image file, which
// says nothing of the disk's sector size, they list as the disk itself does.
TEST(ImageFixtureDisks, MbrInFourKibSectorsListsFromItsImageAsFromItsDisk) {
    const json all = json::parse(testing::load_fixture_text("partitions/mbr_4k.json"));
    ASSERT_FALSE(all["images"].empty());
    // image is a copy, so rewriting its mount points for the disk pass leaves the parsed manifest
    // untouched.
    for (json image : all["images"]) {
        const std::string name = image["name"];
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = testing::load_fixture("partitions/" + image["file"].get<std::string>());
        ASSERT_EQ(bytes.size(), image["size"].get<uint64_t>());
        const MemoryDevice file(bytes);
        const PhysicalDisk as_image = image_as_disk(name, file.size_bytes());
        expect_matches_manifest(read_image_file_partitions(file, as_image, new_stop_flag()), image, name);
        // An MBR written in 4096-byte sectors still detects as Mbr from the bare image bytes.
        EXPECT_EQ(detect_partition_style(file, bytes.size()), PartitionStyle::Mbr);

        // Second pass: the same bytes as a disk with the manifest's sector size must give the same
        // partitions.
        const MemoryDevice disk(bytes, false, image["sector_size"].get<uint32_t>());
        // Only the mount point changes between the passes. The 0x{:X} format matches
        // partition_mount_point's upper-case hex, so 1048576 gives sdx @ 0x100000.
        for (json& e : image["partitions"]) e["mount_point"] = fmt::format("sdx @ 0x{:X}", e["offset"].get<uint64_t>());
        const PhysicalDisk as_disk = image_as_disk("/dev/sdx", disk.size_bytes());
        expect_matches_manifest(read_device_partitions(disk, as_disk, {}, new_stop_flag()), image, "/dev/sdx");
    }
}

// The same bytes on a disk list as they do in an image file, the whole volume named as a disk's: a
// stick formatted without a table, and one whose old partition lies past an image written over its start.
TEST(ImageFixtureDisks, ADiskWithoutATableListsAsItsImageDoes) {
    for (const std::string name : {"bare_fat32.img", "overwritten_stick.img"}) {
        SCOPED_TRACE(name);
        // A copy of the manifest entry, edited to what the disk listing should say.
        json image = image_entry(name);
        const MemoryDevice device(testing::load_fixture("partitions/" + name + ".gz"));
        for (json& e : image["partitions"]) {
            e["mount_point"] = fmt::format("sdy @ 0x{:X}", e["offset"].get<uint64_t>());
            // Lost partitions keep their wording on a disk; only the whole-volume entry switches
            // from image wording to disk wording, as in partition_volume_info.
            if (e["source"] != "WholeVolume") continue;
            e["label"] = "Whole-disk volume";
            e["reason"] = "The disk has no partition table and is a single file system; scanned read-only";
        }
        const auto parts = read_device_partitions(device, image_as_disk("/dev/sdy", device.size_bytes()), {}, new_stop_flag());
        expect_matches_manifest(parts, image, "/dev/sdy");
    }
}

}  // namespace
}  // namespace bcx
