/*
 * Tests which typed names get the filter's extension, and checks with fnmatch that
 * any_case_pattern matches the extension in both cases but nothing longer.
 */
#include "ui/gtk/save_names.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

namespace bcx {
namespace {

TEST(SaveNames, ChosenFilterExtensionIsAddedOnlyToNamesWithoutOne) {
    struct Case {
        const char* typed;
        const char* filter_ext;
        const char* expected;
    } cases[] = {
        {"/home/u/report", "csv", "/home/u/report.csv"},
        {"/home/u/report", "json", "/home/u/report.json"},
        {"/home/u/report.json", "csv", "/home/u/report.json"},  // a typed extension wins
        {"/home/u/report.CSV", "json", "/home/u/report.CSV"},
        {"/home/u/brindlecrest-report.json", "json", "/home/u/brindlecrest-report.json"},
        {"/home/u/report.", "csv", "/home/u/report.csv"},
        {"/home/u/.report", "csv", "/home/u/.report.csv"},    // a hidden file's dot is no extension
        {"/home/u.v/report", "csv", "/home/u.v/report.csv"},  // a dot in a folder name is no extension
        {"/home/u/report", "", "/home/u/report"},             // no filter chosen
    };
    for (const auto& c : cases) {
        EXPECT_EQ(with_filter_extension(c.typed, c.filter_ext), c.expected) << c.typed << " + " << c.filter_ext;
    }
}

TEST(SaveNames, PatternsMatchExtensionsInAnyLetterCase) {
    for (const char* ext : {"img", "dd", "bin", "raw", "vhd", "vhdx"}) {
        const std::string pattern = any_case_pattern(ext);
        std::string upper = ext;
        // Subtracting 'a' and adding 'A' upper-cases only lower-case letters, which every
        // extension in the list is.
        for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
        EXPECT_EQ(fnmatch(pattern.c_str(), (std::string("disk.") + ext).c_str(), 0), 0) << pattern;
        EXPECT_EQ(fnmatch(pattern.c_str(), ("DISK." + upper).c_str(), 0), 0) << pattern;
    }
    EXPECT_EQ(any_case_pattern("vhd"), "*.[vV][hH][dD]");
    // The glob must end at the extension, so "vhd" does not match "disk.vhdx".
    EXPECT_NE(fnmatch(any_case_pattern("vhd").c_str(), "disk.vhdx", 0), 0);
    // Nor does "img" match a name where another extension follows it.
    EXPECT_NE(fnmatch(any_case_pattern("img").c_str(), "disk.img.txt", 0), 0);
}

}  // namespace
}  // namespace bcx
