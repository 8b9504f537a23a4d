/*
 * Tests apply_fixup with buffers from protected_record, which fills the bytes with 0x5A, writes a
 * header and an array at 0x30, and stamps every stride end with the check value; at16 reads back
 * little-endian pairs for comparison.
 */
#include "ntfs/fixup.h"

#include <gtest/gtest.h>

#include "ntfs/test_builders.h"

namespace bcx {
namespace {

using ntfs_test::put16;

// A record of `size` bytes whose strides end in the check value 0xABCD, with the real bytes
// (0x1100 + k for stride k) in the array at 0x30.
std::vector<uint8_t> protected_record(size_t size, size_t count) {
    std::vector<uint8_t> b(size, 0x5A);
    put16(b, 4, 0x30);                      // array offset
    put16(b, 6, static_cast<uint16_t>(count));  // count
    put16(b, 0x30, 0xABCD);                 // check value
    // For 1024 bytes and count 3 the stride is 512, so 0xABCD goes to 510 and 1022, and 0x1101 and
    // 0x1102 go to 0x32 and 0x34.
    const size_t stride = size / (count - 1);
    for (size_t k = 1; k < count; ++k) {
        put16(b, 0x30 + 2 * k, static_cast<uint16_t>(0x1100 + k));
        put16(b, k * stride - 2, 0xABCD);
    }
    return b;
}

uint16_t at16(const std::vector<uint8_t>& b, size_t off) { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }

TEST(Fixup, PutsTheRealBytesBackAtEveryStrideEnd) {
    struct Case {
        size_t size;
        size_t count;
        size_t stride;
    };
    // The 4096-byte, count 2 case has a single stride covering the whole buffer, with its only
    // check value at 4094.
    for (const Case& c : {Case{1024, 3, 512}, Case{4096, 9, 512}, Case{4096, 2, 4096}, Case{2048, 5, 512}}) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, count " << c.count);
        auto b = protected_record(c.size, c.count);
        ASSERT_TRUE(apply_fixup(b).ok());
        for (size_t k = 1; k < c.count; ++k) EXPECT_EQ(at16(b, k * c.stride - 2), 0x1100 + k) << "stride " << k;
        EXPECT_EQ(at16(b, 0x30), 0xABCD);  // the array itself is left as it was
    }
}

TEST(Fixup, TornRecordFailsAndLeavesEveryByteUntouched) {
    auto b = protected_record(1024, 3);
    put16(b, 1022, 0x0000);  // the second sector was written by an earlier update
    // The copy is compared afterwards to show that the first stride, which passed its check, was
    // not rewritten either.
    const auto before = b;
    auto r = apply_fixup(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidNtfs);
    EXPECT_EQ(r.error().text, "update sequence check mismatch; record is torn or overwritten");
    EXPECT_EQ(b, before);
}

TEST(Fixup, RefusesImpossibleArrays) {
    struct Case {
        const char* name;
        size_t size;
        uint16_t offset;
        uint16_t count;
        std::string text;
    };
    // Each case trips one check: 1020 + 2 * 3 exceeds 1024, 1024 is not a multiple of 3 strides,
    // 48 over 8 strides gives 6, and 45 over 5 strides gives 9, which is odd.
    const Case cases[] = {
        {"7-byte buffer", 7, 0x30, 3, "unexpected end of structure"},
        {"count 1", 1024, 0x30, 1, "invalid update sequence array"},
        {"count 0", 1024, 0x30, 0, "invalid update sequence array"},
        {"array runs past the end", 1024, 1020, 3, "invalid update sequence array"},
        {"array offset at the 16-bit limit", 1024, 0xFFFF, 3, "invalid update sequence array"},
        {"count 4 does not divide 1024", 1024, 0x30, 4, "update sequence count does not divide the record"},
        {"stride of 6 bytes", 48, 0x00, 9, "implausible update sequence sector size"},
        {"odd stride", 45, 0x00, 6, "implausible update sequence sector size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b(c.size, 0);
        // A 7-byte buffer gets no header, since writing the count at offset 6 needs bytes 6 and 7.
        if (c.size >= 8) {
            put16(b, 4, c.offset);
            put16(b, 6, c.count);
        }
        auto r = apply_fixup(b);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidNtfs);
        EXPECT_EQ(r.error().text, c.text);
    }
}

}  // namespace
}  // namespace bcx
