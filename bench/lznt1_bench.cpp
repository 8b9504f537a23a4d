// LZNT1 decoding speed on text-like data, as a whole stream and in 64 KiB compression units.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "lznt1/lznt1.h"
#include "lznt1/lznt1_test_encoder.h"

namespace {

// Builds exactly n bytes of word text from a fixed vocabulary, with a number ending in ".\n" or ",
// " after about one word in nine; the loop may overshoot n by one word and number.
std::vector<uint8_t> text_like(size_t n) {
    static const char* const words[] = {"the ",    "volume ",    "record ",   "cluster ", "deleted ", "file ",
                                        "of ",     "a ",         "stream ",   "index ",   "and ",     "run ",
                                        "header ", "sector ",    "journal ",  "entry ",   "name ",    "parent ",
                                        "bitmap ", "attribute ", "resident ", "sparse ",  "unit ",    "offset "};
    // A fixed seed gives every run, and both benchmarks, the same input bytes.
    std::mt19937 rng(2024);
    std::vector<uint8_t> out;
    out.reserve(n);
    while (out.size() < n) {
        const char* w = words[rng() % std::size(words)];
        out.insert(out.end(), w, w + std::char_traits<char>::length(w));
        if (rng() % 9 == 0) {
            std::string num = std::to_string(rng() % 100000) + (rng() % 3 == 0 ? ".\n" : ", ");
            out.insert(out.end(), num.begin(), num.end());
        }
    }
    // Trims the overshoot so the result is exactly n bytes.
    out.resize(n);
    return out;
}

constexpr size_t kStreamBytes = 4 << 20;
// 4 MiB divides into exactly 64 units of 64 KiB, so every unit is full.
constexpr size_t kUnitBytes = 64 << 10;

void BM_Lznt1DecompressStream(benchmark::State& state) {
    const std::vector<uint8_t> plain = text_like(kStreamBytes);
    // Compressed once outside the timed loop; only decoding is measured.
    const std::vector<uint8_t> packed = bcx::testing::lznt1_compress(plain);
    for (auto _ : state) {
        auto out = bcx::lznt1_decompress(packed, plain.size());
        if (!out.ok() || out.value().size() != plain.size()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
    // Compressed size over plain size, so values below 1 mean the text compressed.
    state.counters["ratio"] = static_cast<double>(packed.size()) / static_cast<double>(plain.size());
}
BENCHMARK(BM_Lznt1DecompressStream)->Unit(benchmark::kMillisecond);

void BM_Lznt1DecompressUnits(benchmark::State& state) {
    const std::vector<uint8_t> plain = text_like(kStreamBytes);
    std::vector<std::vector<uint8_t>> units;
    // Each subspan(at, kUnitBytes) stays in range only while kStreamBytes is a multiple of
    // kUnitBytes.
    for (size_t at = 0; at < plain.size(); at += kUnitBytes)
        units.push_back(bcx::testing::lznt1_compress(std::span<const uint8_t>(plain).subspan(at, kUnitBytes)));
    for (auto _ : state) {
        for (const auto& unit : units) {
            // The expected size is kUnitBytes for every unit, which holds because each unit is
            // full.
            auto out = bcx::lznt1_decompress(unit, kUnitBytes);
            if (!out.ok()) state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(out);
        }
    }
    // Counts plain bytes decoded, as the stream benchmark does, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_Lznt1DecompressUnits)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
