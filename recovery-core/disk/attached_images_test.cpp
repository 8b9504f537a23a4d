/*
 * Tests the image registry only through its public functions. It checks that paths match as exact
 * strings and that registering replaces the entry while the once form keeps the first reader. It
 * also checks that an entry goes stale when its file is replaced, rewritten, retimed or removed.
 * The registry is process-wide, so each test ends with none of its paths still registered.
 */
#include "disk/attached_images.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "tests/support/temp_folder.h"

namespace bcx {
namespace {

// Each call makes a new device, so readers are told apart by pointer; the fill only marks them.
std::shared_ptr<const ByteDevice> memory(uint8_t fill) {
    return std::make_shared<MemoryDevice>(std::vector<uint8_t>(16, fill));
}

TEST(AttachedImages, PathsAreKeyedExactlyAsGiven) {
    auto upper = memory(1);
    auto lower = memory(2);
    // Where stat finds no file at a path, the entry is unbound and never goes stale, so only the
    // string key is being tested.
    register_attached_image("/tmp/A.vhd", upper);
    register_attached_image("/tmp/a.vhd", lower);
    EXPECT_EQ(find_attached_image("/tmp/A.vhd"), upper);
    EXPECT_EQ(find_attached_image("/tmp/a.vhd"), lower);

    EXPECT_TRUE(release_disk_image("/tmp/A.vhd"));
    // A second release finds nothing and returns false.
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
    // A null reader removes the entry, just as release would.
    register_attached_image("/images/disk.vhdx", nullptr);
    EXPECT_EQ(find_attached_image("/images/disk.vhdx"), nullptr);
    EXPECT_FALSE(release_disk_image("/images/disk.vhdx"));
}

TEST(AttachedImages, RegisteringOnceKeepsTheFirstReader) {
    auto first = memory(1);
    auto second = memory(2);
    EXPECT_EQ(register_attached_image_once("/images/race.vhdx", first), first);
    // The losing caller gets back the first reader, not its own.
    EXPECT_EQ(register_attached_image_once("/images/race.vhdx", second), first);
    EXPECT_EQ(find_attached_image("/images/race.vhdx"), first);
    EXPECT_EQ(second.use_count(), 1);  // the loser is not kept
    // With a null reader, the once form is only a lookup.
    EXPECT_EQ(register_attached_image_once("/images/race.vhdx", nullptr), first);
    EXPECT_TRUE(release_disk_image("/images/race.vhdx"));
    EXPECT_EQ(register_attached_image_once("/images/race.vhdx", nullptr), nullptr);
    EXPECT_FALSE(release_disk_image("/images/race.vhdx"));
}

// A registration belongs to the file that was at the path: once another file is there, or this one
// changed, the old reader no longer answers for the path.
TEST(AttachedImages, AReplacedOrChangedFileIsNotReadThroughTheOldReader) {
    testing::TempFolder dir{"bcx-attached"};
    const std::string path = dir.str() + "/disk.vhd";
    auto write = [](const std::string& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; };
    // Access and modification times for utimensat, set to a fixed second that differs from the
    // modification time the write just left.
    struct timespec earlier[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    struct Case {
        const char* name;
        std::function<void()> change;
        bool still_served;
    };
    const Case cases[] = {
        {"unchanged", [] {}, true},
        {"read again (access time only)", [&] { std::ifstream(path).get(); }, true},
        {"replaced by another file", [&] {
             // The new file is written next to the old one while the old one still exists, so
             // after the rename the path names another inode.
             write(path + ".new", "a FAT image");
             std::filesystem::rename(path + ".new", path);
         }, false},
        {"rewritten in place, other size", [&] { write(path, "a much longer image"); }, false},
        {"same size, other modification time", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), earlier, 0), 0); },
         false},
        {"removed", [&] { std::filesystem::remove(path); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same content, so the same-size case differs from the bound
        // identity only in modification time.
        write(path, "VHD image");
        auto reader = memory(7);
        register_attached_image(path, reader);
        c.change();
        // Only the unchanged and read-only cases keep device, inode, size and modification time
        // equal.
        EXPECT_EQ(find_attached_image(path), c.still_served ? reader : nullptr);
        // A stale registration is gone, not merely hidden.
        EXPECT_EQ(release_disk_image(path), c.still_served);
    }
}

// The identity taken before the reader opened the file wins over the file there at registration.
TEST(AttachedImages, AFileReplacedWhileItWasOpenedIsStale) {
    testing::TempFolder dir{"bcx-attached"};
    const std::string path = dir.str() + "/disk.vhdx";
    std::ofstream(path) << "first";
    // Taken while the first file is at the path, as an opener would take it before opening.
    const auto before = image_file_identity(path);
    ASSERT_TRUE(before.has_value());
    std::ofstream(path + ".new") << "second file";
    // The path names a new inode before registration, so binding to the file there at registration
    // would not notice the swap.
    std::filesystem::rename(path + ".new", path);
    auto reader = memory(3);
    // No entry exists yet, so the once form stores this reader and returns it.
    EXPECT_EQ(register_attached_image_once(path, reader, before), reader);
    // The lookup compares the file against `before`, finds another file, and drops the entry, so
    // the release below finds nothing.
    EXPECT_EQ(find_attached_image(path), nullptr);
    EXPECT_FALSE(release_disk_image(path));
}

}  // namespace
}  // namespace bcx
