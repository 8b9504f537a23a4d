/*
 * Checks FieldReader's positional and sequential reads, its sticky first failure, and the bounds
 * checks on seek and skip against an eight-byte header.
 */
#include "records/field_reader.h"

#include <gtest/gtest.h>

namespace bcx {
namespace {

// Read little-endian, offset 0 gives 0x1234 and offset 2 gives 0x12345678. The last two bytes read
// big-endian give 0xAABB.
const std::vector<uint8_t> kHeader = {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB};

TEST(FieldReader, ReadsFieldsInTurnAndAtOffsets) {
    FieldReader f{ByteReader(kHeader, 0x100)};
    EXPECT_EQ(f.next_le16("a"), 0x1234);
    EXPECT_EQ(f.next_le32("b"), 0x12345678u);
    EXPECT_EQ(f.position(), 6u);
    // Positional reads at 7 and 6 leave the position at 6, so remaining is 8 - 6 = 2.
    EXPECT_EQ(f.u8(7, "c"), 0xBB);
    EXPECT_EQ(f.be16(6, "d"), 0xAABB);
    EXPECT_TRUE(f.ok());
    EXPECT_EQ(f.remaining(), 2u);
}

TEST(FieldReader, KeepsTheFirstFailureAndReadsNothingAfterIt) {
    FieldReader f{ByteReader(kHeader, 0x100)};
    f.next_le32("first");
    // A 64-bit read at 4 needs bytes 4 to 11 of an 8-byte buffer, so it fails. The error reports
    // offset 0x104, which is the 0x100 passed above plus 4.
    EXPECT_EQ(f.le64(4, "too long"), 0u);
    EXPECT_EQ(f.le16(0, "would fit"), 0u);  // sticky: no value after a failure
    EXPECT_EQ(f.next_le16("after"), 0u);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().field, "too long");
    EXPECT_EQ(f.error().bounds, (BoundsError{0x104, 8, 8}));
    EXPECT_EQ(f.position(), 4u);  // a failed sequential read does not move
    EXPECT_EQ(f.error().message(), "too long: " + (BoundsError{0x104, 8, 8}).message());
    EXPECT_FALSE(f.status().ok());
}

TEST(FieldReader, SeekAndSkipAreCheckedLikeReads) {
    struct Case { const char* name; size_t seek_to; size_t skip; bool ok; size_t pos; };
    // A seek to 9 fails before skip runs, so the position stays at 0. A skip of 3 from 6 would end
    // at 9, so it fails and leaves the position at 6.
    for (const Case& c : {Case{"inside", 2, 4, true, 6}, Case{"to the end", 8, 0, true, 8},
                          Case{"seek past end", 9, 0, false, 0}, Case{"skip past end", 6, 3, false, 6}}) {
        SCOPED_TRACE(c.name);
        FieldReader f{ByteReader(kHeader)};
        f.seek(c.seek_to, "seek");
        f.skip(c.skip, "skip");
        EXPECT_EQ(f.ok(), c.ok);
        EXPECT_EQ(f.position(), c.pos);
    }
}

}  // namespace
}  // namespace bcx
