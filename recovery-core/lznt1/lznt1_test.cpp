#include "lznt1/lznt1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "lznt1/lznt1_test_encoder.h"

namespace bcx {
namespace {

using Bytes = std::vector<uint8_t>;

void append_le16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A compressed chunk: header 0xB000 | (data length - 1), then the data.
Bytes compressed_chunk(const Bytes& data) {
    Bytes out;
    append_le16(out, static_cast<uint16_t>(0xB000 | (data.size() - 1)));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes stored_chunk(const Bytes& data) {
    Bytes out;
    append_le16(out, static_cast<uint16_t>(0x3000 | (data.size() - 1)));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Chunk data of `literals` plain bytes followed by one back-reference token.
Bytes literals_then_token(const Bytes& literals, uint16_t token) {
    Bytes data;
    for (size_t i = 0; i < literals.size(); ++i) {
        if (i % 8 == 0) data.push_back(0x00);  // eight literals per flag byte
        data.push_back(literals[i]);
    }
    if (literals.size() % 8 == 0) {
        data.push_back(0x01);
    } else {
        // The token takes the next bit of the current flag byte.
        size_t flag_at = data.size() - 1 - (literals.size() % 8);
        data[flag_at] |= static_cast<uint8_t>(1u << (literals.size() % 8));
    }
    append_le16(data, token);
    return data;
}

Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>('A' + i % 26);
    return b;
}

Bytes decode_ok(const Bytes& input, uint64_t expected) {
    auto r = lznt1_decompress(input, expected);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : core_error_display(r.error()));
    return r.ok() ? r.value() : Bytes{};
}

TEST(Lznt1, StoredChunkCopiesItsBytes) {
    Bytes page = counting(4096);
    Bytes in;
    append_le16(in, 0x0FFF);  // bit 15 clear, 4,096 bytes
    in.insert(in.end(), page.begin(), page.end());
    EXPECT_EQ(decode_ok(in, 1 << 20), page);
}

TEST(Lznt1, HeaderBitsTwelveToFourteenAreNotLookedAt) {
    for (uint16_t sig : {0x0000, 0x3000, 0x7000}) {
        SCOPED_TRACE(sig);
        Bytes in;
        append_le16(in, static_cast<uint16_t>(sig | 4));  // stored, 5 bytes
        Bytes five = text_bytes("hello");
        in.insert(in.end(), five.begin(), five.end());
        EXPECT_EQ(decode_ok(in, 100), five);
    }
}

TEST(Lznt1, CompressedChunkOfLiteralsAndOverlappingCopy) {
    // "abcd", then distance 4 length 10 written at 4 produced bytes: 4 offset bits, 12 length bits.
    Bytes in = compressed_chunk(literals_then_token(text_bytes("abcd"), (3 << 12) | (10 - 3)));
    EXPECT_EQ(decode_ok(in, 100), text_bytes("abcdabcdabcdab"));
}

TEST(Lznt1, LiteralsSpanningSeveralFlagBytes) {
    Bytes literals = counting(20);
    Bytes data;
    for (size_t i = 0; i < literals.size(); ++i) {
        if (i % 8 == 0) data.push_back(0x00);
        data.push_back(literals[i]);
    }
    EXPECT_EQ(decode_ok(compressed_chunk(data), 100), literals);
}

// The token split moves one bit from length to displacement each time the produced count passes a
// power of two above 16; the same token means different things at different positions.
TEST(Lznt1, TokenSplitFollowsPosition) {
    struct Case {
        const char* name;
        size_t produced;  // literals before the token
        uint16_t token;
        uint64_t distance;  // 0: the token must fail as too far back
        uint64_t length;
    };
    const Case cases[] = {
        {"16 behind: 4 offset bits", 16, 0xF000, 16, 3},
        {"16 behind: long length", 16, 0x0FFF, 1, 4098},
        {"17 behind: 5 offset bits", 17, 0x8000, 17, 3},
        {"17 behind: 11 length bits", 17, 0x07FF, 1, 2050},
        {"17 behind: 4-bit reading would be too far", 17, 0xF000, 0, 0},
        {"32 behind: still 5 bits", 32, 0xF800, 32, 3},
        {"33 behind: 6 offset bits", 33, static_cast<uint16_t>(32 << 10), 33, 3},
        {"33 behind: 10 length bits", 33, 0x07FF, 2, 1026},
        {"33 behind: 6-bit distance too far", 33, 0xFC00, 0, 0},
        {"2048 behind: 11 offset bits", 2048, static_cast<uint16_t>((2047 << 5) | 31), 2048, 34},
        {"2049 behind: 12 offset bits", 2049, static_cast<uint16_t>((2048 << 4) | 15), 2049, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes literals(c.produced);
        std::mt19937 rng(static_cast<unsigned>(c.produced));
        for (auto& b : literals) b = static_cast<uint8_t>(rng());
        auto r = lznt1_decompress(compressed_chunk(literals_then_token(literals, c.token)), 1 << 20);
        if (c.distance == 0) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidNtfs);
            EXPECT_EQ(r.error().text, kLznt1BackRefTooFar);
            continue;
        }
        ASSERT_TRUE(r.ok()) << core_error_display(r.error());
        Bytes want = literals;
        for (uint64_t i = 0; i < c.length; ++i) want.push_back(want[want.size() - c.distance]);
        EXPECT_EQ(r.value(), want);
    }
}

TEST(Lznt1, EveryChunkStartsOnAChunkBoundary) {
    // The first chunk yields 100 bytes; the second starts at 4,096 with zeros between.
    Bytes first = counting(100);
    Bytes second = text_bytes("second");
    Bytes data1, data2;
    for (size_t i = 0; i < first.size(); ++i) {
        if (i % 8 == 0) data1.push_back(0);
        data1.push_back(first[i]);
    }
    for (size_t i = 0; i < second.size(); ++i) {
        if (i % 8 == 0) data2.push_back(0);
        data2.push_back(second[i]);
    }
    Bytes in = compressed_chunk(data1);
    Bytes c2 = compressed_chunk(data2);
    in.insert(in.end(), c2.begin(), c2.end());

    Bytes want = first;
    want.resize(4096, 0);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(decode_ok(in, 1 << 20), want);
    // A short last chunk is not padded.
    EXPECT_EQ(decode_ok(compressed_chunk(data1), 1 << 20), first);
}

TEST(Lznt1, StreamEndsAtZeroHeaderOrWhenInputRunsOut) {
    Bytes in = stored_chunk(text_bytes("abc"));
    append_le16(in, 0x0000);
    Bytes more = stored_chunk(text_bytes("never"));
    in.insert(in.end(), more.begin(), more.end());
    EXPECT_EQ(decode_ok(in, 100000), text_bytes("abc"));

    Bytes odd = stored_chunk(text_bytes("abc"));
    odd.push_back(0x05);  // a lone byte is no header
    EXPECT_EQ(decode_ok(odd, 100000), text_bytes("abc"));

    EXPECT_EQ(decode_ok(Bytes{}, 100), Bytes{});
}

TEST(Lznt1, ChunkCutByEndOfInputDecodesWhatIsThere) {
    Bytes in;
    append_le16(in, 0x3000 | 99);  // claims 100 bytes
    Bytes ten = counting(10);
    in.insert(in.end(), ten.begin(), ten.end());
    EXPECT_EQ(decode_ok(in, 1000), ten);
}

TEST(Lznt1, OutputIsCutToExpectedLength) {
    Bytes page = counting(4096);
    Bytes in = stored_chunk(page);
    EXPECT_EQ(decode_ok(in, 10), Bytes(page.begin(), page.begin() + 10));
    // Padding for a further chunk is cut too.
    Bytes two = stored_chunk(counting(100));
    Bytes s = stored_chunk(text_bytes("x"));
    two.insert(two.end(), s.begin(), s.end());
    Bytes want = counting(100);
    want.resize(4000, 0);
    EXPECT_EQ(decode_ok(two, 4000), want);
}

TEST(Lznt1, ExpectedZeroReadsNothing) {
    // Even a stream that would fail gives an empty answer.
    Bytes bad = compressed_chunk({0x01, 0x00, 0x00});
    EXPECT_EQ(decode_ok(bad, 0), Bytes{});
}

TEST(Lznt1, ErrorsCarryTheirTexts) {
    struct Case {
        const char* name;
        Bytes input;
        std::string_view text;
    };
    const Case cases[] = {
        {"token first", compressed_chunk({0x01, 0x00, 0x00}), kLznt1BackRefAtChunkStart},
        {"distance 5 after 4", compressed_chunk(literals_then_token(text_bytes("abcd"), 4 << 12)), kLznt1BackRefTooFar},
        {"one byte of token left", compressed_chunk({0x02, 'a', 0x00}), kLznt1TruncatedToken},
        {"token cut by end of input",
         [] {
             Bytes in;
             append_le16(in, 0xB000 | 9);  // claims 10 bytes, only 3 present
             in.insert(in.end(), {0x02, 'a', 0x00});
             return in;
         }(),
         kLznt1TruncatedToken},
        {"fault in the second chunk",
         [] {
             Bytes in = stored_chunk(counting(4096));
             Bytes bad = compressed_chunk({0x01, 0x00, 0x00});
             in.insert(in.end(), bad.begin(), bad.end());
             return in;
         }(),
         kLznt1BackRefAtChunkStart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = lznt1_decompress(c.input, 1 << 20);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidNtfs);
        EXPECT_EQ(r.error().text, c.text);
        EXPECT_EQ(core_error_display(r.error()), "Invalid NTFS structure: " + std::string(c.text));
    }
}

// A chunk may claim far more than 4,096 bytes: the answer stays cut to the expected length, and a
// fault later in that chunk is still found, as it would be with every byte kept.
TEST(Lznt1, OversizedChunkStaysBoundedAndStillChecked) {
    Bytes data = {0x02, 'z', 0xFF, 0x0F};  // 'z', then distance 1, length 4,098
    Bytes good = compressed_chunk(data);
    EXPECT_EQ(decode_ok(good, 10), Bytes(10, 'z'));
    EXPECT_EQ(decode_ok(good, 1 << 20), Bytes(4099, 'z'));

    Bytes bad_tail = {0x06, 'z', 0xFF, 0x0F, 0x00};  // then a token with one byte left
    auto r = lznt1_decompress(compressed_chunk(bad_tail), 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, kLznt1TruncatedToken);

    // After 4,099 bytes a token has 13 offset bits; distance 8,192 is still checked.
    Bytes far = {0x06, 'z', 0xFF, 0x0F, 0xF8, 0xFF};
    auto f = lznt1_decompress(compressed_chunk(far), 10);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().text, kLznt1BackRefTooFar);
}

TEST(Lznt1, MaxInputCoversEveryChunkTheDecoderReaches) {
    EXPECT_EQ(lznt1_max_input_for(1), 2u * 4098);
    EXPECT_EQ(lznt1_max_input_for(4096), 2u * 4098);
    EXPECT_EQ(lznt1_max_input_for(4097), 3u * 4098);
    EXPECT_EQ(lznt1_max_input_for(65536), 17u * 4098);
    EXPECT_EQ(lznt1_max_input_for(UINT64_MAX), UINT64_MAX);

    // A first chunk of 4,096 data bytes that decodes to fewer bytes lets a second full chunk in;
    // nothing past those two is looked at for 4,096 expected bytes.
    Bytes literals;
    while (literals.size() < 4096) {
        literals.push_back(0x00);
        for (int i = 0; i < 8 && literals.size() < 4096; ++i) literals.push_back('a');
    }
    Bytes in = compressed_chunk(literals);
    Bytes second = stored_chunk(counting(4096));
    in.insert(in.end(), second.begin(), second.end());
    Bytes bad = compressed_chunk({0x01, 0x00, 0x00});
    in.insert(in.end(), bad.begin(), bad.end());
    ASSERT_EQ(lznt1_max_input_for(4096), 2u * 4098);
    Bytes want = decode_ok(in, 4096);
    EXPECT_EQ(want.size(), 4096u);
    EXPECT_EQ(std::count(want.begin(), want.end(), 'a'), 3640);
    EXPECT_EQ(decode_ok(Bytes(in.begin(), in.begin() + 2 * 4098), 4096), want);
}

Bytes text_like(size_t n, unsigned seed) {
    static const char* const words[] = {"the ", "volume ", "record ", "cluster ", "deleted ", "file ", "of ",
                                        "a ",   "stream ", "index ",  "\n",       "and ",     "run ",  "header "};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const char* w = words[rng() % std::size(words)];
        out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    }
    out.resize(n);
    return out;
}

TEST(Lznt1, RoundTripsThroughGreedyEncoder) {
    std::mt19937 rng(7);
    Bytes noise(9000);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    Bytes period17;
    for (size_t i = 0; i < 12000; ++i) period17.push_back(static_cast<uint8_t>(i % 17));
    Bytes mixed = text_like(5000, 3);
    mixed.insert(mixed.end(), noise.begin(), noise.begin() + 3000);
    mixed.insert(mixed.end(), 7000, 0);

    struct Case {
        const char* name;
        Bytes data;
        bool shrinks;
    };
    const Case cases[] = {
        {"one byte", {0x42}, false},
        {"text, 40 KiB", text_like(40960, 1), true},
        {"text, one page", text_like(4096, 2), true},
        {"text, one page and a byte", text_like(4097, 4), true},
        {"zeros, 20000", Bytes(20000, 0), true},
        {"noise", noise, false},
        {"period 17", period17, true},
        {"mixed", mixed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes packed = testing::lznt1_compress(c.data);
        if (c.shrinks) {
            EXPECT_LT(packed.size(), c.data.size());
        }
        EXPECT_EQ(decode_ok(packed, c.data.size()), c.data);
        // A shorter expected length gives the prefix.
        size_t half = c.data.size() / 2;
        EXPECT_EQ(decode_ok(packed, half), Bytes(c.data.begin(), c.data.begin() + static_cast<long>(half)));
    }
}

}  // namespace
}  // namespace bcx
