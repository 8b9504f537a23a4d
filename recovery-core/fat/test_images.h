// Small FAT and exFAT volumes built byte by byte in memory, for the tests of this directory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "disk/scan_source.h"
#include "fat/fat_geometry.h"
#include "tests/support/test_bytes.h"

namespace bcx::fat_testing {

using test_bytes::put16;
using test_bytes::put32;
using test_bytes::put64;

// Wraps the bytes in an in-memory device under a volume with id "test.img" and file system type
// "FAT", for exFAT images as well. The vector is taken by value, so the source() members below
// hand over a copy, and a source taken before later writes does not see them.
inline ScanSource source_over(std::vector<uint8_t> bytes) {
    VolumeInfo v;
    v.id = "test.img";
    v.fs_type = "FAT";
    return make_scan_source(v, std::make_shared<MemoryDevice>(std::move(bytes)));
}

// The boot sector fields a FAT volume is described by.
struct FatLayout {
    uint16_t bytes_per_sector = 512;
    uint8_t sectors_per_cluster = 1;
    uint16_t reserved_sectors = 1;
    uint8_t fat_count = 1;
    uint16_t root_entries = 16;  // 0 on FAT32
    uint32_t total_sectors = 0;  // written to the 16-bit field when it fits and fat32 is false
    uint32_t sectors_per_fat = 0;
    bool fat32_fields = false;  // sectors per FAT and total sectors in the 32-bit fields
    uint32_t root_cluster = 2;
};

// Builds a 512-byte sector in which every byte not set here stays zero. Each count goes to either
// its 16-bit field or its 32-bit field, never both. For example, with fat32_fields false and
// 70,000 total sectors, offset 19 stays 0 and 70,000 goes to offset 32, while sectors per FAT
// still goes to the 16-bit field at 22.
inline std::vector<uint8_t> fat_boot_sector(const FatLayout& l) {
    std::vector<uint8_t> b(512, 0);
    b[0] = 0xEB, b[1] = 0x3C, b[2] = 0x90;
    std::copy_n("MSWIN4.1", 8, b.begin() + 3);
    put16(b, 11, l.bytes_per_sector);
    b[13] = l.sectors_per_cluster;
    put16(b, 14, l.reserved_sectors);
    b[16] = l.fat_count;
    put16(b, 17, l.root_entries);
    if (!l.fat32_fields && l.total_sectors <= 0xFFFF)
        put16(b, 19, static_cast<uint16_t>(l.total_sectors));
    else
        put32(b, 32, l.total_sectors);
    if (!l.fat32_fields)
        put16(b, 22, static_cast<uint16_t>(l.sectors_per_fat));
    else
        put32(b, 36, l.sectors_per_fat);
    // Written on every layout, FAT12 and FAT16 included.
    put32(b, 44, l.root_cluster);
    b[510] = 0x55, b[511] = 0xAA;
    return b;
}

// A whole FAT volume in memory: boot sector, FAT, root region and data clusters.
class FatImage {
public:
    // The geometry is parsed from the lone 512-byte sector before the buffer grows, and the layout
    // must parse, since value() is taken without a check. The resize then zero-fills up to
    // total_sectors times bytes_per_sector, so every FAT entry reads zero and the root region is
    // empty until the writers below fill them.
    explicit FatImage(const FatLayout& layout) : m_layout(layout) {
        m_bytes = fat_boot_sector(layout);
        m_geometry = parse_fat_boot_sector_bytes(ByteReader(m_bytes)).value();
        m_bytes.resize(uint64_t{layout.total_sectors} * layout.bytes_per_sector, 0);
    }

    const FatGeometry& geometry() const { return m_geometry; }
    std::vector<uint8_t>& bytes() { return m_bytes; }
    ScanSource source() const { return source_over(m_bytes); }

    uint64_t fat_offset() const { return m_geometry.fat_offset(); }
    // n must be a cluster the geometry gives an offset for, because the optional is dereferenced
    // without a check.
    uint64_t cluster_offset(uint32_t n) const { return *m_geometry.cluster_offset(n); }

    // Writes one entry, at the offset entry_offset gives for the cluster, into the FAT that starts
    // at fat_offset(). The width follows the type the parsed geometry chose, and the value is cut
    // to 12 or 16 bits on the narrower types.
    void set_entry(uint32_t cluster, uint32_t value) {
        const uint64_t off = fat_offset() + m_geometry.entry_offset(cluster);
        switch (m_geometry.fat_type) {
            case FatType::Fat12: {
                // Two FAT12 entries share three bytes, so the 16-bit word at off holds this entry
                // plus one nibble of its neighbour, and the mask keeps that nibble. An odd cluster
                // sits in the top 12 bits, so word 0x1234 with value 0xABC becomes 0x0004 | 0xABC0
                // = 0xABC4. An even cluster sits in the low 12 bits, giving 0x1000 | 0xABC =
                // 0x1ABC.
                uint16_t cur = static_cast<uint16_t>(m_bytes[off] | (m_bytes[off + 1] << 8));
                if (cluster & 1)
                    cur = static_cast<uint16_t>((cur & 0x000F) | ((value & 0xFFF) << 4));
                else
                    cur = static_cast<uint16_t>((cur & 0xF000) | (value & 0xFFF));
                put16(m_bytes, off, cur);
                break;
            }
            case FatType::Fat16: put16(m_bytes, off, static_cast<uint16_t>(value)); break;
            case FatType::Fat32: put32(m_bytes, off, value); break;
        }
    }
    // Links the clusters in order and ends the chain.
    void chain(const std::vector<uint32_t>& clusters) {
        // The end marker 0x0FFFFFFF is cut by set_entry to 0xFFF on FAT12 and 0xFFFF on FAT16. For
        // {5, 6, 9}, entry 5 gets 6, entry 6 gets 9 and entry 9 gets the marker; an empty list
        // writes nothing.
        for (size_t i = 0; i < clusters.size(); ++i)
            set_entry(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0x0FFFFFFF);
    }
    // The range from offset to offset + data.size() must already lie inside the image, since copy
    // overwrites and never grows the buffer.
    void write(uint64_t offset, const std::vector<uint8_t>& data) {
        std::copy(data.begin(), data.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    void write_cluster(uint32_t n, const std::vector<uint8_t>& data) { write(cluster_offset(n), data); }
    void fill_cluster(uint32_t n, uint8_t value) {
        std::fill_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(cluster_offset(n)), m_geometry.cluster_size(), value);
    }
    // The FAT12/16 fixed root region.
    void write_root_region(const std::vector<uint8_t>& data) {
        // root_dir_sector is a sector number and is turned into a byte offset here.
        write(m_geometry.root_dir_sector * m_geometry.bytes_per_sector, data);
    }

private:
    FatLayout m_layout;
    FatGeometry m_geometry;
    std::vector<uint8_t> m_bytes;
};

// FAT16 with 512-byte clusters, 16 root entries and `clusters` data clusters (4,085 to 65,524).
inline FatLayout fat16_layout(uint32_t clusters) {
    FatLayout l;
    // The layout is one reserved sector, one FAT, one root sector (16 entries of 32 bytes) and
    // then the clusters. The FAT gets two bytes per cluster plus two entries, divided down to
    // sectors with one added: 5,000 clusters give 10,004 / 512 = 19, plus 1 = 20 sectors, and 1 +
    // 20 + 1 + 5,000 = 5,022 total sectors.
    l.sectors_per_fat = (clusters + 2) * 2 / 512 + 1;
    l.root_entries = 16;
    l.total_sectors = 1 + l.sectors_per_fat + 1 + clusters;
    // 65,524 clusters give 256 FAT sectors and 65,782 total sectors, which is past 0xFFFF, so both
    // counts move to the 32-bit fields.
    l.fat32_fields = l.total_sectors > 0xFFFF;
    return l;
}
// FAT12 with 512-byte clusters and a small root.
inline FatLayout fat12_layout(uint32_t clusters) {
    FatLayout l;
    // Uses one and a half bytes per entry: 100 clusters give 153 bytes, 153 / 512 = 0, plus 1 = 1
    // FAT sector, and 1 + 1 + 1 + 100 = 103 total sectors.
    l.sectors_per_fat = ((clusters + 2) * 3 / 2) / 512 + 1;
    l.root_entries = 16;
    l.total_sectors = 1 + l.sectors_per_fat + 1 + clusters;
    return l;
}
// FAT32 with 512-byte clusters; the root directory is cluster 2.
inline FatLayout fat32_layout(uint32_t clusters) {
    FatLayout l;
    l.reserved_sectors = 32;
    l.root_entries = 0;
    l.fat32_fields = true;
    // Uses four bytes per entry and has no fixed root region: 70,000 clusters give 280,008 / 512 =
    // 546, plus 1 = 547 FAT sectors, and 32 + 547 + 70,000 = 70,579 total sectors.
    l.sectors_per_fat = (clusters + 2) * 4 / 512 + 1;
    l.total_sectors = 32 + l.sectors_per_fat + clusters;
    return l;
}

// ---- FAT directory entries ----

// A 32-byte short entry; `name11` is the 8.3 name as stored (11 bytes, space padded).
inline std::vector<uint8_t> short_entry(std::string_view name11, uint8_t attributes, uint32_t cluster, uint32_t size) {
    std::vector<uint8_t> e(32, 0);
    // Name bytes past the eleventh are dropped and a shorter name is padded with spaces. The
    // cluster is split into its high half at offset 20 and its low half at 26, so 0x00012345
    // stores 0x0001 and 0x2345; times and dates stay zero.
    for (size_t i = 0; i < 11; ++i) e[i] = i < name11.size() ? static_cast<uint8_t>(name11[i]) : ' ';
    e[11] = attributes;
    put16(e, 20, static_cast<uint16_t>(cluster >> 16));
    put16(e, 26, static_cast<uint16_t>(cluster));
    put32(e, 28, size);
    return e;
}

inline uint8_t short_name_checksum(std::string_view name11) {
    uint8_t sum = 0;
    // Rotates the sum right by one bit and adds the next byte, modulo 256: after 'A' (0x41) the
    // sum is 0x41, and the next step starts from 0x80 + 0x20. This reads exactly 11 bytes without
    // padding, so name11 must hold at least 11.
    for (size_t i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<uint8_t>(name11[i]));
    return sum;
}

// The long-name fragments of `name`, in disk order (last fragment first).
inline std::vector<uint8_t> long_name_entries(const std::u16string& name, std::string_view name11) {
    // The byte offsets of the 13 UTF-16 slots, in three runs that skip bytes 11 to 13 and 26 to
    // 27; of those skipped bytes, only 11 and 13 are set below.
    static constexpr size_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    // Rounds up to whole fragments of 13 units: 20 units need 2, 13 units need 1, and an empty
    // name yields no bytes.
    const size_t count = (name.size() + 12) / 13;
    std::vector<uint8_t> out;
    for (size_t k = count; k-- > 0;) {
        std::vector<uint8_t> e(32, 0);
        // For a 20-unit name the first entry written has ordinal 0x42 and holds units 13 to 19,
        // and the second has ordinal 0x01 and holds units 0 to 12.
        e[0] = static_cast<uint8_t>((k + 1) | (k + 1 == count ? 0x40 : 0));
        e[11] = 0x0F;
        e[13] = short_name_checksum(name11);
        for (size_t i = 0; i < 13; ++i) {
            const size_t at = k * 13 + i;
            // One 0x0000 follows the last unit and 0xFFFF fills the rest. For 20 units, slot 7 of
            // the top fragment is 0x0000 and slots 8 to 12 are 0xFFFF, while a name that fills its
            // last fragment exactly gets neither.
            const uint16_t u = at < name.size() ? name[at] : (at == name.size() ? 0x0000 : 0xFFFF);
            put16(e, kOffsets[i], u);
        }
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// Marks a run of entries deleted, as deletion does: first byte 0xE5.
inline std::vector<uint8_t> deleted(std::vector<uint8_t> entries) {
    // Marks every whole 32-byte entry, long-name fragments included, and leaves a trailing piece
    // shorter than 32 bytes as it is.
    for (size_t off = 0; off + 32 <= entries.size(); off += 32) entries[off] = 0xE5;
    return entries;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A Recycle Bin "$I" file in the version 2 layout: version, size, deletion FILETIME, name length
// in UTF-16 units with its NUL, then the path.
inline std::vector<uint8_t> recycle_info_v2(const std::u16string& original_path, uint64_t size) {
    // A 10-unit path makes 28 + 22 = 50 bytes and stores 11 as its length; the final unit is never
    // written and stays zero from the fill.
    std::vector<uint8_t> b(28 + 2 * (original_path.size() + 1), 0);
    put64(b, 0, 2);
    put64(b, 8, size);
    // A fixed time, so every build yields the same bytes.
    put64(b, 16, 133000000000000000ull);
    put32(b, 24, static_cast<uint32_t>(original_path.size() + 1));
    for (size_t i = 0; i < original_path.size(); ++i) put16(b, 28 + 2 * i, original_path[i]);
    return b;
}

// ---- exFAT ----

struct ExFatLayout {
    // The shifts are powers of two: 2^9 gives 512-byte sectors, and 2^3 gives 8 sectors per
    // cluster.
    uint8_t sector_shift = 9;
    uint8_t cluster_shift = 3;  // 4 KiB clusters
    uint32_t fat_offset = 24;   // sectors
    uint32_t heap_offset = 32;  // sectors
    uint32_t cluster_count = 64;
    uint32_t root_cluster = 2;
};

inline std::vector<uint8_t> exfat_boot_sector(const ExFatLayout& l) {
    std::vector<uint8_t> b(512, 0);
    b[0] = 0xEB, b[1] = 0x76, b[2] = 0x90;
    std::copy_n("EXFAT   ", 8, b.begin() + 3);
    put32(b, 80, l.fat_offset);
    put32(b, 84, 1);
    put32(b, 88, l.heap_offset);
    put32(b, 92, l.cluster_count);
    put32(b, 96, l.root_cluster);
    b[108] = l.sector_shift;
    b[109] = l.cluster_shift;
    b[110] = 1;
    b[510] = 0x55, b[511] = 0xAA;
    return b;
}

class ExFatImage {
public:
    // Parses the lone sector first, then grows the buffer to end after the last heap cluster,
    // because set_entry places entries through the geometry. Entries 0 and 1 are filled before any
    // chain is written.
    explicit ExFatImage(const ExFatLayout& layout) {
        m_bytes = exfat_boot_sector(layout);
        m_geometry = parse_exfat_boot_sector_bytes(ByteReader(m_bytes)).value();
        m_bytes.resize(m_geometry.heap_byte_offset() + (uint64_t{layout.cluster_count}) * m_geometry.cluster_size, 0);
        set_entry(0, 0xFFFFFFF8);
        set_entry(1, 0xFFFFFFFF);
    }
    const ExFatGeometry& geometry() const { return m_geometry; }
    std::vector<uint8_t>& bytes() { return m_bytes; }
    ScanSource source() const { return source_over(m_bytes); }
    uint64_t cluster_offset(uint32_t n) const { return *m_geometry.cluster_offset(n); }
    // Each entry is four bytes wide, so cluster 5 lands 20 bytes past the start of the FAT.
    void set_entry(uint32_t cluster, uint32_t value) { put32(m_bytes, m_geometry.fat_byte_offset() + 4 * cluster, value); }
    // Links clusters like FatImage::chain but ends the chain with the 32-bit marker 0xFFFFFFFF.
    void chain(const std::vector<uint32_t>& clusters) {
        for (size_t i = 0; i < clusters.size(); ++i)
            set_entry(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0xFFFFFFFF);
    }
    void write(uint64_t offset, const std::vector<uint8_t>& data) {
        std::copy(data.begin(), data.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    void write_cluster(uint32_t n, const std::vector<uint8_t>& data) { write(cluster_offset(n), data); }

private:
    ExFatGeometry m_geometry;
    std::vector<uint8_t> m_bytes;
};

struct ExFatSet {
    std::u16string name;
    uint32_t first_cluster = 0;
    uint64_t data_length = 0;
    uint64_t valid_length = 0;  // defaults to data_length when 0
    bool directory = false;
    bool no_fat_chain = false;
    bool deleted = false;
};

// A file entry, a stream extension and as many file-name entries as the name needs.
inline std::vector<uint8_t> exfat_entry_set(const ExFatSet& s) {
    // Allows 15 units per name entry, rounded up: a 20-unit name needs 2, so the set is 4 entries
    // of 128 bytes and the count at byte 1 is 3.
    const size_t name_entries = (s.name.size() + 14) / 15;
    std::vector<uint8_t> out((2 + name_entries) * 32, 0);
    out[0] = 0x85;
    out[1] = static_cast<uint8_t>(1 + name_entries);
    out[4] = s.directory ? 0x10 : 0x20;
    out[32] = 0xC0;
    // Bit 0x01 is always set, and 0x02 is added for no_fat_chain.
    out[33] = static_cast<uint8_t>(0x01 | (s.no_fat_chain ? 0x02 : 0));
    // The name length fits in one byte.
    out[35] = static_cast<uint8_t>(s.name.size());
    // Stores the valid length at 40, the first cluster at 52 and the data length at 56; a zero
    // valid_length makes both lengths equal.
    put64(out, 40, s.valid_length ? s.valid_length : s.data_length);
    put32(out, 52, s.first_cluster);
    put64(out, 56, s.data_length);
    for (size_t k = 0; k < name_entries; ++k) {
        const size_t base = (2 + k) * 32;
        out[base] = 0xC1;
        for (size_t i = 0; i < 15 && k * 15 + i < s.name.size(); ++i) put16(out, base + 2 + 2 * i, s.name[k * 15 + i]);
    }
    // Clears the top bit of each entry's type byte, turning 0x85, 0xC0 and 0xC1 into 0x05, 0x40
    // and 0x41.
    if (s.deleted)
        for (size_t off = 0; off < out.size(); off += 32) out[off] &= 0x7F;
    return out;
}

}  // namespace bcx::fat_testing
