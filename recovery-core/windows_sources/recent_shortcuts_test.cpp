/*
 * Checks the byte scanner and the target picker on hand-made byte strings, then runs
 * scan_recent_shortcuts over a MountTree whose Recent folders hold shortcuts built by
 * make_shortcut. The fixture puts shortcuts under profile u and gives the tree's root as the mount
 * point. The cases cover which targets become rows, what a row holds, how the drive letter is
 * chosen, and that nothing outside the tree is read.
 */
#include "windows_sources/recent_shortcuts.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "windows_sources/fnv1a.h"
#include "windows_sources/test_tree.h"
#include "windows_sources/volume_files.h"

namespace bcx {
namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ShortcutPathStrings, FindsAsciiPathsAndStopsAtForbiddenBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"plain", std::string("\x01\x02" "C:\\a\\b.txt\0rest", 17), {"C:\\a\\b.txt"}},
        {"quote ends it", "x D:\\data\\a\"b.txt", {"D:\\data\\a"}},
        {"angle and bar", "C:\\a<b E:\\c|d", {"C:\\a", "E:\\c"}},
        {"non-ASCII cuts", "C:\\Users\\Jos\xE9" "e\\x.doc", {"C:\\Users\\Jos"}},
        {"space kept", "C:\\My Files\\a b.txt", {"C:\\My Files\\a b.txt"}},
        {"forward slashes", "C:/data/x.txt", {"C:/data/x.txt"}},
        {"nothing after separator", std::string("C:\\\0C:\\z", 8), {"C:\\z"}},
        {"too short at the end", "ab C:\\", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shortcut_path_strings(bytes_of(c.bytes)), c.paths);
    }
}

TEST(ShortcutPathStrings, AGeneratedShortcutYieldsExactlyItsLocalBasePath) {
    const auto lnk = testing::make_shortcut("C:\\Users\\u\\Documents\\report.docx", "C:\\Users\\u\\Documents");
    EXPECT_EQ(shortcut_path_strings(lnk), std::vector<std::string>{"C:\\Users\\u\\Documents\\report.docx"});
}

TEST(FirstAbsolutePath, NeedsABackslash) {
    // The forward-slash-only string is passed over, and the mixed one is taken.
    EXPECT_EQ(first_absolute_path({"C:/data/x.txt", "C:/data\\x.txt"}), "C:/data\\x.txt");
    EXPECT_EQ(first_absolute_path({"C:/only/forward"}), std::nullopt);
    EXPECT_EQ(first_absolute_path({}), std::nullopt);
}

class RecentShortcuts : public ::testing::Test {
protected:
    // The path that read_profile_shortcuts walks for profile u, relative to the tree root.
    static constexpr const char* kRecent = "Users/u/AppData/Roaming/Microsoft/Windows/Recent/";
    std::string add(const std::string& file, const std::string& target) {
        return tree.write(std::string(kRecent) + file, testing::make_shortcut(target, "C:\\Users\\u"));
    }
    VolumeInfo volume() const {
        VolumeInfo v;
        v.id = "/dev/sdz1";
        v.mount_point = tree.root() + "/";
        v.fs_type = "NTFS";
        return v;
    }
    const RecoverableFile* find(const std::vector<RecoverableFile>& rows, const std::string& path) {
        for (const auto& r : rows)
            if (r.path == path) return &r;
        return nullptr;
    }
    testing::MountTree tree;
};

TEST_F(RecentShortcuts, MissingTargetsOnThisVolumeBecomeClues) {
    const std::string shortcut = add("report.docx.lnk", "C:\\Users\\u\\Documents\\report.docx");
    // Access time, then modification time: 1'700'000'123 s plus 456'000'000 ns gives modified_ms
    // 1'700'000'123'456.
    timespec times[2] = {{1'700'000'000, 0}, {1'700'000'123, 456'000'000}};
    ASSERT_EQ(utimensat(AT_FDCWD, shortcut.c_str(), times, 0), 0);
    add("present.lnk", "C:\\Users\\u\\Documents\\present.txt");
    tree.write("Users/u/documents/PRESENT.TXT", "here");  // exists, in another letter case
    add("other-drive.lnk", "D:\\x\\gone.txt");
    add("SHOUT.LNK", "c:\\USERS\\u\\Documents\\gone2.txt");
    add("notes.url", "C:\\Users\\u\\not-read-1.txt");
    add("x.lnk~", "C:\\Users\\u\\not-read-2.txt");
    add("dup.lnk", "C:\\Users\\u\\Documents\\report.docx");
    add("dots.lnk", "C:\\Users\\u\\..");

    const auto rows = scan_recent_shortcuts(volume());
    // The four rows come from report.docx, dup.lnk, SHOUT.LNK and dots.lnk. present.lnk's target
    // exists in another case, other-drive.lnk is on D rather than c, and notes.url and x.lnk~ lack
    // the .lnk extension.
    ASSERT_EQ(rows.size(), 4u);
    const RecoverableFile* r = find(rows, "C:\\Users\\u\\Documents\\report.docx");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, "recent-" + fnv1a64_hex("C:\\Users\\u\\Documents\\report.docx"));
    EXPECT_EQ(r->name, "report.docx");
    EXPECT_EQ(r->extension, "docx");
    EXPECT_EQ(r->size, 0u);
    EXPECT_EQ(r->state, FileState::Deleted);
    EXPECT_EQ(r->quality, RecoveryQuality::Unsupported);
    EXPECT_EQ(r->source, DiscoverySource::RecentShortcut);
    EXPECT_EQ(r->content_kind, std::nullopt);
    EXPECT_EQ(r->modified_ms, 1'700'000'123'456);
    // The creation time comes from the shortcut file, not from its target.
    EXPECT_EQ(r->created_ms, birth_time_ms(shortcut));
    EXPECT_EQ(r->notes, (std::vector<std::string>{
                            "Recent shortcut points to this path, but the target file does not currently exist: " +
                                shortcut,
                            "This is a deletion clue without file content; use residual MFT or signature scan to "
                            "recover content"}));
    size_t same_target = 0;
    for (const auto& row : rows) same_target += row.id == r->id;
    EXPECT_EQ(same_target, 2u) << "two shortcuts to one target give two rows";

    const RecoverableFile* shout = find(rows, "c:\\USERS\\u\\Documents\\gone2.txt");
    ASSERT_NE(shout, nullptr);
    // The id hashes the text as written, not lower-cased.
    EXPECT_EQ(shout->id, "recent-" + fnv1a64_hex("c:\\USERS\\u\\Documents\\gone2.txt"));
    const RecoverableFile* dots = find(rows, "C:\\Users\\u\\..");
    ASSERT_NE(dots, nullptr);
    EXPECT_EQ(dots->name, "C:\\Users\\u\\..");
    EXPECT_EQ(dots->extension, std::nullopt);
}

TEST_F(RecentShortcuts, TheVolumeLetterComesFromTheProfilesOwnShortcuts) {
    const std::string recent = "Users/bob/AppData/Roaming/Microsoft/Windows/Recent/";
    // bob's own shortcut under E:\Users\bob makes e the volume letter, so the C: target is skipped
    // even though it is missing too.
    tree.write(recent + "a.lnk", testing::make_shortcut("E:\\Users\\bob\\Desktop\\gone.txt", "E:\\"));
    tree.write(recent + "b.lnk", testing::make_shortcut("C:\\Data\\elsewhere.txt", "C:\\"));
    const auto rows = scan_recent_shortcuts(volume());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, "E:\\Users\\bob\\Desktop\\gone.txt");
}

TEST_F(RecentShortcuts, NothingOffTheVolumeIsRead) {
    testing::MountTree outside;
    const std::string foreign = outside.write("evil.lnk", testing::make_shortcut("C:\\Users\\u\\secret.txt", "C:\\"));
    // Had planted.lnk been read, its missing target would have given a row; via-link's target
    // resolves outside the tree and counts as present.
    tree.link(std::string(kRecent) + "planted.lnk", foreign);
    // A target that leads off the volume through a link counts as present, never as lost or read.
    tree.link("Users/u/Documents", outside.root());
    outside.write("found.txt", "host file");
    add("via-link.lnk", "C:\\Users\\u\\Documents\\found.txt");
    EXPECT_TRUE(scan_recent_shortcuts(volume()).empty());
}

TEST_F(RecentShortcuts, AVolumeWithoutAMountPointHasNoClues) {
    add("report.lnk", "C:\\Users\\u\\gone.txt");
    // An empty mount point and / are both expected to give no rows.
    for (const char* mount : {"", "/"}) {
        SCOPED_TRACE(mount);
        VolumeInfo v = volume();
        v.mount_point = mount;
        EXPECT_TRUE(scan_recent_shortcuts(v).empty());
    }
}

}  // namespace
}  // namespace bcx
