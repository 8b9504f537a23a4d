/*
 * Walks FAT12, FAT16 and FAT32 directory trees for deleted entries. scan_fat_volume parses the
 * boot sector, sets up the root and hands a FatFormat to run_directory_walk. The root is a cluster
 * chain on FAT32 and a fixed region otherwise. The walk then calls back into FatFormat to read
 * each directory, scan its bytes, read Recycle Bin file heads and build recycle rows.
 * scan_fat_deleted_entries decodes 32-byte entries and joins long-name fragments to the short
 * entry that follows them. It also counts short entries against the walk's shared cap, queues
 * subfolders, and records results and live-file keys on the DirectoryWalk.
 */
#include "fat/fat_walk.h"

#include <algorithm>
#include <array>

#include "fat/fat_names.h"
#include "fat/fat_results.h"
#include "records/field_reader.h"
#include "records/row_marks.h"

namespace bcx {

using namespace fat_text;

namespace {

constexpr size_t kEntryBytes = 32;
constexpr uint8_t kEndOfDirectory = 0x00;
constexpr uint8_t kDeletedMarker = 0xE5;
constexpr uint8_t kLongNameAttributes = 0x0F;
constexpr uint8_t kVolumeLabel = 0x08;
constexpr uint8_t kDirectory = 0x10;
// Where the 13 UTF-16 units of a long-name fragment sit.
constexpr std::array<size_t, 13> kLongNameUnitOffsets = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

bool is_dot_name(const std::string& name) { return name == "." || name == ".."; }

// The long name spelt by the fragments in front of a short entry, when it is not blank.
// The first byte of a 32-byte entry (its ordinal, or the deleted marker).
uint8_t first_byte(const ByteReader& entry) { return FieldReader(entry).u8(0, "first byte"); }

// Reorders fragments in place, and stable_sort keeps disk order for equal ordinals. Each fragment
// is read up to its first 0x0000 terminator or 0xFFFF padding unit, and the next fragment carries
// on from there.
std::optional<std::string> long_name(std::vector<ByteReader>& fragments) {
    const bool any_deleted = std::any_of(fragments.begin(), fragments.end(),
                                         [](const ByteReader& f) { return first_byte(f) == kDeletedMarker; });
    // Deletion overwrites the ordinals, but fragments stand last-first on disk, so reversing them
    // restores the order; live fragments carry their ordinal in the low five bits.
    if (any_deleted) {
        std::reverse(fragments.begin(), fragments.end());
    } else if (fragments.size() >= 2) {
        std::stable_sort(fragments.begin(), fragments.end(), [](const ByteReader& a, const ByteReader& b) {
            return (first_byte(a) & 0x1F) < (first_byte(b) & 0x1F);
        });
    }
    std::vector<uint16_t> units;
    units.reserve(fragments.size() * kLongNameUnitOffsets.size());
    for (const ByteReader& fragment : fragments) {
        FieldReader f(fragment);
        for (size_t off : kLongNameUnitOffsets) {
            const uint16_t u = f.le16(off, "long name unit");
            if (!f.ok() || u == 0x0000 || u == 0xFFFF) break;
            units.push_back(u);
        }
    }
    std::u32string code_points;
    decode_utf16_lossy(units, code_points);
    return non_blank_name(code_points);
}

// The base is copied into a zeroed 8-byte array so its first byte can be replaced. Example: a
// deleted "INNER   TXT" becomes "_NNER.TXT". A blank extension drops the dot, so "." and ".." come
// out as they are.
std::string short_name(const ByteReader& entry) {
    FieldReader f(entry);
    const auto base_bytes = f.bytes(0, 8, "short name");
    const auto ext_bytes = f.bytes(8, 3, "short extension");
    std::array<uint8_t, 8> base{};
    std::copy(base_bytes.begin(), base_bytes.end(), base.begin());
    if (base[0] == kDeletedMarker) base[0] = '_';
    std::string name = trim_short_name_part(base);
    const std::string ext = trim_short_name_part(ext_bytes);
    if (!ext.empty()) {
        name += '.';
        name += ext;
    }
    return name;
}

// Holds references to the source and the geometry. Both must outlive the walk, which they do as
// locals of scan_fat_volume.
class FatFormat final : public DirectoryFormat {
public:
    FatFormat(const ScanSource& source, const FatGeometry& geometry) : m_source(source), m_geometry(geometry) {}

    std::string_view label() const override { return "FAT"; }

    Result<ClusterChain, CoreError> read_directory(const DirectoryWork& item, VisitedClusters& visited) override {
        // Chained reads follow the FAT from the start cluster and share the visited set, so loops
        // and repeats stop. The fixed root region is read in one piece.
        if (item.read_by_chain)
            return read_fat_cluster_chain(m_source, m_geometry, item.start_cluster, visited, kFatDirectoryBudget);
        ClusterChain region;
        // The fixed root holds at most 65,535 entries, so this length is bounded by the format.
        region.bytes.resize(static_cast<size_t>(std::min(item.region_length, kFatDirectoryBudget)));
        BCX_TRY_VOID(read_at(m_source, item.region_offset, region.bytes));
        return region;
    }

    std::vector<RecycleEntry> scan_entries(const DirectoryWork& item, bool in_recycle_bin,
                                           std::span<const uint8_t> bytes, DirectoryWalk& walk) override {
        return scan_fat_deleted_entries(m_geometry, item, in_recycle_bin, bytes, walk);
    }

    Result<std::vector<uint8_t>, CoreError> read_file_head(const RecycleEntry& entry) override {
        return read_fat_file_head(m_source, m_geometry, entry);
    }

    RecoverableFile recycle_record(const RestoredFile& file) override {
        return fat_recycle_result(m_geometry, file.name, file.original_path, file.start_cluster, file.size);
    }

    // The last two arguments are ignored. FAT subfolders are always read by chain from their start
    // cluster.
    DirectoryWork subdirectory(std::string path, std::optional<std::string> display_path, uint32_t start_cluster,
                               uint64_t, bool) override {
        DirectoryWork w;
        w.path = std::move(path);
        w.display_path = std::move(display_path);
        w.start_cluster = start_cluster;
        return w;
    }

private:
    const ScanSource& m_source;
    const FatGeometry& m_geometry;
};

}  // namespace

std::vector<RecycleEntry> scan_fat_deleted_entries(const FatGeometry& geometry, const DirectoryWork& directory,
                                                   bool in_recycle_bin, std::span<const uint8_t> bytes,
                                                   DirectoryWalk& walk) {
    std::vector<RecycleEntry> collected;
    std::vector<ByteReader> fragments;
    const ByteReader dir(bytes);
    // The loop ends on a short read past the buffer, on the entry cap, or on a 0x00 end marker.
    for (size_t off = 0;; off += kEntryBytes) {
        FieldReader f(dir);
        const ByteReader entry = f.sub(off, kEntryBytes, "directory entry");
        const uint8_t first = f.u8(off, "name");
        const uint8_t attributes = f.u8(off + 11, "attributes");
        const uint32_t cluster_high = f.le16(off + 20, "first cluster (high)");
        const uint32_t cluster_low = f.le16(off + 26, "first cluster (low)");
        const uint32_t modified = f.le32(off + 22, "modification time and date");
        const uint32_t size = f.le32(off + 28, "file size");
        if (!f.ok()) break;
        // The cap is checked before the end marker, and an end marker never counts as cut short.
        // So a walk that reaches its cap exactly at the end of a directory gives no warning.
        if (walk.entry_counter >= walk.entry_cap) {
            if (first != kEndOfDirectory) walk.entries_cut_short = true;
            break;
        }
        if (first == kEndOfDirectory) break;
        // Long-name fragments, live or deleted, are not counted against the cap. They wait for the
        // short entry that follows them.
        if (attributes == kLongNameAttributes) {
            fragments.push_back(entry);
            continue;
        }
        ++walk.entry_counter;

        std::optional<std::string> name;
        if (!fragments.empty()) name = long_name(fragments);
        // Fragments are cleared even when they gave no name, so stray fragments never attach to a
        // later entry.
        fragments.clear();
        if (!name) name = short_name(entry);

        const uint32_t start_cluster = (cluster_high << 16) | cluster_low;
        const bool is_label = (attributes & kVolumeLabel) != 0;
        const bool is_directory = (attributes & kDirectory) != 0;
        // The same key goes with live files and deleted files, so the walk can match a deleted
        // entry with a live one.
        const FileEntryKey key{start_cluster, size, modified};

        if (first != kDeletedMarker) {
            if (!is_label && !is_directory) walk.add_live_file(directory, key, *name);
            // Inside the Recycle Bin, live entries, folders included, go back to the caller for
            // $I/$R pairing instead of being reported or queued.
            if (in_recycle_bin && !is_label) {
                if (!is_dot_name(*name))
                    collected.push_back(RecycleEntry{*name, size, start_cluster, is_directory, false});
                continue;
            }
            if (is_directory) {
                // Clusters 0 and 1 address no data, and a ".." pointing at a FAT12/16 root holds
                // 0, so such folders are not queued.
                if (start_cluster >= 2 && !is_dot_name(*name)) {
                    DirectoryWork w;
                    w.path = join_child_path(directory.path, *name);
                    w.display_path = child_display_path(directory, *name);
                    w.start_cluster = start_cluster;
                    walk.queue.push_back(std::move(w));
                }
                continue;
            }
            // Live files are results only inside a folder restored from the Recycle Bin.
            if (directory.display_path && !is_label && start_cluster >= 2 && size != 0)
                walk.results.push_back(fat_recycle_result(geometry, *name, join_child_path(*directory.display_path, *name),
                                                          start_cluster, size));
            continue;
        }

        if (is_label) continue;
        std::string path = join_child_path(directory.path, *name);
        // A deleted folder is reported and also queued without a display_path, so its contents
        // keep their on-disk paths.
        if (is_directory) {
            walk.results.push_back(build_directory_result(kFatDirectoryIdPrefix, DiscoverySource::FatDirectory, path, start_cluster,
                                                          {std::string(kFatDeletedDirectoryNote)}));
            if (start_cluster >= 2) {
                DirectoryWork w;
                w.path = std::move(path);
                w.start_cluster = start_cluster;
                walk.queue.push_back(std::move(w));
            }
            continue;
        }
        if (start_cluster >= 2 && size != 0 && !is_recycle_bin_info_entry(directory.path, *name))
            walk.add_deleted_file(fat_deleted_file_result(geometry, std::move(*name), std::move(path), start_cluster, size),
                                  key);
    }
    return collected;
}

Result<FatPassOutput, CoreError> scan_fat_volume(const ScanSource& source, std::optional<uint64_t> entry_cap,
                                                 const StopFlag* stop) {
    BCX_TRY(const FatGeometry geometry, parse_fat_boot_sector(source));
    DirectoryWork root;
    root.path = "\\";
    // The FAT32 root is an ordinary cluster chain. The FAT12/16 root is a fixed run of sectors
    // whose offset and length come from the boot sector.
    if (geometry.fat_type == FatType::Fat32) {
        root.start_cluster = geometry.root_cluster;
    } else {
        root.read_by_chain = false;
        root.region_offset = saturating_mul(geometry.root_dir_sector, geometry.bytes_per_sector);
        root.region_length = saturating_mul(geometry.root_dir_sectors, geometry.bytes_per_sector);
    }
    FatFormat format(source, geometry);
    return run_directory_walk(format, std::move(root), entry_cap, stop);
}

}  // namespace bcx
