#include "partitions/image_partitions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "disk/attached_images.h"
#include "disk/scan_source.h"
#include "images/image_file.h"
#include "partitions/boot_sector_probe.h"
#include "partitions/test_disk.h"
#include "tests/support/fixture.h"
#include "tests/support/temp_folder.h"

namespace bcx {
namespace {

using nlohmann::json;
using testing::kMiB;
using testing::SparseDisk;

// A fixture inflated under its own file name (the name shows in mount points) in a private folder.
class NamedFixture {
public:
    explicit NamedFixture(const std::string& file_name) : m_path(m_folder.str() + "/" + file_name) {
        const auto bytes = testing::load_fixture("partitions/" + file_name + ".gz");
        std::ofstream out(m_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ~NamedFixture() {
        release_disk_image(m_path);
    }
    const std::string& path() const { return m_path; }

private:
    bcx::testing::TempFolder m_folder{"bcx-partitions"};
    std::string m_path;
};

json manifest_entry(const std::string& name) {
    const json all = json::parse(testing::load_fixture_text("partitions/manifest.json"));
    for (const auto& image : all["images"])
        if (image["name"] == name) return image;
    ADD_FAILURE() << "no manifest entry for " << name;
    return json::object();
}

class ImagePartitions : public ::testing::TestWithParam<std::string> {};

TEST_P(ImagePartitions, ListingMatchesManifestAndEachPartitionOpens) {
    const NamedFixture image(GetParam());
    const json expected = manifest_entry(GetParam())["partitions"];

    const auto parts = read_image_partitions(image.path(), new_stop_flag());
    ASSERT_TRUE(parts.ok()) << core_error_display(parts.error());
    ASSERT_EQ(parts->size(), expected.size());
    for (size_t i = 0; i < parts->size(); ++i) {
        SCOPED_TRACE("partition " + std::to_string(i));
        const PartitionVolume& p = (*parts)[i];
        const json& e = expected[i];
        EXPECT_EQ(p.volume.id, image.path());
        EXPECT_EQ(p.volume.read_offset, e["offset"].get<uint64_t>());
        EXPECT_EQ(p.volume.total_bytes, e["length"].get<uint64_t>());
        EXPECT_EQ(p.volume.fs_type, e["fs_type"].get<std::string>());
        EXPECT_EQ(enum_name(p.source), e["source"].get<std::string>());
        EXPECT_EQ(p.volume.label, e["label"].get<std::string>());
        EXPECT_EQ(p.volume.reason, e["reason"].get<std::string>());
        EXPECT_EQ(p.volume.mount_point, e["mount_point"].get<std::string>());
        EXPECT_EQ(p.mounted_at, std::nullopt);

        // A scan opens the partition by its VolumeInfo and reads the same file system at volume offset 0
        // (one partition of mbr_logical.img has a blank first sector and is named by its type byte).
        auto source = open_volume_source(p.volume);
        if (!p.volume.is_read_only_scan_supported) {
            ASSERT_FALSE(source.ok());
            EXPECT_EQ(source.error().kind, CoreErrorKind::ReadOnlyScanUnsupported);
            continue;
        }
        ASSERT_TRUE(source.ok()) << core_error_display(source.error());
        std::vector<uint8_t> head(2048);
        ASSERT_TRUE(read_at(*source, 0, head).ok());
        auto probe = detect_boot_sector_fs(head);
        if (!probe) probe = detect_ext_superblock(std::span(head).subspan(1024));
        if (probe) {
            EXPECT_EQ(probe->fs_name, p.volume.fs_type);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ImagePartitions,
                         ::testing::Values("mbr_logical.img", "bare_fat32.img", "small_fixed.vhd",
                                           "small_dynamic.vhd", "small.vhdx", "bare_fat32.vhd",
                                           "bare_fat32.vhdx", "overwritten_stick.img"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (c == '.') c = '_';
                             return n;
                         });

TEST(ReadImagePartitions, MissingFileIsAnIoError) {
    const auto parts = read_image_partitions("/nonexistent/bcx-no-such.img", new_stop_flag());
    ASSERT_FALSE(parts.ok());
    EXPECT_EQ(parts.error().kind, CoreErrorKind::Io);
    EXPECT_EQ(parts.error().io.os_code, 2);
}

TEST(ReadImagePartitions, EmptyImageHasNoPartitions) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/bcx-empty-XXXXXX";
    const int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    const auto parts = read_image_partitions(path, new_stop_flag());
    ::unlink(path.c_str());
    ASSERT_TRUE(parts.ok()) << core_error_display(parts.error());
    EXPECT_TRUE(parts->empty());
}

// An exabyte of holes with one volume far inside: only the stretches that hold data are read, so
// the listing ends at once instead of after hours of reading zeros.
TEST(ReadImagePartitions, AHugeSparseImageIsListedByItsData) {
    constexpr uint64_t kTiB = uint64_t{1} << 40;
    std::string path;
    int fd = -1;
    uint64_t size = 0;
    // tmpfs takes an exabyte-long file; other file systems stop at a few TiB.
    for (const char* dir : {"/dev/shm", "/tmp"}) {
        path = std::string(dir) + "/bcx-sparse-XXXXXX";
        fd = ::mkstemp(path.data());
        if (fd < 0) continue;
        for (const uint64_t candidate : {uint64_t{1} << 60, 8 * kTiB}) {
            if (::ftruncate(fd, static_cast<off_t>(candidate)) == 0) {
                size = candidate;
                break;
            }
        }
        if (size != 0) break;
        ::close(fd);
        ::unlink(path.c_str());
        fd = -1;
    }
    if (fd < 0) GTEST_SKIP() << "no file system here takes a sparse file of several TiB";
    struct Remove {
        std::string path;
        int fd;
        ~Remove() {
            ::close(fd);
            ::unlink(path.c_str());
        }
    } remove{path, fd};
    SparseDisk boot(kMiB);
    testing::write_ntfs_boot(boot, 0, 2048);
    std::vector<uint8_t> sector(512);
    ASSERT_TRUE(boot.read_exact(0, sector).ok());
    const uint64_t at = 3 * kTiB;
    ASSERT_EQ(::pwrite(fd, sector.data(), sector.size(), static_cast<off_t>(at)), 512);

    const auto parts = read_image_partitions(path, new_stop_flag());
    ASSERT_TRUE(parts.ok()) << core_error_display(parts.error());
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ((*parts)[0].volume.fs_type, "NTFS");
    EXPECT_EQ((*parts)[0].volume.read_offset, at);
    EXPECT_EQ((*parts)[0].source, PartitionSource::BootSectorSweep);
}

// A sweep asked to stop (the program is closing) ends at once with what it found.
TEST(ReadImagePartitions, AStoppedListingEndsAtOnce) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/bcx-stop-XXXXXX";
    const int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    // Data in every MiB, so no step is a hole.
    std::vector<uint8_t> byte{1};
    for (uint64_t mib = 0; mib < 64; ++mib) ASSERT_EQ(::pwrite(fd, byte.data(), 1, static_cast<off_t>(mib * kMiB + 4096)), 1);
    ::close(fd);
    const StopFlag stop = new_stop_flag();
    stop.request_stop();
    const auto parts = read_image_partitions(path, stop);
    ::unlink(path.c_str());
    ASSERT_TRUE(parts.ok()) << core_error_display(parts.error());
    EXPECT_TRUE(parts->empty());
}

// A VHD replaced at the same path by a FAT image is the FAT image for every command: opening it,
// listing its partitions and reading the volume, never the deleted VHD through its old reader.
TEST(ReadImagePartitions, AnImageReplacedAtTheSamePathIsOpenedAfresh) {
    const NamedFixture image("small_dynamic.vhd");
    const auto vhd = read_image_partitions(image.path(), new_stop_flag());
    ASSERT_TRUE(vhd.ok()) << core_error_display(vhd.error());
    ASSERT_FALSE(vhd->empty());
    ASSERT_NE(find_attached_image(image.path()), nullptr);

    const NamedFixture fat("bare_fat32.img");
    std::filesystem::rename(fat.path(), image.path());

    const auto opened = open_image_file(image.path());
    ASSERT_TRUE(opened.ok()) << core_error_display(opened.error());
    EXPECT_EQ(opened->attachment, ImageAttachment::File);
    const auto parts = read_image_partitions(image.path(), new_stop_flag());
    ASSERT_TRUE(parts.ok()) << core_error_display(parts.error());
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ((*parts)[0].volume.fs_type, "FAT32");
    EXPECT_EQ((*parts)[0].volume.read_offset, 0u);
    EXPECT_EQ(find_attached_image(image.path()), nullptr);

    // A scan of the listed volume reads the FAT image's own boot sector.
    auto source = open_volume_source((*parts)[0].volume);
    ASSERT_TRUE(source.ok()) << core_error_display(source.error());
    std::vector<uint8_t> boot(512);
    ASSERT_TRUE(read_at(*source, 0, boot).ok());
    EXPECT_EQ(std::string(boot.begin() + 82, boot.begin() + 87), "FAT32");
}

}  // namespace
}  // namespace bcx
