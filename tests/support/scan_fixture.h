// Tests only: a quick scan of a fixture image, copied out of its gzip into a temporary file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recover/recover_files.h"
#include "recover/test_support.h"
#include "scanner/scan_driver.h"
#include "tests/support/fixture.h"
#include "tests/support/null_sinks.h"

namespace bcx::testing {

inline Result<ScanReport, CoreError> quick_scan_fixture(const std::string& gz_name, const std::string& fs_type) {
    VolumeInfo volume;
    volume.id = fixture_to_temp_file(gz_name);
    volume.fs_type = fs_type;
    volume.is_read_only_scan_supported = true;
    NullProgress progress;
    NullReports reports;
    return scan_volume(volume, ScanOptions{true, false, false}, new_stop_flag(), progress, reports);
}

// The bytes that recovering row `id` of `report` alone writes; nothing (with a test failure) when
// it is not recovered.
inline std::optional<std::vector<uint8_t>> recover_one(const ScanReport& report, const std::string& id) {
    TempDir out;
    auto batch = recover_files(report, std::vector<std::string>{id}, out / "out");
    EXPECT_TRUE(batch.ok()) << core_error_display(batch.error());
    if (!batch.ok() || batch->recovered.size() != 1) {
        ADD_FAILURE() << id << " was not recovered";
        return std::nullopt;
    }
    return read_file(batch->recovered[0].output_path);
}

// The volume `image` as a partition of a disk: `around` bytes of `marker` (other partitions) before
// and after it, written to a file in `dir`.
inline std::string volume_between_markers(const TempDir& dir, const std::vector<uint8_t>& image, uint64_t around,
                                          uint8_t marker) {
    std::vector<uint8_t> disk(around, marker);
    disk.insert(disk.end(), image.begin(), image.end());
    disk.insert(disk.end(), around, marker);
    const std::string path = dir / "disk.img";
    write_file(path, disk);
    return path;
}

// A quick scan, or a full one (raw records and signatures too), of the volume at `offset` in the
// file at `path`.
inline ScanReport scan_volume_at(const std::string& path, const std::string& fs_type, uint64_t offset,
                                 uint64_t volume_bytes, bool full) {
    VolumeInfo volume;
    volume.id = path;
    volume.fs_type = fs_type;
    volume.read_offset = offset;
    volume.total_bytes = volume_bytes;
    volume.is_read_only_scan_supported = true;
    ScanOptions options;
    options.metadata_scan = true;
    options.signature_scan = full;
    options.raw_mft_scan = full;
    NullProgress progress;
    NullReports reports;
    auto report = scan_volume(volume, options, new_stop_flag(), progress, reports);
    EXPECT_TRUE(report.ok()) << core_error_display(report.error());
    return report.ok() ? std::move(report).value() : ScanReport{};
}

}  // namespace bcx::testing
