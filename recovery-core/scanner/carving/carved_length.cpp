#include "scanner/carving/carved_length.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "ntfs/byte_search.h"
#include "scanner/carving/damaged_reads.h"
#include "records/byte_reader.h"
#include "records/field_reader.h"

namespace bcx {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGifReadLimit = 64 * kMiB;
constexpr uint64_t kGifCacheWindow = 65'536;
constexpr uint64_t kZipStreamLimit = 2'147'483'648;  // 2 GiB
constexpr uint64_t kSevenZipMaxLength = 1'099'511'627'776;  // 1 TiB
constexpr uint64_t kId3AudioAllowance = 16 * kMiB;
constexpr uint32_t kMp4MaxBoxes = 4096;
constexpr uint8_t kZipEndSignature[] = {0x50, 0x4B, 0x05, 0x06};
constexpr uint64_t kZipEndFixedBytes = 22;
constexpr uint64_t kFileBytesPiece = 256 * 1024;
// The JPEG walk reads as far as the JPEG footer search may.
constexpr uint64_t kJpegReach = 64 * kMiB;
// At most this many frame headers per MP3 walk, besides its bound in bytes (16 MiB of the smallest
// Layer III frames, 24 bytes each, stay below it).
constexpr uint64_t kMp3MaxFrames = 1u << 20;
constexpr uint64_t kId3v1Bytes = 128;

// Top-level box types of the ISO base media file format that a carved file may hold.
bool is_known_mp4_box(std::span<const uint8_t> type) {
    static constexpr std::array<std::string_view, 19> kTypes = {
        "free", "ftyp", "junk", "mdat", "meta", "mfra", "moof", "moov", "pdin", "pnot",
        "prft", "sidx", "skip", "ssix", "styp", "trak", "udta", "uuid", "wide"};
    const std::string_view t(reinterpret_cast<const char*>(type.data()), type.size());
    return std::find(kTypes.begin(), kTypes.end(), t) != kTypes.end();
}

std::optional<uint64_t> mp4_carved_length(const ScanSource& source, uint64_t file_start, uint64_t limit,
                                          const StopFlag* stop) {
    if (limit < 8) return std::nullopt;
    uint64_t position = 0;
    std::optional<uint64_t> last_end;
    for (uint32_t count = 0; count < kMp4MaxBoxes; ++count) {
        if (stop_requested(stop)) return std::nullopt;
        std::array<uint8_t, 8> header{};
        uint64_t at = 0;
        if (!checked_add(file_start, position, at) || !read_at(source, at, header).ok()) break;
        FieldReader box{ByteReader(header)};
        uint64_t size = box.be32(0, "box size");
        const auto type = box.bytes(4, 4, "box type");
        if (!box.ok() || !is_known_mp4_box(type)) break;
        if (size == 1) {
            std::array<uint8_t, 8> large{};
            uint64_t large_at = 0;
            if (!checked_add(at, 8, large_at) || !read_at(source, large_at, large).ok()) break;
            FieldReader wide{ByteReader(large)};
            size = wide.be64(0, "large box size");
            if (!wide.ok() || size < 16) break;
        } else if (size == 0) {
            return limit;  // the box runs to the end of the file
        } else if (size < 8) {
            break;
        }
        uint64_t end = 0;
        if (!checked_add(position, size, end)) return std::nullopt;
        if (saturating_add(end, 8) > limit || count + 1 == kMp4MaxBoxes) return end;
        last_end = end;
        position = end;
    }
    return last_end;
}

// Position steps of the GIF walk; false on overflow.
bool advance(uint64_t& position, uint64_t by) { return checked_add(position, by, position); }

std::optional<uint64_t> gif_block_walk(const ScanSource& source, uint64_t file_start, uint64_t limit,
                                       const StopFlag* stop) {
    CarveReadCache cache(source, file_start, std::min(limit, kGifReadLimit), stop);
    std::array<uint8_t, 13> screen{};
    if (!cache.cached_volume_read(0, screen)) return std::nullopt;
    uint64_t position = 13;
    if (screen[10] & 0x80) position += 3ull << ((screen[10] & 7) + 1);  // global colour table
    // Every block moves the position forward and every read stays below the cache's limit, so the
    // walk ends within the limit's bytes.
    auto sub_blocks = [&]() -> bool {
        for (;;) {
            std::array<uint8_t, 1> size{};
            if (!cache.cached_volume_read(position, size) || !advance(position, 1)) return false;
            if (size[0] == 0) return true;
            if (!advance(position, size[0])) return false;
        }
    };
    for (;;) {
        std::array<uint8_t, 1> block{};
        if (!cache.cached_volume_read(position, block)) return std::nullopt;
        switch (block[0]) {
            case 0x21:  // extension: label byte, then sub-blocks
                if (!advance(position, 2) || !sub_blocks()) return std::nullopt;
                break;
            case 0x2C: {  // image descriptor, optional local colour table, LZW code size, sub-blocks
                std::array<uint8_t, 9> descriptor{};
                uint64_t at = 0;
                if (!checked_add(position, 1, at) || !cache.cached_volume_read(at, descriptor)) return std::nullopt;
                if (!advance(position, 10)) return std::nullopt;
                if ((descriptor[8] & 0x80) && !advance(position, 3ull << ((descriptor[8] & 7) + 1)))
                    return std::nullopt;
                if (!advance(position, 1) || !sub_blocks()) return std::nullopt;
                break;
            }
            case 0x3B: {  // trailer
                uint64_t end = 0;
                if (!checked_add(position, 1, end)) return std::nullopt;
                return end;
            }
            default:
                return std::nullopt;
        }
    }
}

std::optional<uint64_t> gif_carved_length(const ScanSource& source, uint64_t file_start,
                                          std::span<const uint8_t> data, uint64_t limit, const StopFlag* stop) {
    if (auto walked = gif_block_walk(source, file_start, limit, stop)) return walked;
    if (data.size() < 6) return std::nullopt;
    static constexpr uint8_t kBlockEnd[] = {0x00, 0x3B};
    if (auto j = find_subslice(data.subspan(6), kBlockEnd)) return 6 + *j + 2;
    return std::nullopt;
}

CarvedExtent found_extent(uint64_t length) {
    CarvedExtent out;
    out.length = out.claimed = length;
    return out;
}

CarvedExtent zip_stream_extent(const ScanSource& source, uint64_t file_start, uint64_t limit, const StopFlag* stop) {
    CarvedExtent out;
    if (limit < kZipEndFixedBytes) return out;
    const uint64_t bound = std::min(limit, kZipStreamLimit);
    std::vector<uint8_t> window;
    uint64_t window_start = 0;  // relative to the file start
    for (uint64_t q = 0; q < bound;) {
        const uint64_t piece = std::min(kCarvePieceBytes, bound - q);
        const size_t old = window.size();
        window.resize(old + piece);
        uint64_t at = 0;
        if (!checked_add(file_start, q, at)) return out;
        // A record in the bytes before damage is found; one past it cannot be told.
        const ReadUntilDamage got = read_until_damage(source, at, std::span<uint8_t>(window).subspan(old), stop);
        window.resize(old + got.readable);
        if (auto e = zip_end_in_buffer(window)) return found_extent(window_start + *e);
        if (got.stopped()) return out;  // what the stop left unread is not known to be unreadable
        if (got.error) {
            out.unreadable_at = q + got.readable;
            return out;
        }
        if (window.size() > kZipTailWindowBytes) {
            const size_t drop = window.size() - kZipTailWindowBytes;
            window.erase(window.begin(), window.begin() + static_cast<ptrdiff_t>(drop));
            window_start += drop;
        }
        q += piece;
    }
    return out;
}

CarvedExtent zip_extent(const ScanSource& source, uint64_t file_start, std::span<const uint8_t> in_memory,
                        uint64_t limit, ZipEndIndex* zip_index, const StopFlag* stop) {
    // The bytes in memory first: the index would read them again from the volume, and an archive's
    // own end record is usually there.
    if (auto e = zip_end_in_buffer(in_memory)) return found_extent(*e);
    if (zip_index)
        if (auto known = zip_index->length_for(file_start, in_memory.size(), limit))
            return *known ? found_extent(**known) : CarvedExtent{};
    return zip_stream_extent(source, file_start, limit, stop);
}

std::optional<uint64_t> footer_rule(std::span<const uint8_t> data, const FileSignature& row) {
    if (!row.has_footer()) return std::nullopt;
    const uint64_t e = row.magic_offset + row.magic.size();
    if (data.size() < e) return std::nullopt;
    if (auto i = find_subslice(data.subspan(e), row.footer)) return e + *i + row.footer.size();
    return std::nullopt;
}

// The length of an ID3v2 tag with its header (and its footer, when the flags say there is one).
std::optional<uint64_t> id3_tag_bytes(std::span<const uint8_t> data) {
    FieldReader f{ByteReader(data)};
    const uint8_t flags = f.u8(5, "ID3 flags");
    const auto size = f.bytes(6, 4, "ID3 tag size");
    if (!f.ok() || !f.reader().matches(0, "ID3")) return std::nullopt;
    uint64_t tag_size = 0;
    for (uint8_t b : size) tag_size = (tag_size << 7) | (b & 0x7F);
    return tag_size + 10 + ((flags & 0x10) ? 10 : 0);
}

// An MP3 is as long as its frame chain when the chain ends inside the limit (with an ID3v1 tag
// right after it); a chain that runs on past what may be read keeps the row's own length.
CarvedExtent mp3_extent(const ScanSource& source, uint64_t file_start, std::span<const uint8_t> in_memory,
                        uint64_t limit, const StopFlag* stop) {
    CarvedExtent out;
    out.length = id3_carved_length(in_memory);
    uint64_t audio_start = 0;
    uint64_t max_end = kId3AudioAllowance;
    if (out.length) {
        audio_start = *id3_tag_bytes(in_memory);
        max_end = *out.length;
    }
    FileBytes bytes(source, file_start, in_memory, limit, stop);
    const Mp3Chain chain = walk_mp3_frames(bytes, audio_start, std::min(max_end, limit));
    if (chain.reach == audio_start) return out;  // not one frame: the tag shows nothing of its own
    out.claimed = chain.reach;
    if (!chain.ended || chain.frames == 0) return out;
    uint64_t end = chain.end;
    const auto tag = bytes.at(end, kId3v1Bytes);
    if (!tag.empty() && ByteReader(tag).matches(0, "TAG")) end += kId3v1Bytes;
    out.length = end;
    out.claimed = end;
    return out;
}

// Marker segments that are a marker alone, without a length.
bool is_standalone_marker(uint8_t m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD7); }

// Moves `position` from the start of entropy-coded data to the FF of the marker that ends it.
JpegWalk::End skip_entropy_coded(FileBytes& bytes, uint64_t& position) {
    for (;;) {
        const auto run = bytes.at(position, 1);
        if (run.empty()) return JpegWalk::End::RanPast;
        const void* ff = std::memchr(run.data(), 0xFF, run.size());
        if (!ff) {
            position += run.size();
            continue;
        }
        position += static_cast<uint64_t>(static_cast<const uint8_t*>(ff) - run.data());
        const auto pair = bytes.at(position, 2);
        if (pair.empty()) return JpegWalk::End::RanPast;
        const uint8_t next = pair[1];
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
            position += 2;  // a stuffed FF or a restart marker stays inside the scan
        } else if (next == 0xFF) {
            position += 1;  // fill byte
        } else {
            return JpegWalk::End::Found;  // a marker: the walk goes on from it
        }
    }
}

// The rules of the formats that no walk below answers for.
std::optional<uint64_t> carved_length_by_rule(const ScanSource& source, uint64_t file_start,
                                              std::span<const uint8_t> data, const FileSignature& row, uint64_t limit,
                                              const StopFlag* stop);

}  // namespace

bool CarveReadCache::cached_volume_read(uint64_t offset, std::span<uint8_t> out) {
    uint64_t end = 0;
    if (!checked_add(offset, out.size(), end) || end > m_limit) return false;
    const bool inside = offset >= m_window_offset && end <= m_window_offset + m_window.size();
    if (!inside) {
        if (m_unreadable_at && end > *m_unreadable_at) return false;
        uint64_t length = std::max<uint64_t>(std::min(m_limit - offset, kGifCacheWindow), out.size());
        if (m_unreadable_at) length = std::min(length, *m_unreadable_at - offset);
        std::vector<uint8_t> fresh(length);
        uint64_t at = 0;
        if (!checked_add(m_file_start, offset, at)) return false;
        const ReadUntilDamage got = read_until_damage(m_source, at, fresh, m_stop);
        if (got.damaged()) m_unreadable_at = offset + got.readable;
        if (got.readable < out.size()) return false;
        fresh.resize(got.readable);
        m_window = std::move(fresh);
        m_window_offset = offset;
    }
    if (!out.empty()) std::memcpy(out.data(), m_window.data() + (offset - m_window_offset), out.size());
    return true;
}

std::span<const uint8_t> FileBytes::at(uint64_t offset, size_t need) {
    uint64_t end = 0;
    if (!checked_add(offset, need, end) || end > m_limit) return {};
    if (end <= m_memory.size()) return m_memory.subspan(offset);
    if (offset >= m_piece_offset && end <= m_piece_offset + m_piece.size())
        return std::span<const uint8_t>(m_piece).subspan(offset - m_piece_offset);
    if (m_unreadable_at && end > *m_unreadable_at) return {};
    uint64_t length = std::max<uint64_t>(std::min(m_limit - offset, kFileBytesPiece), need);
    if (m_unreadable_at) length = std::min(length, *m_unreadable_at - offset);
    uint64_t at = 0;
    if (!checked_add(m_file_start, offset, at)) return {};
    m_piece.resize(length);
    // A read that fails is cut short at the first sector it cannot read, so the walk meets the
    // damage once rather than once for every byte before it.
    const ReadUntilDamage got = read_until_damage(m_source, at, m_piece, m_stop);
    if (got.damaged()) m_unreadable_at = offset + got.readable;
    m_piece.resize(got.readable);
    m_piece_offset = offset;
    if (got.readable < need) return {};
    return m_piece;
}

Mp3Chain walk_mp3_frames(FileBytes& bytes, uint64_t from, uint64_t max_end) {
    Mp3Chain chain{from, 0, false, from};
    uint8_t version_and_layer = 0;
    while (chain.frames < kMp3MaxFrames) {
        const auto header = bytes.at(chain.end, 4);
        if (header.empty()) return chain;
        const Mp3FrameHeader frame = is_mp3_frame_header(header.first(4));
        // The protection bit may differ between frames; version and layer may not.
        if (!frame.valid || (chain.frames > 0 && ((header[1] ^ version_and_layer) & 0xFE) != 0)) {
            chain.ended = true;
            return chain;
        }
        if (chain.frames == 0) version_and_layer = header[1];
        uint64_t next = 0;
        if (!checked_add(chain.end, frame.frame_length, next) || next > max_end || next > bytes.limit()) {
            chain.reach = std::min(next, bytes.limit());
            return chain;
        }
        chain.end = next;
        chain.reach = next;
        ++chain.frames;
    }
    return chain;
}

uint64_t with_pdf_line_end(FileBytes& bytes, uint64_t length) {
    const auto one = bytes.at(length, 1);
    if (one.empty()) return length;
    if (one[0] == '\n') return length + 1;
    if (one[0] != '\r') return length;
    const auto two = bytes.at(length, 2);
    return length + (!two.empty() && two[1] == '\n' ? 2 : 1);
}

// Segments after SOI are skipped by their lengths, the entropy-coded data after each SOS is
// searched for the marker that ends it, and the EOI after a scan ends the file. A thumbnail's
// FF D9 inside an APP1 segment is therefore never taken for the end.
JpegWalk walk_jpeg_markers(FileBytes& bytes) {
    uint64_t position = 2;
    bool scanned = false;
    // Every step moves at least one byte and no byte at or past the limit is read.
    for (;;) {
        const auto marker = bytes.at(position, 2);
        if (marker.empty()) return {JpegWalk::End::RanPast, 0};
        if (marker[0] != 0xFF) return {};
        const uint8_t m = marker[1];
        if (m == 0xFF) {
            position += 1;
            continue;
        }
        if (m == 0xD9) {
            if (!scanned) return {};
            return {JpegWalk::End::Found, position + 2};
        }
        if (m == 0x00 || m == 0xD8) return {};
        if (is_standalone_marker(m)) {
            position += 2;
            continue;
        }
        const auto length_bytes = bytes.at(position + 2, 2);
        if (length_bytes.empty()) return {JpegWalk::End::RanPast, 0};
        const uint16_t length = static_cast<uint16_t>((length_bytes[0] << 8) | length_bytes[1]);
        if (length < 2) return {};
        position += 2 + length;
        if (m == 0xDA) {
            scanned = true;
            if (skip_entropy_coded(bytes, position) == JpegWalk::End::RanPast) return {JpegWalk::End::RanPast, 0};
        }
    }
}

std::optional<uint64_t> zip_end_in_buffer(std::span<const uint8_t> buf) {
    const size_t n = buf.size();
    if (n < 8) return std::nullopt;
    const ByteReader r(buf);
    for (size_t from = 4; from + 4 <= n;) {
        const auto hit = find_subslice(buf.subspan(from), kZipEndSignature);
        if (!hit) return std::nullopt;
        const size_t d = from + *hit;
        FieldReader f(r);
        f.bytes(d, kZipEndFixedBytes, "end of central directory");
        const uint16_t comment = f.le16(d + 20, "comment length");
        if (f.ok()) {
            const uint64_t end = d + kZipEndFixedBytes + comment;
            if (end <= n) return end;
        }
        from = d + 4;
    }
    return std::nullopt;
}

std::optional<uint64_t> seven_zip_carved_length(std::span<const uint8_t> data) {
    FieldReader f{ByteReader(data)};
    const uint64_t next_header_offset = f.le64(12, "next header offset");
    const uint64_t next_header_size = f.le64(20, "next header size");
    if (data.size() < 28 || !f.ok()) return std::nullopt;
    uint64_t length = 0;
    if (!checked_add(32, next_header_offset, length) || !checked_add(length, next_header_size, length))
        return std::nullopt;
    if (length > kSevenZipMaxLength) return std::nullopt;
    return length;
}

std::optional<uint64_t> id3_carved_length(std::span<const uint8_t> data) {
    FieldReader f{ByteReader(data)};
    const auto size = f.bytes(6, 4, "ID3 tag size");
    if (!f.ok() || !f.reader().matches(0, "ID3")) return std::nullopt;
    uint64_t tag_size = 0;
    for (uint8_t b : size) tag_size = (tag_size << 7) | (b & 0x7F);
    return tag_size + 10 + kId3AudioAllowance;
}

std::optional<uint64_t> find_footer(const ScanSource& source, uint64_t start, uint64_t limit,
                                    std::span<const uint8_t> pattern, const StopFlag* stop) {
    const uint64_t k = pattern.size();
    if (k == 0 || k - 1 >= limit) return std::nullopt;
    std::vector<uint8_t> window;
    for (uint64_t position = 0; position < limit;) {
        const uint64_t n = std::min(limit - position, kCarvePieceBytes);
        const size_t before = window.size();
        window.resize(before + n);
        uint64_t at = 0;
        if (!checked_add(start, position, at)) return std::nullopt;
        // A footer before damage is found; the search ends at the damage.
        const ReadUntilDamage got = read_until_damage(source, at, std::span<uint8_t>(window).subspan(before), stop);
        window.resize(before + got.readable);
        if (auto i = find_subslice(window, pattern)) return position - before + *i;
        if (got.error) return std::nullopt;
        if (window.size() > k - 1)  // keep what may start a pattern that ends in the next read
            window.erase(window.begin(), window.end() - static_cast<ptrdiff_t>(k - 1));
        position += n;
    }
    return std::nullopt;
}

std::optional<uint64_t> carved_length(const ScanSource& source, uint64_t file_start, std::span<const uint8_t> data,
                                      const FileSignature& row, uint64_t limit) {
    return carved_length(source, file_start, data, row, limit, nullptr);
}

std::optional<uint64_t> carved_length(const ScanSource& source, uint64_t file_start, std::span<const uint8_t> data,
                                      const FileSignature& row, uint64_t limit, ZipEndIndex* zip_index) {
    return carved_extent(source, file_start, data, row, limit, zip_index).length;
}

CarvedExtent carved_extent(const ScanSource& source, uint64_t file_start, std::span<const uint8_t> data,
                           const FileSignature& row, uint64_t limit, ZipEndIndex* zip_index, const StopFlag* stop) {
    const std::string_view ext = row.extension;
    const uint64_t avail = std::min<uint64_t>(data.size(), limit);
    if (ext == "mp3") return mp3_extent(source, file_start, data.first(avail), limit, stop);
    if (ext == "jpg") {
        FileBytes bytes(source, file_start, data, std::min(limit, kJpegReach), stop);
        const JpegWalk walk = walk_jpeg_markers(bytes);
        if (walk.end == JpegWalk::End::Found) return found_extent(walk.length);
        if (walk.end == JpegWalk::End::RanPast) return {std::nullopt, 0, true, std::nullopt};
    }
    if (ext == "zip") return zip_extent(source, file_start, data.first(avail), limit, zip_index, stop);
    CarvedExtent out;
    out.length = carved_length_by_rule(source, file_start, data, row, limit, stop);
    if (out.length && ext == "pdf") {
        FileBytes bytes(source, file_start, data, limit, stop);
        out.length = with_pdf_line_end(bytes, *out.length);
    }
    if (out.length) out.claimed = *out.length;
    return out;
}

namespace {

std::optional<uint64_t> carved_length_by_rule(const ScanSource& source, uint64_t file_start,
                                              std::span<const uint8_t> data, const FileSignature& row, uint64_t limit,
                                              const StopFlag* stop) {
    const uint64_t avail = std::min<uint64_t>(data.size(), limit);
    const auto in_memory = data.first(avail);
    const ByteReader r(in_memory);
    const std::string_view ext = row.extension;
    if (ext == "7z") {
        return seven_zip_carved_length(in_memory);
    }
    if (ext == "webp" || ext == "avi") {
        FieldReader f(r);
        const uint32_t chunk_size = f.le32(4, "RIFF chunk size");
        if (!f.ok()) return std::nullopt;
        return static_cast<uint64_t>(chunk_size) + 8;  // and its header
    }
    if (ext == "bmp") {
        FieldReader f(r);
        const uint32_t file_size = f.le32(2, "BMP file size");
        if (!f.ok()) return std::nullopt;
        return static_cast<uint64_t>(file_size);
    }
    if (ext == "sqlite") {
        FieldReader f(r);
        const uint32_t page_size_field = f.be16(16, "page size");
        const uint32_t page_count = f.be32(28, "page count");
        if (avail < 32 || !f.ok() || page_count == 0) return std::nullopt;
        const uint64_t page_size = page_size_field == 1 ? 65'536 : page_size_field;
        return page_size * page_count;
    }
    if (ext == "mp4") return mp4_carved_length(source, file_start, limit, stop);
    if (ext == "gif") return gif_carved_length(source, file_start, in_memory, limit, stop);
    return footer_rule(in_memory, row);
}

}  // namespace

bool ZipEndIndex::scan_to(uint64_t to) {
    to = std::min(to, m_run_end);
    while (m_scanned_to < to) {
        if (m_broken || stop_requested(m_stop)) return false;
        const uint64_t piece = std::min(kCarvePieceBytes, m_run_end - m_scanned_to);
        // One buffer for the whole run, never zeroed: the read overwrites it, and a fresh 4 MiB
        // zeroed each piece cost as much as the search.
        if (!m_piece) m_piece.reset(new uint8_t[kZipEndFixedBytes - 1 + kCarvePieceBytes]);
        const std::span<uint8_t> buf(m_piece.get(), m_carry.size() + piece);
        std::copy(m_carry.begin(), m_carry.end(), buf.begin());
        if (!read_at(m_source, m_scanned_to, buf.subspan(m_carry.size())).ok()) {
            m_broken = true;
            return false;
        }
        m_bytes_read += piece;
        const uint64_t buf_start = m_scanned_to - m_carry.size();
        const ByteReader r(buf);
        // A record is taken once its fixed 22 bytes are in; one that starts in the last 21 bytes is
        // found again with the next piece, from the carried bytes.
        for (size_t from = 0; from + kZipEndFixedBytes <= buf.size();) {
            const auto hit = find_subslice(std::span<const uint8_t>(buf).subspan(from), kZipEndSignature);
            if (!hit) break;
            const size_t d = from + *hit;
            FieldReader f(r);
            f.bytes(d, kZipEndFixedBytes, "end of central directory");
            const uint16_t comment = f.le16(d + 20, "comment length");
            if (!f.ok()) break;
            const uint64_t offset = buf_start + d;
            m_records.push_back({offset, offset + kZipEndFixedBytes + comment});
            from = d + 4;
        }
        const size_t keep = std::min<size_t>(buf.size(), kZipEndFixedBytes - 1);
        m_carry.assign(buf.end() - static_cast<ptrdiff_t>(keep), buf.end());
        m_scanned_to += piece;
    }
    return true;
}

std::optional<uint64_t> ZipEndIndex::first_complete(uint64_t lo, uint64_t hi) const {
    auto it = std::lower_bound(m_records.begin(), m_records.end(), lo,
                               [](const EndRecord& rec, uint64_t v) { return rec.offset < v; });
    for (; it != m_records.end() && it->offset + kZipEndFixedBytes <= hi; ++it)
        if (it->end <= hi) return it->end;
    return std::nullopt;
}

std::optional<std::optional<uint64_t>> ZipEndIndex::length_for(uint64_t file_start, uint64_t in_memory,
                                                               uint64_t limit) {
    uint64_t run_end = 0;
    if (file_start < m_from || !checked_add(file_start, limit, run_end) || run_end > m_run_end) return std::nullopt;
    const uint64_t s = file_start;
    // The bytes in memory, searched from index 4.
    if (in_memory >= 8) {
        if (!scan_to(s + in_memory)) return std::nullopt;
        if (auto end = first_complete(s + 4, s + in_memory)) return std::optional<uint64_t>(*end - s);
    }
    if (limit < kZipEndFixedBytes) return std::optional<uint64_t>();
    // The stream: windows that grow by one piece, searched from index 4, cut to their last 67,584
    // bytes after a piece that found nothing.
    const uint64_t bound = std::min(limit, kZipStreamLimit);
    uint64_t window_start = s;
    for (uint64_t q = 0; q < bound;) {
        const uint64_t piece = std::min(kCarvePieceBytes, bound - q);
        const uint64_t window_end = s + q + piece;
        if (!scan_to(window_end)) return std::nullopt;
        if (auto end = first_complete(window_start + 4, window_end)) return std::optional<uint64_t>(*end - s);
        if (window_end - window_start > kZipTailWindowBytes) window_start = window_end - kZipTailWindowBytes;
        q += piece;
    }
    return std::optional<uint64_t>();
}

}  // namespace bcx
