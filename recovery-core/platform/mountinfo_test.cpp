/*
 * Tests parse_mountinfo on kernel-shaped lines: optional fields before the separator,
 * octal-escaped paths, and a last line with no newline. Each malformed shape is paired with a good
 * line to show that only the bad one is dropped. super_option is tested as a matcher of whole
 * keys, both directly and through a parsed entry. unescape_mount_field is tested on the edge cases
 * of its three-digit octal rule.
 */
#include "platform/mountinfo.h"

#include <gtest/gtest.h>

namespace bcx {
namespace {

TEST(ParseMountinfo, ReadsFieldsAroundOptionalFieldsAndUnescapesPaths) {
    const std::string text =
        "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue\n"
        "40 1 8:17 / /media/user/MY\\040STICK rw - exfat /dev/sdb1 rw\n"
        "41 1 0:50 / /mnt/a\\011b\\012c\\134d rw - fuseblk.ntfs-3g /dev/sdc1 rw,user_id=0\n"
        "42 1 0:21 / /run rw - tmpfs tmpfs rw";  // no final newline
    const auto mounts = parse_mountinfo(text);
    ASSERT_EQ(mounts.size(), 4u);
    // The aggregate order is major, minor, root, mount_point, fs_type, source, id, super_options.
    EXPECT_EQ(mounts[0], (MountEntry{98, 0, "/mnt1", "/mnt/parent", "ext3", "/dev/root", 36, "rw,errors=continue"}));
    EXPECT_EQ(mounts[1], (MountEntry{8, 17, "/", "/media/user/MY STICK", "exfat", "/dev/sdb1", 40, "rw"}));
    // \011, \012 and \134 become a tab, a newline and a backslash inside the mount point.
    EXPECT_EQ(mounts[2], (MountEntry{0, 50, "/", "/mnt/a\tb\nc\\d", "fuseblk.ntfs-3g", "/dev/sdc1", 41, "rw,user_id=0"}));
    EXPECT_EQ(mounts[3], (MountEntry{0, 21, "/", "/run", "tmpfs", "tmpfs", 42, "rw"}));
}

TEST(ParseMountinfo, SkipsLinesWithoutTheDocumentedShape) {
    struct Case {
        const char* name;
        const char* line;
    };
    const Case cases[] = {
        {"no separator", "36 35 8:1 / /mnt rw master:1 ext4 /dev/sda1 rw"},
        {"nothing after separator", "36 35 8:1 / /mnt rw -"},
        {"source missing", "36 35 8:1 / /mnt rw - ext4"},
        {"device number without colon", "36 35 801 / /mnt rw - ext4 /dev/sda1 rw"},
        {"device number not numeric", "36 35 8:x / /mnt rw - ext4 /dev/sda1 rw"},
        {"device number too large", "36 35 4294967296:1 / /mnt rw - ext4 /dev/sda1 rw"},
        {"too few fields", "36 35 8:1 /"},
        {"mount id not numeric", "x6 35 8:1 / /mnt rw - ext4 /dev/sda1 rw"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each bad line is followed by a good one, so exactly one entry, the /dev/sda2 mount, must
        // survive.
        const std::string text = std::string(c.line) + "\n22 1 8:2 / / rw - ext4 /dev/sda2 rw\n";
        const auto mounts = parse_mountinfo(text);
        ASSERT_EQ(mounts.size(), 1u);
        EXPECT_EQ(mounts[0].source, "/dev/sda2");
    }
}

TEST(SuperOption, FindsAKeyOnlyAsAWholeOptionAndUnescapesItsValue) {
    MountEntry overlay;
    // \054 and \075 hide a comma and an equals sign inside upperdir, and \040 hides a space inside
    // workdir.
    overlay.super_options =
        "rw,lowerdir=/l,upperdir=/srv/up\\054per\\075x,workdir=/srv/work\\040dir,uuid=on,xino";
    struct Case {
        const char* key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"upperdir", "/srv/up,per=x"},
        {"workdir", "/srv/work dir"},
        {"lowerdir", "/l"},
        {"dir", std::nullopt},    // only the end of other keys
        {"upper", std::nullopt},  // only the start of one
        {"xino", std::nullopt},   // a flag without a value
        {"rw", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(super_option(overlay, c.key), c.value);
    }
    const auto parsed = parse_mountinfo(
        "48 27 0:41 / /mnt/o rw,relatime - overlay overlay rw,lowerdir=/l,upperdir=/u\\054x,workdir=/w\n");
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(super_option(parsed[0], "upperdir"), "/u,x");
    EXPECT_EQ(super_option(parsed[0], "workdir"), "/w");
}

TEST(UnescapeMountField, DecodesOnlyThreeOctalDigits) {
    struct Case {
        const char* in;
        std::string out;
    };
    const Case cases[] = {
        {"/a\\040b", "/a b"},
        {"\\134", "\\"},
        {"\\377", "\xFF"},
        {"/x\\04", "/x\\04"},    // cut short at the end
        {"/x\\089", "/x\\089"},  // 8 and 9 are not octal
        {"/x\\400", "/x\\400"},  // above one byte
        {"\\", "\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(unescape_mount_field(c.in), c.out);
    }
}

}  // namespace
}  // namespace bcx
