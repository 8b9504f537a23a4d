/*
 * Builds complete dynamic or differencing VHD files and VHDX files in memory from a description of
 * the virtual content. Every structure goes at the fixed offsets the header declares, so a test
 * can damage a single field. Each builder sizes the file for its allocation table, appends blocks
 * one after another while filling table entries, then writes the headers. It finishes through the
 * matching refresh function, which a test calls again after editing a field. tagged_content
 * supplies content whose bytes are non-zero outside the requested zero ranges, so the default
 * presence rules allocate exactly the blocks that hold data.
 */
#include "images/test_images.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "tests/support/test_bytes.h"

namespace bcx::testing {

namespace {

// Rounds v up to a multiple of unit, which must be non-zero; round_up(1000, 512) is 1024.
uint64_t round_up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// The put_ helpers copy over existing bytes and never grow the vector, so the caller must already
// have sized b to hold off plus the data.
void put_bytes(std::vector<uint8_t>& b, size_t off, const std::vector<uint8_t>& v) {
    std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
}
void put_text(std::vector<uint8_t>& b, size_t off, const std::string& s) {
    std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
}
void put_guid(std::vector<uint8_t>& b, size_t off, const Guid& g) {
    std::copy(g.begin(), g.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
}
// Packs the first four characters big-endian, putting the first character in the top byte; s must
// hold at least four characters.
uint32_t four_cc(const std::string& s) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

constexpr uint64_t kMiB = 1024 * 1024;

}  // namespace

void put_be32(std::vector<uint8_t>& b, size_t off, uint32_t v) { test_bytes::put_be(b, off, v, 4); }
void put_be64(std::vector<uint8_t>& b, size_t off, uint64_t v) { test_bytes::put_be(b, off, v, 8); }
void put_le16(std::vector<uint8_t>& b, size_t off, uint16_t v) { test_bytes::put16(b, off, v); }
void put_le32(std::vector<uint8_t>& b, size_t off, uint32_t v) { test_bytes::put32(b, off, v); }
void put_le64(std::vector<uint8_t>& b, size_t off, uint64_t v) { test_bytes::put64(b, off, v); }

// Widens each byte to one UTF-16 unit with a zero high byte, so only ASCII input gives the
// intended text. No terminator is added.
std::vector<uint8_t> utf16_bytes(const std::string& ascii, bool big_endian) {
    std::vector<uint8_t> out;
    for (char c : ascii) {
        const auto u = static_cast<uint8_t>(c);
        if (big_endian) out.insert(out.end(), {0, u});
        else out.insert(out.end(), {u, 0});
    }
    return out;
}

std::vector<uint8_t> tagged_content(uint64_t size, const std::string& tag,
                                    std::vector<std::pair<uint64_t, uint64_t>> zero_ranges) {
    std::vector<uint8_t> out(size);
    // OR-ing in 1 keeps every byte non-zero, so only zero_ranges can make a block all zero.
    for (uint64_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i * 131 + (i >> 9) * 7) ^ 0x5A) | 1;
    for (uint64_t s = 0; s * 512 < size; ++s) {
        char label[64];
        const int n = std::snprintf(label, sizeof label, "%s sector %llu", tag.c_str(), static_cast<unsigned long long>(s));
        std::memcpy(out.data() + s * 512, label, static_cast<size_t>(std::min<int>(n, 64)));
    }
    // Zero ranges are applied last, over both the pattern and the labels; each (offset, length)
    // pair must lie within size.
    for (auto [off, len] : zero_ranges) std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(off), len, 0);
    return out;
}

std::vector<uint8_t> build_vhd(const VhdBuild& b) {
    const uint64_t size = b.content.size();
    const uint64_t bs = b.block_size;
    const uint64_t blocks = (size + bs - 1) / bs;
    const uint64_t sectors_per_block = bs / 512;
    // With the default 64 KiB block, 128 sectors need 16 bitmap bytes, which are padded to one
    // 512-byte sector.
    const uint64_t bitmap_bytes = round_up((sectors_per_block + 7) / 8, 512);
    // Sectors at or past the content size are never present. Without a present callback, every
    // sector of a block counts as present when any byte of that block is non-zero, so whole blocks
    // are either allocated or not.
    auto present = [&](uint64_t sector) {
        if (sector * 512 >= size) return false;
        if (b.present) return b.present(sector);
        const uint64_t block = sector * 512 / bs;
        const auto first = b.content.begin() + static_cast<std::ptrdiff_t>(block * bs);
        const auto last = b.content.begin() + static_cast<std::ptrdiff_t>(std::min(size, (block + 1) * bs));
        return std::any_of(first, last, [](uint8_t v) { return v != 0; });
    };

    // The file starts as the footer copy, the sparse header and the BAT, padded to whole sectors.
    // Everything appended later is also a multiple of 512 bytes, which keeps file.size() / 512 an
    // exact sector number for BAT entries.
    std::vector<uint8_t> file(kTestVhdBatOffset + round_up(blocks * 4, 512), 0);
    std::vector<std::tuple<uint32_t, uint64_t, uint32_t>> locator_entries;  // code, offset, length
    // Locator paths are stored as little-endian UTF-16 after the BAT, each padded to 512 bytes.
    // Their (code, offset, length) triples go into the header later.
    for (const auto& [code, path] : b.locators) {
        auto data = utf16_bytes(path, false);
        const uint64_t at = file.size();
        file.resize(at + round_up(data.size(), 512), 0);
        put_bytes(file, at, data);
        locator_entries.emplace_back(four_cc(code), at, static_cast<uint32_t>(data.size()));
    }
    for (uint64_t block = 0; block < blocks; ++block) {
        std::vector<bool> held(sectors_per_block);
        bool any = false;
        for (uint64_t s = 0; s < sectors_per_block; ++s) any |= (held[s] = present(block * sectors_per_block + s));
        // An allocated block's entry is the sector where its bitmap begins. An unallocated block
        // gets 0xFFFFFFFF and takes no space in the file.
        put_be32(file, kTestVhdBatOffset + block * 4, any ? static_cast<uint32_t>(file.size() / 512) : 0xFFFFFFFF);
        if (!any) continue;
        const uint64_t at = file.size();
        file.resize(at + bitmap_bytes + bs, 0);
        for (uint64_t s = 0; s < sectors_per_block; ++s) {
            uint8_t* dst = file.data() + at + bitmap_bytes + s * 512;
            const uint64_t src = (block * sectors_per_block + s) * 512;
            if (held[s]) {
                // The bitmap is most-significant-bit first: sector 0 of a block is bit 0x80 of the
                // first byte, and sector 9 is bit 0x40 of the second.
                file[at + s / 8] |= static_cast<uint8_t>(0x80 >> (s % 8));
                if (src < size) std::memcpy(dst, b.content.data() + src, std::min<uint64_t>(512, size - src));
            } else {
                // Sectors the file does not hold get 0xEE filler, so a reader that wrongly ignores
                // the bitmap returns visibly wrong data.
                std::memset(dst, 0xEE, 512);
            }
        }
    }

    // The same 512-byte footer goes at offset 0 and at the end of the file; its data offset field
    // points to the sparse header at 512.
    std::vector<uint8_t> footer(512, 0);
    put_text(footer, 0, "conectix");
    put_be32(footer, 8, 2);            // features
    put_be32(footer, 12, 0x00010000);  // format version
    put_be64(footer, 16, kTestVhdHeaderOffset);
    put_text(footer, 28, "bcxt");
    put_be32(footer, 36, four_cc("Wi2k"));
    put_be64(footer, 40, size);  // original size
    put_be64(footer, 48, size);  // current size
    // The disk type is 4 when differencing and 3 otherwise.
    put_be32(footer, 60, b.differencing ? 4 : 3);
    put_guid(footer, 68, b.unique_id);
    put_bytes(file, 0, footer);
    file.insert(file.end(), footer.begin(), footer.end());

    std::vector<uint8_t> header(1024, 0);
    put_text(header, 0, "cxsparse");
    put_be64(header, 8, ~uint64_t{0});
    put_be64(header, 16, kTestVhdBatOffset);
    put_be32(header, 24, 0x00010000);
    put_be32(header, 28, static_cast<uint32_t>(blocks));
    put_be32(header, 32, b.block_size);
    put_guid(header, 40, b.parent_unique_id);
    // Capping the name at 255 characters keeps its 510 bytes inside the field from byte 64 up to
    // the locator entries at 576.
    auto name = utf16_bytes(b.parent_name.substr(0, 255), true);
    put_bytes(header, 64, name);
    // At most eight 24-byte entries are written from offset 576. Each holds the code, the padded
    // space, the data length and the file offset. Any further locators are still appended to the
    // file but are not referenced.
    for (size_t i = 0; i < locator_entries.size() && i < 8; ++i) {
        const auto [code, at, len] = locator_entries[i];
        put_be32(header, 576 + 24 * i, code);
        put_be32(header, 576 + 24 * i + 4, static_cast<uint32_t>(round_up(len, 512)));
        put_be32(header, 576 + 24 * i + 8, len);
        put_be64(header, 576 + 24 * i + 16, at);
    }
    put_bytes(file, kTestVhdHeaderOffset, header);
    // Checksums are computed last because they cover every field written above.
    refresh_vhd_checksums(file);
    return file;
}

void refresh_vhd_checksums(std::vector<uint8_t>& file) {
    // The footer checksum sits at byte 64 of both copies: the one at offset 0 and the last 512
    // bytes of the file. The sparse header's checksum sits at byte 36.
    for (size_t at : {size_t{0}, file.size() - 512}) {
        put_be32(file, at + 64, 0);
        put_be32(file, at + 64, vhd_checksum(std::span(file).subspan(at, 512), 64));
    }
    put_be32(file, kTestVhdHeaderOffset + 36, 0);
    put_be32(file, kTestVhdHeaderOffset + 36, vhd_checksum(std::span(file).subspan(kTestVhdHeaderOffset, 1024), 36));
}

std::vector<uint8_t> build_vhdx(const VhdxBuild& b) {
    const uint64_t size = b.content.size();
    const uint64_t bs = b.block_size;
    const uint64_t lss = b.logical_sector;
    // chunk_ratio is the number of data blocks that share one sector-bitmap block: with 512-byte
    // sectors and 1 MiB blocks it is 2^23 * 512 / 2^20 = 4096.
    const uint64_t chunk_ratio = (uint64_t{1} << 23) * lss / bs;
    const uint64_t data_blocks = (size + bs - 1) / bs;
    const uint64_t bitmap_blocks = (data_blocks + chunk_ratio - 1) / chunk_ratio;
    // The BAT places one bitmap entry after every chunk_ratio data entries. A differencing file
    // gets every chunk in full, bitmap entry included. Otherwise trailing bitmap entries are left
    // out: 4097 data blocks at ratio 4096 need 4097 + 1 = 4098 entries.
    const uint64_t entries = b.differencing  ? bitmap_blocks * (chunk_ratio + 1)
                             : data_blocks == 0 ? 0
                                                : data_blocks + (data_blocks - 1) / chunk_ratio;
    // The BAT takes at least one MiB, and always a whole number of them, so the first appended
    // block starts MiB-aligned.
    const uint64_t bat_length = round_up(std::max<uint64_t>(entries * 8, 1), kMiB);
    std::vector<uint8_t> file(kTestVhdxBatOffset + bat_length, 0);

    put_text(file, 0, "vhdxfile");
    put_bytes(file, 8, utf16_bytes("bcx test", false));

    std::map<uint64_t, uint64_t> bitmap_at;  // chunk -> file offset of its bitmap block
    for (uint64_t block = 0; block < data_blocks; ++block) {
        // Data block k sits at BAT index k + k / chunk_ratio, which skips the bitmap entries;
        // block 4096 at ratio 4096 lands at index 4097.
        const uint64_t bat_index = block + block / chunk_ratio;
        const uint64_t first_sector = block * bs / lss;
        // Only sectors inside the content are counted, so the last block may have fewer than bs /
        // lss sectors.
        const uint64_t sectors = (std::min(size, (block + 1) * bs) - block * bs + lss - 1) / lss;
        uint64_t held = 0;
        bool nonzero = false;
        for (uint64_t s = 0; s < sectors; ++s) {
            // held stays 0 for non-differencing files.
            if (b.differencing && b.present && b.present(first_sector + s)) ++held;
        }
        for (uint64_t i = block * bs; i < std::min(size, (block + 1) * bs) && !nonzero; ++i) nonzero = b.content[i] != 0;

        uint64_t state;
        // Differencing: no held sectors gives 0, all held gives 6 and some held gives 7, the
        // states the header calls NOT_PRESENT, FULLY_PRESENT and PARTIALLY_PRESENT.
        // Non-differencing: any non-zero byte gives 6, otherwise zero_block_state.
        if (b.differencing) state = held == 0 ? 0 : held == sectors ? 6 : 7;
        else state = nonzero ? 6 : b.zero_block_state;
        // Any state other than 6 or 7 stores only the state and takes no space in the file.
        if (state != 6 && state != 7) {
            put_le64(file, kTestVhdxBatOffset + bat_index * 8, state);
            continue;
        }
        const uint64_t at = file.size();
        file.resize(at + bs, 0);
        for (uint64_t s = 0; s < sectors; ++s) {
            const uint64_t src = (first_sector + s) * lss;
            const bool keep = state == 6 || b.present(first_sector + s);
            if (keep) std::memcpy(file.data() + at + s * lss, b.content.data() + src, std::min(lss, size - src));
            else std::memset(file.data() + at + s * lss, 0xEE, lss);
        }
        // The entry keeps the state in its low bits and the file offset, counted in MiB, from bit
        // 20. Offsets therefore stay exact only while every appended block is a whole number of
        // MiB.
        put_le64(file, kTestVhdxBatOffset + bat_index * 8, state | (at / kMiB) << 20);
        if (state == 7) {
            const uint64_t chunk = block / chunk_ratio;
            // Each chunk's one-MiB bitmap block is created on the chunk's first partially present
            // block. Its BAT entry, the one following the chunk's data entries, is marked 6.
            if (!bitmap_at.count(chunk)) {
                bitmap_at[chunk] = file.size();
                file.resize(file.size() + kMiB, 0);
                put_le64(file, kTestVhdxBatOffset + (chunk * (chunk_ratio + 1) + chunk_ratio) * 8,
                         6 | (bitmap_at[chunk] / kMiB) << 20);
            }
            // Bits are least-significant first and count sectors from the chunk's first block:
            // block 2 of a chunk with 2048 sectors per block starts at bit 4096.
            const uint64_t base_bit = (block % chunk_ratio) * (bs / lss);
            for (uint64_t s = 0; s < sectors; ++s)
                if (b.present(first_sector + s))
                    file[bitmap_at[chunk] + (base_bit + s) / 8] |= static_cast<uint8_t>(1 << ((base_bit + s) % 8));
        }
    }

    for (int i = 0; i < 2; ++i) {
        const size_t h = kTestVhdxHeaderOffsets[i];
        put_text(file, h, "head");
        // The two headers get sequence numbers 1 and 2, so the one at 128 KiB is the newer.
        put_le64(file, h + 8, static_cast<uint64_t>(i + 1));  // sequence number
        put_guid(file, h + 32, b.data_write_guid);
        put_guid(file, h + 48, b.log_guid);
        put_le16(file, h + 66, 1);  // version
        put_le32(file, h + 68, kMiB);
        put_le64(file, h + 72, kMiB);

        const size_t r = kTestVhdxRegionTableOffsets[i];
        // The table holds two 32-byte entries from byte 16, each with a GUID, file offset, length
        // and a flags word of 1. The first describes the BAT and the second the metadata region.
        put_text(file, r, "regi");
        put_le32(file, r + 8, 2);
        put_guid(file, r + 16, guid_constant("2DC27766-F623-4200-9D64-115E9BFD4A08"));
        put_le64(file, r + 32, kTestVhdxBatOffset);
        put_le32(file, r + 40, static_cast<uint32_t>(bat_length));
        put_le32(file, r + 44, 1);
        put_guid(file, r + 48, guid_constant("8B7CA206-4790-4B9A-B8FE-575F050F886E"));
        put_le64(file, r + 64, kTestVhdxMetadataOffset);
        put_le32(file, r + 72, kMiB);
        put_le32(file, r + 76, 1);
    }

    // Metadata items, 64 KiB into the region.
    struct Item {
        const char* guid;
        std::vector<uint8_t> data;
        uint32_t flags;
    };
    std::vector<Item> items;
    std::vector<uint8_t> params(8, 0);
    put_le32(params, 0, b.block_size);
    // The second word of the file parameters is 2 for a differencing file and 0 otherwise.
    put_le32(params, 4, b.differencing ? 2 : 0);
    items.push_back({"CAA16737-FA36-4D43-B3B6-33F0AA44E76B", params, 4});
    std::vector<uint8_t> vsize(8, 0);
    put_le64(vsize, 0, size);
    items.push_back({"2FA54224-CD1B-4876-B211-5DBED83BF4B8", vsize, 6});
    std::vector<uint8_t> lsize(4, 0);
    put_le32(lsize, 0, b.logical_sector);
    items.push_back({"8141BF1D-A96F-4709-BA47-F233A8FAAB5F", lsize, 6});
    std::vector<uint8_t> psize(4, 0);
    put_le32(psize, 0, 4096);
    items.push_back({"CDA348C7-445D-4471-9CC9-E9885251C556", psize, 6});
    items.push_back({"BECA12AB-B2E6-4523-93EF-C309E000C746", std::vector<uint8_t>(16, 0x42), 6});
    if (b.differencing) {
        const auto& kv = b.parent_locator;
        // The locator item is a 20-byte head with the pair count at byte 18, then one 12-byte
        // entry per pair, then the key and value text. Each entry holds the key and value offsets,
        // measured from the item start, and their byte lengths.
        std::vector<uint8_t> loc(20 + 12 * kv.size(), 0);
        put_guid(loc, 0, guid_constant("B04AEFB7-D19E-4A81-B789-25B8E9445913"));
        put_le16(loc, 18, static_cast<uint16_t>(kv.size()));
        for (size_t i = 0; i < kv.size(); ++i) {
            auto key = utf16_bytes(kv[i].first, false), value = utf16_bytes(kv[i].second, false);
            // Each offset is loc.size() taken just before the string is appended, which is where
            // that string will begin.
            put_le32(loc, 20 + 12 * i, static_cast<uint32_t>(loc.size()));
            loc.insert(loc.end(), key.begin(), key.end());
            put_le32(loc, 20 + 12 * i + 4, static_cast<uint32_t>(loc.size()));
            loc.insert(loc.end(), value.begin(), value.end());
            put_le16(loc, 20 + 12 * i + 8, static_cast<uint16_t>(key.size()));
            put_le16(loc, 20 + 12 * i + 10, static_cast<uint16_t>(value.size()));
        }
        items.push_back({"A8D35F2D-B30B-454D-ABF7-D3D84834AB0C", loc, 4});
    }
    put_text(file, kTestVhdxMetadataOffset, "metadata");
    put_le16(file, kTestVhdxMetadataOffset + 10, static_cast<uint16_t>(items.size()));
    // Items start 64 KiB into the region, each padded to 8 bytes. The table entries from byte 32
    // hold a GUID, the offset within the region, the length and the flags.
    uint32_t item_at = 64 * 1024;
    for (size_t i = 0; i < items.size(); ++i) {
        const size_t e = kTestVhdxMetadataOffset + 32 + 32 * i;
        put_guid(file, e, guid_constant(items[i].guid));
        put_le32(file, e + 16, item_at);
        put_le32(file, e + 20, static_cast<uint32_t>(items[i].data.size()));
        put_le32(file, e + 24, items[i].flags);
        put_bytes(file, kTestVhdxMetadataOffset + item_at, items[i].data);
        item_at += static_cast<uint32_t>(round_up(items[i].data.size(), 8));
    }
    refresh_vhdx_checksums(file);
    return file;
}

void refresh_vhdx_checksums(std::vector<uint8_t>& file) {
    for (size_t h : kTestVhdxHeaderOffsets) {
        // The CRC covers the whole 4 KiB header with its own field counted as zero, so the field
        // is cleared before the computation. Each region table is handled the same way over 64
        // KiB.
        put_le32(file, h + 4, 0);
        put_le32(file, h + 4, crc32c(std::span(file).subspan(h, 4096)));
    }
    for (size_t r : kTestVhdxRegionTableOffsets) {
        put_le32(file, r + 4, 0);
        put_le32(file, r + 4, crc32c(std::span(file).subspan(r, 64 * 1024)));
    }
}

}  // namespace bcx::testing
