// Writing a stored report to a file the user chose: indented JSON, or CSV for spreadsheets.
#pragma once

#include <string>
#include <string_view>

#include "app/app_state.h"
#include "records/errors.h"
#include "records/json_write.h"
#include "records/records.h"

namespace bcx {

inline constexpr std::string_view kCsvHeader =
    "id,path,name,extension,content_kind,size,state,quality,source,record_number,created_ms,modified_ms,accessed_ms,"
    "notes\n";

// A text cell a spreadsheet shows and never runs: control characters and direction overrides
// written as "<U+001B>", a leading = + - @ (or CR) behind an apostrophe; then quoted, with inner
// quotes doubled, when it holds a comma, a quote, CR or LF.
std::string csv_escape(std::string_view text);
// One result's line, LF included.
std::string csv_line(const RecoverableFile& file);

// The pretty JSON form of `report` with `id` in place of its own id.
Result<void, JsonError> write_report_json(const ScanReport& report, std::string_view id, OutputStream& out);
Result<void, IoError> write_report_csv(const ScanReport& report, OutputStream& out);

// The refusal of a target that is, or leads to, the scanned image or another image in use; the
// path follows.
inline constexpr std::string_view kReportOverImage = "The report cannot replace a disk image in use: ";

// The refusal of a target on a volume that a running scan reads (not the one the report is of).
inline constexpr std::string_view kReportOnVolumeBeingRead =
    "The report cannot be written to a volume that a running scan is reading; choose another folder or wait for "
    "that scan to end";

// The refusal of a target in the program's snapshot cache, or a link leading into it; the path
// follows.
inline constexpr std::string_view kReportIntoSnapshotCache =
    "The report cannot be written into the program's snapshot cache: ";

// Whether an export to `path` would be refused as replacing a disk image or volume in use, so that a
// save prompt can say so before asking to replace the file.
bool replaces_file_in_use(const AppState& state, const std::string& path);

// Refused with OutputOnSourceVolume when the file would land on the scanned volume, and with
// kReportOnVolumeBeingRead when it would land on a volume a running scan reads; only a
// regular file (new or existing) is ever written, never over the medium the report was read from
// or any image the program has open.
Result<void, CommandError> export_scan_report(AppState& state, const std::string& scan_id, const std::string& format,
                                              const std::string& output_path);

}  // namespace bcx
