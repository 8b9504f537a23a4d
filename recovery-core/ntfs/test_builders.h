// Test-only builders of annotated NTFS bytes: boot sectors, FILE records with their attributes and
// update sequence protection, and small volumes held in memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "disk/byte_device.h"
#include "ntfs/boot_sector.h"
#include "disk/scan_source.h"
#include "tests/support/test_bytes.h"

namespace bcx::ntfs_test {

// A parsed boot sector of a 512 MiB volume with 4 KiB clusters and 1 KiB records.
inline NtfsBootSector boot_4k() {
    NtfsBootSector b;
    b.bytes_per_sector = 512;
    b.sectors_per_cluster = 8;
    b.total_sectors = 1 << 20;
    b.mft_lcn = 4;
    b.clusters_per_file_record = -10;
    return b;
}

using test_bytes::filetime_of_ms;
using test_bytes::put16;
using test_bytes::put32;
using test_bytes::put64;
using test_bytes::utf16le;

struct BootParams {
    uint16_t bytes_per_sector = 512;
    uint8_t sectors_per_cluster = 8;
    uint64_t total_sectors = 2048;
    uint64_t mft_lcn = 4;
    int8_t clusters_per_file_record = -10;  // 1024-byte records
};

inline std::vector<uint8_t> boot_sector_bytes(const BootParams& p) {
    std::vector<uint8_t> b(512, 0);
    b[0] = 0xEB, b[1] = 0x52, b[2] = 0x90;
    std::memcpy(&b[3], "NTFS    ", 8);                     // OEM id
    put16(b, 11, p.bytes_per_sector);                       // bytes per sector
    b[13] = p.sectors_per_cluster;                          // sectors per cluster
    put64(b, 40, p.total_sectors);                          // total sectors
    put64(b, 48, p.mft_lcn);                                // $MFT cluster
    put64(b, 56, 2);                                        // $MFTMirr cluster (not read)
    b[64] = static_cast<uint8_t>(p.clusters_per_file_record);  // clusters per file record
    b[68] = 1;                                              // clusters per index record (not read)
    b[510] = 0x55, b[511] = 0xAA;
    return b;
}

// One attribute, header and body, as it sits inside a record.
struct Attribute {
    std::vector<uint8_t> bytes;
};

inline Attribute resident_attribute(uint32_t type, std::u16string_view name, const std::vector<uint8_t>& value,
                                    uint16_t flags = 0) {
    const size_t name_off = 24;
    const size_t value_off = (name_off + 2 * name.size() + 7) & ~size_t{7};
    std::vector<uint8_t> b((value_off + value.size() + 7) & ~size_t{7}, 0);
    put32(b, 0, type);                                   // type
    put32(b, 4, static_cast<uint32_t>(b.size()));        // length
    b[8] = 0;                                            // resident
    b[9] = static_cast<uint8_t>(name.size());            // name length
    put16(b, 10, static_cast<uint16_t>(name_off));       // name offset
    put16(b, 12, flags);                                 // flags
    put32(b, 16, static_cast<uint32_t>(value.size()));   // value length
    put16(b, 20, static_cast<uint16_t>(value_off));      // value offset
    const auto n = utf16le(name);
    std::copy(n.begin(), n.end(), b.begin() + name_off);
    std::copy(value.begin(), value.end(), b.begin() + static_cast<std::ptrdiff_t>(value_off));
    return {b};
}

struct NonResident {
    uint32_t type = 0x80;
    std::u16string name;
    std::vector<uint8_t> pairs;  // mapping pairs, with their 0 terminator
    uint64_t starting_vcn = 0;
    uint64_t last_vcn = 0;
    uint64_t allocated_size = 0;
    uint64_t data_size = 0;
    uint16_t flags = 0;
    uint16_t compression_unit = 0;
};

inline Attribute non_resident_attribute(const NonResident& a) {
    const size_t name_off = 64;
    const size_t pairs_off = (name_off + 2 * a.name.size() + 7) & ~size_t{7};
    std::vector<uint8_t> b((pairs_off + a.pairs.size() + 7) & ~size_t{7}, 0);
    put32(b, 0, a.type);                                 // type
    put32(b, 4, static_cast<uint32_t>(b.size()));        // length
    b[8] = 1;                                            // non-resident
    b[9] = static_cast<uint8_t>(a.name.size());          // name length
    put16(b, 10, static_cast<uint16_t>(name_off));       // name offset
    put16(b, 12, a.flags);                               // flags
    put64(b, 16, a.starting_vcn);                        // starting VCN
    put64(b, 24, a.last_vcn);                            // last VCN
    put16(b, 32, static_cast<uint16_t>(pairs_off));      // mapping pairs offset
    put16(b, 34, a.compression_unit);                    // compression unit (log2 clusters)
    put64(b, 40, a.allocated_size);                      // allocated size
    put64(b, 48, a.data_size);                           // data size
    put64(b, 56, a.data_size);                           // initialized size
    const auto n = utf16le(a.name);
    std::copy(n.begin(), n.end(), b.begin() + name_off);
    std::copy(a.pairs.begin(), a.pairs.end(), b.begin() + static_cast<std::ptrdiff_t>(pairs_off));
    return {b};
}

inline std::vector<uint8_t> standard_information_value(uint64_t created, uint64_t modified, uint64_t changed,
                                                       uint64_t accessed) {
    std::vector<uint8_t> v(48, 0);
    put64(v, 0, created);
    put64(v, 8, modified);
    put64(v, 16, changed);
    put64(v, 24, accessed);
    return v;
}

struct FileName {
    std::u16string name;
    uint64_t parent = 5;
    uint16_t parent_seq = 5;
    uint8_t name_space = 1;
    uint64_t created = 0, modified = 0, changed = 0, accessed = 0;
    uint64_t allocated_size = 0;
    uint64_t data_size = 0;
    uint32_t flags = 0x20;
};

inline std::vector<uint8_t> file_name_value(const FileName& f) {
    std::vector<uint8_t> v(66 + 2 * f.name.size(), 0);
    put64(v, 0, f.parent | (uint64_t{f.parent_seq} << 48));  // parent reference
    put64(v, 8, f.created);
    put64(v, 16, f.modified);
    put64(v, 24, f.changed);
    put64(v, 32, f.accessed);
    put64(v, 40, f.allocated_size);
    put64(v, 48, f.data_size);
    put32(v, 56, f.flags);
    v[64] = static_cast<uint8_t>(f.name.size());  // name length
    v[65] = f.name_space;                         // namespace
    const auto n = utf16le(f.name);
    std::copy(n.begin(), n.end(), v.begin() + 66);
    return v;
}

struct ListItem {
    uint32_t type = 0x80;
    std::u16string name;
    uint64_t starting_vcn = 0;
    uint64_t record = 0;
    uint16_t sequence = 0;
};

inline std::vector<uint8_t> attribute_list_value(const std::vector<ListItem>& items) {
    std::vector<uint8_t> v;
    for (const auto& it : items) {
        std::vector<uint8_t> e((26 + 2 * it.name.size() + 7) & ~size_t{7}, 0);
        put32(e, 0, it.type);                                        // attribute type
        put16(e, 4, static_cast<uint16_t>(e.size()));                // entry length
        e[6] = static_cast<uint8_t>(it.name.size());                 // name length
        e[7] = 26;                                                   // name offset
        put64(e, 8, it.starting_vcn);                                // starting VCN
        put64(e, 16, it.record | (uint64_t{it.sequence} << 48));     // segment reference
        const auto n = utf16le(it.name);
        std::copy(n.begin(), n.end(), e.begin() + 26);
        v.insert(v.end(), e.begin(), e.end());
    }
    return v;
}

struct RecordParams {
    size_t size = 1024;
    uint16_t sequence = 1;
    uint16_t flags = 0x0001;  // in use
    uint16_t check_value = 0x0007;
    size_t stride = 512;
    uint32_t record_number = 0;
};

// A FILE record holding `attrs` in order, then the end marker, protected by the update sequence.
inline std::vector<uint8_t> file_record(const RecordParams& p, const std::vector<Attribute>& attrs) {
    std::vector<uint8_t> b(p.size, 0);
    const size_t strides = p.size / p.stride;
    const size_t usa_off = 0x30;
    const size_t first_attr = (usa_off + 2 * (strides + 1) + 7) & ~size_t{7};
    std::memcpy(b.data(), "FILE", 4);                              // magic
    put16(b, 4, static_cast<uint16_t>(usa_off));                   // update sequence array offset
    put16(b, 6, static_cast<uint16_t>(strides + 1));               // update sequence count
    put16(b, 16, p.sequence);                                      // sequence number
    put16(b, 18, 1);                                               // link count
    put16(b, 20, static_cast<uint16_t>(first_attr));               // first attribute offset
    put16(b, 22, p.flags);                                         // flags
    put32(b, 28, static_cast<uint32_t>(p.size));                   // allocated size
    put32(b, 44, p.record_number);                                 // record number
    size_t pos = first_attr;
    for (const auto& a : attrs) {
        std::copy(a.bytes.begin(), a.bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(pos));
        pos += a.bytes.size();
    }
    put32(b, pos, 0xFFFFFFFF);                                     // end marker
    put32(b, 24, static_cast<uint32_t>(pos + 8));                  // bytes in use
    put16(b, usa_off, p.check_value);
    for (size_t k = 1; k <= strides; ++k) {
        const size_t end = k * p.stride - 2;
        b[usa_off + 2 * k] = b[end];
        b[usa_off + 2 * k + 1] = b[end + 1];
        put16(b, end, p.check_value);
    }
    return b;
}

// A small volume in memory: 512-byte sectors, 1 KiB clusters (2 sectors), 1 KiB records (one per
// cluster), 256 KiB in all. The $MFT stream is laid out over `mft_extents` (LCN, clusters) in order.
struct TinyVolume {
    static constexpr uint64_t kCluster = 1024;
    static constexpr uint64_t kRecord = 1024;
    static constexpr uint64_t kClusters = 256;

    std::vector<std::pair<uint64_t, uint64_t>> mft_extents;
    std::vector<uint8_t> bytes;

    explicit TinyVolume(std::vector<std::pair<uint64_t, uint64_t>> extents)
        : mft_extents(std::move(extents)), bytes(kClusters * kCluster, 0) {
        BootParams p;
        p.bytes_per_sector = 512;
        p.sectors_per_cluster = 2;
        p.total_sectors = kClusters * 2;
        p.mft_lcn = mft_extents.front().first;
        p.clusters_per_file_record = -10;
        const auto boot = boot_sector_bytes(p);
        std::copy(boot.begin(), boot.end(), bytes.begin());
    }

    // The mapping pairs of the extents, with their terminator.
    std::vector<uint8_t> mft_pairs() const {
        std::vector<uint8_t> pairs;
        int64_t prev = 0;
        for (auto [lcn, clusters] : mft_extents) {
            const int64_t delta = static_cast<int64_t>(lcn) - prev;
            prev = static_cast<int64_t>(lcn);
            pairs.insert(pairs.end(), {0x21, static_cast<uint8_t>(clusters), static_cast<uint8_t>(delta),
                                       static_cast<uint8_t>(delta >> 8)});
        }
        pairs.push_back(0);
        return pairs;
    }
    uint64_t mft_clusters() const {
        uint64_t n = 0;
        for (auto e : mft_extents) n += e.second;
        return n;
    }

    // Volume offset of an MFT-virtual offset.
    uint64_t volume_offset(uint64_t virtual_offset) const {
        uint64_t vcn = virtual_offset / kCluster;
        for (auto [lcn, clusters] : mft_extents) {
            if (vcn < clusters) return (lcn + vcn) * kCluster + virtual_offset % kCluster;
            vcn -= clusters;
        }
        return UINT64_MAX;
    }
    void put_record(uint64_t number, const std::vector<uint8_t>& rec) {
        std::copy(rec.begin(), rec.end(), bytes.begin() + static_cast<std::ptrdiff_t>(volume_offset(number * kRecord)));
    }
    void put_bytes(uint64_t offset, const std::vector<uint8_t>& data) {
        std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    }
};

// One USN journal update record, version 2 or 3, padded to a multiple of 8 bytes.
struct UsnRecordParams {
    uint16_t major = 2;
    uint64_t record = 0;
    uint16_t sequence = 0;
    uint64_t parent = 5;
    uint64_t filetime = 0;
    uint32_t reason = 0;
    uint32_t attributes = 0x20;
    std::u16string name;
};

inline std::vector<uint8_t> usn_record(const UsnRecordParams& p) {
    const bool v3 = p.major == 3;
    const size_t name_off = v3 ? 76 : 60;
    const auto name = utf16le(p.name);
    std::vector<uint8_t> b((name_off + name.size() + 7) & ~size_t{7}, 0);
    put32(b, 0, static_cast<uint32_t>(b.size()));                // record length
    put16(b, 4, p.major);                                        // major version
    put64(b, 8, p.record | (uint64_t{p.sequence} << 48));        // file reference
    put64(b, v3 ? 24 : 16, p.parent | (uint64_t{1} << 48));      // parent reference
    put64(b, v3 ? 40 : 24, 0x1000);                              // USN (not read)
    put64(b, v3 ? 48 : 32, p.filetime);                          // time stamp
    put32(b, v3 ? 56 : 40, p.reason);                            // reason
    put32(b, v3 ? 68 : 52, p.attributes);                        // file attributes
    put16(b, v3 ? 72 : 56, static_cast<uint16_t>(name.size()));  // name length
    put16(b, v3 ? 74 : 58, static_cast<uint16_t>(name_off));     // name offset
    std::copy(name.begin(), name.end(), b.begin() + static_cast<std::ptrdiff_t>(name_off));
    return b;
}

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// A 4 KiB $LogFile page. "RCRD" pages carry an update sequence over 512-byte strides; `body` lands
// at `offset` before protection, so a FILE image there is found as it was written.
inline std::vector<uint8_t> log_page(const std::vector<std::pair<size_t, std::vector<uint8_t>>>& bodies,
                                     bool rcrd = true, uint16_t check_value = 0x0042) {
    std::vector<uint8_t> b(4096, 0);
    for (const auto& [offset, body] : bodies)
        for (size_t i = 0; i < body.size() && offset + i < b.size(); ++i) b[offset + i] = body[i];
    if (!rcrd) return b;
    std::memcpy(b.data(), "RCRD", 4);     // magic
    put16(b, 4, 0x28);                    // update sequence array offset
    put16(b, 6, 9);                       // update sequence count: 8 strides
    put16(b, 0x28, check_value);
    for (size_t k = 1; k <= 8; ++k) {
        const size_t end = k * 512 - 2;
        b[0x28 + 2 * k] = b[end];
        b[0x28 + 2 * k + 1] = b[end + 1];
        put16(b, end, check_value);
    }
    return b;
}

// A source over bytes held in memory.
inline ScanSource memory_source(std::vector<uint8_t> bytes) {
    VolumeInfo v;
    v.id = "memory";
    v.fs_type = "NTFS";
    return make_scan_source(v, std::make_shared<MemoryDevice>(std::move(bytes)));
}

}  // namespace bcx::ntfs_test
