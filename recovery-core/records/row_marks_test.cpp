/*
 * Tests the two row marks: the incomplete-path note is found when it sits anywhere inside any one
 * note of a row, and an id counts as a directory row only with a known prefix, a dash right after
 * it and more after that.
 */
#include "records/row_marks.h"

#include <gtest/gtest.h>

namespace bcx {
namespace {

TEST(RowMarks, IncompletePathNoteIsFoundInsideAnyNote) {
    // Stored sessions and the page both depend on this exact text.
    EXPECT_EQ(kIncompletePathNote, "Parent directory chain is incomplete; original path may be a fragment");
    RecoverableFile f;
    EXPECT_FALSE(has_incomplete_path_note(f));
    f.notes = {"allocated size is smaller than real size"};
    EXPECT_FALSE(has_incomplete_path_note(f));
    f.notes.push_back("x; " + std::string(kIncompletePathNote));
    EXPECT_TRUE(has_incomplete_path_note(f));
}

TEST(RowMarks, DirectoryRowIds) {
    const struct {
        std::string_view id;
        bool directory;
    } cases[] = {
        {"fat-dir-5", true},  {"exfat-dir-14", true}, {"ext-dir-2", true}, {"fat-5-100", false},
        {"fat-dirx-5", false}, {"fat-dir", false},     {"7", false},        {"exfat-recycle-3-9", false},
    };
    // "fat-dir" fails because the id must be longer than its prefix, "fat-dirx-5" because the
    // character after the prefix is not a dash, and "exfat-recycle-3-9" because no prefix matches.
    for (const auto& c : cases) EXPECT_EQ(is_directory_row_id(c.id), c.directory) << c.id;
}

}  // namespace
}  // namespace bcx
