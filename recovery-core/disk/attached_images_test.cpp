#include "disk/attached_images.h"

#include <gtest/gtest.h>

namespace bcx {
namespace {

std::shared_ptr<const ByteDevice> memory(uint8_t fill) {
    return std::make_shared<MemoryDevice>(std::vector<uint8_t>(16, fill));
}

TEST(AttachedImages, PathsAreKeyedExactlyAsGiven) {
    auto upper = memory(1);
    auto lower = memory(2);
    register_attached_image("/tmp/A.vhd", upper);
    register_attached_image("/tmp/a.vhd", lower);
    EXPECT_EQ(find_attached_image("/tmp/A.vhd"), upper);
    EXPECT_EQ(find_attached_image("/tmp/a.vhd"), lower);

    EXPECT_TRUE(release_disk_image("/tmp/A.vhd"));
    EXPECT_FALSE(release_disk_image("/tmp/A.vhd"));
    EXPECT_EQ(find_attached_image("/tmp/A.vhd"), nullptr);
    EXPECT_EQ(find_attached_image("/tmp/a.vhd"), lower);
    EXPECT_TRUE(release_disk_image("/tmp/a.vhd"));
}

TEST(AttachedImages, RegisteringAgainReplacesTheReader) {
    auto first = memory(1);
    auto second = memory(2);
    register_attached_image("/images/disk.vhdx", first);
    register_attached_image("/images/disk.vhdx", second);
    EXPECT_EQ(find_attached_image("/images/disk.vhdx"), second);
    EXPECT_EQ(first.use_count(), 1);  // the registry let go of the old reader
    register_attached_image("/images/disk.vhdx", nullptr);
    EXPECT_EQ(find_attached_image("/images/disk.vhdx"), nullptr);
    EXPECT_FALSE(release_disk_image("/images/disk.vhdx"));
}

TEST(AttachedImages, RegisteringOnceKeepsTheFirstReader) {
    auto first = memory(1);
    auto second = memory(2);
    EXPECT_EQ(register_attached_image_once("/images/race.vhdx", first), first);
    EXPECT_EQ(register_attached_image_once("/images/race.vhdx", second), first);
    EXPECT_EQ(find_attached_image("/images/race.vhdx"), first);
    EXPECT_EQ(second.use_count(), 1);  // the loser is not kept
    EXPECT_EQ(register_attached_image_once("/images/race.vhdx", nullptr), first);
    EXPECT_TRUE(release_disk_image("/images/race.vhdx"));
    EXPECT_EQ(register_attached_image_once("/images/race.vhdx", nullptr), nullptr);
    EXPECT_FALSE(release_disk_image("/images/race.vhdx"));
}

}  // namespace
}  // namespace bcx
