// A small greedy LZNT1 encoder for tests and benchmarks only: the program itself never compresses.
// It makes valid streams (full 4,096-byte chunks except the last, a stored chunk whenever
// compressing would not shrink it) so the decoder can be checked by round trips.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "tests/support/test_bytes.h"

namespace bcx::testing {

namespace lznt1_encoder_detail {

// Length bits of a token written after `produced` bytes of the chunk (mirror of the decoder).
inline unsigned length_bits(size_t produced) {
    size_t t = produced - 1;
    if (t < 16) return 12;
    return 12 - std::min(static_cast<unsigned>(std::bit_width(t)) - 4, 12u);
}

inline void put_le16(std::vector<uint8_t>& out, size_t at, uint16_t v) { test_bytes::put16(out, at, v); }

// One chunk's compressed data (without its header).
inline std::vector<uint8_t> compress_chunk(std::span<const uint8_t> chunk, int max_chain) {
    constexpr size_t kHashSize = 1 << 12;
    std::array<int, kHashSize> head;
    head.fill(-1);
    std::vector<int> prev(chunk.size(), -1);
    auto hash_at = [&](size_t p) { return ((chunk[p] << 8) ^ (chunk[p + 1] << 4) ^ chunk[p + 2]) & (kHashSize - 1); };
    auto insert = [&](size_t p) {
        if (p + 3 > chunk.size()) return;
        size_t h = hash_at(p);
        prev[p] = head[h];
        head[h] = static_cast<int>(p);
    };

    std::vector<uint8_t> out;
    size_t flag_at = 0;
    int item = 8;
    size_t p = 0;
    while (p < chunk.size()) {
        if (item == 8) {
            flag_at = out.size();
            out.push_back(0);
            item = 0;
        }
        size_t best_len = 0, best_dist = 0;
        if (p > 0 && p + 3 <= chunk.size()) {
            unsigned len_bits = length_bits(p);
            size_t max_len = std::min<size_t>((size_t{1} << len_bits) + 2, chunk.size() - p);
            size_t max_dist = std::min<size_t>(size_t{1} << (16 - len_bits), p);
            int cand = head[hash_at(p)];
            for (int steps = 0; cand >= 0 && steps < max_chain; ++steps, cand = prev[cand]) {
                size_t dist = p - static_cast<size_t>(cand);
                if (dist > max_dist) break;
                size_t len = 0;
                while (len < max_len && chunk[cand + len] == chunk[p + len]) ++len;
                if (len > best_len) {
                    best_len = len;
                    best_dist = dist;
                    if (len == max_len) break;
                }
            }
        }
        if (best_len >= 3) {
            unsigned len_bits = length_bits(p);
            uint16_t token = static_cast<uint16_t>(((best_dist - 1) << len_bits) | (best_len - 3));
            out[flag_at] |= static_cast<uint8_t>(1u << item);
            out.resize(out.size() + 2);
            put_le16(out, out.size() - 2, token);
            for (size_t k = 0; k < best_len; ++k) insert(p + k);
            p += best_len;
        } else {
            out.push_back(chunk[p]);
            insert(p);
            ++p;
        }
        ++item;
    }
    return out;
}

}  // namespace lznt1_encoder_detail

inline std::vector<uint8_t> lznt1_compress(std::span<const uint8_t> data, int max_chain = 64) {
    std::vector<uint8_t> out;
    for (size_t at = 0; at < data.size(); at += 4096) {
        auto chunk = data.subspan(at, std::min<size_t>(4096, data.size() - at));
        std::vector<uint8_t> packed = lznt1_encoder_detail::compress_chunk(chunk, max_chain);
        size_t header_at = out.size();
        out.resize(out.size() + 2);
        if (packed.size() < chunk.size()) {
            // Bits 12..14 hold 3 in streams NTFS writes; the decoder ignores them.
            lznt1_encoder_detail::put_le16(out, header_at, static_cast<uint16_t>(0xB000 | (packed.size() - 1)));
            out.insert(out.end(), packed.begin(), packed.end());
        } else {
            lznt1_encoder_detail::put_le16(out, header_at, static_cast<uint16_t>(0x3000 | (chunk.size() - 1)));
            out.insert(out.end(), chunk.begin(), chunk.end());
        }
    }
    return out;
}

}  // namespace bcx::testing
