/*
 * Tests ByteReader reads by value, sign extension of variable widths, bounds failures that name
 * absolute offsets, and the checked arithmetic helpers.
 */
#include "records/byte_reader.h"

#include <gtest/gtest.h>

namespace bcx {
namespace {

const std::vector<uint8_t> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88, 0xFF, 0x7F};

TEST(ByteReader, ReadsLittleAndBigEndianAtOffsets) {
    ByteReader r(kBytes, 0x1000);
    EXPECT_EQ(*r.u8(9), 0x7F);
    EXPECT_EQ(*r.le16(0), 0x0201);
    EXPECT_EQ(*r.le32(0), 0x04030201u);
    EXPECT_EQ(*r.le64(0), 0x8807060504030201ull);
    EXPECT_EQ(*r.be16(0), 0x0102);
    EXPECT_EQ(*r.be32(0), 0x01020304u);
    // Bytes 0x88, 0xFF at offset 7 read as 0xFF88, a negative int16.
    EXPECT_EQ(*r.le16s(7), static_cast<int16_t>(0xFF88));
}

TEST(ByteReader, VariableWidthIntegersSignExtend) {
    struct Case { size_t off, width; int64_t expect; };
    const std::vector<uint8_t> b = {0xFF, 0x7F, 0x00, 0x80, 0x01};
    ByteReader r(b);
    // Offset 3 at width 2 reads 0x80, 0x01 as 0x0180; its top bit is clear, so it stays positive.
    for (auto c : {Case{0, 1, -1}, Case{1, 1, 127}, Case{0, 2, 0x7FFF}, Case{2, 2, -32768}, Case{3, 2, 0x180}}) {
        SCOPED_TRACE(c.off);
        EXPECT_EQ(*r.le_int(c.off, c.width), c.expect);
    }
    EXPECT_FALSE(r.le_uint(0, 0).ok());
    EXPECT_FALSE(r.le_uint(0, 9).ok());
}

TEST(ByteReader, OutOfBoundsReadsFailNamingTheAbsoluteOffset) {
    ByteReader r(kBytes, 0x200);
    auto sub = r.sub(4, 4);
    ASSERT_TRUE(sub.ok());
    EXPECT_EQ(sub->base_offset(), 0x204u);
    // The sub-reader holds 4 bytes, so 4 bytes at 2 overrun it; the error names 0x204 + 2.
    auto bad = sub->le32(2);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), (BoundsError{0x206, 4, 4}));
    EXPECT_EQ(bad.error().message(), "read of 4 bytes at offset 0x206 is past the end of a 4-byte buffer");
    // Offsets near SIZE_MAX must not wrap around the check.
    EXPECT_FALSE(r.bytes(SIZE_MAX, 2).ok());
    EXPECT_FALSE(r.bytes(2, SIZE_MAX).ok());
    // The reader holds 10 bytes: an empty span at 10 fits, but one at 11 does not.
    EXPECT_FALSE(r.sub(11, 0).ok());
    EXPECT_TRUE(r.sub(10, 0).ok());
}

TEST(ByteReader, CheckedArithmetic) {
    uint64_t out = 0;
    EXPECT_FALSE(checked_add(UINT64_MAX, 1, out));
    EXPECT_TRUE(checked_mul(1 << 20, 1 << 20, out));
    EXPECT_EQ(out, uint64_t{1} << 40);
    EXPECT_EQ(saturating_mul(UINT64_MAX / 2, 3), UINT64_MAX);
    EXPECT_EQ(saturating_add(UINT64_MAX, 5), UINT64_MAX);
}

}  // namespace
}  // namespace bcx
