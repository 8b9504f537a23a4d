#include "records/scan_warnings.h"

#include <gtest/gtest.h>

namespace bcx {
namespace {

const std::string kResidual =
    "Residual MFT record scan could not read 4096 bytes between offsets 8192 and 12288; the rest of the range was "
    "searched";
const std::string kSignature =
    "File signature scan skipped 65536 unreadable bytes of free space at offset 1048576: I/O error";

TEST(ScanWarnings, StatusLineCountsUnreadableAreasAndKeepsTheOthers) {
    struct Case {
        const char* name;
        std::vector<std::string> warnings;
        std::string line;
    };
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

}  // namespace
}  // namespace bcx
