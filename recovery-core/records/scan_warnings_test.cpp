/*
 * Checks the status line and the walk cap warnings against exact texts, covering counting,
 * ordering and the thousands separators.
 */
#include "records/scan_warnings.h"

#include <gtest/gtest.h>

namespace bcx {
namespace {

// Matches the residual-scan prefix alone, which is enough to count as an unreadable area.
const std::string kResidual =
    "Residual MFT record scan could not read 4096 bytes between offsets 8192 and 12288; the rest of the range was "
    "searched";
// Matches both the signature prefix and the unreadable-bytes mark, the two things a signature
// warning needs to count as an area.
const std::string kSignature =
    "File signature scan skipped 65536 unreadable bytes of free space at offset 1048576: I/O error";

TEST(ScanWarnings, StatusLineCountsUnreadableAreasAndKeepsTheOthers) {
    struct Case {
        const char* name;
        std::vector<std::string> warnings;
        std::string line;
    };
    // In the mixed case the single other warning comes first even though it sat between area
    // warnings, and the three areas are counted in the plural; the last case shows that signature
    // warnings without the mark pass through as plain text.
    const Case cases[] = {
        {"none", {}, ""},
        {"others only", {"a", "b"}, "a; b"},
        {"one area", {kResidual}, "1 unreadable area skipped, see the warnings"},
        {"areas of both passes after the others",
         {kResidual, "FAT does not use MFT; residual MFT scan skipped", kSignature, kResidual},
         "FAT does not use MFT; residual MFT scan skipped; 3 unreadable areas skipped, see the warnings"},
        {"other signature warnings are not areas",
         {"File signature scan stopped: x", "File signature scan skipped nothing"},
         "File signature scan stopped: x; File signature scan skipped nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(warnings_status_line(c.warnings), c.line);
    }
}

TEST(ScanWarnings, WalkCapSaysWhichCapAndWhatGoesUnlisted) {
    struct Case {
        WalkCap cap;
        uint64_t limit;
        std::string warning;
    };
    // The limits test the separator: 999 gets no comma, 20001 gets one and 1234567890 gets three;
    // Entries also adds "entries and folders" to what goes unlisted.
    const Case cases[] = {
        {WalkCap::Folders, 20001,
         "ext scan stopped at its limit of 20,001 folders; removed files in folders past it are not listed"},
        {WalkCap::WaitingFolders, 20001,
         "ext scan stopped at its limit of 20,001 waiting folders; removed files in folders past it are not listed"},
        {WalkCap::Entries, 500000,
         "ext scan stopped at its limit of 500,000 directory entries; removed files in entries and folders past it "
         "are not listed"},
        {WalkCap::Entries, 999, "ext scan stopped at its limit of 999 directory entries; removed files in entries and "
                                "folders past it are not listed"},
        {WalkCap::Entries, 1234567890, "ext scan stopped at its limit of 1,234,567,890 directory entries; removed "
                                       "files in entries and folders past it are not listed"},
    };
    // Every case passes "ext scan" as the pass, and it leads the sentence unchanged.
    for (const Case& c : cases) EXPECT_EQ(walk_cap_warning("ext scan", c.cap, c.limit), c.warning);
}

}  // namespace
}  // namespace bcx
