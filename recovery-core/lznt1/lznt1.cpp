#include "lznt1/lznt1.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "records/field_reader.h"

namespace bcx {
namespace {

constexpr uint64_t kInitialReserve = 1 << 20;
constexpr uint16_t kChunkSizeMask = 0x0FFF;
constexpr uint16_t kChunkCompressed = 0x8000;

// The decoded stream, addressed by position. Only positions below `limit` are stored: a chunk may
// claim far more output than the caller wants (the format's 4,096-byte cap is not enforced), and
// such bytes are only counted, which keeps the errors of later tokens exactly as they would be
// while memory stays bounded. Stored bytes past `m_length` are always zero, so padding is just a
// move of the length.
class DecodedStream {
public:
    explicit DecodedStream(uint64_t limit) : m_limit(limit) {
        m_bytes.reserve(static_cast<size_t>(std::min(limit, kInitialReserve)));
    }

    uint64_t length() const { return m_length; }

    void pad_to(uint64_t position) { m_length = std::max(m_length, position); }

    // Makes room for positions below `end` (cut at the limit) in one step, so the common chunk
    // runs without growing.
    void reserve_through(uint64_t end) {
        uint64_t want = std::min(end, m_limit);
        if (want <= m_bytes.size()) return;
        uint64_t grown = std::max<uint64_t>(want, std::min<uint64_t>(m_limit, m_bytes.size() * 2));
        m_bytes.resize(static_cast<size_t>(grown), 0);
    }

    void put(uint8_t b) {
        if (m_length < m_bytes.size()) {
            m_bytes[static_cast<size_t>(m_length)] = b;
        } else if (m_length < m_limit) {
            reserve_through(m_length + 1);
            m_bytes[static_cast<size_t>(m_length)] = b;
        }
        ++m_length;
    }

    void put_all(std::span<const uint8_t> data) {
        uint64_t stored_end = std::min(saturating_add(m_length, data.size()), m_limit);
        if (m_length < stored_end) {
            reserve_through(stored_end);
            std::memcpy(m_bytes.data() + m_length, data.data(), static_cast<size_t>(stored_end - m_length));
        }
        m_length = saturating_add(m_length, data.size());
    }

    // Repeats `count` bytes starting `distance` back (1 <= distance <= length). The source may
    // overlap what the copy produces; that is how runs are encoded.
    void copy_back(uint64_t distance, uint64_t count) {
        uint64_t end = m_length + count;  // count < 2^16 and lengths stay far below 2^63
        uint64_t stored_end = std::min(end, m_limit);
        if (m_length < stored_end) {
            reserve_through(stored_end);
            uint8_t* dst = m_bytes.data() + m_length;
            const uint8_t* src = dst - distance;
            size_t n = static_cast<size_t>(stored_end - m_length);
            if (distance >= n) {
                std::memcpy(dst, src, n);
            } else {
                for (size_t i = 0; i < n; ++i) dst[i] = src[i];
            }
        }
        m_length = end;
    }

    std::vector<uint8_t> finish() && {
        m_bytes.resize(static_cast<size_t>(std::min(m_length, m_limit)));
        return std::move(m_bytes);
    }

private:
    uint64_t m_limit;
    uint64_t m_length = 0;
    std::vector<uint8_t> m_bytes;
};

// Bits of a back-reference token that hold the length, for `produced` bytes of the chunk so far:
// 12 while at most 16 bytes are behind, one fewer each time that distance doubles.
unsigned length_bits_for(uint64_t produced) {
    uint64_t t = produced - 1;
    if (t < 16) return 12;
    unsigned offset_bits_taken = static_cast<unsigned>(std::bit_width(t)) - 4;
    // A chunk holds at most 4,096 data bytes, which cannot produce enough to take all 12 bits;
    // the clamp only keeps the shift defined.
    return 12 - std::min(offset_bits_taken, 12u);
}

CoreError lznt1_error(std::string_view text) { return CoreError::invalid_ntfs(std::string(text)); }

Result<void, CoreError> decode_compressed_chunk(std::span<const uint8_t> data, DecodedStream& out) {
    const uint64_t chunk_start = out.length();
    out.reserve_through(saturating_add(chunk_start, kLznt1ChunkBytes));
    const ByteReader chunk(data);
    const size_t n = data.size();
    size_t i = 0;
    while (i < n) {
        unsigned flags = data[i++];
        // Eight literals in a row are common in text; take them at once when they fit.
        if (flags == 0 && n - i >= 8) {
            out.put_all(data.subspan(i, 8));
            i += 8;
            continue;
        }
        for (int bit = 0; bit < 8 && i < n; ++bit, flags >>= 1) {
            if ((flags & 1) == 0) {
                out.put(data[i++]);
                continue;
            }
            const auto token_read = chunk.le16(i);
            if (!token_read.ok()) return err(lznt1_error(kLznt1TruncatedToken));
            const uint16_t token = *token_read;
            i += 2;
            uint64_t produced = out.length() - chunk_start;
            if (produced == 0) return err(lznt1_error(kLznt1BackRefAtChunkStart));
            unsigned shift = length_bits_for(produced);
            uint64_t distance = (uint64_t{token} >> shift) + 1;
            if (distance > produced) return err(lznt1_error(kLznt1BackRefTooFar));
            uint64_t count = (token & ((1u << shift) - 1)) + 3;
            out.copy_back(distance, count);
        }
    }
    return {};
}

}  // namespace

uint64_t lznt1_max_input_for(uint64_t expected) {
    uint64_t chunks = expected / kLznt1ChunkBytes + (expected % kLznt1ChunkBytes != 0) + 1;
    return saturating_mul(chunks, 2 + kLznt1ChunkBytes);
}

Result<std::vector<uint8_t>, CoreError> lznt1_decompress(std::span<const uint8_t> input, uint64_t expected) {
    if (expected == 0) return std::vector<uint8_t>{};
    DecodedStream out(expected);
    FieldReader in{ByteReader(input)};
    uint64_t chunk_index = 0;
    while (out.length() < expected) {
        const uint16_t header = in.next_le16("chunk header");
        if (!in.ok() || header == 0) break;
        out.pad_to(saturating_mul(chunk_index, kLznt1ChunkBytes));
        const size_t declared = static_cast<size_t>(header & kChunkSizeMask) + 1;
        // A chunk cut by the end of the input decodes what is there.
        const std::span<const uint8_t> data = in.next_bytes(std::min(declared, in.remaining()), "chunk data");
        if (header & kChunkCompressed) {
            BCX_TRY_VOID(decode_compressed_chunk(data, out));
        } else {
            out.put_all(data);
        }
        ++chunk_index;
    }
    return std::move(out).finish();
}

}  // namespace bcx
