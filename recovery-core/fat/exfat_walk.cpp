/*
 * Decodes an exFAT volume's directories into rows for deleted files and deleted folders, and
 * queues every folder so the walk reaches the whole tree. scan_exfat_volume parses the boot
 * sector, seeds a root work item and passes ExFatFormat to run_directory_walk. That walk calls
 * read_directory to fetch each queued directory's clusters and scan_entries to decode them.
 * scan_exfat_deleted_entries steps through the 32-byte entries and uses read_entry_set to merge
 * each file entry with its secondaries into one EntrySet. All state is shared through the
 * DirectoryWalk: its counter and cap, results, queue, and live and deleted file records.
 */
#include "fat/exfat_walk.h"

#include <algorithm>

#include "fat/fat_names.h"
#include "fat/fat_results.h"
#include "records/field_reader.h"
#include "records/row_marks.h"

namespace bcx {

using namespace fat_text;

namespace {

// Entry i of a directory starts at byte i * 32, and a trailing partial entry is never read.
constexpr size_t kEntryBytes = 32;
// A type byte of zero ends the scan of the directory, even if bytes follow it.
constexpr uint8_t kEndOfDirectory = 0x00;
// The in-use and deleted file types differ only in kInUseBit. They are the only types that start
// an entry set and count against the cap.
constexpr uint8_t kFileInUse = 0x85;
constexpr uint8_t kFileDeleted = 0x05;
// Secondary types with the in-use bit masked off, so a deleted set reads like a live one.
constexpr uint8_t kInUseBit = 0x80;
// Compared only after kInUseBit is cleared, so 0xC0 and 0x40 both match.
constexpr uint8_t kStreamExtension = 0x40;
constexpr uint8_t kFileName = 0x41;
// A bit in the stream entry's flags byte: the clusters are consecutive and the FAT is not
// consulted.
constexpr uint8_t kNoFatChain = 0x02;
// A bit in the attributes field at offset 4 of the file entry.
constexpr uint8_t kDirectoryAttribute = 0x10;
// A name entry holds 15 UTF-16 units at offsets 2 through 31.
constexpr size_t kNameUnitsPerEntry = 15;

// Holds the fields merged from one file entry and its secondaries. If the primary cannot be read,
// the defaults remain: the name stays empty and the start cluster is 0, so the caller skips the
// set.
struct EntrySet {
    bool deleted = false;
    bool is_directory = false;
    uint32_t modified = 0;  // LastModifiedTimestamp
    std::string name;
    uint32_t start_cluster = 0;
    uint64_t size = 0;
    // Kept separately because size holds the larger of the two lengths.
    uint64_t valid_length = 0;
    bool contiguous = false;
};

// Reads up to 15 units of one name entry and stops at the first 0x0000, 0xFFFF or failed read. It
// decodes the leading units lossily and appends them to name. A stop ends only this entry, so a
// later name entry still appends its units.
void append_name_units(const ByteReader& entry, std::u32string& name) {
    std::array<uint16_t, kNameUnitsPerEntry> units{};
    size_t count = 0;
    FieldReader f(entry);
    for (size_t i = 0; i < kNameUnitsPerEntry; ++i) {
        const uint16_t u = f.le16(2 + 2 * i, "name unit");
        if (!f.ok() || u == 0x0000 || u == 0xFFFF) break;
        units[count++] = u;
    }
    decode_utf16_lossy(std::span<const uint16_t>(units.data(), count), name);
}

// Reads the secondaries [first, last] of a set whose primary is `primary`.
EntrySet read_entry_set(const ByteReader& dir, size_t primary, size_t last) {
    EntrySet set;
    FieldReader f(dir);
    const uint8_t file_type = f.u8(primary * kEntryBytes, "entry type");
    const uint8_t attributes = f.u8(primary * kEntryBytes + 4, "file attributes");
    const uint32_t modified = f.le32(primary * kEntryBytes + 12, "last modified timestamp");
    // Returns a default set, which has an empty name and start cluster 0, so the caller skips it.
    if (!f.ok()) return set;
    set.modified = modified;
    set.deleted = file_type == kFileDeleted;
    set.is_directory = (attributes & kDirectoryAttribute) != 0;
    std::u32string name;
    for (size_t i = primary + 1; i <= last; ++i) {
        // Uses a fresh reader for each secondary, so its ok() reflects only this entry.
        FieldReader s(dir);
        const ByteReader entry = s.sub(i * kEntryBytes, kEntryBytes, "secondary entry");
        const uint8_t type = s.u8(i * kEntryBytes, "entry type") & static_cast<uint8_t>(~kInUseBit);
        if (!s.ok()) break;
        if (type == kFileName) {
            append_name_units(entry, name);
        } else if (type == kStreamExtension) {
            FieldReader x(entry);
            const uint8_t flags = x.u8(1, "stream flags");
            const uint32_t start_cluster = x.le32(20, "first cluster");
            const uint64_t valid_length = x.le64(8, "valid data length");
            const uint64_t data_length = x.le64(24, "data length");
            if (!x.ok()) break;
            set.contiguous = (flags & kNoFatChain) != 0;
            set.start_cluster = start_cluster;
            // The larger length becomes the size. With a valid length of 5000 and a data length of
            // 100, the size is 5000.
            set.size = std::max(valid_length, data_length);
            set.valid_length = valid_length;
        }
    }
    for (char32_t c : name) append_utf8(set.name, c);
    return set;
}

// Adapts the exFAT reading and decoding functions to the generic directory walk. It holds
// references, so the source and geometry must outlive it.
class ExFatFormat final : public DirectoryFormat {
public:
    ExFatFormat(const ScanSource& source, const ExFatGeometry& geometry) : m_source(source), m_geometry(geometry) {}

    std::string_view label() const override { return "exFAT"; }

    // A NoFatChain folder is read as consecutive clusters covering its size, so a stale FAT entry
    // is never followed. Any other folder follows its FAT chain. Both paths share the visited set
    // and kExFatDirectoryBudget.
    Result<ClusterChain, CoreError> read_directory(const DirectoryWork& item, VisitedClusters& visited) override {
        if (item.contiguous_length)
            return read_exfat_contiguous_clusters(m_source, m_geometry, item.start_cluster, *item.contiguous_length,
                                                  visited, kExFatDirectoryBudget);
        return read_exfat_cluster_chain(m_source, m_geometry, item.start_cluster, visited, kExFatDirectoryBudget);
    }

    std::vector<RecycleEntry> scan_entries(const DirectoryWork& item, bool in_recycle_bin,
                                           std::span<const uint8_t> bytes, DirectoryWalk& walk) override {
        return scan_exfat_deleted_entries(m_geometry, item, in_recycle_bin, bytes, walk);
    }

    // Reads the head of a live Recycle Bin entry, from its start cluster and its contiguous flag.
    Result<std::vector<uint8_t>, CoreError> read_file_head(const RecycleEntry& entry) override {
        return read_exfat_file_head(m_source, m_geometry, entry);
    }

    // Builds the row for a file that was paired from the Recycle Bin, using its original path.
    RecoverableFile recycle_record(const RestoredFile& file) override {
        return exfat_recycle_result(m_geometry, file.name, file.original_path, file.start_cluster, file.size,
                                    file.contiguous);
    }

    // Sets contiguous_length only for a NoFatChain folder, and read_directory uses that field to
    // choose a contiguous read.
    DirectoryWork subdirectory(std::string path, std::optional<std::string> display_path, uint32_t start_cluster,
                               uint64_t size, bool contiguous) override {
        DirectoryWork w;
        w.path = std::move(path);
        w.display_path = std::move(display_path);
        w.start_cluster = start_cluster;
        if (contiguous) w.contiguous_length = size;
        return w;
    }

private:
    const ScanSource& m_source;
    const ExFatGeometry& m_geometry;
};

// Does what ExFatFormat::subdirectory does, but takes its fields from a decoded EntrySet.
DirectoryWork subdirectory_work(std::string path, std::optional<std::string> display_path, const EntrySet& set) {
    DirectoryWork w;
    w.path = std::move(path);
    w.display_path = std::move(display_path);
    w.start_cluster = set.start_cluster;
    if (set.contiguous) w.contiguous_length = set.size;
    return w;
}

}  // namespace

// Only file entries are counted and consume their secondaries. Every other type is stepped over
// one entry at a time. The cap is checked before the end marker, so a cap reached exactly at a
// zero entry does not set entries_cut_short, but any other following entry does.
std::vector<RecycleEntry> scan_exfat_deleted_entries(const ExFatGeometry& geometry, const DirectoryWork& directory,
                                                     bool in_recycle_bin, std::span<const uint8_t> bytes,
                                                     DirectoryWalk& walk) {
    std::vector<RecycleEntry> collected;
    const ByteReader dir(bytes);
    // Integer division drops a trailing partial entry.
    const size_t count = bytes.size() / kEntryBytes;
    size_t i = 0;
    while (i < count) {
        FieldReader f(dir);
        const uint8_t type = f.u8(i * kEntryBytes, "entry type");
        const uint8_t secondaries = f.u8(i * kEntryBytes + 1, "secondary count");
        if (!f.ok()) break;
        if (walk.entry_counter >= walk.entry_cap) {
            if (type != kEndOfDirectory) walk.entries_cut_short = true;
            break;
        }
        if (type == kEndOfDirectory) break;
        if (type != kFileInUse && type != kFileDeleted) {
            ++i;
            continue;
        }
        // Counted before the bounds check, so a truncated set still uses up one slot of the cap.
        ++walk.entry_counter;
        // An entry at i = 0 with 2 secondaries gives last = 2, which needs count >= 3.
        const size_t last = i + secondaries;
        // A set that runs past the directory's bytes ends the directory.
        if (last >= count) break;
        const EntrySet set = read_entry_set(dir, i, last);
        // Moves past the whole set before any skip below, so its secondaries are never taken for
        // primaries.
        i = last + 1;
        // Skipped because clusters 0 and 1 are not in the cluster heap, and a row without a name
        // cannot be placed.
        if (set.name.empty() || set.start_cluster < 2) continue;

        std::string path = join_child_path(directory.path, set.name);
        // Start cluster, size and modified time, passed to both the live and the deleted file
        // records of the walk.
        const FileEntryKey key{set.start_cluster, set.size, set.modified};
        if (!set.deleted && !set.is_directory) walk.add_live_file(directory, key, set.name);
        if (set.deleted) {
            // A deleted folder gets a row and is also queued without a display path, so its
            // deleted contents are still scanned.
            if (set.is_directory) {
                walk.results.push_back(build_directory_result(kExFatDirectoryIdPrefix, DiscoverySource::ExFatDirectory, path,
                                                              set.start_cluster,
                                                              {std::string(kExFatDeletedDirectoryNote)}));
                walk.queue.push_back(subdirectory_work(std::move(path), std::nullopt, set));
            } else if (set.size != 0 && !is_recycle_bin_info_entry(directory.path, set.name)) {
                walk.add_deleted_file(exfat_deleted_file_result(geometry, set.name, std::move(path), set.start_cluster,
                                                                set.size, set.contiguous, set.valid_length),
                                      key);
            }
            continue;
        }
        // Inside the bin, live files and live folders are returned for pairing and are not queued.
        if (in_recycle_bin) {
            collected.push_back(RecycleEntry{set.name, set.size, set.start_cluster, set.is_directory, set.contiguous});
        } else if (set.is_directory) {
            // "." and ".." are never queued, so a folder cannot queue itself or its parent.
            if (set.name != "." && set.name != "..")
                walk.queue.push_back(subdirectory_work(std::move(path), child_display_path(directory, set.name), set));
        } else if (directory.display_path && set.size != 0) {
            walk.results.push_back(exfat_recycle_result(geometry, set.name,
                                                        join_child_path(*directory.display_path, set.name),
                                                        set.start_cluster, set.size, set.contiguous));
        }
    }
    return collected;
}

// Fails through BCX_TRY when the boot sector does not parse. The root has no contiguous_length, so
// it is read through its FAT chain.
Result<FatPassOutput, CoreError> scan_exfat_volume(const ScanSource& source, std::optional<uint64_t> entry_cap,
                                                   const StopFlag* stop) {
    BCX_TRY(const ExFatGeometry geometry, parse_exfat_boot_sector(source));
    DirectoryWork root;
    root.path = "\\";
    root.start_cluster = geometry.root_cluster;
    // Holds references to `source` and `geometry`, both of which live until run_directory_walk
    // returns.
    ExFatFormat format(source, geometry);
    return run_directory_walk(format, std::move(root), entry_cap, stop);
}

}  // namespace bcx
