/*
 * Checks SystemRoot, read_udev_properties and decode_udev_escapes against files that a
 * FakeSystemTree writes, with t.root() handing back a SystemRoot over that tree. The cases cover
 * path joining, trimming of attributes, the bounds of read_number, refusal of FIFOs, directories
 * and oversized files, canonical paths that must stay inside the root, available_bytes, the
 * parsing of udev "E:" lines and escape decoding.
 */
#include "platform/system_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fake_system_tree.h"

namespace bcx {
namespace {

using testing::FakeSystemTree;

TEST(SystemRoot, JoinsSystemPathsBelowTheRoot) {
    EXPECT_EQ(SystemRoot().path("/sys/block"), "/sys/block");
    // A trailing slash on the root is dropped, so the join never doubles it.
    EXPECT_EQ(SystemRoot("/tmp/x/").path("/sys/block"), "/tmp/x/sys/block");
    // A system path without its leading slash still gets one between the root and the path.
    EXPECT_EQ(SystemRoot("/tmp/x").path("dev/sda"), "/tmp/x/dev/sda");
}

TEST(SystemRoot, AttributesAreTrimmedAndNumbersChecked) {
    FakeSystemTree t;
    t.write("/sys/a/model", "  Cruzer Blade    \n");
    t.write("/sys/a/size", "60063744\n");
    // UINT64_MAX itself is accepted, and the next line's value, one above it, must overflow to
    // nothing rather than wrap around.
    t.write("/sys/a/max", "18446744073709551615\n");
    t.write("/sys/a/over", "18446744073709551616\n");
    // A sign is not part of an unsigned decimal, so "-1" gives nothing, and so does a value that
    // is empty after trimming.
    t.write("/sys/a/neg", "-1\n");
    t.write("/sys/a/empty", "\n");
    const SystemRoot root = t.root();
    EXPECT_EQ(root.read_attribute("/sys/a/model"), "Cruzer Blade");
    EXPECT_EQ(root.read_number("/sys/a/size"), 60063744u);
    EXPECT_EQ(root.read_number("/sys/a/max"), UINT64_MAX);
    EXPECT_EQ(root.read_number("/sys/a/over"), std::nullopt);
    EXPECT_EQ(root.read_number("/sys/a/neg"), std::nullopt);
    EXPECT_EQ(root.read_number("/sys/a/empty"), std::nullopt);
    EXPECT_EQ(root.read_number("/sys/a/missing"), std::nullopt);
}

TEST(SystemRoot, RefusesFifosDirectoriesAndOversizedFiles) {
    FakeSystemTree t;
    t.mkdir("/run/udev/data");
    // The FIFO sits where the udev record of 8:0 would be, so read_udev_properties meets it too
    // and must give an empty record.
    ASSERT_EQ(::mkfifo(t.host("/run/udev/data/b8:0").c_str(), 0600), 0);
    // Boundary pair: exactly kMaxSmallFileBytes is read whole, and one byte more is refused.
    t.write("/sys/big", std::string(SystemRoot::kMaxSmallFileBytes + 1, 'x'));
    t.write("/sys/fits", std::string(SystemRoot::kMaxSmallFileBytes, 'x'));
    const SystemRoot root = t.root();
    // A FIFO with no writer would block a plain read forever.
    EXPECT_EQ(root.read_file("/run/udev/data/b8:0"), std::nullopt);
    EXPECT_TRUE(read_udev_properties(root, 8, 0).entries.empty());
    // A directory is not a regular file, so it gives nothing.
    EXPECT_EQ(root.read_file("/run/udev"), std::nullopt);
    EXPECT_EQ(root.read_file("/sys/big"), std::nullopt);
    EXPECT_EQ(root.read_file("/sys/fits")->size(), SystemRoot::kMaxSmallFileBytes);
}

TEST(SystemRoot, CanonicalPathsStayInsideTheRoot) {
    FakeSystemTree t;
    t.mkdir("/sys/devices/virtual/block/loop0");
    t.link("/sys/block/loop0", "/sys/devices/virtual/block/loop0");
    // Four levels up from /sys/block climbs past the root, so canonical must refuse this link.
    std::filesystem::create_symlink("../../../..", t.host("/sys/block/escape"));
    const SystemRoot root = t.root();
    EXPECT_EQ(root.canonical("/sys/block/loop0"), "/sys/devices/virtual/block/loop0");
    EXPECT_EQ(root.canonical("/sys/block/escape"), std::nullopt);
    EXPECT_EQ(root.canonical("/sys/block/missing"), std::nullopt);
    // The escaping link is still named by list_dir, sorted before loop0.
    EXPECT_EQ(root.list_dir("/sys/block"), (std::vector<std::string>{"escape", "loop0"}));
    EXPECT_TRUE(root.list_dir("/sys/none").empty());
}

TEST(SystemRoot, AvailableBytesOnlyForExistingMountPoints) {
    FakeSystemTree t;
    t.mkdir("/media/usb");
    // In the fake tree an ordinary directory is enough to count as a mount point; a missing path
    // gives nothing.
    EXPECT_TRUE(t.root().available_bytes("/media/usb").has_value());
    EXPECT_EQ(t.root().available_bytes("/media/gone"), std::nullopt);
}

TEST(UdevProperties, ReadsPropertyLinesOnly) {
    FakeSystemTree t;
    // Of these lines only three "E:" lines count: "E:BROKEN" has no '=' and "E:=value" has an
    // empty key, while S:, I: and G: lines are skipped; values stay escaped.
    t.add_udev("8:17",
               "S:disk/by-label/MY\\x20STICK\nI:1234\nE:ID_BUS=usb\nE:ID_FS_LABEL_ENC=MY\\x20STICK\n"
               "E:BROKEN\nE:=value\nE:ID_EMPTY=\nG:systemd\n");
    const auto props = read_udev_properties(t.root(), 8, 17);
    EXPECT_EQ(props.get("ID_BUS"), "usb");
    EXPECT_EQ(props.get("ID_FS_LABEL_ENC"), "MY\\x20STICK");
    EXPECT_EQ(props.get("ID_EMPTY"), "");
    EXPECT_EQ(props.get("BROKEN"), std::nullopt);
    EXPECT_EQ(props.entries.size(), 3u);
    // No record exists for 8:16, so the result is empty rather than an error.
    EXPECT_TRUE(read_udev_properties(t.root(), 8, 16).entries.empty());
}

TEST(DecodeUdevEscapes, DecodesHexPairsAndKeepsAnythingElse) {
    EXPECT_EQ(decode_udev_escapes("MY\\x20STICK"), "MY STICK");
    // Hex digits count in either case: "\x5C" is read the same way as a lowercase pair.
    EXPECT_EQ(decode_udev_escapes("a\\x2fb\\x5C"), "a/b\\");
    // A cut escape, non-hex digits or a bare "\x" are copied through unchanged.
    EXPECT_EQ(decode_udev_escapes("cut\\x2"), "cut\\x2");
    EXPECT_EQ(decode_udev_escapes("bad\\xZZ"), "bad\\xZZ");
    EXPECT_EQ(decode_udev_escapes("\\x"), "\\x");
}

}  // namespace
}  // namespace bcx
