// The records of the system. Field order is the JSON key order and the array order; each record
// lists its fields once in `visit`, which the JSON writers and readers share:
//   v.req(name, field)          required everywhere
//   v.opt(name, field)          std::optional: missing or null in an object is absent; required in an array
//   v.def(name, field, value)   missing in an object, or at the end of an array, takes `value`
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/boxed_optional.h"
#include "records/enums.h"
#include "records/packed_optional.h"

namespace bcx {

struct DataRun {
    uint64_t vcn = 0;
    std::optional<uint64_t> lcn;  // absent for a sparse run
    uint64_t clusters = 0;
    std::optional<uint64_t> byte_offset;  // absent exactly when the run is sparse
    uint64_t byte_len = 0;

    // Sparseness is read from byte_offset alone, so lcn and byte_offset have to be set or cleared
    // together; a run with an lcn but no byte_offset still counts as sparse.
    bool is_sparse() const { return !byte_offset.has_value(); }
    bool operator==(const DataRun&) const = default;

    // Only the records that are also read have this constant; the types under the written-only
    // headings below have none.
    static constexpr std::string_view kExpecting = "struct DataRun";
    // S is deduced at each call, so one field list serves a const record when writing and a
    // mutable one when reading.
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("vcn", s.vcn);
        v.opt("lcn", s.lcn);
        v.req("clusters", s.clusters);
        v.opt("byte_offset", s.byte_offset);
        v.req("byte_len", s.byte_len);
    }
};

// One row of a scan report's results; visit covers every member except snapshot_path, twenty calls
// in all.
struct RecoverableFile {
    std::string id;
    std::string name;
    std::string path;
    BoxedOptional<std::string, ShareShortTexts> extension;
    uint64_t size = 0;
    FileState state = FileState::Unknown;
    RecoveryQuality quality = RecoveryQuality::Unsupported;
    DiscoverySource source = DiscoverySource::Mft;
    // Beside the one-byte fields: in its declared place it cost 8 bytes of padding per row.
    std::optional<ContentKind> content_kind;
    OptionalU64 record_number;
    OptionalU64 parent_record;
    OptionalI64 created_ms;
    OptionalI64 modified_ms;
    OptionalI64 accessed_ms;
    std::vector<DataRun> data_runs;
    BoxedOptional<std::vector<uint8_t>> resident_data;
    OptionalU64 raw_offset;
    OptionalU64 raw_length;
    OptionalU64 compression_unit;
    std::vector<std::string> notes;
    // A copy of the content taken during the scan; never part of any JSON form.
    BoxedOptional<std::string> snapshot_path;

    // The defaulted comparison includes snapshot_path, which visit leaves out, so two records with
    // identical JSON can still compare unequal.
    bool operator==(const RecoverableFile&) const = default;

    static constexpr std::string_view kExpecting = "struct RecoverableFile";
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("id", s.id);
        v.req("name", s.name);
        v.req("path", s.path);
        v.opt("extension", s.extension);
        // content_kind is visited fifth, right after extension, even though it is declared after
        // source. Keys follow this list, so the member can move in the struct for layout without
        // changing the JSON.
        v.opt("content_kind", s.content_kind);
        v.req("size", s.size);
        v.req("state", s.state);
        v.req("quality", s.quality);
        v.req("source", s.source);
        v.opt("record_number", s.record_number);
        v.opt("parent_record", s.parent_record);
        v.opt("created_ms", s.created_ms);
        v.opt("modified_ms", s.modified_ms);
        v.opt("accessed_ms", s.accessed_ms);
        // Required like notes, so an empty list still has to appear, as a key in an object or as
        // an element in an array.
        v.req("data_runs", s.data_runs);
        v.opt("resident_data", s.resident_data);
        v.opt("raw_offset", s.raw_offset);
        v.opt("raw_length", s.raw_length);
        // A missing compression_unit reads as empty, which in an object is the same result an opt
        // field would give.
        v.def("compression_unit", s.compression_unit, OptionalU64{});
        v.req("notes", s.notes);
    }
};

struct VolumeInfo {
    std::string id;
    std::optional<std::string> label;
    std::string mount_point;
    std::string fs_type;
    std::optional<uint64_t> total_bytes;
    std::optional<uint64_t> available_bytes;
    StorageMediaKind media_kind = StorageMediaKind::Unknown;
    bool is_system = false;
    bool is_read_only_scan_supported = false;
    std::optional<std::string> reason;
    uint64_t read_offset = 0;
    std::optional<bool> trim_enabled;
    std::optional<std::string> bus_type;
    bool removable = false;

    bool operator==(const VolumeInfo&) const = default;

    static constexpr std::string_view kExpecting = "struct VolumeInfo";
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("id", s.id);
        v.opt("label", s.label);
        v.req("mount_point", s.mount_point);
        v.req("fs_type", s.fs_type);
        v.opt("total_bytes", s.total_bytes);
        v.opt("available_bytes", s.available_bytes);
        v.req("media_kind", s.media_kind);
        v.req("is_system", s.is_system);
        v.req("is_read_only_scan_supported", s.is_read_only_scan_supported);
        v.opt("reason", s.reason);
        // The four def fields close the list, so a VolumeInfo array may end after reason and the
        // remaining fields take these defaults. A field added after them needs a default too, or
        // such shorter arrays would lack a required element.
        v.def("read_offset", s.read_offset, uint64_t{0});
        v.def("trim_enabled", s.trim_enabled, std::optional<bool>{});
        v.def("bus_type", s.bus_type, std::optional<std::string>{});
        v.def("removable", s.removable, false);
    }
};

struct ScanOptions {
    bool metadata_scan = false;
    bool raw_mft_scan = false;
    bool signature_scan = false;
    std::optional<uint64_t> max_mft_records;
    std::optional<uint64_t> max_raw_mft_bytes;
    std::optional<uint64_t> max_signature_bytes;
    bool full_usn_scan = false;

    bool operator==(const ScanOptions&) const = default;

    static constexpr std::string_view kExpecting = "struct ScanOptions";
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("metadata_scan", s.metadata_scan);
        v.req("raw_mft_scan", s.raw_mft_scan);
        v.req("signature_scan", s.signature_scan);
        v.opt("max_mft_records", s.max_mft_records);
        v.opt("max_raw_mft_bytes", s.max_raw_mft_bytes);
        v.opt("max_signature_bytes", s.max_signature_bytes);
        // This is the only def field and the last one, so an array of six values still reads, with
        // full_usn_scan false.
        v.def("full_usn_scan", s.full_usn_scan, false);
    }
};

struct NtfsBootSummary {
    uint16_t bytes_per_sector = 0;
    // A single byte, so sectors_per_cluster holds at most 255; bytes_per_cluster is stored beside
    // it and not computed from it here.
    uint8_t sectors_per_cluster = 0;
    uint64_t bytes_per_cluster = 0;
    uint64_t total_sectors = 0;
    uint64_t mft_lcn = 0;
    uint64_t file_record_size = 0;

    bool operator==(const NtfsBootSummary&) const = default;

    static constexpr std::string_view kExpecting = "struct NtfsBootSummary";
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("bytes_per_sector", s.bytes_per_sector);
        v.req("sectors_per_cluster", s.sectors_per_cluster);
        v.req("bytes_per_cluster", s.bytes_per_cluster);
        v.req("total_sectors", s.total_sectors);
        v.req("mft_lcn", s.mft_lcn);
        v.req("file_record_size", s.file_record_size);
    }
};

// Bytes per FILE record from the boot sector's signed clusters-per-record value.
inline uint64_t file_record_size_from(int8_t clusters_per_record, uint64_t bytes_per_cluster) {
    // Values of 1 and up count clusters. Zero or less gives a power of two, 2 raised to minus the
    // value: -10 gives 1024 bytes, and 0 gives 1.
    if (clusters_per_record < 1) {
        // The value is widened to int before negating, so -128 becomes 128 instead of overflowing
        // the 8-bit type.
        int shift = -static_cast<int>(clusters_per_record);
        // Shifting a 64-bit value by 64 or more is undefined, so those shifts return 0; for an
        // int8_t input that covers -64 through -128.
        return shift >= 64 ? 0 : uint64_t{1} << shift;
    }
    // Example: 2 clusters of 4096 bytes give 8192.
    return static_cast<uint64_t>(clusters_per_record) * bytes_per_cluster;
}

// Nests VolumeInfo and ScanOptions as objects under their keys, so their def rules apply inside
// those nested values too.
struct ScanReport {
    std::string id;
    VolumeInfo volume;
    ScanOptions options;
    int64_t started_ms = 0;
    std::optional<int64_t> completed_ms;
    std::optional<NtfsBootSummary> boot_sector;
    // ScanResultPage keeps pointers into this vector, so the vector must not grow, shrink or be
    // replaced while a page built from it is still in use.
    std::vector<RecoverableFile> results;
    std::vector<std::string> warnings;

    bool operator==(const ScanReport&) const = default;

    static constexpr std::string_view kExpecting = "struct ScanReport";
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("id", s.id);
        v.req("volume", s.volume);
        v.req("options", s.options);
        v.req("started_ms", s.started_ms);
        v.opt("completed_ms", s.completed_ms);
        v.opt("boot_sector", s.boot_sector);
        v.req("results", s.results);
        v.req("warnings", s.warnings);
    }
};

// ---- devices (written only) ----

struct PhysicalDisk {
    std::string id;
    uint32_t index = 0;
    std::optional<uint64_t> size_bytes;
    StorageMediaKind media_kind = StorageMediaKind::Unknown;
    std::optional<std::string> model;
    std::optional<std::string> bus_type;
    bool removable = false;
    std::optional<PartitionStyle> partition_style;

    bool operator==(const PhysicalDisk&) const = default;
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("id", s.id);
        v.req("index", s.index);
        v.opt("size_bytes", s.size_bytes);
        v.req("media_kind", s.media_kind);
        v.opt("model", s.model);
        v.opt("bus_type", s.bus_type);
        v.req("removable", s.removable);
        v.opt("partition_style", s.partition_style);
    }
};

// Written as one flat object: the 14 volume keys, then source, mounted_at, kind.
struct PartitionVolume {
    VolumeInfo volume;
    PartitionSource source = PartitionSource::WholeVolume;
    std::optional<std::string> mounted_at;
    std::optional<PartitionKind> kind;

    bool operator==(const PartitionVolume&) const = default;
    template <class S, class V>
    static void visit(S& s, V& v) {
        // Calls VolumeInfo's own visit with the same visitor, so its keys land directly in this
        // object. A VolumeInfo key named source, mounted_at or kind would therefore appear twice.
        VolumeInfo::visit(s.volume, v);
        v.req("source", s.source);
        v.opt("mounted_at", s.mounted_at);
        v.opt("kind", s.kind);
    }
};

struct DiskImage {
    std::string path;
    std::string name;
    std::string format;
    std::string disk_id;
    std::optional<uint64_t> size_bytes;
    ImageAttachment attachment = ImageAttachment::File;

    bool operator==(const DiskImage&) const = default;
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("path", s.path);
        v.req("name", s.name);
        v.req("format", s.format);
        v.req("disk_id", s.disk_id);
        v.opt("size_bytes", s.size_bytes);
        v.req("attachment", s.attachment);
    }
};

// ---- progress (written only) ----

struct ScanStep {
    ScanStepKey key = ScanStepKey::VolumeInfo;
    std::string label;
    StepStatus status = StepStatus::Pending;
    uint64_t scanned = 0;
    std::optional<uint64_t> total;
    uint64_t discovered_files = 0;
    std::optional<std::string> message;

    bool operator==(const ScanStep&) const = default;
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("key", s.key);
        v.req("label", s.label);
        v.req("status", s.status);
        v.req("scanned", s.scanned);
        v.opt("total", s.total);
        v.req("discovered_files", s.discovered_files);
        v.opt("message", s.message);
    }
};

struct ScanProgress {
    std::string scan_id;
    ScanStage stage = ScanStage::Idle;
    uint64_t scanned_records = 0;
    std::optional<uint64_t> total_records;
    uint64_t discovered_files = 0;
    std::optional<std::string> message;
    std::vector<ScanStep> steps;

    bool operator==(const ScanProgress&) const = default;
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("scan_id", s.scan_id);
        v.req("stage", s.stage);
        v.req("scanned_records", s.scanned_records);
        v.opt("total_records", s.total_records);
        v.req("discovered_files", s.discovered_files);
        v.opt("message", s.message);
        v.req("steps", s.steps);
    }
};

// ---- command filters (read only, from command arguments) ----

struct FilterOptions {
    std::optional<std::string> query;
    std::optional<RecoveryQuality> quality;
    std::optional<DiscoverySource> source;

    bool operator==(const FilterOptions&) const = default;
    static constexpr std::string_view kExpecting = "struct FilterOptions";
    template <class S, class V>
    static void visit(S& s, V& v) {
        // Every field is opt, so an empty object reads as no filter at all, and a null value acts
        // like a missing key.
        v.opt("query", s.query);
        v.opt("quality", s.quality);
        v.opt("source", s.source);
    }
};

struct ResultPageFilter {
    std::optional<std::string> query;
    // Every field here is opt as well; quality is a PageQuality, a different enum type from the
    // RecoveryQuality that FilterOptions uses.
    std::optional<PageQuality> quality;
    std::optional<DiscoverySource> source;
    std::optional<std::string> category;
    std::optional<std::string> directory;
    // view_mode, sort_by and sort_dir are kept as free text, and nothing in this record limits
    // their values.
    std::optional<std::string> view_mode;
    std::optional<std::string> sort_by;
    std::optional<std::string> sort_dir;

    bool operator==(const ResultPageFilter&) const = default;
    static constexpr std::string_view kExpecting = "struct ResultPageFilter";
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.opt("query", s.query);
        v.opt("quality", s.quality);
        v.opt("source", s.source);
        v.opt("category", s.category);
        v.opt("directory", s.directory);
        v.opt("view_mode", s.view_mode);
        v.opt("sort_by", s.sort_by);
        v.opt("sort_dir", s.sort_dir);
    }
};

// ---- command replies (written only) ----

struct SessionSummary {
    std::string id;
    std::string label;
    std::optional<std::string> volume_label;
    std::string fs_type;
    std::optional<int64_t> completed_ms;
    uint64_t result_count = 0;

    bool operator==(const SessionSummary&) const = default;
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("id", s.id);
        v.req("label", s.label);
        v.opt("volume_label", s.volume_label);
        v.req("fs_type", s.fs_type);
        v.opt("completed_ms", s.completed_ms);
        v.req("result_count", s.result_count);
    }
};

struct DirectoryCount {
    std::string path;
    uint64_t count = 0;

    bool operator==(const DirectoryCount&) const = default;
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("path", s.path);
        v.req("count", s.count);
    }
};

// A page of results. The rows are pointers into the stored report, so a page never copies them.
struct ScanResultPage {
    // The only record here without operator==. Its rows are pointers, and a defaulted comparison
    // would compare their addresses, not the rows.
    uint64_t total = 0;
    uint64_t offset = 0;
    uint64_t limit = 0;
    std::map<std::string, uint64_t> category_counts;  // ascending byte order of the names
    // A vector, so directory counts keep the order they were added in, unlike the sorted
    // category_counts map.
    std::vector<DirectoryCount> directory_counts;
    std::vector<const RecoverableFile*> results;

    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("total", s.total);
        v.req("offset", s.offset);
        v.req("limit", s.limit);
        v.req("category_counts", s.category_counts);
        v.req("directory_counts", s.directory_counts);
        v.req("results", s.results);
    }
};

struct FilePreview {
    std::string file_id;
    std::vector<uint8_t> bytes;
    bool truncated = false;

    bool operator==(const FilePreview&) const = default;
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("file_id", s.file_id);
        v.req("bytes", s.bytes);
        v.req("truncated", s.truncated);
    }
};

struct RecoveredFile {
    std::string file_id;
    std::string source_path;
    std::string output_path;
    uint64_t bytes_written = 0;
    // The digest is carried as text; its case and length are not checked here.
    std::string sha256;
    // Defaults to Excellent, while RecoverableFile's quality defaults to Unsupported.
    RecoveryQuality quality = RecoveryQuality::Excellent;
    std::vector<std::string> warnings;

    bool operator==(const RecoveredFile&) const = default;
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("file_id", s.file_id);
        v.req("source_path", s.source_path);
        v.req("output_path", s.output_path);
        v.req("bytes_written", s.bytes_written);
        v.req("sha256", s.sha256);
        v.req("quality", s.quality);
        v.req("warnings", s.warnings);
    }
};

struct RecoveryFailure {
    std::string file_id;
    std::string source_path;
    std::string name;
    std::string error;

    bool operator==(const RecoveryFailure&) const = default;
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("file_id", s.file_id);
        v.req("source_path", s.source_path);
        v.req("name", s.name);
        v.req("error", s.error);
    }
};

struct RecoveryBatch {
    std::vector<RecoveredFile> recovered;
    std::vector<RecoveryFailure> failed;

    bool operator==(const RecoveryBatch&) const = default;
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("recovered", s.recovered);
        v.req("failed", s.failed);
    }
};

// How far the running recovery of a scan has come; `finished` (or `total_files` 0) when none runs.
struct RecoveryProgress {
    // Defaults to true, so a progress built with defaults already reads as no recovery running.
    bool finished = true;
    uint64_t total_files = 0;
    uint64_t completed_files = 0;
    uint64_t total_bytes = 0;
    uint64_t done_bytes = 0;
    uint64_t current_bytes = 0;
    uint64_t current_size = 0;
    std::string current_name;

    bool operator==(const RecoveryProgress&) const = default;
    template <class S, class V>
    static void visit(S& s, V& v) {
        v.req("finished", s.finished);
        v.req("total_files", s.total_files);
        v.req("completed_files", s.completed_files);
        v.req("total_bytes", s.total_bytes);
        v.req("done_bytes", s.done_bytes);
        v.req("current_bytes", s.current_bytes);
        v.req("current_size", s.current_size);
        v.req("current_name", s.current_name);
    }
};

}  // namespace bcx
