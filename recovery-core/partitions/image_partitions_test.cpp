#include "partitions/image_partitions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "disk/attached_images.h"
#include "disk/scan_source.h"
#include "partitions/boot_sector_probe.h"
#include "tests/support/fixture.h"

namespace bcx {
namespace {

using nlohmann::json;

// A fixture inflated under its own file name (the name shows in mount points) in a private folder.
class NamedFixture {
public:
    explicit NamedFixture(const std::string& file_name) {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bcx-partitions-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        m_dir = dir;
        m_path = m_dir + "/" + file_name;
        const auto bytes = testing::load_fixture("partitions/" + file_name + ".gz");
        std::ofstream out(m_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ~NamedFixture() {
        release_disk_image(m_path);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_dir;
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
                                           "small_dynamic.vhd", "small.vhdx"),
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

}  // namespace
}  // namespace bcx
