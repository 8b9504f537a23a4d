/*
 * Checks ContentStats against tables of outputs: each case feeds chunks, or pieces of bytes and
 * holes, through update and add_hole, then compares is_degenerate and the warning added by
 * recovered_output_warnings with the expected ones. Further tests show that a hole leaves every
 * figure as its zeros written out would, that counting holds across chunk and block edges, and
 * that a warning already listed is not added twice.
 */
#include "content/content_stats.h"

#include <gtest/gtest.h>

#include <optional>

namespace bcx {
namespace {

std::vector<uint8_t> filled(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

// n bytes of which the first `zeros` are zero and the rest 0x41.
std::vector<uint8_t> zeros_then_letters(size_t n, size_t zeros) {
    std::vector<uint8_t> v(n, 0x41);
    std::fill_n(v.begin(), zeros, 0);
    return v;
}

TEST(ContentStats, JudgesOutputs) {
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> chunks;
        bool degenerate;
        std::optional<std::string_view> warning;
    };
    // The sizes sit on both sides of the thresholds: 1,023 bytes of one letter fall below the
    // 1,024 single-byte floor, and 4,095 bytes fall below the 4,096 the mostly-zero test needs.
    // 'zeros then one 0xFF' has 5,000 zeros of 5,001 bytes, which is 99 %. 8,192 bytes with 7,800
    // zero give 95.
    const Case cases[] = {
        {"nothing written", {}, false, std::nullopt},
        {"only empty chunks", {{}, {}}, false, std::nullopt},
        {"one zero byte", {{0}}, true, kWarnAllZero},
        {"2,048 zero bytes", {filled(2048, 0)}, true, kWarnAllZero},
        {"3 bytes of 0xFF", {filled(3, 0xFF)}, true, kWarnAllFf},
        {"1,023 bytes of A", {filled(1023, 'A')}, false, std::nullopt},
        {"1,024 bytes of A", {filled(1024, 'A')}, true, kWarnSingleByte},
        {"1,024 bytes of A over three chunks", {filled(1, 'A'), {}, filled(1023, 'A')}, true, kWarnSingleByte},
        {"one differing byte in a later chunk", {filled(2000, 'A'), filled(1, 'B')}, false, std::nullopt},
        {"zeros then one 0xFF", {filled(5000, 0), {0xFF}}, false, kWarnMostlyZero},
        {"8,192 bytes, 7,800 zero", {zeros_then_letters(8192, 7800)}, false, kWarnMostlyZero},
        {"exactly 95 %", {zeros_then_letters(10000, 9500)}, false, kWarnMostlyZero},
        {"94.99 % is 94 %", {zeros_then_letters(10000, 9499)}, false, std::nullopt},
        {"4,095 bytes all but one zero", {zeros_then_letters(4095, 4094)}, false, std::nullopt},
        {"4,096 bytes all but one zero", {zeros_then_letters(4096, 4095)}, false, kWarnMostlyZero},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContentStats stats;
        // Empty chunks are fed as well, and update skips them, so the three-chunk case still
        // counts as 1,024 bytes of one value.
        for (const auto& chunk : c.chunks) stats.update(chunk);
        EXPECT_EQ(is_degenerate(stats), c.degenerate);
        // Seeded with an entry, so each case also checks that a warning is appended after what is
        // there and that nothing is dropped.
        std::vector<std::string> warnings{"note"};
        EXPECT_EQ(recovered_output_warnings(warnings, stats), c.warning.has_value());
        std::vector<std::string> expected{"note"};
        if (c.warning) expected.emplace_back(*c.warning);
        EXPECT_EQ(warnings, expected);
    }
}

// A piece of output: bytes read, or a hole of the file written as zeros.
struct Piece {
    std::vector<uint8_t> bytes;
    uint64_t hole = 0;
};

// The zeros of a file's holes are its own: only the bytes read are weighed for the mostly-zero
// warning. Bytes read that are mostly or all zero are still warned of, holes or not.
TEST(ContentStats, HolesAreNotWeighedAsZerosRead) {
    constexpr uint64_t kMiB = 1 << 20;
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        bool degenerate;
        std::optional<std::string_view> warning;
    };
    // In 'a written head', 100 zeros of 4,096 bytes read are 2 %, though the hole makes the output
    // almost all zero. In 'a hole first', the hole sets first_byte to 0, and the letters that
    // follow clear both single_byte and all_zero.
    const Case cases[] = {
        {"pieces of 8 KiB far apart", {{filled(8192, 'A')}, {{}, 20 * kMiB}, {filled(8192, 'B')}, {{}, 20 * kMiB}},
         false, std::nullopt},
        {"a written head, the rest preallocated", {{zeros_then_letters(4096, 100)}, {{}, kMiB - 4096}}, false,
         std::nullopt},
        {"a hole first", {{{}, kMiB}, {filled(4096, 'A')}}, false, std::nullopt},
        {"bytes read mostly zero, beside a hole", {{zeros_then_letters(8192, 7800)}, {{}, kMiB}}, false,
         kWarnMostlyZero},
        {"bytes read all zero, beside a hole", {{filled(8192, 0)}, {{}, kMiB}, {filled(4096, 0)}}, true,
         kWarnAllZero},
        {"fewer than 4,096 bytes read", {{zeros_then_letters(4095, 4094)}, {{}, kMiB}}, false, std::nullopt},
        {"holes alone: nothing read, nothing cleared", {{{}, 256 * 1024}}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContentStats stats;
        // Each piece holds either bytes or a hole. The other half is a no-op, since update skips
        // an empty span and add_hole skips a zero count.
        for (const Piece& p : c.pieces) {
            stats.update(p.bytes);
            stats.add_hole(p.hole);
        }
        EXPECT_EQ(is_degenerate(stats), c.degenerate);
        std::vector<std::string> warnings;
        EXPECT_EQ(recovered_output_warnings(warnings, stats), c.warning.has_value());
        EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{std::string(*c.warning)} : std::vector<std::string>{});
    }
}

// A hole counts as its zeros written would, in every figure but its own.
TEST(ContentStats, AHoleCountsAsItsZerosWouldBe) {
    // Outputs that start with a hole, end with one, put one between letters or after 0xFF, or hold
    // an empty hole, so each branch of add_hole meets its counterpart in update.
    const std::vector<std::vector<Piece>> outputs = {
        {{{}, 5000}},
        {{{}, 5000}, {filled(10, 0)}},
        {{filled(10, 0)}, {{}, 5000}},
        {{filled(2000, 'A')}, {{}, 5000}, {filled(2000, 'A')}},
        {{filled(2000, 0xFF)}, {{}, 1}},
        {{{}, 0}, {filled(1500, 'A')}},
    };
    for (size_t i = 0; i < outputs.size(); ++i) {
        SCOPED_TRACE(i);
        ContentStats with_holes;
        ContentStats written;
        uint64_t holes = 0;
        for (const Piece& p : outputs[i]) {
            with_holes.update(p.bytes);
            with_holes.add_hole(p.hole);
            written.update(p.bytes);
            written.update(filled(p.hole, 0));
            holes += p.hole;
        }
        EXPECT_EQ(with_holes.hole_bytes, holes);
        // written never calls add_hole, so its hole count is set by hand before the defaulted ==
        // compares every field.
        written.hole_bytes = holes;
        EXPECT_EQ(with_holes, written);
        EXPECT_EQ(is_degenerate(with_holes), is_degenerate(written));
    }
}

TEST(ContentStats, CountsEveryByteAcrossChunksAndBlocks) {
    // Zero bytes spread so that the counting crosses many internal blocks and chunk edges.
    std::vector<uint8_t> bytes(100'003);
    uint64_t zeros = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Every seventh byte is zero and the rest run from 1 to 251, never 0, so zeros counts
        // exactly the zero bytes. Byte 0 is zero, which is why first_byte is 0.
        bytes[i] = static_cast<uint8_t>(i % 7 == 0 ? 0 : (i % 251) + 1);
        zeros += bytes[i] == 0;
    }
    ContentStats stats;
    std::span<const uint8_t> all(bytes);
    // Chunks of 300, 70,000 and 30,003 bytes, none a multiple of 255, so block edges fall inside
    // chunks.
    stats.update(all.first(300));
    stats.update(all.subspan(300, 70'000));
    stats.update(all.subspan(70'300));
    EXPECT_EQ(stats.total_bytes, bytes.size());
    EXPECT_EQ(stats.zero_bytes, zeros);
    EXPECT_EQ(stats.first_byte, 0);
    EXPECT_FALSE(stats.single_byte);
    EXPECT_FALSE(stats.all_zero);
    EXPECT_FALSE(stats.all_ff);

    ContentStats ones;
    ones.update(filled(70'000, 0xFF));
    EXPECT_EQ(ones.zero_bytes, 0u);
    EXPECT_TRUE(ones.all_ff && ones.single_byte && !ones.all_zero);
    EXPECT_EQ(ones.first_byte, 0xFF);
}

TEST(ContentStats, AnEqualWarningIsNotRepeatedButStillCounts) {
    ContentStats stats;
    stats.update(zeros_then_letters(8192, 7800));
    std::vector<std::string> warnings{std::string(kWarnMostlyZero)};
    // The call answers true although nothing is appended, because the mostly-zero text is already
    // listed.
    EXPECT_TRUE(recovered_output_warnings(warnings, stats));
    EXPECT_EQ(warnings, std::vector<std::string>{std::string(kWarnMostlyZero)});
}

}  // namespace
}  // namespace bcx
