/*
 * Tests of starts_foreign_format on a blank 8 MiB SparseDisk. Each magic written at its place past
 * a 1 MiB start must be found there. It must not be found from a start 4096 bytes later, or under
 * a limit one byte short of the magic's end. Misplaced magic and an unreadable start count as
 * nothing.
 */
#include "partitions/foreign_signatures.h"

#include <gtest/gtest.h>

#include <string>

#include "partitions/test_disk.h"

namespace bcx {
namespace {

using testing::kMiB;
using testing::SparseDisk;

TEST(StartsForeignFormat, EachSignatureAtItsPlaceAndNowhereElse) {
    struct Case {
        const char* name;
        uint64_t at;
        std::string magic;
    };
    const std::vector<Case> cases = {
        {"swap, 4 KiB pages", 4086, "SWAPSPACE2"},
        {"old swap", 4086, "SWAP-SPACE"},
        {"swap, 64 KiB pages", 65526, "SWAPSPACE2"},
        {"LUKS", 0, std::string("LUKS\xBA\xBE", 6)},
        {"LVM2 label in sector 1", 512, "LABELONE"},
        {"LVM2 label in sector 3", 1536, "LABELONE"},
        {"XFS", 0, "XFSB"},
        {"btrfs", 0x10040, "_BHRfS_M"},
        {"BitLocker", 3, "-FVE-FS-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SparseDisk d(8 * kMiB);
        d.write_text(kMiB + c.at, c.magic);
        EXPECT_TRUE(starts_foreign_format(d, 8 * kMiB, kMiB));
        EXPECT_FALSE(starts_foreign_format(d, 8 * kMiB, kMiB + 4096));  // moved by a wrong unit
        // The read covering the magic would pass the limit, so read_bytes gives nothing.
        EXPECT_FALSE(starts_foreign_format(d, kMiB + c.at + c.magic.size() - 1, kMiB));  // cut by the limit
    }
}

TEST(StartsForeignFormat, SwapMagicOffItsPageEndAndABlankStartAreNothing) {
    SparseDisk d(8 * kMiB);
    // 4000 misses the page-end place 4086, so no swap signature matches.
    d.write_text(kMiB + 4000, "SWAPSPACE2");
    EXPECT_FALSE(starts_foreign_format(d, 8 * kMiB, kMiB));
    EXPECT_FALSE(starts_foreign_format(d, 8 * kMiB, 2 * kMiB));
}

// A failing disk answers each read slowly: a start that cannot be read is read once, nothing more.
TEST(StartsForeignFormat, AnUnreadableStartIsReadOnce) {
    SparseDisk d(8 * kMiB);
    d.write_text(kMiB + 0x10040, "_BHRfS_M");
    // Only the first sector is bad, yet the whole 4096-byte head read fails, so the btrfs magic
    // further in is never read.
    d.add_bad_range(kMiB, 512);
    EXPECT_FALSE(starts_foreign_format(d, 8 * kMiB, kMiB));
    EXPECT_EQ(d.reads(), std::vector<uint64_t>{kMiB});
}

}  // namespace
}  // namespace bcx
