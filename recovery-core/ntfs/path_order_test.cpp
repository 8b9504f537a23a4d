/*
 * Checks path splitting and word-list matching, then ranking, skipping and ordering on concrete
 * paths. Tree turns a backslash path into a chain of directory records in a DirectoryNameMap, so
 * that build_path can rebuild the path from the returned entry. Each case checks rank and skip
 * separately because the two rules differ.
 */
#include "ntfs/path_order.h"

#include <gtest/gtest.h>

#include "ntfs/names.h"

namespace bcx {
namespace {

using Components = std::vector<std::string>;

TEST(PathComponents, SplitTrimAndLowerCase) {
    // These cases call lowercase_path_components directly, so "C:" stays a component. Only
    // volume_relative_components removes drive prefixes.
    const std::pair<const char*, Components> cases[] = {
        {"/Users/ Bob /AppData", {"users", "bob", "appdata"}},
        {"C:", {"c:"}},
        {"/a//B/", {"a", "b"}},
        {"\xC3\x84" "B", {"\xC3\x84" "b"}},  // only ASCII letters are lower-cased
        {" / \\ \t/", {}},
        {"", {}},
        {"x\xE3\x80\x80/\xC2\xA0y", {"x", "y"}},  // U+3000 and U+00A0 are white space
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        // SCOPED_TRACE tags any failure with the input text.
        EXPECT_EQ(lowercase_path_components(text), want);
    }
}

TEST(PathComponents, VolumeRelative) {
    EXPECT_EQ(volume_relative_components("C:\\Users\\x"), (Components{"users", "x"}));
    // Both leading separators and the drive are stripped before splitting.
    EXPECT_EQ(volume_relative_components("\\\\D:/Data"), (Components{"data"}));
    EXPECT_EQ(volume_relative_components("\\Users\\x"), (Components{"users", "x"}));
    // A bare drive leaves nothing to split.
    EXPECT_EQ(volume_relative_components("C:"), Components{});
}

TEST(PathComponents, WordLists) {
    EXPECT_TRUE(is_system_folder_name("System Volume Information"));
    EXPECT_TRUE(is_system_folder_name(" $Extend "));
    EXPECT_FALSE(is_system_folder_name("program"));
    EXPECT_TRUE(has_low_value_component(Components{"vendor", "code cache"}));
    // A whole-component match only: the words run together do not count.
    EXPECT_FALSE(has_low_value_component(Components{"vendor", "codecache"}));  // whole words only
    // No components means no low-value one.
    EXPECT_FALSE(has_low_value_component(Components{}));
}

// Directories for one path: each component a directory, the last one returned.
struct Tree {
    // Filled by directory() with one name and parent entry per component; shared by every
    // directory built from the same Tree.
    DirectoryNameMap map;
    // The path must begin with a separator, because splitting starts at index 1. Components split
    // on '\\' only. Example: on a fresh Tree, "\Users\b" maps 100 to "Users" under 5 and 101 to
    // "b" under 100, and returns entry 101.
    MftEntry directory(const std::string& path) {
        uint64_t parent = 5;
        MftEntry e;
        e.is_directory = true;
        size_t start = 1;
        while (start <= path.size()) {
            size_t stop = path.find('\\', start);
            if (stop == std::string::npos) stop = path.size();
            const std::string name = path.substr(start, stop - start);
            const uint64_t number = m_next++;
            // Only the last component becomes the returned MftEntry with a file name. The earlier
            // ones exist only in the map.
            if (stop == path.size()) {
                e.record_number = number;
                e.file_name = FileNameInfo{name, parent, 0, 0, 0, 0, 0, 0x10000000, 1};
                map[number] = {name, parent};
                break;
            }
            map[number] = {name, parent};
            // The next component hangs under the record just made.
            parent = number;
            start = stop + 1;
        }
        return e;
    }
    // Persists across calls, so directories built from one Tree never share record numbers, even
    // when they repeat a folder like "Users".
    uint64_t m_next = 100;
};

TEST(DirectoryOrder, RanksAndSkips) {
    struct Case {
        const char* path;
        uint8_t rank;
        bool skipped;
    };
    // Rank and skip can disagree. "\Users\x\.git\objects" keeps rank 0 but is skipped for ".git".
    // "\Users\x\AppData\Roaming" has rank 2 but is still read.
    const Case cases[] = {
        {"\\Users\\x\\AppData\\Roaming", 2, false},
        {"\\Users\\x\\Documents", 0, false},
        {"\\Users", 0, false},
        {"\\Games", 1, false},
        {"\\Windows\\Temp", 2, true},
        {"\\Projects\\app\\node_modules\\lib", 1, true},
        {"\\Projects\\app\\src", 1, false},
        {"\\Program Files (x86)\\Vendor", 2, true},
        {"\\Data\\Windows", 1, false},
        {"\\Users\\x\\AppData\\Local\\Temp\\sub", 2, true},
        {"\\Users\\x\\AppData\\Local\\Vendor\\Viewer\\User Data\\Cache", 2, true},
        {"\\Users\\x\\AppData\\Roaming\\Editor\\Settings", 2, false},
        {"\\Users\\x\\Logs", 0, false},
        {"\\Users\\x\\AppData\\Local", 2, false},
        {"\\Users\\x\\.git\\objects", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Tree t;
        const MftEntry d = t.directory(c.path);
        EXPECT_EQ(directory_rank(d, t.map), c.rank);
        EXPECT_EQ(is_skipped_directory(d, t.map), c.skipped);
    }
    // With no file name and an empty map, the entry ranks last and is not skipped.
    MftEntry nameless;
    nameless.is_directory = true;
    EXPECT_EQ(directory_rank(nameless, {}), 2);
    EXPECT_FALSE(is_skipped_directory(nameless, {}));
}

TEST(DirectoryOrder, StableSortByRank) {
    Tree t;
    const MftEntry a = t.directory("\\Windows\\A");  // 2
    const MftEntry b = t.directory("\\Users\\b");    // 0
    const MftEntry c = t.directory("\\Games");       // 1
    const MftEntry d = t.directory("\\Users\\d");    // 0
    std::vector<const MftEntry*> list = {&a, &b, &c, &d};
    sort_entries_by_rank(list, t.map);
    // b and d share rank 0 and keep their input order.
    EXPECT_EQ(list, (std::vector<const MftEntry*>{&b, &d, &c, &a}));
    std::vector<const MftEntry*> one = {&a};
    sort_entries_by_rank(one, t.map);
    // A single element is returned untouched.
    EXPECT_EQ(one, std::vector<const MftEntry*>{&a});
}

}  // namespace
}  // namespace bcx
