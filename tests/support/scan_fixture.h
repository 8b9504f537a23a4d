// Tests only: a quick scan of a fixture image, copied out of its gzip into a temporary file.
#pragma once

#include <string>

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

}  // namespace bcx::testing
