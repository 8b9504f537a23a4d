/*
 * Checks classify_path and filter_results_by_path_class using rows built by row. The defaults of
 * row let each case state only the fields it depends on. The Decisions table covers each rule and
 * the order between rules. Two filter tests check that survivors keep their order, both on the
 * single-thread path and on the path split across shares. The last test judges host paths against
 * a mount point.
 */
#include "scanner/path_class.h"

#include <gtest/gtest.h>

namespace bcx {
namespace {

// The defaults keep the early rules from firing: the state is not InUse, the source is neither
// RecycleBin nor Signature, and the size is nonzero, which the recycle-bin rule needs.
RecoverableFile row(std::string path, std::string name, uint64_t size = 100,
                    DiscoverySource source = DiscoverySource::Mft, FileState state = FileState::Deleted) {
    RecoverableFile f;
    f.path = std::move(path);
    f.name = std::move(name);
    f.size = size;
    f.source = source;
    f.state = state;
    return f;
}

TEST(PathClass, Decisions) {
    struct Case {
        RecoverableFile file;
        bool keep;
    };
    const auto sig = DiscoverySource::Signature;
    const auto bin = DiscoverySource::RecycleBin;
    // Some rows hinge on order. The first two are dropped despite their Signature and RecycleBin
    // sources because in-use is checked first. The "~$report.docx" row from the recycle bin is
    // kept because the source check comes before the name rules. "deadbeefdeadbeef" is kept
    // because a hash name needs a digit, and "abcdefghi~.log" is kept because its stem exceeds 8
    // characters.
    const Case cases[] = {
        {row("\\Docs\\a.txt", "a.txt", 1, sig, FileState::InUse), false},
        {row("\\Docs\\a.txt", "a.txt", 1, bin, FileState::InUse), false},
        {row("C:\\", "$MFT"), false},
        {row("\\$Extend\\$UsnJrnl", "$UsnJrnl"), false},
        {row("\\Windows\\a.jpg", "a.jpg", 5, sig), true},
        {row("\\Docs\\~$report.docx", "~$report.docx", 5, bin), true},
        {row("\\$Recycle.Bin\\S-1-5-21-1\\$IAB12CD.docx", "$IAB12CD.docx"), false},
        {row("\\$Recycle.Bin\\S-1-5-21-1\\$RAB12CD.docx", "$RAB12CD.docx", 5000), true},
        {row("\\$Recycle.Bin\\S-1-5-21-1\\$RAB12CD.docx", "$RAB12CD.docx", 0), false},
        {row("\\$Recycle.Bin\\S-1-5-21-1\\desktop.ini", "desktop.ini", 10), true},
        {row("\\Docs\\   ", "   "), false},
        {row("\\Docs\\ Thumbs.db ", " Thumbs.db "), false},
        {row("\\Docs\\FILE~1.LOG", "FILE~1.LOG"), false},
        {row("\\Docs\\ab~2.chk", "ab~2.chk"), false},
        {row("\\Docs\\notes~1.docx", "notes~1.docx"), true},
        {row("\\Docs\\abcdefghi~.log", "abcdefghi~.log"), true},
        {row("\\Docs\\3f2a9c0b7d1e4a5f", "3f2a9c0b7d1e4a5f"), false},
        {row("\\Docs\\deadbeefdeadbeef", "deadbeefdeadbeef"), true},
        {row("\\Docs\\3f2a9c0b7d1e4a5f.jpg", "3f2a9c0b7d1e4a5f.jpg"), true},
        {row("\\Windows.old\\Users\\bob\\Documents\\a.txt", "a.txt"), true},
        {row("\\Windows.old\\Program Files\\x.dll", "x.dll"), false},
        {row("\\Windows.old", "Windows.old"), false},
        {row("\\Users\\Public\\Pictures\\a.jpg", "a.jpg"), true},
        {row("\\Users\\Default\\a.jpg", "a.jpg"), false},
        {row("\\Installer\\{0A1B2C3D-1111-2222-3333-444455556666}\\icon.exe", "icon.exe"), false},
        {row("\\Installer\\1a2b3c.msp", "1a2b3c.msp"), false},
        {row("\\Installer\\readme.txt", "readme.txt"), true},
        {row("\\Users\\bob\\AppData\\Local\\Microsoft\\Outlook\\archive.pst", "archive.pst"), true},
        {row("\\Users\\bob\\AppData\\Local\\Microsoft\\Office\\SolutionPackages\\x.json", "x.json"), false},
        {row("\\Users\\bob\\AppData\\Local\\Microsoft\\Edge\\User Data\\Default\\Cache\\data_1", "data_1"), false},
        {row("\\Users\\bob\\AppData\\Local\\Microsoft\\Windows\\Explorer\\thumbcache_256.db#4096",
             "thumbcache_256.db#4096"),
         true},
        {row("\\Users\\bob\\AppData\\Local\\Packages\\App_8x\\LocalState\\photo.jpg", "photo.jpg"), true},
        {row("\\Users\\bob\\AppData\\Local\\Packages\\App_8x\\LocalCache\\photo.jpg", "photo.jpg"), false},
        {row("\\Users\\bob\\AppData\\Roaming\\Mozilla\\Firefox\\Profiles\\p\\cache2\\entries\\x", "x"), false},
        {row("\\Users\\bob\\Documents\\cache\\x.txt", "x.txt"), true},
        {row("\\Projects\\app\\node_modules\\lib\\index.js", "index.js"), false},
        {row("\\src\\.git\\objects\\ab\\cd", "cd"), false},
        {row("\\Backup\\amd64_microsoft-windows-foo_31bf3856ad364e35_10.0.19041.1_none_0123456789abcdef\\a.dll",
             "a.dll"),
         false},
        // Only four components below Users: the AppData tests must not read past them.
        {row("\\Users\\bob\\AppData\\Local", "Local"), true},
        {row("", "orphan.txt"), true},
        {row("\\Docs\\word-copilot-strings_0123456789abcdef0123456789abcdef.json",
             "word-copilot-strings_0123456789abcdef0123456789abcdef.json"),
         false},
    };
    for (const Case& c : cases) {
        // The trace labels each failure with its path and name, since the cases carry no index.
        SCOPED_TRACE(c.file.path + " | " + c.file.name);
        EXPECT_EQ(classify_path(c.file), c.keep);
    }
}

TEST(PathClass, AssemblyNameNeedsFortyBytes) {
    // 39 bytes, otherwise of the same shape.
    const std::string short_name = "x86_a_31bf3856ad364e35_10.0.1.1_none_ab";
    // This guards the premise: if the string's length changed, the test would no longer probe the
    // 40-character limit.
    ASSERT_EQ(short_name.size(), 39u);
    // The row is kept because the length check rejects the name before the other store checks run,
    // and no other rule matches it.
    EXPECT_TRUE(classify_path(row("\\Backup\\" + short_name + "\\a.dll", "a.dll")));
}

TEST(PathClass, FilterKeepsOrder) {
    // "\\b" is dropped by its name alone, which lies between the two kept rows.
    std::vector<RecoverableFile> rows = {row("\\a", "a"), row("\\b", "Thumbs.db"), row("\\c", "c")};
    filter_results_by_path_class(rows);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].path, "\\a");
    EXPECT_EQ(rows[1].path, "\\c");
}

TEST(PathClass, FilterOfAListOnSeveralThreadsKeepsOrder) {
    // Enough rows for several threads; kept and dropped rows alternate in runs that cross their shares.
    struct Case {
        const char* path;
        const char* name;
        bool keep;
    };
    const Case cases[] = {
        {"\\Docs\\a.txt", "a.txt", true},
        {"\\Pics\\Thumbs.db", "Thumbs.db", false},
        {"\\Projects\\app\\node_modules\\lib\\index.js", "index.js", false},
        {"\\Work\\plan.docx", "plan.docx", true},
        {"\\Work\\plan.docx", "plan.docx", true},
        {"\\$Extend\\$UsnJrnl", "$UsnJrnl", false},
        {"\\Users\\bob\\Desktop\\n.txt", "n.txt", true},
    };
    // 100003 rows are more than twice kRowsPerShare (65536), so the filter goes beyond the
    // single-share path.
    constexpr size_t kRows = 100'003;
    std::vector<RecoverableFile> rows;
    std::vector<RecoverableFile> kept;
    for (size_t i = 0; i < kRows; ++i) {
        // (i / 5 + i) % 7 skips one case every five rows: i = 0 to 4 pick cases 0 to 4, i = 5
        // picks 6, and i = 6 picks 0. So runs of kept and dropped rows shift and cross share
        // boundaries.
        const Case& c = cases[(i / 5 + i) % std::size(cases)];
        rows.push_back(row(c.path, c.name));
        // Unique ids make every row distinct, so the element-wise comparison would catch rows with
        // equal paths and names that were swapped.
        rows.back().id = std::to_string(i);
        if (c.keep) kept.push_back(rows.back());
    }
    filter_results_by_path_class(rows);
    ASSERT_EQ(rows.size(), kept.size());
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i], kept[i]) << i;
}

}  // namespace
}  // namespace bcx

namespace bcx {
namespace {

// Rows found through the mounted volume carry host paths; the part below the mount point decides.
TEST(PathClass, HostPathsAreJudgedBelowTheMountPoint) {
    struct Case {
        const char* path;
        const char* mount;
        bool keep;
    };
    // With mount "/media/usb", the first path reduces to "/Windows.old/Windows/a.txt". Its second
    // component is not "users", so it is dropped. With no mount point, the last path keeps its
    // root "media", which no root rule matches.
    const Case cases[] = {
        {"/media/usb/Windows.old/Windows/a.txt", "/media/usb", false},
        {"/media/usb/Windows.old/Windows/a.txt", "/media/usb/", false},
        {"/media/usb/Windows.old/Users/bob/a.txt", "/media/usb", true},
        {"/media/usb2/Windows/a.txt", "/media/usb", true},  // another mount whose name only begins alike
        {"/media/usb/Windows/a.txt", "", true},             // no mount point: the path as it reads
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " @ " + c.mount);
        // Every row here is named "a.txt", so only the path and the mount point decide.
        EXPECT_EQ(classify_path(row(c.path, "a.txt"), c.mount), c.keep);
    }
}

}  // namespace
}  // namespace bcx
