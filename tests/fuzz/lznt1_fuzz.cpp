// LZNT1 decoder on arbitrary bytes: the first two bytes choose the expected length, the rest is the
// stream. Checks the answer's bounds, that a shorter expected length gives a prefix, and that the
// test encoder's output of the same bytes decodes back to them.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lznt1/lznt1.h"
#include "lznt1/lznt1_test_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint64_t expected = (uint64_t{data[0]} | (uint64_t{data[1]} << 8)) * 16 + 1;
    std::span<const uint8_t> input(data + 2, size - 2);

    auto full = bcx::lznt1_decompress(input, expected);
    if (full.ok()) {
        if (full.value().size() > expected) std::abort();
        auto half = bcx::lznt1_decompress(input, expected / 2);
        if (!half.ok()) std::abort();
        const auto& a = full.value();
        const auto& b = half.value();
        if (b.size() > a.size() || !std::equal(b.begin(), b.end(), a.begin())) std::abort();
    } else if (full.error().kind != bcx::CoreErrorKind::InvalidNtfs) {
        std::abort();
    }

    std::vector<uint8_t> packed = bcx::testing::lznt1_compress(input, 8);
    auto back = bcx::lznt1_decompress(packed, input.size());
    if (input.empty()) return 0;
    if (!back.ok() || back.value().size() != input.size() ||
        !std::equal(input.begin(), input.end(), back.value().begin()))
        std::abort();
    return 0;
}
