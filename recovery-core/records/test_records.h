// Sample records shared by the records tests and benchmarks.
#pragma once

#include "records/records.h"

namespace bcx::testing {

inline VolumeInfo sample_volume() {
    VolumeInfo v;
    v.id = "/dev/sdb1";
    v.label = "USB";
    v.mount_point = "/media/usb";
    v.fs_type = "NTFS";
    v.total_bytes = 1048576;
    v.media_kind = StorageMediaKind::Ssd;
    v.is_read_only_scan_supported = true;
    v.read_offset = 0;
    v.trim_enabled = true;
    v.bus_type = "Usb";
    v.removable = true;
    return v;
}

// A deleted, fragmented file: one run on disk and one sparse run, with hostile text in its notes.
inline RecoverableFile sample_file(uint64_t n = 42) {
    RecoverableFile f;
    f.id = "mft-" + std::to_string(n);
    f.name = "r\xC3\xA9sum\xC3\xA9 \"final\".docx";
    f.path = "\\Users\\bob\\r\xC3\xA9sum\xC3\xA9 \"final\".docx";
    f.extension = "docx";
    f.content_kind = ContentKind::Document;
    f.size = 10000;
    f.state = FileState::Deleted;
    f.quality = RecoveryQuality::Partial;
    f.source = DiscoverySource::Mft;
    f.record_number = n;
    f.parent_record = 5;
    f.created_ms = -1000;
    f.modified_ms = 1700000000000;
    f.data_runs = {DataRun{0, 100, 2, 409600, 8192}, DataRun{2, std::nullopt, 1, std::nullopt, 4096}};
    f.notes = {"tab\there", "ctl\x01\x1f del\x7f", "\xD0\x9F\xD1\x80\xD0\xB8"};
    return f;
}

}  // namespace bcx::testing
