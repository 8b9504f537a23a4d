/*
 * Builds the result rows that the FAT and exFAT walks report: deleted files, deleted directories
 * and Recycle Bin files. File ids join a prefix, the start cluster and the size, while directory
 * ids leave out the size. Each file row starts with state Deleted, one or more notes and at most
 * one contiguous data run from the entry's first cluster. Sizes are checked against the room from
 * the start cluster to the last cluster: FAT rows keep the recorded size and cut only the run,
 * while exFAT rows first shrink the shown size to what the cluster heap holds and then cut the run
 * at the partition's end. Cutting a size lowers Excellent to Partial.
 */
#include "fat/fat_results.h"

#include <fmt/format.h>

#include <algorithm>

#include "fat/fat_names.h"
#include "records/size_bounds.h"

namespace bcx {

using namespace fat_text;

namespace {

// When the path splits into no backslash components, the whole path is used as the name.
std::string last_component(const std::string& path) {
    const auto parts = backslash_components(path);
    return parts.empty() ? path : std::string(parts.back());
}

// The extension is read from name before name is moved into the row. record_number carries the
// start cluster, not a record index. Callers add data runs and any further notes.
RecoverableFile deleted_file(std::string id, std::string name, std::string path, uint32_t start_cluster,
                             uint64_t size, RecoveryQuality quality, DiscoverySource source) {
    RecoverableFile f;
    f.id = std::move(id);
    f.extension = extension_of(name);
    f.name = std::move(name);
    f.path = std::move(path);
    f.size = size;
    f.state = FileState::Deleted;
    f.quality = quality;
    f.source = source;
    f.record_number = start_cluster;
    return f;
}

// A missing run (no byte offset for the cluster, or a zero cluster size) leaves the row with no
// data runs at all.
void add_run(RecoverableFile& f, std::optional<DataRun> run) {
    if (run) f.data_runs.push_back(*run);
}

// The size an exFAT row shows, and the recorded size when that could not be kept.
struct ExFatRowSize {
    uint64_t size = 0;
    std::optional<uint64_t> recorded;
};

// Example: with 4096-byte clusters, start cluster 10 and last cluster 19, room is 10 * 4096 =
// 40960. A size of 2^33 with valid_length 5000 shows 5000. With valid_length 0 it shows 40960. In
// both cases recorded keeps 2^33.
ExFatRowSize exfat_row_size(const ExFatGeometry& geometry, uint32_t start_cluster, uint64_t size,
                            uint64_t valid_length) {
    const uint64_t room = exfat_room_from(geometry, start_cluster);
    if (size <= room) return {size, std::nullopt};
    // One flipped bit in DataLength leaves ValidDataLength as the better witness of the real size.
    const uint64_t shown = valid_length != 0 && valid_length <= room ? valid_length : room;
    return {shown, size};
}

// Does nothing when no size was cut. Only Excellent is lowered, and any other quality stays. The
// note gives both the recorded and the shown size.
void note_recorded_size(RecoverableFile& f, const ExFatRowSize& size) {
    if (!size.recorded) return;
    if (f.quality == RecoveryQuality::Excellent) f.quality = RecoveryQuality::Partial;
    f.notes.push_back(impossible_size_note(*size.recorded, size.size));
}

// The one run of a FAT file, cut at the volume's last cluster: a file written on from near the end
// wraps to the volume's start, so its clusters past the end are not the ones after its first.
void add_fat_run(RecoverableFile& f, const FatGeometry& geometry, uint32_t start_cluster, uint64_t size) {
    // A start cluster outside 2..last gives room 0. In that case no run is added, but the note
    // still reports 0 bytes held. The row's size stays the recorded one.
    const uint64_t held = std::min(size, fat_room_from(geometry, start_cluster));
    const std::optional<uint64_t> offset = geometry.cluster_offset(start_cluster);
    if (held != 0) add_run(f, contiguous_run(start_cluster, offset, geometry.cluster_size(), held));
    if (held != size) f.notes.push_back(past_volume_end_note(size, held, geometry.cut_by_partition()));
}

// The same for an exFAT file whose shown size the file system can hold: its run stops where the
// partition ends first.
void add_exfat_run(RecoverableFile& f, const ExFatGeometry& geometry, uint32_t start_cluster, uint64_t size) {
    // Callers have already cut size to exfat_room_from, and this room stops at
    // last_cluster_inside, so any shortfall left here is worded as the partition ending first.
    const uint64_t held = std::min(size, exfat_run_room_from(geometry, start_cluster));
    const std::optional<uint64_t> offset = geometry.cluster_offset(start_cluster);
    if (held != 0) add_run(f, contiguous_run(start_cluster, offset, geometry.cluster_size, held));
    if (held == size) return;
    f.notes.push_back(past_volume_end_note(size, held, true));
    if (f.quality == RecoveryQuality::Excellent) f.quality = RecoveryQuality::Partial;
}

}  // namespace

// partition_end picks the wording. Both forms give the recorded size and the bytes the run keeps.
std::string past_volume_end_note(uint64_t recorded, uint64_t held, bool partition_end) {
    if (partition_end)
        return fmt::format("Recorded size of {} bytes runs past the volume's end from this entry's first cluster: its "
                           "partition (or image) ends before the file system's last cluster, and the run stops at the "
                           "last cluster inside it, after {} bytes; nothing past the partition is read",
                           recorded, held);
    return fmt::format("Recorded size of {} bytes runs past the volume's end from this entry's first cluster; the run "
                       "stops at the volume's last cluster, after {} bytes: the rest wrapped to the volume's start or "
                       "lay elsewhere",
                       recorded, held);
}

std::string live_twin_note(std::string_view live_path) {
    std::string note = "The live file ";
    note += live_path;
    note += " has this entry's first cluster, size and modification time: it may be this file moved or renamed, "
            "or a newer file written over this file's clusters";
    return note;
}

// The cluster count rounds up, while byte_len stays exact. Example: size 3000 with 512-byte
// clusters gives 5 full clusters plus 440 bytes, so 6 clusters and byte_len 3000. A size of 0
// gives a run of 0 clusters.
std::optional<DataRun> contiguous_run(uint32_t start_cluster, std::optional<uint64_t> byte_offset,
                                      uint64_t cluster_size, uint64_t size) {
    if (!byte_offset || cluster_size == 0) return std::nullopt;
    DataRun run;
    run.vcn = 0;
    run.lcn = start_cluster;
    run.byte_offset = byte_offset;
    run.clusters = size / cluster_size + (size % cluster_size != 0 ? 1 : 0);
    run.byte_len = size;
    return run;
}

// Directory rows always have size 0 and quality Unsupported. The id carries only the cluster, e.g.
// "fat-dir-10" for a FAT directory on cluster 10.
RecoverableFile build_directory_result(std::string_view prefix, DiscoverySource source, const std::string& path,
                                       uint32_t start_cluster, std::vector<std::string> notes) {
    RecoverableFile f;
    f.id = std::string(prefix) + "-" + std::to_string(start_cluster);
    f.name = last_component(path);
    f.path = path;
    f.size = 0;
    f.state = FileState::Deleted;
    f.quality = RecoveryQuality::Unsupported;
    f.source = source;
    f.record_number = start_cluster;
    f.notes = std::move(notes);
    return f;
}

// The id includes the size, so two Recycle Bin files on the same cluster with different sizes stay
// apart, e.g. "fat-recycle-21-3000". The restored-name note always comes first.
RecoverableFile build_recycle_result(std::string_view prefix, std::string name, std::string path,
                                     uint32_t start_cluster, uint64_t size) {
    std::string id = std::string(prefix) + "-" + std::to_string(start_cluster) + "-" + std::to_string(size);
    RecoverableFile f = deleted_file(std::move(id), std::move(name), std::move(path), start_cluster, size,
                                     RecoveryQuality::Partial, DiscoverySource::RecycleBin);
    f.notes.emplace_back(kRecycleBinRestoredNote);
    return f;
}

// The notes stay in this order: the deleted-marker note, then a past-the-end note from add_fat_run
// when the run was cut.
RecoverableFile fat_deleted_file_result(const FatGeometry& geometry, std::string name, std::string path,
                                        uint32_t start_cluster, uint64_t size) {
    std::string id = "fat-" + std::to_string(start_cluster) + "-" + std::to_string(size);
    RecoverableFile f = deleted_file(std::move(id), std::move(name), std::move(path), start_cluster, size,
                                     RecoveryQuality::Partial, DiscoverySource::FatDirectory);
    f.notes.emplace_back(kFatDeletedFileNote);
    add_fat_run(f, geometry, start_cluster, size);
    return f;
}

// Clusters are counted from the start cluster through last inclusive. Example: last 100 and start
// 98 give 3 clusters times the cluster size. Clusters 0 and 1 address no data, so they give 0.
uint64_t fat_room_from(const FatGeometry& geometry, uint32_t start_cluster) {
    const uint64_t last = geometry.last_cluster_inside();
    if (start_cluster < 2 || start_cluster > last) return 0;
    return saturating_mul(last + 1 - start_cluster, geometry.cluster_size());
}

// Same count as fat_room_from, but up to the last cluster inside the partition. This can stop
// before exfat_room_from, which runs to the heap's own last cluster.
uint64_t exfat_run_room_from(const ExFatGeometry& geometry, uint32_t start_cluster) {
    const uint64_t last = geometry.last_cluster_inside();
    if (start_cluster < 2 || start_cluster > last) return 0;
    return saturating_mul(last + 1 - start_cluster, geometry.cluster_size);
}

uint64_t exfat_room_from(const ExFatGeometry& geometry, uint32_t start_cluster) {
    if (start_cluster < 2 || start_cluster > geometry.last_cluster()) return 0;
    return saturating_mul(geometry.last_cluster() + 1 - start_cluster, geometry.cluster_size);
}

RecoverableFile exfat_deleted_file_result(const ExFatGeometry& geometry, std::string name, std::string path,
                                          uint32_t start_cluster, uint64_t size, bool contiguous,
                                          uint64_t valid_length) {
    // size is replaced before the id is built, so the id and the row show the cut size, not the
    // entry's.
    const ExFatRowSize row_size = exfat_row_size(geometry, start_cluster, size, valid_length);
    size = row_size.size;
    std::string id = "exfat-" + std::to_string(start_cluster) + "-" + std::to_string(size);
    RecoverableFile f = deleted_file(std::move(id), std::move(name), std::move(path), start_cluster, size,
                                     contiguous ? RecoveryQuality::Excellent : RecoveryQuality::Partial,
                                     DiscoverySource::ExFatDirectory);
    f.notes.emplace_back(contiguous ? kExFatContiguousFileNote : kExFatFragmentedFileNote);
    // The run is added before note_recorded_size, so a cut at the partition and an impossible
    // recorded size can each add a note.
    add_exfat_run(f, geometry, start_cluster, size);
    note_recorded_size(f, row_size);
    return f;
}

// Quality stays Partial from build_recycle_result, and the notes read: restored, then FAT Recycle
// Bin, then any past-the-end note.
RecoverableFile fat_recycle_result(const FatGeometry& geometry, std::string name, std::string path,
                                   uint32_t start_cluster, uint64_t size) {
    RecoverableFile f = build_recycle_result("fat-recycle", std::move(name), std::move(path), start_cluster, size);
    f.notes.emplace_back(kFatRecycleNote);
    add_fat_run(f, geometry, start_cluster, size);
    return f;
}

RecoverableFile exfat_recycle_result(const ExFatGeometry& geometry, std::string name, std::string path,
                                     uint32_t start_cluster, uint64_t size, bool contiguous) {
    // No valid length is known here, so a size that does not fit falls back to the full room from
    // the start cluster.
    const ExFatRowSize row_size = exfat_row_size(geometry, start_cluster, size, 0);
    size = row_size.size;
    RecoverableFile f = build_recycle_result("exfat-recycle", std::move(name), std::move(path), start_cluster, size);
    // This must be set before add_exfat_run and note_recorded_size, because those lower Excellent
    // to Partial. Set later, it would undo the demotion.
    f.quality = contiguous ? RecoveryQuality::Excellent : RecoveryQuality::Partial;
    f.notes.emplace_back(contiguous ? kExFatRecycleContiguousNote : kExFatRecycleFragmentedNote);
    add_exfat_run(f, geometry, start_cluster, size);
    note_recorded_size(f, row_size);
    return f;
}

}  // namespace bcx
